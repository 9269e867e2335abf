// The alert rule dialogs without a service: the info line, the ranges of
// each kind, loading and saving a rule, the test action's enabling, the
// list's add, edit and delete, and out-of-range input.
#include "GUI/AlertsAdd.h"
#include "GUI/AlertsList.h"

#include "GUI/ModalCtlWide.h"
#include "DialogTestKit.h"
#include "ModalAnswer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

// A device that is never connected; its settings give the intervals.
std::unique_ptr<TNodeDevice> Device(int SpeedInterval, int PingInterval) {
  auto D = NewThread<TNodeDevice>("127.0.0.1:1", "");
  // The editor's info line takes its span from these intervals. For example, one upload test at a
  // speed interval of 30 shows "(30m)".
  D->Settings().SetSpeedInterval(SpeedInterval);
  D->Settings().SetPingInterval(PingInterval);
  return D;
}

} // namespace

TEST(AlertsTest, InfoLine) {
  struct TCase {
    int Kind, V, C;
    const char *Text;
  };
  // The span is the count times the interval: 3 × 30 gives 90m, 1 × 30 gives 30m and 2 × 5 gives
  // 10s. A count of 1 takes the singular "test". Downtime shows no span and ignores its count of
  // 7.
  const TCase Cases[] = {
      {atUpload, 10, 3, "Upload speed drops below 10 Mbit in 3 tests (90m)"},
      {atDownload, 50, 1, "Download speed drops below 50 Mbit in 1 test (30m)"},
      {atPingTime, 100, 2, "Ping time is above 100 ms in 2 tests (10s)"},
      {atDowntime, 60, 7, "Downtime is more than 60 seconds"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(AlertInfoText(C.Kind, C.V, C.C, 30, 5), C.Text);
  // Kind 4 lies past atDowntime, the last kind, so the call asserts instead of returning any text.
  EXPECT_THROW(AlertInfoText(4, 1, 1, 30, 5), EAssertionFailed);
}

TEST(AlertsTest, EditorRangesLoadAndSave) {
  auto D = Device(30, 5);
  TfmAddAlert Editor(nullptr, *D);
  Editor.show();
  struct TRange {
    int Kind;
    const char *Label;
    int Min, Max, Step;
    bool Count;
  };
  // Each row gives the kind's label, value bounds and step, and says whether a count applies.
  // Downtime has no count, so both its count box and count label must be hidden.
  const TRange Ranges[] = {{atUpload, "Mbit", 1, 10000, 10, true},
                           {atDownload, "Mbit", 1, 10000, 10, true},
                           {atPingTime, "Milliseconds", 5, 1000, 10, true},
                           {atDowntime, "Seconds", 10, 3600, 10, false}};
  // The count is set before the loop so that each check can show that switching kinds keeps it.
  // This includes passing through Downtime, where the box is hidden.
  Editor.udCount->setValue(4);
  for (const TRange &R : Ranges) {
    Editor.cmbParam->setCurrentIndex(R.Kind);
    EXPECT_EQ(Editor.lbValue->text(), R.Label);
    EXPECT_EQ(Editor.udValue->minimum(), R.Min);
    EXPECT_EQ(Editor.udValue->maximum(), R.Max);
    EXPECT_EQ(Editor.udValue->singleStep(), R.Step);
    // isVisible is only true after show(), which is why the editor is shown first.
    EXPECT_EQ(Editor.udCount->isVisible(), R.Count);
    EXPECT_EQ(Editor.lbCount->isVisible(), R.Count);
    if (R.Count) {
      EXPECT_EQ(Editor.udCount->minimum(), 1);
      EXPECT_EQ(Editor.udCount->maximum(), 100);
      EXPECT_EQ(Editor.udCount->value(), 4); // kept across Downtime
    }
  }
  Editor.cmbParam->setCurrentIndex(atUpload);
  EXPECT_EQ(Editor.udCount->value(), 4);

  // A rule of kind 0 saved as kind 3 keeps its upload values.
  TAlertItem Rule;
  Rule.Upload().SetSpeed(20000); // beyond the range: comes to 10000
  Rule.Upload().SetCount(0);     // comes to 1
  Rule.SendMail().SetEnabled(true);
  Rule.SendMail().SetTarget("ops@example.net");
  // Loading clamps the stored values to the boxes' bounds, so 20000 becomes 10000 and 0 becomes 1.
  // The info line is built from the clamped numbers with an interval of 30.
  Editor.LoadFromItem(Rule);
  EXPECT_EQ(Editor.udValue->value(), 10000);
  EXPECT_EQ(Editor.udCount->value(), 1);
  EXPECT_EQ(Editor.lbInfo->text(), "Upload speed drops below 10000 Mbit in 1 test (30m)");
  // Only the action that is enabled in the rule has its field enabled; here that is mail, not
  // execute.
  EXPECT_TRUE(Editor.edTarget->isEnabled());
  EXPECT_FALSE(Editor.edFileName->isEnabled());
  // The program's hint is an absolute path of this system, not a drive's.
  EXPECT_TRUE(Editor.edFileName->placeholderText().startsWith('/'));
  EXPECT_FALSE(Editor.edFileName->placeholderText().contains(':'));
  // Saving writes back the clamped value, not the 20000 that was loaded.
  Editor.SaveToItem(Rule);
  EXPECT_EQ(Rule.Upload().Speed(), 10000);
  // Switching to Downtime and saving changes only the type and the downtime value. The upload part
  // and the mail target keep what they had.
  Editor.cmbParam->setCurrentIndex(atDowntime);
  Editor.udValue->setValue(120);
  Editor.SaveToItem(Rule);
  EXPECT_EQ(Rule.AlertType(), atDowntime);
  EXPECT_EQ(Rule.Downtime().Downtime(), 120);
  EXPECT_EQ(Rule.Upload().Speed(), 10000);
  EXPECT_EQ(Rule.Upload().Count(), 1);
  EXPECT_EQ(Rule.SendMail().Target(), "ops@example.net");

  TAlertItem Bad;
  // 7 is not a kind, so loading this rule asserts.
  Bad.SetAlertType(static_cast<TAlertType>(7));
  EXPECT_THROW(Editor.LoadFromItem(Bad), EAssertionFailed);
}

TEST(AlertsTest, TestActionEnabling) {
  auto D = Device(30, 5);
  TfmAddAlert Editor(nullptr, *D);
  Editor.show();
  // The test waits until the window is exposed so that clicks and key presses reach the widgets.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Editor, 60000));
  EXPECT_FALSE(Editor.acTest->isEnabled());
  Editor.cbSendMail->click();
  ASSERT_TRUE(Editor.cbSendMail->isChecked());
  // The test action needs an enabled action that is complete: a mail target containing "@", or a
  // file name to execute. This target has no "@", so the action stays disabled.
  QTest::keyClicks(Editor.edTarget, "ops.example.net");
  EXPECT_FALSE(Editor.acTest->isEnabled()); // no "@"
  QTest::mouseClick(Editor.cbExecute, Qt::LeftButton);
  EXPECT_FALSE(Editor.acTest->isEnabled()); // no file name
  QTest::keyClicks(Editor.edFileName, "/bin/true");
  EXPECT_TRUE(Editor.acTest->isEnabled());
  // Turning execute off disables the action again and greys out the file name field. The
  // incomplete mail target is then the only action left.
  QTest::mouseClick(Editor.cbExecute, Qt::LeftButton);
  EXPECT_FALSE(Editor.acTest->isEnabled());
  EXPECT_FALSE(Editor.edFileName->isEnabled());
  // Home moves the cursor to the start, so "ops@" is inserted in front of the existing text. The
  // target then contains "@" and the action is enabled.
  QTest::keyClick(Editor.edTarget, Qt::Key_Home);
  QTest::keyClicks(Editor.edTarget, "ops@");
  EXPECT_TRUE(Editor.acTest->isEnabled());
  EXPECT_TRUE(Editor.btTest->isEnabled());
}

// A value typed beyond its range is refused with a message; the editor
// stays open with what was entered.
TEST(AlertsTest, OutOfRangeInputIsRefused) {
  auto D = Device(30, 5);
  TfmAddAlert Editor(nullptr, *D);
  // Ping time has a minimum of 5, so typing "2" is below its range.
  Editor.cmbParam->setCurrentIndex(atPingTime);
  QString Message;
  // The outer handler runs once exec has opened the editor. It arms the next handler before
  // clicking OK, because the refusal box opens modally inside that click. The box handler records
  // the text, accepts the box, and arms a last handler that rejects the editor so that exec
  // returns.
  OnNextModal([&](QWidget *) {
    OnNextModal([&](QWidget *Modal) {
      auto *Box = qobject_cast<QMessageBox *>(Modal);
      ASSERT_NE(Box, nullptr);
      Message = Box->text();
      Box->accept();
      OnNextModal([&](QWidget *) { Editor.reject(); });
    });
    // The box is cleared first so that "2" becomes the whole value rather than being appended to
    // the current one.
    Editor.udValue->clear();
    QTest::keyClicks(Editor.udValue, "2");
    Editor.findChild<TfmModalCtlWide *>()->btnOK->click();
  });
  EXPECT_EQ(Editor.exec(), QDialog::Rejected);
  EXPECT_EQ(Message, "Incorrect input: Milliseconds must be a number from 5 to 1000");
}

// Where digits are not Latin (Persian here), the boxes show and take the
// locale's digits: a value typed in them is accepted and saved.
TEST(AlertsTest, EditorTakesTheLocalesDigits) {
  // The default locale is saved so it can be restored right after exec. It is restored before the
  // ASSERT, so a failing assert does not leave later tests running in Persian.
  const QLocale Saved;
  QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
  auto D = Device(30, 5);
  TAlertItem Rule;
  {
    TfmAddAlert Editor(nullptr, *D);
    Editor.cmbParam->setCurrentIndex(atPingTime);
    Editor.udCount->setValue(3);
    OnNextModal([&](QWidget *) {
      // Selecting everything makes the typed digits replace the current value.
      Editor.udValue->selectAll();
      // 250 typed in Persian digits.
      for (const QChar Digit : QString::fromUtf8("\xDB\xB2\xDB\xB5\xDB\xB0"))
        QTest::sendKeyEvent(QTest::Click, Editor.udValue, Qt::Key_unknown, QString(Digit),
                            Qt::NoModifier);
      // A refusal shows its box while OK is being clicked.
      const std::shared_ptr<TAnsweredBox> Refusal = AnswerNextBox();
      Editor.findChild<TfmModalCtlWide *>()->btnOK->click();
      // Any refusal box would have been answered during the click. Disarming stops the helper from
      // answering a later box, and Seen tells whether a refusal appeared.
      Refusal->Armed = false;
      if (Refusal->Seen) {
        ADD_FAILURE() << Refusal->Text.toStdString();
        // A refused input keeps the editor open. Rejecting it lets exec return, so the ASSERT
        // below fails instead of the test hanging.
        Editor.reject();
      }
    });
    const int Result = Editor.exec();
    QLocale::setDefault(Saved);
    ASSERT_EQ(Result, QDialog::Accepted);
    // The rule is saved while the editor still exists inside this scope.
    Editor.SaveToItem(Rule);
  }
  EXPECT_EQ(Rule.PingTime().PingTime(), 250);
  EXPECT_EQ(Rule.PingTime().Count(), 3);
}

TEST(AlertsTest, ListAddEditDelete) {
  auto D = Device(30, 5);
  D->Settings().SetSpeedEnabled(true);
  TfmAlertList List(*D, nullptr);
  EXPECT_EQ(List.windowTitle(), "Alerts");
  EXPECT_EQ(List.lvManagedListModel->headerData(0, Qt::Horizontal).toString(), "Description");
  // The list shows the device's state and settings as they were given: ready, speed enabled and a
  // speed interval of 30.
  EXPECT_EQ(List.Device().State(), dsReady);
  EXPECT_TRUE(List.Device().Settings().SpeedEnabled());
  EXPECT_EQ(List.Device().Settings().SpeedInterval(), 30);
  // Four downtime rules of 60, 70, 80 and 90 seconds let each row be identified by its text after
  // the edits and deletions below.
  List.Items().SetAsJson(
      R"([{"guid":"{00000000-0000-0000-0000-000000000001}","type":3,"downtime":60,)"
      R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":false,"filename":""}},)"
      R"({"guid":"{00000000-0000-0000-0000-000000000002}","type":3,"downtime":70,)"
      R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":false,"filename":""}},)"
      R"({"guid":"{00000000-0000-0000-0000-000000000003}","type":3,"downtime":80,)"
      R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":false,"filename":""}},)"
      R"({"guid":"{00000000-0000-0000-0000-000000000004}","type":3,"downtime":90,)"
      R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":false,"filename":""}}])");
  List.show();
  ASSERT_EQ(List.lvManagedListModel->rowCount(), 4);
  EXPECT_EQ(List.lvManagedListModel->index(0).data().toString(),
            "Downtime is more than 60 seconds");
  // With nothing selected, only Add is enabled.
  EXPECT_FALSE(List.acEdit->isEnabled());
  EXPECT_FALSE(List.acDelete->isEnabled());
  EXPECT_TRUE(List.acAdd->isEnabled());

  // Edit the second row; Cancel leaves it, OK changes it.
  QItemSelectionModel *Sel = List.lvManagedList->selectionModel();
  Sel->select(List.lvManagedListModel->index(1), QItemSelectionModel::ClearAndSelect);
  EXPECT_TRUE(List.acEdit->isEnabled());
  OnNextModal([](QWidget *Modal) {
    auto *Editor = qobject_cast<TfmAddAlert *>(Modal);
    ASSERT_NE(Editor, nullptr);
    Editor->udValue->setValue(600);
    Editor->reject();
  });
  List.acEdit->trigger();
  // Cancel leaves the row at 70 seconds even though the editor's value was changed to 600.
  EXPECT_EQ(List.lvManagedListModel->index(1).data().toString(),
            "Downtime is more than 70 seconds");
  OnNextModal([](QWidget *Modal) {
    auto *Editor = qobject_cast<TfmAddAlert *>(Modal);
    ASSERT_NE(Editor, nullptr);
    // The editor opens holding the selected row's value of 70.
    EXPECT_EQ(Editor->udValue->value(), 70);
    Editor->udValue->setValue(600);
    Editor->findChild<TfmModalCtlWide *>()->btnOK->click();
  });
  List.acEdit->trigger();
  EXPECT_EQ(List.lvManagedListModel->index(1).data().toString(),
            "Downtime is more than 600 seconds");

  // Delete three selected rows: exactly those go, the last stays.
  Sel->select(List.lvManagedListModel->index(0), QItemSelectionModel::ClearAndSelect);
  Sel->select(List.lvManagedListModel->index(1), QItemSelectionModel::Select);
  Sel->select(List.lvManagedListModel->index(3), QItemSelectionModel::Select);
  // Edit needs exactly one selected row, so it is disabled with three selected, while Delete is
  // enabled.
  EXPECT_FALSE(List.acEdit->isEnabled());
  EXPECT_TRUE(List.acDelete->isEnabled());
  List.acDelete->trigger();
  // The rows at 0, 1 and 3 (60, 600 and 90 seconds) are removed, leaving only the 80-second rule.
  ASSERT_EQ(List.Items().Count(), 1);
  EXPECT_EQ(List.lvManagedListModel->index(0).data().toString(),
            "Downtime is more than 80 seconds");

  // Add: Cancel adds nothing, OK appends.
  OnNextModal([](QWidget *Modal) { qobject_cast<QDialog *>(Modal)->reject(); });
  List.acAdd->trigger();
  EXPECT_EQ(List.Items().Count(), 1);
  OnNextModal([](QWidget *Modal) {
    auto *Editor = qobject_cast<TfmAddAlert *>(Modal);
    ASSERT_NE(Editor, nullptr);
    Editor->findChild<TfmModalCtlWide *>()->btnOK->click();
  });
  List.acAdd->trigger();
  // Pressing OK without changing anything appends a rule with the editor's defaults: upload kind,
  // 1 Mbit and a count of 1. Its row text ends at the count, without a span.
  ASSERT_EQ(List.Items().Count(), 2);
  EXPECT_EQ(List.lvManagedListModel->index(1).data().toString(),
            "Upload speed drops below 1 Mbit in 1 test");
}
