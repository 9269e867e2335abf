// The mail dispatcher against a real relay: aiosmtpd on 127.0.0.1 with
// STARTTLS and login required, certificates made by openssl for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "Common/Base64.h"
#include "Common/DateTime.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"
#include "support/NetNs.h"
#include "support/SmtpPeer.h"
#include "support/Sockets.h"

namespace {

const char RelayUser[] = "alerts";
const char RelayKey[] = "s3cret key";
const char Sender[] = "noreply@tarvole.test";

std::atomic<TDateTime> FakeNow{0};
TDateTime FakeClock() {
  return FakeNow.load();
}

// Polls Condition every 10 ms for up to TimeoutMs; its last answer. Every
// attempt to send starts a transfer process, which a sanitizer's build
// starts slowly: a dozen of them on a loaded machine take tens of seconds.
template <class F> bool WaitUntil(F Condition, int TimeoutMs = 60000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= Deadline)
      return Condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real SMTP transport, counting its attempts.
class TCountingTransport : public TMailTransport {
public:
  explicit TCountingTransport(std::atomic<int> &Attempts) : FAttempts(Attempts) {}
  bool Configured() const override { return FSmtp.Configured(); }
  bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) override {
    ++FAttempts;
    return FSmtp.Send(Message, Aborted);
  }

private:
  TSmtpTransport FSmtp;
  std::atomic<int> &FAttempts;
};

std::vector<std::string> Subjects(const std::vector<TReceivedMail> &Mails) {
  std::vector<std::string> Result;
  for (const TReceivedMail &Mail : Mails)
    Result.push_back(Mail.Header("Subject"));
  return Result;
}

} // namespace

class EmailTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Certificates = new TTestCertificates; }
  static void TearDownTestSuite() {
    delete Certificates;
    Certificates = nullptr;
  }

  void SetUp() override { FSavedConfig = ServiceConfig; }
  void TearDown() override {
    FreeAndNil(MailDispatcher);
    {
      TLockGuard<TSettings> Guard(*Settings);
      FreeAndNil(UptimeMonitor);
    }
    SetNowFunction(nullptr);
    ServiceConfig = FSavedConfig;
  }

  static std::unique_ptr<TSmtpPeer> StartRelay(int Port = 0, bool TrustedCertificate = true) {
    return std::make_unique<TSmtpPeer>(
        TrustedCertificate ? Certificates->ServerCert() : Certificates->OtherServerCert(),
        TrustedCertificate ? Certificates->ServerKey() : Certificates->OtherServerKey(), RelayUser,
        RelayKey, Port);
  }

  static void UseRelay(int Port) {
    ServiceConfig.MailHost = "127.0.0.1";
    ServiceConfig.MailPort = Port;
    ServiceConfig.MailUser = RelayUser;
    ServiceConfig.MailKey = RelayKey;
    ServiceConfig.MailSender = Sender;
    ServiceConfig.MailCAFile = Certificates->CAFile();
  }

  // A dispatcher with the real SMTP transport (counting its attempts in
  // FAttempts) that looks at its queue every RetryMs, by default 50 ms, so
  // that retries come quickly.
  void StartDispatcher(uint32_t RetryMs = 50,
                       int32_t QueueLimit = TMailDispatcher::DefaultQueueLimit) {
    MailDispatcher = NewThread<TMailDispatcher>(std::make_unique<TCountingTransport>(FAttempts),
                                                RetryMs, QueueLimit);
  }

  static std::unique_ptr<TMailMessage> Message(const std::string &Subject,
                                               const std::string &Target = "ops@example.test") {
    auto M = std::make_unique<TMailMessage>();
    M->SetSubject(Subject);
    M->SetTarget(Target);
    M->Body() = {"Alert body of " + Subject};
    return M;
  }

  // Lines of the service log that start with Prefix.
  int LogLines(const std::string &Prefix) {
    Logger->Flush();
    return std::stoi(
        FGlobals.Scalar("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '" + Prefix + "%'"));
  }

  // Queues "Alert 1" to "Alert <Count>", one every IntervalMs, and checks
  // that the dispatcher, retrying once a second, made no more attempts
  // meanwhile than the whole seconds that passed, one at the start and one
  // of leeway.
  void QueueSteadily(int Count, int IntervalMs) {
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 1; I <= Count; ++I) {
      MailDispatcher->Queue(Message(Format("Alert %d", I)));
      std::this_thread::sleep_for(std::chrono::milliseconds(IntervalMs));
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_LE(FAttempts, static_cast<int>(Seconds) + 2) << "over " << Seconds << " s";
  }

  // Lines of the service log that hold Text.
  int LogLinesWith(const std::string &Text) {
    Logger->Flush();
    return std::stoi(FGlobals.Scalar("SELECT COUNT(*) FROM EVENT WHERE INSTR(MESSAGE_TEXT, '" +
                                     Text + "') > 0"));
  }

  enum TFailure { TemporarilyRefusedRecipient, RefusedLogin, RelayDown, UntrustedCertificate };
  // Three messages meet a failing relay, which is then put right: all three
  // arrive, in the order they were queued.
  void CheckRetriedInOrder(TFailure Failure);

  static TTestCertificates *Certificates;
  TServiceGlobals FGlobals{TServiceGlobals::WithSettings};
  TServiceConfig FSavedConfig;
  std::atomic<int> FAttempts{0};
};

TTestCertificates *EmailTest::Certificates = nullptr;

TEST_F(EmailTest, DeliversWithSenderRecipientsSubjectAndBody) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  StartDispatcher();
  auto M = std::make_unique<TMailMessage>();
  M->SetSubject("[host] Ping time alert");
  M->SetTarget("Ops Team <ops@example.test>; second@example.test,\"Doe, \\\"J\\\"\" "
               "<jane@example.test>; Zo\xC3\xAB <zoe@example.test>");
  M->Body() = {"Date and Time                  Ping time           ", ".a line with a leading dot",
               "", "--", "Z\xC3\xBCrich"};
  MailDispatcher->Queue(std::move(M));

  const std::vector<TReceivedMail> Mails = Relay->WaitForMails(1);
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].From, Sender);
  EXPECT_EQ(Mails[0].To, (std::vector<std::string>{"ops@example.test", "second@example.test",
                                                   "jane@example.test", "zoe@example.test"}));
  EXPECT_EQ(Mails[0].Header("From"), "Tarvole <noreply@tarvole.test>");
  // An address list as RFC 5322 has it: items separated by commas, a name
  // with specials quoted, one beyond ASCII as an encoded word.
  EXPECT_EQ(Mails[0].Header("To"),
            "Ops Team <ops@example.test>, second@example.test, \"Doe, \\\"J\\\"\" "
            "<jane@example.test>, =?UTF-8?B?" +
                Base64Encode("Zo\xC3\xAB") + "?= <zoe@example.test>");
  EXPECT_EQ(Mails[0].Header("Subject"), "[host] Ping time alert");
  EXPECT_EQ(Mails[0].BodyLines(),
            (std::vector<std::string>{"Date and Time                  Ping time           ",
                                      ".a line with a leading dot", "", "--", "Z\xC3\xBCrich"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(LogLines("Sending e-mail failed"), 0);
}

void EmailTest::CheckRetriedInOrder(TFailure Failure) {
  std::unique_ptr<TSmtpPeer> Relay;
  const TReservedLoopbackPort Reserved; // for a relay that starts late or again
  int Port = Reserved.Port();
  switch (Failure) {
  case TemporarilyRefusedRecipient:
    Relay = StartRelay();
    Relay->ReplyToRecipient("ops@example.test", "451 4.3.0 Try again later");
    break;
  case RefusedLogin:
    Relay = StartRelay();
    Relay->RefuseLogin(true);
    break;
  case RelayDown:
    break;
  case UntrustedCertificate:
    Relay = StartRelay(Port, false);
    break;
  }
  if (Relay)
    Port = Relay->Port();
  UseRelay(Port);
  StartDispatcher();
  for (const char *Subject : {"Alert 1", "Alert 2", "Alert 3"})
    MailDispatcher->Queue(Message(Subject));

  // A run of failures of one kind leaves one log line, a refused login
  // none.
  EXPECT_TRUE(WaitUntil([this] { return FAttempts >= 4; }));
  EXPECT_EQ(LogLines("Sending e-mail failed"), Failure == RefusedLogin ? 0 : 1);
  EXPECT_EQ(MailDispatcher->QueueCount(), 3);
  if (Relay) {
    EXPECT_TRUE(Relay->Mails().empty());
  }

  switch (Failure) {
  case TemporarilyRefusedRecipient:
    Relay->ReplyToRecipient("ops@example.test", "");
    break;
  case RefusedLogin:
    Relay->RefuseLogin(false);
    break;
  case RelayDown:
    Relay = StartRelay(Port);
    break;
  case UntrustedCertificate:
    Relay.reset();
    Relay = StartRelay(Port);
    break;
  }
  const std::vector<TReceivedMail> Mails = Relay->WaitForMails(3);
  EXPECT_EQ(Subjects(Mails), (std::vector<std::string>{"Alert 1", "Alert 2", "Alert 3"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  // Once mail flows again, the run's count; a refused login counts nothing.
  const int Failed = FAttempts - 3;
  EXPECT_EQ(LogLines("Sending e-mail succeeded after "), Failure == RefusedLogin ? 0 : 1);
  if (Failure != RefusedLogin) {
    EXPECT_EQ(LogLines(Format("Sending e-mail succeeded after %d failed attempts", Failed)), 1);
  }
}

TEST_F(EmailTest, TemporarilyRefusedRecipientIsRetriedInOrder) {
  CheckRetriedInOrder(TemporarilyRefusedRecipient);
}
TEST_F(EmailTest, RefusedLoginIsRetriedInOrderWithoutLogLine) {
  CheckRetriedInOrder(RefusedLogin);
}
TEST_F(EmailTest, RelayThatIsDownIsRetriedInOrder) {
  CheckRetriedInOrder(RelayDown);
}
TEST_F(EmailTest, UntrustedCertificateIsRetriedInOrder) {
  CheckRetriedInOrder(UntrustedCertificate);
}

TEST_F(EmailTest, MessageTheRelayRefusesForGoodIsDroppedWithOneLineAndTheNextGoesOut) {
  struct TCase {
    const char *Stage;
    const char *Reply;
  };
  const TCase Cases[] = {
      {"sender", "550 5.7.1 Sender not allowed"},
      {"recipient", "550 5.1.1 No such user"},
      {"text", "554 5.6.0 Message refused"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Stage);
    auto Relay = StartRelay();
    UseRelay(Relay->Port());
    const std::string Stage = C.Stage;
    if (Stage == "sender")
      Relay->ReplyToSender(C.Reply); // the next MAIL FROM alone
    else if (Stage == "recipient")
      Relay->ReplyToRecipient("refused@example.test", C.Reply);
    else
      Relay->ReplyToText("refused@example.test", C.Reply);
    StartDispatcher();
    MailDispatcher->Queue(Message("Refused", "refused@example.test"));
    MailDispatcher->Queue(Message("Later"));
    EXPECT_EQ(Subjects(Relay->WaitForMails(1)), (std::vector<std::string>{"Later"}));
    EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
    FreeAndNil(MailDispatcher);
    EXPECT_EQ(Relay->Mails().size(), 1u);
    EXPECT_EQ(LogLinesWith(std::string("Sending e-mail failed: The relay refused the message: ") +
                           C.Reply + "; the message is dropped"),
              1);
    EXPECT_EQ(FAttempts, 2) << "a refused message is not tried again";
    FAttempts = 0;
  }
  EXPECT_EQ(LogLines("Sending e-mail failed"), 3);
}

TEST_F(EmailTest, TargetWithControlCharactersNeverReachesTheRelay) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  StartDispatcher();
  const std::string Targets[] = {
      "x@example.test>\r\nRCPT TO:<other@example.test",    "ops@example.test\n",
      "Ops\r\nBcc: other@example.test <ops@example.test>", "ops@exa\x7Fmple.test",
      std::string("ops@example.test\0other", 22),          "Ops\t<ops@example.test>",
  };
  TSmtpTransport Transport;
  for (const std::string &Target : Targets) {
    SCOPED_TRACE(Target);
    MailDispatcher->Queue(Message("Injected", Target));
    EXPECT_EQ(MailDispatcher->QueueCount(), 0);
    // Below the dispatcher, the transport refuses it for good as well.
    try {
      Transport.Send(*Message("Injected", Target), [] { return false; });
      ADD_FAILURE() << "sent";
    } catch (const EMailFailure &E) {
      EXPECT_TRUE(E.Permanent());
      EXPECT_EQ(E.Message(), "The mail target must not hold control characters");
    }
  }
  EXPECT_EQ(LogLines("Sending e-mail failed: The mail target must not hold control characters"), 6);
  MailDispatcher->Queue(Message("Clean"));
  const std::vector<TReceivedMail> Mails = Relay->WaitForMails(1);
  ASSERT_EQ(Subjects(Mails), (std::vector<std::string>{"Clean"}));
  EXPECT_EQ(Mails[0].To, (std::vector<std::string>{"ops@example.test"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(Relay->Mails().size(), 1u);
}

// Alerts keep coming while the relay is down: the dispatcher still tries
// about once a second, logs the run once, keeps the newest messages, and
// once the relay is back the mail goes out and the run is summed up.
TEST_F(EmailTest, RelayDownTriesOnceASecondLogsOnceAndKeepsTheNewestMessages) {
  const TReservedLoopbackPort Reserved;
  const int Port = Reserved.Port();
  UseRelay(Port);
  StartDispatcher(1000, 3);
  QueueSteadily(60, 50);
  RecordProperty("AttemptsWhileDown", FAttempts.load());
  EXPECT_GE(FAttempts, 2);
  EXPECT_EQ(LogLines("Sending e-mail failed"), 1);
  EXPECT_EQ(MailDispatcher->QueueCount(), 3);
  EXPECT_EQ(LogLines("The mail queue is full (3 messages)"), 1);

  auto Relay = StartRelay(Port);
  const std::vector<TReceivedMail> Mails = Relay->WaitForMails(3);
  ASSERT_EQ(Mails.size(), 3u);
  // The head may have been in the middle of an attempt when the queue was
  // full, and is then kept; the newest two always are.
  EXPECT_EQ(Mails[1].Header("Subject"), "Alert 59");
  EXPECT_EQ(Mails[2].Header("Subject"), "Alert 60");
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(LogLines("Sending e-mail failed"), 1);
  EXPECT_EQ(LogLinesWith(Format("Sending e-mail succeeded after %d failed attempts",
                                static_cast<int>(FAttempts) - 3)),
            1);
  EXPECT_EQ(LogLines("57 mail messages were dropped because the mail queue was full"), 1);
}

// The relay sits behind a link that goes down: with this end down there is
// no route and each attempt fails at once; with the relay's end down the
// packets are lost and the attempt waits for its connection. Either way the
// alerts that keep coming add no attempts and no lines, and the mail flows
// when the link is back.
TEST_F(EmailTest, RelayBehindALinkThatIsDownIsTriedOnceASecondAndMailFlowsWhenItIsBack) {
  const std::string Unavailable = NetNsUnavailableReason();
  if (!Unavailable.empty())
    GTEST_SKIP() << Unavailable;
  for (TLinkEnd End : {TLinkEnd::A, TLinkEnd::B}) {
    SCOPED_TRACE(End == TLinkEnd::A ? "this end down" : "the relay's end down");
    TNetNs Ns;
    TVethLink Link(nullptr, &Ns);
    const std::string RelayAddress = Link.IPv4(TLinkEnd::B);
    TTestCertificates Certificates({RelayAddress});
    TSmtpPeer Relay(Certificates.ServerCert(), Certificates.ServerKey(), RelayUser, RelayKey, 0,
                    RelayAddress, &Ns);
    UseRelay(Relay.Port());
    ServiceConfig.MailHost = RelayAddress;
    ServiceConfig.MailCAFile = Certificates.CAFile();
    const int LinesBefore = LogLines("Sending e-mail failed");
    FAttempts = 0;

    Link.SetUp(End, false);
    StartDispatcher(1000, 3);
    QueueSteadily(30, 100);
    EXPECT_GE(FAttempts, 1);
    EXPECT_LE(LogLines("Sending e-mail failed") - LinesBefore, 1);
    EXPECT_EQ(MailDispatcher->QueueCount(), 3);

    Link.SetUp(End, true);
    const std::vector<TReceivedMail> Mails = Relay.WaitForMails(3, 30000);
    ASSERT_EQ(Mails.size(), 3u);
    EXPECT_EQ(Mails[2].Header("Subject"), "Alert 30");
    EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
    FreeAndNil(MailDispatcher);
    // The attempt that waited through the outage may still fail when the
    // link is back; the run is one line all the same.
    EXPECT_LE(LogLines("Sending e-mail failed") - LinesBefore, 1)
        << FGlobals.Scalar("SELECT GROUP_CONCAT(MESSAGE_TEXT, ' | ') FROM EVENT");
  }
}

TEST_F(EmailTest, TenPerHourOfADayThenTheRestOfThatHourIsDropped) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  FakeNow = EncodeDateTime(2026, 3, 14, 10, 15, 0);
  SetNowFunction(FakeClock);
  StartDispatcher();
  for (int I = 1; I <= 12; ++I)
    MailDispatcher->Queue(Message("Alert " + std::to_string(I)));
  // The clock moves on below only once this hour's messages are through.
  ASSERT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  std::vector<std::string> Expected;
  for (int I = 1; I <= 10; ++I)
    Expected.push_back("Alert " + std::to_string(I));
  EXPECT_EQ(Subjects(Relay->Mails()), Expected);

  // The same hour of the next day counts afresh, and so does the next hour;
  // the two dropped messages never come back.
  FakeNow = EncodeDateTime(2026, 3, 15, 10, 5, 0);
  MailDispatcher->Queue(Message("Next day"));
  EXPECT_EQ(Relay->WaitForMails(11).size(), 11u);
  FakeNow = EncodeDateTime(2026, 3, 15, 11, 5, 0);
  MailDispatcher->Queue(Message("Next hour"));
  Expected.push_back("Next day");
  Expected.push_back("Next hour");
  EXPECT_EQ(Subjects(Relay->WaitForMails(12)), Expected);
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(Relay->Mails().size(), 12u);
}

TEST_F(EmailTest, MessagesWaitWhileTheConnectionIsDownAndGoOutWhenItIsUp) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  Settings->SetPingInterval(1);
  // No target is an address: every batch is lost, the connection is down.
  ServiceConfig.TargetsV4 = {"none", "none", "none"};
  ServiceConfig.TargetsV6 = {"none", "none", "none"};
  {
    TLockGuard<TSettings> Guard(*Settings);
    UptimeMonitor = NewThread<TUptimeMonitor>();
  }
  ASSERT_TRUE(WaitUntil([] { return UptimeMonitor->ConnState() == TConnState::csDown; }));
  StartDispatcher();
  MailDispatcher->Queue(Message("Alert 1"));
  MailDispatcher->Queue(Message("Alert 2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Relay->Mails().empty());
  EXPECT_EQ(MailDispatcher->QueueCount(), 2);

  // A monitor that reaches loopback: the state goes from none to up.
  ServiceConfig.TargetsV4 = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  {
    TLockGuard<TSettings> Guard(*Settings);
    FreeAndNil(UptimeMonitor);
    UptimeMonitor = NewThread<TUptimeMonitor>();
  }
  EXPECT_EQ(Subjects(Relay->WaitForMails(2)), (std::vector<std::string>{"Alert 1", "Alert 2"}));
}

TEST_F(EmailTest, MessageWithoutSubjectOrRecipientIsFreedAtOnce) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  StartDispatcher();
  struct TCase {
    const char *Subject;
    const char *Target;
  };
  for (const TCase &C :
       {TCase{"", "ops@example.test"}, TCase{"Alert", ""}, TCase{"Alert", " ,; "}}) {
    MailDispatcher->Queue(Message(C.Subject, C.Target));
    EXPECT_EQ(MailDispatcher->QueueCount(), 0) << "'" << C.Subject << "' to '" << C.Target << "'";
  }
  MailDispatcher->Queue(Message("Kept"));
  EXPECT_EQ(Subjects(Relay->WaitForMails(1)), (std::vector<std::string>{"Kept"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(Relay->Mails().size(), 1u);
}

TEST_F(EmailTest, FreedDispatcherDropsItsQueueAndLaterMail) {
  const TReservedLoopbackPort Reserved;
  const int Port = Reserved.Port();
  UseRelay(Port);
  StartDispatcher();
  QueueMail(Message("Queued 1"));
  QueueMail(Message("Queued 2"));
  EXPECT_TRUE(WaitUntil([this] { return LogLines("Sending e-mail failed: ") >= 1; }));
  FreeAndNil(MailDispatcher);
  // The measuring threads may still fire rules after the dispatcher is gone.
  QueueMail(Message("After shut-down"));

  auto Relay = StartRelay(Port);
  StartDispatcher();
  QueueMail(Message("New dispatcher"));
  EXPECT_EQ(Subjects(Relay->WaitForMails(1)), (std::vector<std::string>{"New dispatcher"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(Relay->Mails().size(), 1u);
}

TEST_F(EmailTest, WithoutAnyRelayMessagesAreDroppedWithOneLogLineEach) {
  ServiceConfig.MailHost.clear();
  if (!CurrentMailRelay().Host.empty())
    GTEST_SKIP() << "this build has a relay built in; the test sends nowhere but loopback";
  StartDispatcher();
  MailDispatcher->Queue(Message("Alert 1"));
  MailDispatcher->Queue(Message("Alert 2"));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(LogLines("Sending e-mail failed: no mail relay is configured"), 2);
}

// With nothing queued the dispatcher sleeps, however short its retry time,
// until a message comes; that one goes out at once.
TEST_F(EmailTest, EmptyQueueSleepsUntilAMessageComes) {
  // The process's threads by id. A sanitizer may start a thread of its own
  // with the first one the program creates; the one made and ended here
  // leaves only the dispatcher's to be new after StartDispatcher.
  auto Threads = [] {
    std::set<std::string> Ids;
    for (const auto &Task : std::filesystem::directory_iterator("/proc/self/task"))
      Ids.insert(Task.path().filename());
    return Ids;
  };
  std::thread([] {}).join();
  const std::set<std::string> Earlier = Threads();
  // Voluntary context switches of the threads StartDispatcher added: a
  // thread that wakes from a timed wait adds one.
  std::vector<std::string> Added;
  auto Switches = [&] {
    long Sum = 0;
    for (const std::string &Id : Added) {
      std::ifstream Status("/proc/self/task/" + Id + "/status");
      for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
          Sum += std::stol(Line.substr(Line.find(':') + 1));
    }
    return Sum;
  };
  const TReservedLoopbackPort Reserved;
  const int Port = Reserved.Port();
  UseRelay(Port);
  StartDispatcher(20); // a look every 20 ms while something waits
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ranges::set_difference(Threads(), Earlier, std::back_inserter(Added));
  ASSERT_EQ(Added.size(), 1u) << "the dispatcher runs on one thread";
  const long Before = Switches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(Switches() - Before, 3) << "the dispatcher woke with nothing queued";

  std::unique_ptr<TSmtpPeer> Relay = StartRelay(Port);
  MailDispatcher->Queue(Message("Alert 1"));
  EXPECT_TRUE(WaitUntil([&] { return Relay->Mails().size() == 1; }));
  EXPECT_EQ(FAttempts, 1);
}

TEST_F(EmailTest, ConfiguredRelayValuesWinOverTheBuiltInOnes) {
  UseRelay(2525);
  const TMailRelay Relay = CurrentMailRelay();
  EXPECT_EQ(Relay.Host, "127.0.0.1");
  EXPECT_EQ(Relay.Port, 2525);
  EXPECT_EQ(Relay.User, RelayUser);
  EXPECT_EQ(Relay.Key, RelayKey);
  EXPECT_EQ(Relay.Sender, Sender);
  EXPECT_EQ(Relay.CAFile, Certificates->CAFile());
}

TEST_F(EmailTest, TargetListsParseIntoAddressesOrAreRefused) {
  struct TCase {
    std::string Target;
    std::vector<TMailAddress> Expected;
    std::string Error; // "" when the text parses
  };
  const std::string NotAList = "The mail target is not a list of mail addresses: ";
  const std::string Control = "The mail target must not hold control characters";
  const TCase Cases[] = {
      {"ops@example.test", {{"", "ops@example.test"}}, ""},
      {" a@example.test , b@example.test;c@example.test ",
       {{"", "a@example.test"}, {"", "b@example.test"}, {"", "c@example.test"}},
       ""},
      {"\"Doe, Jane\" <jane@example.test>, Ops <ops@example.test>",
       {{"Doe, Jane", "jane@example.test"}, {"Ops", "ops@example.test"}},
       ""},
      {"\"A \\\"B\\\" <c>\" <x@example.test>", {{"A \"B\" <c>", "x@example.test"}}, ""},
      {"Zo\xC3\xAB <zo\xC3\xAB@b\xC3\xBC"
       "cher.test>",
       {{"Zo\xC3\xAB", "zo\xC3\xAB@b\xC3\xBC"
                       "cher.test"}},
       ""},
      {"first.last+tag@[127.0.0.1]", {{"", "first.last+tag@[127.0.0.1]"}}, ""},
      {"", {}, ""},
      {" ; , ", {}, ""},
      {"ops", {}, NotAList + "\"ops\""},
      {"ops@", {}, NotAList + "\"ops@\""},
      {"a..b@example.test", {}, NotAList + "\"a..b@example.test\""},
      {"Ops <ops@example.test", {}, NotAList + "\"Ops <ops@example.test\""},
      {"Ops <ops@example.test> x", {}, NotAList + "\"Ops <ops@example.test> x\""},
      {"x@example.test>RCPT TO:<other@example.test",
       {},
       NotAList + "\"x@example.test>RCPT TO:<other@example.test\""},
      {"a@b.test, \"Unclosed <c@d.test>", {}, NotAList + "\"\"Unclosed <c@d.test>\""},
      {"x@example.test>\r\nRCPT TO:<other@example.test", {}, Control},
      {"ops@example.test\x7F", {}, Control},
  };
  for (const TCase &C : Cases) {
    try {
      EXPECT_EQ(ParseMailTarget(C.Target), C.Expected) << C.Target;
      EXPECT_EQ(C.Error, "") << C.Target;
    } catch (const EConvertError &E) {
      EXPECT_EQ(E.Message(), C.Error) << C.Target;
    }
  }
}

TEST_F(EmailTest, Base64TextsAndBack) {
  struct TCase {
    std::string Plain, Encoded;
  };
  const TCase Cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"rulka:p\xC3\xA4ss", "cnVsa2E6cMOkc3M="},
      {std::string("\xFF\0\xFB", 3), "/wD7"},
  };
  for (const TCase &C : Cases) {
    EXPECT_EQ(Base64Encode(C.Plain), C.Encoded) << C.Plain;
    EXPECT_EQ(Base64Decode(C.Encoded), C.Plain) << C.Encoded;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
}
