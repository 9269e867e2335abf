// The console's data views under a month and a year of data, on Qt's
// offscreen platform:
// - a month of detail (1,440 speed tests, 720 ping hours, 30 outages): from
//   the reply document as the service writes it to both charts and the
//   downtime list of the main window drawn (reply parsed, the window's
//   reply handler filling series, dictionaries and list, axes, markers and
//   first pages set, every view painted); goal 100 ms;
// - a year (8,760 ping hours, 17,520 speed tests) exported from the
//   console's dictionaries in each of the five formats; goal 100 ms each.
// Prints the best and the worst of a few runs of each.

#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "GUI/Charts.h"
#include "GUI/DowntimeList.h"
#include "GUI/Export.h"
#include "GUI/MainWindow.h"
#include "GUI/PeriodData.h"
#include "Goals.h"
#include "MonthRows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <QApplication>
#include <QLineSeries>
#include <QSettings>

namespace {

constexpr int Runs = 5;

double MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

// The XmlGetPeriodData reply for November 2026: a speed test every 30
// minutes, every hour's ping sums, an outage a day.
std::string MonthReply() {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  WritePeriodDataRows(Writer, EncodeDate(2026, 11, 1), 1440, 720, 30, 1);
  Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
  Writer.SetStatus(true);
  Writer.Finish();
  return Stream;
}

// One reply, from the bytes to every view of the window painted: the
// window's own handler fills the charts, the dictionaries and the list.
void ShowMonth(TfmTarvole &Window, PDeviceNode Node, std::string Reply) {
  TCommandReader Reader(Reply);
  Reader.Load();
  Window.OnPeriodDataReceived(Window.GetNodeDevice(Node), Reader,
                              TNodeUserData::Create(Node, udkPointer));
  // Painting is what the user waits for: render each view once.
  Window.ctSpeed->grab();
  Window.ctPing->grab();
  Window.stDowntime->grab();
}

void Report(TBenchGoals &Goals, const char *What, std::vector<double> Ms) {
  std::sort(Ms.begin(), Ms.end());
  std::printf("%-28s best %7.1f ms, worst %7.1f ms\n", What, Ms.front(), Ms.back());
  Goals.Check(Ms.back() <= 100, "%s within 100 ms (worst %.1f ms)", What, Ms.back());
}

} // namespace

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication App(argc, argv);

  std::string Folder = (std::filesystem::temp_directory_path() / "trv-views-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  // The window's settings go to the temporary folder, not the user's.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Folder));

  const std::string Reply = MonthReply();
  std::printf("month reply: %zu bytes\n", Reply.size());
  std::vector<double> Month;
  {
    TfmTarvole Window(nullptr, false);
    Window.resize(1000, 700);
    Window.show();
    PDeviceNode Node = Window.AddDeviceNode("127.0.0.1:9", "", "");
    QApplication::processEvents();
    for (int Run = 0; Run < Runs; ++Run) {
      Window.stMainViewChange(); // clears the views; nothing selected, nothing sent
      QApplication::processEvents();
      const auto Start = std::chrono::steady_clock::now();
      ShowMonth(Window, Node, Reply);
      Month.push_back(MsSince(Start));
    }
    std::printf("month points: speed %lld, ping %lld, outages %d\n",
                static_cast<long long>(Window.srUpload->count()),
                static_cast<long long>(Window.srPing->count()),
                Window.stDowntime->Model().rowCount());
  }
  TBenchGoals Goals;
  Report(Goals, "month drawn", Month);

  // A year in the dictionaries.
  TPingDict Ping;
  TSpeedDict Speed;
  const TDate First = EncodeDate(2025, 12, 1);
  for (int I = 0; I < 8760; ++I) {
    auto Item = std::make_unique<TPingItem>();
    Item->FDay = First + I / 24;
    Item->FHour = I % 24;
    Item->FPingBest = 8 + I % 5;
    Item->FPingTotal = 3600 * (12 + I % 9);
    Item->FDiffTotal = 3600 * (I % 4);
    Item->FPingCount = 3600;
    Item->FLostCount = I % 7;
    Ping[I] = std::move(Item);
  }
  for (int I = 0; I < 17520; ++I) {
    auto Item = std::make_unique<TSpeedItem>();
    Item->FTimeStamp = First + I / 48.0;
    Item->FAvgIn = 9000000 + I * 101 % 3000000;
    Item->FAvgOut = 4000000 + I * 37 % 1000000;
    Item->FMaxIn = 12000000 + I * 211 % 3000000;
    Item->FMaxOut = 5000000 + I * 53 % 1000000;
    Speed[I] = std::move(Item);
  }
  static const char *const Formats[] = {"", "CSV", "HTML", "Text", "XML", "JSON"};
  for (int Type = eftCSV; Type <= eftJSON; ++Type) {
    const std::string File = Folder + "/year";
    std::vector<double> PingMs, SpeedMs;
    uintmax_t PingBytes = 0, SpeedBytes = 0;
    for (int Run = 0; Run < Runs; ++Run) {
      auto Start = std::chrono::steady_clock::now();
      WriteExportFile(File, Type, PingExportTable,
                      [&](TReportWriter &Writer) { ExportPingData(Writer, Ping); });
      PingMs.push_back(MsSince(Start));
      PingBytes = std::filesystem::file_size(File);
      Start = std::chrono::steady_clock::now();
      WriteExportFile(File, Type, SpeedExportTable,
                      [&](TReportWriter &Writer) { ExportSpeedData(Writer, Speed); });
      SpeedMs.push_back(MsSince(Start));
      SpeedBytes = std::filesystem::file_size(File);
    }
    std::sort(PingMs.begin(), PingMs.end());
    std::sort(SpeedMs.begin(), SpeedMs.end());
    std::printf("year export %-5s ping 8760 rows %6.1f ms (%ju bytes), speed 17520 rows %6.1f ms "
                "(%ju bytes); worst %.1f / %.1f ms\n",
                Formats[Type], PingMs.front(), PingBytes, SpeedMs.front(), SpeedBytes,
                PingMs.back(), SpeedMs.back());
    Goals.Check(std::max(PingMs.back(), SpeedMs.back()) <= 100,
                "year export as %s within 100 ms each (worst %.1f ms)", Formats[Type],
                std::max(PingMs.back(), SpeedMs.back()));
  }
  std::filesystem::remove_all(Folder);
  return Goals.ExitStatus();
}
