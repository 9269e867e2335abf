// Speed-test accuracy and cost: runs the service's speed test, with its own
// schedule (transfers grow until one lasts 10 s or reaches 500 MiB), against
// the tests' HTTPS peer behind links limited with tc's token bucket filter
// to 10, 100 and 1000 Mbit/s (or the rates given as arguments) in both
// directions, with jumbo frames (or those of "--mtu N"), and prints per rate the measured averages
// and maxima, their error against the limit, the bytes moved and the CPU time (user + system) that
// the measuring process spent per gigabyte moved. Needs root for the network namespaces; every
// packet stays inside them.

#include "Core/ServiceConfig.h"
#include "Core/Speed.h"

#include "support/NetNs.h"
#include "support/SpeedPeer.h"

#include <sys/resource.h>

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

// One speed test as the client namespace's child process saw it.
struct TRun {
  bool Success = false;
  TSpeedItem Upload, Download;
  double CpuSeconds = 0; // user + system of the whole process during the test
  double WallSeconds = 0;
};

double CpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  auto Seconds = [](const timeval &T) { return T.tv_sec + T.tv_usec / 1e6; };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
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

double ErrorPercent(int64_t Measured, double Limit) {
  return (Measured - Limit) / Limit * 100;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<int> Rates;
  int Mtu = 9000;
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

  printf("Speed test against tbf-limited links (both directions at the limit, frames of %d "
         "bytes);\nrates in Mbit/s, errors against the limit, CPU time of the measuring "
         "process.\n\n",
         Mtu);
  printf("%6s | %8s %8s %7s | %8s %8s %7s | %8s %6s | %6s %8s | %s\n", "limit", "up avg", "up max",
         "err", "down avg", "down max", "err", "MB moved", "wall s", "CPU s", "CPU s/GB",
         "within 10%");
  bool AllWithin = true;
  for (int Rate : Rates) {
    TSpeedPeerNet Net(Mtu);
    Net.LimitDownload(Rate);
    Net.LimitUpload(Rate);
    Net.StartPeer();
    TRun Run = RunOnce(Net);
    double Limit = Rate * 1e6 / 8;
    double Moved = BytesMoved(Net);
    auto Mbit = [](int64_t BytesPerSecond) { return BytesPerSecond * 8 / 1e6; };
    double UpError = ErrorPercent(Run.Upload.Avg, Limit);
    double DownError = ErrorPercent(Run.Download.Avg, Limit);
    bool Within = Run.Success && std::fabs(UpError) <= 10 && std::fabs(DownError) <= 10;
    AllWithin = AllWithin && Within;
    printf("%6d | %8.2f %8.2f %6.1f%% | %8.2f %8.2f %6.1f%% | %8.0f %6.1f | %6.2f %8.3f | %s\n",
           Rate, Mbit(Run.Upload.Avg), Mbit(Run.Upload.Max), UpError, Mbit(Run.Download.Avg),
           Mbit(Run.Download.Max), DownError, Moved / 1e6, Run.WallSeconds, Run.CpuSeconds,
           Moved > 0 ? Run.CpuSeconds / (Moved / 1e9) : 0.0,
           !Run.Success ? "no (test failed)"
           : Within     ? "yes"
                        : "no");
    fflush(stdout);
  }
  return AllWithin ? 0 : 1;
}
