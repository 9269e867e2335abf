/*
 * Implements the alert rule editor and the sentence that describes a rule. The condition kind is
 * the combo box index, and it selects a row of KindRanges that sets the value's caption, limits
 * and step and decides whether a test count applies. UpdateValueRanges applies that row,
 * UpdateInfoText rebuilds the sentence from the current values and the connection's intervals, and
 * UpdateActionControls with UpdateTestAction keeps the action fields and the Test button in step
 * with the check boxes. LoadFromItem and SaveToItem move a TAlertItem into and out of the
 * controls. acTestExecute sends the current rule as JSON to the service and shows its reply.
 */
#include "GUI/AlertsAdd.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Common/SysUtils.h"
#include "GUI/Error.h"
#include "GUI/TreeData.h"

namespace {

constexpr const char *ModuleName = "GUI.AlertsAdd";

// One row per condition kind: the value's caption, its spin box limits and step, and whether the
// count box is shown.
struct TKindRange {
  const char *Label;
  int Min, Max, Step;
  bool HasCount;
};

// Indexed by kind in the order of cmbParam's items: upload, download, ping time, downtime.
const TKindRange KindRanges[4] = {
    {"Mbit", 1, 10000, 10, true},
    {"Mbit", 1, 10000, 10, true},
    {"Milliseconds", 5, 1000, 10, true},
    {"Seconds", 10, 3600, 10, false},
};

// The kind is asserted to be 0 to 3 before indexing, so a combo index of -1 (no current item)
// fails the assertion instead of reading outside the table.
const TKindRange &KindRange(int Kind) {
  Assert(Kind >= 0 && Kind <= 3, ModuleName, __LINE__);
  return KindRanges[Kind];
}

} // namespace

std::string AlertInfoText(int Kind, int V, int C, int SpeedInterval, int PingInterval) {
  // A count of 1 or less gives the singular "test".
  const char *Plural = C > 1 ? "s" : "";
  const auto U = [](long long X) { return static_cast<unsigned>(X); };
  // The bracketed duration is the count times the interval, multiplied in 64 bits. For example,
  // ping time with V 100, C 3 and a 60 s interval gives "Ping time is above 100 ms in 3 tests
  // (180s)", and upload with V 50, C 2 and a 30 min interval ends "in 2 tests (60m)".
  switch (Kind) {
  case atUpload:
    return Format("Upload speed drops below %u Mbit in %d test%s (%um)", U(V), C, Plural,
                  U(static_cast<long long>(C) * SpeedInterval));
  case atDownload:
    return Format("Download speed drops below %u Mbit in %d test%s (%um)", U(V), C, Plural,
                  U(static_cast<long long>(C) * SpeedInterval));
  case atPingTime:
    return Format("Ping time is above %u ms in %d test%s (%us)", U(V), C, Plural,
                  U(static_cast<long long>(C) * PingInterval));
  // Downtime has no count, so C and both intervals are ignored.
  case atDowntime:
    return Format("Downtime is more than %u seconds", U(V));
  default:
    Assert(false, ModuleName, __LINE__);
    return std::string();
  }
}

TfmAddAlert::TfmAddAlert(QWidget *Owner, TNodeDevice &Device)
    : TfmBaseDialogInput(Owner), FDevice(Device) {
  setWindowTitle("Add/Edit Alert");

  gbCondition = new QGroupBox("Condition", this);
  auto *Condition = new QGridLayout(gbCondition);
  cmbParam = new QComboBox(gbCondition);
  // The item order must match the kind numbers, because the current index is used as the kind
  // everywhere.
  cmbParam->addItems({"Upload speed", "Download speed", "Ping time", "Downtime"});
  Condition->addWidget(cmbParam, 0, 0, 1, 2);
  lbValue = new QLabel(gbCondition);
  udValue = new QSpinBox(gbCondition);
  lbValue->setBuddy(udValue);
  Condition->addWidget(lbValue, 1, 0);
  Condition->addWidget(udValue, 2, 0);
  lbCount = new QLabel("Number of tests", gbCondition);
  udCount = new QSpinBox(gbCondition);
  udCount->setRange(1, 100);
  udCount->setSingleStep(1);
  lbCount->setBuddy(udCount);
  Condition->addWidget(lbCount, 1, 1);
  Condition->addWidget(udCount, 2, 1);
  lbInfo = new QLabel(gbCondition);
  QFont Bold = lbInfo->font();
  Bold.setBold(true);
  lbInfo->setFont(Bold);
  Condition->addWidget(lbInfo, 3, 0, 1, 2);
  Content()->addWidget(gbCondition);

  gbAction = new QGroupBox("Actions", this);
  auto *Actions = new QVBoxLayout(gbAction);
  cbSendMail = new QCheckBox("Send e-mail:", gbAction);
  edTarget = new QLineEdit(gbAction);
  edTarget->setPlaceholderText("admin@example.com");
  cbExecute = new QCheckBox("Execute program or script:", gbAction);
  edFileName = new QLineEdit(gbAction);
  edFileName->setPlaceholderText("/usr/local/bin/alert.sh");
  Actions->addWidget(cbSendMail);
  Actions->addWidget(edTarget);
  Actions->addWidget(cbExecute);
  Actions->addWidget(edFileName);
  Content()->addWidget(gbAction);

  acTest = new QAction("Test", this);
  btTest = new QPushButton("Test", this);
  // Not auto-default, so the button does not become the dialog's default when it has focus, and
  // Enter does not run the test from it.
  btTest->setAutoDefault(false);
  auto *TestRow = new QHBoxLayout;
  TestRow->addWidget(btTest);
  TestRow->addStretch(1);
  Content()->addLayout(TestRow);
  // The button only triggers acTest. The action's enabled state is copied back onto the button,
  // and the test runs through RunShowingErrors so that a failure is shown as a message.
  connect(btTest, &QPushButton::clicked, acTest, &QAction::trigger);
  connect(acTest, &QAction::changed, this, [this] { btTest->setEnabled(acTest->isEnabled()); });
  connect(acTest, &QAction::triggered, this,
          [this] { TDialogMessage::RunShowingErrors([this] { acTestExecute(); }); });

  // On a kind change the ranges are set first, so the sentence shows the value already clamped to
  // the new kind's limits.
  connect(cmbParam, &QComboBox::currentIndexChanged, this, [this] {
    UpdateValueRanges();
    UpdateInfoText();
  });
  connect(udValue, &QSpinBox::textChanged, this, [this] {
    UpdateInfoText();
    UpdateValueRanges();
  });
  connect(udCount, &QSpinBox::textChanged, this, [this] {
    UpdateInfoText();
    UpdateValueRanges();
  });
  connect(cbSendMail, &QCheckBox::clicked, this, [this] { UpdateActionControls(); });
  connect(cbExecute, &QCheckBox::clicked, this, [this] { UpdateActionControls(); });
  connect(edTarget, &QLineEdit::textChanged, this, [this] { UpdateTestAction(); });
  connect(edFileName, &QLineEdit::textChanged, this, [this] { UpdateTestAction(); });

  // The combo already took index 0 when its items were added, so setting it again emits no change
  // signal; the four updates are therefore called directly to set up the controls.
  cmbParam->setCurrentIndex(0);
  UpdateValueRanges();
  UpdateInfoText();
  UpdateActionControls();
}

void TfmAddAlert::showEvent(QShowEvent *Event) {
  TfmBaseDialogInput::showEvent(Event);
  UpdateActionControls();
}

void TfmAddAlert::LoadFromItem(const TAlertItem &Item) {
  const int Kind = Item.AlertType();
  Assert(Kind >= 0 && Kind <= 3, ModuleName, __LINE__);
  // The widest ranges first, so that the rule's values are only brought to
  // the kind's limits by UpdateValueRanges below.
  udValue->setRange(INT32_MIN, INT32_MAX);
  udCount->setRange(INT32_MIN, INT32_MAX);
  // Blocks the combo's change signal so that switching the kind does not narrow the ranges before
  // the rule's values are set.
  const QSignalBlocker Block(cmbParam);
  cmbParam->setCurrentIndex(Kind);
  switch (Kind) {
  case atUpload:
    udValue->setValue(Item.Upload().Speed());
    udCount->setValue(Item.Upload().Count());
    break;
  case atDownload:
    udValue->setValue(Item.Download().Speed());
    udCount->setValue(Item.Download().Count());
    break;
  case atPingTime:
    udValue->setValue(Item.PingTime().PingTime());
    udCount->setValue(Item.PingTime().Count());
    break;
  case atDowntime:
    udValue->setValue(Item.Downtime().Downtime());
    break;
  }
  cbSendMail->setChecked(Item.SendMail().Enabled());
  edTarget->setText(QString::fromStdString(Item.SendMail().Target()));
  cbExecute->setChecked(Item.Execute().Enabled());
  edFileName->setText(QString::fromStdString(Item.Execute().FileName()));
  // The kind's limits are applied here. For example, a stored ping time of 2000 ms is shown as
  // 1000, and a stored downtime of 5 s is shown as 10.
  UpdateValueRanges();
  UpdateInfoText();
  UpdateActionControls();
}

void TfmAddAlert::SaveToItem(TAlertItem &Item) const {
  const int Kind = cmbParam->currentIndex();
  Assert(Kind >= 0 && Kind <= 3, ModuleName, __LINE__);
  Item.SetAlertType(static_cast<TAlertType>(Kind));
  // Only the chosen kind's condition is written; for downtime the count box is ignored.
  switch (Kind) {
  case atUpload:
    Item.Upload().SetSpeed(udValue->value());
    Item.Upload().SetCount(udCount->value());
    break;
  case atDownload:
    Item.Download().SetSpeed(udValue->value());
    Item.Download().SetCount(udCount->value());
    break;
  case atPingTime:
    Item.PingTime().SetPingTime(udValue->value());
    Item.PingTime().SetCount(udCount->value());
    break;
  case atDowntime:
    Item.Downtime().SetDowntime(udValue->value());
    break;
  }
  Item.SendMail().SetEnabled(cbSendMail->isChecked());
  Item.SendMail().SetTarget(edTarget->text().toStdString());
  Item.Execute().SetEnabled(cbExecute->isChecked());
  Item.Execute().SetFileName(edFileName->text().toStdString());
}

void TfmAddAlert::UpdateValueRanges() {
  const TKindRange &Range = KindRange(cmbParam->currentIndex());
  lbValue->setText(Range.Label);
  // setRange clamps the current value and can emit textChanged, whose handlers call this method
  // again; skipping an unchanged range ends that round trip.
  if (udValue->minimum() != Range.Min || udValue->maximum() != Range.Max)
    udValue->setRange(Range.Min, Range.Max);
  udValue->setSingleStep(Range.Step);
  // For downtime the count box keeps whatever range it had and is only hidden.
  if (Range.HasCount && (udCount->minimum() != 1 || udCount->maximum() != 100))
    udCount->setRange(1, 100);
  udCount->setSingleStep(1);
  lbCount->setText("Number of tests");
  lbCount->setVisible(Range.HasCount);
  udCount->setVisible(Range.HasCount);
}

void TfmAddAlert::UpdateInfoText() {
  // The intervals come from the connection's settings, which the alert list copied from the device
  // it was opened for.
  TDeviceSettings &Settings = FDevice.Settings();
  lbInfo->setText(QString::fromStdString(AlertInfoText(cmbParam->currentIndex(), udValue->value(),
                                                       udCount->value(), Settings.SpeedInterval(),
                                                       Settings.PingInterval())));
}

void TfmAddAlert::UpdateActionControls() {
  edTarget->setEnabled(cbSendMail->isChecked());
  edFileName->setEnabled(cbExecute->isChecked());
  UpdateTestAction();
}

bool TfmAddAlert::TestEnabled() const {
  // A checked mail action whose address has no "@", together with an unchecked program action,
  // leaves Test disabled; the address is checked for nothing beyond the "@".
  return (cbSendMail->isChecked() && edTarget->text().contains('@')) ||
         (cbExecute->isChecked() && !edFileName->text().isEmpty());
}

void TfmAddAlert::UpdateTestAction() {
  acTest->setEnabled(TestEnabled());
  btTest->setEnabled(acTest->isEnabled());
}

void TfmAddAlert::acTestExecute() {
  // Checked again so that triggering acTest by any route sends nothing unless an action can be
  // tried.
  if (!TestEnabled())
    return;
  // A fresh rule receives the controls' values, so a test does not change the rule being edited.
  TAlertItem Rule;
  SaveToItem(Rule);
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  Rule.WriteFields(Object);
  // Compact output (indent -1), with non-ASCII characters escaped and invalid UTF-8 replaced
  // instead of throwing.
  const std::string Json =
      Object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  // The callback reads the reply's success flag and shows either "Test successful" or the
  // service's message text.
  FDevice.QueueCommand(
      TXMLCommand::XmlTestAlert, {"json"}, {Json},
      [](TNodeDevice &, TCommandReader &Reader, const TNodeUserData &) {
        if (Reader.ReadBoolean("success"))
          TDialogMessage::Success("Test successful");
        else
          TDialogMessage::Error(Reader.ReadString("message"));
      },
      NoUserData);
}

void TfmAddAlert::ValidateInput() {
  TfmBaseDialogInput::ValidateInput();
  // The box reads its text by its own locale (Persian or Arabic digits
  // among them); a text it cannot take within its range is refused rather
  // than replaced by the last value it took.
  const auto Check = [](QSpinBox *Box, const QString &Name) {
    // hasAcceptableInput catches a text the box cannot parse, and the range test catches a value
    // outside the limits.
    if (!Box->hasAcceptableInput() || Box->value() < Box->minimum() ||
        Box->value() > Box->maximum())
      RaiseInputError(Box, Format("%s must be a number from %d to %d", Name.toStdString().c_str(),
                                  Box->minimum(), Box->maximum()));
  };
  Check(udValue, lbValue->text());
  // The count is checked for every kind that has one, even while its box is hidden (for example
  // before the dialog is shown); for downtime it is skipped.
  if (udCount->isVisible() || KindRange(cmbParam->currentIndex()).HasCount)
    Check(udCount, lbCount->text());
}
