/*
 * Builds the metrics page in stages. It copies the uptime monitor's state under the settings lock,
 * then copies the database totals and file name under the database lock, then reads the process
 * figures with no lock held; only after that are the families written into one TExposition.
 * Optional families are skipped while their source is empty, so a scraper sees them appear once
 * data exists.
 */
#include "Core/Metrics.h"

#include <sys/stat.h>

#include <optional>

#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Core/DB.h"
#include "Core/Exposition.h"
#include "Core/ProcessFigures.h"
#include "Core/Settings.h"
#include "Core/Speed.h"
#include "Core/Uptime.h"

namespace {

using TType = TExposition::TType;

// The word width of this build, as the build_info label gives it.
const char *const WordWidth = sizeof(void *) == 8 ? "64" : "32";

// The size of File in bytes, 0 when it does not exist.
int64_t FileSize(const std::string &File) {
  struct stat Info{};
  // A failing stat, such as for a write-ahead log that does not exist, counts as 0 bytes and
  // raises no error.
  return stat(File.c_str(), &Info) == 0 ? static_cast<int64_t>(Info.st_size) : 0;
}

// What the uptime monitor knows, read under the settings lock.
struct TMonitorFigures {
  TConnState State = TConnState::csNone;
  std::optional<TUptimeMonitor::TAnsweredBatch> LastAnswer;
};

TMonitorFigures ReadMonitor() {
  TMonitorFigures Figures;
  TLockGuard<TSettings> Guard(*Settings);
  // With no uptime monitor, the state stays csNone and LastAnswer stays empty, which leaves the
  // connection and round-trip families off the page.
  if (UptimeMonitor) {
    Figures.State = UptimeMonitor->ConnState();
    Figures.LastAnswer = UptimeMonitor->LastAnswer();
  }
  return Figures;
}

void WriteSpeed(TExposition &Page, const char *Name, const char *Help, int64_t Average,
                int64_t Max) {
  // One gauge family holds two samples, told apart by the label stat: average and max.
  Page.Family(Name, Help, TType::Gauge);
  Page.Sample(Name, static_cast<double>(Average), {{"stat", "average"}});
  Page.Sample(Name, static_cast<double>(Max), {{"stat", "max"}});
}

} // namespace

std::string ServiceMetricsPage(const TMetricsSources &Sources) {
  // The monitor before the totals: it stores a batch before it tells the
  // batch's round trip, so the page counts every batch whose round trip it
  // shows.
  const TMonitorFigures Monitor = ReadMonitor();
  TMeasureTotals Totals;
  std::string DatabaseFile;
  {
    // Only copies are made under the lock, so the page is written without holding up the threads
    // that store measurements.
    TDBLock Lock(*Database);
    Totals = Database->Totals();
    DatabaseFile = Database->FileName();
  }
  // Read after both locks are released, since it touches only /proc and the process itself.
  const TProcessFigures Process = ReadProcessFigures();

  TExposition Page;
  Page.Family("tarvole_build_info", "The service's version and the word width of its build.",
              TType::Gauge);
  // Because it is static, the version is looked up once for the process and shared by later pages.
  static const std::string Version = GetAppVersion();
  Page.Sample("tarvole_build_info", 1, {{"version", Version}, {"width", WordWidth}});

  // csNone leaves the gauge out; csUp gives 1, and any other state gives 0.
  if (Monitor.State != TConnState::csNone)
    Page.Single("tarvole_connection_up",
                "Whether the last probe batch was answered (1) or went unanswered (0).",
                TType::Gauge, Monitor.State == TConnState::csUp ? 1 : 0);
  Page.Single("tarvole_probe_batches_total", "Probe batches stored.", TType::Counter,
              static_cast<double>(Totals.Batches));
  Page.Single("tarvole_probe_batches_lost_total", "Stored probe batches that nobody answered.",
              TType::Counter, static_cast<double>(Totals.LostBatches));
  if (Monitor.LastAnswer) {
    Page.Single("tarvole_ping_round_trip_seconds",
                "Best round trip of the last answered probe batch.", TType::Gauge,
                Monitor.LastAnswer->RoundTripMs / 1000);
    Page.Single("tarvole_ping_jitter_seconds",
                "How far the round trip of the last answered probe batch lies from that of "
                "the answered batch before it.",
                TType::Gauge, Monitor.LastAnswer->JitterMs / 1000);
  }

  Page.Single("tarvole_outages_total", "Outages stored.", TType::Counter,
              static_cast<double>(Totals.Outages));
  Page.Single("tarvole_outage_seconds_total", "Length of the stored outages.", TType::Counter,
              static_cast<double>(Totals.OutageSeconds));

  Page.Single("tarvole_speed_tests_total", "Speed tests stored.", TType::Counter,
              static_cast<double>(Totals.SpeedTests));
  // Unlike the stored counters above, this one comes from the speed test class and starts again at
  // 0 with each process.
  Page.Single("tarvole_speed_test_failures_total",
              "Speed tests that failed since the service started.", TType::Counter,
              static_cast<double>(TSpeedTest::Failures()));
  // Only written when SPEED holds a row. The average, best and time all come from that one row, so
  // they belong to the same test.
  if (const std::optional<TStoredSpeedTest> &Last = Totals.LastSpeedTest) {
    WriteSpeed(Page, "tarvole_speed_download_bytes_per_second",
               "Download rate of the last stored speed test: its average and its best second.",
               Last->AvgIn, Last->MaxIn);
    WriteSpeed(Page, "tarvole_speed_upload_bytes_per_second",
               "Upload rate of the last stored speed test: its average and its best second.",
               Last->AvgOut, Last->MaxOut);
    Page.Single("tarvole_speed_last_test_timestamp_seconds",
                "When the last stored speed test was stored, in seconds since 1970-01-01 UTC.",
                TType::Gauge, UnixSecondsOf(Last->Timestamp));
  }

  // The size is the database file plus its -wal file, each 0 when missing: a 4096-byte file with
  // no -wal reports 4096.
  Page.Single("tarvole_database_size_bytes", "Size of the database file and its write-ahead log.",
              TType::Gauge,
              static_cast<double>(FileSize(DatabaseFile) + FileSize(DatabaseFile + "-wal")));
  Page.Single("tarvole_console_connections",
              "Open connections that have delivered an authorized request (consoles and "
              "scrapers).",
              TType::Gauge, Sources.ConsoleConnections);

  Page.Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              TType::Counter, Process.CpuSeconds);
  Page.Single("process_resident_memory_bytes", "Resident memory size in bytes.", TType::Gauge,
              static_cast<double>(Process.ResidentBytes));
  Page.Single("process_open_fds", "Number of open file descriptors.", TType::Gauge,
              static_cast<double>(Process.OpenDescriptors));
  Page.Single("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", TType::Gauge,
              Sources.ProcessStartTime);
  return Page.Take();
}
