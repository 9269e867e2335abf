// Faults a running service meets: its database stops taking writes (the file
// made read-only, the disk full), the mail relay is down for an hour, the
// links to the probe targets flap, the stop signal comes in the middle of a
// request or of a speed test, and a second instance is started beside a
// running one. In each, nothing already stored may be lost, and the service
// either keeps going or stops with a clear message in the system log (its
// standard error carries the same lines) and in EVENT.
//
// The whole program runs in network namespaces of the test's own
// (tests/support/ServiceProcess.h); the relay case drives the mail
// dispatcher in this process, against a real relay on loopback, with the
// clock made to run fast.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/DateTime.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ServiceProcess.h"
#include "support/SmtpPeer.h"
#include "support/Sockets.h"
#include "support/SpeedPeer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TRows = std::vector<std::vector<std::string>>;

const char StartupError[] = "Unexpected startup error occurred. Error message: ";

const char Password[] = "fault-secret";
const char Credentials[] = "rulka:fault-secret";

} // namespace

class FaultTest : public TWholeServiceTest {
protected:
  static TServiceOptions Options() {
    TServiceOptions O;
    O.PingInterval = 1;
    O.Password = Password;
    return O;
  }
};

// ---------------------------------------------------------------------------
// The database stops taking writes

// How the database is made to refuse writes, and how that is put right.
struct TStorageCase {
  const char *Name;
  bool ReadOnly;       // else the disk is full
  const char *Refusal; // the database layer's text for the refused write
};

void PrintTo(const TStorageCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class FaultStorageTest : public FaultTest, public ::testing::WithParamInterface<TStorageCase> {
protected:
  // Makes the database refuse writes: the file and its folder read-only for
  // the service's user, or the disk that holds them full.
  void Refuse(TServiceProcess &Service) {
    if (GetParam().ReadOnly) {
      ASSERT_EQ(chmod(Service.DatabaseFile().c_str(), 0444), 0);
      ASSERT_EQ(chmod(std::filesystem::path(Service.DatabaseFile()).parent_path().c_str(), 0555),
                0);
      return;
    }
    const std::string Filler = Service.DataFolder() + "/filler";
    const int Fd = open(Filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(Fd, 0);
    const std::string Chunk(65536, '\0');
    ssize_t Written;
    do {
      Written = write(Fd, Chunk.data(), Chunk.size());
    } while (Written > 0);
    const int Error = errno;
    close(Fd);
    ASSERT_EQ(Error, ENOSPC);
  }

  void PutRight(TServiceProcess &Service) {
    if (GetParam().ReadOnly) {
      ASSERT_EQ(chmod(std::filesystem::path(Service.DatabaseFile()).parent_path().c_str(), 0755),
                0);
      ASSERT_EQ(chmod(Service.DatabaseFile().c_str(), 0644), 0);
      return;
    }
    ASSERT_EQ(unlink((Service.DataFolder() + "/filler").c_str()), 0);
  }
};

TEST_P(FaultStorageTest, DatabaseThatRefusesWritesLeavesTheServiceRunningAndLosesNothingStored) {
  const TStorageCase &C = GetParam();
  TServiceOptions O = Options();
  // The installed service runs as a user of its own, which a read-only file
  // stops; the disk is a small tmpfs of the test's own.
  O.AsNobody = C.ReadOnly;
  O.DataTmpfsKb = C.ReadOnly ? 0 : 512;
  TServiceProcess Service(CoreProgram, O);
  Service.Start();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 2; }, 20));

  Refuse(Service);
  if (HasFatalFailure())
    return;
  const TRows Before = Service.Rows("SELECT DAY, HOUR, PING_COUNT, LOST_COUNT FROM UPTIME", 4);
  const int64_t StoredBefore = Service.ProbeBatchesStored();
  // The refusal reaches the system log once, then the service carries on.
  ASSERT_TRUE(PollUntil(
      [&] {
        return Service.Errors().find("Writing the event log into the database failed") !=
               std::string::npos;
      },
      20))
      << Service.Errors();
  const int64_t SentWhileRefused = Service.ProbeBatchesSent();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesSent() >= SentWhileRefused + 3; }, 20))
      << "the service stopped probing";
  EXPECT_TRUE(Service.Running());
  EXPECT_EQ(Service.ProbeBatchesStored(), StoredBefore) << "rows changed while refused";
  EXPECT_THAT(Service.Errors(), ::testing::HasSubstr(C.Refusal));
  // Consoles still read what is stored.
  THttpTestClient Client(Service.Url());
  EXPECT_EQ(ReplyOutcome(Client.Post(
                PeriodRequest(TXMLCommand::XmlGetPeriodData, Date() - 1, Date()), Credentials)),
            "200 1 ");

  PutRight(Service);
  if (HasFatalFailure())
    return;
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= StoredBefore + 2; }, 20))
      << "storing did not come back: " << Service.Errors();
  EXPECT_TRUE(Service.Running());
  EXPECT_EQ(Service.Stop(), 0);

  // The rows stored before are all there (the probes of the hour only add),
  // the file is whole, and EVENT tells what happened, in order.
  for (const auto &Row : Before)
    EXPECT_GE(Service.Int("SELECT PING_COUNT + LOST_COUNT FROM UPTIME WHERE DAY = '" + Row[0] +
                          "' AND HOUR = " + Row[1]),
              std::stoll(Row[2]) + std::stoll(Row[3]));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
  const TRows Events = Service.Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID", 2);
  ASSERT_EQ(Events.size(), 3u) << ::testing::PrintToString(Events);
  EXPECT_EQ(Events[0], (std::vector<std::string>{"Tarvole has started", "2"}));
  EXPECT_THAT(Events[1][0],
              ::testing::StartsWith(std::string("Storing probe results failed: ") + C.Refusal));
  EXPECT_EQ(Events[1][1], "0");
  EXPECT_EQ(Events[2], (std::vector<std::string>{"Tarvole has stopped", "2"}));
  EXPECT_THAT(Service.Errors(), ::testing::Not(::testing::HasSubstr("FATAL")));
}

INSTANTIATE_TEST_SUITE_P(
    Storage, FaultStorageTest,
    ::testing::Values(TStorageCase{"ReadOnlyFile", true, "Attempt to write a readonly database"},
                      TStorageCase{"FullDisk", false, "Insertion failed because database is full"}),
    [](const ::testing::TestParamInfo<TStorageCase> &Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------
// The mail relay is down for an hour

namespace {

std::atomic<TDateTime> FakeNow{0};
TDateTime FakeClock() {
  return FakeNow.load();
}

// The real SMTP transport, with the clock moved on by one second before each
// attempt: the dispatcher retries about once a second, so an hour of
// attempts is an hour of the service's time. Each real attempt starts a
// transfer process, which a sanitizer's build takes a good part of a second
// to start, so the hour would take an hour there: while the relay is down
// it is tried for real once every five minutes of the hour, and the
// attempts in between fail as the last real one did. Once a real attempt
// has gone through, every attempt is real.
class TClockedTransport : public TMailTransport {
public:
  explicit TClockedTransport(std::atomic<int> &Attempts) : FAttempts(Attempts) {}
  bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) override {
    FakeNow = IncSecond(FakeNow, 1);
    if (++FAttempts % RealEvery != 1 && FLastFailure)
      std::rethrow_exception(FLastFailure);
    try {
      const bool Sent = FSmtp.Send(Message, Aborted);
      FLastFailure = nullptr;
      return Sent;
    } catch (const Exception &) {
      FLastFailure = std::current_exception();
      throw;
    }
  }

private:
  static constexpr int RealEvery = 300;
  TSmtpTransport FSmtp;
  std::atomic<int> &FAttempts;
  std::exception_ptr FLastFailure; // of the last real attempt, while it failed
};

} // namespace

// In this process: needs neither root nor the program.
class FaultMailTest : public ::testing::Test {};

TEST_F(FaultMailTest, MailQueuedWhileTheRelayIsDownForAnHourGoesOutInOrderOnceItIsBack) {
  TTestCertificates Certificates;
  TServiceGlobals Globals(TServiceGlobals::WithSettings);
  {
    // The hour leaves thousands of log rows; without a disk flush for each
    // they are stored in a moment.
    TDBLock Guard(*Database);
    Database->ExecSQL("PRAGMA synchronous = OFF");
  }
  const TServiceConfig SavedConfig = ServiceConfig;
  const TReservedLoopbackPort Reserved;
  const int Port = Reserved.Port();
  ServiceConfig.MailHost = "127.0.0.1";
  ServiceConfig.MailPort = Port;
  ServiceConfig.MailUser = "alerts";
  ServiceConfig.MailKey = "relay key";
  ServiceConfig.MailSender = "noreply@tarvole.test";
  ServiceConfig.MailCAFile = Certificates.CAFile();
  FakeNow = EncodeDateTime(2026, 3, 14, 9, 30, 0);
  SetNowFunction(FakeClock);

  std::atomic<int> Attempts{0};
  // One look at the queue per millisecond: the hour takes seconds.
  MailDispatcher = NewThread<TMailDispatcher>(std::make_unique<TClockedTransport>(Attempts), 1);
  auto Mail = [](const std::string &Subject) {
    auto M = std::make_unique<TMailMessage>();
    M->SetSubject(Subject);
    M->SetTarget("ops@example.test");
    M->Body() = {"Body of " + Subject};
    return M;
  };
  std::vector<std::string> Subjects;
  for (int I = 1; I <= 4; ++I) {
    Subjects.push_back("Alert " + std::to_string(I));
    QueueMail(Mail(Subjects.back()));
  }
  // Half an hour on, more alerts come.
  EXPECT_TRUE(PollUntil([&] { return Attempts >= 1800; }, 120));
  for (int I = 5; I <= 7; ++I) {
    Subjects.push_back("Alert " + std::to_string(I));
    QueueMail(Mail(Subjects.back()));
  }
  EXPECT_TRUE(PollUntil([&] { return Attempts >= 3600; }, 120));
  EXPECT_EQ(MailDispatcher->QueueCount(), 7);

  TSmtpPeer Relay(Certificates.ServerCert(), Certificates.ServerKey(), "alerts", "relay key", Port);
  std::vector<std::string> Received;
  for (const TReceivedMail &M : Relay.WaitForMails(7, 30000))
    Received.push_back(M.Header("Subject"));
  EXPECT_EQ(Received, Subjects);
  EXPECT_TRUE(PollUntil([] { return MailDispatcher->QueueCount() == 0; }, 10));
  const int AttemptsDone = Attempts;
  FreeAndNil(MailDispatcher);
  EXPECT_EQ(Relay.Mails().size(), Subjects.size()) << "a mail went out twice";

  // The hour of failures left one error line, and the first mail that went
  // out one more with their count.
  Logger->Flush();
  const int FailureLines = std::stoi(Globals.Scalar(
      "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE 'Sending e-mail failed: %'"));
  const int Failed = AttemptsDone - static_cast<int>(Subjects.size());
  RecordProperty("Attempts", AttemptsDone);
  RecordProperty("FailureLines", FailureLines);
  EXPECT_GE(Failed, 3600);
  EXPECT_EQ(FailureLines, 1);
  EXPECT_EQ(Globals.Scalar("SELECT GROUP_CONCAT(MESSAGE_TEXT) FROM EVENT WHERE MESSAGE_TEXT LIKE "
                           "'Sending e-mail succeeded%'"),
            Format("Sending e-mail succeeded after %d failed attempts", Failed));
  SetNowFunction(nullptr);
  ServiceConfig = SavedConfig;
}

// The whole service with its relay on the service namespace's loopback: a
// console's test alerts while the relay is down, one of them with a target
// that tries to add a recipient.
class FaultMailServiceTest : public FaultTest {};

TEST_F(FaultMailServiceTest, InjectedTargetIsRefusedAndADownRelayIsRetriedQuietly) {
  TTestCertificates Certificates;
  const int RelayPort = 2525; // nothing else listens in the service's namespace
  TServiceOptions O = Options();
  O.Mail = Format("Host=127.0.0.1\nPort=%d\nUser=alerts\nKey=relay key\n"
                  "Sender=noreply@tarvole.test\nCAFile=%s\n",
                  RelayPort, Certificates.CAFile().c_str());
  TServiceProcess Service(CoreProgram, O);
  Service.Start();
  THttpTestClient Client(Service.Url());
  auto TestAlert = [&](const std::string &Target) {
    TAlertItem Rule;
    Rule.SetAlertType(atPingTime);
    Rule.SendMail().SetEnabled(true);
    Rule.SendMail().SetTarget(Target);
    nlohmann::ordered_json Json = nlohmann::ordered_json::object();
    Rule.WriteFields(Json);
    return ReplyOutcome(
        Client.Post(CommandRequest(TXMLCommand::XmlTestAlert,
                                   [&](TCommandWriter &W) { W.WriteString("json", Json.dump()); }),
                    Credentials));
  };
  EXPECT_EQ(TestAlert("x@example.test>\r\nRCPT TO:<other@example.test"),
            "200 0 The mail target must not hold control characters");

  // Twenty alerts in three seconds while nothing listens.
  const auto From = std::chrono::steady_clock::now();
  for (int I = 0; I < 20; ++I) {
    EXPECT_EQ(TestAlert("ops@example.test"), "200 1 ");
    std::this_thread::sleep_until(From + milliseconds(150 * (I + 1)));
  }
  TSmtpPeer Relay(Certificates.ServerCert(), Certificates.ServerKey(), "alerts", "relay key",
                  RelayPort, "127.0.0.1", &Service.ServiceNs());
  const std::vector<TReceivedMail> Mails = Relay.WaitForMails(2, 20000);
  const double Down =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - From).count();
  EXPECT_EQ(Service.Stop(), 0);
  ASSERT_GE(Mails.size(), 2u);
  for (const TReceivedMail &Mail : Relay.Mails())
    EXPECT_EQ(Mail.To, (std::vector<std::string>{"ops@example.test"}));

  const TRows Failures = Service.Rows(
      "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Sending e-mail failed%'", 1);
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_THAT(Failures[0][0], ::testing::HasSubstr("Couldn't connect to server"));
  const TRows Flows = Service.Rows(
      "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Sending e-mail succeeded%'", 1);
  ASSERT_EQ(Flows.size(), 1u);
  // About one attempt a second while the relay was down, however many
  // alerts came.
  int Failed = 0;
  ASSERT_EQ(sscanf(Flows[0][0].c_str(), "Sending e-mail succeeded after %d failed", &Failed), 1);
  RecordProperty("FailedAttempts", Failed);
  EXPECT_GE(Failed, 1);
  EXPECT_LE(Failed, static_cast<int>(Down) + 1) << Flows[0][0];
}

// Without a relay, testing a rule that mails says so, naming the missing
// setting and the configuration file, instead of reporting success while
// its mail would be dropped; the rule's program still runs.
TEST_F(FaultMailServiceTest, TestOfAMailWithoutARelaySaysWhatIsMissing) {
  {
    const TServiceConfig Saved = ServiceConfig;
    ServiceConfig = DefaultServiceConfig();
    const bool BuiltIn = MailRelayConfigured();
    ServiceConfig = Saved;
    if (BuiltIn)
      GTEST_SKIP() << "this build carries a mail relay of its own";
  }
  TServiceOptions O = Options();
  O.Mail = "Port=587\n"; // a [Mail] section without Host
  TServiceProcess Service(CoreProgram, O);
  Service.Start();
  const std::string Missing =
      "No mail relay is configured: set Host in the [Mail] section of the configuration file " +
      Service.Scratch("TrvService.conf") + ", then restart the service";
  struct TCase {
    const char *Name;
    bool Mail, Program;
    bool Success;
  };
  const TCase Cases[] = {
      {"mail and program", true, true, false},
      {"mail alone", true, false, false},
      {"program alone", false, true, true},
  };
  THttpTestClient Client(Service.Url());
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Mark = Service.Scratch(std::string("ran-") + C.Name);
    TAlertItem Rule;
    Rule.SetAlertType(atPingTime);
    Rule.PingTime().SetPingTime(100);
    Rule.PingTime().SetCount(3);
    Rule.SendMail().SetEnabled(C.Mail);
    Rule.SendMail().SetTarget("ops@example.test");
    Rule.Execute().SetEnabled(C.Program);
    Rule.Execute().SetFileName("touch '" + Mark + "'");
    nlohmann::ordered_json Json = nlohmann::ordered_json::object();
    Rule.WriteFields(Json);
    THttpTestReply Reply =
        Client.Post(CommandRequest(TXMLCommand::XmlTestAlert,
                                   [&](TCommandWriter &W) { W.WriteString("json", Json.dump()); }),
                    Credentials);
    ASSERT_EQ(ReplyOutcome(Reply), "200 1 ") << Reply.Body;
    TCommandReader Reader(Reply.Body);
    Reader.Load();
    EXPECT_EQ(Reader.ReadBoolean("success"), C.Success);
    EXPECT_EQ(Reader.ReadString("message"), C.Success ? "" : Missing);
    if (C.Program) {
      EXPECT_TRUE(PollUntil([&] { return std::filesystem::exists(Mark); }, 10));
    }
  }
  EXPECT_EQ(Service.Stop(), 0);
  // No mail was queued to be dropped.
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE 'Sending e-mail%'"), 0);
}

// ---------------------------------------------------------------------------
// The links to the probe targets flap

struct TFlapCase {
  const char *Name;
  TLinkEnd End; // which ends go down and up
};

void PrintTo(const TFlapCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class FaultFlapTest : public FaultTest, public ::testing::WithParamInterface<TFlapCase> {};

TEST_P(FaultFlapTest, FlappingProbeLinksKeepUptimeAndDowntimeConsistent) {
  TServiceProcess Service(CoreProgram, Options());
  Service.Start();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 2; }, 20));

  // Down for a second, up for a second, over 15 s.
  const TLinkEnd End = GetParam().End;
  const auto From = std::chrono::steady_clock::now();
  for (int I = 1; I <= 15; ++I) {
    Service.SetProbeLinksUp(End, I % 2 == 0);
    std::this_thread::sleep_until(From + seconds(I));
    ASSERT_TRUE(Service.Running());
  }
  Service.SetProbeLinksUp(End, true);
  const double Flapped =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - From).count();
  // Three answered batches after the last change: the outage is over for
  // the service too.
  const int64_t Answered = Service.Int("SELECT SUM(PING_COUNT) FROM UPTIME");
  ASSERT_TRUE(PollUntil(
      [&] { return Service.Int("SELECT SUM(PING_COUNT) FROM UPTIME") >= Answered + 3; }, 30));
  EXPECT_EQ(Service.Stop(), 0);

  // Every batch is stored once.
  EXPECT_EQ(Service.ProbeBatchesStored(), Service.ProbeBatchesSent());
  // Every outage began with a lost batch, lasted no longer than the
  // flapping, and ended before the next one began.
  const int64_t Lost = Service.Int("SELECT SUM(LOST_COUNT) FROM UPTIME");
  const TRows Outages = Service.Rows(
      "SELECT strftime('%s', DAY || ' ' || STARTED), DURATION FROM DOWNTIME ORDER BY DAY, STARTED",
      2);
  RecordProperty("LostBatches", static_cast<int>(Lost));
  RecordProperty("Outages", static_cast<int>(Outages.size()));
  EXPECT_LE(static_cast<int64_t>(Outages.size()), Lost);
  if (Lost > 0) {
    EXPECT_GE(Outages.size(), 1u);
  }
  double Total = 0;
  for (size_t I = 0; I < Outages.size(); ++I) {
    const double Start = std::stod(Outages[I][0]), Duration = std::stod(Outages[I][1]);
    Total += Duration;
    EXPECT_GE(Duration, 0);
    if (I + 1 < Outages.size()) {
      EXPECT_LE(Start + Duration, std::stod(Outages[I + 1][0]) + 1) << "outages overlap";
    }
  }
  EXPECT_LE(Total, Flapped + 2);
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 0"), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, FaultFlapTest,
                         ::testing::Values(
                             // No route while down: every request of a batch fails at once.
                             TFlapCase{"ServiceEnds", TLinkEnd::A},
                             // Requests go out and time out after 1000 ms while down.
                             TFlapCase{"PeerEnds", TLinkEnd::B}),
                         [](const ::testing::TestParamInfo<TFlapCase> &Info) {
                           return Info.param.Name;
                         });

// ---------------------------------------------------------------------------
// The stop signal in the middle of a request

namespace {

// A year of measurements before today: an hour row for every hour, a speed
// test every 30 minutes, an outage a day.
const char YearOfRows[] =
    "WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < 17519) "
    "INSERT INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) SELECT "
    "datetime(date('now', 'localtime', '-366 days'), '+' || (I * 30) || ' minutes'), "
    "12500000, 2500000, 13000000, 2600000 FROM N;"
    "WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < 8759) "
    "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, PING_COUNT, LOST_COUNT) "
    "SELECT date('now', 'localtime', '-366 days', '+' || (I / 24) || ' days'), I % 24, 9, 4320, "
    "360, 360, 0 FROM N;"
    "WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < 364) "
    "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) SELECT "
    "date('now', 'localtime', '-366 days', '+' || I || ' days'), '12:00:00', 95 FROM N;";

const char YearCounts[] =
    "SELECT (SELECT COUNT(*) FROM SPEED) || ' ' || (SELECT COUNT(*) FROM UPTIME WHERE DAY < "
    "date('now', 'localtime', '-1 days')) || ' ' || (SELECT COUNT(*) FROM DOWNTIME)";

} // namespace

TEST_F(FaultTest, StopSignalDuringAStalledRequestEndsTheServiceCleanly) {
  TServiceProcess Service(CoreProgram, Options());
  Service.Start();
  // A client that announces a body and sends only its first bytes.
  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(8703);
  inet_pton(AF_INET, Service.Address().c_str(), &To.sin_addr);
  ASSERT_EQ(connect(Socket, reinterpret_cast<sockaddr *>(&To), sizeof To), 0);
  const std::string Head = "POST /?user=rulka&pass=fault-secret HTTP/1.1\r\nHost: trv\r\n"
                           "Content-Type: text/xml\r\nContent-Length: 1000\r\n\r\n<root>";
  ASSERT_EQ(send(Socket, Head.data(), Head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(Head.size()));
  std::this_thread::sleep_for(milliseconds(300));

  // Ends within the 5 s that Stop waits before it kills.
  EXPECT_EQ(Service.Stop(), 0);
  char Buffer[512];
  const ssize_t Got = recv(Socket, Buffer, sizeof Buffer, 0);
  close(Socket);
  EXPECT_LE(Got, 0) << "the stalled request got a reply: "
                    << std::string(Buffer, Got > 0 ? Got : 0);
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID DESC LIMIT 1", 1),
            (TRows{{"Tarvole has stopped"}}));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
}

TEST_F(FaultTest, StopSignalDuringBigPeriodRepliesEndsTheServiceCleanly) {
  TServiceProcess Service(CoreProgram, Options());
  Service.Exec(YearOfRows);
  const int64_t SpeedRows = Service.Int("SELECT COUNT(*) FROM SPEED");
  ASSERT_EQ(SpeedRows, 17520);
  Service.Start();

  // Two consoles read the whole year, over and over, until the service is
  // gone. A reply is whole, or cut off with an error the client sees.
  std::atomic<bool> Done{false};
  std::atomic<int> Whole{0}, Cut{0}, Bad{0};
  std::string FirstBad;
  std::mutex BadLock;
  auto Console = [&] {
    THttpTestClient Client(Service.Url());
    const std::string Request = PeriodRequest(TXMLCommand::XmlGetPeriodData, Date() - 400, Date());
    while (!Done) {
      const THttpTestReply Reply = Client.Post(Request, Credentials);
      if (!Reply.Error.empty()) {
        ++Cut;
        if (Reply.Status == 0)
          break; // the service is gone
        continue;
      }
      std::string Body = Reply.Body;
      TCommandReader Reader(Body);
      std::string Fault;
      try {
        Reader.Load();
        Reader.OpenNode("speed");
        if (Reply.Status != 200 || !Reader.Status() || Reader.ChildCount() != SpeedRows)
          Fault = Reply.StatusLine + " " + Reader.Message();
      } catch (const std::exception &E) {
        Fault = E.what();
      }
      if (Fault.empty()) {
        ++Whole;
      } else {
        std::lock_guard<std::mutex> Guard(BadLock);
        if (Bad++ == 0)
          FirstBad = Fault;
      }
    }
  };
  std::thread A(Console), B(Console);
  ASSERT_TRUE(PollUntil([&] { return Whole >= 4; }, 30));
  const int Status = Service.Stop();
  Done = true;
  A.join();
  B.join();
  EXPECT_EQ(Status, 0);
  RecordProperty("WholeReplies", Whole.load());
  RecordProperty("CutReplies", Cut.load());
  EXPECT_EQ(Bad, 0) << FirstBad;

  EXPECT_EQ(Service.Rows(YearCounts, 1), (TRows{{"17520 8760 365"}}));
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID DESC LIMIT 1", 1),
            (TRows{{"Tarvole has stopped"}}));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
}

TEST_F(FaultTest, StopSignalDuringASpeedTestAbortsItAndEndsTheServiceCleanly) {
  // The service runs in the client namespace of a speed-test peer behind
  // links of 8 Mbit/s, where a test takes a minute; it probes the peer.
  TSpeedPeerNet Net;
  Net.StartPeer();
  Net.LimitUpload(8);
  Net.LimitDownload(8);
  const std::string Url = Net.Url();
  const std::string Peer = Url.substr(8, Url.size() - 9); // "https://<address>/"
  TServiceOptions O = Options();
  O.Namespace = &Net.Client();
  O.TargetsV4 = Peer + "," + Peer + "," + Peer;
  O.TargetsV6 = "::1,::1,::1";
  O.SpeedEnabled = true; // the first tick asks for a test
  O.SpeedTestUrl = Url;
  O.SpeedTestCAFile = Net.CAFile();
  TServiceProcess Service(CoreProgram, O);
  Service.Start();

  // The status command tells when the test is under way.
  THttpTestClient Client(Service.Url());
  auto State = [&] {
    std::string Body = Client.Post(CommandRequest(TXMLCommand::XmlGetStatus), Credentials).Body;
    TCommandReader Reader(Body);
    Reader.Load();
    Reader.OpenNode("speed");
    return Reader.ReadInteger("state");
  };
  ASSERT_TRUE(PollUntil([&] { return State() != 0; }, 20)) << "no speed test started";
  std::this_thread::sleep_for(seconds(1));
  ASSERT_NE(State(), 0) << "the test ended too soon to be stopped in the middle";

  // Ends within the 5 s that Stop waits before it kills; the aborted test
  // measured nothing and stores nothing.
  const auto Stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(Service.Stop(), 0);
  RecordProperty("StopMs", static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                std::chrono::steady_clock::now() - Stopping)
                                                .count()));
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM SPEED"), 0);
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID", 2),
            (TRows{{"Tarvole has started", "2"}, {"Tarvole has stopped", "2"}}));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
  EXPECT_GE(Service.ProbeBatchesStored(), 1);
  EXPECT_THAT(Service.Errors(), ::testing::Not(::testing::HasSubstr("FATAL")));
}

// ---------------------------------------------------------------------------
// A worker thread fails

// The uptime monitor meets a statement it cannot get past (not a storage
// failure), which ends its thread through the fatal path: the service stores
// the error and the restart notice, tells both on its standard error (the
// journal) and ends once, with the failure code that makes systemd restart
// it.
TEST_F(FaultTest, FatalErrorOfAWorkerThreadIsToldOnStandardErrorAndEndsTheServiceOnce) {
  TServiceProcess Service(CoreProgram, Options());
  Service.Start();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 1; }, 20));
  Service.Exec("CREATE TRIGGER REFUSE_PROBES BEFORE INSERT ON UPTIME "
               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  ASSERT_TRUE(PollUntil([&] { return !Service.Running(); }, 20))
      << "the service kept running: " << Service.Errors();
  EXPECT_EQ(Service.Stop(), 1);

  const std::string Fatal =
      "TUptimeMonitor FATAL: Abort due to constraint violation: refused by the test";
  const std::string Notice = "Internal error: service will be restarted";
  EXPECT_EQ(Service.Errors(), Fatal + "\n" + Notice + "\n");
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID", 2),
            (TRows{{"Tarvole has started", "2"}, {Fatal, "0"}, {Notice, "0"}}));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
}

// ---------------------------------------------------------------------------
// A second instance beside a running one

struct TSecondCase {
  const char *Name;
  bool SameDataFolder;
  const char *Error; // what its start-up error begins with
};

void PrintTo(const TSecondCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class FaultSecondInstanceTest : public FaultTest,
                                public ::testing::WithParamInterface<TSecondCase> {};

TEST_P(FaultSecondInstanceTest, SecondInstanceFailsToStartAndLeavesTheFirstAlone) {
  const TSecondCase &C = GetParam();
  TServiceProcess Service(CoreProgram, Options());
  Service.Start();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 2; }, 20));
  const TRows EventsBefore = Service.Rows("SELECT * FROM EVENT ORDER BY ID", 4);

  std::string Folder = Service.DataFolder();
  if (!C.SameDataFolder) {
    // A database of its own that probes nothing, so that the namespace's
    // echo requests all stay the first instance's.
    Folder = Service.Scratch("other-data");
    std::filesystem::create_directories(Folder + "/Brenmoor/Tarvole");
    std::unique_ptr<TDatabase> DB = TDatabase::Create(Folder + "/Brenmoor/Tarvole/Tarvole.DB");
    TDBLock Guard(*DB);
    DB->ExecSQL("INSERT INTO CONFIG VALUES ('uptime.enabled', 0), ('speed.enabled', 0)");
  }
  std::string Errors;
  const int Status = Service.RunAnotherInstance(Folder, Errors);
  EXPECT_NE(Status, 0);
  EXPECT_NE(Status, 137) << "the second instance ran until it was killed";
  std::string Expected = std::string(StartupError) + C.Error;
  if (C.SameDataFolder)
    Expected = std::string(StartupError) + "The database " + Service.DatabaseFile() + C.Error;
  EXPECT_THAT(Errors, ::testing::StartsWith(Expected));

  // The first one carries on, its database untouched by the second.
  EXPECT_TRUE(Service.Running());
  THttpTestClient Client(Service.Url());
  EXPECT_EQ(ReplyOutcome(Client.Post(CommandRequest(TXMLCommand::XmlSessionSetup), Credentials)),
            "200 1 ");
  const int64_t Stored = Service.ProbeBatchesStored();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= Stored + 2; }, 20));
  EXPECT_EQ(Service.Rows("SELECT * FROM EVENT ORDER BY ID", 4), EventsBefore);
  EXPECT_EQ(Service.Stop(), 0);
  EXPECT_EQ(Service.ProbeBatchesStored(), Service.ProbeBatchesSent());
}

INSTANTIATE_TEST_SUITE_P(
    Instances, FaultSecondInstanceTest,
    ::testing::Values(TSecondCase{"SameDataFolder", true,
                                  " is in use by another instance of the service"},
                      TSecondCase{"OtherDataFolder", false,
                                  "Could not bind socket to :: port 8703: Address already in use"}),
    [](const ::testing::TestParamInfo<TSecondCase> &Info) { return Info.param.Name; });
