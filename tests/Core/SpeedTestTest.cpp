#include "Core/Speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/SpeedPeer.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int64_t MiB = 1048576;

int64_t MsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// Waits until Condition holds; false when Seconds passed first.
template <class F> bool WaitUntil(F Condition, int Seconds) {
  auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
  while (!Condition()) {
    if (TClock::now() > Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Tests that need the network of their own skip without root.
#define SKIP_WITHOUT_NAMESPACES()                                                                  \
  if (std::string Why = NetNsUnavailableReason(); !Why.empty())                                    \
  GTEST_SKIP() << Why

} // namespace

// ---------------------------------------------------------------------------
// Pieces without a network

class SpeedTestTest : public ::testing::Test {};

TEST_F(SpeedTestTest, NullStreamKeepsItsSizeWhileReading) {
  TNullStream Stream;
  EXPECT_EQ(Stream.Size(), 0);
  Stream.SetSize(10);
  char Buffer[16];
  memset(Buffer, 'x', sizeof(Buffer));
  EXPECT_EQ(Stream.Read(Buffer, 4), 4);
  EXPECT_EQ(Stream.Size(), 10);
  EXPECT_EQ(Stream.Position(), 4);
  // Past the size it still fills everything it is asked for with zeros.
  EXPECT_EQ(Stream.Read(Buffer, 16), 16);
  EXPECT_EQ(std::string(Buffer, 16), std::string(16, '\0'));
  EXPECT_EQ(Stream.Size(), 10);
  EXPECT_EQ(Stream.Position(), 20);
}

TEST_F(SpeedTestTest, NullStreamGrowsWhenWrittenPastItsSize) {
  TNullStream Stream;
  Stream.SetSize(10);
  const char Data[12] = "abcdefghijk";
  EXPECT_EQ(Stream.Write(Data, 8), 8);
  EXPECT_EQ(Stream.Size(), 10);
  EXPECT_EQ(Stream.Write(Data, 4), 4);
  EXPECT_EQ(Stream.Size(), 12);
  EXPECT_EQ(Stream.Position(), 12);
  // Setting the size leaves the position alone.
  Stream.SetSize(3);
  EXPECT_EQ(Stream.Position(), 12);
}

TEST_F(SpeedTestTest, NullStreamSeeksOnlyByZero) {
  TNullStream Stream;
  char Buffer[5];
  Stream.Read(Buffer, 5);
  for (TSeekOrigin Origin : {soBeginning, soCurrent, soEnd}) {
    EXPECT_EQ(Stream.Seek(0, Origin), 5);
    for (int64_t Offset : {int64_t(1), int64_t(-5)}) {
      try {
        Stream.Seek(Offset, Origin);
        ADD_FAILURE() << "seeking by " << Offset << " did not raise";
      } catch (const EInvalidOperation &E) {
        EXPECT_EQ(E.Message(), "Seeking NULL stream");
      }
    }
  }
  EXPECT_EQ(Stream.Position(), 5);
}

TEST_F(SpeedTestTest, SpeedDataGivesLargestAndTruncatedAverage) {
  struct TCase {
    std::vector<int64_t> Buckets;
    TSpeedItem Expected;
  } Cases[] = {
      {{}, {0, 0}},
      {{100, 300, 200}, {300, 200}},
      {{1, 1, 2}, {2, 1}},
      {{5000000000LL, 7000000000LL}, {7000000000LL, 6000000000LL}},
  };
  for (const TCase &Case : Cases) {
    TSpeedTest::TSpeedData Data;
    // Seconds without a bucket do not count.
    int64_t Second = 0;
    for (int64_t Bytes : Case.Buckets)
      Data[Second += 2] = Bytes;
    EXPECT_EQ(Data.GetSpeedItem(), Case.Expected) << Case.Buckets.size() << " buckets";
  }
}

TEST_F(SpeedTestTest, RescaledSpeedDataKeepsItsShapeAndAddsUpToTheTotal) {
  struct TCase {
    std::map<int64_t, int64_t> Buckets;
    int64_t Total;
    std::map<int64_t, int64_t> Expected;
  } Cases[] = {
      // Segments per second become bytes; the rounding of one second never
      // carries into the next, and the last ends exactly at the total.
      {{{0, 854}, {1, 812}, {2, 844}}, 3000000, {{0, 1020717}, {1, 970518}, {2, 1008765}}},
      {{{0, 1}, {1, 1}, {2, 1}}, 100, {{0, 33}, {1, 33}, {2, 34}}},
      // A second whose share comes to nothing goes, as one without a bucket.
      {{{0, 1}, {5, 1000}}, 100, {{5, 100}}},
      // Counts whose product with the total passes 64 bits.
      {{{0, 3000000000LL}, {1, 1000000000LL}}, 8000000000LL,
       {{0, 6000000000LL}, {1, 2000000000LL}}},
      // Nothing to scale.
      {{}, 100, {}},
      {{{3, 0}}, 100, {{3, 0}}},
  };
  for (const TCase &Case : Cases) {
    TSpeedTest::TSpeedData Data;
    Data.insert(Case.Buckets.begin(), Case.Buckets.end());
    Data.Rescale(Case.Total);
    const std::map<int64_t, int64_t> &Buckets = Data;
    EXPECT_EQ(Buckets, Case.Expected)
        << Case.Buckets.size() << " buckets to " << Case.Total;
  }
}

TEST_F(SpeedTestTest, SpeedItemsDifferWhenEitherFieldDiffers) {
  EXPECT_FALSE((TSpeedItem{1, 2} != TSpeedItem{1, 2}));
  EXPECT_TRUE((TSpeedItem{1, 2} != TSpeedItem{1, 3}));
  EXPECT_TRUE((TSpeedItem{0, 2} != TSpeedItem{1, 2}));
}

TEST_F(SpeedTestTest, IdleThreadStartsIdleAndEndsWhenFreed) {
  std::unique_ptr<TSpeedTest> Test = NewThread<TSpeedTest>();
  EXPECT_EQ(Test->TestState(), tsIdle);
  Test.reset();
}

// ---------------------------------------------------------------------------
// Against a peer of the test's own, over a rate-limited network

namespace {

// What a child process in the client namespace saw of the service.
struct TOutcome {
  int64_t SpeedRows = 0;  // SPEED rows written
  TSpeedItem RowUpload;   // MAX_OUT, AVG_OUT of the newest row
  TSpeedItem RowDownload; // MAX_IN, AVG_IN of the newest row
  int Reported = 0;       // tests handed to the alert buffers
  int RuleFired = 0;      // times the upload rule fired
  TTestState FinalState = tsIdle;
  TTestState StateAfterRun = tsIdle; // read at once after the first Run
  int64_t StopMs = -1; // how long switching speed tests off took
  bool Freed = false;  // the global was empty afterwards
  int StoreRefusals = 0; // "Storing speed results failed" rows in the log
  int FailedLines = 0;   // "Speed test failed: ..." rows in the log
  char FailedLine[256] = {}; // the last of them
};

// An upload rule that fires on every successful test (no line here comes
// near 1000 Mbit/s) and never on a failed one. Its program does not exist,
// so each firing leaves one warning in the log, at once.
const char RuleProgram[] = "/nonexistent/speed-rule";

void ArmUploadRule() {
  auto Rule = std::make_unique<TAlertItem>();
  Rule->SetAlertType(atUpload);
  Rule->Upload().SetCount(1);
  Rule->Upload().SetSpeed(1000);
  Rule->Execute().SetEnabled(true);
  Rule->Execute().SetFileName(RuleProgram);
  TLockGuard<TAlertList> Guard(AlertList());
  AlertList().Clear();
  AlertList().Add(std::move(Rule));
}

// Waits until Count tests more than Before have been reported.
void WaitForReports(int Before, int Count) {
  if (!WaitUntil([&] { return AlertBuffers().SpeedItemCount() >= Before + Count; }, 90))
    throw std::runtime_error("the speed tests were not reported");
}

// Waits until the test in progress is in State.
void WaitForState(TTestState State) {
  if (!WaitUntil([&] { return SpeedTest->TestState() == State; }, 30))
    throw std::runtime_error("the speed test never reached state " + std::to_string(State));
}

void RunOneTest(TOutcome &, int Before) {
  SpeedTest->Run();
  WaitForReports(Before, 1);
}

// The method and the status of each request the peer answered.
std::vector<std::string> MethodsAndStatus(const std::vector<std::string> &Requests) {
  std::vector<std::string> Result;
  for (const std::string &Line : Requests)
    Result.push_back(Line.substr(0, Line.find(' ')) + Line.substr(Line.rfind(' ')));
  return Result;
}

// The size asked for by each request: the upload's body or the "bytes" of
// the download.
std::vector<int64_t> Sizes(const std::vector<std::string> &Requests) {
  std::vector<int64_t> Result;
  for (const std::string &Line : Requests) {
    size_t Bytes = Line.find("&bytes=");
    if (Bytes != std::string::npos) {
      Result.push_back(atoll(Line.c_str() + Bytes + 7));
    } else {
      size_t Last = Line.rfind(' '), Before = Line.rfind(' ', Last - 1);
      Result.push_back(atoll(Line.c_str() + Before + 1));
    }
  }
  return Result;
}

} // namespace

class SpeedTestNetTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (NetNsUnavailableReason().empty())
      Net = std::make_unique<TSpeedPeerNet>();
  }

  // Runs Body(Outcome, reports before) in a child process inside the client
  // namespace, with the service's database, logger and settings on a fresh
  // file, the peer as the speed-test service (and its certificate as the
  // only authority), Schedule for new speed tests and the upload rule armed.
  // Speed tests are switched on (ApplyCommonParams) before Body and off
  // after it.
  template <class F> TOutcome InClient(const TSpeedTestSchedule &Schedule, F Body) {
    return Net->Client().Call([&] {
      ServiceConfig.SpeedTestUrl = Net->Url();
      ServiceConfig.SpeedTestCAFile = Net->CAFile();
      TSpeedTest::DefaultSchedule = Schedule;
      TServiceGlobals Globals;
      ArmUploadRule();
      Settings->SetUptimeEnabled(false);
      Settings->SetSpeedEnabled(true);
      Settings->ApplyCommonParams();
      const int Before = AlertBuffers().SpeedItemCount();
      TOutcome Outcome;
      Body(Outcome, Before);
      // A test's report is counted just before its thread goes back to idle
      // (and trims its heap), so the state is read once that has happened,
      // or after a margin that only a thread stuck in a test exceeds.
      if (SpeedTest) {
        WaitUntil([] { return SpeedTest->TestState() == tsIdle; }, 30);
        Outcome.FinalState = SpeedTest->TestState();
      }
      Settings->SetSpeedEnabled(false);
      Settings->ApplyCommonParams();
      Outcome.Reported = AlertBuffers().SpeedItemCount() - Before;
      Logger->Flush();
      Outcome.RuleFired = atoi(Globals
                                   .Scalar(std::string("SELECT COUNT(*) FROM EVENT WHERE "
                                                       "MESSAGE_TEXT LIKE 'Failed to run ") +
                                           RuleProgram + "%'")
                                   .c_str());
      Outcome.SpeedRows = atoll(Globals.Scalar("SELECT COUNT(*) FROM SPEED").c_str());
      auto Newest = [&](const char *Column) {
        return atoll(
            Globals.Scalar(std::string("SELECT ") + Column + " FROM SPEED ORDER BY TIMESTAMP DESC")
                .c_str());
      };
      Outcome.RowUpload = {Newest("MAX_OUT"), Newest("AVG_OUT")};
      Outcome.RowDownload = {Newest("MAX_IN"), Newest("AVG_IN")};
      return Outcome;
    });
  }

  std::unique_ptr<TSpeedPeerNet> Net;
};

TEST_F(SpeedTestNetTest, MeasuresARateLimitedLinkInBothDirections) {
  SKIP_WITHOUT_NAMESPACES();
  // An asymmetric line, as many are, so that the directions cannot be taken
  // for each other: 20 Mbit/s up, 25 Mbit/s down (in bytes per second).
  constexpr int64_t UpLimit = 2500000, DownLimit = 3125000;
  Net->LimitUpload(20);
  Net->LimitDownload(25);
  // A server that takes 700 ms to begin its handshake, as a distant or busy
  // one may (and a loaded machine does): the set-up before the first byte
  // is no part of the line's rate, so it costs the average nothing.
  Net->StartPeer(200, 200, TSpeedPeerStall::None, 700);
  // One transfer of 12 MiB per direction (about 5 s up, 4 s down) lasts
  // long enough to end each direction after its first request.
  TOutcome Outcome = InClient({2000, 6 * MiB, 524288000, 1000}, RunOneTest);

  EXPECT_EQ(Outcome.Reported, 1);
  EXPECT_EQ(Outcome.RuleFired, 1);
  ASSERT_EQ(Outcome.SpeedRows, 1);
  EXPECT_NEAR(double(Outcome.RowUpload.Avg), double(UpLimit), UpLimit * 0.10);
  EXPECT_NEAR(double(Outcome.RowDownload.Avg), double(DownLimit), DownLimit * 0.10);
  EXPECT_NEAR(double(Outcome.RowDownload.Max), double(DownLimit), DownLimit * 0.10);
  EXPECT_NEAR(double(Outcome.RowUpload.Max), double(UpLimit), UpLimit * 0.10);
  EXPECT_GE(Outcome.RowUpload.Max, Outcome.RowUpload.Avg);

  std::vector<std::string> Requests = Net->Requests();
  ASSERT_EQ(Requests.size(), 2u);
  const std::string Up = "POST /__up?measId=", Down = "GET /__down?measId=";
  EXPECT_EQ(Requests[0].compare(0, Up.size(), Up), 0) << Requests[0];
  EXPECT_EQ(Requests[1].compare(0, Down.size(), Down), 0) << Requests[1];
  for (const std::string &Request : Requests)
    EXPECT_NE(Request.find(" " + Net->Url() + " 12582912 200"), std::string::npos) << Request;
  EXPECT_EQ(Sizes(Requests), (std::vector<int64_t>{12 * MiB, 12 * MiB}));
}

TEST_F(SpeedTestNetTest, UploadCountsWhatCrossedTheLineNotTheSendBuffer) {
  SKIP_WITHOUT_NAMESPACES();
  // Ordinary frames on a slow line, and a client whose socket buffers start
  // at 4 MB and may grow to 32 MB: the buffer swallows more than three
  // seconds of the line at once and drains after the last write.
  Net = std::make_unique<TSpeedPeerNet>(1500);
  Net->Client().SetSysctl("net.ipv4.tcp_wmem", "4096 4194304 33554432");
  constexpr int64_t UpLimit = 1250000; // 10 Mbit/s in bytes per second
  Net->LimitUpload(10);
  Net->LimitDownload(100);
  Net->StartPeer();
  // One upload of 6 MiB (about 5 s) ends that direction.
  TOutcome Outcome = InClient({2000, 3 * MiB, 524288000, 100}, RunOneTest);

  ASSERT_EQ(Outcome.SpeedRows, 1);
  std::vector<int64_t> Transfers = Sizes(Net->Requests());
  ASSERT_FALSE(Transfers.empty());
  EXPECT_EQ(Transfers.front(), 6 * MiB);
  // No second carries more than the line's rate and its 32 KB bucket, and
  // the headers of TCP, IP and Ethernet take about 4% of that; the few
  // percent left cover where a second's boundary falls between readings.
  EXPECT_LE(Outcome.RowUpload.Max, UpLimit * 105 / 100);
  EXPECT_LE(Outcome.RowUpload.Avg, Outcome.RowUpload.Max);
  // A slow start and a busy machine may cost the average, never add to it.
  EXPECT_GE(Outcome.RowUpload.Avg, UpLimit * 75 / 100);
}

TEST_F(SpeedTestNetTest, DownloadCountsWhatArrivedNotWhatALossHeldBack) {
  SKIP_WITHOUT_NAMESPACES();
  // Ordinary frames on a slow line whose queue holds 100 ms: the peer's
  // slow start overruns it early and segments are lost. The client's system
  // holds what arrives behind a lost segment until its repair comes and
  // then delivers it all at once, so counting delivered bytes gives the
  // second in which the repair came more than the line can carry.
  Net = std::make_unique<TSpeedPeerNet>(1500);
  Net->LimitDownload(10);
  Net->LimitUpload(20);
  Net->StartPeer();
  // One transfer of 6 MiB ends each direction (about 5 s down, 3 s up).
  TOutcome Outcome = InClient({2000, 3 * MiB, 524288000, 100}, RunOneTest);

  ASSERT_EQ(Outcome.SpeedRows, 1);
  std::vector<int64_t> Transfers = Sizes(Net->Requests());
  ASSERT_FALSE(Transfers.empty());
  EXPECT_EQ(Transfers.back(), 6 * MiB);
  // The most the line carries in a second: its rate and its bucket, of
  // which TCP's payload is 1448 bytes in each 1514-byte frame. A second
  // counted by arrival stays within a couple of percent of it; one counted
  // by delivery lies several percent above it after a loss.
  constexpr int64_t DownLimit = 1250000; // 10 Mbit/s in bytes per second
  const int64_t Ceiling = (DownLimit + TSpeedPeerNet::BucketBytes(10)) * 1448 / 1514;
  EXPECT_LE(Outcome.RowDownload.Max, Ceiling * 102 / 100);
  EXPECT_LE(Outcome.RowDownload.Avg, Outcome.RowDownload.Max);
  // The losses and a busy machine may cost the average, never add to it.
  EXPECT_GE(Outcome.RowDownload.Avg, DownLimit * 75 / 100);
}

TEST_F(SpeedTestNetTest, RefusedTransferFailsItsDirection) {
  SKIP_WITHOUT_NAMESPACES();
  struct TCase {
    int DownStatus, UpStatus;
    std::vector<std::string> Answered; // method and status of each request
  } Cases[] = {
      // A refused download after a good upload fails the whole test.
      {429, 200, {"POST 200", "GET 429"}},
      // A refused upload fails the test; no download is tried.
      {200, 500, {"POST 500"}},
  };
  Net->LimitUpload(40);
  Net->LimitDownload(40);
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "down " << Case.DownStatus << ", up " << Case.UpStatus);
    Net->StartPeer(Case.DownStatus, Case.UpStatus);
    // 8 MiB per transfer, about 1.7 s: one request per direction.
    TOutcome Outcome = InClient({1000, 4 * MiB, 524288000, 1000}, RunOneTest);
    EXPECT_EQ(Outcome.Reported, 1);
    EXPECT_EQ(Outcome.RuleFired, 0);
    EXPECT_EQ(Outcome.SpeedRows, 0);
    EXPECT_EQ(Outcome.FinalState, tsIdle);
    EXPECT_EQ(MethodsAndStatus(Net->Requests()), Case.Answered);
  }
}

TEST_F(SpeedTestNetTest, RunsDuringATestStartExactlyOneMore) {
  SKIP_WITHOUT_NAMESPACES();
  Net->LimitUpload(20);
  Net->LimitDownload(20);
  Net->StartPeer();
  // No transfer lasts long enough to end a direction early, so each runs up
  // to the largest size: 2 MiB, then 3 MiB (about 0.8 s and 1.3 s).
  TOutcome Outcome = InClient({60000, 1 * MiB, 3 * MiB, 100}, [](TOutcome &Outcome, int Before) {
    SpeedTest->Run();
    Outcome.StateAfterRun = SpeedTest->TestState();
    WaitForState(tsUpload);
    for (int I = 0; I < 3; ++I)
      SpeedTest->Run();
    WaitForReports(Before, 2);
    // A third test would have begun by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });

  EXPECT_EQ(Outcome.StateAfterRun, tsUpload); // the idle thread took it before Run returned
  EXPECT_EQ(Outcome.Reported, 2);
  EXPECT_EQ(Outcome.RuleFired, 2);
  EXPECT_EQ(Outcome.SpeedRows, 2);
  EXPECT_EQ(Outcome.FinalState, tsIdle);
  std::vector<std::string> Requests = Net->Requests();
  std::vector<std::string> OneTest{"POST 200", "POST 200", "GET 200", "GET 200"};
  std::vector<std::string> TwoTests = OneTest;
  TwoTests.insert(TwoTests.end(), OneTest.begin(), OneTest.end());
  EXPECT_EQ(MethodsAndStatus(Requests), TwoTests);
  std::vector<int64_t> TestSizes{2 * MiB, 3 * MiB, 2 * MiB, 3 * MiB};
  std::vector<int64_t> Expected = TestSizes;
  Expected.insert(Expected.end(), TestSizes.begin(), TestSizes.end());
  EXPECT_EQ(Sizes(Requests), Expected);
}

TEST_F(SpeedTestNetTest, SwitchingOffEndsATransferPromptly) {
  SKIP_WITHOUT_NAMESPACES();
  struct TCase {
    TTestState Phase;
    int UpMbit, DownMbit;
    size_t Answered; // requests the peer completed
  } Cases[] = {
      // The slow direction's 16 MiB would take about 27 s.
      {tsUpload, 5, 40, 0},
      {tsDownload, 40, 5, 1},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(testing::Message()
                 << "during " << (Case.Phase == tsUpload ? "upload" : "download"));
    Net->LimitUpload(Case.UpMbit);
    Net->LimitDownload(Case.DownMbit);
    Net->StartPeer();
    TOutcome Outcome = InClient({2000, 8 * MiB, 524288000, 1000}, [&](TOutcome &Outcome, int) {
      SpeedTest->Run();
      WaitForState(Case.Phase);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto Start = TClock::now();
      Settings->SetSpeedEnabled(false);
      Settings->ApplyCommonParams();
      Outcome.StopMs = MsSince(Start);
      Outcome.Freed = !SpeedTest;
    });
    EXPECT_TRUE(Outcome.Freed);
    // The slow direction would take about 27 s more; a loaded machine
    // may take a few seconds to switch off.
    EXPECT_LE(Outcome.StopMs, 10000) << "the transfer was not aborted";
    EXPECT_EQ(Outcome.Reported, 1);
    EXPECT_EQ(Outcome.RuleFired, 0);
    EXPECT_EQ(Outcome.SpeedRows, 0);
    EXPECT_EQ(Net->Requests().size(), Case.Answered);
  }
}

TEST_F(SpeedTestNetTest, ResultTheDatabaseRefusesCostsTheRowNotTheThread) {
  SKIP_WITHOUT_NAMESPACES();
  Net->LimitUpload(40);
  Net->LimitDownload(40);
  Net->StartPeer();
  auto QueryOnly = [](bool On) {
    TDBLock Guard(*Database);
    Database->ExecSQL(On ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
  };
  TOutcome Outcome = InClient({1000, 2 * MiB, 524288000, 100}, [&](TOutcome &O, int Before) {
    QueryOnly(true); // every write now fails as on a read-only file
    RunOneTest(O, Before);
    RunOneTest(O, Before + 1);
    QueryOnly(false);
    Logger->Flush();
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database, "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE "
                                 "'Storing speed results failed: %'");
    Database->Next();
    O.StoreRefusals = Database->GetFieldAsInt(0);
  });
  EXPECT_EQ(Outcome.Reported, 2) << "the thread went on after the refused row";
  EXPECT_EQ(Outcome.SpeedRows, 0);
  EXPECT_EQ(Outcome.StoreRefusals, 1) << "logged once per run of refusals";
}

struct TStallCase {
  const char *Name;
  TSpeedPeerStall Stall;
  const char *Line; // the log line of each test; %s: the peer's address
};

void PrintTo(const TStallCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class SpeedTestStallTest : public SpeedTestNetTest,
                           public ::testing::WithParamInterface<TStallCase> {};

TEST_P(SpeedTestStallTest, FailsTheTestWithALineAndTheNextTestRuns) {
  SKIP_WITHOUT_NAMESPACES();
  const TStallCase &Case = GetParam();
  // A transfer gives up on its connection after 2 s, and on a transfer that
  // moves less than 1000 bytes a second for 2 s (libcurl takes the rate over
  // the last five seconds or so: a stall after a burst is seen later).
  TScopedEnv Timeouts("TRV_TRANSFER_TIMEOUTS", "2,2,5");
  Net->LimitUpload(10);
  Net->LimitDownload(40);
  Net->StartPeer(200, 200, Case.Stall);
  // A 2 MiB upload (about 1.7 s, so with a whole second to measure) ends
  // its direction.
  TOutcome Outcome = InClient({500, 1 * MiB, 524288000, 100}, [](TOutcome &O, int Before) {
    RunOneTest(O, Before);
    RunOneTest(O, Before + 1); // the next test runs as well
    Logger->Flush();
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database, "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE "
                                 "'Speed test failed: %' ORDER BY ID");
    while (Database->Next()) {
      ++O.FailedLines;
      snprintf(O.FailedLine, sizeof O.FailedLine, "%s", Database->GetFieldAsString(0).c_str());
    }
  });
  EXPECT_EQ(Outcome.Reported, 2);
  EXPECT_EQ(Outcome.RuleFired, 0);
  EXPECT_EQ(Outcome.SpeedRows, 0);
  EXPECT_EQ(Outcome.FinalState, tsIdle);
  EXPECT_EQ(Outcome.FailedLines, 2);
  EXPECT_EQ(Outcome.FailedLine, Format(Case.Line, Net->Url().c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, SpeedTestStallTest,
    ::testing::Values(
        TStallCase{"NeverAnswers", TSpeedPeerStall::Accept,
                   "Speed test failed: The upload could not connect to %s within 2 s"},
        TStallCase{"StopsMidway", TSpeedPeerStall::Midway,
                   "Speed test failed: The download moved less than 1000 bytes a second for 2 s"},
        // Faster than that, but never done: the first transfer of a plan
        // whose transfers end a direction after 500 ms may last 30 times
        // that, and the time to connect.
        TStallCase{"Trickles", TSpeedPeerStall::Trickle,
                   "Speed test failed: The download did not end within 17 s"}),
    [](const auto &Info) { return std::string(Info.param.Name); });
