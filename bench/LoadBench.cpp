// The whole service under the load of many consoles: TrvCore runs in network
// namespaces of its own (tests/support/ServiceProcess.h), probing its peers
// every second, while keep-alive clients in this process send a console's
// mix of commands without pauses (tests/support/CommandLoad.h) for a while.
// The service's database holds a month of rows (bench/MonthRows.h) ending
// yesterday, so that the mix's XmlGetPeriodData, which asks for the last 30
// days, reads and sends a whole month.
//
// Prints the throughput and latencies; the service's resident memory and
// threads when idle (started, no console yet), under load (once every
// client is connected, half-way, at the end) and after the clients have
// gone; its CPU time; and the probe batches it made and stored. Exits with 1
// when a reply failed its check, a batch was lost or stored twice, the
// memory grew from the middle to the end of the load by more than 8 MiB and
// more than 100 bytes per request (a leak; allocator arenas and SQLite's page
// cache settle within the first tenth, but up to 50 month-long replies in
// flight move the figure by some MiB either way), or the memory after the
// clients have gone is more than 2 MiB above idle (which a leak also fails).
//
// Usage: LoadBench [seconds (180)] [clients (50)] [pause ms (0)] [TrvCore]
// Needs root for the namespaces; every packet stays inside them.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Common/DateTime.h"
#include "Core/DB.h"
#include "MonthRows.h"
#include "support/CommandLoad.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"

namespace {

// How far above idle the memory may stay once the consoles have gone.
const long ReturnBoundKb = 2048;
// How much the memory may grow in the second half of the load: this much
// and this much per request.
const long GrowthFloorKb = 8192;
const double GrowthBoundBytes = 100;
// Idle before the load, and the wait for the connection threads to end
// after it.
const double SettleSeconds = 5;

void Sleep(double S) {
  std::this_thread::sleep_for(std::chrono::duration<double>(S));
}

} // namespace

int main(int argc, char **argv) {
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 180;
  const int Clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const int PauseMs = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string Program = argc > 4 ? argv[4] : TRV_BINARY_DIR "/Core/TrvCore";
  if (std::string Why = NetNsUnavailableReason(); !Why.empty()) {
    std::fprintf(stderr, "LoadBench: %s\n", Why.c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int Status = 0;
  try {
    TServiceOptions Options;
    Options.PingInterval = 1;
    Options.Password = "bench";
    TServiceProcess Service(Program, Options);
    const int MonthDays = 30;
    WriteMonthRows(*TDatabase::Create(Service.DatabaseFile()), Date() - MonthDays, MonthDays);
    const int64_t StoredBefore = Service.ProbeBatchesStored();
    Service.Start();
    Sleep(SettleSeconds);
    const long RssIdle = Service.ResidentKb(), ThreadsIdle = Service.Threads();

    TCommandLoad Load(Service.Url(), "rulka:bench", Clients, PauseMs);
    Load.Start();
    // The first tenth lets every connection and its thread come up.
    Sleep(Seconds * 0.1);
    const long RssStart = Service.ResidentKb();
    const double CpuStart = Service.CpuSeconds();
    const int64_t RequestsStart = Load.Requests();
    Sleep(Seconds * 0.45);
    const long RssMiddle = Service.ResidentKb(), ThreadsLoad = Service.Threads();
    const int64_t RequestsMiddle = Load.Requests();
    Sleep(Seconds * 0.45);
    const long RssEnd = Service.ResidentKb();
    const int64_t SecondHalf = Load.Requests() - RequestsMiddle;
    const double Cpu = Service.CpuSeconds() - CpuStart;
    const int64_t Measured = Load.Requests() - RequestsStart;
    Load.Stop();
    const TCommandLoadFigures F = Load.Figures();
    // The clients have closed their connections; the service's connection
    // threads end.
    Sleep(SettleSeconds);
    const long RssAfter = Service.ResidentKb(), ThreadsAfter = Service.Threads();
    const int Exit = Service.Stop();
    const int64_t Sent = Service.ProbeBatchesSent();
    const int64_t Stored = Service.ProbeBatchesStored() - StoredBefore;
    const int64_t Errors = Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 0");

    std::printf("TrvCore under %d keep-alive clients, %d ms pause, %.0f s, probe interval 1 s, "
                "a month of rows\n",
                Clients, PauseMs, F.Seconds);
    std::printf("  requests: %lld (%.0f per second), failures: %lld%s%s\n",
                static_cast<long long>(F.Requests), static_cast<double>(F.Requests) / F.Seconds,
                static_cast<long long>(F.Failures), F.Failures ? ", first: " : "",
                F.FirstFailure.c_str());
    std::printf("  latency ms: p50 %.2f, p99 %.2f, max %.2f; connections opened: %lld\n", F.P50Ms,
                F.P99Ms, F.MaxMs, static_cast<long long>(F.Connects));
    std::printf("  by command:");
    for (const auto &[Name, N] : F.PerCommand)
      std::printf(" %s %lld", Name.c_str(), static_cast<long long>(N));
    std::printf("\n  VmRSS kB: idle %ld; under load: start %ld, middle %ld, end %ld; after the "
                "clients: %ld (%+ld over idle, bound %+ld)\n",
                RssIdle, RssStart, RssMiddle, RssEnd, RssAfter, RssAfter - RssIdle, ReturnBoundKb);
    const double GrowthBytes = static_cast<double>(RssEnd - RssMiddle) * 1024 /
                               static_cast<double>(SecondHalf > 0 ? SecondHalf : 1);
    std::printf("  VmRSS growth from the middle to the end: %.1f bytes per request over %lld "
                "requests (bound %.0f beyond %ld kB)\n",
                GrowthBytes, static_cast<long long>(SecondHalf), GrowthBoundBytes, GrowthFloorKb);
    std::printf("  threads: idle %ld, under load %ld, after the clients %ld\n", ThreadsIdle,
                ThreadsLoad, ThreadsAfter);
    std::printf("  service CPU: %.1f s for %lld requests (%.0f us per request)\n", Cpu,
                static_cast<long long>(Measured),
                Measured > 0 ? Cpu * 1e6 / static_cast<double>(Measured) : 0.0);
    std::printf("  probe batches: %lld made, %lld stored; error rows in EVENT: %lld; exit "
                "status %d\n",
                static_cast<long long>(Sent), static_cast<long long>(Stored),
                static_cast<long long>(Errors), Exit);
    if (F.Failures != 0 || Sent != Stored || Errors != 0 || Exit != 0) {
      std::printf("FAILED: the service lost or refused something\n");
      Status = 1;
    }
    if (RssEnd - RssMiddle > GrowthFloorKb && GrowthBytes > GrowthBoundBytes) {
      std::printf("FAILED: the memory grew under load\n");
      Status = 1;
    }
    if (RssAfter - RssIdle > ReturnBoundKb) {
      std::printf("FAILED: the memory did not come back to within %ld kB of idle\n", ReturnBoundKb);
      Status = 1;
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "LoadBench failed: %s\n", E.what());
    Status = 1;
  }
  curl_global_cleanup();
  return Status;
}
