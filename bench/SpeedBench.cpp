// Speed-test accuracy and cost: runs the service's speed test, with its own
// schedule (transfers grow until one lasts 10 s or reaches 500 MiB), against
// the tests' HTTPS peer behind links limited with tc's token bucket filter
// to 10, 100 and 1000 Mbit/s (or the rates given as arguments) in both
// directions, with 1500-byte frames (or those of "--mtu N"). On the same
// links iperf3 then measures each direction for 10 s (3 s in the quick
// mode) for comparison: its receiver's best one-second interval and its
// receiver's average. Prints per rate and direction the speed test's MAX and
// AVG, iperf3's, and what the line carries, then the bytes moved and the CPU
// time (user + system) that the measuring process and its transfer
// processes spent per gigabyte.
//
// The goals are the line's own figures, not iperf3's. The line carries its
// rate less the headers of Ethernet, IP and TCP ("rate" in the table) and,
// in one second at most, its rate and its bucket less the headers
// ("ceiling"). Goal for each rate and direction: MAX at least 95 % of the
// rate and at most the ceiling (and 2 % for where a second's boundary falls
// between two readings), AVG at least 95 % of the rate and at most MAX. iperf3's receiver counts data when it is delivered in order, so
// after a lost segment its best second may count what the line carried over
// a longer time and lie above the ceiling (on a slow line its MAX often
// does): it is no measure of the line's best second. The speed test counts
// a download's seconds by the segments that arrived in them. Exits with 1
// when a goal was missed or a test failed.
//
// Needs root for the network namespaces; every packet stays inside them.

#include "Common/SysUtils.h"
#include "Core/ServiceConfig.h"
#include "Core/Speed.h"
#include "Goals.h"

#include "support/NetNs.h"
#include "support/SpeedPeer.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr double Tolerance = 5; // percent below the line's rate
constexpr double Spread = 2;    // percent above its ceiling
const int IperfSeconds = BenchQuick() ? 3 : 10;

// One speed test as the client namespace's child process saw it.
struct TRun {
  bool Success = false;
  TSpeedItem Upload, Download;
  double CpuSeconds = 0; // user + system of the process and its transfer processes
  double WallSeconds = 0;
};

// A direction's figures in Mbit/s; Valid false when there are none.
struct TFigures {
  bool Valid = false;
  double Max = 0, Avg = 0;
};

// The process's own CPU time and that of its children that ended, among
// them the transfer processes of the speed test.
double CpuSeconds() {
  auto Seconds = [](const timeval &T) { return T.tv_sec + T.tv_usec / 1e6; };
  double Total = 0;
  for (int Who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage Usage{};
    getrusage(Who, &Usage);
    Total += Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
  }
  return Total;
}

TRun RunOnce(TSpeedPeerNet &Net) {
  return Net.Client().Call([&] {
    ServiceConfig.SpeedTestUrl = Net.Url();
    ServiceConfig.SpeedTestCAFile = Net.CAFile();
    TRun Run;
    std::unique_ptr<TSpeedTest> Test = NewThread<TSpeedTest>();
    Test->SetOnSuccess([&](const TSpeedItem &Upload, const TSpeedItem &Download) {
      Run.Success = true;
      Run.Upload = Upload;
      Run.Download = Download;
    });
    double Cpu = CpuSeconds();
    auto Start = TClock::now();
    Test->Run();
    // A test never lasts less than a second here; its phase tells its end.
    while (Test->TestState() == tsIdle && TClock::now() - Start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (Test->TestState() != tsIdle)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Run.WallSeconds = std::chrono::duration<double>(TClock::now() - Start).count();
    Run.CpuSeconds = CpuSeconds() - Cpu;
    Test.reset();
    return Run;
  });
}

TFigures SpeedFigures(const TSpeedItem &Item, bool Success) {
  return {Success, Item.Max * 8 / 1e6, Item.Avg * 8 / 1e6};
}

// Bytes the peer sent and received, from its request log.
double BytesMoved(const TSpeedPeerNet &Net) {
  double Bytes = 0;
  for (const std::string &Line : Net.Requests()) {
    std::istringstream In(Line);
    std::string Method, Path, Referer;
    double Size = 0;
    In >> Method >> Path >> Referer >> Size;
    Bytes += Size;
  }
  return Bytes;
}

bool HaveIperf() {
  return RunCommand({"iperf3", "--version"}) == 0;
}

// The receiver's figures of one iperf3 run in JSON: its best whole
// one-second interval and its average over the run. The receiver of an
// upload is the server, whose report the client fetched.
TFigures ReceiverFigures(const nlohmann::json &Report, bool Upload) {
  const nlohmann::json &Receiver = Upload ? Report.at("server_output_json") : Report;
  TFigures Figures;
  for (const nlohmann::json &Interval : Receiver.at("intervals")) {
    const nlohmann::json &Sum = Interval.at("sum");
    // The last interval may be a fragment of a second.
    if (Sum.at("seconds").get<double>() >= 0.9)
      Figures.Max = std::max(Figures.Max, Sum.at("bits_per_second").get<double>() / 1e6);
  }
  Figures.Avg = Report.at("end").at("sum_received").at("bits_per_second").get<double>() / 1e6;
  Figures.Valid = Figures.Max > 0 && Figures.Avg > 0;
  return Figures;
}

// iperf3 in one direction between the client's namespace and the peer's
// host, over the links the speed test used.
TFigures Iperf(const TSpeedPeerNet &Net, bool Upload) {
  // In JSON, so that the client fetches the server's intervals as data.
  TNetNsProcess Server(Net.PeerHost(),
                       {"iperf3", "--server", "--one-off", "--json", "--logfile", "/dev/null"});
  // The client fails at once until the server listens.
  for (int Try = 0; Try < 100; ++Try) {
    std::string Listening;
    RunCommand({"ip", "netns", "exec", Net.PeerHost().Name(), "ss", "-Hltn", "sport = :5201"},
               &Listening);
    if (Listening.find("5201") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> Client{"ip",       "netns",      "exec", Net.Client().Name(),
                                  "iperf3",   "--client",   Net.PeerAddress(),
                                  "--time",   std::to_string(IperfSeconds),
                                  "--json",   "--get-server-output"};
  if (!Upload)
    Client.push_back("--reverse");
  std::string Output;
  RunCommand(Client, &Output);
  try {
    return ReceiverFigures(nlohmann::json::parse(Output), Upload);
  } catch (const std::exception &E) {
    fprintf(stderr, "iperf3 gave no figures: %s\n%s\n", E.what(), Output.c_str());
    return {};
  }
}

// The share of a full frame that is TCP payload: the frame less the
// headers of IP and TCP with timestamps (52 bytes), of a frame that the
// bucket counts with its Ethernet header (14 bytes).
double PayloadShare(int Mtu) {
  return double(Mtu - 52) / (Mtu + 14);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<int> Rates;
  int Mtu = 1500;
  for (int I = 1; I < argc; ++I) {
    if (std::string(argv[I]) == "--mtu" && I + 1 < argc)
      Mtu = atoi(argv[++I]);
    else
      Rates.push_back(atoi(argv[I]));
  }
  if (Rates.empty())
    Rates = {10, 100, 1000};
  if (std::string Why = NetNsUnavailableReason(); !Why.empty()) {
    printf("SpeedBench skipped: %s\n", Why.c_str());
    return 0;
  }
  const bool Reference = HaveIperf();
  if (!Reference)
    printf("iperf3 is not installed (scripts/deps.sh --bench): no reference figures.\n");

  printf("Speed test against tbf-limited links (both directions at the limit, frames of %d "
         "bytes),\nwith iperf3's receiver on the same link for comparison (%d s each way); "
         "Mbit/s.\n\n",
         Mtu, IperfSeconds);
  printf("%6s | %-4s | %8s %8s | %8s %8s | %7s %7s |\n", "rate", "dir", "TrvCore", "TrvCore",
         "iperf3", "iperf3", "line", "line");
  printf("%6s | %-4s | %8s %8s | %8s %8s | %7s %7s |\n", "Mbit/s", "", "MAX", "AVG", "MAX", "AVG",
         "rate", "ceiling");
  const double Share = PayloadShare(Mtu);
  struct TCost {
    int Rate;
    double Moved;
    TRun Run;
  };
  std::vector<TCost> Costs;
  // The goals' verdicts, printed after the table.
  struct TVerdict {
    std::string What;
    bool Met;
  };
  std::vector<TVerdict> Verdicts;
  TBenchGoals Goals;
  bool AllRan = true;
  for (int Rate : Rates) {
    TSpeedPeerNet Net(Mtu);
    Net.LimitDownload(Rate);
    Net.LimitUpload(Rate);
    Net.StartPeer();
    TRun Run = RunOnce(Net);
    Costs.push_back({Rate, BytesMoved(Net), Run});
    Net.StopPeer();
    for (bool Upload : {true, false}) {
      TFigures Ours = SpeedFigures(Upload ? Run.Upload : Run.Download, Run.Success);
      TFigures Theirs = Reference ? Iperf(Net, Upload) : TFigures();
      const char *Direction = Upload ? "up" : "down";
      const double Line = Rate * Share;
      const double Ceiling = (Rate + TSpeedPeerNet::BucketBytes(Rate) * 8 / 1e6) * Share;
      const std::string Iperf =
          Theirs.Valid ? Format("%8.2f %8.2f", Theirs.Max, Theirs.Avg) : Format("%17s", "n/a");
      if (!Ours.Valid) {
        printf("%6d | %-4s | %17s | %s | %7.2f %7.2f |\n", Rate, Direction, "failed",
               Iperf.c_str(), Line, Ceiling);
        AllRan = false;
        continue;
      }
      printf("%6d | %-4s | %8.2f %8.2f | %s | %7.2f %7.2f |\n", Rate, Direction, Ours.Max,
             Ours.Avg, Iperf.c_str(), Line, Ceiling);
      fflush(stdout);
      const double Least = Line * (100 - Tolerance) / 100;
      const double Most = Ceiling * (100 + Spread) / 100;
      Verdicts.push_back({Format("%d Mbit/s %s: MAX within the line, %.2f to %.2f (%.2f), AVG "
                                 "at least %.2f and at most MAX (%.2f)",
                                 Rate, Direction, Least, Most, Ours.Max, Least, Ours.Avg),
                          Ours.Max <= Most && Ours.Max >= Least && Ours.Avg >= Least &&
                              Ours.Avg <= Ours.Max});
    }
  }
  printf("\n");
  for (const TVerdict &Verdict : Verdicts)
    Goals.Check(Verdict.Met, "%s", Verdict.What.c_str());

  printf("\nCost of the speed test (both directions):\n");
  printf("%6s | %8s %6s | %6s %8s\n", "rate", "MB moved", "wall s", "CPU s", "CPU s/GB");
  for (const TCost &Cost : Costs)
    printf("%6d | %8.0f %6.1f | %6.2f %8.3f\n", Cost.Rate, Cost.Moved / 1e6,
           Cost.Run.WallSeconds, Cost.Run.CpuSeconds,
           Cost.Moved > 0 ? Cost.Run.CpuSeconds / (Cost.Moved / 1e9) : 0.0);
  return Goals.ExitStatus(AllRan ? 0 : 1);
}
