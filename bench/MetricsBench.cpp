// What the metrics page (GET /metrics) costs the whole service: TrvCore in
// network namespaces of its own (tests/support/ServiceProcess.h), with a
// year of rows in its database (bench/MonthRows.h: a speed test every half
// hour, every hour's ping sums, an outage a day), probing its peers every
// 10 s as it does by default.
//
// - Idle, with and without scrapes: three such services side by side for
//   a while (default 240 s), the first scraped every 15 s over one
//   kept-alive connection as Prometheus does, the second not asked at all,
//   the third asked a console's smallest command (XmlGetStatus) every 15 s
//   instead, for the cost of an HTTP exchange alone. Prints each one's CPU
//   time per minute (the scheduler's count, summed over the threads) and
//   resident memory (goals: the scraped one's CPU within 20 % of the
//   unasked one's, its memory within 0.5 MiB).
// - Latency: then one client scrapes the first service back to back
//   (default 2,000 times): p50, p99 and the largest (goal: p99 at most
//   5 ms), and the CPU time one scrape costs; every page must hold the
//   year's counters.
// - Afterwards: the first service's resident memory 10 s after those
//   scrapes against before them (goal: within 0.5 MiB; nothing of a scrape
//   stays).
// Each goal gives a verdict line (bench/Goals.h); the exit status is 1 when
// a goal was missed, a scrape failed or a page lacked the year's counters.
//
// Usage: MetricsBench [idle seconds (240)] [scrapes (2000)] [TrvCore]
// Needs root for the namespaces; every packet stays inside them.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/DateTime.h"
#include "Core/DB.h"
#include "Goals.h"
#include "MonthRows.h"
#include "support/BenchRun.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ServiceProcess.h"

namespace {

const char Password[] = "bench";
const int YearDays = 365;
const double ScrapeEverySeconds = 15;
const double SettleSeconds = 5;
const double AfterSeconds = 10;
// The goals.
const double CpuGoalRatio = 1.2;
const long MemoryGoalKb = 512;
const double P99GoalMs = 5;

void Sleep(double S) { std::this_thread::sleep_for(std::chrono::duration<double>(S)); }

// The time every thread of process Pid has run, in ms (the scheduler's
// count, /proc/<pid>/task/<tid>/schedstat).
double RunMs(pid_t Pid) {
  const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
  double Ns = 0;
  if (DIR *Folder = opendir(Tasks.c_str())) {
    while (const dirent *Entry = readdir(Folder)) {
      if (Entry->d_name[0] == '.')
        continue;
      std::ifstream In(Tasks + "/" + Entry->d_name + "/schedstat");
      double Run = 0;
      if (In >> Run)
        Ns += Run;
    }
    closedir(Folder);
  }
  return Ns / 1e6;
}

// A scraper with one kept-alive connection, as Prometheus keeps one; or,
// with Command, a console asking that command instead.
class TScraper {
public:
  explicit TScraper(const std::string &Url, std::string Command = {}) : FClient(Url) {
    FRequest.Credentials = std::string("rulka:") + Password;
    if (Command.empty()) {
      FRequest.Method = "GET";
      FRequest.Path = "/metrics";
      FRequest.Headers.clear();
    } else {
      FRequest.Body = std::move(Command);
    }
  }
  // One command's reply; false when it failed.
  bool Ask() { return ReplyOutcome(FClient.Send(FRequest)) == "200 1 "; }
  // One page; empty when it did not come or lacks the year's counters
  // (at least Batches probe batches).
  std::string Scrape(long long Batches) {
    THttpTestReply Reply = FClient.Send(FRequest);
    const std::string Key = "\ntarvole_probe_batches_total ";
    const size_t At = Reply.Body.find(Key);
    if (Reply.Status != 200 || At == std::string::npos ||
        std::atoll(Reply.Body.c_str() + At + Key.size()) < Batches)
      return {};
    return std::move(Reply.Body);
  }

private:
  THttpTestClient FClient;
  THttpTestRequest FRequest;
};

struct TIdleFigures {
  double RunMsPerMinute = 0;
  long RssStartKb = 0, RssEndKb = 0;
};

double Percentile(std::vector<double> Values, double Share) {
  if (Values.empty())
    return 0;
  std::sort(Values.begin(), Values.end());
  return Values[std::min(Values.size() - 1, static_cast<size_t>(Share * Values.size()))];
}

} // namespace

int main(int argc, char **argv) {
  const double IdleSeconds = argc > 1 ? std::atof(argv[1]) : 240;
  const int Scrapes = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string Program = argc > 3 ? argv[3] : TRV_BINARY_DIR "/Core/TrvCore";
  return RunNamespaceBench("MetricsBench", [&] {
    int Status = 0;
    TServiceOptions Options;
    Options.PingInterval = 10;
    Options.Password = Password;
    TServiceProcess Scraped(Program, Options), Quiet(Program, Options), Asked(Program, Options);
    TServiceProcess *const Services[3] = {&Scraped, &Quiet, &Asked};
    for (TServiceProcess *Service : Services)
      WriteMonthRows(*TDatabase::Create(Service->DatabaseFile()), Date() - YearDays, YearDays);
    const long long YearBatches = Scraped.ProbeBatchesStored();
    for (TServiceProcess *Service : Services)
      Service->Start();
    Sleep(SettleSeconds);

    // Idle, side by side: one scraped every 15 s, one not. The scraper's
    // connection, and the service's thread for it, exist before: a
    // Prometheus server keeps them for good.
    TScraper Scraper(Scraped.Url()), Console(Asked.Url(), CommandRequest(TXMLCommand::XmlGetStatus));
    int Failed = Scraper.Scrape(YearBatches).empty() + !Console.Ask(), Idle = 0;
    Sleep(1);
    TIdleFigures Figures[3];
    double RunStart[3];
    for (int I = 0; I < 3; ++I) {
      RunStart[I] = RunMs(Services[I]->Pid());
      Figures[I].RssStartKb = Services[I]->ResidentKb();
    }
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
      Failed += Scraper.Scrape(YearBatches).empty() + !Console.Ask();
      ++Idle;
      const double Elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      if (Elapsed + ScrapeEverySeconds > IdleSeconds)
        break;
      Sleep(ScrapeEverySeconds * Idle - Elapsed);
    }
    Sleep(std::max(0.0, IdleSeconds - std::chrono::duration<double>(
                                           std::chrono::steady_clock::now() - Start)
                                           .count()));
    const double Minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() / 60;
    for (int I = 0; I < 3; ++I) {
      Figures[I].RunMsPerMinute = (RunMs(Services[I]->Pid()) - RunStart[I]) / Minutes;
      Figures[I].RssEndKb = Services[I]->ResidentKb();
    }

    // Back to back.
    std::vector<double> LatencyMs;
    LatencyMs.reserve(static_cast<size_t>(Scrapes));
    const long RssBeforeKb = Scraped.ResidentKb();
    const double RunBefore = RunMs(Scraped.Pid());
    size_t PageBytes = 0;
    for (int I = 0; I < Scrapes; ++I) {
      const auto Sent = std::chrono::steady_clock::now();
      const std::string Page = Scraper.Scrape(YearBatches);
      LatencyMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Sent)
              .count());
      Failed += Page.empty();
      PageBytes = std::max(PageBytes, Page.size());
    }
    const double RunPerScrapeUs = (RunMs(Scraped.Pid()) - RunBefore) * 1000 / Scrapes;
    Sleep(AfterSeconds);
    const long RssAfterKb = Scraped.ResidentKb();
    const int Exit = Scraped.Stop() | Quiet.Stop() | Asked.Stop();

    const double P50 = Percentile(LatencyMs, 0.5), P99 = Percentile(LatencyMs, 0.99);
    const double Max = LatencyMs.empty() ? 0 : *std::max_element(LatencyMs.begin(), LatencyMs.end());
    std::printf("three idle TrvCore side by side, a year of rows each (%lld probe batches), "
                "probe interval 10 s, %.0f s\n",
                YearBatches, Minutes * 60);
    const char *Names[3] = {"scraped every 15 s", "not asked", "a command every 15 s"};
    for (int I = 0; I < 3; ++I)
      std::printf("  %-20s run time %.2f ms per minute; VmRSS kB %ld at start, %ld at end\n",
                  Names[I], Figures[I].RunMsPerMinute, Figures[I].RssStartKb,
                  Figures[I].RssEndKb);
    const double Ratio = Figures[1].RunMsPerMinute > 0
                             ? Figures[0].RunMsPerMinute / Figures[1].RunMsPerMinute
                             : 0;
    const long MemoryKb = Figures[0].RssEndKb - Figures[1].RssEndKb;
    std::printf("  idle CPU with scrapes: %.2f times without\n", Ratio);
    std::printf("  (with the smallest console command instead: %.2f times without)\n",
                Figures[1].RunMsPerMinute > 0
                    ? Figures[2].RunMsPerMinute / Figures[1].RunMsPerMinute
                    : 0);
    std::printf("  idle memory with scrapes: %+ld kB against without\n", MemoryKb);
    std::printf("%d scrapes back to back over one connection, pages of %zu bytes\n", Scrapes,
                PageBytes);
    std::printf("  scrape latency ms: p50 %.3f, p99 %.3f, max %.3f\n", P50, P99, Max);
    std::printf("  service run time per scrape: %.0f us (%.2f ms per minute at one scrape every "
                "15 s)\n",
                RunPerScrapeUs, RunPerScrapeUs * 4 / 1000);
    std::printf("  VmRSS kB: %ld before the scrapes, %ld %.0f s after them (%+ld)\n", RssBeforeKb,
                RssAfterKb, AfterSeconds, RssAfterKb - RssBeforeKb);
    std::printf("  failed scrapes: %d; exit status %d\n", Failed, Exit);
    if (Failed != 0 || Exit != 0) {
      std::printf("FAILED: a scrape failed or a service did not end cleanly\n");
      Status = 1;
    }
    TBenchGoals Goals;
    Goals.Check(Ratio > 0 && Ratio <= CpuGoalRatio,
                "idle CPU with scrapes at most %.1f times without (%.2f)", CpuGoalRatio, Ratio);
    Goals.Check(std::labs(MemoryKb) <= MemoryGoalKb,
                "idle memory with scrapes within %ld kB of without (%+ld kB)", MemoryGoalKb,
                MemoryKb);
    Goals.Check(!LatencyMs.empty() && P99 <= P99GoalMs, "scrape latency p99 at most %.0f ms (%.3f ms)",
                P99GoalMs, P99);
    Goals.Check(std::labs(RssAfterKb - RssBeforeKb) <= MemoryGoalKb,
                "memory %.0f s after the scrapes within %ld kB of before (%+ld kB)", AfterSeconds,
                MemoryGoalKb, RssAfterKb - RssBeforeKb);
    return Goals.ExitStatus(Status);
  });
}
