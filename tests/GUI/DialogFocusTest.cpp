// Where the keyboard starts and where Tab goes: each dialog opens with its
// first input focused, Tab walks its inputs in reading order and then OK and
// Cancel, and comes round to the first input again; the main window opens
// with the find box focused.
#include "GUI/AlertsAdd.h"
#include "GUI/AlertsList.h"
#include "GUI/Connect.h"
#include "GUI/DeviceSettings.h"
#include "GUI/MainWindow.h"
#include "GUI/ModalCtlWide.h"

#include "DialogTestKit.h"
#include "support/TempDir.h"

#include <functional>
#include <memory>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

// Shows Window and waits until it is the active window.
void ShowActive(QWidget &Window) {
  Window.show();
  Window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window, 60000));
}

QString Name(const QWidget *W) {
  if (W == nullptr)
    return "(none)";
  return W->objectName().isEmpty() ? QString(W->metaObject()->className()) : W->objectName();
}

// The widgets that have the focus, starting with the first, after each of
// Count presses of Tab.
std::vector<QWidget *> TabWalk(size_t Count) {
  std::vector<QWidget *> Seen{QApplication::focusWidget()};
  for (size_t I = 0; I < Count; ++I) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    Seen.push_back(QApplication::focusWidget());
  }
  return Seen;
}

// An input of a dialog under its member name.
using TNamed = std::pair<const char *, QWidget *>;

// The dialog's member X under its name.
#define INPUT(X) TNamed(#X, Dialog.X)

// Checks that the dialog's focus starts on the first of Inputs and that Tab
// goes through the inputs, OK, Cancel and back to the first input.
void ExpectTabOrder(TfmBaseDialogInput &Dialog, std::vector<TNamed> Inputs) {
  Inputs.emplace_back("btnOK", Dialog.fmModalCtlWide->btnOK);
  Inputs.emplace_back("btnCancel", Dialog.fmModalCtlWide->btnCancel);
  Inputs.push_back(Inputs.front());
  QStringList Want, Got;
  for (auto [Member, W] : Inputs) {
    W->setObjectName(Member);
    Want << Member;
  }
  ShowActive(Dialog);
  for (QWidget *W : TabWalk(Inputs.size() - 1))
    Got << Name(W);
  EXPECT_EQ(Got, Want);
}

// A device that is never connected, for the alert dialogs.
std::unique_ptr<TNodeDevice> Offline() {
  return NewThread<TNodeDevice>("127.0.0.1:1", "");
}

} // namespace

TEST(DialogFocusTest, DialogsStartOnTheirFirstInputAndTabThroughInputsThenOkCancel) {
  {
    SCOPED_TRACE("settings");
    TfmDeviceSettings Dialog(nullptr);
    ExpectTabOrder(Dialog, {INPUT(lePassword1), INPUT(lePassword2), INPUT(cbUptime),
                            INPUT(udPingInterval), INPUT(cbSpeed), INPUT(udSpeedInterval)});
  }
  {
    SCOPED_TRACE("connect");
    TfmConnect Dialog(nullptr);
    ExpectTabOrder(Dialog, {INPUT(cmbHostName), INPUT(lePassword)});
  }
  {
    SCOPED_TRACE("reconnect: the host cannot be changed");
    TfmConnect Dialog(nullptr);
    Dialog.cmbHostName->setEditText("lab-host");
    Dialog.cmbHostName->setEnabled(false);
    ExpectTabOrder(Dialog, {INPUT(lePassword)});
  }
  auto Device = Offline();
  {
    SCOPED_TRACE("alert list: edit and delete wait for a selected rule");
    TfmAlertList Dialog(*Device, nullptr);
    ExpectTabOrder(Dialog, {INPUT(lvManagedList), INPUT(btAdd)});
  }
  {
    SCOPED_TRACE("rule editor: the action fields wait for their check boxes");
    TfmAddAlert Dialog(nullptr, *Device);
    ExpectTabOrder(Dialog, {INPUT(cmbParam), INPUT(udValue), INPUT(udCount), INPUT(cbSendMail),
                            INPUT(cbExecute)});
  }
  {
    SCOPED_TRACE("rule editor with both actions on");
    TfmAddAlert Dialog(nullptr, *Device);
    TAlertItem Rule;
    Rule.SendMail().SetEnabled(true);
    Rule.SendMail().SetTarget("ops@lab.test");
    Rule.Execute().SetEnabled(true);
    Rule.Execute().SetFileName("/bin/true");
    Dialog.LoadFromItem(Rule);
    ExpectTabOrder(Dialog, {INPUT(cmbParam), INPUT(udValue), INPUT(udCount), INPUT(cbSendMail),
                            INPUT(edTarget), INPUT(cbExecute), INPUT(edFileName), INPUT(btTest)});
  }
}

TEST(DialogFocusTest, TypingGoesIntoTheFirstInputAndEnterConfirmsIt) {
  TfmDeviceSettings Dialog(nullptr);
  ShowActive(Dialog);
  QTest::keyClicks(QApplication::focusWidget(), "s3cret");
  EXPECT_EQ(Dialog.lePassword1->text(), "s3cret");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClicks(QApplication::focusWidget(), "s3cret");
  EXPECT_EQ(Dialog.lePassword2->text(), "s3cret");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
}

TEST(DialogFocusTest, MainWindowStartsOnTheFindBox) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  TfmTarvole Window(nullptr, false);
  ShowActive(Window);
  EXPECT_EQ(Name(QApplication::focusWidget()), Name(Window.edFind));
  QTest::keyClicks(QApplication::focusWidget(), "lab");
  EXPECT_EQ(Window.edFind->text(), "lab");
}
