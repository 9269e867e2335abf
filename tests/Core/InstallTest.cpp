// The install switches against a temporary unit folder and a stand-in
// systemctl that records its calls and keeps the unit's state in files. The
// child process that installs or removes the unit is TrvCorePeer: the
// program's own main routine around a stand-in main object, copied into a
// folder that the service's user can reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/SysUtils.h"
#include "Core/Install.h"
#include "Core/SystemdControl.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

const std::string BuiltPeer = TRV_CORE_PEER;
const std::string Unit = "TrvService.service";

// Answers like systemctl for the one unit: is-enabled from the unit file and
// an "enabled" mark (enable and disable also make and remove the unit's
// link), is-active from the file "active". A file "start-result"
// or "stop-result" holds the state a start or stop leads to (by default
// "active" and "inactive").
// With a file "unreachable" it answers as systemctl does where systemd is
// not running: what needs the manager fails, what reads or changes unit
// files works. A file "refuse-<verb>" makes that verb fail.
const char StubScript[] = R"(#!/bin/sh
state="$(dirname "$0")/state"
echo "$*" >> "$state/calls"
unit_file="$TRV_UNIT_DIR/TrvService.service"
if [ -f "$state/unreachable" ]; then
  case "$1" in daemon-reload|is-active|start|stop)
    echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
    echo "Failed to connect to bus: Host is down" >&2
    exit 1 ;;
  esac
fi
if [ -f "$state/refuse-$1" ]; then echo "Failed to $1 unit: Access denied" >&2; exit 1; fi
case "$1" in
daemon-reload) ;;
enable)
  [ -f "$unit_file" ] || { echo "Failed to enable unit: Unit file $2 does not exist." >&2; exit 1; }
  touch "$state/enabled"
  mkdir -p "$TRV_UNIT_DIR/multi-user.target.wants"
  ln -sf "$unit_file" "$TRV_UNIT_DIR/multi-user.target.wants/TrvService.service" ;;
disable) rm -f "$state/enabled" "$TRV_UNIT_DIR/multi-user.target.wants/TrvService.service" ;;
is-enabled)
  [ -f "$unit_file" ] || { echo "Failed to get unit file state for $2: No such file or directory" >&2; exit 1; }
  if [ -f "$state/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
is-active)
  current=inactive
  [ -f "$state/active" ] && current=$(cat "$state/active")
  echo "$current"
  [ "$current" = active ] ;;
start)
  [ -f "$unit_file" ] || { echo "Failed to start $3: Unit $3 not found." >&2; exit 5; }
  if [ -f "$state/start-result" ]; then cp "$state/start-result" "$state/active"; else echo active > "$state/active"; fi ;;
stop)
  if [ -f "$state/stop-result" ]; then cp "$state/stop-result" "$state/active"; else echo inactive > "$state/active"; fi ;;
*) echo "Unknown command verb $1." >&2; exit 1 ;;
esac
)";

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    Result.push_back(Line);
  return Result;
}

// A fresh folder under /run (root's, searchable by everyone, private to no
// service) that lives as long as the object: a place the service's user can
// reach wherever the build lies, even under /root or /tmp.
class TReachableDir {
public:
  TReachableDir() {
    std::string Template = "/run/trv-install-test-XXXXXX";
    if (!mkdtemp(Template.data()))
      throw std::runtime_error("cannot create a folder under /run");
    FPath = Template;
    chmod(FPath.c_str(), 0755);
  }
  ~TReachableDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TReachableDir(const TReachableDir &) = delete;
  TReachableDir &operator=(const TReachableDir &) = delete;

  std::string File(const std::string &Name) const { return FPath + "/" + Name; }

  // A copy of the built TrvCorePeer as Name, with the permissions Mode.
  std::string CopyPeer(const std::string &Name, mode_t Mode) const {
    std::filesystem::copy_file(BuiltPeer, File(Name));
    chmod(File(Name).c_str(), Mode);
    return File(Name);
  }

private:
  std::string FPath;
};

class InstallTest : public ::testing::Test {
protected:
  InstallTest()
      : Peer(Reach.CopyPeer("TrvCore", 0755)), FUnitDir("TRV_UNIT_DIR", Dir.File("units")),
        FSystemctl("TRV_SYSTEMCTL", Dir.File("systemctl")), FWait("TRV_SERVICE_WAIT_MS", "1") {
    mkdir(Dir.File("units").c_str(), 0755);
    mkdir(Dir.File("state").c_str(), 0755);
    WriteFileBytes(Dir.File("systemctl"), StubScript);
    chmod(Dir.File("systemctl").c_str(), 0755);
  }

  std::string UnitFile() const { return Dir.File("units/" + Unit); }
  std::string State(const std::string &Name) const { return Dir.File("state/" + Name); }
  std::vector<std::string> Calls() const { return Lines(ReadFileBytes(State("calls"))); }
  std::string ActiveState() const { return Lines(ReadFileBytes(State("active")) + "\n")[0]; }

  // The unit as an earlier install left it, enabled, in the state Active.
  void PreInstall(const std::string &Active) {
    WriteFileBytes(UnitFile(), "earlier unit\n");
    WriteFileBytes(State("enabled"), "");
    WriteFileBytes(State("active"), Active + "\n");
  }

  TProcessOutput RunPeer(const std::vector<std::string> &Args) { return RunPeerAt(Peer, Args); }

  static TProcessOutput RunPeerAt(const std::string &Program,
                                  const std::vector<std::string> &Args) {
    std::vector<std::string> Argv{Program};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return RunCaptured(Argv);
  }

  TTempDir Dir;
  TReachableDir Reach;
  const std::string Peer; // the program that installs itself

private:
  TScopedEnv FUnitDir, FSystemctl, FWait;
};

struct TSwitchCase {
  std::vector<std::string> Args;
  TServiceAction Action;
  bool Silent;
};

TEST_F(InstallTest, SwitchesSelectTheAction) {
  const TSwitchCase Cases[] = {
      {{}, TServiceAction::Run, false},
      {{"-sinstall"}, TServiceAction::SInstall, false},
      {{"/sinstall"}, TServiceAction::SInstall, false},
      {{"-SInstall"}, TServiceAction::SInstall, false},
      {{"/SINSTALL"}, TServiceAction::SInstall, false},
      {{"-suninstall"}, TServiceAction::SUninstall, false},
      {{"/SUnInstall"}, TServiceAction::SUninstall, false},
      {{"-suninstall", "/sinstall"}, TServiceAction::SInstall, false},
      {{"/sinstall", "-suninstall"}, TServiceAction::SInstall, false},
      {{"/INSTALL", "/SILENT"}, TServiceAction::Install, true},
      {{"-install"}, TServiceAction::Install, false},
      {{"/UNINSTALL", "-silent"}, TServiceAction::Uninstall, true},
      {{"/UNINSTALL", "/INSTALL"}, TServiceAction::Install, false},
      {{"/sinstall", "/INSTALL"}, TServiceAction::SInstall, false},
      {{"sinstall"}, TServiceAction::Run, false},
      {{"--sinstall"}, TServiceAction::Run, false},
      {{"/sinstallx"}, TServiceAction::Run, false},
      {{"/SILENT"}, TServiceAction::Run, true},
  };
  for (const TSwitchCase &C : Cases) {
    std::string Line;
    for (const std::string &A : C.Args)
      Line += A + " ";
    SCOPED_TRACE("command line: " + Line);
    TServiceCommand Command = ParseServiceCommand(C.Args);
    EXPECT_EQ(Command.Action, C.Action);
    EXPECT_EQ(Command.Silent, C.Silent);
  }
}

TEST_F(InstallTest, SInstallWritesEnablesAndStartsTheUnit) {
  InstallService(Peer);

  EXPECT_EQ(ReadFileBytes(UnitFile()), ServiceUnitText(Peer));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-enabled " + Unit, "daemon-reload",
                                               "enable " + Unit, "is-enabled " + Unit,
                                               "start --no-block " + Unit, "is-active " + Unit}));
  EXPECT_EQ(ActiveState(), "active");
}

TEST_F(InstallTest, UnitCarriesTheServiceProperties) {
  std::vector<std::string> Unit = Lines(ServiceUnitText("/usr/bin/TrvCore"));
  for (const char *Line : {"Description=Morvasel: Monitors quality of Internet connection.",
                           "Wants=network-online.target", "After=network-online.target",
                           "ExecStart=/usr/bin/TrvCore", "Restart=on-failure",
                           "DynamicUser=yes", "AmbientCapabilities=CAP_NET_RAW",
                           "StateDirectory=Brenmoor/Tarvole", "Environment=TRV_DATA_DIR=/var/lib",
                           "WantedBy=multi-user.target", "Type=notify"})
    EXPECT_NE(std::find(Unit.begin(), Unit.end(), Line), Unit.end()) << Line;
}

TEST_F(InstallTest, ProgramPathIsQuotedForTheUnit) {
  const std::pair<const char *, const char *> Cases[] = {
      {"/opt/Tarvole/TrvCore", "ExecStart=/opt/Tarvole/TrvCore"},
      {"/opt/my apps/TrvCore", "ExecStart=\"/opt/my apps/TrvCore\""},
      {"/opt/100%/TrvCore", "ExecStart=/opt/100%%/TrvCore"},
      {"/opt/a\"b\\c/TrvCore", "ExecStart=\"/opt/a\\\"b\\\\c/TrvCore\""},
  };
  for (const auto &[Path, Line] : Cases) {
    std::vector<std::string> Unit = Lines(ServiceUnitText(Path));
    EXPECT_NE(std::find(Unit.begin(), Unit.end(), Line), Unit.end()) << Path;
  }
  EXPECT_THROW(ServiceUnitText("/opt/x\nUser=root/TrvCore"), Exception);
}

TEST_F(InstallTest, SInstallWhenInstalledOnlyStarts) {
  PreInstall("inactive");
  InstallService(Peer);

  EXPECT_EQ(ReadFileBytes(UnitFile()), "earlier unit\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-enabled " + Unit, "is-enabled " + Unit,
                                               "start --no-block " + Unit, "is-active " + Unit}));
}

TEST_F(InstallTest, SInstallWhenTheChildFailsStartsNothing) {
  TScopedEnv NoFolder("TRV_UNIT_DIR", Dir.File("missing"));
  EXPECT_NO_THROW(InstallService(Peer));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-enabled " + Unit, "is-enabled " + Unit}));
}

TEST_F(InstallTest, SUninstallWhenNotInstalledDoesNothing) {
  UninstallService(Peer);
  EXPECT_EQ(Calls(), std::vector<std::string>{"is-enabled " + Unit});
}

TEST_F(InstallTest, SUninstallWhenStoppedRemovesWithoutStopRequest) {
  PreInstall("inactive");
  UninstallService(Peer);

  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-enabled " + Unit, "is-enabled " + Unit,
                                               "is-active " + Unit, "disable " + Unit,
                                               "daemon-reload"}));
}

TEST_F(InstallTest, SUninstallWhenRunningStopsFirst) {
  PreInstall("active");
  UninstallService(Peer);

  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(ActiveState(), "inactive");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-enabled " + Unit, "is-enabled " + Unit,
                                               "is-active " + Unit, "stop --no-block " + Unit,
                                               "is-active " + Unit, "disable " + Unit,
                                               "daemon-reload"}));
}

TEST_F(InstallTest, StartAndStopGiveUpAfterSixtyWaits) {
  struct TCase {
    const char *ResultFile, *Stuck, *Text;
    void (TSetupManager::*Request)();
  };
  const TCase Cases[] = {
      {"start-result", "activating", "did not start", &TSetupManager::StartService},
      {"stop-result", "deactivating", "did not stop", &TSetupManager::StopService},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Text);
    PreInstall("unknown");
    WriteFileBytes(State("calls"), "");
    WriteFileBytes(State(C.ResultFile), std::string(C.Stuck) + "\n");
    TSetupManager Setup;
    try {
      (Setup.*C.Request)();
      ADD_FAILURE() << "no EAbort";
    } catch (const EAbort &E) {
      EXPECT_NE(E.Message().find(C.Text), std::string::npos) << E.Message();
    }
    std::vector<std::string> Got = Calls();
    // The first query, then one after each of the 60 waits.
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "is-active " + Unit), 61);
  }
}

TEST_F(InstallTest, RefusedStartRaisesTheManagersText) {
  try {
    TSetupManager().StartService();
    ADD_FAILURE() << "no EOSError";
  } catch (const EOSError &E) {
    EXPECT_EQ(E.Message(), "Cannot start " + Unit + ": Failed to start " + Unit + ": Unit " + Unit +
                               " not found.");
  }
}

TEST_F(InstallTest, ProgramInstallsAndRemovesItself) {
  TProcessOutput Installed = RunPeer({"-SInstall"});
  EXPECT_EQ(Installed.ExitCode, 0) << Installed.Err;
  std::vector<std::string> Lines = ::Lines(ReadFileBytes(UnitFile()));
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "ExecStart=" + Peer), Lines.end());
  EXPECT_EQ(ActiveState(), "active");

  TProcessOutput Removed = RunPeer({"/suninstall"});
  EXPECT_EQ(Removed.ExitCode, 0) << Removed.Err;
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(ActiveState(), "inactive");
  EXPECT_EQ(Installed.Out + Removed.Out, "");
}

TEST_F(InstallTest, FrameworkSwitchesReportUnlessSilent) {
  TProcessOutput Loud = RunPeer({"/INSTALL"});
  EXPECT_EQ(Loud.ExitCode, 0) << Loud.Err;
  EXPECT_EQ(Loud.Out, "Installed the service " + Unit + " as " + UnitFile() + " and enabled it.\n");
  EXPECT_TRUE(std::filesystem::exists(State("enabled")));

  TProcessOutput Quiet = RunPeer({"/UNINSTALL", "/SILENT"});
  EXPECT_EQ(Quiet.ExitCode, 0) << Quiet.Err;
  EXPECT_EQ(Quiet.Out, "");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_FALSE(std::filesystem::exists(State("enabled")));
}

TEST_F(InstallTest, InstallErrorsEndTheProgramWithTheirMessage) {
  struct TCase {
    std::vector<std::string> Args;
    const char *Env, *Value; // a variable set for the case, if any
    std::string Stderr;
  };
  const TCase Cases[] = {
      {{"-sinstall"}, "TRV_SYSTEMCTL", "/nonexistent/systemctl",
       "Error: Cannot run \"/nonexistent/systemctl\": No such file or directory\n"},
      {{"/UNINSTALL"}, nullptr, nullptr,
       "Error: The service " + Unit + " is not installed: " + Dir.File("units/" + Unit) +
           " does not exist\n"},
      {{"/INSTALL"}, "TRV_UNIT_DIR", "/nonexistent",
       "Error: Cannot write /nonexistent/" + Unit + ": No such file or directory\n"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    std::optional<TScopedEnv> Env;
    if (C.Env)
      Env.emplace(C.Env, C.Value);
    TProcessOutput Result = RunPeer(C.Args);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Err, C.Stderr);
  }
}

TEST_F(InstallTest, StartThatNeverCompletesEndsTheProgram) {
  WriteFileBytes(State("start-result"), "activating\n");
  TProcessOutput Result = RunPeer({"/sinstall"});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, "Error: " + Unit + " did not start: still \"activating\" after 60 waits of 1 ms\n");
}

// Where the service's dynamic user cannot start the program, -sinstall
// refuses at once, before anything is asked of the service manager, and
// says what to do instead.
TEST_F(InstallTest, SInstallRefusesAProgramTheServiceCannotReach) {
  mkdir(Reach.File("closed").c_str(), 0700);
  const std::string Closed = Reach.CopyPeer("closed/TrvCore", 0755);
  const std::string NotForOthers = Reach.CopyPeer("TrvCore-744", 0744);
  const std::pair<std::string, std::string> Cases[] = {
      {"/tmp/Tarvole/build/Core/TrvCore", "it lies under /tmp, "},
      {"/var/tmp/TrvCore", "it lies under /var/tmp, "},
      {"/usr/../tmp/TrvCore", "it lies under /tmp, "},
      {"/root/Tarvole/build/Core/TrvCore", "it lies in the home folder /root, "},
      {"/home/ann/Tarvole/build/Core/TrvCore", "it lies in the home folder /home, "},
      {"build/Core/TrvCore", "the path is not absolute"},
      {Closed, "the folder " + Reach.File("closed") + " lacks search permission for others (o+x)"},
      {NotForOthers, "the program lacks execute permission for others (o+x)"},
      {Reach.File("missing"), Reach.File("missing") + " cannot be examined: "},
  };
  for (const auto &[Program, Reason] : Cases) {
    SCOPED_TRACE(Program);
    try {
      InstallService(Program);
      ADD_FAILURE() << "not refused";
    } catch (const Exception &E) {
      const std::string Start = "The service's user cannot run " + Program + ": ";
      EXPECT_EQ(E.Message().substr(0, Start.size() + Reason.size()), Start + Reason) << E.Message();
      const std::string End = "run the installed one: /usr/local/bin/TrvCore -sinstall";
      EXPECT_TRUE(E.Message().ends_with(End)) << E.Message();
    }
    EXPECT_EQ(ReadFileBytes(State("calls")), "");
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  }
  EXPECT_NO_THROW(CheckServiceCanReach(Peer));
  EXPECT_NO_THROW(CheckServiceCanReach("/usr/bin/env"));
}

// The program itself, run from a private temporary folder, ends at once with
// the refusal and leaves no unit behind.
TEST_F(InstallTest, ProgramInAPrivateFolderRefusesToInstall) {
  const std::string Program = Dir.File("TrvCore");
  std::filesystem::copy_file(BuiltPeer, Program);
  TProcessOutput Result = RunPeerAt(Program, {"-sinstall"});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_TRUE(Result.Err.starts_with("Error: The service's user cannot run " + Program + ": "))
      << Result.Err;
  EXPECT_TRUE(Result.Err.ends_with("/usr/local/bin/TrvCore -sinstall\n")) << Result.Err;
  EXPECT_EQ(ReadFileBytes(State("calls")), "");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

// The files and links below Folder (folders left out), relative to it, in
// order.
std::vector<std::string> FilesBelow(const std::string &Folder) {
  std::vector<std::string> Files;
  std::error_code Error;
  for (std::filesystem::recursive_directory_iterator It(Folder, Error), End; !Error && It != End;
       It.increment(Error))
    if (!It->is_directory() || It->is_symlink())
      Files.push_back(It->path().lexically_relative(Folder).string());
  std::sort(Files.begin(), Files.end());
  return Files;
}

// An install that fails once it has written the unit (the service manager
// cannot be reached, or refuses to enable the unit) removes what it wrote
// and says why; an uninstall removes the unit it finds even when the
// manager cannot be reached or systemctl cannot be started, and says what
// it could not do.
TEST_F(InstallTest, FailedInstallsAndUninstallsLeaveNoUnitBehind) {
  const std::string Wants = "multi-user.target.wants/" + Unit;
  const std::string Unreachable = "System has not been booted with systemd";
  struct TCase {
    const char *Name;
    std::vector<std::string> Args;
    const char *StateFile;  // made in the stub's state folder
    bool Earlier;           // an earlier unit, enabled, with its link
    bool NoSystemctl;       // systemctl cannot be started
    std::vector<std::string> Left; // FilesBelow the unit folder afterwards
    int ExitCode;           // -1: not examined
    std::vector<std::string> Says; // in this order on stderr
  };
  const TCase Cases[] = {
      {"-sinstall, manager unreachable", {"-sinstall"}, "unreachable", false, false, {}, -1,
       {"Error: Cannot reload the service manager: " + Unreachable,
        UnitFile() + " was removed again"}},
      {"-sinstall, enabling refused", {"-sinstall"}, "refuse-enable", false, false, {}, -1,
       {"Error: Cannot enable " + Unit + ": Failed to enable unit: Access denied",
        UnitFile() + " was removed again"}},
      {"/INSTALL over an earlier unit, manager unreachable", {"/INSTALL"}, "unreachable", true,
       false, {Unit, Wants}, 1,
       {"Error: Cannot reload the service manager: " + Unreachable,
        UnitFile() + " is back as it was before"}},
      {"-suninstall, manager unreachable", {"-suninstall"}, "unreachable", true, false, {}, 1,
       {"Error: Removed " + UnitFile() + ", but not everything was done:\n"
        "Cannot reload the service manager: " + Unreachable,
        "Error: Cannot tell whether " + Unit + " runs, so it was not stopped: Cannot query the "
        "state of " + Unit + ": " + Unreachable}},
      {"-suninstall, disabling refused", {"-suninstall"}, "refuse-disable", true, false, {}, 0,
       {"Error: Removed " + UnitFile() + ", but not everything was done:\nCannot disable " + Unit +
        ": Failed to disable unit: Access denied\n"}},
      {"-suninstall, no systemctl", {"-suninstall"}, nullptr, true, true, {}, 1,
       {"Error: Removed " + UnitFile() + ", but not everything was done:\nCannot run "
        "\"/nonexistent/systemctl\": No such file or directory\nCannot run",
        "Error: Cannot tell whether " + Unit + " runs, so it was not stopped: Cannot run"}},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Dir.File("units"));
    std::filesystem::remove_all(Dir.File("state"));
    mkdir(Dir.File("units").c_str(), 0755);
    mkdir(Dir.File("state").c_str(), 0755);
    if (C.StateFile)
      WriteFileBytes(State(C.StateFile), "");
    if (C.Earlier) {
      PreInstall("inactive");
      mkdir(Dir.File("units/multi-user.target.wants").c_str(), 0755);
      std::filesystem::create_symlink(UnitFile(), Dir.File("units/" + Wants));
    }
    std::optional<TScopedEnv> Missing;
    if (C.NoSystemctl)
      Missing.emplace("TRV_SYSTEMCTL", "/nonexistent/systemctl");

    const TProcessOutput Result = RunPeer(C.Args);
    EXPECT_EQ(FilesBelow(Dir.File("units")), C.Left);
    if (C.Earlier && !C.Left.empty()) {
      EXPECT_EQ(ReadFileBytes(UnitFile()), "earlier unit\n");
    }
    if (C.ExitCode >= 0) {
      EXPECT_EQ(Result.ExitCode, C.ExitCode) << Result.Err;
    }
    size_t From = 0;
    for (const std::string &Text : C.Says) {
      const size_t At = Result.Err.find(Text, From);
      EXPECT_NE(At, std::string::npos) << "\"" << Text << "\" in\n" << Result.Err;
      From = At == std::string::npos ? From : At + Text.size();
    }
    const std::vector<std::string> Got = C.NoSystemctl ? std::vector<std::string>() : Calls();
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "start --no-block " + Unit), 0);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "stop --no-block " + Unit), 0);
  }
}

// The way a machine without a running systemd meets it: the program with
// the real systemctl, in a private mount namespace whose unit folder
// /etc/systemd/system is an empty tmpfs and where no service manager can be
// reached (/run/systemd and /run/dbus hidden under empty ones). -sinstall
// leaves the folder as it found it, and -suninstall removes the unit and
// its link that an earlier install left there.
TEST_F(InstallTest, WithoutAServiceManagerInAPrivateMountNothingIsLeftBehind) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  if (RunCaptured({"sh", "-c", "command -v systemctl"}).ExitCode != 0)
    GTEST_SKIP() << "no systemctl on the PATH";
  if (!std::filesystem::is_directory("/etc/systemd/system"))
    GTEST_SKIP() << "no /etc/systemd/system";
  const char Script[] = R"(
mount -t tmpfs -o mode=0755 trv-units /etc/systemd/system || exit 90
for hidden in /run/systemd /run/dbus; do
  if [ -d "$hidden" ]; then mount -t tmpfs trv-hidden "$hidden" || exit 91; fi
done
"$0" -sinstall
find /etc/systemd/system -mindepth 1 | sort
echo --
printf '%s' "$1" > /etc/systemd/system/TrvService.service
mkdir /etc/systemd/system/multi-user.target.wants
ln -s /etc/systemd/system/TrvService.service /etc/systemd/system/multi-user.target.wants/
"$0" -suninstall
echo "exit $?"
find /etc/systemd/system -mindepth 1 ! -type d | sort
)";
  const TProcessOutput Result =
      RunCaptured({"env", "-u", "TRV_UNIT_DIR", "-u", "TRV_SYSTEMCTL", "unshare", "--mount",
                   "--propagation", "private", "sh", "-c", Script, Peer, ServiceUnitText(Peer)});
  EXPECT_EQ(Result.Out, "--\nexit 1\n") << Result.Err;
  EXPECT_NE(Result.Err.find("Error: Cannot reload the service manager: "), std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("/etc/systemd/system/" + Unit + " was removed again"),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("Error: Removed /etc/systemd/system/" + Unit +
                            ", but not everything was done:\nCannot reload the service manager: "),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("Error: Cannot tell whether " + Unit + " runs, so it was not stopped"),
            std::string::npos)
      << Result.Err;
}

#if defined(TRV_CORE_PROGRAM) && defined(TRV_CMAKE) && defined(TRV_BUILD_DIR)
// The build's install step puts TrvCore into <prefix>/bin with execute
// permission for everyone, and the installed program installs itself.
TEST_F(InstallTest, InstallStepPutsTheServiceUnderThePrefix) {
  const std::string Prefix = Reach.File("prefix");
  TProcessOutput Installed =
      RunCaptured({TRV_CMAKE, "--install", TRV_BUILD_DIR, "--prefix", Prefix});
  ASSERT_EQ(Installed.ExitCode, 0) << Installed.Out << Installed.Err;
  const std::string Program = Prefix + "/bin/TrvCore";
  struct stat Info;
  ASSERT_EQ(stat(Program.c_str(), &Info), 0) << Installed.Out;
  EXPECT_EQ(Info.st_mode & 07777, 0755u);

  TProcessOutput Result = RunPeerAt(Program, {"-sinstall"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  std::vector<std::string> Unit = Lines(ReadFileBytes(UnitFile()));
  EXPECT_NE(std::find(Unit.begin(), Unit.end(), "ExecStart=" + Program), Unit.end());
  EXPECT_EQ(ActiveState(), "active");
}
#endif

} // namespace
