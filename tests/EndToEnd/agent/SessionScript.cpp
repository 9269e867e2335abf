// The session inside the console program (see Agent.cpp): what a user does
// and sees, checked as it goes, on the window that the program's main
// routine made. Each case is one start of the program.
//
// FirstStart, on a fresh configuration folder: the connect dialog's host
// list finds both services by discovery, each is connected with its
// password; the window shows the computer names, each summary and its
// stars, the charts and the downtime list with its bars; settings and an
// alert rule go to both services; a speed test run from the console moves
// the status cell; every export in every format holds its writer's bytes;
// columns and colours are changed, and File > Exit ends the program.
//
// SecondStart, on the same folder, on a desktop that prefers a dark theme:
// the window comes up dark and finds devices, columns and colours as they
// were.
//
// With TRV_SCREENSHOTS naming a folder, the session saves its pictures
// there (scripts/screenshots.sh).
#include "EndToEnd/agent/Agent.h"
#include "EndToEnd/MonthShape.h"

#include "GUI/AlertsAdd.h"
#include "GUI/AlertsList.h"
#include "GUI/Charts.h"
#include "GUI/ColorRef.h"
#include "GUI/Connect.h"
#include "GUI/DeviceListModel.h"
#include "GUI/DeviceSettings.h"
#include "GUI/DowntimeList.h"
#include "GUI/Export.h"
#include "GUI/FormatDuration.h"
#include "GUI/MainWindow.h"
#include "GUI/ModalCtlWide.h"
#include "GUI/PeriodData.h"
#include "GUI/Preferences.h"
#include "GUI/RegionalText.h"
#include "GUI/Types.h"

#include "Common/Alerts.h"
#include "Common/DateTime.h"
#include "Common/Formatter.h"
#include "Common/SysUtils.h"

#include "GUI/DialogTestKit.h"
#include "GUI/ModalAnswer.h"
#include "GUI/WriterBytes.h"

#include "support/TempDir.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Waits for a condition: generous, since a busy machine must never fail a
// step.
bool WaitFor(const std::function<bool()> &Done, int Seconds = 60) {
  return ServeUntil(Done, Seconds * 1000);
}

// Days of last month.
int LastMonthDays() {
  TDateTime Lo, Hi;
  GetPeriodRange(peLastMonth, Date(), Lo, Hi);
  return static_cast<int>(Hi - Lo) + 1;
}

// Saves a picture of Widget as <Name>.png into $TRV_SCREENSHOTS, when set,
// as the screen shows it: once its window has caught up with the layout
// (a text that just grew asks for a wider window only when the layout
// requests it posted are handled, and the window is resized through the X
// server) and no text is cut short.
void Picture(QWidget *Widget, const char *Name) {
  const char *Folder = std::getenv("TRV_SCREENSHOTS");
  if (Folder == nullptr || *Folder == 0)
    return;
  QWidget *Window = Widget->window();
  const auto ShownWhole = [&] {
    const QSize Size = Window->size();
    if (Size != Size.expandedTo(Window->minimumSize()).boundedTo(Window->maximumSize()))
      return false;
    for (const QLabel *Label : Widget->findChildren<QLabel *>())
      if (Label->isVisible() && !Label->wordWrap() && Label->width() < Label->sizeHint().width())
        return false;
    return true;
  };
  QApplication::processEvents();
  EXPECT_TRUE(WaitFor(ShownWhole)) << Name << ": a text stays cut in the window";
  const QString File = QString("%1/%2.png").arg(Folder, Name);
  EXPECT_TRUE(Widget->grab().save(File)) << File.toStdString();
}

// The x of the last column of Image that holds a pixel unlike Background
// (-1 for none), and how many pixels are of Colour.
struct TPixels {
  int LastX = -1;
  int OfColour = 0;
};
TPixels Scan(const QImage &Image, QRgb Background, QRgb Colour = 0) {
  TPixels Result;
  for (int X = 0; X < Image.width(); ++X)
    for (int Y = 0; Y < Image.height(); ++Y) {
      const QRgb P = Image.pixel(X, Y) & 0xFFFFFF;
      if (P != (Background & 0xFFFFFF))
        Result.LastX = X;
      if (Colour != 0 && P == (Colour & 0xFFFFFF))
        ++Result.OfColour;
    }
  return Result;
}

// Clicks OK of an input dialog.
void ClickOK(QWidget *Dialog) {
  Dialog->findChild<TfmModalCtlWide *>()->btnOK->click();
}

// A service's stored setting.
std::string Stored(const std::string &Service, const std::string &Key) {
  const auto Rows =
      ServiceRows(Service, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'", 1);
  return Rows.empty() ? std::string() : Rows[0][0];
}

} // namespace

class Console : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Window = ProgramMainWindow();
    ASSERT_NE(Window, nullptr) << "the program made no main window";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window, 60000));
  }

  // As the user connects: File > Connect to..., the host list dropped down
  // (which searches the LAN), Name picked from it, Password typed, OK.
  // Gives the host list as the search left it.
  QStringList ConnectFound(const QString &Name, const QString &Password) {
    QStringList Listed;
    WhenModal<TfmConnect>([&](TfmConnect *Dialog) {
      Dialog->cmbHostName->showPopup();
      WaitFor([&] { return !Dialog->Searching() && Dialog->cmbHostName->count() >= 2; });
      for (int I = 0; I < Dialog->cmbHostName->count(); ++I)
        Listed.append(Dialog->cmbHostName->itemText(I));
      Dialog->cmbHostName->hidePopup();
      const int Found = Dialog->cmbHostName->findText(Name);
      if (Found < 0) { // not found: the test fails on the list
        Dialog->reject();
        return;
      }
      Dialog->cmbHostName->setCurrentIndex(Found);
      QTest::keyClicks(Dialog->lePassword, Password);
      if (Name == "kitchen-pc")
        Picture(Dialog, "connect-dialog");
      Dialog->fmModalCtlWide->btnOK->click();
    });
    Window->acConnect->trigger();
    return Listed;
  }

  PDeviceNode NodeNamed(const std::string &Name) {
    for (PDeviceNode Node : Window->GetAllNodes())
      if (Window->GetCellText(Node, dcName) == Name)
        return Node;
    return nullptr;
  }

  // The picture of one cell of a tree view as it is painted now.
  static QImage CellPicture(QTreeView *View, const QModelIndex &Index) {
    View->scrollTo(Index);
    QApplication::processEvents();
    return View->viewport()->grab(View->visualRect(Index)).toImage();
  }

  // Exports one data kind in every format through the export action and
  // its save dialog; each file must hold the writer's bytes for Rows
  // (machine values) or People (texts for people: HTML and text).
  void ExportEveryFormat(QAction *Action, const TExportTable &Table, const TTextRows &Rows,
                         const TTextRows &People) {
    for (int Type = eftCSV; Type <= eftJSON; ++Type) {
      const std::string File = Files.File(Table.Id + std::to_string(Type) + ".out");
      WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        Dialog->selectNameFilter(ExportNameFilters()[Type - 1]);
        AcceptFile(Dialog, QString::fromStdString(File));
      });
      Window->UpdateActions();
      ASSERT_TRUE(Action->isEnabled()) << Table.Id;
      Action->trigger();
      const bool ForPeople = Type == eftHTML || Type == eftText;
      EXPECT_EQ(ReadFileBytes(File), WriterBytes(Type, Table, ForPeople ? People : Rows))
          << Table.Id << " " << Type;
    }
  }

  TfmTarvole *Window = nullptr;
  TTempDir Files; // the exports
};

TEST_F(Console, FirstStart) {
  EXPECT_FALSE(DarkStyleActive);
  EXPECT_TRUE(Window->GetAllNodes().empty()) << "a fresh configuration holds no devices";
  Window->resize(1100, 760);
  Window->cmbPeriod->setCurrentIndex(peLastMonth);
  const int Days = LastMonthDays();

  // --- Discovery and connection ---
  QStringList Listed = ConnectFound("kitchen-pc", "kitchen-pw");
  Listed.sort();
  EXPECT_EQ(Listed, (QStringList{"kitchen-pc", "study-pc"}));
  ConnectFound("study-pc", "study-pw");
  ASSERT_TRUE(WaitFor([&] { return Window->GetDeviceNodes(dsReady).size() == 2; }));
  PDeviceNode KitchenNode = NodeNamed("kitchen-pc");
  PDeviceNode StudyNode = NodeNamed("study-pc");
  ASSERT_NE(KitchenNode, nullptr);
  ASSERT_NE(StudyNode, nullptr);
  TNodeDevice &KitchenDevice = Window->GetNodeDevice(KitchenNode);
  TNodeDevice &StudyDevice = Window->GetNodeDevice(StudyNode);
  EXPECT_EQ(KitchenDevice.Host(), "kitchen-pc");

  // --- The summaries and their stars ---
  ASSERT_TRUE(WaitFor([&] {
    return KitchenDevice.PeriodInfo().Downtime > 0 && StudyDevice.PeriodInfo().Upload > 0;
  }));
  // Kitchen: about 31 ms ping (4), about 6 ms jitter (5), 61 to 85 Mbit/s
  // down (4), 7.6 to 8.9 Mbit/s up (3), no loss (5), about 195 s of outage
  // a day (4).
  // Study: everything scores 5.
  EXPECT_EQ(CalcRating(KitchenDevice.PeriodInfo()), 3);
  EXPECT_EQ(CalcRating(StudyDevice.PeriodInfo()), 5);
  const int64_t KitchenDown = ServiceInt("kitchen", "SELECT SUM(DURATION) FROM DOWNTIME");
  EXPECT_EQ(Window->GetCellText(KitchenNode, dcDowntime),
            FormatDuration(static_cast<int32_t>(KitchenDown)));
  const double MeanPing =
      static_cast<double>(ServiceInt("kitchen", "SELECT SUM(PING_TOTAL) FROM UPTIME")) /
      static_cast<double>(ServiceInt("kitchen", "SELECT SUM(PING_COUNT) FROM UPTIME"));
  EXPECT_EQ(Window->GetCellText(KitchenNode, dcPing),
            FormatMs(static_cast<int32_t>(std::ceil(MeanPing))));
  EXPECT_EQ(Window->GetCellText(KitchenNode, dcLoss), "");
  EXPECT_EQ(Window->GetCellText(KitchenNode, dcUpload),
            Formatter.FormatRate(static_cast<uint64_t>(KitchenDevice.PeriodInfo().Upload), 0));
  EXPECT_EQ(Window->GetCellText(StudyNode, dcPing), "8ms");
  EXPECT_EQ(Window->GetCellText(StudyNode, dcDowntime), "");
  // The stars: three painted for the kitchen, five for the study, each
  // star s = min(h + 3, w / 5) wide inside the cell shrunk by 4.
  for (auto [Node, Stars] : {std::pair{KitchenNode, 3}, std::pair{StudyNode, 5}}) {
    const QModelIndex Cell = Window->NodeIndex(Node).siblingAtColumn(dcRating);
    const QImage Image = CellPicture(Window->stMainView, Cell);
    const QRect Inner = QRect(QPoint(0, 0), Image.size()).adjusted(4, 4, -4, -4);
    const double S = std::min(Inner.height() + 3.0, Inner.width() / 5.0);
    const TPixels Pixels = Scan(Image, Image.pixel(Image.width() - 1, Image.height() / 2));
    EXPECT_GT(Pixels.LastX, Inner.left() + S * (Stars - 1)) << Stars;
    EXPECT_LE(Pixels.LastX, Inner.left() + S * Stars + 1) << Stars;
  }

  // --- Charts and downtime list of the kitchen ---
  Window->SelectNodes({KitchenNode});
  ASSERT_TRUE(WaitFor([&] { return static_cast<int>(Window->FDownDict.size()) == Days; }));
  EXPECT_EQ(Window->srUpload->count(), Days * 48);
  EXPECT_EQ(Window->srDownload->count(), Days * 48);
  EXPECT_EQ(Window->srPing->count(), Days * 24);
  EXPECT_EQ(Window->srJitter->count(), Days * 24);
  EXPECT_EQ(Window->srPing->at(0).y(), KitchenShape.Ping(0, 0));
  EXPECT_EQ(Window->srPing->at(29).y(), KitchenShape.Ping(1, 5));
  EXPECT_EQ(Window->srJitter->at(5).y(), KitchenShape.Jitter(0, 5));
  EXPECT_GE(Window->ctSpeed->LeftAxisMax(), ServiceInt("kitchen", "SELECT MAX(MAX_IN) FROM SPEED"));
  Picture(Window, "main-window-light");
  Picture(Window->ctSpeed, "speed-chart");
  Window->pcCharts->setCurrentWidget(Window->tsPing);
  Picture(Window->ctPing, "ping-chart");
  Window->pcCharts->setCurrentWidget(Window->tsDowntime);
  QTest::qWait(50);
  // One row a day; the longest outage's bar fills its cell, the others'
  // are shorter, each in the bar colour.
  TDowntimeView *Down = Window->stDowntime;
  ASSERT_EQ(Down->Model().rowCount(), Days);
  const int32_t Longest = KitchenShape.DownSeconds + (Days - 1) * 7;
  EXPECT_EQ(Window->FMaxDowntime, Longest);
  Down->sortByColumn(1, Qt::DescendingOrder);
  const QRgb Bar = DowntimeBarBrush(DarkStyleActive).rgb();
  const QModelIndex TopCell = Down->model()->index(0, 1);
  const QModelIndex LowCell = Down->model()->index(Days - 1, 1);
  EXPECT_EQ(Down->model()->data(TopCell).toString().toStdString(), FormatDuration(Longest));
  const int TopBar = Scan(CellPicture(Down, TopCell), 0, Bar).OfColour;
  const int LowBar = Scan(CellPicture(Down, LowCell), 0, Bar).OfColour;
  EXPECT_GT(LowBar, 0);
  EXPECT_GT(TopBar, LowBar);
  Picture(Down, "downtime-list");

  // --- Settings and alert rules of both ---
  Window->SelectNodes({KitchenNode, StudyNode});
  // The dialog shows the first one's settings (the kitchen's: no speed
  // tests); speed tests go on for both, and both get one new password.
  WhenModal<TfmDeviceSettings>([](TfmDeviceSettings *Dialog) {
    EXPECT_FALSE(Dialog->cbSpeed->isChecked());
    Dialog->cbSpeed->setChecked(true);
    Dialog->lePassword1->setText("home-pw");
    Dialog->lePassword2->setText("home-pw");
    Dialog->udPingInterval->setValue(45);
    Dialog->udSpeedInterval->setValue(90);
    Picture(Dialog, "device-settings");
    ClickOK(Dialog);
  });
  Window->acDeviceSettings->trigger();
  for (const char *Service : {"kitchen", "study"}) {
    EXPECT_TRUE(WaitFor([&] { return Stored(Service, "uptime.interval") == "45"; }));
    EXPECT_EQ(Stored(Service, "speed.interval"), "90");
    EXPECT_EQ(Stored(Service, "speed.enabled"), "1");
    EXPECT_EQ(Stored(Service, "access.password"), "home-pw");
  }
  // A rule made in the editor: download below 50 Mbit/s in 2 tests starts
  // a program. OK in the list sends it to both.
  bool ListShown = false;
  WhenModal<TfmAlertList>([&](TfmAlertList *List) {
    WhenModal<TfmAddAlert>([](TfmAddAlert *Editor) {
      Editor->cmbParam->setCurrentIndex(atDownload);
      Editor->udValue->setValue(50);
      Editor->udCount->setValue(2);
      QTest::mouseClick(Editor->cbExecute, Qt::LeftButton);
      QTest::keyClicks(Editor->edFileName, "/bin/true");
      Picture(Editor, "alert-rule-editor");
      ClickOK(Editor);
    });
    List->acAdd->trigger();
    EXPECT_EQ(List->lvManagedListModel->rowCount(), 1);
    Picture(List, "alert-list");
    ListShown = true;
    ClickOK(List);
  });
  Window->acAlerts->trigger();
  ASSERT_TRUE(WaitFor([&] { return ListShown && !QApplication::activeModalWidget(); }));
  for (const char *Service : {"kitchen", "study"})
    EXPECT_TRUE(WaitFor([&] {
      return Stored(Service, "json.alert").find("/bin/true") != std::string::npos;
    })) << Stored(Service, "json.alert");

  // --- A speed test run from the console ---
  Window->SelectNodes({StudyNode});
  const int64_t TestsBefore = ServiceInt("study", "SELECT COUNT(*) FROM SPEED");
  // The service tried a test when it started; once that is over, the status
  // tells when the next is due. Then the peer is there for the next.
  ASSERT_TRUE(WaitFor([&] {
    return Window->GetCellText(StudyNode, dcStatus).rfind("Next test: ", 0) == 0;
  })) << Window->GetCellText(StudyNode, dcStatus);
  AskTest({"start-peer"});
  Window->UpdateActions();
  ASSERT_TRUE(Window->acRunNow->isEnabled());
  Window->acRunNow->trigger();
  // About 34 s at 1 Mbit/s; the limit leaves room for a busy machine.
  std::vector<std::string> Seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string Status = Window->GetCellText(StudyNode, dcStatus);
        if (Seen.empty() || Seen.back() != Status)
          Seen.push_back(Status);
        return ServiceInt("study", "SELECT COUNT(*) FROM SPEED") > TestsBefore &&
               Status.rfind("Next test: ", 0) == 0;
      },
      180));
  EXPECT_TRUE(std::find(Seen.begin(), Seen.end(), "Uploading...") != Seen.end() ||
              std::find(Seen.begin(), Seen.end(), "Downloading...") != Seen.end())
      << "the status never showed the test under way";
  EXPECT_NE(AskTest({"peer-requests"}).at(0), "0");

  // --- Every export of the kitchen's month in every format ---
  Window->SelectNodes({KitchenNode});
  // The tick after the speed test reloads the view (clearing it until the
  // reply is in), maybe while an export's dialog is open: that reload is
  // waited for first.
  ASSERT_TRUE(WaitFor([&] {
    return !Window->FUpdatePending && static_cast<int>(Window->FDownDict.size()) == Days;
  }));
  TTextRows SpeedRaw, SpeedPeople, DownRaw, DownPeople, PingRaw, PingPeople;
  for (const auto &R : ServiceRows(
           "kitchen",
           "SELECT TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT FROM SPEED ORDER BY TIMESTAMP", 5)) {
    const std::string At = FormatShortDateTimeText(SQLToDateTime(R[0]));
    SpeedRaw.push_back({At, R[1], R[2], R[3], R[4]});
    SpeedPeople.push_back({At});
    for (int C = 1; C <= 4; ++C)
      SpeedPeople.back().push_back(Formatter.FormatRate(std::stoull(R[C]), 0));
  }
  for (const auto &R :
       ServiceRows("kitchen", "SELECT DAY, STARTED, DURATION FROM DOWNTIME ORDER BY DAY", 3)) {
    const std::string At = FormatShortDateTimeText(SQLToDateTime(R[0]) + SQLToTime(R[1]));
    DownRaw.push_back({At, R[2]});
    DownPeople.push_back({At, FormatDuration(std::stoi(R[2]))});
  }
  TDateTime Lo, Hi;
  GetPeriodRange(peLastMonth, Date(), Lo, Hi);
  for (int Hour = 0; Hour < Days * 24; ++Hour) {
    const std::string At = FormatShortDateTimeText(Lo + Hour / 24 + (Hour % 24) / 24.0);
    const TMonthShape &K = KitchenShape;
    const int Best = K.Best(Hour % 24), Ping = K.Ping(Hour / 24, Hour % 24),
              Jitter = K.Jitter(Hour / 24, Hour % 24);
    PingRaw.push_back(
        {At, std::to_string(Best), std::to_string(Ping), std::to_string(Jitter), "0.00"});
    PingPeople.push_back({At, FormatMs(Best), FormatMs(Ping), FormatMs(Jitter), "0.00%"});
  }
  ExportEveryFormat(Window->acExportSpeedData, SpeedExportTable, SpeedRaw, SpeedPeople);
  ExportEveryFormat(Window->acExportDowntimeData, DowntimeExportTable, DownRaw, DownPeople);
  ExportEveryFormat(Window->acExportPingData, PingExportTable, PingRaw, PingPeople);

  // --- Columns and colours ---
  QHeaderView *Header = Window->stMainView->header();
  QAction *JitterItem = nullptr;
  for (QAction *Item : Window->mmiColumns->actions())
    if (Item->data().toInt() == dcJitter)
      JitterItem = Item;
  ASSERT_NE(JitterItem, nullptr);
  JitterItem->trigger(); // unchecked: the column goes
  EXPECT_TRUE(Header->isSectionHidden(dcJitter));
  Window->stMainView->setColumnWidth(dcName, 173);
  Header->moveSection(Header->visualIndex(dcRating), 1);
  WhenModal<TfmPreferences>([](TfmPreferences *Dialog) {
    Dialog->cmbColorScheme->setCurrentIndex(6);
    Dialog->cmbColorSchemeChange(6);
    Picture(Dialog, "preferences");
    Dialog->accept();
  });
  Window->acPreferencesExecute();
  EXPECT_EQ(Window->FColorScheme, 6);
  KeepForTest(std::to_string(Preferences.BackColor()));
  KeepForTest(std::to_string(Preferences.RecvColor()));

  // --- Closed as a user closes it: the program ends ---
  Window->acExit->trigger();
}

TEST_F(Console, SecondStart) {
  // The desktop prefers a dark theme: the program's main routine found it.
  EXPECT_TRUE(DarkStyleActive);
  EXPECT_LT(Window->palette().color(QPalette::Window).lightness(), 128);
  ASSERT_EQ(Window->GetAllNodes().size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return Window->GetDeviceNodes(dsReady).size() == 2; }));
  PDeviceNode KitchenNode = NodeNamed("kitchen-pc");
  PDeviceNode StudyNode = NodeNamed("study-pc");
  ASSERT_NE(KitchenNode, nullptr);
  ASSERT_NE(StudyNode, nullptr);
  EXPECT_EQ(Window->GetNodeDevice(KitchenNode).Password(), "home-pw");
  EXPECT_EQ(Window->GetNodeDevice(StudyNode).Password(), "home-pw");
  QHeaderView *Header = Window->stMainView->header();
  EXPECT_TRUE(Header->isSectionHidden(dcJitter));
  EXPECT_FALSE(Header->isSectionHidden(dcPing));
  EXPECT_EQ(Window->stMainView->columnWidth(dcName), 173);
  EXPECT_EQ(Header->visualIndex(dcRating), 1);
  EXPECT_EQ(Window->FColorScheme, 6);
  const char *Back = std::getenv("TRV_E2E_BACK");
  const char *Recv = std::getenv("TRV_E2E_RECV");
  ASSERT_TRUE(Back != nullptr && Recv != nullptr);
  EXPECT_EQ(std::to_string(Preferences.BackColor()), Back);
  EXPECT_EQ(std::to_string(Preferences.RecvColor()), Recv);
  EXPECT_EQ(Window->ctSpeed->chart()->plotAreaBackgroundBrush().color(),
            FromColorRef(Preferences.BackColor()));
  // The period is not kept: chosen again.
  Window->resize(1100, 760);
  Window->cmbPeriod->setCurrentIndex(peLastMonth);
  Window->SelectNodes({KitchenNode});
  ASSERT_TRUE(
      WaitFor([&] { return static_cast<int>(Window->FDownDict.size()) == LastMonthDays(); }));
  Picture(Window, "main-window-dark");
  Window->acExit->trigger();
}
