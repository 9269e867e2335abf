// The dialog framework: OK checks the input, a refused input shows
// "Incorrect input: %s", focuses the control (showing its tab page) and
// keeps the dialog open; the device settings dialog's password check.
#include "GUI/BaseInputDialog.h"
#include "GUI/DeviceSettings.h"
#include "GUI/Error.h"
#include "GUI/ModalCtlWide.h"

#include "DialogTestKit.h"

#include <functional>

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// A dialog with the field to check on the second page of a tab widget,
// which itself sits on the second page of an outer tab widget.
class TTabbedDialog : public TfmBaseDialogInput {
public:
  TTabbedDialog() : TfmBaseDialogInput(nullptr) {
    Outer = new QTabWidget(this);
    Inner = new QTabWidget;
    auto *First = new QLineEdit;
    Outer->addTab(First, "General");
    Outer->addTab(Inner, "Advanced");
    Inner->addTab(new QLineEdit, "Names");
    edPort = new QLineEdit;
    Inner->addTab(edPort, "Ports");
    Content()->addWidget(Outer);
  }

  QTabWidget *Outer, *Inner;
  QLineEdit *edPort;
  std::function<void()> Extra; // runs after the port check
  int Checks = 0;

protected:
  void ValidateInput() override {
    TfmBaseDialogInput::ValidateInput();
    ++Checks;
    if (edPort->text().isEmpty())
      RaiseInputError(edPort, "Port is missing");
    if (Extra)
      Extra();
  }
};

// Presses OK on a shown dialog, answering the box that may follow.
TAnsweredBox PressOK(TfmBaseDialogInput &Dialog) {
  auto Box = AnswerNextBox();
  Dialog.fmModalCtlWide->btnOK->click();
  Box->Armed = false; // a box would have been answered by now
  return *Box;
}

} // namespace

TEST(GuiBaseInputDialogTest, RefusedInputFocusesTheControlOnItsHiddenTabPageAndStaysOpen) {
  TTabbedDialog Dialog;
  Dialog.show();
  Dialog.activateWindow();
  ASSERT_EQ(Dialog.Outer->currentIndex(), 0);
  ASSERT_FALSE(Dialog.edPort->isVisible());

  TAnsweredBox Box = PressOK(Dialog);
  ASSERT_TRUE(Box.Seen);
  EXPECT_EQ(Box.Text, "Incorrect input: Port is missing");
  EXPECT_EQ(Box.Title, "");
  EXPECT_EQ(Box.Icon, QMessageBox::Critical);
  EXPECT_TRUE(Dialog.isVisible());
  EXPECT_EQ(Dialog.result(), QDialog::Rejected); // no result yet
  EXPECT_EQ(Dialog.Outer->currentWidget(), Dialog.Inner);
  EXPECT_EQ(Dialog.Inner->currentWidget(), Dialog.edPort);
  EXPECT_TRUE(Dialog.edPort->isVisible());
  EXPECT_EQ(Dialog.focusWidget(), Dialog.edPort);

  // OK again checks again; with the input fixed the dialog closes with OK.
  Dialog.edPort->setText("8703");
  Box = PressOK(Dialog);
  EXPECT_FALSE(Box.Seen);
  EXPECT_EQ(Dialog.Checks, 2);
  EXPECT_FALSE(Dialog.isVisible());
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
}

TEST(GuiBaseInputDialogTest, OtherErrorsAreShownAndConfirmTheDialogCancelDoesNotCheck) {
  struct TCase {
    const char *Name;
    std::function<void()> Raise;
    bool BoxShown;
  };
  const TCase Cases[] = {
      {"error", [] { throw EConvertError("'x' is not a valid integer value"); }, true},
      {"silent abort", [] { throw EAbort("quiet"); }, false},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTabbedDialog Dialog;
    Dialog.edPort->setText("1");
    Dialog.Extra = Case.Raise;
    Dialog.show();
    TAnsweredBox Box = PressOK(Dialog);
    EXPECT_EQ(Box.Seen, Case.BoxShown);
    if (Case.BoxShown) {
      EXPECT_EQ(Box.Text, "'x' is not a valid integer value");
    }
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  }

  TTabbedDialog Dialog;
  Dialog.show();
  Dialog.fmModalCtlWide->btnCancel->click();
  EXPECT_EQ(Dialog.Checks, 0);
  EXPECT_FALSE(Dialog.isVisible());
  EXPECT_EQ(Dialog.result(), QDialog::Rejected);
}

// The password must be confirmed exactly and may hold at most 256
// characters (not bytes: 256 umlauts pass); blanks are a password like any
// other. A refusal names the reason and focuses the field at fault.
TEST(GuiBaseInputDialogTest, DeviceSettingsPasswordsMustMatchAndFit) {
  const QString Longest(256, QChar('x'));
  const QString Umlauts(256, QChar(0xE4));
  const QString TooLong = Longest + "y";
  const char *Mismatch = "Incorrect input: Passwords do not match";
  const char *Length = "Incorrect input: Password is longer than 256 characters";
  const struct {
    QString One, Two;
    const char *Refusal; // nullptr: accepted
    bool OnFirst;        // the refusal focuses the password, not its confirmation
  } Cases[] = {
      {"", "", nullptr, false},
      {"Secret", "Secret", nullptr, false},
      {"   ", "   ", nullptr, false},
      {Longest, Longest, nullptr, false},
      {Umlauts, Umlauts, nullptr, false},
      {"Secret", "secret", Mismatch, false},
      {"Secret", "", Mismatch, false},
      {"   ", "", Mismatch, false},
      {TooLong, TooLong, Length, true},
      {TooLong, "", Length, true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.One.left(10).toStdString() + "/" + Case.Two.left(10).toStdString() + " " +
                 std::to_string(Case.One.size()));
    TfmDeviceSettings Dialog(nullptr);
    Dialog.lePassword1->setText(Case.One);
    Dialog.lePassword2->setText(Case.Two);
    Dialog.cbSpeed->setChecked(true);
    Dialog.show();
    TAnsweredBox Box = PressOK(Dialog);
    EXPECT_EQ(Dialog.result() == QDialog::Accepted, Case.Refusal == nullptr);
    EXPECT_EQ(Box.Seen, Case.Refusal != nullptr);
    if (Case.Refusal) {
      EXPECT_EQ(Box.Text.toStdString(), Case.Refusal);
      EXPECT_TRUE(Dialog.isVisible());
      EXPECT_EQ(Dialog.focusWidget(), Case.OnFirst ? Dialog.lePassword1 : Dialog.lePassword2);
      EXPECT_EQ(Dialog.lePassword1->text(), Case.One); // what was entered stays
      EXPECT_TRUE(Dialog.cbSpeed->isChecked());
    }
  }
}

TEST(GuiBaseInputDialogTest, DeviceSettingsIntervalsStayInTheirRanges) {
  TfmDeviceSettings Dialog(nullptr);
  EXPECT_EQ(Dialog.udPingInterval->value(), 10);
  EXPECT_EQ(Dialog.udSpeedInterval->value(), 5);
  Dialog.udPingInterval->stepUp();
  EXPECT_EQ(Dialog.udPingInterval->value(), 15);
  Dialog.udPingInterval->setValue(500);
  Dialog.udSpeedInterval->setValue(1);
  EXPECT_EQ(Dialog.udPingInterval->value(), 60);
  EXPECT_EQ(Dialog.udSpeedInterval->value(), 5);
  Dialog.udSpeedInterval->setValue(121);
  EXPECT_EQ(Dialog.udSpeedInterval->value(), 120);

  // A value the service has outside a range is shown as it is: the range
  // grows to hold it, and no further.
  TfmDeviceSettings::ShowInterval(Dialog.udPingInterval, 2);
  TfmDeviceSettings::ShowInterval(Dialog.udSpeedInterval, 1440);
  EXPECT_EQ(Dialog.udPingInterval->value(), 2);
  EXPECT_EQ(Dialog.udPingInterval->minimum(), 2);
  EXPECT_EQ(Dialog.udPingInterval->maximum(), 60);
  EXPECT_EQ(Dialog.udSpeedInterval->value(), 1440);
  EXPECT_EQ(Dialog.udSpeedInterval->minimum(), 5);
  EXPECT_EQ(Dialog.udSpeedInterval->maximum(), 1440);
}
