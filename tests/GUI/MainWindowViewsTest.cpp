// The main window's data views against a real service whose database holds
// last month's rows: the summary, the charts' points, the downtime rows and
// every export match those rows; replies to superseded requests never
// reach the views; Preferences, About and the web links from the window.
#include "GUI/MainWindow.h"

#include "Common/Formatter.h"
#include "GUI/About.h"
#include "GUI/Charts.h"
#include "GUI/DowntimeList.h"
#include "GUI/FormatDuration.h"
#include "GUI/PeriodData.h"
#include "GUI/Preferences.h"
#include "GUI/RegionalText.h"
#include "FakeOpener.h"
#include "ModalAnswer.h"
#include "QueuedReplies.h"
#include "SuiteServices.h"
#include "WriterBytes.h"
#include "support/ServiceProcess.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <QAction>
#include <QCategoryAxis>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTabWidget>
#include <QTreeView>
#include <QTest>
#include <QUrl>
#include <QLineSeries>
#include <QSettings>
#include <gtest/gtest.h>

namespace {

// Runs the event loop until Done says true (at most Seconds); its answer.
template <class F> bool ProcessUntil(F Done, int Seconds = 20) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline)
      return Done();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Sql(TDateTime Value) { return DateToSQL(Value); }

} // namespace

class MainWindowViewsTest : public TSuiteServices<MainWindowViewsTest> {
public:
  static std::vector<TServiceOptions> ServiceOptions() {
    TServiceOptions Options;
    Options.Password = "pa55";
    return {Options};
  }
  // One service for the suite, its database holding last month: a speed
  // test every 30 minutes, every hour's ping sums (one hour without any
  // probe), an outage a day (one of 0 seconds, one lasting a year).
  static void PrepareService(TServiceProcess &Process) {
    TDateTime Lo, Hi;
    GetPeriodRange(peLastMonth, Date(), Lo, Hi);
    Days = static_cast<int>(Hi - Lo) + 1;
    std::string Speed, Ping, Down;
    for (int Day = 0; Day < Days; ++Day) {
      const std::string D = Sql(Lo + Day);
      for (int Half = 0; Half < 48; ++Half)
        Speed += Format("%s('%s %02d:%02d:07', %d, %d, %d, %d)", Speed.empty() ? "" : ",",
                        D.c_str(), Half / 2, Half % 2 * 30, 9000000 + Day * 1000 + Half,
                        4000000 + Half, 12000000 + Day * 7919 + Half * 13, 5000000 + Day + Half);
      for (int Hour = 0; Hour < 24; ++Hour) {
        const bool Silent = Day == 3 && Hour == 7; // zero counts
        Ping += Format("%s('%s', %d, %d, %d, %d, %d, %d)", Ping.empty() ? "" : ",", D.c_str(),
                       Hour, Silent ? 0 : 8 + Hour % 5, Silent ? 0 : 3600 * 12 + Day * 97 + Hour,
                       Silent ? 0 : 3600, Silent ? 0 : 1800 + Hour * 31, Silent ? 0 : Hour % 4);
      }
      const int Duration = Day == 1 ? 0 : Day == 2 ? 31536000 : 20 + Day * 37;
      Down += Format("%s('%s', '%02d:15:00', %d)", Down.empty() ? "" : ",", D.c_str(),
                     Day % 24, Duration);
    }
    Process.Exec("INSERT INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) VALUES " +
                 Speed);
    Process.Exec("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, "
                 "DIFF_TOTAL, LOST_COUNT) VALUES " +
                 Ping);
    Process.Exec("INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES " + Down);
  }

protected:
  void SetUp() override {
    TSuiteServices::SetUp();
    if (IsSkipped())
      return;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
    Window = std::make_unique<TfmTarvole>(nullptr, false);
    Window->resize(1000, 700);
    Window->show();
    Window->cmbPeriod->setCurrentIndex(peLastMonth);
    Node = Window->AddDeviceNode(Service->Address(), "", "pa55");
    Window->ConnectDevice(Node);
    ASSERT_TRUE(ProcessUntil([&] { return Device().State() == dsReady; }));
  }
  void TearDown() override { Window.reset(); }

  TNodeDevice &Device() { return Window->GetNodeDevice(Node); }

  // Waits until every reply to the commands queued so far was handled.
  void Drain() { ASSERT_TRUE(WaitForQueuedReplies(Device(), 20000)); }

  // The rows of a table in the last month, ordered.
  static TTextRows Rows(const std::string &SQL, int Columns) { return Service->Rows(SQL, Columns); }
  static std::string Period() {
    TDateTime Lo, Hi;
    GetPeriodRange(peLastMonth, Date(), Lo, Hi);
    return "'" + Sql(Lo) + "' AND '" + Sql(Hi) + "'";
  }

  inline static int Days = 0;
  TTempDir FDir;
  std::unique_ptr<TfmTarvole> Window;
  PDeviceNode Node = nullptr;
};

// The summary of every ready device, and the selected device's detail: each
// point, row and exported value is one of the database's rows.
TEST_F(MainWindowViewsTest, MonthOfRowsReachesChartsListAndExports) {
  // The session set-up asked for the summary.
  ASSERT_TRUE(ProcessUntil([&] { return Device().PeriodInfo().Downtime > 0; }));
  const TPeriodInfo &Info = Device().PeriodInfo();
  EXPECT_EQ(Info.Downtime, Service->Int("SELECT SUM(DURATION) FROM DOWNTIME"));
  EXPECT_EQ(Info.Upload, Service->Int("SELECT CAST(AVG(MAX_OUT) AS INTEGER) FROM SPEED"));
  EXPECT_GT(Info.Ping, 11);

  EXPECT_FALSE(Window->acExportSpeedData->isEnabled());
  Window->SelectNodes({Node});
  ASSERT_TRUE(ProcessUntil([&] { return static_cast<int>(Window->FDownDict.size()) == Days; }));
  Window->UpdateActions();
  EXPECT_TRUE(Window->acExportPingData->isEnabled());
  EXPECT_TRUE(Window->acExportSpeedData->isEnabled());
  EXPECT_TRUE(Window->acExportDowntimeData->isEnabled());

  // Speed: each test's maximum upload and download at its time.
  const TTextRows Speed = Rows("SELECT TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT FROM SPEED "
                               "ORDER BY TIMESTAMP", 5);
  ASSERT_EQ(Window->srUpload->count(), Days * 48);
  ASSERT_EQ(Window->srDownload->count(), Days * 48);
  for (int I = 0; I < Days * 48; ++I) {
    const qreal X = static_cast<qreal>(ToChartTime(SQLToDateTime(Speed[I][0])));
    ASSERT_EQ(Window->srUpload->at(I), QPointF(X, std::stod(Speed[I][4]))) << I;
    ASSERT_EQ(Window->srDownload->at(I), QPointF(X, std::stod(Speed[I][3]))) << I;
    ASSERT_EQ(Window->FSpeedDict.at(I)->FAvgIn, std::stoll(Speed[I][1]));
  }
  // Ping: hourly means in tenths; the hour without probes reads 0.
  ASSERT_EQ(Window->srPing->count(), Days * 24);
  EXPECT_EQ(Window->srPing->at(3 * 24 + 7).y(), 0);
  EXPECT_EQ(Window->srJitter->at(3 * 24 + 7).y(), 0);
  EXPECT_EQ(Window->srPing->at(0).y(), 12.0);
  // The axes cover the largest values; markers fit the point counts.
  EXPECT_GE(Window->ctSpeed->LeftAxisMax(), 12000000 + (Days - 1) * 7919 + 47 * 13);
  EXPECT_EQ(Window->srUpload->markerSize(), Days * 48 > 1000 ? 2 : 4);
  EXPECT_EQ(Window->srPing->markerSize(), 4);

  // Downtime: every row, reply order, the year-long outage the scale.
  const TTextRows Down = Rows("SELECT DAY, STARTED, DURATION FROM DOWNTIME ORDER BY DAY", 3);
  const TDowntimeModel &List = Window->stDowntime->Model();
  ASSERT_EQ(List.rowCount(), Days);
  EXPECT_EQ(Window->FMaxDowntime, 31536000);
  for (int I = 0; I < Days; ++I)
    EXPECT_EQ(List.data(List.index(I, 1)).toString().toStdString(),
              FormatDuration(std::stoi(Down[I][2])));

  // Exports: the raw values and the values for people, each format exactly
  // its writer's bytes for the database's rows.
  TTextRows SpeedRaw, SpeedHuman, DownRaw, DownHuman;
  for (const auto &R : Speed) {
    const std::string At = FormatShortDateTimeText(SQLToDateTime(R[0]));
    SpeedRaw.push_back({At, R[1], R[2], R[3], R[4]});
    std::vector<std::string> People = {At};
    for (int C = 1; C <= 4; ++C)
      People.push_back(Formatter.FormatRate(std::stoull(R[C]), 0));
    SpeedHuman.push_back(People);
  }
  for (const auto &R : Down) {
    const std::string At = FormatShortDateTimeText(SQLToDateTime(R[0]) + SQLToTime(R[1]));
    DownRaw.push_back({At, R[2]});
    DownHuman.push_back({At, FormatDuration(std::stoi(R[2]))});
  }
  const TTextRows PingRows =
      Rows("SELECT DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT FROM "
           "UPTIME WHERE DAY BETWEEN " + Period() + " ORDER BY DAY, HOUR", 7);
  TTextRows PingRaw;
  for (const auto &R : PingRows) {
    const int Count = std::stoi(R[4]), Lost = std::stoi(R[6]);
    const double Mean = Count > 0 ? std::nearbyint(std::stod(R[3]) / Count * 10) / 10 : 0;
    const double Diff = Count > 1 ? std::nearbyint(std::stod(R[5]) / (Count - 1) * 10) / 10 : 0;
    const double Loss = Count + Lost > 0 ? 100.0 * Lost / (Count + Lost) : 0;
    PingRaw.push_back({FormatShortDateTimeText(SQLToDateTime(R[0]) + std::stoi(R[1]) / 24.0), R[2],
                       std::to_string(static_cast<long long>(std::nearbyint(Mean))),
                       std::to_string(static_cast<long long>(std::nearbyint(Diff))),
                       FormatFixed(Loss, 2)});
  }
  const std::string File = FDir.File("export");
  for (int Type = eftCSV; Type <= eftJSON; ++Type) {
    const bool People = Type == eftHTML || Type == eftText;
    WriteExportFile(File, Type, SpeedExportTable,
                    [&](TReportWriter &W) { Window->ExportSpeedData(W); });
    EXPECT_EQ(ReadFileBytes(File), WriterBytes(Type, SpeedExportTable, People ? SpeedHuman : SpeedRaw))
        << Type;
    WriteExportFile(File, Type, DowntimeExportTable,
                    [&](TReportWriter &W) { Window->ExportDowntime(W); });
    EXPECT_EQ(ReadFileBytes(File), WriterBytes(Type, DowntimeExportTable, People ? DownHuman : DownRaw))
        << Type;
    if (!People) {
      WriteExportFile(File, Type, PingExportTable,
                      [&](TReportWriter &W) { Window->ExportPingData(W); });
      EXPECT_EQ(ReadFileBytes(File), WriterBytes(Type, PingExportTable, PingRaw)) << Type;
    }
  }
}

// A reply that arrives after the selection or the period changed never
// reaches the views.
TEST_F(MainWindowViewsTest, SupersededRepliesAreDropped) {
  Window->SelectNodes({Node});
  Window->SelectNodes({}); // the detail request is under way
  Drain();
  EXPECT_TRUE(Window->FSpeedDict.empty());
  EXPECT_TRUE(Window->FDownDict.empty());
  EXPECT_EQ(Window->srUpload->count(), 0);
  EXPECT_EQ(Window->stDowntime->Model().rowCount(), 0);
  EXPECT_FALSE(Window->acExportDowntimeData->isEnabled());

  // Selected for last month, then "Yesterday" at once: only yesterday's rows.
  Window->SelectNodes({Node});
  Window->cmbPeriod->setCurrentIndex(peYesterday);
  Drain();
  const std::string Yesterday = Sql(Date() - 1);
  EXPECT_EQ(static_cast<int64_t>(Window->FDownDict.size()),
            Service->Int("SELECT COUNT(*) FROM DOWNTIME WHERE DAY = '" + Yesterday + "'"));
  EXPECT_EQ(static_cast<int64_t>(Window->FSpeedDict.size()),
            Service->Int("SELECT COUNT(*) FROM SPEED WHERE date(TIMESTAMP) = '" + Yesterday + "'"));
  EXPECT_EQ(Window->srUpload->count(), static_cast<int>(Window->FSpeedDict.size()));

  // Two devices selected: nothing is requested, the views stay empty.
  PDeviceNode Second = Window->AddDeviceNode(Service->Address(), "", "pa55");
  Window->ConnectDevice(Second);
  ASSERT_TRUE(ProcessUntil([&] { return Window->GetNodeDevice(Second).State() == dsReady; }));
  Window->cmbPeriod->setCurrentIndex(peLastMonth);
  Window->SelectNodes({Node, Second});
  Drain();
  EXPECT_TRUE(Window->FPingDict.empty());
  EXPECT_EQ(Window->srPing->count(), 0);
}

// Preferences: "Sunset" chosen and confirmed reaches the stored colours and
// the charts; a stored scheme index outside the list shows none.
TEST_F(MainWindowViewsTest, PreferencesFromTheWindow) {
  Window->FColorScheme = 9;
  int ShownScheme = 0;
  WhenModal<TfmPreferences>([&](TfmPreferences *Dialog) {
    ShownScheme = Dialog->cmbColorScheme->currentIndex();
    Dialog->cmbColorScheme->setCurrentIndex(6);
    Dialog->cmbColorSchemeChange(6);
    Dialog->accept();
  });
  Window->acPreferencesExecute();
  EXPECT_EQ(ShownScheme, -1);
  EXPECT_EQ(Window->FColorScheme, 6);
  EXPECT_EQ(Preferences.BackColor(), RgbToColorRef(0x000000));
  EXPECT_EQ(Preferences.TextColor(), RgbToColorRef(0xAAAAAA));
  EXPECT_EQ(QSettings("Brenmoor", "Tarvole").value("Main/ColorScheme").toInt(), 6);
  EXPECT_EQ(Window->srUpload->color(), QColor(0xFF, 0xF6, 0x00));
  EXPECT_EQ(Window->ctSpeed->chart()->plotAreaBackgroundBrush().color(), QColor(0, 0, 0));

  // Cancel keeps everything.
  WhenModal<TfmPreferences>([](TfmPreferences *Dialog) {
    Dialog->cmbColorSchemeChange(0);
    Dialog->reject();
  });
  Window->acPreferencesExecute();
  EXPECT_EQ(Window->FColorScheme, 6);
  EXPECT_EQ(Preferences.BackColor(), RgbToColorRef(0x000000));

}


// ---------------------------------------------------------------------------
// Replies handed to the window directly

namespace {

class MainWindowRepliesTest : public testing::Test {
protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
    Window = std::make_unique<TfmTarvole>(nullptr, false);
    // A device that is never connected: the handlers only need its object.
    Node = Window->AddDeviceNode("127.0.0.1:9", "", "");
  }

  // Hands a data reply with Payload to the window's handler.
  void Deliver(const std::function<void(TCommandWriter &)> &Payload) {
    std::string Stream;
    TCommandWriter Writer(Stream);
    Writer.NewDocument();
    Payload(Writer);
    Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
    Writer.SetStatus(true);
    Writer.Finish();
    TCommandReader Reader(Stream);
    Reader.Load();
    Window->OnPeriodDataReceived(Window->GetNodeDevice(Node), Reader,
                                 TNodeUserData::Create(Node, udkPointer));
  }

  static void EmptyList(TCommandWriter &Writer, const char *Name) {
    TNodeScope Scope(Writer);
    Writer.OpenNode(Name);
  }

  TTempDir FDir;
  std::unique_ptr<TfmTarvole> Window;
  PDeviceNode Node = nullptr;
};

} // namespace

// Three empty lists: no data text, exports disabled, no bar scale.
TEST_F(MainWindowRepliesTest, EmptyPeriodLeavesViewsEmpty) {
  Deliver([](TCommandWriter &W) {
    EmptyList(W, "speed");
    EmptyList(W, "ping");
    EmptyList(W, "downtime");
  });
  EXPECT_FALSE(Window->ctSpeed->HasData());
  EXPECT_FALSE(Window->ctPing->HasData());
  EXPECT_EQ(Window->FMaxDowntime, 0);
  Window->UpdateActions();
  EXPECT_FALSE(Window->acExportPingData->isEnabled());
  EXPECT_FALSE(Window->acExportSpeedData->isEnabled());
  EXPECT_FALSE(Window->acExportDowntimeData->isEnabled());
}

// A reply without its ping list fails after the speed points were added:
// they stay shown and stored, and the error goes on to the device.
TEST_F(MainWindowRepliesTest, ReplyFailingHalfWayKeepsWhatCameBefore) {
  EXPECT_THROW(Deliver([](TCommandWriter &W) {
                 TNodeScope List(W);
                 W.OpenNode("speed");
                 for (int I = 0; I < 2; ++I) {
                   TNodeScope Item(W);
                   W.OpenNode("item");
                   W.WriteDateTime("ts", EncodeDateTime(2024, 3, 10, I, 0, 0));
                   W.WriteInteger("max-out", 1000 * (I + 1));
                 }
               }),
               EStreamError);
  EXPECT_EQ(Window->srUpload->count(), 2);
  EXPECT_EQ(Window->FSpeedDict.size(), 2u);
  EXPECT_TRUE(Window->FPingDict.empty());
  EXPECT_EQ(Window->ctSpeed->LeftAxisMax(), 2000);
}

// The dark style: chart backgrounds and axis texts take the style's
// colours; the series keep the preferences' colours.
TEST_F(MainWindowRepliesTest, DarkStyleColours) {
  const bool Saved = DarkStyleActive;
  DarkStyleActive = true;
  QPalette Dark = Window->palette();
  Dark.setColor(QPalette::Window, QColor(53, 53, 53));
  Dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  Window->setPalette(Dark);
  Window->ApplyStyleColors();
  DarkStyleActive = Saved;
  EXPECT_EQ(Window->ctPing->chart()->backgroundBrush().color(), QColor(53, 53, 53));
  EXPECT_EQ(Window->ctSpeed->LeftAxis()->labelsBrush().color(), QColor(230, 230, 230));
  EXPECT_EQ(Window->srUpload->color(), FromColorRef(Preferences.SendColor()));
}

// The Help menu's web links and the About box's links open the same pages;
// the box stays open after a link and closes with Escape.
TEST_F(MainWindowRepliesTest, WebLinksAndAboutBox) {
  TFakeOpener Opener(0, 0);
  Window->acWebSite->trigger();
  Window->acContactUs->trigger();
  Window->acUserManual->trigger();
  bool OpenAfterClick = false;
  QString Title;
  WhenModal<TfmAbout>([&](TfmAbout *About) {
    Title = About->windowTitle();
    QTest::mouseClick(About->lbWebSite, Qt::LeftButton);
    QTest::mouseClick(About->lbContact, Qt::LeftButton);
    OpenAfterClick = About->isVisible();
    QTest::keyClick(About, Qt::Key_Escape);
  });
  Window->acAboutExecute();
  EXPECT_EQ(Title, "About Tarvole");
  EXPECT_TRUE(OpenAfterClick);
  ASSERT_TRUE(ProcessUntil([&] { return Opener.Urls().size() == 5; }, 10));
  // The openers run side by side, so they log in any order.
  std::vector<std::string> Urls = Opener.Urls();
  std::vector<std::string> Expected = {WebSiteUrl().toStdString(), ContactUsUrl().toStdString(),
                                       UserManualUrl().toStdString(), WebSiteUrl().toStdString(),
                                       ContactUsUrl().toStdString()};
  std::sort(Urls.begin(), Urls.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Urls, Expected);
  EXPECT_EQ(QUrl(ContactUsUrl()).query(), "trv");
}

namespace {

// What the screen shows of Widget: its part of its window's backing store,
// as the last paints left it (a grab of the widget would paint it afresh).
QImage OnScreen(QWidget *Widget) {
  QWidget *Top = Widget->window();
  const QPoint At = Widget->mapTo(Top, QPoint(0, 0));
  return Top->screen()
      ->grabWindow(Top->winId(), At.x(), At.y(), Widget->width(), Widget->height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Lets the window run its posted updates and paints.
void Settle() {
  for (int I = 0; I < 5; ++I)
    QTest::qWait(20);
}

} // namespace

// Deselecting the device (a click on the empty part of the list, or a find
// text that hides its row) empties both charts, and each is repainted whole
// at once: the screen right after the clear equals the screen after a tab
// switch has repainted the chart, pixel for pixel, in the light and the
// dark palette, on each chart's page.
TEST_F(MainWindowRepliesTest, ClearingTheChartsRepaintsThemWhole) {
  Window->resize(1000, 700);
  Window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window.get(), 60000));
  const QPalette Light = Window->palette();
  QPalette Dark = Light;
  Dark.setColor(QPalette::Window, QColor(53, 53, 53));
  Dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  const std::pair<const char *, std::function<void()>> Clears[] = {
      {"click below the rows",
       [&] {
         QWidget *Viewport = Window->stMainView->viewport();
         const QPoint Below(Viewport->width() / 2, Viewport->height() - 4);
         ASSERT_FALSE(Window->stMainView->indexAt(Below).isValid());
         QTest::mouseClick(Viewport, Qt::LeftButton, Qt::NoModifier, Below);
       }},
      {"find text hiding the row", [&] { Window->edFind->setText("no such row"); }},
  };
  const bool SavedDark = DarkStyleActive;
  for (const bool UseDark : {false, true}) {
    Window->setPalette(UseDark ? Dark : Light);
    DarkStyleActive = UseDark;
    Window->ApplyStyleColors();
    DarkStyleActive = SavedDark;
    for (const int Page : {0, 1}) {
      TChartView *Chart = Page == 0 ? Window->ctSpeed : Window->ctPing;
      for (const auto &[Name, Clear] : Clears) {
        SCOPED_TRACE(std::string(UseDark ? "dark, " : "light, ") +
                     (Page == 0 ? "speed, " : "ping, ") + Name);
        Window->edFind->clear();
        Window->pcCharts->setCurrentIndex(Page);
        Window->SelectNodes({Node});
        Deliver([](TCommandWriter &W) {
          for (const char *List : {"speed", "ping"}) {
            TNodeScope Rows(W);
            W.OpenNode(List);
            for (int I = 0; I < 24; ++I) {
              TNodeScope Item(W);
              W.OpenNode("item");
              if (List == std::string("speed")) {
                W.WriteDateTime("ts", EncodeDateTime(2024, 3, 10, I, 0, 0));
                W.WriteInteger("max-out", 1000000 + 40000 * (I % 7));
                W.WriteInteger("max-in", 3000000 + 90000 * (I % 5));
              } else {
                W.WriteDate("day", EncodeDate(2024, 3, 10));
                W.WriteInteger("hour", I);
                W.WriteInteger("ping-total", 3600 * (12 + I % 6));
                W.WriteInteger("diff-total", 3600 * (2 + I % 3));
                W.WriteInteger("ping-count", 3600);
              }
            }
          }
          EmptyList(W, "downtime");
        });
        ASSERT_TRUE(Chart->HasData());
        Settle();

        Clear();
        ASSERT_TRUE(Window->GetSelectedNodes().empty());
        ASSERT_FALSE(Chart->HasData());
        Settle();
        const QImage Cleared = OnScreen(Chart);

        Window->pcCharts->setCurrentIndex(2);
        Settle();
        Window->pcCharts->setCurrentIndex(Page);
        Settle();
        const QImage Repainted = OnScreen(Chart);
        ASSERT_FALSE(Repainted.isNull());
        EXPECT_EQ(Cleared.size(), Repainted.size());
        int Differing = 0;
        for (int Y = 0; Y < Cleared.height() && Y < Repainted.height(); ++Y)
          for (int X = 0; X < Cleared.width() && X < Repainted.width(); ++X)
            Differing += Cleared.pixel(X, Y) != Repainted.pixel(X, Y);
        EXPECT_EQ(Differing, 0);
      }
    }
  }
  Window->setPalette(Light);
}
