// The uptime monitor on its own, in a forked child inside a network
// namespace of the test: the probe targets are the peer ends of three veth
// links to one peer namespace, whose echo requests are answered by a
// responder thread of the child (the kernel's own answers are switched off
// there), so that each batch's round trip is the delay the test chooses. A
// lost batch is made by taking the monitor's ends of the links down, which
// fails every request at once. The clocks are the test's own, local and
// monotonic, so that every batch lands in a known hour, an outage can begin
// at midnight, and the local clock can jump while the monotonic one goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/DateTime.h"
#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"
#include "support/EchoResponder.h"
#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The clock the monitor reads in these tests; set before the monitor starts.
// Each reading moves it on by TestClockStep.
std::atomic<TDateTime> TestClock{0};
std::atomic<TDateTime> TestClockStep{0};
TDateTime TestNow() {
  return TestClock.fetch_add(TestClockStep.load());
}
std::atomic<long long> TestMonotonicClock{0};
long long TestMonotonic() {
  return TestMonotonicClock.load();
}

// One UPTIME row.
struct TUptimeRow {
  int64_t Best, Total, Count, Diff, Lost;
};

// One batch of a scenario: answered after DelayMs, or lost; the clock reads
// At while it runs, the monotonic clock Monotonic ms (below 0: At in ms, so
// that both clocks go on together).
struct TBatch {
  bool Answered;
  int DelayMs;
  TDateTime At;
  long long Monotonic = -1;
};

constexpr int MaxBatches = 8;

// What a scenario leaves behind: the row of each batch's hour right after
// the batch, and the DOWNTIME table.
struct TScenarioResult {
  TUptimeRow After[MaxBatches];
  int64_t UptimeRows;
  int64_t DowntimeRows;
  char DowntimeDay[16];
  char DowntimeStarted[16];
  int64_t DowntimeDuration;
};

// The rows of UPTIME by their day and hour.
struct THourRows {
  int64_t Rows;
  char Day[16];
  int64_t Hour;
};

// What the termination test sees.
struct TTerminateResult {
  int64_t FreeMs;
  int RequestsV4, RequestsV6;
  TUptimeRow Row;
};

const TDateTime MidMorning = EncodeDateTime(2024, 5, 1, 10, 30, 0);

int HourOf(TDateTime At) {
  int H, N, S, Ms;
  DecodeTime(At, H, N, S, Ms);
  return H;
}

bool SameHour(TDateTime A, TDateTime B) {
  return DateOf(A) == DateOf(B) && HourOf(A) == HourOf(B);
}

int64_t ScalarInt(TServiceGlobals &Globals, const std::string &SQL) {
  std::string Text = Globals.Scalar(SQL);
  return Text.empty() ? 0 : std::stoll(Text);
}

TUptimeRow ReadRow(TDateTime At) {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database, "SELECT BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT "
                               "FROM UPTIME WHERE DAY = :DAY AND HOUR = :HOUR");
  Database->SetParamByNameAsDate("DAY", At);
  Database->SetParamByNameAsInt("HOUR", HourOf(At));
  TUptimeRow Row{};
  if (Database->Next())
    Row = {Database->GetFieldAsInt64(0), Database->GetFieldAsInt64(1), Database->GetFieldAsInt64(2),
           Database->GetFieldAsInt64(3), Database->GetFieldAsInt64(4)};
  return Row;
}

// Waits until Done() holds; throws with What after Seconds.
template <class F> void WaitUntil(F Done, const std::string &What, int Seconds = 20) {
  auto Deadline = steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (steady_clock::now() > Deadline)
      throw std::runtime_error("timed out waiting for " + What);
    std::this_thread::sleep_for(milliseconds(5));
  }
}

} // namespace

class UptimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string Why = NetNsUnavailableReason(); !Why.empty())
      GTEST_SKIP() << Why;
    FMonitorNs = std::make_unique<TNetNs>();
    FPeerNs = std::make_unique<TNetNs>();
    for (int I = 0; I < 3; ++I)
      FLinks.push_back(std::make_unique<TVethLink>(FMonitorNs.get(), FPeerNs.get()));
    // Only the responder answers in the peer's namespace.
    FPeerNs->SetSysctl("net.ipv4.icmp_echo_ignore_all", "1");
    FPeerNs->SetSysctl("net.ipv6.icmp.echo_ignore_all", "1");
  }

  // The monitor's side of every link up or down (down: requests fail at once).
  void SetLinksUp(bool Up) {
    for (auto &Link : FLinks)
      Link->SetUp(TLinkEnd::A, Up);
  }

  // Runs Body in a child inside the monitor's namespace with the service's
  // globals on a fresh database, a ping interval of 1 second, the peers as
  // the probe targets, the test clock at Start and a responder in the peer
  // namespace. The monitor is not started yet.
  template <class F> auto InMonitorNamespace(TDateTime Start, F Body) {
    return FMonitorNs->Call([&] {
      TServiceGlobals Globals;
      Settings->SetPingInterval(1);
      ServiceConfig.TargetsV4.clear();
      ServiceConfig.TargetsV6.clear();
      for (auto &Link : FLinks) {
        ServiceConfig.TargetsV4.push_back(Link->IPv4(TLinkEnd::B));
        ServiceConfig.TargetsV6.push_back(Link->IPv6(TLinkEnd::B));
      }
      TestClock = Start;
      TestClockStep = 0;
      TestMonotonicClock = std::llround(Start * MSecsPerDay);
      SetNowFunction(TestNow);
      SetMonotonicFunction(TestMonotonic);
      TEchoResponder Responder(*FPeerNs);
      auto Result = Body(Globals, Responder);
      FreeAndNil(UptimeMonitor);
      SetMonotonicFunction(nullptr);
      SetNowFunction(nullptr);
      return Result;
    });
  }

  // Runs the batches one by one: before each, sets the clock, the
  // responder's delay and the links for it; after it, records its hour's
  // row and waits until the connection state has followed. Setup runs in
  // the child before the monitor starts.
  TScenarioResult RunBatches(const std::vector<TBatch> &Batches,
                             const std::function<void()> &Setup = {}) {
    if (Batches.size() > MaxBatches)
      throw std::logic_error("too many batches");
    return InMonitorNamespace(
        Batches[0].At, [&](TServiceGlobals &Globals, TEchoResponder &Responder) {
          TScenarioResult Result{};
          bool LinksUp = true;
          if (Setup)
            Setup();
          for (size_t I = 0; I < Batches.size(); ++I) {
            const TBatch &Batch = Batches[I];
            TestClock = Batch.At;
            TestMonotonicClock =
                Batch.Monotonic >= 0 ? Batch.Monotonic : std::llround(Batch.At * MSecsPerDay);
            Responder.DelayMs = Batch.DelayMs;
            if (Batch.Answered != LinksUp)
              SetLinksUp(LinksUp = Batch.Answered);
            if (I == 0)
              UptimeMonitor = NewThread<TUptimeMonitor>();
            const std::string Name = "batch " + std::to_string(I + 1);
            WaitUntil(
                [&] {
                  return ScalarInt(Globals, "SELECT SUM(PING_COUNT + LOST_COUNT) FROM UPTIME") ==
                         static_cast<int64_t>(I + 1);
                },
                Name);
            Result.After[I] = ReadRow(Batch.At);
            const TUptimeRow Before =
                I > 0 && SameHour(Batches[I - 1].At, Batch.At) ? Result.After[I - 1] : TUptimeRow{};
            // The batch ran while the links were as this step set them; the
            // next step changes them only after this check.
            if ((Result.After[I].Count > Before.Count) != Batch.Answered)
              throw std::runtime_error(Name + " ran before the network was set up for it");
            const TConnState State = Batch.Answered ? TConnState::csUp : TConnState::csDown;
            WaitUntil([&] { return UptimeMonitor->ConnState() == State; },
                      "the connection state after " + Name);
            // The state is stored before its time: after a change, wait for the
            // time too, so that the next batch's clock cannot reach it.
            if (I == 0 || Batches[I - 1].Answered != Batch.Answered)
              WaitUntil([&] { return UptimeMonitor->ChangeTime() == Batch.At; },
                        "the change time after " + Name);
          }
          FreeAndNil(UptimeMonitor);
          Result.UptimeRows = ScalarInt(Globals, "SELECT COUNT(*) FROM UPTIME");
          Result.DowntimeRows = ScalarInt(Globals, "SELECT COUNT(*) FROM DOWNTIME");
          {
            TDBLock Guard(*Database);
            TQueryGuard Query(*Database, "SELECT DAY, STARTED, DURATION FROM DOWNTIME");
            if (Database->Next()) {
              snprintf(Result.DowntimeDay, sizeof(Result.DowntimeDay), "%s",
                       Database->GetFieldAsString(0).c_str());
              snprintf(Result.DowntimeStarted, sizeof(Result.DowntimeStarted), "%s",
                       Database->GetFieldAsString(1).c_str());
              Result.DowntimeDuration = Database->GetFieldAsInt64(2);
            }
          }
          return Result;
        });
  }

  // The round trip of batch I (from 0), taken from the growth of its row.
  static int64_t RoundTrip(const TScenarioResult &R, int I) {
    return R.After[I].Total - (I > 0 ? R.After[I - 1].Total : 0);
  }

  std::unique_ptr<TNetNs> FMonitorNs, FPeerNs;
  std::vector<std::unique_ptr<TVethLink>> FLinks;
};

TEST_F(UptimeTest, FirstSuccessHasNoJitterAndTheNextTheDifference) {
  TScenarioResult R = RunBatches({{true, 10, MidMorning}, {true, 60, MidMorning}});
  const int64_t First = RoundTrip(R, 0), Second = RoundTrip(R, 1);
  EXPECT_GE(First, 10);
  EXPECT_GE(Second, 60);
  EXPECT_EQ(R.After[0].Diff, 0);
  // The jitter is made whole from the fractional round trips, each round
  // trip on its own: they may differ by one.
  EXPECT_NEAR(R.After[1].Diff, std::llabs(Second - First), 1);
  EXPECT_GT(R.After[1].Diff, 0);
  EXPECT_EQ(R.UptimeRows, 1);
  EXPECT_EQ(R.DowntimeRows, 0);
}

TEST_F(UptimeTest, JitterAfterALossIsMeasuredAgainstTheSuccessBeforeIt) {
  TScenarioResult R =
      RunBatches({{true, 10, MidMorning}, {false, 0, MidMorning}, {true, 60, MidMorning}});
  const int64_t First = RoundTrip(R, 0), Third = RoundTrip(R, 2);
  EXPECT_EQ(RoundTrip(R, 1), 0);
  EXPECT_EQ(R.After[1].Diff, 0);
  EXPECT_NEAR(R.After[2].Diff, std::llabs(Third - First), 1);
  EXPECT_GT(R.After[2].Diff, 0);
}

TEST_F(UptimeTest, HourRowHoldsBestTotalAndCounts) {
  TScenarioResult R =
      RunBatches({{true, 60, MidMorning}, {true, 10, MidMorning}, {false, 0, MidMorning}});
  const int64_t First = RoundTrip(R, 0), Second = RoundTrip(R, 1);
  ASSERT_LT(Second, First);
  const TUptimeRow &Row = R.After[2];
  EXPECT_EQ(Row.Best, Second);
  EXPECT_EQ(Row.Total, First + Second);
  EXPECT_EQ(Row.Count, 2);
  EXPECT_NEAR(Row.Diff, First - Second, 1);
  EXPECT_EQ(Row.Lost, 1);
  EXPECT_EQ(R.UptimeRows, 1);
}

TEST_F(UptimeTest, HourOfOnlyLostBatchesHasNoBestPingUntilAnAnswer) {
  TScenarioResult R =
      RunBatches({{false, 0, MidMorning}, {false, 0, MidMorning}, {true, 10, MidMorning}});
  const TUptimeRow &Lost = R.After[1];
  EXPECT_EQ(Lost.Best, 2147483647);
  EXPECT_EQ(Lost.Total, 0);
  EXPECT_EQ(Lost.Count, 0);
  EXPECT_EQ(Lost.Diff, 0);
  EXPECT_EQ(Lost.Lost, 2);
  // The answer lowers BEST_PING through MIN and starts the jitter afresh.
  EXPECT_EQ(R.After[2].Best, RoundTrip(R, 2));
  EXPECT_EQ(R.After[2].Diff, 0);
  EXPECT_EQ(R.After[2].Lost, 2);
  // An outage that starts with the monitor is stored when it ends.
  EXPECT_EQ(R.DowntimeRows, 1);
}

TEST_F(UptimeTest, OutageBeginningAtMidnightIsStored) {
  const TDateTime Evening = EncodeDateTime(2024, 2, 29, 23, 59, 58);
  const TDateTime Midnight = EncodeDateTime(2024, 3, 1, 0, 0, 0);
  const TDateTime Back = EncodeDateTime(2024, 3, 1, 0, 0, 7);
  TScenarioResult R = RunBatches({{true, 10, Evening}, {false, 0, Midnight}, {true, 10, Back}});
  EXPECT_EQ(R.DowntimeRows, 1);
  EXPECT_STREQ(R.DowntimeDay, "2024-03-01");
  EXPECT_STREQ(R.DowntimeStarted, "00:00:00");
  EXPECT_EQ(R.DowntimeDuration, 7);
  // Each batch belongs to the hour in which it ended.
  EXPECT_EQ(R.UptimeRows, 2);
  EXPECT_EQ(R.After[0].Count, 1);
  EXPECT_EQ(R.After[2].Count, 1);
  EXPECT_EQ(R.After[2].Lost, 1);
}

// The local clock may jump during an outage (daylight saving) or an outage
// may last a fraction of a second beyond a rule's threshold. DURATION and
// the downtime rules' comparison come from the monotonic clock, in whole
// seconds with the part below a second dropped; STARTED is the local time
// at which the outage began.
TEST_F(UptimeTest, OutageIsMeasuredOnTheMonotonicClock) {
  struct TCase {
    const char *Name;
    long long DownUtc;    // when the outage begins, seconds since 1970 (UTC)
    long long OutageMs;   // how long it lasts
    const char *Day, *Started;
    int64_t Duration;
    int32_t RuleSeconds; // a downtime rule "more than RuleSeconds seconds"
    bool Fires;
  } const Cases[] = {
      // 2024-10-27 00:50 UTC is 02:50 summer time; 20 minutes later the local
      // clock reads 02:10 winter time.
      {"fall-back", 1729990200, 1200000, "2024-10-27", "02:50:00", 1200, 600, true},
      // 2024-03-31 00:50 UTC is 01:50 winter time; 20 minutes later the local
      // clock reads 03:10 summer time.
      {"spring-forward", 1711846200, 1200000, "2024-03-31", "01:50:00", 1200, 1800, false},
      {"60.5 seconds", 1714559400, 60500, "2024-05-01", "12:30:00", 60, 60, false},
      // Down for 95 s: a row of 95; a rule of 60 seconds fires, one of
      // exactly 95 does not.
      {"95 seconds, rule 60", 1714559400, 95000, "2024-05-01", "12:30:00", 95, 60, true},
      {"95 seconds, rule 95", 1714559400, 95000, "2024-05-01", "12:30:00", 95, 95, false},
  };
  // The child that runs the monitor reads the zone afresh; this process
  // reads it again once the zone is put back, so that later tests in it
  // see the machine's own.
  struct TZoneReread {
    ~TZoneReread() { tzset(); }
  } Reread;
  TScopedEnv Zone("TZ", "Europe/Berlin");
  tzset();
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    const std::string Fired = Dir.File("fired.txt");
    auto Rule = [&](int32_t Seconds, const std::string &Word) {
      auto Item = std::make_unique<TAlertItem>();
      Item->SetAlertType(atDowntime);
      Item->Downtime().SetDowntime(Seconds);
      Item->SendMail().SetEnabled(false);
      Item->Execute().SetEnabled(true);
      Item->Execute().SetFileName("/bin/sh -c 'echo " + Word + " >> \"$0\"' " + Fired);
      TLockGuard<TAlertList> Guard(AlertList());
      AlertList().Add(std::move(Item));
    };
    const long long Down = C.DownUtc * 1000, Back = Down + C.OutageMs;
    TScenarioResult R = RunBatches(
        {{true, 10, LocalDateTimeOf(C.DownUtc - 60), Down - 60000},
         {false, 0, LocalDateTimeOf(C.DownUtc), Down},
         {true, 10, LocalDateTimeOf(Back / 1000, static_cast<int>(Back % 1000)), Back}},
        [&] {
          Rule(C.RuleSeconds, "rule");
          Rule(INT32_MIN, "sentinel"); // fires for every outage, after the rule
        });
    EXPECT_EQ(R.DowntimeRows, 1);
    EXPECT_STREQ(R.DowntimeDay, C.Day);
    EXPECT_STREQ(R.DowntimeStarted, C.Started);
    EXPECT_EQ(R.DowntimeDuration, C.Duration);
    // The programs run side by side, so the rule's, though started first,
    // may write after the sentinel's: a rule that fires is waited for; one
    // that must not fire is given a moment after the sentinel.
    const auto Deadline = steady_clock::now() + std::chrono::seconds(10);
    auto Written = [&](const char *Word) {
      while (ReadFileBytes(Fired).find(Word) == std::string::npos && steady_clock::now() < Deadline)
        std::this_thread::sleep_for(milliseconds(10));
    };
    Written("sentinel");
    if (C.Fires)
      Written("rule");
    else
      std::this_thread::sleep_for(milliseconds(200));
    const std::string Programs = ReadFileBytes(Fired);
    EXPECT_NE(Programs.find("sentinel"), std::string::npos) << "no downtime rule fired";
    EXPECT_EQ(Programs.find("rule") != std::string::npos, C.Fires) << Programs;
  }
}

TEST_F(UptimeTest, DayAndHourOfABatchComeFromOneReadingOfTheClock) {
  // Every reading of the clock moves it on by 2 ms. The batch reads it at
  // its start and at its first answer, then for its day and hour 1 ms before
  // midnight: a day read before the hour would put the batch into hour 0 of
  // the day that ends, the hour a day earlier.
  const TDateTime JustBefore = EncodeDateTime(2024, 2, 29, 23, 59, 59, 995);
  THourRows R = InMonitorNamespace(JustBefore, [&](TServiceGlobals &Globals, TEchoResponder &) {
    TestClockStep = 2 / MSecsPerDay;
    UptimeMonitor = NewThread<TUptimeMonitor>();
    WaitUntil(
        [&] { return ScalarInt(Globals, "SELECT SUM(PING_COUNT + LOST_COUNT) FROM UPTIME") == 1; },
        "the first batch");
    FreeAndNil(UptimeMonitor);
    THourRows Result{};
    Result.Rows = ScalarInt(Globals, "SELECT COUNT(*) FROM UPTIME");
    snprintf(Result.Day, sizeof(Result.Day), "%s",
             Globals.Scalar("SELECT DAY FROM UPTIME").c_str());
    Result.Hour = ScalarInt(Globals, "SELECT HOUR FROM UPTIME");
    return Result;
  });
  EXPECT_EQ(R.Rows, 1);
  EXPECT_STREQ(R.Day, "2024-02-29");
  EXPECT_EQ(R.Hour, 23);
}

TEST_F(UptimeTest, TerminatingDuringABatchStopsAfterTheCurrentRequest) {
  // IPv4 targets answer at once; the IPv6 ones stay silent, so each of
  // their requests waits for the whole time-out of 1000 ms.
  TTerminateResult R =
      InMonitorNamespace(MidMorning, [&](TServiceGlobals &, TEchoResponder &Responder) {
        Responder.AnswerV6 = false;
        UptimeMonitor = NewThread<TUptimeMonitor>();
        WaitUntil([&] { return Responder.RequestsV6 >= 1; }, "the first IPv6 request");
        auto Start = steady_clock::now();
        FreeAndNil(UptimeMonitor);
        TTerminateResult Result{};
        Result.FreeMs =
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - Start).count();
        // Anything still on its way would arrive now.
        std::this_thread::sleep_for(milliseconds(200));
        Result.RequestsV4 = Responder.RequestsV4;
        Result.RequestsV6 = Responder.RequestsV6;
        Result.Row = ReadRow(MidMorning);
        return Result;
      });
  RecordProperty("FreeMs", static_cast<int>(R.FreeMs));
  EXPECT_EQ(R.RequestsV4, 3);
  EXPECT_EQ(R.RequestsV6, 1);
  // The rest of the batch would have taken two more time-outs.
  EXPECT_LT(R.FreeMs, 1900);
  // The cut batch is recorded with the answers it got.
  EXPECT_EQ(R.Row.Count, 1);
  EXPECT_EQ(R.Row.Lost, 0);
}

namespace {

struct TRefusalResult {
  int64_t StoredBefore, StoredAfter, RefusedBatches, ErrorRows;
  bool StillUp;
};

} // namespace

TEST_F(UptimeTest, DatabaseThatRefusesWritesIsLoggedOnceAndProbingGoesOn) {
  TRefusalResult R =
      InMonitorNamespace(MidMorning, [&](TServiceGlobals &Globals, TEchoResponder &Responder) {
        auto Stored = [&] {
          return ScalarInt(Globals, "SELECT SUM(PING_COUNT + LOST_COUNT) FROM UPTIME");
        };
        UptimeMonitor = NewThread<TUptimeMonitor>();
        WaitUntil([&] { return Stored() == 1; }, "the first batch");
        auto QueryOnly = [](bool On) { // writes fail as on a read-only file
          TDBLock Guard(*Database);
          Database->ExecSQL(On ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
        };
        QueryOnly(true);
        // Four batches go by, each with three IPv4 requests; the last may
        // store after the database takes writes again.
        const int Requests = Responder.RequestsV4;
        WaitUntil([&] { return Responder.RequestsV4 >= Requests + 12; }, "refused batches");
        TRefusalResult Result{};
        Result.StillUp = UptimeMonitor->ConnState() == TConnState::csUp;
        QueryOnly(false);
        Result.StoredBefore = Stored();
        WaitUntil([&] { return Stored() >= Result.StoredBefore + 2; }, "stored batches again");
        FreeAndNil(UptimeMonitor);
        Result.StoredAfter = Stored();
        Result.RefusedBatches = Responder.RequestsV4 / 3 - Result.StoredAfter;
        Logger->Flush();
        Result.ErrorRows = ScalarInt(
            Globals, "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 0 AND MESSAGE_TEXT = "
                     "'Storing probe results failed: Attempt to write a readonly database: "
                     "attempt to write a readonly database'");
        return Result;
      });
  EXPECT_EQ(R.StoredBefore, 1);
  EXPECT_GE(R.RefusedBatches, 2);
  EXPECT_GE(R.StoredAfter, 3);
  EXPECT_TRUE(R.StillUp);
  EXPECT_EQ(R.ErrorRows, 1);
}
