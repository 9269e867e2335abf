// A month of the service's measurements in under a minute: the real uptime
// monitor probes six loopback targets back to back and stores every batch
// in a fresh service database, with the clock made to run fast through the
// clock seam (Common/DateTime.h), so that each batch stands for ten seconds;
// every 30 simulated minutes a speed test's result is stored (the statement
// of the settings' speed-result store) and handed to the alert buffers, which
// also get every batch and evaluate three rules. Prints the service's
// resident memory day by day (it must stay flat: the service bounds
// SQLite's page cache to 256 KiB, which a year's run fills in its first five
// weeks), and what the database
// holds at the end: rows per table, the bytes each table and its indexes
// take (SQLite's dbstat), bytes per row, and the file's size, which those
// explain.
//
// Usage: MonthBench [days (30)]. The database lies in /dev/shm where it
// exists (else $TMPDIR), so that disk flushes do not set the pace; the sizes
// are the same on any disk.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Common/DateTime.h"
#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"
#include "Goals.h"

namespace {

const TDateTime Origin = EncodeDateTime(2026, 1, 1, 0, 0, 0);

// The simulated clock, in whole seconds since Origin. It stands still while
// a probe batch runs, and moves on by ten seconds each time the batch's
// hour row changes (an insert or an update of UPTIME, seen by the
// connection's update hook), which every batch does exactly once: so every
// batch stands for ten seconds, 360 of them an hour, however often the
// service reads the clock in between.
std::atomic<long long> SimSeconds{0};

TDateTime SimNow() {
  return IncSecond(Origin, SimSeconds.load());
}

void BatchStored(void *, int, const char *, const char *Table, sqlite3_int64) {
  if (std::strcmp(Table, "UPTIME") == 0)
    SimSeconds.fetch_add(10);
}

// Hooks every connection opened while it is registered: the service's.
int HookConnection(sqlite3 *Connection, const char **, const sqlite3_api_routines *) {
  sqlite3_update_hook(Connection, BatchStored, nullptr);
  return SQLITE_OK;
}

long ResidentKb() {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmRSS:", 0) == 0)
      return std::stol(Line.substr(6));
  return -1;
}

long long Scalar(const std::string &SQL) {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database, SQL);
  return Database->Next() ? Database->GetFieldAsInt64(0) : 0;
}

// One speed test's result at At: stored as the settings' store stores it
// (download in the IN columns) and handed to the alert buffers.
void StoreSpeedTest(TDateTime At, uint32_t &Random) {
  auto Next = [&Random](int64_t Base) {
    Random = Random * 1664525u + 1013904223u;
    return Base + static_cast<int64_t>(Random >> 12) % (Base / 5);
  };
  const TSpeedItem Upload{Next(2600000), Next(2500000)}, Download{Next(13000000), Next(12500000)};
  {
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database,
                      "INSERT OR IGNORE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                      "MAX_OUT) VALUES (:TIMESTAMP, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT)");
    Database->SetParamByNameAsDateTime("TIMESTAMP", At);
    Database->SetParamByNameAsInt64("AVG_IN", Download.Avg);
    Database->SetParamByNameAsInt64("AVG_OUT", Upload.Avg);
    Database->SetParamByNameAsInt64("MAX_IN", Download.Max);
    Database->SetParamByNameAsInt64("MAX_OUT", Upload.Max);
    Database->Exec();
  }
  AlertBuffers().AddSuccessfulSpeedTest(Upload, Download);
}

// Rules of three kinds that the month never breaks, so each measurement is
// evaluated against a full window.
const char Rules[] =
    "[{\"guid\":\"{6F1D2A4B-0C3E-4A5B-9D8E-1F2A3B4C5D6E}\",\"type\":2,\"pingtime\":1000,"
    "\"count\":5,\"sendmail\":{\"enabled\":false,\"target\":\"\"},\"execute\":{\"enabled\":false,"
    "\"filename\":\"\"}},"
    "{\"guid\":\"{7A2E3B5C-1D4F-4B6C-8E9F-2A3B4C5D6E7F}\",\"type\":1,\"speed\":1,\"count\":3,"
    "\"sendmail\":{\"enabled\":false,\"target\":\"\"},\"execute\":{\"enabled\":false,"
    "\"filename\":\"\"}},"
    "{\"guid\":\"{8B3F4C6D-2E5A-4C7D-9FA0-3B4C5D6E7F80}\",\"type\":3,\"downtime\":60,"
    "\"sendmail\":{\"enabled\":false,\"target\":\"\"},\"execute\":{\"enabled\":false,"
    "\"filename\":\"\"}}]";

} // namespace

int main(int argc, char **argv) {
  const int Days = argc > 1 ? std::atoi(argv[1]) : 30;
  const char *Shm = "/dev/shm";
  const std::filesystem::path Base = std::filesystem::is_directory(Shm)
                                         ? std::filesystem::path(Shm)
                                         : std::filesystem::temp_directory_path();
  std::string Folder = (Base / "trv-month-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  ServiceConfig.TargetsV4 = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  ServiceConfig.TargetsV6 = {"::1", "::1", "::1"};
  SetNowFunction(SimNow);
  int Status = 0;
  try {
    const std::string File = Folder + "/Tarvole.DB";
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(HookConnection));
    Database = TDatabase::Create(File);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(HookConnection));
    Logger = std::make_unique<TLogger>();
    Settings = std::make_unique<TSettings>();
    Settings->SetPingInterval(0); // back to back; the clock makes it 10 s
    {
      TLockGuard<TAlertList> Guard(AlertList());
      AlertList().SetAsJson(Rules);
    }
    const long RssBefore = ResidentKb();
    const auto Start = std::chrono::steady_clock::now();
    UptimeMonitor = NewThread<TUptimeMonitor>();

    std::printf("A simulated month: probe batches every 10 s, a speed test every 30 min, "
                "%d days\n",
                Days);
    std::printf("  day    batches  speed tests  resident kB\n");
    const long long End = static_cast<long long>(Days) * 86400;
    long long NextSpeed = 0, NextDay = 86400;
    int SpeedTests = 0;
    long RssFirstDay = 0, RssMin = 0, RssMax = 0;
    uint32_t Random = 1;
    // A monitor that stops storing (it never should) would stop the clock:
    // the run ends once the clock has stood still for this long.
    const auto StallLimit = std::chrono::seconds(30);
    long long LastSeconds = -1;
    bool Stalled = false;
    auto LastMove = std::chrono::steady_clock::now();
    while (SimSeconds.load() < End) {
      if (SimSeconds.load() != LastSeconds) {
        LastSeconds = SimSeconds.load();
        LastMove = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - LastMove > StallLimit) {
        Stalled = true;
        break;
      }
      while (NextSpeed <= SimSeconds.load() && NextSpeed < End) {
        StoreSpeedTest(IncSecond(Origin, NextSpeed), Random);
        ++SpeedTests;
        NextSpeed += 1800;
      }
      if (SimSeconds.load() >= NextDay) {
        const long Rss = ResidentKb();
        if (NextDay == 86400)
          RssFirstDay = RssMin = RssMax = Rss;
        RssMin = std::min(RssMin, Rss);
        RssMax = std::max(RssMax, Rss);
        const int Day = static_cast<int>(NextDay / 86400);
        if (Day == 1 || (Day % 5 == 0 && Day < Days))
          std::printf("  %3d %10lld %12d %12ld\n", Day, SimSeconds.load() / 10, SpeedTests, Rss);
        NextDay += 86400;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FreeAndNil(UptimeMonitor);
    const long RssEnd = ResidentKb();
    std::printf("  %3d %10lld %12d %12ld\n", Days, SimSeconds.load() / 10, SpeedTests, RssEnd);
    const double Wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

    const long long Batches = Scalar("SELECT SUM(PING_COUNT) + SUM(LOST_COUNT) FROM UPTIME");
    std::printf("  %.1f s of wall time; %lld batches stored (%.0f per simulated hour), %d speed "
                "tests\n",
                Wall, Batches, static_cast<double>(Batches) * 3600.0 / static_cast<double>(End),
                SpeedTests);
    std::printf("  resident kB: %ld before, %ld after day 1, %ld to %ld over the run, %ld at "
                "the end\n",
                RssBefore, RssFirstDay, RssMin, RssMax, RssEnd);
    std::printf("  alert buffers hold %d probe and %d speed items\n",
                AlertBuffers().PingItemCount(), AlertBuffers().SpeedItemCount());

    Logger->Flush();
    std::printf("database after %d days:\n", Days);
    std::printf("  %-10s %8s %12s %14s\n", "table", "rows", "bytes", "bytes per row");
    long long Explained = 0;
    for (const char *Table : {"UPTIME", "SPEED", "DOWNTIME", "EVENT", "CONFIG"}) {
      const long long Rows = Scalar(std::string("SELECT COUNT(*) FROM ") + Table);
      // The table and its indexes.
      const long long Bytes =
          Scalar(std::string("SELECT SUM(pgsize) FROM dbstat WHERE name = '") + Table +
                 "' OR name IN (SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                 "tbl_name = '" +
                 Table + "')");
      Explained += Bytes;
      if (Rows > 0)
        std::printf("  %-10s %8lld %12lld %14.1f\n", Table, Rows, Bytes,
                    static_cast<double>(Bytes) / static_cast<double>(Rows));
      else
        std::printf("  %-10s %8lld %12lld %14s\n", Table, Rows, Bytes, "-");
    }
    const long long PageSize = Scalar("PRAGMA page_size");
    const long long Schema = Scalar("SELECT SUM(pgsize) FROM dbstat WHERE name = 'sqlite_schema'");
    const long long Free = Scalar("PRAGMA freelist_count") * PageSize;
    const long long FileSize = static_cast<long long>(std::filesystem::file_size(File));
    std::printf("  schema %lld bytes, free pages %lld bytes; tables, indexes, schema and free "
                "pages %lld bytes\n",
                Schema, Free, Explained + Schema + Free);
    std::printf("  file %lld bytes (%.1f KiB a day, %.1f MiB a year at this pace)\n", FileSize,
                static_cast<double>(FileSize) / 1024.0 / Days,
                static_cast<double>(FileSize) * 365.0 / Days / 1048576.0);
    if (Explained + Schema + Free != FileSize) {
      std::printf("FAILED: the rows do not explain the file's size\n");
      Status = 1;
    }
    if (Stalled) {
      std::printf("FAILED: no probe batch was stored for %lld s\n",
                  static_cast<long long>(StallLimit.count()));
      Status = 1;
    }
    TBenchGoals Goals;
    Goals.Check(RssMax - RssFirstDay <= 1024,
                "resident memory flat after the first day: at most 1024 kB above it (%ld kB)",
                RssMax - RssFirstDay);
    Status = Goals.ExitStatus(Status);
    FreeAndNil(Logger);
    FreeAndNil(Settings);
    FreeAndNil(Database);
  } catch (const std::exception &E) {
    std::printf("failed: %s\n", E.what());
    Status = 1;
  }
  SetNowFunction(nullptr);
  std::filesystem::remove_all(Folder);
  return Status;
}
