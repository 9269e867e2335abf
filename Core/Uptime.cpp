#include "Core/Uptime.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/Settings.h"

std::unique_ptr<TUptimeMonitor> UptimeMonitor;

namespace {

const uint32_t PingTimeout = 1000;

// A round trip as it is stored and compared: whole milliseconds, the nearest.
int32_t WholeMilliseconds(double RoundTrip) {
  return static_cast<int32_t>(std::min<double>(std::llround(RoundTrip), NoReply - 1));
}

// Binds DAY and HOUR from one reading of the clock, so that a batch ending
// at midnight never takes the date of one day and the hour of the next.
void BindDayAndHour() {
  const TDateTime At = Now();
  int H, N, S, Ms;
  DecodeTime(At, H, N, S, Ms);
  Database->SetParamByNameAsDate("DAY", At);
  Database->SetParamByNameAsInt("HOUR", H);
}

} // namespace

std::vector<TIPv4Address> TUptimeMonitor::PingTargetsV4() {
  std::vector<TIPv4Address> Targets;
  for (const std::string &Text : ServiceConfig.TargetsV4) {
    in_addr A;
    if (inet_pton(AF_INET, Text.c_str(), &A) == 1)
      Targets.push_back(A.s_addr);
  }
  return Targets;
}

std::vector<TIPv6Address> TUptimeMonitor::PingTargetsV6() {
  std::vector<TIPv6Address> Targets;
  for (const std::string &Text : ServiceConfig.TargetsV6) {
    TIPv6Address A;
    if (inet_pton(AF_INET6, Text.c_str(), A.data()) == 1)
      Targets.push_back(A);
  }
  return Targets;
}

bool TUptimeMonitor::ReadPingInterval(int32_t &Interval) {
  while (!Settings->TryLock()) {
    // The holder may be freeing this monitor: wake when told to terminate.
    FShutdown.WaitFor(10);
    if (Terminated())
      return false;
  }
  Interval = Settings->PingInterval();
  Settings->Unlock();
  return true;
}

void TUptimeMonitor::ProtectedExecute() {
  const std::vector<TIPv4Address> TargetsV4 = PingTargetsV4();
  const std::vector<TIPv6Address> TargetsV6 = PingTargetsV6();
  FLastTime = -1;
  while (!Terminated()) {
    int32_t Interval;
    if (!ReadPingInterval(Interval))
      break;
    // The settings keep the interval within 1 to 2147483 seconds.
    const int64_t Period = static_cast<int64_t>(Interval) * 1000;

    // The period is kept on the steady clock; the moments of the batch are
    // read from the clocks the rows and rules use, local and monotonic.
    auto Start = std::chrono::steady_clock::now();
    const TDateTime BatchStart = Now();
    const long long BatchStartMonotonic = MonotonicMSecs();
    TDateTime FirstAnswer = 0;
    long long FirstAnswerMonotonic = 0;
    int Replies = 0;
    int Requests = 0;
    double Best = NoReply;
    auto Count = [&](bool Answered, double RoundTrip) {
      ++Requests;
      if (!Answered)
        return;
      if (Replies++ == 0) {
        FirstAnswer = Now();
        FirstAnswerMonotonic = MonotonicMSecs();
      }
      Best = std::min(Best, RoundTrip);
    };
    for (TIPv4Address Target : TargetsV4) {
      if (Terminated())
        break;
      double RoundTrip = 0;
      bool Answered = PingV4Precise(Target, PingTimeout, RoundTrip, FEchoSockets);
      Count(Answered, RoundTrip);
    }
    for (const TIPv6Address &Target : TargetsV6) {
      if (Terminated())
        break;
      double RoundTrip = 0;
      bool Answered = PingV6Precise(Target, PingTimeout, RoundTrip, FEchoSockets);
      Count(Answered, RoundTrip);
    }
    // A stop before the batch's first request leaves nothing to store: no
    // request went out, so none was lost.
    if (Requests == 0 && Terminated())
      break;
    auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - Start)
                       .count();

    if (Replies == 0) {
      Store([this] { AddLostPing(); });
      AlertBuffers().AddFailedPing();
    } else {
      // The jitter from the round trips with their fractions, so that it is
      // made whole once, like the round trip.
      const double Jitter = FLastTime < 0 ? 0 : std::fabs(Best - FLastTime);
      FLastTime = Best;
      Store([this, Best, Jitter] { AddPingResult(Best, Jitter); });
      // Stored first, so that a reader that takes this batch's round trip
      // and then the stored totals finds the batch among them.
      {
        std::lock_guard<std::mutex> Guard(FLastAnswerLock);
        FLastAnswer = TAnsweredBatch{Best, Jitter};
      }
      AlertBuffers().AddSuccessfulPing(WholeMilliseconds(Best));
    }

    // An outage begins with the first batch that nobody answered, when its
    // first request went out, and ends with the first answer after it.
    if (Replies > 0 && FConnState != TConnState::csUp) {
      if (FConnState == TConnState::csDown)
        ConnStateChanged(TConnState::csUp, FirstAnswer, FirstAnswerMonotonic);
      FConnState = TConnState::csUp;
      FChangeMonotonic = FirstAnswerMonotonic;
      FChangeTime = FirstAnswer;
    } else if (Replies == 0 && FConnState != TConnState::csDown) {
      FConnState = TConnState::csDown;
      FChangeMonotonic = BatchStartMonotonic;
      FChangeTime = BatchStart;
    }

    if (Elapsed < Period)
      FShutdown.WaitFor(static_cast<uint32_t>(Period - Elapsed));
  }
}

template <class TStep> bool TUptimeMonitor::Store(TStep Step) {
  try {
    Step();
  } catch (const ESQLiteException &E) {
    if (!IsStorageFailure(E))
      throw;
    if (!FRefused)
      TLogger::ErrorFmt("Storing probe results failed: %s", E.Message().c_str());
    FRefused = true;
    return false;
  }
  FRefused = false;
  return true;
}

std::optional<TUptimeMonitor::TAnsweredBatch> TUptimeMonitor::LastAnswer() const {
  std::lock_guard<std::mutex> Guard(FLastAnswerLock);
  return FLastAnswer;
}

void TUptimeMonitor::AddPingResult(double Best, double Jitter) {
  TDBLock Guard(*Database);
  static const std::string SQL =
      SQLLines({"INSERT INTO UPTIME (", "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT",
                ") VALUES (", ":DAY, :HOUR, :BEST_PING, :PING_TOTAL, :DIFF_TOTAL, 1)",
                "ON CONFLICT(DAY, HOUR) DO UPDATE SET",
                "BEST_PING = MIN(BEST_PING, excluded.BEST_PING),",
                "PING_TOTAL = PING_TOTAL + excluded.PING_TOTAL,",
                "DIFF_TOTAL = DIFF_TOTAL + excluded.DIFF_TOTAL,", "PING_COUNT = PING_COUNT + 1"});
  TQueryGuard Query(*Database, SQL, true);
  BindDayAndHour();
  Database->SetParamByNameAsInt("BEST_PING", WholeMilliseconds(Best));
  Database->SetParamByNameAsInt("PING_TOTAL", WholeMilliseconds(Best));
  Database->SetParamByNameAsInt("DIFF_TOTAL", WholeMilliseconds(Jitter));
  Database->Exec();
  Database->Totals().AddBatch(false);
}

void TUptimeMonitor::AddLostPing() {
  TDBLock Guard(*Database);
  static const std::string SQL =
      SQLLines({"INSERT INTO UPTIME (",
                "DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT, LOST_COUNT", ") VALUES (",
                ":DAY, :HOUR, :BEST_PING, 0, 0, 0, 1)", "ON CONFLICT(DAY, HOUR) DO UPDATE SET",
                "LOST_COUNT = LOST_COUNT + 1"});
  TQueryGuard Query(*Database, SQL, true);
  BindDayAndHour();
  Database->SetParamByNameAsInt("BEST_PING", NoReply);
  Database->Exec();
  Database->Totals().AddBatch(true);
}

void TUptimeMonitor::ConnStateChanged(TConnState NewState, TDateTime Back,
                                      long long BackMonotonic) {
  if (NewState != TConnState::csUp)
    return;
  const TDateTime Down = FChangeTime;
  // From the monotonic clock: the local clock may have been set back
  // (daylight saving's end) or forward meanwhile.
  const long long Seconds = MonotonicSecondsBetween(FChangeMonotonic, BackMonotonic);
  // The rules fire also when the outage's row cannot be stored.
  Store([&] {
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database, "INSERT OR IGNORE INTO DOWNTIME (DAY, STARTED, DURATION) "
                                 "VALUES (:DAY, :STARTED, :DURATION)");
    Database->SetParamByNameAsDate("DAY", Down);
    // The whole date-time is bound, so an outage that began exactly at
    // midnight stores "00:00:00": only a zero date-time would bind NULL,
    // which STARTED refuses and INSERT OR IGNORE would drop silently.
    Database->SetParamByNameAsTime("STARTED", Down);
    Database->SetParamByNameAsInt("DURATION", static_cast<int>(Seconds));
    Database->Exec();
    if (Database->RowsAffected() == 1)
      Database->Totals().AddOutage(Seconds);
  });
  FireDowntimeRules(Back, BackMonotonic, Seconds);
}

void TUptimeMonitor::FireDowntimeRules(TDateTime Back, long long BackMonotonic,
                                       long long Seconds) {
  TAlertList &Rules = AlertList();
  TLockGuard<TAlertList> Guard(Rules);
  for (const auto &Rule : Rules) {
    if (Rule->AlertType() != atDowntime || Seconds <= Rule->Downtime().Downtime())
      continue;
    // The two items only describe the outage; they never enter the buffers.
    TPingBufferItem WentDown(NoReply);
    WentDown.SetTime(FChangeTime, FChangeMonotonic);
    TPingBufferItem CameBack(NoReply);
    CameBack.SetTime(Back, BackMonotonic);
    AlertBuffers().ExecuteAlert(*Rule, {&WentDown, &CameBack}, true);
  }
}
