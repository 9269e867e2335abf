#pragma once
// Module GUI.DeviceSettings: the settings dialog of one or more devices.
// The main window fills it, sets the caption ("<names> Settings") and, after
// OK, sends the values; the intervals are the spin boxes' values, which stay
// within their ranges whatever is typed.

#include "GUI/BaseInputDialog.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

class TfmDeviceSettings : public TfmBaseDialogInput {
public:
  explicit TfmDeviceSettings(QWidget *Owner);

  QGroupBox *gbRemoteAccess;
  QLineEdit *lePassword1; // "Set password"
  QLineEdit *lePassword2; // "Confirm password"
  QGroupBox *gbMonitoring;
  QCheckBox *cbUptime;
  QSpinBox *udPingInterval;  // "Ping every (sec)": 10 to 60, step 5
  QCheckBox *cbSpeed;
  QSpinBox *udSpeedInterval; // "Every (minutes)": 5 to 120, step 5

protected:
  // The two passwords must be the same text, case and all; two empty ones
  // pass. Otherwise "Passwords do not match" on the confirmation.
  void ValidateInput() override;
};
