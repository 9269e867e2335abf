// The mail dispatcher against a real relay: aiosmtpd on 127.0.0.1 with
// STARTTLS and login required, certificates made by openssl for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Common/DateTime.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"
#include "support/SmtpPeer.h"

namespace {

const char RelayUser[] = "alerts";
const char RelayKey[] = "s3cret key";
const char Sender[] = "noreply@tarvole.test";

std::atomic<TDateTime> FakeNow{0};
TDateTime FakeClock() {
  return FakeNow.load();
}

// Polls Condition every 10 ms for up to TimeoutMs; its last answer.
template <class F> bool WaitUntil(F Condition, int TimeoutMs = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= Deadline)
      return Condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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

  // A dispatcher with the real SMTP transport that looks at its queue every
  // 50 ms, so that retries come quickly.
  static void StartDispatcher() { MailDispatcher = NewThread<TMailDispatcher>(nullptr, 50); }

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

  enum TFailure { RefusedRecipient, RefusedLogin, RelayDown, UntrustedCertificate };
  // Three messages meet a failing relay, which is then put right: all three
  // arrive, in the order they were queued.
  void CheckRetriedInOrder(TFailure Failure);

  static TTestCertificates *Certificates;
  TServiceGlobals FGlobals{TServiceGlobals::WithSettings};
  TServiceConfig FSavedConfig;
};

TTestCertificates *EmailTest::Certificates = nullptr;

TEST_F(EmailTest, DeliversWithSenderRecipientsSubjectAndBody) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  StartDispatcher();
  auto M = std::make_unique<TMailMessage>();
  M->SetSubject("[host] Ping time alert");
  M->SetTarget("Ops Team <ops@example.test>; second@example.test");
  M->Body() = {"Date and Time                  Ping time           ", ".a line with a leading dot",
               "", "--", "Z\xC3\xBCrich"};
  MailDispatcher->Queue(std::move(M));

  const std::vector<TReceivedMail> Mails = Relay->WaitForMails(1);
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].From, Sender);
  EXPECT_EQ(Mails[0].To, (std::vector<std::string>{"ops@example.test", "second@example.test"}));
  EXPECT_EQ(Mails[0].Header("From"), "Tarvole <noreply@tarvole.test>");
  EXPECT_EQ(Mails[0].Header("To"), "Ops Team <ops@example.test>; second@example.test");
  EXPECT_EQ(Mails[0].Header("Subject"), "[host] Ping time alert");
  EXPECT_EQ(Mails[0].BodyLines(),
            (std::vector<std::string>{"Date and Time                  Ping time           ",
                                      ".a line with a leading dot", "", "--", "Z\xC3\xBCrich"}));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
  EXPECT_EQ(LogLines("Sending e-mail failed"), 0);
}

void EmailTest::CheckRetriedInOrder(TFailure Failure) {
  std::unique_ptr<TSmtpPeer> Relay;
  int Port = 0;
  switch (Failure) {
  case RefusedRecipient:
    Relay = StartRelay();
    Relay->RefuseRecipients(true);
    break;
  case RefusedLogin:
    Relay = StartRelay();
    Relay->RefuseLogin(true);
    break;
  case RelayDown:
    Port = UnusedLoopbackPort();
    break;
  case UntrustedCertificate:
    Relay = StartRelay(0, false);
    break;
  }
  if (Relay)
    Port = Relay->Port();
  UseRelay(Port);
  StartDispatcher();
  for (const char *Subject : {"Alert 1", "Alert 2", "Alert 3"})
    MailDispatcher->Queue(Message(Subject));

  // A refused login is retried without a log line; every other failure
  // leaves one line per attempt.
  if (Failure == RefusedLogin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LogLines("Sending e-mail failed"), 0);
  } else {
    EXPECT_TRUE(WaitUntil([this] { return LogLines("Sending e-mail failed: ") >= 3; }));
  }
  EXPECT_EQ(MailDispatcher->QueueCount(), 3);
  if (Relay) {
    EXPECT_TRUE(Relay->Mails().empty());
  }

  switch (Failure) {
  case RefusedRecipient:
    Relay->RefuseRecipients(false);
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
}

TEST_F(EmailTest, RefusedRecipientIsRetriedInOrder) {
  CheckRetriedInOrder(RefusedRecipient);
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

TEST_F(EmailTest, TenPerHourOfADayThenTheRestOfThatHourIsDropped) {
  auto Relay = StartRelay();
  UseRelay(Relay->Port());
  FakeNow = EncodeDateTime(2026, 3, 14, 10, 15, 0);
  SetNowFunction(FakeClock);
  StartDispatcher();
  for (int I = 1; I <= 12; ++I)
    MailDispatcher->Queue(Message("Alert " + std::to_string(I)));
  EXPECT_TRUE(WaitUntil([] { return MailDispatcher->QueueCount() == 0; }));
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
  const int Port = UnusedLoopbackPort();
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

TEST_F(EmailTest, RecipientsAreTheAddressesOfTheTargetList) {
  struct TCase {
    const char *Target;
    std::vector<std::string> Expected;
  };
  const TCase Cases[] = {
      {"ops@example.test", {"ops@example.test"}},
      {" a@example.test , b@example.test;c@example.test ",
       {"a@example.test", "b@example.test", "c@example.test"}},
      {"\"Doe, Jane\" <jane@example.test>, Ops <ops@example.test>",
       {"jane@example.test", "ops@example.test"}},
      {"", {}},
      {" ; , ", {}},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(MailRecipients(C.Target), C.Expected) << C.Target;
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
