/*
 * Starts the console program in a forked child inside the test's network namespace. Its
 * environment is the test's own, less any name in Env, plus Env's values and the agent's plugin
 * settings. One end of a socket pair sits at descriptor 3 for the agent. Serve polls the other
 * end, answers hello and done itself, passes other requests to the handler, and stops when the
 * child exits or time runs out. FPid becomes -1 once the child is reaped, so the destructor kills
 * only a child still running.
 */
#include "EndToEnd/ConsoleProgram.h"

#include "support/NetNs.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The agent's end of the socket in the program.
constexpr int AgentFd = 3;

} // namespace

TConsoleProgram::TConsoleProgram(const TNetNs &Ns,
                                 const std::map<std::string, std::optional<std::string>> &Env) {
  // Everything the child needs is made before the fork: after it, in a
  // process of many threads, the child may only make system calls.
  std::vector<std::string> Entries;
  for (char **E = environ; *E != nullptr; ++E) {
    const std::string Entry = *E;
    // Any name in Env drops the inherited entry, with or without a new value: {"HOME", nullopt}
    // removes HOME.
    if (Env.count(Entry.substr(0, Entry.find('='))) == 0)
      Entries.push_back(Entry);
  }
  for (const auto &[Name, Value] : Env)
    if (Value)
      Entries.push_back(Name + "=" + *Value);
  Entries.push_back("QT_PLUGIN_PATH=" TRV_E2E_AGENT_PLUGINS);
  Entries.push_back("QT_QPA_GENERIC_PLUGINS=trvendtoendagent");
  Entries.push_back("TRV_E2E_AGENT_FD=" + std::to_string(AgentFd));
  std::vector<char *> Envp;
  // Envp points into Entries' strings, so Entries must stay unchanged until execve.
  for (std::string &Entry : Entries)
    Envp.push_back(Entry.data());
  Envp.push_back(nullptr);
  char Program[] = TRV_GUI_PROGRAM;
  char *Argv[] = {Program, nullptr};
  const std::string NsPath = "/run/netns/" + Ns.Name();

  int Pair[2];
  // Both ends close on exec; the dup2 copy at descriptor 3 does not, so only the agent's end
  // reaches the program.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  const int NsFd = open(NsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (NsFd < 0) {
    close(Pair[0]);
    close(Pair[1]);
    throw std::runtime_error("cannot open " + NsPath + ": " + std::strerror(errno));
  }
  FPid = fork();
  if (FPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
    // Status 126 marks a failed setns or dup2 and 127 a failed execve; Serve sees either through
    // waitpid.
    if (setns(NsFd, CLONE_NEWNET) != 0 || dup2(Pair[1], AgentFd) != AgentFd)
      _exit(126);
    execve(Program, Argv, Envp.data());
    _exit(127);
  }
  // errno is kept before the close calls below can change it.
  const int ForkErrno = errno;
  close(NsFd);
  close(Pair[1]);
  FSocket = Pair[0];
  if (FPid < 0) {
    close(FSocket);
    throw std::runtime_error(std::string("fork: ") + std::strerror(ForkErrno));
  }
}

TConsoleProgram::~TConsoleProgram() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  if (FSocket >= 0)
    close(FSocket);
}

int TConsoleProgram::Serve(const THandler &Handle, int Seconds) {
  const auto Start = std::chrono::steady_clock::now();
  const auto Deadline = Start + std::chrono::seconds(Seconds);
  // The agent says hello as soon as the program's event loop runs.
  const auto HelloDeadline = Start + std::chrono::seconds(60);
  bool Open = true;
  for (;;) {
    int Status;
    // The exit is checked first each round, so it is reported even after the channel has closed.
    if (waitpid(FPid, &Status, WNOHANG) == FPid) {
      FPid = -1;
      return ExitStatus(Status);
    }
    const auto Now = std::chrono::steady_clock::now();
    // Until hello arrives, a 60-second limit applies as well as Seconds.
    if (Now > Deadline || (!FAgentLoaded && Now > HelloDeadline)) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
      throw std::runtime_error(
          FAgentLoaded ? "the console program did not end within " + std::to_string(Seconds) + " s"
                       : "the console program did not load the agent (QT_DEBUG_PLUGINS=1 shows "
                         "why)");
    }
    // Once the channel has ended, only the exit is awaited, in 50 ms steps.
    if (!Open) {
      usleep(50 * 1000);
      continue;
    }
    pollfd Poll = {FSocket, POLLIN, 0};
    // The 100 ms poll keeps the exit and deadline checks running while the agent is quiet.
    if (poll(&Poll, 1, 100) <= 0)
      continue;
    TAgentMessage Request;
    if (!ReceiveAgentMessage(FSocket, Request)) {
      Open = false; // the program is ending: its exit is waited for
      continue;
    }
    if (Request.empty())
      throw std::runtime_error("the agent sent an empty request");
    if (Request[0] == "hello") {
      FAgentLoaded = true;
      SendAgentMessage(FSocket, {"ok"});
    } else if (Request[0] == "done") {
      FDone = Request;
      SendAgentMessage(FSocket, {"ok"});
    } else {
      TAgentMessage Reply;
      try {
        // A handler's exception becomes an error reply, so the agent always gets an answer.
        Reply = Handle(Request);
      } catch (const std::exception &E) {
        Reply = {"error", E.what()};
      }
      SendAgentMessage(FSocket, Reply);
    }
  }
}
