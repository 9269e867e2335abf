// The service class's events with stand-in main objects, and the foreground
// run of TrvCorePeer (the program's own main routine around a stand-in main
// object) under real stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/SysUtils.h"
#include "Core/Service.h"
#include "Core/ServiceConfig.h"
#include "Core/SystemdControl.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

// Passed to posix_spawn, so the child inherits the variables set through TScopedEnv: TRV_CONFIG,
// TRV_DATA_DIR and NOTIFY_SOCKET.
extern char **environ;

namespace {

const std::string Peer = TRV_CORE_PEER;

// Global counters, because MakeMainObject builds these objects itself; each test or loop pass
// resets them before starting a service.
int Created = 0, Freed = 0;

struct TCountingMain {
  TCountingMain() { ++Created; }
  ~TCountingMain() { ++Freed; }
};

struct TFailingFree {
  // noexcept(false) is needed because destructors are implicitly noexcept, and a throw from one
  // would call std::terminate instead of reaching the service's error handling.
  ~TFailingFree() noexcept(false) { throw Exception("Database is locked"); }
};

class ServiceTest : public ::testing::Test {
protected:
  ServiceTest()
      : FConfig("TRV_CONFIG", Dir.File("TrvService.conf")), FData("TRV_DATA_DIR", Dir.File("data")) {
    Created = Freed = 0;
    // ServiceStart writes into the global ServiceConfig, so it is reset both here and in the
    // destructor to keep tests independent.
    ServiceConfig = DefaultServiceConfig();
  }
  ~ServiceTest() override { ServiceConfig = DefaultServiceConfig(); }

  TEventLogWriter Capture() {
    // Events keeps every log line in order; the lambda captures this, so the writer must not
    // outlive the fixture.
    return [this](const std::string &Text) { Events.push_back(Text); };
  }

  // What every start-up error ends with: the data folder that start chose.
  std::string DataFolderNote() const {
    // The expected text depends on the TRV_DATA_DIR value that this fixture sets.
    return " (data folder: " + Dir.File("data") + "/Brenmoor/Tarvole)";
  }

  TTempDir Dir;
  std::vector<std::string> Events;

private:
  TScopedEnv FConfig, FData;
};

TEST_F(ServiceTest, FailedStartLogsTheErrorAndLeavesNothingToStop) {
  // The factory throws, so ServiceStart must catch the error, log exactly one line and report
  // Started as false.
  TTrvService Service([]() -> TMainObject { throw Exception("Port 8703 is in use"); }, Capture());
  bool Started = true;
  Service.ServiceStart(Started);

  EXPECT_FALSE(Started);
  EXPECT_FALSE(Service.HasMain());
  EXPECT_EQ(Events, std::vector<std::string>{
                        "Unexpected startup error occurred. Error message: Port 8703 is in use" +
                        DataFolderNote()});

  // After a failed start there is nothing to free: both events report success and log nothing, so
  // Events keeps its single line.
  bool Stopped = true;
  Service.ServiceStop(Stopped);
  Service.ServiceShutdown(Stopped);
  EXPECT_TRUE(Stopped);
  EXPECT_EQ(Events.size(), 1u);
}

TEST_F(ServiceTest, StopAndShutdownFreeTheMainObjectOnce) {
  // Member-function pointers run the same checks once for stop and once for shutdown.
  for (void (TTrvService::*Event)(bool &) :
       {&TTrvService::ServiceStop, &TTrvService::ServiceShutdown}) {
    Created = Freed = 0;
    TTrvService Service(MakeMainObject<TCountingMain>, Capture());
    bool Started = true;
    Service.ServiceStart(Started);
    ASSERT_TRUE(Started);
    EXPECT_TRUE(Service.HasMain());
    EXPECT_EQ(Created, 1);

    bool Stopped = true;
    (Service.*Event)(Stopped);
    EXPECT_FALSE(Service.HasMain());
    EXPECT_EQ(Freed, 1);
    (Service.*Event)(Stopped);
    EXPECT_EQ(Freed, 1);
    EXPECT_TRUE(Stopped);
  }
  EXPECT_TRUE(Events.empty());
}

TEST_F(ServiceTest, FailedFreeLogsTheShutdownErrorAndStillStops) {
  TTrvService Service(MakeMainObject<TFailingFree>, Capture());
  bool Started = true, Stopped = true;
  Service.ServiceStart(Started);
  // The destructor throws, but stop still reports success and drops the object.
  Service.ServiceStop(Stopped);

  EXPECT_TRUE(Stopped);
  EXPECT_FALSE(Service.HasMain());
  EXPECT_EQ(Events, std::vector<std::string>{
                        "Unexpected shutdown error occurred. Error message: Database is locked"});
  // A second stop has nothing left to free and adds no log line.
  Service.ServiceStop(Stopped);
  EXPECT_EQ(Events.size(), 1u);
}

TEST_F(ServiceTest, LocalOnlyComesFromTheConfigurationFile) {
  struct TCase {
    const char *File; // nullptr: no file
    bool Started, LocalOnly;
    std::string Error;
  };
  const TCase Cases[] = {
      {nullptr, true, false, ""},
      {"[Parameters]\nLocalOnly=1\n", true, true, ""},
      {"[Parameters]\nLocalOnly=0\n", true, false, ""},
      {"[Mail]\nPort=587\n", true, false, ""},
      {"[Parameters]\nLocalOnly=abc\n", false, false,
       "Unexpected startup error occurred. Error message: " + Dir.File("TrvService.conf") +
           ", line 2: LocalOnly: 'abc' is not a valid integer value" + DataFolderNote()},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.File ? C.File : "no file");
    // Removing the file first keeps an earlier case's file out of the no-file case.
    std::filesystem::remove(Dir.File("TrvService.conf"));
    if (C.File)
      WriteFileBytes(Dir.File("TrvService.conf"), C.File);
    ServiceConfig.LocalOnly = !C.LocalOnly; // the start must set it either way
    Events.clear();
    Created = 0;

    TTrvService Service(MakeMainObject<TCountingMain>, Capture());
    bool Started = true;
    Service.ServiceStart(Started);
    EXPECT_EQ(Started, C.Started);
    EXPECT_EQ(Service.HasMain(), C.Started);
    // When the configuration is bad, the factory is never called, so the configuration is read
    // before the main object is built.
    EXPECT_EQ(Created, C.Started ? 1 : 0);
    if (C.Started) {
      EXPECT_EQ(ServiceConfig.LocalOnly, C.LocalOnly);
      EXPECT_TRUE(Events.empty());
    } else {
      EXPECT_EQ(Events, std::vector<std::string>{C.Error});
    }
  }
}

// A started TrvCorePeer with its stdout on a pipe.
class TPeerProcess {
public:
  // The pipe is opened with O_CLOEXEC, but dup2 onto fd 1 gives the child a copy without that
  // flag. The parent closes its write end, so ReadLine sees end of file once the child exits.
  TPeerProcess() {
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FOut = Pipe[0];
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    char *Argv[] = {const_cast<char *>(Peer.c_str()), nullptr};
    int Rc = posix_spawn(&FPid, Peer.c_str(), &Actions, nullptr, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (Rc != 0)
      throw std::runtime_error("cannot start " + Peer);
  }
  ~TPeerProcess() {
    // Kills and reaps the child only if Wait has not already done so; otherwise the child would
    // stay as a zombie.
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      Wait();
    }
    close(FOut);
  }

  // One line of its stdout; "" at the end.
  std::string ReadLine() {
    std::string Line;
    char C;
    // Reading one byte at a time consumes nothing past the newline. End of file or an error ends
    // the line early.
    while (read(FOut, &C, 1) == 1 && C != '\n')
      Line += C;
    return Line;
  }
  void Signal(int Number) { kill(FPid, Number); }
  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    int Status = 0;
    waitpid(FPid, &Status, 0);
    FPid = -1;
    // For example, death by SIGKILL gives 128 + 9 = 137, while a clean exit gives its own code.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  }

private:
  pid_t FPid = -1;
  int FOut = -1;
};

TEST_F(ServiceTest, ForegroundRunStopsOnSignal) {
  for (int Signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(Signal));
    // systemd's notification socket, to see that the start is reported.
    std::string SocketPath = Dir.File("notify");
    // Removes the socket left by the previous pass, because bind fails on an existing path.
    unlink(SocketPath.c_str());
    int Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Socket, 0);
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    // The bound of size - 1 leaves the last byte zero from the value-initialized struct.
    strncpy(Addr.sun_path, SocketPath.c_str(), sizeof Addr.sun_path - 1);
    ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr), 0);
    timeval Limit{30, 0}; // only against a hang
    setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    // Must be set before TPeerProcess spawns, because the child copies environ at that moment.
    TScopedEnv Notify("NOTIFY_SOCKET", SocketPath);

    TPeerProcess Process;
    EXPECT_EQ(Process.ReadLine(), "main object created");
    char Message[64] = {};
    ssize_t N = recv(Socket, Message, sizeof Message - 1, 0);
    close(Socket);
    // recv returns -1 on timeout; that is mapped to an empty string so the comparison fails
    // instead of building a string of negative length.
    EXPECT_EQ(std::string(Message, N > 0 ? N : 0), "READY=1");

    Process.Signal(Signal);
    EXPECT_EQ(Process.ReadLine(), "main object freed");
    // Exit code 0 shows the signal led to an orderly shutdown; death by the signal itself would
    // give 128 plus its number.
    EXPECT_EQ(Process.Wait(), 0);
  }
}

// A failed start in the foreground exits with 1, writes nothing to stdout, and writes the error
// line and a newline to stderr.
TEST_F(ServiceTest, ForegroundRunWithFailedStartExitsWithTheError) {
  struct TCase {
    const char *Config, *StartError;
    std::string Stderr;
  };
  const TCase Cases[] = {
      {"", "Port 8703 is in use",
       "Unexpected startup error occurred. Error message: Port 8703 is in use" + DataFolderNote() +
           "\n"},
      {"[Parameters]\nLocalOnly=yes\n", "",
       "Unexpected startup error occurred. Error message: " + Dir.File("TrvService.conf") +
           ", line 2: LocalOnly: 'yes' is not a valid integer value" + DataFolderNote() + "\n"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Stderr);
    // An empty Config still writes the file, and an empty file is accepted.
    WriteFileBytes(Dir.File("TrvService.conf"), C.Config);
    // An empty StartError leaves the variable unset. The optional restores the variable at the end
    // of each pass.
    std::optional<TScopedEnv> Error;
    if (*C.StartError)
      Error.emplace("TRV_PEER_START_ERROR", C.StartError);
    TProcessOutput Result = RunCaptured({Peer});
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Out, "");
    EXPECT_EQ(Result.Err, C.Stderr);
  }
}

} // namespace
