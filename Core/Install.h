#pragma once
// Installing and removing the service, and the command line of the service
// program.
//
// "-sinstall" and "-suninstall" do not install or remove anything
// themselves: they run the program itself with "/INSTALL /SILENT" or
// "/UNINSTALL /SILENT" and ask the service manager to start or stop the
// service. "/INSTALL" and "/UNINSTALL" are the framework's switches, which
// write or remove the systemd unit TrvService.service. All of it runs on the
// program's only thread; errors raise and end the program (RunSetupCommand).

#include <string>
#include <vector>

// What the command line asks for.
enum class TServiceAction {
  Run,        // no switch: run the service in the foreground
  SInstall,   // "sinstall": InstallService
  SUninstall, // "suninstall": UninstallService
  Install,    // "/INSTALL": write and enable the unit
  Uninstall,  // "/UNINSTALL": disable and remove the unit
};

struct TServiceCommand {
  TServiceAction Action = TServiceAction::Run;
  bool Silent = false; // "/SILENT": say nothing on success
};

// Reads the switches in Args (the command line without the program's name).
// A switch starts with "-" or "/" and its case is ignored. "sinstall" wins
// over "suninstall", which wins over the framework's "INSTALL", which wins
// over "UNINSTALL".
TServiceCommand ParseServiceCommand(const std::vector<std::string> &Args);

// Carries out an install action (not Run). An error is printed on stderr as
// "Error: <message>" and gives the exit code 1; success gives 0.
int RunSetupCommand(const TServiceCommand &Command);

// The absolute path of the running program.
std::string ServiceProgramPath();

// How long one of the 60 waits of StartService and StopService lasts:
// $TRV_SERVICE_WAIT_MS when it holds a non-negative integer, else 1000.
int ServiceWaitMs();

// The service as the service manager knows it. Every query and request goes
// to systemctl (SystemdControl.h).
class TSetupManager {
public:
  TSetupManager() = default;
  TSetupManager(const TSetupManager &) = delete;
  TSetupManager &operator=(const TSetupManager &) = delete;

  // The service name: the service class's name without its leading "T".
  static std::string GetServiceName();
  // The unit that carries the service: GetServiceName() + ".service".
  static std::string GetUnitName();

  // True when the service manager knows the unit.
  bool IsInstalled();
  // False when the unit is not installed; otherwise whether it is active.
  bool IsRunning();
  // Asks the service manager to start the service, then waits up to 60 times
  // ServiceWaitMs() until it is active. Raises EOSError when the request is
  // refused, EAbort when the service is still not active after the waits.
  void StartService();
  // The same for a stop: waits until the unit is inactive (or failed).
  void StopService();

private:
  // Asks systemctl to Verb ("start", "stop") the unit without waiting, then
  // waits as StartService and StopService describe until Done holds for its
  // state.
  void Request(const char *Verb, bool (*Done)(const std::string &));
};

// Raises Exception, naming Program, the reason and the way out (install the
// program, run the installed one), when the service's dynamic user could not
// start Program: a path that is not absolute; a path under /tmp or /var/tmp
// (the service gets empty ones of its own); in /root, /home or the home
// folder of a person's account; a folder on the way that others may not
// search (o+x), or a program that others may not execute (o+x), or one that
// does not exist.
void CheckServiceCanReach(const std::string &Program);

// "sinstall": first CheckServiceCanReach(Program), before anything is asked
// of the service manager; then, unless the service is installed, runs
// Program with "/INSTALL /SILENT" and waits for it; then starts the service
// if it is installed now. A child that did not install it leaves nothing
// started and raises nothing (its own error is on the shared stderr).
void InstallService(const std::string &Program = ServiceProgramPath());

// "suninstall": nothing when the service manager knows no such unit and the
// unit folder holds no unit file; else stops the service if it runs, then
// runs Program with "/UNINSTALL /SILENT" and waits for it. When the manager
// cannot say whether the service runs (systemd is not running, systemctl
// cannot be started), the unit is removed without a stop request, and
// EOSError says so afterwards.
void UninstallService(const std::string &Program = ServiceProgramPath());

// Starts Argv (no shell; Argv[0] is the program's path) with the caller's
// environment, folder and standard streams, and waits until it ends. Raises
// EOSError when it cannot be started; its exit code is not examined.
void RunAndWait(const std::vector<std::string> &Argv);

// The unit file that "/INSTALL" writes for the program at Program.
std::string ServiceUnitText(const std::string &Program);

// "/INSTALL": CheckServiceCanReach for this program, then writes
// TrvService.service into the unit folder for it, reloads the manager and
// enables the unit. Without Silent it says on stdout what it did. When the
// reload or the enabling fails (the manager cannot be reached, for one),
// the unit file is removed again (one that was there before is put back)
// and EOSError says what failed and what became of the file.
void InstallServiceUnit(bool Silent);

// "/UNINSTALL": disables the unit, removes its file and reloads the manager.
// Raises when the unit file does not exist. The file is removed also when
// disabling fails (its link then goes by hand) or the manager cannot be
// reloaded; EOSError then says, after the file has gone, what was not done.
void UninstallServiceUnit(bool Silent);
