// The main window against real services, each TrvCore in namespaces of its
// own: rows, names and the list's texts, sorting by a header click, the find
// filter, the enabling of each action, rename, remove, reset, reconnecting
// after a service comes back, a service of another version, run now with
// its status polling. The window's timer is off; the tests call Tick.
#include "GUI/MainWindow.h"

#include "GUI/AlertsAdd.h"
#include "GUI/AlertsList.h"
#include "GUI/Connect.h"
#include "GUI/DeviceSettings.h"
#include "GUI/ModalCtlWide.h"
#include "GUI/StarDelegate.h"
#include "MainWindowKit.h"
#include "ModalAnswer.h"
#include "QueuedReplies.h"
#include "SuiteServices.h"

#include "GUI/LoopbackPeer.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"
#include "support/TempDir.h"

#include <cmath>
#include <functional>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <gtest/gtest.h>

#include "Common/Formatter.h"
#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Common/XMLWriter.h"

namespace {

// What a message box showed before it was answered with Button.
struct TSeenBox {
  bool Seen = false;
  QString Title, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

void AnswerBox(TSeenBox &Seen, QMessageBox::StandardButton Button) {
  // Waits for a box, not for any modal window: a box that comes with a
  // reply opens over a dialog that is already modal.
  WhenModal<QMessageBox>([&Seen, Button](QMessageBox *Box) {
    Seen.Seen = true;
    Seen.Title = Box->windowTitle();
    Seen.Text = Box->text();
    Seen.Icon = Box->icon();
    Box->button(Button)->click();
  });
}

class MainWindowService : public TSuiteServices<MainWindowService> {
public:
  static std::vector<TServiceOptions> ServiceOptions() {
    std::vector<TServiceOptions> All;
    for (const char *Name : {"lab-router", "host10"}) {
      All.emplace_back();
      All.back().Password = "pa55";
      All.back().HostName = Name;
    }
    return All;
  }
};

} // namespace

TEST_F(MainWindowService, TwoServicesShowTheirNamesSortFilterAndEnableActions) {
  TWindow W;
  PDeviceNode Lab = W.Add(Services[0]->Address(), "pa55");
  PDeviceNode Host10 = W.Add(Services[1]->Address(), "pa55");
  PDeviceNode Wrong = W.Add(Services[1]->Address(), "wrong");
  // While connecting: the host text and the hourglass.
  EXPECT_EQ(W.Window.GetCellText(Lab, dcName), Services[0]->Address());
  ASSERT_TRUE(W.WaitState(Lab, dsReady));
  ASSERT_TRUE(W.WaitState(Host10, dsReady));
  ASSERT_TRUE(W.WaitState(Wrong, dsNotConnected));
  EXPECT_EQ(W.Window.GetCellText(Lab, dcName), "lab-router");
  EXPECT_EQ(W.Window.GetCellText(Host10, dcName), "host10");
  EXPECT_EQ(W.Window.GetCellText(Wrong, dcName),
            Services[1]->Address() + ": Not connected (incorrect password)");
  EXPECT_TRUE(Lab->Device->Settings().UptimeEnabled());
  EXPECT_EQ(Lab->Device->Settings().Password(), "pa55");
  // The session set-ups asked for the status and the summary (each device's
  // set-up asks for every ready device's): speed tests are off, so the
  // status stays empty.
  ASSERT_TRUE(WaitForQueuedReplies(*Lab->Device));
  EXPECT_EQ(Lab->Device->TestState(), tsIdle);
  EXPECT_EQ(W.Window.GetCellText(Lab, dcStatus), "");

  // The summaries: rows of today, at an hour the service does not write.
  const std::string Today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
  const int Hour = (QTime::currentTime().hour() + 12) % 24;
  Services[0]->Exec(Format("INSERT OR REPLACE INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                           "PING_COUNT, DIFF_TOTAL, LOST_COUNT) VALUES ('%s', %d, 20, 2010, 100, "
                           "300, 0)",
                           Today.c_str(), Hour));
  Services[0]->Exec(Format("INSERT OR REPLACE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                           "MAX_OUT) VALUES ('%s %02d:00:07', 1000000, 500000, 12437500, 187500)",
                           Today.c_str(), Hour));
  Services[0]->Exec(Format("INSERT OR REPLACE INTO DOWNTIME (DAY, STARTED, DURATION) VALUES "
                           "('%s', '%02d:15:00', 95)",
                           Today.c_str(), Hour));
  // The cells show the reply to this request, the first one the service
  // answered after all three rows were in; a summary that is merely not
  // empty may be an earlier request's, answered between two of the rows.
  W.Window.RequestPeriodInfo();
  ASSERT_TRUE(WaitForQueuedReplies(*Lab->Device));
  const TPeriodInfo &Info = Lab->Device->PeriodInfo();
  EXPECT_EQ(Info.Upload, 187500);
  EXPECT_EQ(Info.Download, 12437500);
  EXPECT_GT(Info.Ping, 0);
  EXPECT_EQ(W.Window.GetCellText(Lab, dcPing),
            std::to_string(static_cast<int>(std::ceil(Info.Ping))) + "ms");
  EXPECT_EQ(W.Window.GetCellText(Lab, dcUpload), Formatter.FormatRate(187500, 0));
  EXPECT_EQ(W.Window.GetCellText(Lab, dcDownload), Formatter.FormatRate(12437500, 0));
  EXPECT_EQ(W.Window.GetCellText(Lab, dcDowntime), "1 min 35 sec");
  EXPECT_EQ(W.Window.GetCellText(Lab, dcLoss), "");
  EXPECT_EQ(W.Window.GetCellText(Host10, dcDowntime), "");
  // Upload 1.5 Mbit/s rounds to 2 and scores 2: two stars.
  EXPECT_EQ(CalcRating(Info), 2);
  EXPECT_EQ(StarRects(QRect(0, 0, 108, 17), Info).size(), 2u);
  // Sorting by rating puts host10 (no summary: 5) after lab-router.
  W.ClickHeader(dcRating);
  EXPECT_EQ(W.Column(dcName)[0], "lab-router");

  // A header click sorts by name in logical order (digits first); a second
  // click reverses.
  const std::string WrongText = W.Window.GetCellText(Wrong, dcName);
  W.ClickHeader(dcName);
  EXPECT_EQ(W.Column(dcName), (std::vector<std::string>{WrongText, "host10", "lab-router"}));
  W.ClickHeader(dcName);
  EXPECT_EQ(W.Column(dcName), (std::vector<std::string>{"lab-router", "host10", WrongText}));

  // Enabling by the selection.
  W.Window.UpdateActions();
  EXPECT_FALSE(W.Window.acDeviceRemove->isEnabled());
  EXPECT_TRUE(W.Window.acAbout->isEnabled());
  W.Click(Lab);
  EXPECT_TRUE(W.Window.acDeviceSettings->isEnabled());
  EXPECT_TRUE(W.Window.acAlerts->isEnabled());
  EXPECT_FALSE(W.Window.acRunNow->isEnabled()); // speed tests are off
  EXPECT_FALSE(W.Window.acDeviceReconnect->isEnabled());
  W.Click(Wrong, Qt::ControlModifier);
  EXPECT_EQ(W.Window.GetSelectedNodes().size(), 2u);
  EXPECT_FALSE(W.Window.acDeviceSettings->isEnabled());
  EXPECT_FALSE(W.Window.acDeviceReconnect->isEnabled());
  EXPECT_TRUE(W.Window.acDeviceRemove->isEnabled());
  W.Click(Wrong);
  EXPECT_TRUE(W.Window.acDeviceReconnect->isEnabled());
  EXPECT_FALSE(W.Window.acReset->isEnabled());
  // Double click on a row that is not ready does nothing.
  W.DoubleClick(Wrong);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // The find filter: typing LAB keeps only lab-router; a row added while
  // the box holds text stays visible until the text changes.
  QTest::keyClicks(W.Window.edFind, "LAB");
  EXPECT_EQ(W.Column(dcName), std::vector<std::string>{"lab-router"});
  PDeviceNode Late = W.Window.AddDeviceNode("zz-host", "", "");
  EXPECT_EQ(W.Column(dcName).size(), 2u);
  QTest::keyClick(W.Window.edFind, Qt::Key_Backspace);
  EXPECT_EQ(W.Column(dcName), std::vector<std::string>{"lab-router"});
  W.Window.edFind->clear();
  EXPECT_EQ(W.Column(dcName).size(), 4u);
  (void)Late;

  // View > Columns > Loss hides the column; the others keep their places.
  QAction *Loss = W.Window.mmiColumns->actions()[dcLoss];
  Loss->trigger();
  EXPECT_TRUE(W.Window.stMainView->isColumnHidden(dcLoss));
  EXPECT_FALSE(W.Window.stMainView->isColumnHidden(dcDowntime));
  EXPECT_EQ(W.Window.stMainView->header()->visualIndex(dcDowntime), dcDowntime);
}

TEST_F(MainWindowService, RenameRemoveAndReset) {
  TWindow W;
  PDeviceNode Lab = W.Add(Services[0]->Address(), "pa55");
  PDeviceNode Host10 = W.Add(Services[1]->Address(), "pa55");
  ASSERT_TRUE(W.WaitState(Lab, dsReady));
  ASSERT_TRUE(W.WaitState(Host10, dsReady));

  // Rename both to one text, then to an empty text.
  W.Window.SelectNodes({Lab, Host10});
  QString Title;
  auto Rename = [&](const QString &Text, bool Ok) {
    OnNextModal([&, Text, Ok](QWidget *Modal) {
      auto *Input = qobject_cast<QInputDialog *>(Modal);
      ASSERT_NE(Input, nullptr);
      Title = Input->windowTitle();
      EXPECT_EQ(Input->labelText(), "Rename to");
      EXPECT_EQ(Input->textValue(), "");
      Input->setTextValue(Text);
      Ok ? Input->accept() : Input->reject();
    });
    W.Window.acDeviceRename->trigger();
  };
  Rename("Office", true);
  EXPECT_EQ(Title, "Rename host10, lab-router");
  EXPECT_EQ(W.Window.GetCellText(Lab, dcName), "Office");
  EXPECT_EQ(W.Window.GetCellText(Host10, dcName), "Office");
  Rename("Other", false);
  EXPECT_EQ(W.Window.GetCellText(Lab, dcName), "Office");
  Rename("", true);
  EXPECT_EQ(W.Window.GetCellText(Lab, dcName), "lab-router");

  // Reset: declined sends nothing; confirmed empties the service's data.
  const std::string Old = "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, "
                          "PING_COUNT, LOST_COUNT) VALUES ('2001-01-01', 0, 1, 1, 0, 1, 0)";
  Services[0]->Exec(Old);
  const std::string Count = "SELECT COUNT(*) FROM UPTIME WHERE DAY = '2001-01-01'";
  W.Window.SelectNodes({Lab});
  TSeenBox Box;
  AnswerBox(Box, QMessageBox::Cancel);
  W.Window.acReset->trigger();
  ASSERT_TRUE(Box.Seen);
  EXPECT_EQ(Box.Title, "Brenmoor Tarvole");
  EXPECT_TRUE(Box.Text.startsWith("Are you sure you want to reset the app?"));
  ServeUntil([] { return false; }, 300);
  EXPECT_EQ(Services[0]->Int(Count), 1);
  AnswerBox(Box, QMessageBox::Ok);
  W.Window.acReset->trigger();
  EXPECT_TRUE(ServeUntil([&] { return Services[0]->Int(Count) == 0; }));

  // Remove: Cancel keeps the row, OK removes it and ends its device.
  W.Window.SelectNodes({Host10});
  AnswerBox(Box, QMessageBox::Cancel);
  W.Window.acDeviceRemove->trigger();
  EXPECT_EQ(W.Window.stMainViewModel->rowCount(), 2);
  AnswerBox(Box, QMessageBox::Ok);
  W.Window.acDeviceRemove->trigger();
  EXPECT_TRUE(Box.Text.startsWith("This will remove the selected device"));
  ASSERT_EQ(W.Window.stMainViewModel->rowCount(), 1);
  EXPECT_EQ(W.Window.GetAllNodes()[0], Lab);
}

// A service that stops: the next poll marks the row not connected with the
// error; the tick at the next multiple of 60 connects it again.
TEST(MainWindowOwnService, StoppedServiceIsReconnectedByTheTick) {
  if (!NetNsUnavailableReason().empty())
    GTEST_SKIP() << NetNsUnavailableReason();
  TServiceOptions Options;
  Options.HostName = "flaky";
  TServiceProcess Service(TRV_CORE_PROGRAM, Options);
  Service.Start();
  TWindow W;
  PDeviceNode Node = W.Add(Service.Address(), "");
  ASSERT_TRUE(W.WaitState(Node, dsReady));

  Service.Stop();
  W.Window.Tick(); // tick 0: polls the status
  ASSERT_TRUE(W.WaitState(Node, dsNotConnected));
  const std::string Text = W.Window.GetCellText(Node, dcName);
  EXPECT_EQ(Text.rfind("flaky: Not connected (", 0), 0u) << Text;
  EXPECT_NE(Node->Device->LastError(), "none");

  Service.Start();
  for (int I = 1; I < 60; ++I)
    W.Window.Tick();
  ServeUntil([] { return false; }, 200);
  EXPECT_EQ(Node->Device->State(), dsNotConnected) << "reconnected before tick 60";
  W.Window.Tick(); // tick 60
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  EXPECT_EQ(W.Window.GetCellText(Node, dcName), "flaky");
}

// A service that answers with another version: the warning names the node
// and both versions, the row shows the mismatch, and the tick leaves it.
TEST(MainWindowPeer, OtherVersionIsAMismatchThatTheTickLeavesAlone) {
  TLoopbackPeer Peer([](const TPeerRequest &) {
    std::string Stream;
    TCommandWriter Writer(Stream);
    Writer.NewDocument();
    Writer.WriteString("version", GetAppVersion() + " build 3");
    Writer.WriteString("nodename", "old-node");
    Writer.OpenNode("settings");
    Writer.SetStatus(true);
    Writer.Finish();
    return HttpAnswer(200, "OK", Stream);
  });
  TWindow W;
  TSeenBox Box;
  AnswerBox(Box, QMessageBox::Ok);
  PDeviceNode Node = W.Add(Peer.Host(), "");
  ASSERT_TRUE(W.WaitState(Node, dsVersionMismatch));
  ASSERT_TRUE(ServeUntil([&] { return Box.Seen; }));
  EXPECT_EQ(Box.Title, "Brenmoor Tarvole");
  EXPECT_EQ(Box.Icon, QMessageBox::Warning);
  EXPECT_EQ(Box.Text.toStdString(),
            "You are trying to connect to a different version of Tarvole.\r\n\r\n"
            "The service version on old-node is " +
                GetAppVersion() + " build 3" + " while the management console version is " +
                GetAppVersion() +
                ".\r\n\r\nPlease update your installation to the newest version.");
  EXPECT_EQ(W.Window.GetCellText(Node, dcName), Peer.Host() + ": Version mismatch");
  const int Requests = Peer.RequestCount();
  W.Window.Tick(); // tick 0 reconnects only devices that are not connected
  ServeUntil([] { return false; }, 200);
  EXPECT_EQ(Peer.RequestCount(), Requests);
  EXPECT_EQ(Node->Device->State(), dsVersionMismatch);
  // Reconnect is offered for a mismatched and a not connected row together,
  // and no longer once one of them is connecting.
  PDeviceNode Refused = W.Window.AddDeviceNode("127.0.0.1:1", "", "");
  W.Window.SelectNodes({Node, Refused});
  EXPECT_TRUE(W.Window.acDeviceReconnect->isEnabled());
  EXPECT_TRUE(W.Window.acDeviceRemove->isEnabled());
  EXPECT_FALSE(W.Window.acDeviceRename->isEnabled());
  W.Window.ConnectDevice(Refused);
  EXPECT_FALSE(W.Window.acDeviceReconnect->isEnabled());

  // The context menu: pmDevice over a row, nothing over empty space.
  W.Window.stMainViewGetPopupMenu(W.RowCenter(Node));
  EXPECT_TRUE(W.Window.pmDevice->isVisible());
  W.Window.pmDevice->hide();
  W.Window.stMainViewGetPopupMenu(QPoint(5, W.Window.stMainView->viewport()->height() - 2));
  EXPECT_FALSE(W.Window.pmDevice->isVisible());

  // Exit closes the window.
  W.Window.acExit->trigger();
  EXPECT_FALSE(W.Window.isVisible());
}

// ---------------------------------------------------------------------------
// Dialogs of the device commands

namespace {

// Clicks OK of an input dialog; the dialog may refuse and stay open.
void ClickOK(QWidget *Dialog) {
  auto *Frame = Dialog->findChild<TfmModalCtlWide *>();
  ASSERT_NE(Frame, nullptr);
  Frame->btnOK->click();
}

void ClickCancel(QWidget *Dialog) {
  auto *Frame = Dialog->findChild<TfmModalCtlWide *>();
  ASSERT_NE(Frame, nullptr);
  Frame->btnCancel->click();
}

// The service's setting Key as stored.
std::string StoredSetting(const TServiceProcess &Service, const std::string &Key) {
  const auto Rows =
      Service.Rows("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'", 1);
  return Rows.empty() ? std::string() : Rows[0][0];
}

} // namespace

TEST_F(MainWindowService, ConnectReconnectAndAlertsReadFromTheFirstWrittenToAll) {
  TWindow W;
  // Connect: the dialog's host and password make a new row.
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmConnect *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Dialog->cmbHostName->setEditText(QString::fromStdString(Services[0]->Address()));
    Dialog->lePassword->setText("pa55");
    ClickOK(Dialog);
  });
  QTest::mouseClick(W.Window.tbConnect, Qt::LeftButton);
  ASSERT_EQ(W.Window.GetAllNodes().size(), 1u);
  PDeviceNode Lab = W.Window.GetAllNodes()[0];
  ASSERT_TRUE(W.WaitState(Lab, dsReady));

  // A row with a wrong password and a nickname, reconnected with the right
  // password: a new device that shows the node name.
  PDeviceNode Host10 = W.Add(Services[1]->Address(), "bad", "Nick");
  ASSERT_TRUE(W.WaitState(Host10, dsNotConnected));
  TNodeDevice *OldDevice = Host10->Device.get();
  W.Window.SelectNodes({Host10});
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmConnect *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    EXPECT_EQ(Dialog->windowTitle(), "Reconnect");
    EXPECT_FALSE(Dialog->cmbHostName->isEnabled());
    EXPECT_EQ(Dialog->cmbHostName->currentText().toStdString(), Services[1]->Address());
    EXPECT_EQ(Dialog->lePassword->text(), "bad");
    Dialog->lePassword->setText("pa55");
    ClickOK(Dialog);
  });
  W.Window.acDeviceReconnect->trigger();
  EXPECT_NE(Host10->Device.get(), OldDevice);
  ASSERT_TRUE(W.WaitState(Host10, dsReady));
  EXPECT_EQ(W.Window.GetCellText(Host10, dcName), "host10");

  // Alerts of lab-router alone: add a ping rule in the editor.
  W.Window.SelectNodes({Lab});
  bool Shown = false;
  OnNextModal([&](QWidget *Modal) {
    auto *List = qobject_cast<TfmAlertList *>(Modal);
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(List->windowTitle(), "Alerts");
    OnNextModal([&](QWidget *Modal) {
      auto *Editor = qobject_cast<TfmAddAlert *>(Modal);
      ASSERT_NE(Editor, nullptr);
      // A new rule's zero values come to the limits of its kind.
      EXPECT_EQ(Editor->udValue->value(), 1);
      EXPECT_EQ(Editor->udCount->value(), 1);
      Editor->cmbParam->setCurrentIndex(atPingTime);
      Editor->udValue->setValue(100);
      Editor->udCount->setValue(3);
      // The ping interval of the service is 1 second.
      EXPECT_EQ(Editor->lbInfo->text(), "Ping time is above 100 ms in 3 tests (3s)");
      // Test over the list's own connection.
      EXPECT_FALSE(Editor->acTest->isEnabled());
      QTest::mouseClick(Editor->cbExecute, Qt::LeftButton);
      QTest::keyClicks(Editor->edFileName, "/bin/true");
      EXPECT_TRUE(Editor->acTest->isEnabled());
      TSeenBox Box;
      AnswerBox(Box, QMessageBox::Ok);
      QTest::mouseClick(Editor->btTest, Qt::LeftButton);
      EXPECT_TRUE(ServeUntil([&] { return Box.Seen; }));
      EXPECT_EQ(Box.Text, "Test successful");
      ClickOK(Editor);
    });
    List->acAdd->trigger();
    EXPECT_EQ(List->Items().Count(), 1);
    EXPECT_EQ(List->lvManagedListModel->rowCount(), 1);
    Shown = true;
    ClickOK(List);
  });
  W.Window.acAlerts->trigger();
  ASSERT_TRUE(ServeUntil([&] { return Shown && !QApplication::activeModalWidget(); }));

  // Both selected, lab-router first: its rule is shown and written to both;
  // then host10 alone shows it.
  auto ReadRules = [&](const std::vector<PDeviceNode> &Nodes, bool Ok) {
    W.Window.SelectNodes(Nodes);
    std::vector<std::string> Rows;
    bool Done = false;
    OnNextModal([&, Ok](QWidget *Modal) {
      auto *List = qobject_cast<TfmAlertList *>(Modal);
      ASSERT_NE(List, nullptr);
      for (int I = 0; I < List->lvManagedListModel->rowCount(); ++I)
        Rows.push_back(List->lvManagedListModel->index(I).data().toString().toStdString());
      Done = true;
      Ok ? ClickOK(List) : ClickCancel(List);
    });
    W.Window.acAlerts->trigger();
    EXPECT_TRUE(ServeUntil([&] { return Done && !QApplication::activeModalWidget(); }));
    ServeUntil([] { return false; }, 300);
    return Rows;
  };
  const std::vector<std::string> Rule{"Ping time is above 100 ms in 3 tests"};
  EXPECT_EQ(ReadRules({Host10}, false), std::vector<std::string>{});
  W.ClickHeader(dcName); // host10 first: its empty list would win
  W.ClickHeader(dcName); // lab-router first
  EXPECT_EQ(ReadRules({Lab, Host10}, true), Rule);
  EXPECT_EQ(ReadRules({Host10}, false), Rule);
  // Tidy up for the other tests: host10's empty list... is lab-router's now.
  W.Window.SelectNodes({Host10});
}

TEST(MainWindowOwnServices, SettingsGoToBothAndTheNewPasswordTakesEffect) {
  if (!NetNsUnavailableReason().empty())
    GTEST_SKIP() << NetNsUnavailableReason();
  std::vector<std::unique_ptr<TServiceProcess>> Services;
  for (const char *Name : {"svc-b", "svc-a"}) {
    TServiceOptions Options;
    Options.Password = "old";
    Options.HostName = Name;
    Services.push_back(std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, Options));
    Services.back()->Start();
  }
  TWindow W;
  PDeviceNode B = W.Add(Services[0]->Address(), "old");
  PDeviceNode A = W.Add(Services[1]->Address(), "old");
  ASSERT_TRUE(W.WaitState(A, dsReady));
  ASSERT_TRUE(W.WaitState(B, dsReady));
  W.Window.SelectNodes({B, A});

  // A mismatch is refused with the dialog open; then both get the values.
  std::vector<TSeenBox> Boxes(1);
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmDeviceSettings *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    EXPECT_EQ(Dialog->windowTitle(), "svc-a, svc-b Settings");
    EXPECT_EQ(Dialog->lePassword1->text(), "old");
    EXPECT_TRUE(Dialog->cbUptime->isChecked());
    EXPECT_FALSE(Dialog->cbSpeed->isChecked());
    Dialog->lePassword1->setText("n\xC3\xABw");
    Dialog->lePassword2->setText("other");
    AnswerBox(Boxes[0], QMessageBox::Ok);
    ClickOK(Dialog);
    EXPECT_TRUE(ServeUntil([&] { return Boxes[0].Seen; }));
    EXPECT_EQ(Boxes[0].Text, "Incorrect input: Passwords do not match");
    OnNextModal([Dialog](QWidget *) {
      Dialog->lePassword2->setText(QString::fromUtf8("n\xC3\xABw"));
      Dialog->udPingInterval->setValue(20);
      Dialog->udSpeedInterval->setValue(30);
      ClickOK(Dialog);
    });
  });
  W.Window.acDeviceSettings->trigger();
  for (auto &S : Services) {
    EXPECT_TRUE(ServeUntil([&] { return StoredSetting(*S, "uptime.interval") == "20"; }))
        << StoredSetting(*S, "uptime.interval");
    EXPECT_EQ(StoredSetting(*S, "speed.interval"), "30");
  }
  ASSERT_TRUE(ServeUntil([&] { return A->Device->Password() == "n\xC3\xABw"; }));
  ASSERT_TRUE(ServeUntil([&] { return B->Device->Password() == "n\xC3\xABw"; }));

  // The next commands use the new password: a poll keeps both ready, and a
  // new row with the old password is refused.
  W.Window.Tick();
  ServeUntil([] { return false; }, 500);
  EXPECT_EQ(A->Device->State(), dsReady) << A->Device->LastError();
  EXPECT_EQ(B->Device->State(), dsReady) << B->Device->LastError();
  PDeviceNode Old = W.Add(Services[1]->Address(), "old");
  ASSERT_TRUE(W.WaitState(Old, dsNotConnected));
  EXPECT_EQ(Old->Device->LastError(), "incorrect password");

  // A device that drops while its settings dialog is open: OK sends nothing
  // and nothing breaks; the device keeps its password for reconnecting.
  // The detail the selection asks for is taken in first: its handler runs
  // the window's events between its steps, and the answer to the dialog
  // must not run inside the device's own reply handler.
  W.Window.SelectNodes({A});
  ASSERT_TRUE(WaitForQueuedReplies(*A->Device));
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmDeviceSettings *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Services[1]->Stop();
    W.Window.FTimerCount = 60; // a tick that polls
    W.Window.Tick();
    EXPECT_TRUE(W.WaitState(A, dsNotConnected));
    Dialog->lePassword1->setText("x");
    Dialog->lePassword2->setText("x");
    ClickOK(Dialog);
  });
  W.Window.acDeviceSettings->trigger();
  EXPECT_EQ(A->Device->State(), dsNotConnected);
  EXPECT_EQ(A->Device->Password(), "n\xC3\xABw");
  W.Window.SelectNodes({A});
  EXPECT_FALSE(W.Window.acDeviceSettings->isEnabled());
  EXPECT_TRUE(W.Window.acDeviceReconnect->isEnabled());
}

// Run now against a speed-test peer of the test's own: speed tests are
// switched on from the settings dialog, the Status cell shows the next test,
// then "Uploading..." while the device is polled at every tick; when the
// test ends (the peer goes away) the summaries are reloaded once.
TEST(MainWindowSpeedPeer, RunNowShowsTheTestsProgress) {
  if (!NetNsUnavailableReason().empty())
    GTEST_SKIP() << NetNsUnavailableReason();
  TSpeedPeerNet Net;
  Net.StartPeer();
  const std::string Url = Net.Url();
  const std::string Peer = Url.substr(8, Url.size() - 9); // "https://<address>/"
  TServiceOptions Options;
  Options.Namespace = &Net.Client();
  Options.TargetsV4 = Peer + "," + Peer + "," + Peer;
  Options.TargetsV6 = "::1,::1,::1";
  Options.SpeedTestUrl = Url;
  Options.SpeedTestCAFile = Net.CAFile();
  Options.HostName = "speedy";
  TServiceProcess Service(TRV_CORE_PROGRAM, Options);
  Service.Start();

  TWindow W;
  PDeviceNode Node = W.Add(Service.Address(), "");
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  W.Window.SelectNodes({Node});
  EXPECT_FALSE(W.Window.acRunNow->isEnabled()); // speed tests are off
  EXPECT_EQ(W.Window.GetCellText(Node, dcStatus), "");

  bool Opened = false;
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmDeviceSettings *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Opened = true;
    QTest::mouseClick(Dialog->cbSpeed, Qt::LeftButton);
    EXPECT_TRUE(Dialog->cbSpeed->isChecked());
    Dialog->udSpeedInterval->setValue(120);
    ClickOK(Dialog);
  });
  W.DoubleClick(Node); // opens the settings
  ASSERT_TRUE(ServeUntil([&] { return Opened; }));
  ASSERT_TRUE(ServeUntil([&] { return StoredSetting(Service, "speed.enabled") == "1"; }))
      << StoredSetting(Service, "speed.enabled");
  W.Window.FTimerCount = 60; // the minute's poll
  W.Window.Tick();
  ASSERT_TRUE(ServeUntil([&] { return Node->Device->NextTest() > 0; }));
  EXPECT_EQ(W.Window.GetCellText(Node, dcStatus).rfind("Next test: ", 0), 0u);
  W.Window.SelectNodes({Node});
  ASSERT_TRUE(W.Window.acRunNow->isEnabled());

  QTest::mouseClick(W.Window.tbRunNow, Qt::LeftButton);
  ASSERT_TRUE(ServeUntil([&] { return Node->Device->TestState() == tsUpload; }));
  EXPECT_EQ(W.Window.GetCellText(Node, dcStatus), "Uploading...");
  W.Window.SelectNodes({Node});
  EXPECT_FALSE(W.Window.acRunNow->isEnabled()); // testing
  W.Window.Tick(); // tick 62: a test runs, so it polls and marks the reload
  EXPECT_TRUE(W.Window.FUpdatePending);

  // The peer goes away: the test fails and ends; the ticks poll until the
  // status shows no test, then reload once.
  Net.StopPeer();
  ASSERT_TRUE(ServeUntil(
      [&] {
        W.Window.Tick();
        ServeUntil([] { return false; }, 100);
        return !W.Window.FUpdatePending;
      },
      60000));
  EXPECT_EQ(Node->Device->TestState(), tsIdle);
  EXPECT_EQ(Node->Device->State(), dsReady);
  EXPECT_EQ(W.Window.GetCellText(Node, dcStatus).rfind("Next test: ", 0), 0u);
}
