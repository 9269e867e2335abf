// A year of measurements through the alert buffers: 3,153,600 probe batches
// (one every 10 s) and a speed test every 30 minutes, with four rules that
// fire now and then and compose their mails (no dispatcher exists, so the
// mails are dropped). Prints the items held and the resident memory at every
// tenth of the year: both must stay flat for a service that runs for years.
// Goal: from the first tenth on, no more items and at most 1 MiB more
// resident memory.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "Common/DateTime.h"
#include "Core/Alerts.h"
#include "Goals.h"

namespace {

constexpr int64_t BatchesPerYear = 3153600;
constexpr int64_t BatchesPerSpeedTest = 180;
std::atomic<TDateTime> Clock{0};

TDateTime BenchNow() {
  return Clock.load();
}

double ResidentMiB() {
  std::ifstream Statm("/proc/self/statm");
  long long Size = 0, Resident = 0;
  Statm >> Size >> Resident;
  return static_cast<double>(Resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A small fixed pseudo-random sequence, the same on every run.
uint32_t Random() {
  static uint32_t State = 2463534242u;
  State ^= State << 13;
  State ^= State >> 17;
  State ^= State << 5;
  return State;
}

void AddRule(TAlertType Type, int32_t Count, int32_t Threshold) {
  auto Rule = std::make_unique<TAlertItem>();
  Rule->SetAlertType(Type);
  if (Type == atPingTime) {
    Rule->PingTime().SetCount(Count);
    Rule->PingTime().SetPingTime(Threshold);
  } else {
    TSpeedAlert &Speed = Type == atUpload ? Rule->Upload() : Rule->Download();
    Speed.SetCount(Count);
    Speed.SetSpeed(Threshold);
  }
  Rule->SendMail().SetEnabled(true);
  Rule->SendMail().SetTarget("ops@example.test");
  TLockGuard<TAlertList> Guard(AlertList());
  AlertList().Add(std::move(Rule));
}

} // namespace

int main() {
  Clock = EncodeDateTime(2026, 1, 1, 0, 0, 0);
  SetNowFunction(BenchNow);
  AddRule(atPingTime, 3, 100);
  AddRule(atPingTime, 100, 20);
  AddRule(atUpload, 3, 50);
  AddRule(atDownload, 5, 100);

  TAlertBuffers &Buffers = AlertBuffers();
  std::printf("Alert buffers over one year: %lld probe batches, %lld speed tests, 4 rules\n",
              static_cast<long long>(BatchesPerYear),
              static_cast<long long>(BatchesPerYear / BatchesPerSpeedTest));
  std::printf("%8s %12s %11s %11s %12s %10s\n", "year %", "batches", "ping items", "speed items",
              "resident MiB", "seconds");
  const auto Start = std::chrono::steady_clock::now();
  // The items and the memory at the first tenth, and the most since.
  int PingItems = 0, SpeedItems = 0, MostPingItems = 0, MostSpeedItems = 0;
  double Resident = 0, MostResident = 0;
  auto Report = [&](int64_t Done) {
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double MiB = ResidentMiB();
    std::printf("%8lld %12lld %11d %11d %12.1f %10.2f\n",
                static_cast<long long>(Done * 100 / BatchesPerYear), static_cast<long long>(Done),
                Buffers.PingItemCount(), Buffers.SpeedItemCount(), MiB, Seconds);
    if (Done == BatchesPerYear / 10) {
      PingItems = Buffers.PingItemCount();
      SpeedItems = Buffers.SpeedItemCount();
      Resident = MiB;
    }
    MostPingItems = std::max(MostPingItems, Buffers.PingItemCount());
    MostSpeedItems = std::max(MostSpeedItems, Buffers.SpeedItemCount());
    MostResident = std::max(MostResident, MiB);
  };
  Report(0);
  for (int64_t Batch = 1; Batch <= BatchesPerYear; ++Batch) {
    Clock = IncSecond(Clock, 10);
    if (Random() % 500 == 0)
      Buffers.AddFailedPing();
    else
      Buffers.AddSuccessfulPing(static_cast<int32_t>(10 + Random() % 190));
    if (Batch % BatchesPerSpeedTest == 0) {
      if (Random() % 50 == 0) {
        Buffers.AddFailedSpeedTest();
      } else {
        const int64_t Up = 2000000 + Random() % 8000000, Down = 5000000 + Random() % 20000000;
        Buffers.AddSuccessfulSpeedTest({Up, Up * 4 / 5}, {Down, Down * 4 / 5});
      }
    }
    if (Batch % (BatchesPerYear / 10) == 0)
      Report(Batch);
  }
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("%.0f measurements per second\n",
              static_cast<double>(BatchesPerYear + BatchesPerYear / BatchesPerSpeedTest) / Seconds);
  SetNowFunction(nullptr);
  TBenchGoals Goals;
  Goals.Check(MostPingItems <= PingItems && MostSpeedItems <= SpeedItems,
              "items held flat from the first tenth of the year (%d and %d, at most %d and %d)",
              PingItems, SpeedItems, MostPingItems, MostSpeedItems);
  Goals.Check(MostResident - Resident <= 1,
              "resident memory flat from the first tenth of the year: at most 1 MiB more (%.1f "
              "MiB more)",
              MostResident - Resident);
  return Goals.ExitStatus();
}
