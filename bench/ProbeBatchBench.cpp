// The cost of one probe batch of the uptime monitor: the real monitor runs
// on a fresh service database with its six targets on loopback (127.0.0.1 to
// 127.0.0.3 and ::1) and a ping interval of 0, so batches follow each other
// without waiting; each is six echo requests and the upsert of its hour's
// UPTIME row, the whole database path of a batch. Prints the batches done
// in the time given (seconds, first argument, default 3), the wall and CPU
// time per batch, the time of six loopback echoes alone, and the difference:
// the database part. The database file lies in $TMPDIR (default /tmp).

#include <time.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Common/IPUtil.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"

namespace {

double ProcessCpuSeconds() {
  timespec T;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

long long Scalar(const std::string &SQL) {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database, SQL);
  return Database->Next() ? Database->GetFieldAsInt64(0) : 0;
}

} // namespace

int main(int argc, char **argv) {
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string Folder = (std::filesystem::temp_directory_path() / "trv-bench-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  ServiceConfig.TargetsV4 = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  ServiceConfig.TargetsV6 = {"::1", "::1", "::1"};
  int Status = 0;
  try {
    Database = TDatabase::Create(Folder + "/Tarvole.DB");
    Logger = std::make_unique<TLogger>();
    Settings = std::make_unique<TSettings>();
    Settings->SetPingInterval(0); // back to back

    const double CpuBefore = ProcessCpuSeconds();
    const auto Start = std::chrono::steady_clock::now();
    UptimeMonitor = NewThread<TUptimeMonitor>();
    std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
    FreeAndNil(UptimeMonitor);
    const double Wall = SecondsSince(Start);
    const double Cpu = ProcessCpuSeconds() - CpuBefore;
    const long long Answered = Scalar("SELECT SUM(PING_COUNT) FROM UPTIME");
    const long long Lost = Scalar("SELECT SUM(LOST_COUNT) FROM UPTIME");
    const long long Batches = Answered + Lost;

    // The same six echoes without the database, on sockets kept from round
    // to round as the monitor keeps its own.
    const int EchoRounds = 200;
    TEchoSockets Sockets;
    const auto EchoStart = std::chrono::steady_clock::now();
    for (int I = 0; I < EchoRounds; ++I) {
      double RoundTrip = 0;
      for (TIPv4Address Target : TUptimeMonitor::PingTargetsV4())
        PingV4Precise(Target, 1000, RoundTrip, Sockets);
      for (const TIPv6Address &Target : TUptimeMonitor::PingTargetsV6())
        PingV6Precise(Target, 1000, RoundTrip, Sockets);
    }
    const double EchoUs = SecondsSince(EchoStart) * 1e6 / EchoRounds;

    std::printf("probe batches back to back for %.1f s, database %s\n", Wall, Folder.c_str());
    std::printf("  batches: %lld (answered %lld, lost %lld)\n", Batches, Answered, Lost);
    if (Batches > 0) {
      const double BatchUs = Wall * 1e6 / static_cast<double>(Batches);
      std::printf("  per batch: %.0f us wall, %.0f us CPU\n", BatchUs,
                  Cpu * 1e6 / static_cast<double>(Batches));
      std::printf("six loopback echoes alone: %.0f us wall\n", EchoUs);
      std::printf("database part of a batch (difference): %.0f us wall\n", BatchUs - EchoUs);
    }
    FreeAndNil(Logger);
    FreeAndNil(Settings);
    FreeAndNil(Database);
  } catch (const std::exception &E) {
    std::printf("failed: %s\n", E.what());
    Status = 1;
  }
  std::filesystem::remove_all(Folder);
  return Status;
}
