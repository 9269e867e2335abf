#pragma once
// The console program itself, TrvGUI, started by a test with the end-to-end
// agent inside it: the agent is a Qt plugin (agent/) that the program loads
// at start-up like any other Qt plugin, because the environment names it
// (QT_QPA_GENERIC_PLUGINS). It finds the program's main window and runs a
// scripted session of GoogleTest cases there; it asks the test for what only
// the test has (the services' databases, the speed-test peer) over a socket
// (AgentChannel.h), and says when it is done and whether its cases passed.
//
// The program runs in a network namespace of the test's own, in the test's
// mount namespace (and so with its /etc/hosts), on the X display named by
// DISPLAY, with the environment given on top of the test's own.

#include "EndToEnd/AgentChannel.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

class TNetNs;

class TConsoleProgram {
public:
  // Answers one request of the agent.
  using THandler = std::function<TAgentMessage(const TAgentMessage &)>;

  // Environment entries with no value are removed from the program's.
  TConsoleProgram(const TNetNs &Ns, const std::map<std::string, std::optional<std::string>> &Env);
  // Kills the program if it still runs.
  ~TConsoleProgram();
  TConsoleProgram(const TConsoleProgram &) = delete;
  TConsoleProgram &operator=(const TConsoleProgram &) = delete;

  // Answers the agent's requests with Handle until the program ends, and
  // gives its exit status (128 + signal number when a signal ended it).
  // After Seconds the program is killed and this throws.
  int Serve(const THandler &Handle, int Seconds);

  // Whether the agent said hello: false means the program never loaded it.
  bool AgentLoaded() const { return FAgentLoaded; }
  // The agent's last message: {"done", <GoogleTest's result>, facts...};
  // empty when it never came.
  const TAgentMessage &Done() const { return FDone; }

private:
  pid_t FPid = -1;
  int FSocket = -1;
  bool FAgentLoaded = false;
  TAgentMessage FDone;
};
