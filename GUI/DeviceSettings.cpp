/*
 * Builds a settings dialog with a remote-access group holding two password fields and a monitoring
 * group with checkboxes and interval spin boxes, and checks the passwords on validation. The
 * constructor places both groups into Content(). ShowInterval loads a value into either spin box,
 * and ValidateInput runs the base checks before the password rules.
 */
#include "GUI/DeviceSettings.h"

#include "GUI/Error.h"

#include <algorithm>

#include "Common/SysUtils.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

QSpinBox *NewInterval(QWidget *Parent, int Min, int Max) {
  auto *Box = new QSpinBox(Parent);
  Box->setRange(Min, Max);
  Box->setSingleStep(5);
  // Each box starts at its minimum until ShowInterval puts a stored value in.
  Box->setValue(Min);
  return Box;
}

} // namespace

TfmDeviceSettings::TfmDeviceSettings(QWidget *Owner) : TfmBaseDialogInput(Owner) {
  setWindowTitle("%s Settings");
  gbRemoteAccess = new QGroupBox("Remote access", this);
  lePassword1 = new QLineEdit(gbRemoteAccess);
  lePassword2 = new QLineEdit(gbRemoteAccess);
  auto *Access = new QFormLayout(gbRemoteAccess);
  // Each label sits above its field.
  Access->setRowWrapPolicy(QFormLayout::WrapAllRows);
  // Both password fields get the same masked echo and are added with their own label.
  for (auto [Edit, Label] : {std::pair{lePassword1, "Set password"}, {lePassword2, "Confirm password"}}) {
    Edit->setEchoMode(QLineEdit::Password);
    Edit->setStyleSheet("lineedit-password-character: 9679"); // "●"
    Access->addRow(Label, Edit);
  }

  gbMonitoring = new QGroupBox("Connection monitoring", this);
  cbUptime = new QCheckBox("Monitor uptime and downtime", gbMonitoring);
  udPingInterval = NewInterval(gbMonitoring, 10, 60);
  cbSpeed = new QCheckBox("Test download and upload speed", gbMonitoring);
  udSpeedInterval = NewInterval(gbMonitoring, 5, 120);
  auto *Monitoring = new QFormLayout(gbMonitoring);
  Monitoring->addRow(cbUptime);
  Monitoring->addRow("Ping every (sec)", udPingInterval);
  Monitoring->addRow(cbSpeed);
  Monitoring->addRow("Every (minutes)", udSpeedInterval);

  Content()->addWidget(gbRemoteAccess);
  Content()->addWidget(gbMonitoring);
}

void TfmDeviceSettings::ShowInterval(QSpinBox *Box, int Value) {
  // The range is widened before setValue, which would otherwise clamp the value: 90 in the ping
  // box (10 to 60) turns the range into 10 to 90 and shows 90.
  Box->setRange(std::min(Box->minimum(), Value), std::max(Box->maximum(), Value));
  Box->setValue(Value);
}

void TfmDeviceSettings::ValidateInput() {
  TfmBaseDialogInput::ValidateInput();
  // The length is counted in Unicode code points through UCS-4, so a character outside the Basic
  // Multilingual Plane counts once rather than as two UTF-16 units.
  if (static_cast<size_t>(lePassword1->text().toUcs4().size()) > MaxPasswordLength)
    RaiseInputError(lePassword1,
                    Format("Password is longer than %zu characters", MaxPasswordLength));
  if (lePassword1->text() != lePassword2->text())
    RaiseInputError(lePassword2, "Passwords do not match");
}
