#pragma once
// The service manager as the install switches and the foreground run see it:
// systemd, reached through the `systemctl` program and the unit folder; and
// the plain process starting that they need for it.
//
// Both are overridable through the environment so that tests run the whole
// install flow against a temporary folder and a stub program:
//   $TRV_SYSTEMCTL  the systemctl program (default "systemctl", found on PATH)
//   $TRV_UNIT_DIR   the folder of unit files (default /etc/systemd/system)
// Everything here runs on the calling thread and starts no thread.

#include <string>
#include <vector>

// What a finished child process left behind.
struct TProcessOutput {
  int ExitCode = -1; // the exit status; 128 + the signal number when a signal ended it
  std::string Out;   // all it wrote to stdout
  std::string Err;   // all it wrote to stderr
};

// Runs Argv[0] (searched on PATH when it holds no "/") with the arguments
// Argv[1..], no shell, stdin from /dev/null, no descriptor above stderr
// inherited; collects both outputs and waits until it ends. Raises EOSError
// naming the program when it cannot be started.
TProcessOutput RunCaptured(const std::vector<std::string> &Argv);

// Runs Argv the same way, but with the caller's stdin, stdout and stderr, and
// hands back the exit code once it has ended.
int RunInherited(const std::vector<std::string> &Argv);

std::string SystemctlProgram();
std::string UnitFolder();

// Runs `systemctl Args...`. RunSystemctl hands back whatever came out;
// CheckSystemctl raises EOSError "<What>: <systemctl's complaint>" unless the
// exit code is 0.
TProcessOutput RunSystemctl(const std::vector<std::string> &Args);
void CheckSystemctl(const std::vector<std::string> &Args, const std::string &What);

// `systemctl is-enabled Unit`: the unit file's state ("enabled", "disabled",
// "static", ...), or "" when the manager knows no such unit.
std::string UnitFileState(const std::string &Unit);

// `systemctl is-active Unit`: the unit's active state ("active",
// "activating", "deactivating", "inactive", "failed", ...). Raises EOSError
// when systemctl gives no state at all.
std::string UnitActiveState(const std::string &Unit);

// Tells systemd that the service has started (READY=1 on $NOTIFY_SOCKET), so
// that a unit of Type=notify turns "active" only once the start event has
// succeeded. Does nothing when the process was not started that way.
void NotifyServiceReady();
