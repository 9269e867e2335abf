// Alert rules: storage under "json.alert", evaluation against the
// measurement buffers, and the actions of a fired rule. Mails are taken at
// the dispatcher's transport seam, so their content can be compared byte for
// byte; programs are really started.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/DateTime.h"
#include "Common/IPUtil.h"
#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ServiceGlobals.h"
#include "Core/Uptime.h"
#include "support/TempDir.h"

namespace {

// Subject of the marker mail that Drain queues; seeing it arrive last tells Drain that each mail
// queued before it has been handed over.
const char SentinelSubject[] = "sentinel";

// The mails that the dispatcher hands to its transport, in order.
class TMailSink {
public:
  // Appends under the lock and wakes Drain so that its wait checks again whether the sentinel has
  // arrived.
  void Add(const TMailMessage &Message) {
    std::lock_guard<std::mutex> Guard(FLock);
    FMails.push_back(Message);
    FChanged.notify_all();
  }
  // Queues a sentinel behind everything queued so far and waits until it
  // has gone out; returns (and forgets) the mails before it.
  std::vector<TMailMessage> Drain() {
    auto Sentinel = std::make_unique<TMailMessage>();
    Sentinel->SetSubject(SentinelSubject);
    Sentinel->SetTarget("sentinel@example.test");
    // QueueMail goes to the current dispatcher, so Drain relies on StartDispatcher having run and
    // on mails leaving in queue order.
    QueueMail(std::move(Sentinel));
    std::unique_lock<std::mutex> Guard(FLock);
    // Waits at most ten seconds for the newest recorded mail to be the sentinel; the predicate
    // also covers spurious wake-ups.
    const bool Seen = FChanged.wait_for(Guard, std::chrono::seconds(10), [this] {
      return !FMails.empty() && FMails.back().Subject() == SentinelSubject;
    });
    EXPECT_TRUE(Seen) << "the dispatcher did not send the sentinel";
    // Moving leaves FMails valid but unspecified, so clear makes it empty before the next Drain.
    std::vector<TMailMessage> Mails = std::move(FMails);
    FMails.clear();
    // The sentinel is dropped only when it arrived; on timeout every recorded mail is returned and
    // the expectation above has already failed.
    if (Seen)
      Mails.pop_back();
    return Mails;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TMailMessage> FMails;
};

class TRecordingTransport : public TMailTransport {
public:
  explicit TRecordingTransport(TMailSink &Sink) : FSink(Sink) {}
  // Records the mail and reports success; the second argument is not consulted.
  bool Send(const TMailMessage &Message, const std::function<bool()> &) override {
    FSink.Add(Message);
    return true;
  }

private:
  TMailSink &FSink;
};

// "%-30s %-20s" and "%-30s %-20s %-20s" of ASCII texts.
std::string Padded(std::string Text, size_t Width) {
  // Texts longer than Width are kept whole, not cut.
  if (Text.size() < Width)
    Text.append(Width - Text.size(), ' ');
  return Text;
}
std::string Row(const std::string &A, const std::string &B) {
  // Two columns make 30 + 1 + 20 = 51 characters and three make 72, matching the underline rows
  // and the headings in the expected bodies.
  return Padded(A, 30) + " " + Padded(B, 20);
}
std::string Row(const std::string &A, const std::string &B, const std::string &C) {
  return Row(A, B) + " " + Padded(C, 20);
}

const std::string PingHeading = "Date and Time                  Ping time           ";
const std::string SpeedHeading =
    "Date and Time                  Upload               Download            ";

// Megabytes per second as bytes per second.
int64_t MB(double Value) {
  // Truncates toward zero; the mails show eight times this value in Mbit, so MB(12.5) is
  // 12,500,000 bytes per second, shown as 100 Mbit.
  return static_cast<int64_t>(Value * 1000000);
}

} // namespace

class AlertsTest : public ::testing::Test {
protected:
  // Rules live in a service-wide list, so each test starts with it empty and with its own
  // dispatcher; leftover rules would fire in later tests.
  void SetUp() override {
    ClearRules();
    StartDispatcher();
  }
  void TearDown() override {
    // The dispatcher owns a transport that refers to FSink, so it is freed here while FSink is
    // still alive.
    FreeAndNil(MailDispatcher);
    ClearRules();
  }

  // A fresh dispatcher: its hourly cap starts again at ten.
  void StartDispatcher() {
    // The previous dispatcher is freed first so that only one global dispatcher exists and Drain's
    // sentinel goes to the new one.
    FreeAndNil(MailDispatcher);
    MailDispatcher = NewThread<TMailDispatcher>(std::make_unique<TRecordingTransport>(FSink), 10);
  }
  static void ClearRules() {
    TLockGuard<TAlertList> Guard(AlertList());
    AlertList().Clear();
  }
  // A rule with a mail action, appended to the service's list.
  static TAlertItem &AddRule(TAlertType Type, int32_t Count, int32_t Threshold) {
    // Result is taken before the move because Rule is empty afterwards; the reference stays good
    // while the list keeps the rule, that is until ClearRules.
    auto Rule = MakeRule(Type, Count, Threshold);
    TAlertItem &Result = *Rule;
    TLockGuard<TAlertList> Guard(AlertList());
    AlertList().Add(std::move(Rule));
    return Result;
  }
  // Count is used for speed and ping rules only; for a downtime rule Threshold is the downtime in
  // seconds. Every rule made here mails the same target, which the mail tests check.
  static std::unique_ptr<TAlertItem> MakeRule(TAlertType Type, int32_t Count, int32_t Threshold) {
    auto Rule = std::make_unique<TAlertItem>();
    Rule->SetAlertType(Type);
    if (Type == atUpload || Type == atDownload) {
      TSpeedAlert &Speed = Type == atUpload ? Rule->Upload() : Rule->Download();
      Speed.SetCount(Count);
      Speed.SetSpeed(Threshold);
    } else if (Type == atPingTime) {
      Rule->PingTime().SetCount(Count);
      Rule->PingTime().SetPingTime(Threshold);
    } else {
      Rule->Downtime().SetDowntime(Threshold);
    }
    Rule->SendMail().SetEnabled(true);
    Rule->SendMail().SetTarget("ops@example.test");
    return Rule;
  }
  std::string Scalar(const std::string &SQL) { return FGlobals.Scalar(SQL); }
  int LogLines(const std::string &Text) {
    // The logger is flushed first so that entries written so far reach the EVENT table before they
    // are counted.
    Logger->Flush();
    return std::stoi(Scalar("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = '" + Text + "'"));
  }

  // Built with settings before SetUp runs; Scalar uses it to read and write the CONFIG and EVENT
  // tables.
  TServiceGlobals FGlobals{TServiceGlobals::WithSettings};
  TMailSink FSink;
};

// ---------------------------------------------------------------------------
// Evaluation

TEST_F(AlertsTest, UploadRuleFiresOnceAndNeedsThreeFreshBreakingTestsToFireAgain) {
  AddRule(atUpload, 3, 50); // 50 Mbit = 6,250,000 bytes per second
  TAlertBuffers Buffers;
  // Each test gives the upload rate and half of it, with a fixed download of 12.5 MB per second
  // that the mail shows as 100 Mbit; only the first value of each pair appears in the mail rows.
  auto Test = [&](int64_t Upload) {
    Buffers.AddSuccessfulSpeedTest({Upload, Upload / 2}, {MB(12.5), MB(10)});
  };
  Test(MB(5));
  Test(MB(6));
  // Two breaking tests do not fill a window of three.
  EXPECT_TRUE(FSink.Drain().empty());
  Test(MB(4));
  std::vector<TMailMessage> Mails = FSink.Drain();
  ASSERT_EQ(Mails.size(), 1u);
  // Heading, underline, three rows, a blank line, -- and the summary make eight lines.
  ASSERT_EQ(Mails[0].Body().size(), 8u);
  EXPECT_EQ(Mails[0].Body()[0], SpeedHeading);
  // MB(5), MB(6) and MB(4) times eight give 40, 48 and 32 Mbit; substr(31) skips the 30-character
  // time column and its space.
  const char *Uploads[] = {"40 Mbit", "48 Mbit", "32 Mbit"};
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(Mails[0].Body()[2 + I].substr(31),
              Padded(Uploads[I], 20) + " " + Padded("100 Mbit", 20));

  // The three tests that fired are marked handled, so one fresh breaking test is not enough.
  Test(MB(5));
  EXPECT_TRUE(FSink.Drain().empty());
  // With three fresh breaking tests the window is full again and the rule fires a second time.
  Test(MB(5));
  Test(MB(5));
  EXPECT_EQ(FSink.Drain().size(), 1u);
}

TEST_F(AlertsTest, SpeedWindowsThatDoNotAllBreakTheThresholdDoNotFire) {
  const int64_t Failed = -1;
  struct TCase {
    const char *Name;
    TAlertType Type;
    std::vector<int64_t> Rates; // of the rule's direction; -1: a failed test
    size_t Fired;
  };
  // A rate must be strictly below the threshold: MB(6.25) is exactly 50 Mbit and stops the rule.
  // In the five-test case each window of the three newest tests contains the MB(9) test, so the
  // breaking tests around it never fill a window together.
  const TCase Cases[] = {
      {"three below", atUpload, {MB(5), MB(6), MB(4)}, 1},
      {"a failed test among the newest three", atUpload, {MB(5), Failed, MB(4)}, 0},
      {"one test exactly at the threshold", atUpload, {MB(5), MB(6.25), MB(4)}, 0},
      {"older breaking tests outside the window", atUpload, {MB(1), MB(1), MB(9), MB(1), MB(1)}, 0},
      {"download below", atDownload, {MB(1), MB(2), MB(3)}, 1},
      {"download with a failed test", atDownload, {MB(1), Failed, MB(3)}, 0},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts clean so that an earlier case's rule or the dispatcher's hourly count
    // cannot change this one.
    ClearRules();
    StartDispatcher();
    AddRule(C.Type, 3, 50);
    TAlertBuffers Buffers;
    for (int64_t Rate : C.Rates) {
      if (Rate == Failed)
        Buffers.AddFailedSpeedTest();
      else if (C.Type == atUpload)
        Buffers.AddSuccessfulSpeedTest({Rate, Rate}, {MB(100), MB(100)});
      else
        Buffers.AddSuccessfulSpeedTest({MB(100), MB(100)}, {Rate, Rate});
    }
    EXPECT_EQ(FSink.Drain().size(), C.Fired);
  }
}

TEST_F(AlertsTest, PingRuleFiresOnlyWhenEveryItemOfItsWindowIsAbove) {
  const int32_t Lost = -1;
  struct TCase {
    const char *Name;
    int32_t Count;
    std::vector<int32_t> Pings; // -1: a lost batch
    size_t Fired;
  };
  // Pings must be strictly above 100 ms; a count of zero or less stops the rule, and a window
  // needs at least count batches. With count 2, four batches fire twice: the first two, then the
  // next two fresh ones.
  const TCase Cases[] = {
      {"150, 120, 101", 3, {150, 120, 101}, 1},
      {"100 is not above 100", 3, {150, 100, 101}, 0},
      {"a lost batch blocks", 3, {150, Lost, 101}, 0},
      {"count 0 never fires", 0, {500, 500, 500}, 0},
      {"a negative count never fires", -5, {500, 500, 500}, 0},
      {"fewer batches than the count", 5, {500, 500, 500, 500}, 0},
      {"as many batches as the count", 5, {500, 500, 500, 500, 500}, 1},
      {"fires again after count fresh batches", 2, {500, 500, 500, 500}, 2},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    ClearRules();
    StartDispatcher();
    AddRule(atPingTime, C.Count, 100);
    AddRule(atDowntime, 0, 0); // fired by the uptime monitor only
    TAlertBuffers Buffers;
    for (int32_t Ping : C.Pings) {
      if (Ping == Lost)
        Buffers.AddFailedPing();
      else
        Buffers.AddSuccessfulPing(Ping);
    }
    const std::vector<TMailMessage> Mails = FSink.Drain();
    ASSERT_EQ(Mails.size(), C.Fired);
    for (const TMailMessage &Mail : Mails)
      EXPECT_EQ(Mail.Subject(), Format("[%s] Ping time alert", GetLocalComputerName().c_str()));
  }
}

TEST_F(AlertsTest, RulesAreIndependentAndKeepTheirOwnHandledMarks) {
  AddRule(atPingTime, 2, 100);
  AddRule(atPingTime, 3, 100);
  TAlertBuffers Buffers;
  Buffers.AddSuccessfulPing(200);
  Buffers.AddSuccessfulPing(200);
  EXPECT_EQ(FSink.Drain().size(), 1u); // the count-2 rule
  Buffers.AddSuccessfulPing(200);
  // The count-3 rule fires; the count-2 rule has one fresh batch only.
  const std::vector<TMailMessage> Mails = FSink.Drain();
  ASSERT_EQ(Mails.size(), 1u);
  // The summary line states the rule's own count, which shows which of the two rules sent the
  // mail.
  EXPECT_EQ(Mails[0].Body().back(), "Ping time is above 100 ms in 3 tests");
}

TEST_F(AlertsTest, NewRuleFiresOnStoredHistoryButAKeptGuidDoesNotFireAgain) {
  // The service's own buffers, with three slow batches and no rule yet.
  for (int I = 0; I < 3; ++I)
    AlertBuffers().AddSuccessfulPing(250);
  // Replaces the service's list from JSON, stores it, and calls Updated once the lock is released;
  // the mails that follow show the new list being checked against the three buffered batches.
  auto Set = [](const std::string &Json) {
    {
      TLockGuard<TAlertList> Guard(AlertList());
      AlertList().SetAsJson(Json);
      AlertList().Save();
    }
    AlertList().Updated();
  };
  auto RuleJson = [](const TGUID &Guid) {
    return "[{\"guid\":\"" + GUIDToString(Guid) +
           "\",\"type\":2,\"pingtime\":100,\"count\":3,"
           "\"sendmail\":{\"enabled\":true,\"target\":\"ops@example.test\"},"
           "\"execute\":{\"enabled\":false,\"filename\":\"\"}}]";
  };
  const TGUID First = TGUID::NewGuid();
  Set(RuleJson(First));
  EXPECT_EQ(FSink.Drain().size(), 1u);
  // Loading the same guid again sends nothing, so the rule's handled marks outlive the reload; a
  // new guid counts as a new rule and fires on the same three batches.
  Set(RuleJson(First));
  EXPECT_TRUE(FSink.Drain().empty());
  Set(RuleJson(TGUID::NewGuid()));
  EXPECT_EQ(FSink.Drain().size(), 1u);
}

TEST_F(AlertsTest, BuffersKeepOnlyWhatTheLargestCountCanNeed) {
  TAlertBuffers Buffers;
  // With no rules, as SetUp left the list, both buffers shrink to MinKeptItems however many items
  // arrive.
  for (int I = 0; I < 1000; ++I) {
    Buffers.AddSuccessfulPing(20);
    Buffers.AddSuccessfulSpeedTest({MB(50), MB(40)}, {MB(90), MB(80)});
  }
  EXPECT_EQ(Buffers.PingItemCount(), TAlertBuffers::MinKeptItems);
  EXPECT_EQ(Buffers.SpeedItemCount(), TAlertBuffers::MinKeptItems);

  // Rules that look further back keep more.
  AddRule(atPingTime, 150, 10).SendMail().SetEnabled(false);
  // Both rules have mail turned off and no program, so whatever they fire sends nothing; the
  // buffers then keep 150 ping and 120 speed items.
  AddRule(atDownload, 120, 1000).SendMail().SetEnabled(false);
  for (int I = 0; I < 1000; ++I) {
    Buffers.AddSuccessfulPing(20);
    Buffers.AddSuccessfulSpeedTest({MB(50), MB(40)}, {MB(90), MB(80)});
  }
  EXPECT_EQ(Buffers.PingItemCount(), 150);
  EXPECT_EQ(Buffers.SpeedItemCount(), 120);
}

// ---------------------------------------------------------------------------
// Storage

TEST_F(AlertsTest, EmptyListIsStoredAsEmptyArray) {
  TAlertList List;
  // Saving an empty list writes the text [] under json.alert, and loading it back gives no rules.
  List.Save();
  EXPECT_EQ(Scalar("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'"), "[]");
  List.Load();
  EXPECT_EQ(List.Count(), 0);
}

TEST_F(AlertsTest, MissingOrNullKeyLoadsAnEmptyList) {
  TAlertList List;
  List.Add(MakeRule(atUpload, 1, 1));
  // Load replaces the list's contents: with no json.alert row the added rule is dropped, and the
  // same happens after a row holding NULL is inserted.
  List.Load();
  EXPECT_EQ(List.Count(), 0);
  Scalar("INSERT INTO CONFIG VALUES ('json.alert', NULL)");
  List.Add(MakeRule(atUpload, 1, 1));
  List.Load();
  EXPECT_EQ(List.Count(), 0);
}

TEST_F(AlertsTest, RulesSurviveSaveAndLoadAsPlainAsciiJson) {
  TAlertList List;
  auto Rule = MakeRule(atPingTime, 4, 80);
  // Target and file name hold bytes beyond ASCII, control characters, quotes and 0x7F to check how
  // each is escaped.
  Rule->SendMail().SetTarget("Zo\xC3\xAB <zoe@example.test>\t\x01");
  Rule->Execute().SetEnabled(true);
  Rule->Execute().SetFileName("/usr/local/bin/alert \"ping\" \x7F \xF0\x9F\x98\x80");
  const TGUID Guid = Rule->Guid();
  List.Add(std::move(Rule));
  List.Add(MakeRule(atDowntime, 0, 300));
  List.Save();

  const std::string Stored =
      Scalar("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'");
  EXPECT_EQ(Stored, List.AsJson());
  for (unsigned char C : Stored)
    EXPECT_TRUE(C >= 32 && C <= 127) << "byte " << int(C);
  EXPECT_NE(Stored.find("Zo\\u00eb <zoe@example.test>\\t\\u0001"), std::string::npos) << Stored;
  // 127 is not above 127: it stands as it is; a character beyond U+FFFF is
  // a surrogate pair.
  EXPECT_NE(Stored.find("alert \\\"ping\\\" \x7F \\ud83d\\ude00\""), std::string::npos) << Stored;

  TAlertList Loaded;
  // A new list reads the stored rules back, keeping their order, the guid and the exact bytes of
  // both texts.
  Loaded.Load();
  ASSERT_EQ(Loaded.Count(), 2);
  EXPECT_EQ(Loaded[0]->Guid(), Guid);
  EXPECT_EQ(Loaded[0]->SendMail().Target(), "Zo\xC3\xAB <zoe@example.test>\t\x01");
  EXPECT_EQ(Loaded[0]->Execute().FileName(), "/usr/local/bin/alert \"ping\" \x7F \xF0\x9F\x98\x80");
  EXPECT_EQ(Loaded[1]->AlertType(), atDowntime);
  EXPECT_EQ(Loaded.AsJson(), Stored);
}

TEST_F(AlertsTest, BadJsonRaisesAndKeepsTheRulesReadBeforeIt) {
  TAlertList Source;
  Source.Add(MakeRule(atUpload, 3, 50));
  // Good is the one rule's JSON object with the surrounding brackets removed, so it can be spliced
  // into arrays.
  const std::string Good = Source.AsJson().substr(1, Source.AsJson().size() - 2);
  struct TCase {
    std::string Json;
    int Kept;
  };
  // A text that is not an array keeps nothing; in an array, rules before the first bad entry are
  // kept and reading stops there, so the good rule after 5 is not added.
  const TCase Cases[] = {
      {"not json", 0},
      {"{\"guid\":1}", 0},
      {"[" + Good + ", 5, " + Good + "]", 1},
      {"[" + Good + ", {\"guid\":\"{00000000-0000-0000-0000-000000000000}\"}]", 1},
  };
  for (const TCase &C : Cases) {
    TAlertList List;
    // The rule added first is gone in every case, so SetAsJson discards the old contents even when
    // it parses nothing.
    List.Add(MakeRule(atPingTime, 1, 1));
    EXPECT_THROW(List.SetAsJson(C.Json), EConvertError) << C.Json;
    EXPECT_EQ(List.Count(), C.Kept) << C.Json;
  }
}

// ---------------------------------------------------------------------------
// Actions

TEST_F(AlertsTest, DowntimeMailHasFourRowsAndTheDuration) {
  // The duration comes from the monotonic readings, also when the local
  // times lie across the end of daylight saving (the hour from 02:00 comes
  // twice) or its start (02:00 becomes 03:00).
  struct TCase {
    const char *Name;
    TDateTime Down, Back;
    long long DownMonotonic, BackMonotonic;
    // Durations are the difference of the monotonic readings in milliseconds, cut to whole
    // seconds: 100999 - 5000 = 95999 gives 95 seconds, and 1207000 - 7000 = 1200000 gives 1200
    // even though the local times run 40 minutes backward.
    const char *Duration;
  } const Cases[] = {
      {"plain", EncodeDateTime(2026, 3, 14, 14, 0, 5), EncodeDateTime(2026, 3, 14, 14, 1, 40),
       5000, 100999, "95 seconds"},
      {"fall-back", EncodeDateTime(2026, 10, 25, 2, 50, 0), EncodeDateTime(2026, 10, 25, 2, 10, 0),
       7000, 1207000, "1200 seconds"},
      {"spring-forward", EncodeDateTime(2026, 3, 29, 1, 50, 0),
       EncodeDateTime(2026, 3, 29, 3, 10, 0), 0, 1200000, "1200 seconds"},
  };
  // Its threshold of 60 appears in the closing line of each body.
  const auto Rule = MakeRule(atDowntime, 0, 60);
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Both items are failed pings, shown as Ping failed; only their local and monotonic times
    // differ per case.
    TPingBufferItem Down(NoReply), Back(NoReply);
    Down.SetTime(C.Down, C.DownMonotonic);
    Back.SetTime(C.Back, C.BackMonotonic);
    // The items are the first and last of the outage; the body puts a ... row between them and
    // ends the table with the duration.
    AlertBuffers().ExecuteAlert(*Rule, {&Down, &Back}, true);

    const std::vector<TMailMessage> Mails = FSink.Drain();
    ASSERT_EQ(Mails.size(), 1u);
    EXPECT_EQ(Mails[0].Subject(), "[" + GetLocalComputerName() + "] Downtime alert");
    EXPECT_EQ(Mails[0].Target(), "ops@example.test");
    EXPECT_EQ(Mails[0].Body(),
              (std::vector<std::string>{
                  PingHeading, std::string(51, '='),
                  Row(FormatRegionalDateTime(Down.Time()), "Ping failed"), Row("...", "..."),
                  Row(FormatRegionalDateTime(Back.Time()), "Ping failed"),
                  Row("Duration", C.Duration), "", "--", "Downtime is more than 60 seconds"}));
  }
}

TEST_F(AlertsTest, MailRowsFollowTheRuleKind) {
  // Only the first value of each pair appears: MB(0.125) is 1 Mbit, MB(1.5) is 12 Mbit, and a
  // download of 0 leaves its cell empty.
  TSpeedBufferItem S1({MB(5), 1}, {MB(12.5), 1}), S2({MB(0.125), 1}, {0, 0}),
      S3({MB(1.5), 1}, {MB(2), 1});
  TPingBufferItem P1(150), P2(101);
  const std::string Host = GetLocalComputerName();
  struct TCase {
    TAlertType Type;
    TBaseBufferItemArray Items;
    std::string Subject;
    std::vector<std::string> Body;
  };
  // The summary takes the rule's count of 3 and threshold of 50, not the number of items given.
  // Without items the table has only heading and underline, and a downtime rule with a single item
  // writes no rows.
  const TCase Cases[] = {
      {atUpload,
       {&S1, &S2, &S3},
       "Upload speed",
       {SpeedHeading, std::string(72, '='),
        Row(FormatRegionalDateTime(S1.Time()), "40 Mbit", "100 Mbit"),
        Row(FormatRegionalDateTime(S2.Time()), "1 Mbit", ""),
        Row(FormatRegionalDateTime(S3.Time()), "12 Mbit", "16 Mbit"), "", "--",
        "Upload speed drops below 50 Mbit in 3 tests"}},
      {atPingTime,
       {&P1, &P2},
       "Ping time",
       {PingHeading, std::string(51, '='), Row(FormatRegionalDateTime(P1.Time()), "150 ms"),
        Row(FormatRegionalDateTime(P2.Time()), "101 ms"), "", "--",
        "Ping time is above 50 ms in 3 tests"}},
      // The test-alert command: no measurements.
      {atDownload,
       {},
       "Download speed",
       {SpeedHeading, std::string(72, '='), "", "--",
        "Download speed drops below 50 Mbit in 3 tests"}},
      {atDowntime,
       {&P1},
       "Downtime",
       {PingHeading, std::string(51, '='), "", "--", "Downtime is more than 50 seconds"}},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Subject);
    // Passing false still queues the mail.
    AlertBuffers().ExecuteAlert(*MakeRule(C.Type, 3, 50), C.Items, false);
    const std::vector<TMailMessage> Mails = FSink.Drain();
    ASSERT_EQ(Mails.size(), 1u);
    EXPECT_EQ(Mails[0].Subject(), "[" + Host + "] " + C.Subject + " alert");
    EXPECT_EQ(Mails[0].Body(), C.Body);
  }
}

TEST_F(AlertsTest, ItemsThatDoNotFitTheRuleAreAnInternalError) {
  TPingBufferItem Ping(150);
  TBaseBufferItem Plain;
  auto Unknown = MakeRule(atUpload, 3, 50);
  // The forced type 7, a ping item given to an upload rule and a bare item given to a ping rule
  // each raise EAssertionFailed even with the third argument true, and Drain afterwards finds no
  // mail queued.
  Unknown->SetAlertType(static_cast<TAlertType>(7));
  EXPECT_THROW(AlertBuffers().ExecuteAlert(*Unknown, {}, true), EAssertionFailed);
  EXPECT_THROW(AlertBuffers().ExecuteAlert(*MakeRule(atUpload, 3, 50), {&Ping}, true),
               EAssertionFailed);
  EXPECT_THROW(AlertBuffers().ExecuteAlert(*MakeRule(atPingTime, 3, 50), {&Plain}, true),
               EAssertionFailed);
  EXPECT_TRUE(FSink.Drain().empty());
}

TEST_F(AlertsTest, UnstartableProgramIsLoggedForSilentCallersAndRaisedForTheTest) {
  // An empty command line fails like a missing file, with the same error text.
  for (const std::string CommandLine : {"", "/nonexistent/tarvole-alert --now"}) {
    SCOPED_TRACE(CommandLine);
    auto Rule = MakeRule(atPingTime, 3, 50);
    Rule->Execute().SetEnabled(true);
    Rule->Execute().SetFileName(CommandLine);

    // With true the failure is written to the log once and the mail still goes out.
    AlertBuffers().ExecuteAlert(*Rule, {}, true);
    EXPECT_EQ(FSink.Drain().size(), 1u);
    EXPECT_EQ(
        LogLines("Failed to run " + CommandLine + ": System error 2: No such file or directory"),
        1);

    try {
      // With false the OS error is raised instead, and no mail is queued, as the check after it
      // shows.
      AlertBuffers().ExecuteAlert(*Rule, {}, false);
      ADD_FAILURE() << "no error raised";
    } catch (const EOSError &E) {
      EXPECT_EQ(E.Message(), "System error 2: No such file or directory");
    }
    EXPECT_TRUE(FSink.Drain().empty());
    // Clearing the events lets the next command line's count start from zero.
    Scalar("DELETE FROM EVENT");
  }
}

TEST_F(AlertsTest, ProgramStartsWithItsWordsAsArguments) {
  TTempDir Dir;
  const std::string Out = Dir.File("args.txt");
  auto Rule = MakeRule(atPingTime, 3, 50);
  Rule->SendMail().SetEnabled(false);
  Rule->Execute().SetEnabled(true);
  // The rule's text is split into words: single and double quotes group, a backslash escapes
  // inside double quotes, and $HOME is passed literally. The script's $0 is the output path; it
  // writes the remaining words joined by | to a temporary file and renames it, so the file appears
  // only when complete.
  Rule->Execute().SetFileName(
      "/bin/sh -c 'printf \"%s|\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"' " + Out +
      " 'two words' \"say \\\"hi\\\"\" $HOME");
  AlertBuffers().ExecuteAlert(*Rule, {}, false);
  // The program runs on its own, so the file is polled every 10 ms for up to ten seconds.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFileBytes(Out).empty() && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFileBytes(Out), "two words|say \"hi\"|$HOME|");
  EXPECT_TRUE(FSink.Drain().empty());
}

TEST_F(AlertsTest, RuleWithoutActionsOrTargetSendsNothing) {
  auto Quiet = MakeRule(atPingTime, 3, 50);
  Quiet->SendMail().SetEnabled(false);
  // Mail is off for the first rule and the second has an empty target; neither has a program, and
  // after a flush the EVENT table is still empty, so nothing was logged either.
  AlertBuffers().ExecuteAlert(*Quiet, {}, false);
  auto NoTarget = MakeRule(atPingTime, 3, 50);
  NoTarget->SendMail().SetTarget("");
  AlertBuffers().ExecuteAlert(*NoTarget, {}, false);
  EXPECT_TRUE(FSink.Drain().empty());
  Logger->Flush();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM EVENT"), "0");
}

TEST_F(AlertsTest, MailFiredAfterTheDispatcherIsGoneIsDropped) {
  // With no dispatcher the 500 ms ping fires the count-1 rule; the mail is not kept, so the
  // dispatcher started afterward receives nothing but the sentinel.
  FreeAndNil(MailDispatcher);
  AddRule(atPingTime, 1, 10);
  TAlertBuffers Buffers;
  Buffers.AddSuccessfulPing(500);
  StartDispatcher();
  EXPECT_TRUE(FSink.Drain().empty());
}
