// The main window keeping what it shows current, against a real service in
// namespaces of its own: a selected row whose device becomes ready loads its
// detail, the minute's tick reloads the summaries of a period that includes
// today (and only of such a period), and a double click below the last row
// opens the settings of the focused row. The window's timer is off; the
// tests call Tick.
#include "GUI/MainWindow.h"

#include "GUI/Connect.h"
#include "GUI/DeviceSettings.h"
#include "GUI/ModalCtlWide.h"
#include "GUI/PeriodData.h"
#include "MainWindowKit.h"
#include "QueuedReplies.h"
#include "SuiteServices.h"

#include <QComboBox>
#include <QDate>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <gtest/gtest.h>

#include "Common/SysUtils.h"

namespace {

class MainWindowRefresh : public TSuiteServices<MainWindowRefresh> {
public:
  static std::vector<TServiceOptions> ServiceOptions() {
    TServiceOptions Options;
    Options.Password = "pa55";
    Options.HostName = "lab-router";
    return {Options};
  }
};

std::string Day(int DaysFromToday) {
  return QDate::currentDate().addDays(DaysFromToday).toString("yyyy-MM-dd").toStdString();
}

// A speed test of the day DaysFromToday at Time whose best upload second
// was MaxOut bytes per second.
void AddSpeedTest(TServiceProcess &Service, int DaysFromToday, const char *Time, int MaxOut) {
  Service.Exec(Format("INSERT OR REPLACE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) "
                      "VALUES ('%s %s', 1000000, 500000, 2000000, %d)",
                      Day(DaysFromToday).c_str(), Time, MaxOut));
}

// The service's upload figure of the day DaysFromToday: the average of the
// tests' best seconds.
int64_t UploadOf(TServiceProcess &Service, int DaysFromToday) {
  return Service.Int("SELECT CAST(AVG(MAX_OUT) AS INTEGER) FROM SPEED WHERE date(TIMESTAMP) = '" +
                     Day(DaysFromToday) + "'");
}

} // namespace

TEST_F(MainWindowRefresh, ASelectedRowThatBecomesReadyLoadsItsDetail) {
  AddSpeedTest(*Service, 0, "00:00:05", 187500);
  TWindow W;
  PDeviceNode Node = W.Add(Service->Address(), "wrong");
  ASSERT_TRUE(W.WaitState(Node, dsNotConnected));
  W.Window.SelectNodes({Node});
  EXPECT_EQ(W.Window.srUpload->count(), 0);

  // Reconnect with the right password: the row, still selected, shows the
  // service's tests once the service has answered.
  OnNextModal([](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmConnect *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Dialog->lePassword->setText("pa55");
    Dialog->fmModalCtlWide->btnOK->click();
  });
  W.Window.acDeviceReconnect->trigger();
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  ASSERT_EQ(W.Window.GetSelectedNodes(), std::vector<PDeviceNode>{Node});
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  EXPECT_GT(W.Window.srUpload->count(), 0);
  EXPECT_FALSE(W.Window.FSpeedDict.empty());
}

TEST_F(MainWindowRefresh, TheMinutesTickReloadsAPeriodThatIncludesToday) {
  TWindow W;
  PDeviceNode Node = W.Add(Service->Address(), "pa55");
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  const TPeriodInfo &Info = Node->Device->PeriodInfo();
  const int64_t Before = Info.Upload;

  // A test ends while the window is open; ticks 1 to 59 leave the summary,
  // tick 60 reloads it.
  AddSpeedTest(*Service, 0, "00:00:07", 1250000);
  ASSERT_NE(UploadOf(*Service, 0), Before);
  W.Window.FTimerCount = 1;
  for (int I = 1; I < 60; ++I)
    W.Window.Tick();
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  EXPECT_EQ(Info.Upload, Before);
  W.Window.Tick();
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  EXPECT_EQ(Info.Upload, UploadOf(*Service, 0));

  // "Yesterday" holds no today: tick 120 does not ask again.
  AddSpeedTest(*Service, -1, "12:00:00", 625000);
  W.Window.cmbPeriod->setCurrentIndex(peYesterday);
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  const int64_t Yesterday = UploadOf(*Service, -1);
  ASSERT_EQ(Info.Upload, Yesterday);
  AddSpeedTest(*Service, -1, "13:00:00", 62500);
  W.Window.FTimerCount = 120;
  W.Window.Tick();
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  EXPECT_EQ(Info.Upload, Yesterday);
  // "This Week" holds today (whatever the weekday): tick 180 asks.
  W.Window.cmbPeriod->setCurrentIndex(peThisWeek);
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  AddSpeedTest(*Service, 0, "00:00:09", 12500000);
  const int64_t Stale = Info.Upload;
  W.Window.FTimerCount = 180;
  W.Window.Tick();
  ASSERT_TRUE(WaitForQueuedReplies(*Node->Device));
  EXPECT_NE(Info.Upload, Stale);
}

TEST_F(MainWindowRefresh, DoubleClickBelowTheLastRowOpensTheFocusedRowsSettings) {
  TWindow W;
  PDeviceNode Node = W.Add(Service->Address(), "pa55");
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  QWidget *Viewport = W.Window.stMainView->viewport();
  const QPoint Below(W.RowCenter(Node).x(), Viewport->height() - 4);
  ASSERT_FALSE(W.Window.stMainView->indexAt(Below).isValid());

  // Nothing focused yet: nothing opens.
  QTest::mouseClick(Viewport, Qt::LeftButton, Qt::NoModifier, Below);
  QTest::mouseDClick(Viewport, Qt::LeftButton, Qt::NoModifier, Below);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  W.Click(Node);
  QString Title;
  OnNextModal([&](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmDeviceSettings *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Title = Dialog->windowTitle();
    Dialog->fmModalCtlWide->btnCancel->click();
  });
  // The first click on the empty space clears the selection; the focused
  // row is selected again for its settings.
  QTest::mouseClick(Viewport, Qt::LeftButton, Qt::NoModifier, Below);
  QTest::mouseDClick(Viewport, Qt::LeftButton, Qt::NoModifier, Below);
  ASSERT_TRUE(ServeUntil([&] { return !Title.isEmpty(); }));
  EXPECT_EQ(Title, "lab-router Settings");
  EXPECT_EQ(W.Window.GetSelectedNodes(), std::vector<PDeviceNode>{Node});
}
