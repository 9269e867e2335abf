#include "Core/Install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <thread>

#include "Common/SysUtils.h"
#include "Core/Service.h"
#include "Core/SystemdControl.h"

namespace {

const int MaxWaits = 60;

bool HasSwitch(const std::vector<std::string> &Args, const char *Name) {
  for (const std::string &Arg : Args)
    if (Arg.size() > 1 && (Arg[0] == '-' || Arg[0] == '/') && strcasecmp(Arg.c_str() + 1, Name) == 0)
      return true;
  return false;
}

bool IsActive(const std::string &State) { return State == "active"; }

bool IsStopped(const std::string &State) { return State == "inactive" || State == "failed"; }

std::string UnitPath() { return UnitFolder() + "/" + TSetupManager::GetUnitName(); }

// The link that enabling the unit makes, by its [Install] section's
// WantedBy=multi-user.target.
std::string WantsLinkPath() {
  return UnitFolder() + "/multi-user.target.wants/" + TSetupManager::GetUnitName();
}

// Reads the file Path into Text; false when it cannot be read (above all
// when there is none).
bool ReadWholeFile(const std::string &Path, std::string &Text) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return false;
  Text.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

// Runs `systemctl Args...` for a clean-up, whose failure only adds to the
// failure being cleaned up after: nothing is raised.
void TrySystemctl(const std::vector<std::string> &Args) {
  try {
    RunSystemctl(Args);
  } catch (const Exception &) {
  }
}

// The program's path as the first word of ExecStart=: "%" doubled (systemd's
// specifier sign), and in double quotes with backslash escapes when it holds
// a blank, a quote or a backslash. A control character could end the line
// and add settings of its own, so it is refused.
std::string UnitCommandWord(const std::string &Path) {
  bool Quote = false;
  std::string Word;
  for (char C : Path) {
    unsigned char U = static_cast<unsigned char>(C);
    if (U < 0x20 || U == 0x7F)
      throw Exception(Format("The program path \"%s\" holds a control character and cannot be "
                             "written into a unit file",
                             Path.c_str()));
    if (C == ' ' || C == '"' || C == '\'' || C == '\\')
      Quote = true;
    if (C == '%')
      Word += '%';
    if (C == '"' || C == '\\')
      Word += '\\';
    Word += C;
  }
  return Quote ? "\"" + Word + "\"" : Word;
}

// Writes Text to Path through a temporary file in the same folder, so that
// the manager never reads half a unit.
void WriteFileAtomic(const std::string &Path, const std::string &Text) {
  std::string Temp = Path + ".new";
  int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0)
    throw EOSError(Format("Cannot write %s: %s", Path.c_str(), SysErrorMessage(errno).c_str()));
  size_t Done = 0;
  int Error = 0;
  while (Done < Text.size()) {
    ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0) {
      Error = errno;
      break;
    }
    Done += static_cast<size_t>(N);
  }
  if (close(Fd) != 0 && Error == 0)
    Error = errno;
  if (Error == 0 && rename(Temp.c_str(), Path.c_str()) != 0)
    Error = errno;
  if (Error != 0) {
    unlink(Temp.c_str());
    throw EOSError(Format("Cannot write %s: %s", Path.c_str(), SysErrorMessage(Error).c_str()));
  }
}

// Whether Path is Folder or lies inside it (both absolute and normal).
bool IsWithin(const std::string &Path, const std::string &Folder) {
  return Path == Folder ||
         (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
          (Folder == "/" || Path[Folder.size()] == '/'));
}

// The home folders of people: /root, /home, and the home of every account in
// the range that useradd gives to people (1000 to 60000).
std::vector<std::string> HomeFolders() {
  std::vector<std::string> Folders{"/root", "/home"};
  setpwent();
  while (const passwd *Entry = getpwent())
    if (Entry->pw_uid >= 1000 && Entry->pw_uid <= 60000 && Entry->pw_dir &&
        Entry->pw_dir[0] == '/')
      Folders.push_back(std::filesystem::path(Entry->pw_dir).lexically_normal().string());
  endpwent();
  return Folders;
}

// Why the service's user cannot reach Path by where it lies, or "".
std::string PlaceProblem(const std::string &Path) {
  for (const char *Private : {"/tmp", "/var/tmp"})
    if (IsWithin(Path, Private))
      return Format("it lies under %s, which the service manager replaces with an empty folder "
                    "of the service's own",
                    Private);
  for (const std::string &Home : HomeFolders())
    if (Home != "/" && IsWithin(Path, Home))
      return Format("it lies in the home folder %s, which the service's user cannot enter",
                    Home.c_str());
  return "";
}

// Why the service's user, which is none of the owners, cannot reach Path by
// the permissions of its folders and of the program itself, or "".
std::string PermissionProblem(const std::string &Path) {
  std::filesystem::path Sofar;
  for (const std::filesystem::path &Part : std::filesystem::path(Path)) {
    Sofar /= Part;
    const std::string Name = Sofar.string();
    const bool IsProgram = Name.size() >= Path.size();
    struct stat Info;
    if (stat(Name.c_str(), &Info) != 0)
      return Format("%s cannot be examined: %s", Name.c_str(), SysErrorMessage(errno).c_str());
    if (!IsProgram && !S_ISDIR(Info.st_mode))
      return Format("%s is no folder", Name.c_str());
    if (!IsProgram && !(Info.st_mode & S_IXOTH))
      return Format("the folder %s lacks search permission for others (o+x)", Name.c_str());
    if (IsProgram && !S_ISREG(Info.st_mode))
      return "it is no regular file";
    if (IsProgram && !(Info.st_mode & S_IXOTH))
      return "the program lacks execute permission for others (o+x)";
  }
  return "";
}

} // namespace

void CheckServiceCanReach(const std::string &Program) {
  std::filesystem::path Normal = std::filesystem::path(Program).lexically_normal();
  std::string Path = Normal.string(), Problem;
  if (!Normal.is_absolute())
    Problem = "the path is not absolute";
  if (Problem.empty())
    Problem = PlaceProblem(Path);
  if (Problem.empty())
    Problem = PermissionProblem(Path);
  if (!Problem.empty())
    throw Exception(Format("The service's user cannot run %s: %s. Install the program first "
                           "(cmake --install build, into /usr/local by default) and run the "
                           "installed one: /usr/local/bin/TrvCore -sinstall",
                           Program.c_str(), Problem.c_str()));
}

TServiceCommand ParseServiceCommand(const std::vector<std::string> &Args) {
  TServiceCommand Command;
  if (HasSwitch(Args, "sinstall"))
    Command.Action = TServiceAction::SInstall;
  else if (HasSwitch(Args, "suninstall"))
    Command.Action = TServiceAction::SUninstall;
  else if (HasSwitch(Args, "INSTALL"))
    Command.Action = TServiceAction::Install;
  else if (HasSwitch(Args, "UNINSTALL"))
    Command.Action = TServiceAction::Uninstall;
  Command.Silent = HasSwitch(Args, "SILENT");
  return Command;
}

int RunSetupCommand(const TServiceCommand &Command) {
  try {
    switch (Command.Action) {
    case TServiceAction::SInstall:
      InstallService();
      break;
    case TServiceAction::SUninstall:
      UninstallService();
      break;
    case TServiceAction::Install:
      InstallServiceUnit(Command.Silent);
      break;
    case TServiceAction::Uninstall:
      UninstallServiceUnit(Command.Silent);
      break;
    case TServiceAction::Run:
      throw Exception("Running the service is no install command");
    }
    return 0;
  } catch (const std::exception &E) {
    fprintf(stderr, "Error: %s\n", E.what());
    return 1;
  }
}

std::string ServiceProgramPath() {
  char Path[PATH_MAX];
  ssize_t N = readlink("/proc/self/exe", Path, sizeof Path - 1);
  if (N < 0)
    throw EOSError(
        Format("Cannot find the program's own path: %s", SysErrorMessage(errno).c_str()));
  return std::string(Path, static_cast<size_t>(N));
}

int ServiceWaitMs() {
  const char *Env = getenv("TRV_SERVICE_WAIT_MS");
  int Ms;
  if (Env && TryStrToInt(Env, Ms) && Ms >= 0)
    return Ms;
  return 1000;
}

std::string TSetupManager::GetServiceName() { return TTrvService::ServiceName(); }

std::string TSetupManager::GetUnitName() { return GetServiceName() + ".service"; }

bool TSetupManager::IsInstalled() { return !UnitFileState(GetUnitName()).empty(); }

bool TSetupManager::IsRunning() {
  if (!IsInstalled())
    return false;
  return IsActive(UnitActiveState(GetUnitName()));
}

void TSetupManager::Request(const char *Verb, bool (*Done)(const std::string &)) {
  std::string Unit = GetUnitName();
  CheckSystemctl({Verb, "--no-block", Unit}, Format("Cannot %s %s", Verb, Unit.c_str()));
  // The state after the request, then after each wait; a query that fails
  // leaves the last state in place.
  std::string State;
  int Ms = ServiceWaitMs();
  for (int Waits = 0;; ++Waits) {
    try {
      State = UnitActiveState(Unit);
    } catch (const Exception &) {
    }
    if (Done(State) || Waits == MaxWaits)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
  }
  if (!Done(State))
    throw EAbort(Format("%s did not %s: still \"%s\" after %d waits of %d ms", Unit.c_str(), Verb,
                        State.c_str(), MaxWaits, Ms));
}

void TSetupManager::StartService() { Request("start", IsActive); }

void TSetupManager::StopService() { Request("stop", IsStopped); }

void RunAndWait(const std::vector<std::string> &Argv) { RunInherited(Argv); }

void InstallService(const std::string &Program) {
  CheckServiceCanReach(Program);
  TSetupManager Setup;
  if (!Setup.IsInstalled())
    RunAndWait({Program, "/INSTALL", "/SILENT"});
  if (Setup.IsInstalled())
    Setup.StartService();
}

void UninstallService(const std::string &Program) {
  TSetupManager Setup;
  // A unit file in the folder is removed also when the service manager
  // cannot be asked about it (systemd is not running, or systemctl cannot
  // be started).
  const bool FileFound = access(UnitPath().c_str(), F_OK) == 0;
  try {
    if (!Setup.IsInstalled() && !FileFound)
      return;
  } catch (const Exception &) {
    if (!FileFound)
      throw;
  }
  std::string Unknown; // why the manager could not say whether it runs
  bool Running = false;
  try {
    Running = Setup.IsRunning();
  } catch (const Exception &E) {
    Unknown = E.Message();
  }
  if (Running)
    Setup.StopService();
  RunAndWait({Program, "/UNINSTALL", "/SILENT"});
  if (!Unknown.empty())
    throw EOSError(Format("Cannot tell whether %s runs, so it was not stopped: %s",
                          TSetupManager::GetUnitName().c_str(), Unknown.c_str()));
}

std::string ServiceUnitText(const std::string &Program) {
  // Type=notify: the unit turns active only once the start event has
  // succeeded (RunService reports it), so a start that fails is not taken
  // for a running service. The database goes to /var/lib/Brenmoor/Tarvole,
  // the state folder that systemd gives the dynamic user.
  return "[Unit]\n"
         "Description=Morvasel: Monitors quality of Internet connection.\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         UnitCommandWord(Program) +
         "\n"
         "Restart=on-failure\n"
         "DynamicUser=yes\n"
         "AmbientCapabilities=CAP_NET_RAW\n"
         "StateDirectory=Brenmoor/Tarvole\n"
         "Environment=TRV_DATA_DIR=/var/lib\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void InstallServiceUnit(bool Silent) {
  std::string Unit = TSetupManager::GetUnitName(), Path = UnitPath();
  std::string Program = ServiceProgramPath();
  CheckServiceCanReach(Program);
  std::string Earlier;
  const bool HadEarlier = ReadWholeFile(Path, Earlier);
  WriteFileAtomic(Path, ServiceUnitText(Program));
  bool Reloaded = false;
  try {
    CheckSystemctl({"daemon-reload"}, "Cannot reload the service manager");
    Reloaded = true;
    CheckSystemctl({"enable", Unit}, "Cannot enable " + Unit);
  } catch (const Exception &E) {
    // Nothing of the failed install stays: a unit left behind would be
    // taken for an installed service by the next -sinstall, which would
    // only try to start it. A unit file that was there before comes back
    // as it was (and keeps its links).
    std::string Undone;
    if (Reloaded && !HadEarlier)
      TrySystemctl({"disable", Unit});
    try {
      if (HadEarlier) {
        WriteFileAtomic(Path, Earlier);
        Undone = Format("%s is back as it was before", Path.c_str());
      } else if (unlink(Path.c_str()) == 0) {
        Undone = Format("%s was removed again", Path.c_str());
      } else {
        Undone = Format("%s could not be removed again: %s", Path.c_str(),
                        SysErrorMessage(errno).c_str());
      }
    } catch (const Exception &Restore) {
      Undone = Restore.Message();
    }
    if (Reloaded)
      TrySystemctl({"daemon-reload"});
    throw EOSError(E.Message() + "\n" + Undone);
  }
  if (!Silent)
    printf("Installed the service %s as %s and enabled it.\n", Unit.c_str(), Path.c_str());
}

void UninstallServiceUnit(bool Silent) {
  std::string Unit = TSetupManager::GetUnitName(), Path = UnitPath();
  if (access(Path.c_str(), F_OK) != 0)
    throw EOSError(Format("The service %s is not installed: %s does not exist", Unit.c_str(),
                          Path.c_str()));
  // The unit file goes also when the service manager cannot be reached: a
  // unit left behind would be taken for an installed service by the next
  // -sinstall. What could not be done is said at the end.
  std::string Missed;
  auto Attempt = [&](const std::vector<std::string> &Args, const std::string &What) {
    try {
      CheckSystemctl(Args, What);
      return true;
    } catch (const Exception &E) {
      Missed += (Missed.empty() ? "" : "\n") + E.Message();
      return false;
    }
  };
  if (!Attempt({"disable", Unit}, "Cannot disable " + Unit)) {
    // What disabling removes, so that no link is left pointing nowhere.
    const std::string Link = WantsLinkPath();
    struct stat Info;
    if (lstat(Link.c_str(), &Info) == 0 && S_ISLNK(Info.st_mode))
      unlink(Link.c_str());
  }
  if (unlink(Path.c_str()) != 0) {
    const int Error = errno;
    throw EOSError(Format("Cannot remove %s: %s", Path.c_str(), SysErrorMessage(Error).c_str()) +
                   (Missed.empty() ? "" : "\n" + Missed));
  }
  Attempt({"daemon-reload"}, "Cannot reload the service manager");
  if (!Silent)
    printf("Removed the service %s (%s).\n", Unit.c_str(), Path.c_str());
  if (!Missed.empty())
    throw EOSError(Format("Removed %s, but not everything was done:\n", Path.c_str()) + Missed);
}
