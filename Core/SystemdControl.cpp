/*
 * Starts child programs without a shell through posix_spawnp and reaps them with waitpid, either
 * collecting their stdout and stderr through two pipes or leaving them the caller's. The systemctl
 * helpers build on the capturing path and turn its output into a unit's state or an EOSError.
 * NotifyServiceReady sends one datagram to the socket that systemd names in the environment. Small
 * owner classes release descriptors, spawn actions and spawn attributes when they leave scope, so
 * a throw between creating the pipes and starting the child leaks nothing.
 */
#include "Core/SystemdControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Common/SysUtils.h"

// Passed as the child's environment, so the child sees the same variables as the service, the TRV_
// overrides included.
extern char **environ;

namespace {

// A descriptor that closes itself.
class TFd {
public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() { Close(); }
  TFd(const TFd &) = delete;
  TFd &operator=(const TFd &) = delete;
  int Get() const { return FFd; }
  // Resets to -1 so that an early Close followed by the destructor never closes a descriptor
  // number that has since been reused.
  void Close() {
    if (FFd >= 0)
      close(FFd);
    FFd = -1;
  }

private:
  int FFd;
};

class TSpawnActions {
public:
  TSpawnActions() { posix_spawn_file_actions_init(&FActions); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
  TSpawnActions(const TSpawnActions &) = delete;
  TSpawnActions &operator=(const TSpawnActions &) = delete;
  posix_spawn_file_actions_t *Get() { return &FActions; }

private:
  posix_spawn_file_actions_t FActions;
};

class TSpawnAttr {
public:
  TSpawnAttr() {
    posix_spawnattr_init(&FAttr);
    // The foreground service keeps its stop signals blocked; a child starts
    // with none blocked, whoever starts it.
    sigset_t None;
    sigemptyset(&None);
    posix_spawnattr_setsigmask(&FAttr, &None);
    posix_spawnattr_setflags(&FAttr, POSIX_SPAWN_SETSIGMASK);
  }
  ~TSpawnAttr() { posix_spawnattr_destroy(&FAttr); }
  TSpawnAttr(const TSpawnAttr &) = delete;
  TSpawnAttr &operator=(const TSpawnAttr &) = delete;
  posix_spawnattr_t *Get() { return &FAttr; }

private:
  posix_spawnattr_t FAttr;
};

// Starts Argv with the file actions already in Actions, after which every
// descriptor above stderr is closed in the child.
pid_t Spawn(const std::vector<std::string> &Argv, TSpawnActions &Actions) {
  // Without this check Args[0] below would be the terminating null pointer.
  if (Argv.empty())
    throw EOSError("Cannot run a program: no program given");
  // Queued after the caller's dup2 actions, which run first, so descriptors 0 to 2 are already in
  // place when everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(Actions.Get(), 3);
  std::vector<char *> Args;
  for (const std::string &A : Argv)
    Args.push_back(const_cast<char *>(A.c_str()));
  Args.push_back(nullptr);
  TSpawnAttr Attr;
  pid_t Pid;
  // posix_spawnp returns its error number rather than setting errno, so Rc is what gets reported.
  int Rc = posix_spawnp(&Pid, Args[0], Actions.Get(), Attr.Get(), Args.data(), environ);
  if (Rc != 0)
    throw EOSError(Format("Cannot run \"%s\": %s", Argv[0].c_str(), SysErrorMessage(Rc).c_str()));
  return Pid;
}

int WaitExit(pid_t Pid, const std::string &Program) {
  int Status;
  // A signal that interrupts the wait only restarts it; any other failure raises.
  while (waitpid(Pid, &Status, 0) < 0)
    if (errno != EINTR)
      throw EOSError(Format("Cannot wait for \"%s\": %s", Program.c_str(),
                            SysErrorMessage(errno).c_str()));
  if (WIFEXITED(Status))
    return WEXITSTATUS(Status);
  // Shell convention: a child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(Status);
}

std::string FirstLine(const std::string &Text) {
  // With no newline, find yields npos and the whole text is kept.
  std::string Line = Text.substr(0, Text.find('\n'));
  while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' '))
    Line.pop_back();
  return Line;
}

std::string TrimEnd(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' '))
    Text.pop_back();
  return Text;
}

std::string EnvOr(const char *Name, const char *Default) {
  const char *Value = getenv(Name);
  // An empty variable counts as unset and gives the default.
  return Value && *Value ? Value : Default;
}

} // namespace

TProcessOutput RunCaptured(const std::vector<std::string> &Argv) {
  int OutPipe[2], ErrPipe[2];
  if (pipe2(OutPipe, O_CLOEXEC) != 0)
    throw EOSError(Format("Cannot create a pipe: %s", SysErrorMessage(errno).c_str()));
  // Wrapped at once, so that a failing second pipe2 or Spawn closes both ends of this pipe.
  TFd OutRead(OutPipe[0]), OutWrite(OutPipe[1]);
  if (pipe2(ErrPipe, O_CLOEXEC) != 0)
    throw EOSError(Format("Cannot create a pipe: %s", SysErrorMessage(errno).c_str()));
  TFd ErrRead(ErrPipe[0]), ErrWrite(ErrPipe[1]);

  TSpawnActions Actions;
  posix_spawn_file_actions_addopen(Actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(Actions.Get(), OutWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(Actions.Get(), ErrWrite.Get(), 2);
  pid_t Pid = Spawn(Argv, Actions);
  // The parent's write ends must go, or read would never see end of file and the loop below would
  // not end.
  OutWrite.Close();
  ErrWrite.Close();

  TProcessOutput Result;
  // Both pipes are drained together, so a child that fills one pipe while the parent waits on the
  // other cannot block both.
  pollfd Fds[2] = {{OutRead.Get(), POLLIN, 0}, {ErrRead.Get(), POLLIN, 0}};
  std::string *Sinks[2] = {&Result.Out, &Result.Err};
  int Open = 2;
  while (Open > 0) {
    if (poll(Fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break; // the child still gets reaped below
    }
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0)
        continue;
      char Buffer[4096];
      ssize_t N = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (N > 0) {
        Sinks[I]->append(Buffer, static_cast<size_t>(N));
      } else if (N == 0 || errno != EINTR) {
        Fds[I].fd = -1;
        --Open;
      }
    }
  }
  // Reaped only after both pipes have closed.
  Result.ExitCode = WaitExit(Pid, Argv[0]);
  return Result;
}

int RunInherited(const std::vector<std::string> &Argv) {
  TSpawnActions Actions;
  // The guard avoids indexing an empty Argv; Spawn raises for it anyway.
  return WaitExit(Spawn(Argv, Actions), Argv.empty() ? std::string() : Argv[0]);
}

std::string SystemctlProgram() { return EnvOr("TRV_SYSTEMCTL", "systemctl"); }

std::string UnitFolder() { return EnvOr("TRV_UNIT_DIR", "/etc/systemd/system"); }

TProcessOutput RunSystemctl(const std::vector<std::string> &Args) {
  std::vector<std::string> Argv{SystemctlProgram()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return RunCaptured(Argv);
}

void CheckSystemctl(const std::vector<std::string> &Args, const std::string &What) {
  TProcessOutput Result = RunSystemctl(Args);
  if (Result.ExitCode == 0)
    return;
  std::string Why = TrimEnd(Result.Err);
  if (Why.empty())
    Why = Format("%s exited with code %d", SystemctlProgram().c_str(), Result.ExitCode);
  throw EOSError(What + ": " + Why);
}

std::string UnitFileState(const std::string &Unit) {
  // The exit code is ignored; only the first line of stdout counts.
  std::string State = FirstLine(RunSystemctl({"is-enabled", Unit}).Out);
  return State == "not-found" ? std::string() : State;
}

std::string UnitActiveState(const std::string &Unit) {
  TProcessOutput Result = RunSystemctl({"is-active", Unit});
  std::string State = FirstLine(Result.Out);
  // is-active exits non-zero for states such as "inactive", so only an empty answer is treated as
  // an error.
  if (State.empty())
    throw EOSError(Format("Cannot query the state of %s: %s", Unit.c_str(),
                          TrimEnd(Result.Err).c_str()));
  return State;
}

void NotifyServiceReady() {
  const char *Path = getenv("NOTIFY_SOCKET");
  if (!Path || !*Path)
    return;
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  size_t Length = strlen(Path);
  // A path too long for sun_path is skipped rather than truncated.
  if (Length >= sizeof Addr.sun_path)
    return;
  memcpy(Addr.sun_path, Path, Length);
  // A leading '@' denotes Linux's abstract namespace, whose addresses begin with a zero byte.
  if (Addr.sun_path[0] == '@') // an abstract socket
    Addr.sun_path[0] = '\0';
  TFd Socket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (Socket.Get() < 0)
    return;
  static const char Ready[] = "READY=1";
  // The address length counts only the path's bytes, with no terminator, which an abstract address
  // needs exactly; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  sendto(Socket.Get(), Ready, sizeof Ready - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&Addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Length));
}
