#include "Core/ProcessSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "Common/SysUtils.h"

extern char **environ;

namespace {

bool IsBlank(char C) {
  return C == ' ' || C == '\t' || C == '\n';
}

EOSError SystemError(int Code) {
  return EOSError(Format("System error %d: %s", Code, SysErrorMessage(Code).c_str()));
}

// Raises EOSError "System error <code>: <text>" for a code other than 0.
void Check(int Code) {
  if (Code != 0)
    throw SystemError(Code);
}

// The attributes and file actions of one start, released on every path.
// Each step is checked: a child started without one of them would run with
// what the step was to take from it (the service's descriptors, its blocked
// signals).
class TSpawnSetup {
public:
  // The child gets no blocked signal (the service blocks its stop signals
  // in every thread) and the default action for SIGTERM, SIGINT and SIGPIPE.
  // Raises EOSError when a step fails.
  TSpawnSetup() {
    Check(posix_spawnattr_init(&FAttr));
    if (const int Code = posix_spawn_file_actions_init(&FActions); Code != 0) {
      posix_spawnattr_destroy(&FAttr);
      throw SystemError(Code);
    }
    try {
      sigset_t NoneBlocked, Defaults;
      sigemptyset(&NoneBlocked);
      sigemptyset(&Defaults);
      sigaddset(&Defaults, SIGTERM);
      sigaddset(&Defaults, SIGINT);
      sigaddset(&Defaults, SIGPIPE);
      Check(posix_spawnattr_setsigmask(&FAttr, &NoneBlocked));
      Check(posix_spawnattr_setsigdefault(&FAttr, &Defaults));
      Check(posix_spawnattr_setflags(&FAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    } catch (...) {
      posix_spawn_file_actions_destroy(&FActions);
      posix_spawnattr_destroy(&FAttr);
      throw;
    }
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&FActions);
    posix_spawnattr_destroy(&FAttr);
  }
  TSpawnSetup(const TSpawnSetup &) = delete;
  TSpawnSetup &operator=(const TSpawnSetup &) = delete;

  posix_spawnattr_t FAttr;
  posix_spawn_file_actions_t FActions;
};

// Waits for the child on a thread of its own so that it does not stay a
// zombie. SIGCHLD is left alone: ignoring it would take the exit codes from
// the parts of the service that wait for the programs they run.
void ReapLater(pid_t Pid) {
  try {
    std::thread([Pid] {
      int Status;
      while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had: the child stays a zombie until the service
    // ends. The program did start, which is what the caller asked for.
  }
}

} // namespace

std::vector<std::string> SplitCommandLine(const std::string &CommandLine) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false;
  const size_t N = CommandLine.size();
  size_t I = 0;
  while (I < N) {
    const char C = CommandLine[I];
    if (IsBlank(C)) {
      if (InWord)
        Words.push_back(Word);
      Word.clear();
      InWord = false;
      ++I;
    } else if (C == '\\') {
      if (I + 1 == N) {
        Word += C;
        InWord = true;
        ++I;
      } else if (CommandLine[I + 1] == '\n') {
        I += 2;
      } else {
        Word += CommandLine[I + 1];
        InWord = true;
        I += 2;
      }
    } else if (C == '\'') {
      const size_t Close = CommandLine.find('\'', I + 1);
      if (Close == std::string::npos)
        throw EOSError("Unterminated quote in the command line");
      Word.append(CommandLine, I + 1, Close - I - 1);
      InWord = true;
      I = Close + 1;
    } else if (C == '"') {
      InWord = true;
      ++I;
      for (;;) {
        if (I >= N)
          throw EOSError("Unterminated quote in the command line");
        const char D = CommandLine[I];
        if (D == '"') {
          ++I;
          break;
        }
        if (D == '\\' && I + 1 < N) {
          const char E = CommandLine[I + 1];
          if (E == '\n') {
            I += 2;
            continue;
          }
          if (E == '$' || E == '`' || E == '"' || E == '\\') {
            Word += E;
            I += 2;
            continue;
          }
        }
        Word += D;
        ++I;
      }
    } else {
      Word += C;
      InWord = true;
      ++I;
    }
  }
  if (InWord)
    Words.push_back(Word);
  return Words;
}

pid_t StartProgram(const std::string &CommandLine) {
  const std::vector<std::string> Words = SplitCommandLine(CommandLine);
  if (Words.empty())
    throw SystemError(ENOENT);
  std::vector<char *> Argv;
  for (const std::string &W : Words)
    Argv.push_back(const_cast<char *>(W.c_str()));
  Argv.push_back(nullptr);

  TSpawnSetup Setup;
  Check(posix_spawn_file_actions_addopen(&Setup.FActions, 0, "/dev/null", O_RDONLY, 0));
  Check(posix_spawn_file_actions_addclosefrom_np(&Setup.FActions, 3));

  pid_t Pid;
  const int Rc = posix_spawnp(&Pid, Argv[0], &Setup.FActions, &Setup.FAttr, Argv.data(), environ);
  if (Rc != 0)
    throw SystemError(Rc);
  ReapLater(Pid);
  return Pid;
}

pid_t StartOwnProgram(const std::vector<std::string> &Arguments, int Stdio,
                      const std::string &Program) {
  std::vector<char *> Argv{Program.empty() ? program_invocation_name
                                           : const_cast<char *>(Program.c_str())};
  for (const std::string &A : Arguments)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);

  TSpawnSetup Setup;
  Check(posix_spawn_file_actions_adddup2(&Setup.FActions, Stdio, 0));
  Check(posix_spawn_file_actions_adddup2(&Setup.FActions, Stdio, 1));
  Check(posix_spawn_file_actions_addclosefrom_np(&Setup.FActions, 3));

  pid_t Pid;
  // The running program's own file, even when a newer one has replaced it
  // on disk since the service started.
  const char *Path = Program.empty() ? "/proc/self/exe" : Program.c_str();
  const int Rc = posix_spawn(&Pid, Path, &Setup.FActions, &Setup.FAttr, Argv.data(), environ);
  if (Rc != 0)
    throw SystemError(Rc);
  return Pid;
}
