// The console under a large XmlGetPeriodData reply, on Qt's offscreen
// platform: a peer of the benchmark's own on loopback answers the session
// set-up and then the detail request with N rows of each kind (speed tests,
// ping hours, outages; 100,000 by default, the first argument sets N). The
// main window, with the device selected, requests the detail, its device
// receives the reply, and the window's own handler fills the charts, the
// dictionaries and the downtime list; then each page is shown in turn.
//
// A timer on the UI thread ticks every 5 ms meanwhile; the longest gap
// between two ticks is the longest time the window did not answer, as a
// user feels it. Goal: below 100 ms. Prints the reply's size, the time from
// the request to every row shown, and the longest gap, for a few runs.

#include "Common/Types.h"
#include "Common/XMLWriter.h"
#include "GUI/Charts.h"
#include "GUI/DowntimeList.h"
#include "GUI/MainWindow.h"
#include "Goals.h"
#include "MonthRows.h"
#include "ReplyPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineSeries>
#include <QSettings>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

namespace {

const int Runs = BenchQuick() ? 1 : 3;

// N speed tests every 30 minutes, N hours of ping sums and N outages, from
// 1 January 2020 on, as the service writes them.
std::string PeriodDataReply(int N) {
  return CommandReply(TXMLCommand::XmlGetPeriodData, [&](TCommandWriter &Writer) {
    WritePeriodDataRows(Writer, EncodeDate(2020, 1, 1), N, N, N, 20);
  });
}

} // namespace

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication App(argc, argv);
  const int N = argc > 1 ? std::atoi(argv[1]) : 100000;

  std::string Folder = (std::filesystem::temp_directory_path() / "trv-reply-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Folder));

  const TReplyAnswers Answers(PeriodDataReply(N));
  const std::string &Data = Answers.Data();
  TLoopbackPeer Peer([&Answers](const TPeerRequest &Request) { return Answers(Request); });

  int ExitCode = 0;
  double Longest = 0;
  {
    TfmTarvole Window(nullptr, false);
    Window.resize(1000, 700);
    Window.show();
    PDeviceNode Node = Window.AddDeviceNode(Peer.Host(), "", "");
    Window.ConnectDevice(Node);
    if (!Serve([&] { return Window.GetNodeDevice(Node).State() == dsReady; }, 10000)) {
      std::fprintf(stderr, "PeriodReplyBench: the device did not connect\n");
      return 1;
    }
    const auto AllShown = [&] {
      return Window.srUpload->count() == N && Window.srPing->count() == N &&
             Window.stDowntime->Model().rowCount() == N;
    };
    // Selecting the row asks for the detail; the runs start once it is in.
    Window.SelectNodes({Node});
    Serve(AllShown, 600000);
    std::printf("rows of each kind: %d; reply %zu bytes\n", N, Data.size());
    TGapProbe Probe;
    for (int Run = 0; Run < Runs; ++Run) {
      Window.pcCharts->setCurrentIndex(0);
      Serve([] { return false; }, 100);
      Probe.Start();
      const auto Start = std::chrono::steady_clock::now();
      Window.stMainViewChange();
      const bool Shown = Serve(AllShown, 600000);
      const double GapUntilShown = Probe.Lap();
      // Every page drawn once with the rows.
      for (int Page = 0; Page < Window.pcCharts->count(); ++Page) {
        Window.pcCharts->setCurrentIndex(Page);
        Serve([] { return false; }, 150);
      }
      const double Ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
              .count();
      const double GapPaging = Probe.Stop();
      if (!Shown) {
        std::fprintf(stderr, "PeriodReplyBench: rows not shown (%s)\n",
                     Window.GetNodeDevice(Node).LastError().c_str());
        ExitCode = 1;
        break;
      }
      std::printf("run %d: request to every page shown %8.1f ms (3 x 150 ms of it paging); "
                  "longest UI-thread gap %6.1f ms until the rows are in, %6.1f ms while each "
                  "page is shown\n",
                  Run + 1, Ms, GapUntilShown, GapPaging);
      Longest = std::max({Longest, GapUntilShown, GapPaging});
    }
  }
  std::filesystem::remove_all(Folder);
  TBenchGoals Goals;
  if (ExitCode == 0)
    Goals.Check(Longest < 100, "%d rows of each kind: longest UI-thread gap below 100 ms (%.1f ms)",
                N, Longest);
  return Goals.ExitStatus(ExitCode);
}
