// The whole service program, TrvCore, in a network namespace of the test's
// own. Its six probe targets are the peer ends of three veth links to one
// peer namespace, whose kernel answers the echo requests (which a watcher
// of the test's counts there); the configuration
// file names nothing else (the speed-test and mail addresses are loopback
// addresses of the service's namespace, and speed tests are off).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/DateTime.h"
#include "Core/DB.h"
#include "support/EchoResponder.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

#ifdef TRV_CORE_PROGRAM
const char *const CoreProgram = TRV_CORE_PROGRAM;
#else
const char *const CoreProgram = nullptr;
#endif

const char StartupError[] = "Unexpected startup error occurred. Error message: ";

double SecondsSince(steady_clock::time_point Origin, steady_clock::time_point At) {
  return std::chrono::duration<double>(At - Origin).count();
}

template <class F> bool WaitUntil(F Done, int Seconds) {
  auto Deadline = steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (steady_clock::now() > Deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// True once the child Pid has ended; it stays unreaped for TNetNsProcess.
bool HasEnded(pid_t Pid) {
  siginfo_t Info{};
  return waitid(P_PID, static_cast<id_t>(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         Info.si_pid == Pid;
}

} // namespace

class ServiceRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string Why = NetNsUnavailableReason(); !Why.empty())
      GTEST_SKIP() << Why;
    if (!CoreProgram)
      GTEST_SKIP() << "TrvCore is not built";
    FServiceNs = std::make_unique<TNetNs>();
    FPeerNs = std::make_unique<TNetNs>();
    for (int I = 0; I < 3; ++I)
      FLinks.push_back(std::make_unique<TVethLink>(FServiceNs.get(), FPeerNs.get()));
    for (auto &Link : FLinks) {
      FTargetsV4 += (FTargetsV4.empty() ? "" : ",") + Link->IPv4(TLinkEnd::B);
      FTargetsV6 += (FTargetsV6.empty() ? "" : ",") + Link->IPv6(TLinkEnd::B);
    }
    FProbeWatch = std::make_unique<TEchoResponder>(*FPeerNs, false);
    WriteFileBytes(ConfigFile(), ConfigText(FTargetsV4, "9"));
    FConfigEnv = std::make_unique<TScopedEnv>("TRV_CONFIG", ConfigFile());
    UseDataFolder("data");
  }

  std::string ConfigFile() const { return FDir.File("TrvService.conf"); }
  // The configuration: the IPv4 targets on line 2, the mail port on line 8.
  std::string ConfigText(const std::string &TargetsV4, const std::string &MailPort) const {
    return "[Probe]\nTargetsV4=" + TargetsV4 + "\nTargetsV6=" + FTargetsV6 +
           "\n[SpeedTest]\nUrl=http://127.0.0.1:9/\n[Mail]\nHost=127.0.0.1\nPort=" + MailPort +
           "\n";
  }
  // What every start-up error ends with: the data folder that was chosen.
  std::string DataFolderNote() const {
    return " (data folder: " + FDataFolder + "/Brenmoor/Tarvole)";
  }

  // Runs the program in the service namespace until it ends, as root or as
  // nobody, killed after Seconds; its exit status (124 when it ran until
  // killed) and its standard error.
  int RunToEnd(bool AsNobody, int Seconds, std::string &Errors) {
    std::vector<std::string> Command{"ip", "netns", "exec", FServiceNs->Name()};
    if (AsNobody)
      Command.insert(Command.end(),
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Command.insert(Command.end(), {"timeout", std::to_string(Seconds), CoreProgram});
    return RunCommandForErrors(Command, Errors);
  }
  std::string DatabaseFile() const { return FDataFolder + "/Brenmoor/Tarvole/Tarvole.DB"; }

  // Points $TRV_DATA_DIR at the folder Name of the test's temporary folder.
  void UseDataFolder(const std::string &Name) {
    FDataFolder = FDir.File(Name);
    FDataEnv.reset();
    FDataEnv = std::make_unique<TScopedEnv>("TRV_DATA_DIR", FDataFolder);
  }

  // Creates the service's database with a probe interval of PingInterval
  // seconds and speed tests off.
  void PrepareDatabase(int PingInterval) {
    std::filesystem::create_directories(std::filesystem::path(DatabaseFile()).parent_path());
    std::unique_ptr<TDatabase> DB = TDatabase::Create(DatabaseFile());
    TDBLock Guard(*DB);
    TQueryGuard Query(*DB, "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
    DB->SetParamAsString(1, "uptime.interval");
    DB->SetParamAsInt(2, PingInterval);
    DB->Exec();
    DB->SetParamAsString(1, "speed.enabled");
    DB->SetParamAsBool(2, false);
    DB->Exec();
  }

  std::unique_ptr<TNetNsProcess> StartService() {
    return std::make_unique<TNetNsProcess>(*FServiceNs, std::vector<std::string>{CoreProgram});
  }

  // The rows of a query on the service's database, the first Columns
  // fields of each as texts; opened on its own connection, so it may run
  // while the service does.
  std::vector<std::vector<std::string>> Rows(const std::string &SQL, int Columns) {
    return QueryRows(DatabaseFile(), SQL, Columns);
  }
  int64_t Int(const std::string &SQL) {
    auto Result = Rows(SQL, 1);
    return Result.empty() || Result[0].empty() || Result[0][0].empty() ? 0
                                                                       : std::stoll(Result[0][0]);
  }

  // Takes one end of every peer link down or up.
  void SetLinksUp(TLinkEnd End, bool Up) {
    for (auto &Link : FLinks)
      Link->SetUp(End, Up);
  }

  TTempDir FDir;
  std::string FTargetsV4, FTargetsV6;
  std::string FDataFolder;
  std::unique_ptr<TScopedEnv> FConfigEnv, FDataEnv;
  std::unique_ptr<TNetNs> FServiceNs, FPeerNs;
  std::vector<std::unique_ptr<TVethLink>> FLinks;
  std::unique_ptr<TEchoResponder> FProbeWatch; // in FPeerNs, answering nothing
};

TEST_F(ServiceRunTest, StopSignalsEndTheServiceAtOnceAndAreLogged) {
  for (int Signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(Signal));
    UseDataFolder(std::string("data-") + strsignal(Signal));
    // A long interval: a monitor that missed the stop would keep the
    // process for up to 30 seconds.
    PrepareDatabase(30);
    std::unique_ptr<TNetNsProcess> Service = StartService();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'") ==
                     1 &&
                 Int("SELECT SUM(PING_COUNT) FROM UPTIME") >= 1;
        },
        20))
        << "the service did not start and probe";

    auto Sent = steady_clock::now();
    ASSERT_EQ(kill(Service->Pid(), Signal), 0);
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(Service->Pid()); }, 40));
    double StopSeconds = SecondsSince(Sent, steady_clock::now());
    EXPECT_EQ(Service->Stop(), 0);
    RecordProperty(std::string("StopMs_") + sigabbrev_np(Signal),
                   static_cast<int>(StopSeconds * 1000));
    // Far below the 30 s a missed stop would take, with room for a loaded
    // machine; the time itself is recorded above.
    EXPECT_LT(StopSeconds, 10.0);

    auto Events = Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID", 2);
    EXPECT_EQ(Events, (std::vector<std::vector<std::string>>{{"Tarvole has started", "2"},
                                                             {"Tarvole has stopped", "2"}}));
  }
}

TEST_F(ServiceRunTest, StartWithoutAUsableDatabaseFailsWithTheStartupError) {
  struct TCase {
    const char *Name;
    bool AsNobody;
  };
  const TCase Cases[] = {
      {"database path is a folder", false},
      {"data folder not writable", true},
  };
  // The unprivileged case must still read the configuration file.
  ASSERT_EQ(chmod(FDir.Path().c_str(), 0755), 0);
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseDataFolder(C.AsNobody ? "read-only" : "folder");
    if (C.AsNobody) {
      std::filesystem::create_directories(FDataFolder);
      ASSERT_EQ(chmod(FDataFolder.c_str(), 0555), 0);
    } else {
      std::filesystem::create_directories(DatabaseFile());
    }
    // A start that wrongly succeeded would otherwise run on.
    std::string Error;
    int Status = RunToEnd(C.AsNobody, 20, Error);
    EXPECT_NE(Status, 0);
    EXPECT_NE(Status, 124) << "the service started";
    EXPECT_THAT(Error, ::testing::StartsWith(std::string(StartupError) +
                                             "Unable to open the database file: "));
    EXPECT_THAT(Error, ::testing::EndsWith(DataFolderNote() + "\n"));
  }
}

// A database that opens but refuses writes would let the start succeed while
// every measurement and event is lost: the start fails with the file and the
// system's reason instead, and the file keeps what it held.
TEST_F(ServiceRunTest, StartWithADatabaseItCannotWriteFailsWithPathAndReason) {
  struct TCase {
    const char *Name;
    bool AsNobody;
    // Owned by root within a data folder that nobody owns: the file, or
    // the folder that holds it; else the data folder is mounted read-only.
    bool RootsFile, RootsFolder;
    const char *Reason; // the system's; for the folder after its name
  };
  const TCase Cases[] = {
      {"file of another owner", true, true, false, "Permission denied"},
      {"folder of another owner", true, false, true, "Permission denied"},
      {"read-only mount", false, false, false, "Read-only file system"},
  };
  ASSERT_EQ(chmod(FDir.Path().c_str(), 0755), 0);
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseDataFolder(std::string("data-") + C.Name);
    PrepareDatabase(30);
    const std::string Folder = std::filesystem::path(DatabaseFile()).parent_path().string();
    if (C.AsNobody) {
      RunChecked({"chown", "-R", "65534:65534", FDataFolder});
      // Readable by all, as a file of an older version was made: the
      // service opens it and finds it cannot write it.
      if (C.RootsFile) {
        RunChecked({"chown", "0:0", DatabaseFile()});
        ASSERT_EQ(chmod(DatabaseFile().c_str(), 0644), 0);
      }
      if (C.RootsFolder)
        RunChecked({"chown", "0:0", Folder});
    }
    // Taken off again before the temporary folder goes, also on failure.
    struct TReadOnlyMount {
      std::string Path;
      ~TReadOnlyMount() {
        if (!Path.empty())
          RunCommand({"umount", "-l", Path});
      }
    } Mount;
    if (!C.AsNobody) {
      RunChecked({"mount", "--bind", FDataFolder, FDataFolder});
      Mount.Path = FDataFolder;
      RunChecked({"mount", "-o", "remount,bind,ro", FDataFolder});
    }
    const std::string Before = ReadFileBytes(DatabaseFile());

    std::string Error;
    const int Status = RunToEnd(C.AsNobody, 20, Error);
    EXPECT_EQ(Status, 1) << Error;
    EXPECT_EQ(Error, std::string(StartupError) + "The database " + DatabaseFile() +
                         " cannot be written: " + (C.RootsFolder ? "its folder " + Folder + ": " : "") +
                         C.Reason + DataFolderNote() + "\n");
    EXPECT_EQ(ReadFileBytes(DatabaseFile()), Before) << "the failed start changed the file";
  }
}

// A database file that exists keeps the mode it was made with (by an earlier
// build, by hand, by a copy), and the write-ahead log and its index follow
// it: the service makes the three its own alone at start and logs that it
// did, unless they belong to another user.
TEST_F(ServiceRunTest, DatabaseFilesOpenToOthersAreMadePrivateAtStart) {
  const std::string Note =
      "The database files were open to other users and are now the service's alone (0600): ";
  for (bool OthersFiles : {false, true}) {
    SCOPED_TRACE(OthersFiles ? "another user's files" : "the service's files");
    UseDataFolder(OthersFiles ? "data-others" : "data-own");
    PrepareDatabase(30);
    const std::string File = DatabaseFile();
    const std::vector<std::string> Files{File, File + "-wal", File + "-shm"};
    auto ModeOf = [](const std::string &Path, uid_t &Owner) {
      struct stat Info {};
      if (stat(Path.c_str(), &Info) != 0)
        return -1;
      Owner = Info.st_uid;
      return static_cast<int>(Info.st_mode & 07777);
    };
    auto Exists = [&](const std::string &Path) {
      uid_t Owner;
      return ModeOf(Path, Owner) >= 0;
    };
    // A run cut short leaves the log and its index beside the file. The test
    // opens the database only while the service has it open: the last
    // connection to close folds the log back into the file.
    std::unique_ptr<TNetNsProcess> Service = StartService();
    const std::string Started =
        "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'";
    ASSERT_TRUE(WaitUntil([&] { return Exists(Files[1]) && Exists(Files[2]); }, 20));
    ASSERT_TRUE(WaitUntil([&] { return Int(Started) == 1; }, 20));
    ASSERT_EQ(kill(Service->Pid(), SIGKILL), 0);
    EXPECT_EQ(Service->Stop(), 128 + SIGKILL);
    for (const std::string &F : Files) {
      ASSERT_EQ(chmod(F.c_str(), 0644), 0) << F;
      if (OthersFiles)
        ASSERT_EQ(chown(F.c_str(), 65534, 65534), 0) << F;
    }

    Service = StartService();
    const std::string Maps = "/proc/" + std::to_string(Service->Pid()) + "/maps";
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFileBytes(Maps).find(Files[2]) != std::string::npos; }, 20))
        << "the service did not open its database";
    ASSERT_TRUE(WaitUntil([&] { return Int(Started) == 2; }, 20));
    for (const std::string &F : Files) {
      uid_t Owner = 0;
      EXPECT_EQ(ModeOf(F, Owner), OthersFiles ? 0644 : 0600) << F;
      EXPECT_EQ(Owner, OthersFiles ? 65534u : 0u) << F;
    }
    // Logged before the start, so stored with it.
    const auto Logged = Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT WHERE MESSAGE_TEXT LIKE "
                             "'The database files%'",
                             2);
    if (OthersFiles)
      EXPECT_TRUE(Logged.empty());
    else
      EXPECT_EQ(Logged, (std::vector<std::vector<std::string>>{
                            {Note + File + " (was 0644), " + File + "-wal (was 0644), " + File +
                                 "-shm (was 0644)",
                             "1"}}));
    EXPECT_EQ(Service->Stop(), 0);
  }
}

// A configuration file the service cannot use as it stands fails the start
// with its path and what is wrong, rather than running on defaults or on
// targets that never answer; a file saved with a byte-order mark is fine.
TEST_F(ServiceRunTest, StartWithAConfigurationFileItCannotUseFailsWithPathAndReason) {
  struct TCase {
    const char *Name;
    std::string Text; // the file's content; empty: a folder in its place
    bool AsNobody;    // the file is root's own, mode 0600
    std::string Error; // after the start-up error's text; empty: it starts
  };
  const std::string File = ConfigFile();
  const std::string V4Rest = FTargetsV4.substr(FTargetsV4.find(','));
  const TCase Cases[] = {
      {"host name as a target", ConfigText("localhost" + V4Rest, "9"), false,
       File + ", line 2: TargetsV4: 'localhost' is not a numeric IPv4 address"},
      {"address out of range", ConfigText("999.1.1.1" + V4Rest, "9"), false,
       File + ", line 2: TargetsV4: '999.1.1.1' is not a numeric IPv4 address"},
      {"mail port out of range", ConfigText(FTargetsV4, "70000"), false,
       File + ", line 8: Port: 70000 is not a port number (1 to 65535)"},
      {"unreadable", ConfigText(FTargetsV4, "9"), true,
       "Cannot read the configuration file " + File + ": Permission denied"},
      {"a folder", "", false, "Cannot read the configuration file " + File + ": Is a directory"},
      {"byte-order mark", "\xEF\xBB\xBF" + ConfigText(FTargetsV4, "9"), false, ""},
  };
  ASSERT_EQ(chmod(FDir.Path().c_str(), 0755), 0);
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseDataFolder(std::string("data-") + C.Name);
    PrepareDatabase(30);
    if (C.AsNobody)
      RunChecked({"chown", "-R", "65534:65534", FDataFolder});
    std::filesystem::remove_all(File);
    if (C.Text.empty()) {
      std::filesystem::create_directories(File);
    } else {
      WriteFileBytes(File, C.Text);
      ASSERT_EQ(chmod(File.c_str(), 0600), 0);
    }

    std::string Error;
    // A good start runs until it is stopped after a few seconds.
    const int Status = RunToEnd(C.AsNobody, C.Error.empty() ? 4 : 20, Error);
    if (C.Error.empty()) {
      EXPECT_EQ(Status, 124) << Error;
      EXPECT_EQ(Error, "");
      EXPECT_EQ(Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'"), 1);
    } else {
      EXPECT_EQ(Status, 1) << Error;
      EXPECT_EQ(Error, StartupError + C.Error + DataFolderNote() + "\n");
    }
  }
}

// An outage of the peer links: which end goes down, for how long, and the
// tolerance of the stored duration beyond one probe period.
struct TOutageCase {
  const char *Name;
  TLinkEnd End;
  int OutageSeconds;
  // Beyond one probe period: the cut to whole seconds and the time the link
  // commands take; where requests get lost also the request in flight when
  // the link returns and the neighbour resolution after it.
  double Slack;
};

void PrintTo(const TOutageCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class ServiceRunOutageTest : public ServiceRunTest,
                             public ::testing::WithParamInterface<TOutageCase> {};

// The stored outage runs from the start of the first batch that nobody
// answered to the first answer after it, also where every batch of the
// outage waits for six time-outs: its DURATION is the outage's length and
// its STARTED the moment the links went down, each within about a probe
// period.
TEST_P(ServiceRunOutageTest, OutageGivesOneDowntimeRowOfItsLength) {
  const TOutageCase &C = GetParam();
  const int Period = 1;
  PrepareDatabase(Period);
  std::unique_ptr<TNetNsProcess> Service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return Int("SELECT SUM(PING_COUNT) FROM UPTIME") >= 2; }, 20))
      << "the service did not probe";

  const TDateTime DownAt = Now();
  auto DownFrom = steady_clock::now();
  SetLinksUp(C.End, false);
  auto DownTo = steady_clock::now();
  std::this_thread::sleep_until(DownTo + std::chrono::seconds(C.OutageSeconds));
  auto UpFrom = steady_clock::now();
  SetLinksUp(C.End, true);
  auto UpTo = steady_clock::now();
  // From the middle of taking the links down to the middle of bringing
  // them up.
  const double Outage = (SecondsSince(DownFrom, UpFrom) + SecondsSince(DownTo, UpTo)) / 2;
  const double DownMiddle = SecondsSince(DownFrom, DownTo) / 2;

  ASSERT_TRUE(WaitUntil([&] { return Int("SELECT COUNT(*) FROM DOWNTIME") >= 1; }, 30))
      << "no outage was stored";
  // Two more answered batches: the outage is over for the service too.
  const int64_t Answered = Int("SELECT SUM(PING_COUNT) FROM UPTIME");
  ASSERT_TRUE(
      WaitUntil([&] { return Int("SELECT SUM(PING_COUNT) FROM UPTIME") >= Answered + 2; }, 20));
  EXPECT_EQ(Service->Stop(), 0);

  auto Downtime = Rows("SELECT DAY, STARTED, DURATION FROM DOWNTIME", 3);
  ASSERT_EQ(Downtime.size(), 1u);
  const double Duration = std::stod(Downtime[0][2]);
  // STARTED holds whole seconds: up to one second before the moment.
  const double Started =
      (SQLToDateTime(Downtime[0][0] + " " + Downtime[0][1]) - DownAt) * SecsPerDay - DownMiddle;
  RecordProperty("OutageMs", static_cast<int>(Outage * 1000));
  RecordProperty("DurationSeconds", static_cast<int>(Duration));
  RecordProperty("StartedLateMs", static_cast<int>(Started * 1000));
  EXPECT_NEAR(Duration, Outage, Period + C.Slack) << "outage of " << Outage << " s";
  EXPECT_GE(Started, -1.5) << Downtime[0][0] << " " << Downtime[0][1];
  EXPECT_LE(Started, Period + 0.5) << Downtime[0][0] << " " << Downtime[0][1];

  // Every batch is counted once: each sent a request to each of the six
  // targets, or failed to route them.
  const int64_t Batches = ProbeBatchesBegun(*FProbeWatch, 6);
  EXPECT_EQ(Int("SELECT SUM(PING_COUNT) + SUM(LOST_COUNT) FROM UPTIME"), Batches)
      << FProbeWatch->HighestSequence << " requests";
  EXPECT_GE(Int("SELECT SUM(LOST_COUNT) FROM UPTIME"), 1);
  EXPECT_GE(Int("SELECT SUM(PING_COUNT) FROM UPTIME"), 4);
}

INSTANTIATE_TEST_SUITE_P(Links, ServiceRunOutageTest,
                         ::testing::Values(
                             // The service's own ends down: no route, every request fails at once.
                             TOutageCase{"ServiceEndsDown", TLinkEnd::A, 6, 1.0},
                             // The peers' ends down: requests go out and time out after 1000 ms.
                             TOutageCase{"PeerEndsDown", TLinkEnd::B, 12, 1.5}),
                         [](const ::testing::TestParamInfo<TOutageCase> &Info) {
                           return Info.param.Name;
                         });
