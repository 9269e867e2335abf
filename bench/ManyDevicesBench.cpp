// The console connected to many devices at once, on Qt's offscreen
// platform, as a user with a long list of services has it: N devices
// (1,000 by default, the first argument sets N), every one at the same
// peer of the benchmark's own on loopback, each with a password of its own
// so that the peer can tell them apart. The window runs as the program
// runs it, its one-second timer on: it connects every device, each session
// reply asks for that device's summary and status, and the minute's tick
// polls them all again.
//
// The peer runs in a child process, so that its own memory is not the
// console's; it answers every command at once (a session of the console's
// own version, an idle status, a summary of today) and counts the requests
// of each device.
//
// A timer on the UI thread ticks every 5 ms meanwhile; the longest gap
// between two ticks is the longest time the window did not answer. Every
// 10 s it prints the devices ready, the requests the peer received, the
// longest gap and the console's resident memory; at the end, for the time
// after the first 20 s: the longest gap and the gaps of 100 ms or more,
// the requests per device per minute (the average and the most of one
// device), and the console's VmRSS and VmHWM.
// Goals with 1,000 devices: the longest gap under 100 ms, a few requests
// per device per minute (at most FewRequests, for the busiest device too:
// the minute's status and summary, and the odd one more).
//
// Usage: ManyDevicesBench [devices (1000)] [seconds (140)]

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>

#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "ConsoleServices.h"
#include "GUI/MainWindow.h"
#include "Goals.h"
#include "support/CommandReplies.h"
#include "support/TempDir.h"

#include "../tests/GUI/LoopbackPeer.h"

namespace {

constexpr double FewRequests = 3;

constexpr int WarmUpSeconds = 20;
constexpr int ReportSeconds = 10;

// The peer's counts, in memory that the console and the peer share: every
// request, and those of each device.
struct TPeerCounts {
  std::atomic<uint64_t> *Total;
  std::atomic<uint64_t> *PerDevice;
};

// The device a request came from: its password is "d<number>".
int DeviceOf(const std::string &Head) {
  const std::string Key = "Authorization: Basic ";
  const size_t Pos = Head.find(Key);
  if (Pos == std::string::npos)
    return -1;
  const size_t End = Head.find("\r\n", Pos);
  const QByteArray Credentials = QByteArray::fromBase64(
      QByteArray::fromStdString(Head.substr(Pos + Key.size(), End - Pos - Key.size())));
  const int Colon = Credentials.indexOf(":d");
  return Colon < 0 ? -1 : Credentials.mid(Colon + 2).toInt();
}

std::string Reply(TXMLCommand Command, int Device) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  switch (Command) {
  case TXMLCommand::XmlSessionSetup:
    WriteSessionSetup(Writer, GetAppVersion(), "device-" + std::to_string(Device),
                      {true, 10, true, 60});
    break;
  case TXMLCommand::XmlGetStatus:
    Writer.OpenNode("speed");
    Writer.WriteInteger("state", 0);
    Writer.WriteInteger("next", 600 + Device % 3000);
    Writer.GoToRoot();
    break;
  case TXMLCommand::XmlGetPeriodInfo:
    Writer.OpenNode("speed");
    Writer.WriteFloat("max-out", 100000 + (Device * 7919) % 5000000);
    Writer.WriteFloat("max-in", 500000 + (Device * 104729) % 20000000);
    Writer.GoToRoot();
    Writer.OpenNode("ping");
    Writer.WriteFloat("ping", 5 + (Device * 37) % 200 + 0.25);
    Writer.WriteFloat("loss", (Device % 7) * 0.002);
    Writer.WriteFloat("jitter", (Device * 13) % 60 + 0.5);
    Writer.WriteDate("min-day", Date());
    Writer.WriteDate("max-day", Date());
    Writer.GoToRoot();
    Writer.OpenNode("downtime");
    Writer.WriteInteger("duration", (Device * 97) % 5000);
    Writer.GoToRoot();
    break;
  default:
    break;
  }
  Writer.SetCommand(Command);
  Writer.SetStatus(true);
  Writer.Finish();
  return Stream;
}

// The peer's process: answers until the console closes Control, then
// ends. Writes its port to Port first.
[[noreturn]] void RunPeer(const TPeerCounts &Counts, int Devices, int Port, int Control) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  {
    TLoopbackPeer Peer([&](const TPeerRequest &Request) {
      std::string Body = Request.Body;
      TCommandReader Reader(Body);
      Reader.Load();
      const int Device = DeviceOf(Request.Head);
      ++*Counts.Total;
      if (Device >= 0 && Device < Devices)
        ++Counts.PerDevice[Device];
      return HttpAnswer(200, "OK", Reply(Reader.Command(), Device));
    });
    const int Number = Peer.Port();
    if (write(Port, &Number, sizeof(Number)) != sizeof(Number))
      _exit(1);
    char Byte;
    while (read(Control, &Byte, 1) > 0) {
    }
  }
  _exit(0);
}

// Gaps between the ticks of a 5 ms timer on the UI thread: the longest of
// the current report interval and of the time measured, and how many were
// 100 ms or more in the time measured.
class TGapProbe {
public:
  TGapProbe() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Note(); });
    FClock.start();
    FTimer.start();
  }
  void Note() {
    const double Now = FClock.nsecsElapsed() / 1e6;
    const double Gap = Now - FLast;
    FLast = Now;
    FLap = std::max(FLap, Gap);
    if (Measuring) {
      FLongest = std::max(FLongest, Gap);
      FStalls += Gap >= 100;
    }
  }
  double Lap() { return std::exchange(FLap, 0); }
  double Longest() const { return FLongest; }
  int Stalls() const { return FStalls; }
  bool Measuring = false;

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  double FLast = 0, FLap = 0, FLongest = 0;
  int FStalls = 0;
};

} // namespace

int main(int argc, char **argv) {
  const int Devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int Seconds = argc > 2 ? std::max(WarmUpSeconds + 1, std::atoi(argv[2])) : 140;

  // Shared counts and the peer's process, before any thread starts.
  void *Shared = mmap(nullptr, sizeof(std::atomic<uint64_t>) * (Devices + 1),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (Shared == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto *Numbers = new (Shared) std::atomic<uint64_t>[Devices + 1]();
  const TPeerCounts Counts{Numbers, Numbers + 1};
  int PortPipe[2], ControlPipe[2];
  if (pipe(PortPipe) != 0 || pipe(ControlPipe) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t PeerPid = fork();
  if (PeerPid < 0) {
    std::perror("fork");
    return 1;
  }
  if (PeerPid == 0) {
    close(ControlPipe[1]);
    RunPeer(Counts, Devices, PortPipe[1], ControlPipe[0]);
  }
  close(ControlPipe[0]);
  close(PortPipe[1]);
  int Port = 0;
  if (read(PortPipe[0], &Port, sizeof(Port)) != sizeof(Port)) {
    std::fprintf(stderr, "ManyDevicesBench: the peer did not start\n");
    return 1;
  }
  const std::string Host = "127.0.0.1:" + std::to_string(Port);

  // A connection per device, and the descriptors of each.
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication App(argc, argv);
  TTempDir SettingsDir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(SettingsDir.Path()));

  int Ready = 0;
  TBenchGoals Goals;
  {
    TfmTarvole Window(nullptr);
    Window.show();
    const long RssBefore = SelfStatus("VmRSS");
    const auto Start = TClock::now();
    std::vector<PDeviceNode> Nodes;
    for (int I = 0; I < Devices; ++I) {
      Nodes.push_back(Window.AddDeviceNode(Host, "", "d" + std::to_string(I)));
      Window.ConnectDevice(Nodes.back());
    }
    std::printf("devices: %d at one peer; added and connecting after %.0f ms; console resident "
                "%.1f MiB before\n",
                Devices, MsSince(Start), RssBefore / 1024.0);
    std::fflush(stdout);

    TGapProbe Probe;
    std::vector<uint64_t> AtWarmUp(Devices);
    uint64_t LastTotal = 0, TotalAtWarmUp = 0;
    int Elapsed = 0;
    const auto CountReady = [&] {
      return static_cast<int>(std::count_if(Nodes.begin(), Nodes.end(), [](PDeviceNode N) {
        return N->Device->State() == dsReady;
      }));
    };
    QTimer Report;
    QObject::connect(&Report, &QTimer::timeout, [&] {
      Probe.Note();
      Elapsed += ReportSeconds;
      const uint64_t Total = *Counts.Total;
      std::printf("%4d s: ready %4d, requests %6llu in %d s, longest UI-thread gap %7.1f ms, "
                  "VmRSS %6.1f MiB\n",
                  Elapsed, CountReady(), static_cast<unsigned long long>(Total - LastTotal),
                  ReportSeconds, Probe.Lap(), SelfStatus("VmRSS") / 1024.0);
      std::fflush(stdout);
      LastTotal = Total;
      if (Elapsed == WarmUpSeconds) {
        Probe.Measuring = true;
        TotalAtWarmUp = Total;
        for (int I = 0; I < Devices; ++I)
          AtWarmUp[I] = Counts.PerDevice[I];
      }
    });
    Report.start(ReportSeconds * 1000);
    QEventLoop Loop;
    QTimer::singleShot(Seconds * 1000, &Loop, &QEventLoop::quit);
    Loop.exec();
    Probe.Note();
    Ready = CountReady();

    const double Minutes = (Seconds - WarmUpSeconds) / 60.0;
    uint64_t Most = 0;
    for (int I = 0; I < Devices; ++I)
      Most = std::max(Most, Counts.PerDevice[I] - AtWarmUp[I]);
    const uint64_t Requests = *Counts.Total - TotalAtWarmUp;
    std::printf("devices: %d, ready: %d at the end\n", Devices, Ready);
    std::printf("after the first %d s (%d s): longest UI-thread gap %.1f ms, gaps of 100 ms or "
                "more: %d\n",
                WarmUpSeconds, Seconds - WarmUpSeconds, Probe.Longest(), Probe.Stalls());
    std::printf("requests after the first %d s: %llu = %.2f per device per minute, at most %.2f "
                "for one device\n",
                WarmUpSeconds, static_cast<unsigned long long>(Requests),
                Requests / Minutes / Devices, Most / Minutes);
    Goals.Check(Probe.Longest() < 100, "%d devices: longest UI-thread gap below 100 ms (%.1f ms)",
                Devices, Probe.Longest());
    // A run shorter than a minute after the warm-up has seen no minute's poll.
    if (Minutes >= 1)
      Goals.Check(Most / Minutes <= FewRequests,
                  "%d devices: at most %.0f requests per device per minute (%.2f for the busiest)",
                  Devices, FewRequests, Most / Minutes);
    std::printf("console resident: VmRSS %.1f MiB at the end, VmHWM %.1f MiB (%.1f MiB before "
                "the devices)\n",
                SelfStatus("VmRSS") / 1024.0, SelfStatus("VmHWM") / 1024.0, RssBefore / 1024.0);
    std::fflush(stdout);
  }
  close(ControlPipe[1]);
  waitpid(PeerPid, nullptr, 0);
  return Goals.ExitStatus(Ready == Devices ? 0 : 1);
}
