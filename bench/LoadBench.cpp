// The whole service under the load of consoles, measured on its own: TrvCore
// runs in network namespaces of its own (tests/support/ServiceProcess.h),
// probing its peers every 10 s as it does by default, pinned to half of the
// CPUs this process may use; keep-alive clients on the other half read the
// replies without parsing them (bench/LoadClients.h). The service's
// database holds a month of rows (bench/MonthRows.h) ending yesterday, so
// that XmlGetPeriodData for the last 30 days reads and sends a whole month.
//
// First one client sends every command of a console's mix once and checks
// each reply in full (tests/support/CommandLoad.h). Then two runs:
// - one client asks for the month's rows (XmlGetPeriodData) over and over:
//   latency p50 and p99 (goal: p99 at most 5 ms);
// - the clients cycle through the console's mix, where one request in five
//   is the month's rows: after a ramp-up (the first tenth of the run, at
//   least 2 s) the replies per second and the latencies in steady state
//   (goal: at least 2,000 replies per second, p99 at most 50 ms).
// Prints both; the service's resident memory and threads when idle (started,
// no console yet), under load (start of the steady state, half-way, end)
// and 60 s after the clients have gone; its CPU time per reply in steady
// state; and the probe batches it made and stored. Exits with 1 when a reply
// failed its check, a batch was lost or stored twice, the memory grew from
// the middle to the end of the load by more than 8 MiB and more than 100
// bytes per reply (a leak; up to 50 month-long replies in flight move the
// figure by some MiB either way), the memory 60 s after the clients have
// gone is more than 2 MiB above idle (which a leak also fails), or a goal
// was missed (bench/Goals.h).
//
// Usage: LoadBench [seconds of the mix (180)] [clients (50)] [TrvCore]
// The one-client run lasts a sixth of the mix's seconds, 5 to 30 s. In the
// quick mode the memory is read 15 s after the clients have gone. Needs
// root for the namespaces; every packet stays inside them.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Common/DateTime.h"
#include "Core/DB.h"
#include "Goals.h"
#include "LoadClients.h"
#include "MonthRows.h"
#include "support/BenchRun.h"
#include "support/CommandLoad.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"

namespace {

// How far above idle the memory may stay once the consoles have gone.
const long ReturnBoundKb = 2048;
// How much the memory may grow in the second half of the load: this much
// and this much per reply.
const long GrowthFloorKb = 8192;
const double GrowthBoundBytes = 100;
// Idle before the load; the wait after it, for the connection threads to
// end and the memory to come back.
const double SettleSeconds = 5;
const double AfterSeconds = BenchQuick() ? 15 : 60;
// The goals: one client's month p99; the mix's replies per second and p99.
const double OneClientP99GoalMs = 5;
const double MixRateGoal = 2000;
const double MixP99GoalMs = 50;

void Sleep(double S) {
  std::this_thread::sleep_for(std::chrono::duration<double>(S));
}

TLoadRequest RequestFor(TXMLCommand Command) {
  return {XMLCommandName(Command), ConsoleRequest(Command)};
}

// Every command of the mix once, each reply checked in full; empty when all
// were good, else the first fault.
std::string CheckEveryCommand(const std::string &Url, const std::string &Credentials) {
  TCommandLoad Check(Url, Credentials, 1, 0);
  Check.Start();
  PollUntil([&] { return Check.Requests() >= static_cast<int64_t>(ConsoleCommandMix().size()); },
            30);
  Check.Stop();
  const TCommandLoadFigures F = Check.Figures();
  if (F.Requests < static_cast<int64_t>(ConsoleCommandMix().size()))
    return "not every command was answered within 30 s";
  return F.Failures ? F.FirstFailure : std::string();
}

double PerSecond(const TCommandLoadFigures &F) {
  return F.Seconds > 0 ? static_cast<double>(F.Requests) / F.Seconds : 0;
}

} // namespace

int main(int argc, char **argv) {
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 180;
  const int Clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string Program = argc > 3 ? argv[3] : TRV_BINARY_DIR "/Core/TrvCore";
  const double OneClientSeconds = std::clamp(Seconds / 6, 5.0, 30.0);
  const double RampUp = std::max(Seconds * 0.1, 2.0);
  const std::string Credentials = "rulka:bench";
  return RunNamespaceBench("LoadBench", [&] {
    cpu_set_t ServiceCpus, ClientCpus;
    const bool Pinned = SplitCpus(ServiceCpus, ClientCpus);
    int Status = 0;
    TServiceOptions Options;
    Options.PingInterval = 10;
    Options.Password = "bench";
    TServiceProcess Service(Program, Options);
    const int MonthDays = 30;
    WriteMonthRows(*TDatabase::Create(Service.DatabaseFile()), Date() - MonthDays, MonthDays);
    const int64_t StoredBefore = Service.ProbeBatchesStored();
    // The program takes this thread's CPUs with it; every thread of the
    // service is then pinned, and this thread and its clients move to the
    // others.
    if (Pinned)
      sched_setaffinity(0, sizeof(ServiceCpus), &ServiceCpus);
    Service.Start();
    if (Pinned) {
      PinProcess(Service.Pid(), ServiceCpus);
      sched_setaffinity(0, sizeof(ClientCpus), &ClientCpus);
    }
    Sleep(SettleSeconds);
    const long RssIdle = Service.ResidentKb(), ThreadsIdle = Service.Threads();

    const std::string Fault = CheckEveryCommand(Service.Url(), Credentials);

    // One console asking for the month's rows, one request after the other.
    TCommandLoadFigures One;
    {
      TLoadClients Load(Service.Url(), Credentials, {RequestFor(TXMLCommand::XmlGetPeriodData)}, 1,
                        Pinned ? &ClientCpus : nullptr);
      Load.Start();
      Sleep(1);
      Load.BeginMeasuring();
      Sleep(OneClientSeconds);
      Load.Stop();
      One = Load.Figures();
    }

    // The consoles' mix.
    std::vector<TLoadRequest> Mix;
    for (TXMLCommand Command : ConsoleCommandMix())
      Mix.push_back(RequestFor(Command));
    TLoadClients Load(Service.Url(), Credentials, Mix, Clients, Pinned ? &ClientCpus : nullptr);
    Load.Start();
    // Every connection and its thread come up.
    Sleep(RampUp);
    Load.BeginMeasuring();
    const long RssStart = Service.ResidentKb();
    const double CpuStart = Service.CpuSeconds();
    const double Steady = Seconds - RampUp;
    Sleep(Steady / 2);
    const long RssMiddle = Service.ResidentKb(), ThreadsLoad = Service.Threads();
    const int64_t RepliesMiddle = Load.Replies();
    Sleep(Steady / 2);
    Load.EndMeasuring();
    const long RssEnd = Service.ResidentKb();
    const int64_t SecondHalf = Load.Replies() - RepliesMiddle;
    const double Cpu = Service.CpuSeconds() - CpuStart;
    Load.Stop();
    const TCommandLoadFigures F = Load.Figures();
    // The clients have closed their connections; the service's connection
    // threads end and what they held goes back.
    Sleep(AfterSeconds);
    const long RssAfter = Service.ResidentKb(), ThreadsAfter = Service.Threads();
    const int Exit = Service.Stop();
    const int64_t Sent = Service.ProbeBatchesSent();
    const int64_t Stored = Service.ProbeBatchesStored() - StoredBefore;
    const int64_t Errors = Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 0");

    std::printf("TrvCore with a month of rows, probe interval 10 s, service on CPUs %s, clients "
                "on CPUs %s\n",
                Pinned ? CpuListText(ServiceCpus).c_str() : "any",
                Pinned ? CpuListText(ClientCpus).c_str() : "any");
    std::printf("  every command checked in full: %s\n", Fault.empty() ? "good" : Fault.c_str());
    std::printf("one keep-alive client, month XmlGetPeriodData, %.0f s: %lld replies (%.0f per "
                "second)\n",
                One.Seconds, static_cast<long long>(One.Requests), PerSecond(One));
    std::printf("  month latency ms: p50 %.2f, p99 %.2f, max %.2f\n", One.P50Ms, One.P99Ms,
                One.MaxMs);
    std::printf("%d keep-alive clients, the console's mix (one request in five a month), %.0f s "
                "in steady state after %.0f s of ramp-up\n",
                Clients, F.Seconds, RampUp);
    std::printf("  replies: %lld (%.0f per second), failures: %lld%s%s\n",
                static_cast<long long>(F.Requests), PerSecond(F),
                static_cast<long long>(F.Failures + One.Failures),
                F.Failures + One.Failures ? ", first: " : "",
                (One.Failures ? One.FirstFailure : F.FirstFailure).c_str());
    std::printf("  latency ms: p50 %.2f, p99 %.2f, max %.2f; connections opened: %lld\n", F.P50Ms,
                F.P99Ms, F.MaxMs, static_cast<long long>(F.Connects));
    std::printf("  by command:");
    for (const auto &[Name, N] : F.PerCommand)
      std::printf(" %s %lld", Name.c_str(), static_cast<long long>(N));
    std::printf("\n  VmRSS kB: idle %ld; under load: start %ld, middle %ld, end %ld; %.0f s after "
                "the clients: %ld (%+ld over idle, bound %+ld)\n",
                RssIdle, RssStart, RssMiddle, RssEnd, AfterSeconds, RssAfter, RssAfter - RssIdle,
                ReturnBoundKb);
    const double GrowthBytes = static_cast<double>(RssEnd - RssMiddle) * 1024 /
                               static_cast<double>(SecondHalf > 0 ? SecondHalf : 1);
    std::printf("  VmRSS growth from the middle to the end: %.1f bytes per reply over %lld "
                "replies (bound %.0f beyond %ld kB)\n",
                GrowthBytes, static_cast<long long>(SecondHalf), GrowthBoundBytes, GrowthFloorKb);
    std::printf("  threads: idle %ld, under load %ld, after the clients %ld\n", ThreadsIdle,
                ThreadsLoad, ThreadsAfter);
    std::printf("  service CPU in steady state: %.1f s for %lld replies (%.0f us per reply)\n", Cpu,
                static_cast<long long>(F.Requests),
                F.Requests > 0 ? Cpu * 1e6 / static_cast<double>(F.Requests) : 0.0);
    std::printf("  probe batches: %lld made, %lld stored; error rows in EVENT: %lld; exit "
                "status %d\n",
                static_cast<long long>(Sent), static_cast<long long>(Stored),
                static_cast<long long>(Errors), Exit);
    if (!Fault.empty() || F.Failures != 0 || One.Failures != 0 || Sent != Stored || Errors != 0 ||
        Exit != 0) {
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
    TBenchGoals Goals;
    Goals.Check(One.Requests > 0 && One.P99Ms <= OneClientP99GoalMs,
                "one console's month of rows: p99 at most %.0f ms (%.2f ms)", OneClientP99GoalMs,
                One.P99Ms);
    Goals.Check(PerSecond(F) >= MixRateGoal && F.P99Ms <= MixP99GoalMs,
                "%d consoles' mix: at least %.0f replies per second (%.0f) with p99 at most %.0f "
                "ms (%.2f ms)",
                Clients, MixRateGoal, PerSecond(F), MixP99GoalMs, F.P99Ms);
    return Goals.ExitStatus(Status);
  });
}
