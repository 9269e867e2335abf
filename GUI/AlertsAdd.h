#pragma once
// Module GUI.AlertsAdd: the rule editor TfmAddAlert. It shows one alert rule
// (the condition's kind, value and count, and the two actions), tells the
// rule as a sentence with how long the condition must last at the device's
// intervals, and lets the user try the rule's actions on the service at once
// over the alert list's own connection.
//
// UI thread only. The spin boxes udValue and udCount are both the edit and
// the up-down of their value: what they show is what is saved, always
// within the kind's range.

#include <QString>

#include "Common/Alerts.h"
#include "GUI/BaseInputDialog.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TNodeDevice;

// The line that tells a rule: by kind (0 upload, 1 download, 2 ping time,
// 3 downtime), value V and count C, with the device's speed-test interval
// (minutes) and ping interval (seconds). EAssertionFailed for another kind.
std::string AlertInfoText(int Kind, int V, int C, int SpeedInterval, int PingInterval);

class TfmAddAlert : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // Device is the alert list's connection (not owned); it must outlive the
  // editor.
  TfmAddAlert(QWidget *Owner, TNodeDevice &Device);

  QGroupBox *gbCondition;
  QComboBox *cmbParam;
  QLabel *lbValue;
  QSpinBox *udValue;
  QLabel *lbCount;
  QSpinBox *udCount;
  QLabel *lbInfo;
  QGroupBox *gbAction;
  QCheckBox *cbSendMail;
  QLineEdit *edTarget;
  QCheckBox *cbExecute;
  QLineEdit *edFileName;
  QAction *acTest;
  QPushButton *btTest;

  // Rule to controls; EAssertionFailed for a kind outside 0 to 3. Values
  // outside the kind's range come to its nearest limit.
  void LoadFromItem(const TAlertItem &Item);
  // Controls to rule: the kind, the chosen kind's value and count, and the
  // actions; the other kinds' conditions keep their values.
  void SaveToItem(TAlertItem &Item) const;
  void UpdateValueRanges();
  void UpdateInfoText();
  void UpdateActionControls();
  // acTest's rule: a checked mail action with an "@" in its address, or a
  // checked program action with a file name.
  bool TestEnabled() const;
  // Sends the rule as it stands to the service's test; the reply shows
  // "Test successful" or the service's message.
  void acTestExecute();

protected:
  // A value or count whose text is not a number within the kind's range is
  // refused ("... must be a number from ... to ...").
  void ValidateInput() override;
  void showEvent(QShowEvent *Event) override;

private:
  void UpdateTestAction();

  TNodeDevice &FDevice;
};
