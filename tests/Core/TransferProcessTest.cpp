// The service's side of its transfer processes (Core/TransferProcess.h):
// what it makes of a child that lies, goes silent, chatters past its limit
// or lingers after closing its connection (a stand-in child built on the
// service's own framing, support/peers/TransferStandIn.cpp), of reports of
// the wrong shape for the mail and the speed test, and, with the whole
// program in namespaces of the test's own, of a speed peer that never
// answers, a transfer process that is stopped, and a service that is
// killed outright.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/SysUtils.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "Core/Alerts.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "Core/Speed.h"
#include "Core/TransferProcess.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"
#include "support/TempDir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// A field of /proc/self/status in kB ("VmHWM").
long OwnStatusKb(const std::string &Name) {
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Name + ":", 0) == 0)
      return std::stol(Line.substr(Name.size() + 1));
  return -1;
}

// Whether process Pid exists and has not ended (a zombie has ended).
bool Alive(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Stat;
  if (!std::getline(In, Stat))
    return false;
  const size_t Close = Stat.rfind(')');
  return Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] != 'Z';
}

// The processes whose parent is Pid and whose command line holds Word.
std::vector<pid_t> ChildrenOf(pid_t Pid, const std::string &Word) {
  std::vector<pid_t> Children;
  for (const auto &Entry : std::filesystem::directory_iterator("/proc")) {
    const std::string Name = Entry.path().filename();
    if (Name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream Status(Entry.path() / "status");
    for (std::string Line; std::getline(Status, Line);)
      if (Line.rfind("PPid:", 0) == 0) {
        if (std::stol(Line.substr(5)) == Pid) {
          const std::string CommandLine = ReadFileBytes(Entry.path() / "cmdline");
          if (CommandLine.find(Word) != std::string::npos)
            Children.push_back(static_cast<pid_t>(std::stol(Name)));
        }
        break;
      }
  }
  return Children;
}

// Points transfer processes at the stand-in child for the object's life.
class TStandInProgram {
public:
  TStandInProgram() { SetTransferProgram(TRV_TRANSFER_STAND_IN); }
  ~TStandInProgram() { SetTransferProgram(std::string()); }
  TStandInProgram(const TStandInProgram &) = delete;
  TStandInProgram &operator=(const TStandInProgram &) = delete;
};

// The texts of the service's own for what a child may do wrong.
const char Malformed[] = "The transfer process sent a malformed message";
const char Unexpected[] = "The transfer process sent an unexpected message";

} // namespace

// ---------------------------------------------------------------------------
// A child that lies, stalls or lingers

struct TChildCase {
  const char *Name;
  const char *Lie;      // what the stand-in does ($TRV_STAND_IN_LIE)
  const char *Timeouts; // $TRV_TRANSFER_TIMEOUTS: connect, stall, silence
  int64_t LimitMs;      // the transfer's limit
  int AbortAfterMs;     // when the caller asks to abort; -1: never
  const char *Error;    // the error it ends with; empty: the abort
};

void PrintTo(const TChildCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class TransferChildTest : public ::testing::TestWithParam<TChildCase> {
protected:
  TTempDir FDir;
};

TEST_P(TransferChildTest, EndsTheTransferWithTheServicesOwnTextAndKillsTheChild) {
  const TChildCase &Case = GetParam();
  const std::string PidFile = FDir.File("stand-in.pid");
  TScopedEnv Lie("TRV_STAND_IN_LIE", Case.Lie);
  TScopedEnv Timeouts("TRV_TRANSFER_TIMEOUTS", Case.Timeouts);
  TScopedEnv Pid("TRV_STAND_IN_PID_FILE", PidFile);
  // In a process of its own, as the service would be: a crash or a heap
  // that runs away ends there, and its peak memory is its own.
  const nlohmann::json Outcome = nlohmann::json::parse(RunInChild([&]() -> std::string {
    TStandInProgram StandIn;
    const long StartKb = OwnStatusKb("VmRSS");
    nlohmann::json Result = {{"error", nullptr}, {"aborted", false}, {"reports", 0}};
    const auto Start = TClock::now();
    try {
      RunTransferProcess(
          "speed", {{"root", "https://127.0.0.1:9/"}}, Case.LimitMs,
          [&](const nlohmann::json &) { Result["reports"] = Result["reports"].get<int>() + 1; },
          [&] { return Case.AbortAfterMs >= 0 && MsSince(Start) >= Case.AbortAfterMs; });
    } catch (const EAbort &) {
      Result["aborted"] = true;
    } catch (const std::exception &E) {
      Result["error"] = E.what();
    }
    Result["ms"] = MsSince(Start);
    Result["growthKb"] = OwnStatusKb("VmHWM") - StartKb;
    return Result.dump();
  }));

  RecordProperty("Ms", static_cast<int>(Outcome["ms"].get<int64_t>()));
  RecordProperty("GrowthKb", static_cast<int>(Outcome["growthKb"].get<long>()));
  if (*Case.Error) {
    EXPECT_EQ(Outcome["error"], Case.Error);
  } else {
    EXPECT_TRUE(Outcome["aborted"].get<bool>()) << Outcome.dump();
  }
  EXPECT_THAT(Outcome.dump(), Not(HasSubstr("json.exception")));
  EXPECT_EQ(Outcome["reports"], 0);
  // Every case ends within a few seconds of its bound (the stand-in would
  // stay two minutes), whatever the child does.
  EXPECT_LT(Outcome["ms"].get<int64_t>(), 20000);
  // The service holds no more than the largest message it takes.
  EXPECT_LT(Outcome["growthKb"].get<long>(), 64 * 1024);
  const std::string Text = ReadFileBytes(PidFile);
  ASSERT_FALSE(Text.empty()) << "the stand-in did not start";
  EXPECT_FALSE(Alive(static_cast<pid_t>(std::stol(Text)))) << "the child was left running";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferChildTest,
    ::testing::Values(
        // A message of 200,000 arrays, each inside the one before.
        TChildCase{"DeeplyNested", "nested:200000", "5,5,5", 60000, -1,
                   "The transfer process sent a message of 200001 bytes, more than the 16384 "
                   "it may send"},
        // Within the size: the nesting alone is refused.
        TChildCase{"NestedWithinTheSize", "nested:10000", "5,5,5", 60000, -1, Malformed},
        // A length of 4 GB followed by 400 MB of zeros.
        TChildCase{"HugeLength", "huge-prefix", "5,5,5", 60000, -1,
                   "The transfer process sent a message of 4294967295 bytes, more than the "
                   "16384 it may send"},
        TChildCase{"NoCbor", "garbage", "5,5,5", 60000, -1, Malformed},
        TChildCase{"NotAnObject", "frame:[1,2,3]", "5,5,5", 60000, -1, Unexpected},
        TChildCase{"ErrorThatIsNoText", "frame:{\"error\":42}", "5,5,5", 60000, -1, Unexpected},
        TChildCase{"Silent", "silent", "5,5,2", 60000, -1,
                   "The transfer process sent nothing for 2 s"},
        // Alive, but never done.
        TChildCase{"PastItsLimit", "chatter", "5,5,5", 2000, -1,
                   "The transfer process did not end within 2 s"},
        TChildCase{"LingersAfterClosing", "linger", "5,5,2", 60000, -1,
                   "The transfer process did not end within 2 s of closing its connection"},
        // An abort is seen wherever the service waits for the child.
        TChildCase{"AbortWhileSilent", "silent", "5,5,60", 60000, 1000, ""},
        TChildCase{"AbortWhileItLingers", "linger", "5,5,60", 60000, 1000, ""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Reports of the wrong shape for their transfer

class TransferReportTest : public ::testing::Test {
protected:
  TTempDir FDir;
};

TEST_F(TransferReportTest, MailTakesOnlyAWellFormedOutcome) {
  struct TCase {
    const char *Lie;
    const char *Error; // empty: the relay took the mail
  } Cases[] = {
      {"frame:{\"rc\":0,\"stage\":true,\"reply\":\"250 OK\",\"text\":\"No error\"}", ""},
      {"frame:{\"rc\":\"0\",\"stage\":true,\"reply\":\"250 OK\",\"text\":\"No error\"}",
       Unexpected},
      {"frame:{\"rc\":0}", Unexpected},
      {"frame:{\"rc\":7,\"stage\":false,\"reply\":[],\"text\":\"No\"}", Unexpected},
      {"none", "The transfer process ended without its report"},
  };
  const TServiceConfig Saved = ServiceConfig;
  ServiceConfig.MailHost = "127.0.0.1";
  ServiceConfig.MailPort = 9;
  ServiceConfig.MailSender = "noreply@tarvole.test";
  TStandInProgram StandIn;
  TMailMessage Message;
  Message.SetSubject("Alert");
  Message.SetTarget("ops@example.test");
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Lie);
    TScopedEnv Lie("TRV_STAND_IN_LIE", Case.Lie);
    TSmtpTransport Transport;
    try {
      EXPECT_TRUE(Transport.Send(Message, [] { return false; }));
      EXPECT_STREQ(Case.Error, "");
    } catch (const std::exception &E) {
      EXPECT_EQ(E.what(), std::string(Case.Error));
    }
  }
  ServiceConfig = Saved;
}

TEST_F(TransferReportTest, SpeedTestTakesOnlyWellFormedResultsAndLogsWhy) {
  const char *const Lies[] = {
      "frame:{\"upload\":[\"fast\",1]}",
      "frame:{\"download\":[5,5]}", // a download before any upload
      "frame:{\"upload\":[5,0]}",   // no average
      "frame:{\"upload\":[5]}",
  };
  TStandInProgram StandIn;
  TServiceGlobals Globals;
  Settings->SetUptimeEnabled(false);
  Settings->SetSpeedEnabled(true);
  Settings->ApplyCommonParams();
  int Tests = 0;
  for (const char *Lie : Lies) {
    SCOPED_TRACE(Lie);
    TScopedEnv Setting("TRV_STAND_IN_LIE", Lie);
    const int Before = AlertBuffers().SpeedItemCount();
    SpeedTest->Run();
    ASSERT_TRUE(PollUntil([&] { return AlertBuffers().SpeedItemCount() > Before; }, 30));
    ++Tests;
  }
  Settings->SetSpeedEnabled(false);
  Settings->ApplyCommonParams();
  Logger->Flush();
  EXPECT_EQ(Globals.Scalar("SELECT COUNT(*) FROM SPEED"), "0");
  EXPECT_EQ(Globals.Scalar("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Speed test failed: " +
                           std::string(Unexpected) + "'"),
            std::to_string(Tests));
}

// ---------------------------------------------------------------------------
// A child that cannot give up what the service may do

namespace {

// Makes the system call Number fail with EPERM in this process and in the
// programs it starts; with Option 0 or more, only when that is its first
// argument (prctl's option). False when the system refuses the filter.
bool FailSystemCall(uint32_t Number, int Option) {
#if defined(__x86_64__)
  const uint32_t Arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
  const uint32_t Arch = AUDIT_ARCH_I386;
#endif
  std::vector<sock_filter> Filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Number, 0, static_cast<uint8_t>(Option >= 0 ? 3 : 1)),
  };
  if (Option >= 0) {
    // The argument's low 32 bits come first on this little-endian machine.
    Filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    Filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(Option), 0, 1));
  }
  Filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  Filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog Program{static_cast<unsigned short>(Filter.size()), Filter.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program, 0, 0) == 0;
}

} // namespace

TEST(TransferPrivilegeTest, ChildThatCannotGiveUpItsPrivilegesEndsBeforeItsTransfer) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a process filter of the test's own needs root";
  struct TCase {
    uint32_t Call;
    int Option;
    const char *Error;
  } Cases[] = {
      {SYS_prctl, PR_SET_PDEATHSIG,
       "The transfer process cannot ask to end with the service: Operation not permitted"},
      {SYS_prctl, PR_SET_NO_NEW_PRIVS,
       "The transfer process cannot renounce new privileges: Operation not permitted"},
      {SYS_prctl, PR_CAP_AMBIENT,
       "The transfer process cannot clear its ambient capabilities: Operation not permitted"},
      {SYS_capset, -1, "The transfer process cannot drop its capabilities: Operation not permitted"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Error);
    // A mail relay that the transfer would reach: it takes connections
    // (the system completes them) and never answers.
    const int Relay = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(Relay, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ASSERT_EQ(bind(Relay, reinterpret_cast<sockaddr *>(&Address), sizeof Address), 0);
    ASSERT_EQ(listen(Relay, 4), 0);
    ASSERT_EQ(getsockname(Relay, reinterpret_cast<sockaddr *>(&Address), &Length), 0);
    const int Port = ntohs(Address.sin_port);

    // The filter stays with the process that set it: a process of its own.
    const std::string Error = RunInChild([&]() -> std::string {
      if (!FailSystemCall(Case.Call, Case.Option))
        return "no filter: " + SysErrorMessage(errno);
      ServiceConfig.MailHost = "127.0.0.1";
      ServiceConfig.MailPort = Port;
      ServiceConfig.MailSender = "noreply@tarvole.test";
      TMailMessage Message;
      Message.SetSubject("Alert");
      Message.SetTarget("ops@example.test");
      const auto Start = TClock::now();
      try {
        TSmtpTransport().Send(Message, [&] { return MsSince(Start) > 10000; });
        return "sent";
      } catch (const std::exception &E) {
        return E.what();
      }
    });
    EXPECT_EQ(Error, Case.Error);
    // The transfer never began: nobody connected to the relay.
    EXPECT_LT(accept(Relay, nullptr, nullptr), 0);
    close(Relay);
  }
}

// ---------------------------------------------------------------------------
// The whole service

namespace {

const char Credentials[] = "rulka:transfer-secret";

// The speed-test phase the service reports (0 idle, 1 upload, 2 download).
int SpeedState(THttpTestClient &Client) {
  std::string Body = Client.Post(CommandRequest(TXMLCommand::XmlGetStatus), Credentials).Body;
  TCommandReader Reader(Body);
  Reader.Load();
  Reader.OpenNode("speed");
  return Reader.ReadInteger("state");
}

void RunNow(THttpTestClient &Client) {
  ASSERT_EQ(ReplyOutcome(Client.Post(CommandRequest(TXMLCommand::XmlRunTest), Credentials)),
            "200 1 ");
}

const char FailedLines[] =
    "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Speed test failed: %' ORDER BY ID";

} // namespace

class TransferServiceTest : public TWholeServiceTest {
protected:
  // A service in the client namespace of Net that probes the peer and runs
  // a speed test at its first tick.
  std::unique_ptr<TServiceProcess> Serve(const TSpeedPeerNet &Net) {
    TServiceOptions O;
    O.Password = "transfer-secret";
    Net.ServeService(O);
    auto Service = std::make_unique<TServiceProcess>(CoreProgram, O);
    Service->Start();
    return Service;
  }
};

TEST_F(TransferServiceTest, PeerThatNeverAnswersFailsTheTestWithALineAndRunNowStartsAnother) {
  TScopedEnv Timeouts("TRV_TRANSFER_TIMEOUTS", "3,3,5");
  TSpeedPeerNet Net;
  Net.StartPeer(200, 200, TSpeedPeerStall::Accept);
  std::unique_ptr<TServiceProcess> Service = Serve(Net);
  THttpTestClient Client(Service->Url());

  // The test of the first tick connects, is never answered and ends.
  ASSERT_TRUE(PollUntil([&] { return Service->Rows(FailedLines, 1).size() == 1; }, 60))
      << Service->Errors();
  const std::string Line = Service->Rows(FailedLines, 1)[0][0];
  EXPECT_EQ(Line, "Speed test failed: The upload could not connect to " + Net.Url() +
                      " within 3 s");
  ASSERT_TRUE(PollUntil([&] { return SpeedState(Client) == 0; }, 10));
  EXPECT_EQ(Net.Connections(), 1);

  // "Run now" starts another, which ends the same way.
  RunNow(Client);
  ASSERT_TRUE(PollUntil([&] { return Service->Rows(FailedLines, 1).size() == 2; }, 60));
  EXPECT_EQ(Service->Rows(FailedLines, 1)[1][0], Line);
  EXPECT_EQ(Net.Connections(), 2);
  EXPECT_EQ(Service->Int("SELECT COUNT(*) FROM SPEED"), 0);
  EXPECT_EQ(Service->Stop(), 0);
}

TEST_F(TransferServiceTest, StoppedTransferProcessIsKilledAndTheNextTestRuns) {
  // A silence of 5 s is enough; the transfers' own bounds stay long.
  TScopedEnv Timeouts("TRV_TRANSFER_TIMEOUTS", "30,30,5");
  // At 8 Mbit/s a test lasts about a minute.
  TSpeedPeerNet Net;
  Net.StartPeer();
  Net.LimitUpload(8);
  Net.LimitDownload(8);
  std::unique_ptr<TServiceProcess> Service = Serve(Net);
  THttpTestClient Client(Service->Url());

  std::vector<pid_t> Children;
  ASSERT_TRUE(PollUntil(
      [&] { return (Children = ChildrenOf(Service->Pid(), "--trv-transfer")).size() == 1; }, 30));
  ASSERT_TRUE(PollUntil([&] { return Net.Connections() >= 1; }, 30));
  const pid_t Stopped = Children[0];
  ASSERT_EQ(kill(Stopped, SIGSTOP), 0);

  ASSERT_TRUE(PollUntil([&] { return Service->Rows(FailedLines, 1).size() == 1; }, 60))
      << Service->Errors();
  EXPECT_EQ(Service->Rows(FailedLines, 1)[0][0],
            "Speed test failed: The transfer process sent nothing for 5 s");
  EXPECT_FALSE(Alive(Stopped));
  ASSERT_TRUE(PollUntil([&] { return SpeedState(Client) == 0; }, 10));

  RunNow(Client);
  EXPECT_NE(SpeedState(Client), 0);
  ASSERT_TRUE(PollUntil(
      [&] { return (Children = ChildrenOf(Service->Pid(), "--trv-transfer")).size() == 1; }, 30));
  EXPECT_NE(Children[0], Stopped);
  EXPECT_EQ(Service->Stop(), 0);
}

TEST_F(TransferServiceTest, TransferProcessEndsWithTheServiceKilledOutright) {
  // The transfer waits for a peer that never answers, with the real
  // bounds: half a minute or more.
  TSpeedPeerNet Net;
  Net.StartPeer(200, 200, TSpeedPeerStall::Accept);
  std::unique_ptr<TServiceProcess> Service = Serve(Net);

  std::vector<pid_t> Children;
  ASSERT_TRUE(PollUntil(
      [&] { return (Children = ChildrenOf(Service->Pid(), "--trv-transfer")).size() == 1; }, 30));
  ASSERT_TRUE(PollUntil([&] { return Net.Connections() >= 1; }, 30));
  ASSERT_EQ(kill(Service->Pid(), SIGKILL), 0);
  const auto Killed = TClock::now();
  EXPECT_TRUE(PollUntil([&] { return !Alive(Children[0]); }, 10))
      << "the transfer process outlived the service";
  RecordProperty("ChildGoneMs", static_cast<int>(MsSince(Killed)));
  EXPECT_EQ(Service->Stop(), 128 + SIGKILL);
}
