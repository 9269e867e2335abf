// The console's memory under the largest replies it takes, and the removal
// of a device while its worker reads a large one, on Qt's offscreen
// platform. Peers of the benchmark's own answer on loopback from a child
// process (their copies of the replies are not the console's memory), one
// per kind of XmlGetPeriodData reply:
//   - 100,000 rows of each kind, as a service writes them (about 43 MB);
//   - rows of each kind as a service writes them, up to just below the
//     64 MB cap of a reply;
//   - 300,000 speed tests alone;
//   - "<a/>" repeated up to just below the cap (tiny elements);
//   - "x<a/>" repeated likewise (a text and an element every 5 bytes);
//   - a reply of 65 MB without its length announced, which the client
//     cuts at the cap.
// For each, a device of its own is connected and selected, which requests
// the detail. Printed: the console's resident memory while idle (VmRSS),
// its peak from the request until the rows are shown or the error is in
// (VmHWM, reset before), what the window shows, and the resident memory
// once the detail is cleared and the device removed, both above idle.
// Goal: no peak above 400 MB, memory back afterwards. A console that goes
// past 3 GB above idle is not followed further: the benchmark says so and
// ends (exit status 2).
//
// Before those, a device of the first kind is removed at moments from 0 to
// 400 ms after its request, while its worker receives or reads the reply:
// printed is the time the UI thread spends in each removal.
//
// Usage: ReplyMemoryBench (each measure runs as a process of its own).

#include "Common/Types.h"
#include "Common/XMLWriter.h"
#include "GUI/Charts.h"
#include "GUI/DeviceListModel.h"
#include "GUI/DowntimeList.h"
#include "GUI/MainWindow.h"
#include "Goals.h"
#include "MonthRows.h"
#include "ReplyPeer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineSeries>
#include <QSettings>

namespace {

const std::string Bom = "\xEF\xBB\xBF";
const std::string Tail = "<command>XmlGetPeriodData</command><status><value>1</value>"
                         "<message/></status></root>";
constexpr size_t Cap = TGUIHttpClient::MaxReplySize;
// Where a console that keeps taking memory is stopped.
constexpr long CeilingKb = 3L << 20;
// The goal: no peak above this much above idle.
constexpr long PeakGoalKb = 400L * 1024;

struct TKind {
  const char *Name;
  std::function<std::string()> Reply;
  int Speed = 0, Ping = 0, Down = 0; // the rows shown when it is taken
  bool Unannounced = false;           // sent without its length
};

std::string RowsReply(int Speed, int Ping, int Down) {
  return CommandReply(TXMLCommand::XmlGetPeriodData, [&](TCommandWriter &Writer) {
    WritePeriodDataRows(Writer, EncodeDate(2020, 1, 1), Speed, Ping, Down, 20);
  });
}

// A speed list of Piece repeated up to Size bytes of reply, and the other
// lists empty; Count gets the number of pieces.
std::string RepeatedReply(const std::string &Piece, size_t Size, int &Count) {
  const std::string Head = Bom + "<root><speed>";
  const std::string End = "</speed><ping/><downtime/>" + Tail;
  Count = static_cast<int>((Size - Head.size() - End.size()) / Piece.size());
  std::string Reply;
  Reply.reserve(Size);
  Reply += Head;
  for (int I = 0; I < Count; ++I)
    Reply += Piece;
  Reply += End;
  return Reply;
}

std::vector<TKind> Kinds() {
  std::vector<TKind> Result;
  Result.push_back({"100,000 rows of each kind", [] { return RowsReply(100000, 100000, 100000); },
                    100000, 100000, 100000});
  // Rows of each kind scale with N: an N just below the cap.
  const size_t PerRows = RowsReply(10000, 10000, 10000).size();
  const int Near = static_cast<int>(10000.0 * 0.97 * Cap / PerRows);
  Result.push_back(
      {"rows of each kind near the cap", [Near] { return RowsReply(Near, Near, Near); }, Near,
       Near, Near});
  Result.push_back({"300,000 speed tests", [] { return RowsReply(300000, 0, 0); }, 300000, 0, 0});
  Result.push_back({"65 MB unannounced, cut at cap",
                    [] {
                      int Count;
                      return RepeatedReply("<a/>", Cap + (1 << 20), Count);
                    },
                    -1, -1, -1, true});
  int Tiny = 0, Mixed = 0;
  RepeatedReply("<a/>", Cap - 1024, Tiny);
  RepeatedReply("x<a/>", Cap - 1024, Mixed);
  Result.push_back({"\"<a/>\" up to the cap",
                    [] {
                      int Count;
                      return RepeatedReply("<a/>", Cap - 1024, Count);
                    },
                    Tiny, 0, 0});
  Result.push_back({"\"x<a/>\" up to the cap",
                    [] {
                      int Count;
                      return RepeatedReply("x<a/>", Cap - 1024, Count);
                    },
                    2 * Mixed, 0, 0});
  return Result;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string &Field) {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind(Field + ":", 0) == 0)
      return std::atol(Line.c_str() + Field.size() + 1);
  return -1;
}

// Starts the peak (VmHWM) again from the present resident memory.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Mb(long Kb) { return Kb / 1024.0; }

double MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

// The peer of Kind in a child process that ends when Control's write end
// closes; its port comes back through a pipe.
int StartPeer(const TKind &Kind, int &Control, pid_t &Child) {
  int Ports[2], Stop[2];
  if (pipe(Ports) != 0 || pipe(Stop) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  Child = fork();
  if (Child == 0) {
    close(Ports[0]);
    close(Stop[1]);
    const TReplyAnswers Answers(Kind.Reply(), Kind.Unannounced);
    TLoopbackPeer Peer([&Answers](const TPeerRequest &Request) { return Answers(Request); });
    const int Port = Peer.Port();
    if (write(Ports[1], &Port, sizeof(Port)) != sizeof(Port))
      _exit(1);
    char Byte;
    while (read(Stop[0], &Byte, 1) > 0) {
    }
    _exit(0);
  }
  close(Ports[1]);
  close(Stop[0]);
  Control = Stop[1];
  int Port = 0;
  if (read(Ports[0], &Port, sizeof(Port)) != sizeof(Port)) {
    std::fprintf(stderr, "ReplyMemoryBench: the peer did not start\n");
    std::exit(1);
  }
  close(Ports[0]);
  return Port;
}

// The main window with a device connected to the peer at Port, and
// serving the UI thread's events; the settings go to a folder of its own.
class TConsole {
public:
  TConsole(int &argc, char **argv, int Port) : FApp((Prepare(), argc), argv) {
    FFolder = (std::filesystem::temp_directory_path() / "trv-memory-XXXXXX").string();
    if (!mkdtemp(FFolder.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FFolder));
    FWindow = std::make_unique<TfmTarvole>(nullptr, false);
    FWindow->resize(1000, 700);
    FWindow->show();
    FPort = Port;
  }
  ~TConsole() {
    FWindow.reset();
    std::filesystem::remove_all(FFolder);
  }

  TfmTarvole &Window() { return *FWindow; }
  // A new device row for the peer, once its session is set up.
  PDeviceNode Connect() {
    PDeviceNode Node = FWindow->AddDeviceNode("127.0.0.1:" + std::to_string(FPort), "", "");
    FWindow->ConnectDevice(Node);
    if (!Serve([&] { return FWindow->GetNodeDevice(Node).State() == dsReady; }, 20000)) {
      std::fprintf(stderr, "ReplyMemoryBench: the device did not connect\n");
      std::exit(1);
    }
    Serve([] { return false; }, 300);
    return Node;
  }

private:
  static void Prepare() {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  QApplication FApp;
  std::string FFolder;
  std::unique_ptr<TfmTarvole> FWindow;
  int FPort = 0;
};

// One kind's line of figures and its goal, in a process of its own.
void MeasureKind(TConsole &Console, TBenchGoals &Goals, const TKind &Kind, int Control) {
  TfmTarvole &Window = Console.Window();
  PDeviceNode Node = Console.Connect();
  TNodeDevice &Device = Window.GetNodeDevice(Node);
  const long Idle = StatusKb("VmRSS");
  ResetPeak();
  const auto Shown = [&] {
    return Window.srUpload->count() == Kind.Speed && Window.srPing->count() == Kind.Ping &&
           Window.stDowntime->Model().rowCount() == Kind.Down;
  };
  // A console that takes more than the ceiling is not followed further,
  // also while its UI thread is busy.
  std::atomic<bool> Measuring{true};
  std::thread Watch([&] {
    while (Measuring) {
      if (StatusKb("VmRSS") - Idle > CeilingKb) {
        std::printf("%-32s %9.1f %10s %10s  not shown yet: stopped above %.0f MB\n", Kind.Name,
                    Mb(Idle), "> ceiling", "-", Mb(CeilingKb));
        Goals.Check(false, "%s: peak below 400 MB above idle (above %.0f MB)", Kind.Name,
                    Mb(CeilingKb));
        close(Control);
        _exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Window.SelectNodes({Node});
  Serve([&] { return Shown() || Device.State() != dsReady; }, 600000);
  Measuring = false;
  Watch.join();
  const long Peak = StatusKb("VmHWM") - Idle;
  const std::string Outcome =
      Shown() ? Format("%d speed, %d ping, %d downtime rows", Kind.Speed, Kind.Ping, Kind.Down)
              : "error: " + Device.LastError();
  Window.SelectNodes({});
  Window.stMainViewModel->Remove(Node);
  Serve([] { return false; }, 1000);
  const long After = StatusKb("VmRSS") - Idle;
  std::printf("%-32s %9.1f %10.1f %10.1f  %s\n", Kind.Name, Mb(Idle), Mb(Peak), Mb(After),
              Outcome.c_str());
  Goals.Check(Peak < PeakGoalKb, "%s: peak below 400 MB above idle (%.1f MB)", Kind.Name, Mb(Peak));
}

// The removals of a device while its worker takes a reply of Kind.
void MeasureRemovals(TConsole &Console) {
  TfmTarvole &Window = Console.Window();
  double Longest = 0;
  for (int Delay : {0, 50, 100, 150, 200, 300, 400}) {
    PDeviceNode Node = Console.Connect();
    Window.SelectNodes({Node});
    Serve([] { return false; }, Delay);
    // The rows shown by then are cleared first, on their own.
    auto Start = std::chrono::steady_clock::now();
    Window.SelectNodes({});
    const double ClearMs = MsSince(Start);
    Start = std::chrono::steady_clock::now();
    Window.stMainViewModel->Remove(Node);
    const double Ms = MsSince(Start);
    Serve([] { return false; }, 300);
    std::printf("removal %3d ms after the request of 100,000 rows of each kind: %7.1f ms on "
                "the UI thread (before it, the clear of the rows shown: %6.1f ms)\n",
                Delay, Ms, ClearMs);
    Longest = std::max(Longest, Ms);
  }
  std::printf("longest removal: %.1f ms\n", Longest);
}

} // namespace

// Without arguments: the removals, then each kind, each in a process of
// its own (this program again, with "removals" or the kind's number), so
// that what one leaves does not count for the next.
int main(int argc, char **argv) {
  const std::vector<TKind> All = Kinds();
  if (argc < 2) {
    int ExitCode = 0;
    const auto RunSelf = [&](const std::string &Argument) {
      std::fflush(stdout);
      const std::string Command = "/proc/" + std::to_string(getpid()) + "/exe " + Argument;
      const int Status = std::system(Command.c_str());
      if (Status != 0)
        ExitCode = 1;
    };
    RunSelf("removals");
    std::printf("%-32s %9s %10s %10s  %s\n", "reply", "idle MB", "peak +MB", "after +MB",
                "shown");
    for (size_t I = 0; I < All.size(); ++I)
      RunSelf(std::to_string(I));
    return ExitCode;
  }
  const std::string Argument = argv[1];
  const bool Removals = Argument == "removals";
  const TKind &Kind = All.at(Removals ? 0 : std::atoi(argv[1]));
  int Control = -1;
  pid_t Child = -1;
  const int Port = StartPeer(Kind, Control, Child);
  TBenchGoals Goals;
  {
    TConsole Console(argc, argv, Port);
    if (Removals)
      MeasureRemovals(Console);
    else
      MeasureKind(Console, Goals, Kind, Control);
  }
  close(Control);
  waitpid(Child, nullptr, 0);
  return Goals.ExitStatus();
}
