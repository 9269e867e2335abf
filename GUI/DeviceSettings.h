#pragma once
// Module GUI.DeviceSettings: the settings dialog of one or more devices.
// The main window fills it, sets the caption ("<names> Settings") and, after
// OK, sends the values; the intervals are the spin boxes' values, which stay
// within their ranges whatever is typed. A box's range also holds the value
// it was filled with (ShowInterval), so an interval the service has outside
// the usual range goes back unchanged unless the user changes it.

#include "Common/Settings.h"
#include "GUI/BaseInputDialog.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

class TfmDeviceSettings : public TfmBaseDialogInput {
public:
  explicit TfmDeviceSettings(QWidget *Owner);

  // Puts Value into Box (udPingInterval or udSpeedInterval), widening the
  // box's range to hold it when it lies outside.
  static void ShowInterval(QSpinBox *Box, int Value);

  QGroupBox *gbRemoteAccess;
  QLineEdit *lePassword1; // "Set password"
  QLineEdit *lePassword2; // "Confirm password"
  QGroupBox *gbMonitoring;
  QCheckBox *cbUptime;
  QSpinBox *udPingInterval;  // "Ping every (sec)": 10 to 60, step 5
  QCheckBox *cbSpeed;
  QSpinBox *udSpeedInterval; // "Every (minutes)": 5 to 120, step 5

protected:
  // The password may hold at most MaxPasswordLength characters, otherwise
  // "Password is longer than 256 characters" on it. The two passwords must
  // be the same text, case and all; two empty ones pass. Otherwise
  // "Passwords do not match" on the confirmation.
  void ValidateInput() override;
};
