/*
 * Helpers and objects for tests that need network namespaces. Programs such as ip and tc are run
 * through posix_spawnp with their output captured. Code that must run inside another namespace
 * runs in a forked child and returns its result through a pipe. TNetNs, TVethLink, TBridge,
 * TNetNsProcess, TThreadInNetNs and TThreadLookupFiles each build something with these helpers and
 * undo it in their destructors. Names and addresses come from the process id plus one per-process
 * counter, so parallel test programs do not collide.
 */
#include "support/NetNs.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/TempDir.h"

extern char **environ;

namespace {

// One counter for namespace and device names of this process.
int NextNumber() {
  // Never reset, so TNetNs, TVethLink and TBridge draw from one sequence and no number repeats
  // within the process.
  static int Counter = 0;
  return ++Counter;
}

// Used only for error texts. Arguments are joined by single spaces without quoting.
std::string CommandLine(const std::vector<std::string> &Args) {
  std::string Line;
  for (const std::string &Arg : Args)
    Line += (Line.empty() ? "" : " ") + Arg;
  return Line;
}

// The pointers point into Args' strings, so Args must outlive the vector. The trailing null is the
// terminator that spawn and exec need.
std::vector<char *> ArgVector(const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  for (const std::string &Arg : Args)
    Argv.push_back(const_cast<char *>(Arg.c_str()));
  Argv.push_back(nullptr);
  return Argv;
}

// Reads until end of file. On a read error it returns what arrived so far. Interrupted reads are
// retried.
std::string ReadAll(int Fd) {
  std::string Text;
  char Buffer[4096];
  for (;;) {
    ssize_t Size = read(Fd, Buffer, sizeof(Buffer));
    if (Size < 0 && errno == EINTR)
      continue;
    if (Size <= 0)
      return Text;
    Text.append(Buffer, static_cast<size_t>(Size));
  }
}

// Keeps writing after partial writes. Returns false on an error or a write of zero bytes.
bool WriteAll(int Fd, const std::string &Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t Size = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Size < 0 && errno == EINTR)
      continue;
    if (Size <= 0)
      return false;
    Done += static_cast<size_t>(Size);
  }
  return true;
}

// The file that "ip netns add" creates for a named namespace, which setns opens.
std::string NetNsPath(const std::string &Name) {
  return "/var/run/netns/" + Name;
}

// "ip" with Args, in namespace Ns or (nullptr) in the test process's own.
std::vector<std::string> IpCommand(const TNetNs *Ns, const std::vector<std::string> &Args) {
  std::vector<std::string> Command{"ip"};
  if (Ns)
    Command.insert(Command.end(), {"-n", Ns->Name()});
  Command.insert(Command.end(), Args.begin(), Args.end());
  return Command;
}

// RunCommand, with standard output discarded where ErrorsOnly.
int RunCapturing(const std::vector<std::string> &Args, std::string *Output, bool ErrorsOnly) {
  // One pipe takes both streams, so the captured text interleaves them in write order. O_CLOEXEC
  // keeps the original pipe ends out of the program, which sees only the dup2 copies.
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (ErrorsOnly)
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> Argv = ArgVector(Args);
  pid_t Pid;
  int Error = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent closes its write end before reading; otherwise ReadAll would never see end of file.
  close(Pipe[1]);
  // When the spawn failed, the error text becomes the output, so callers can quote it.
  std::string Text = Error == 0 ? ReadAll(Pipe[0]) : std::string(strerror(Error));
  close(Pipe[0]);
  if (Output)
    *Output = Text;
  if (Error != 0)
    return -1;
  int Status;
  while (waitpid(Pid, &Status, 0) < 0)
    if (errno != EINTR)
      return -1;
  // A program ended by a signal gives -1 here, not ExitStatus's 128 + signal.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Waits until Device in Ns carries packets, so that the first packet of a
// test is not lost. The carrier (LOWER_UP) comes with the peer's "up" at
// once, but the kernel attaches the device's queue and sets its state UP
// later, from its link-watch work, which waits for the routing lock that
// namespaces created and deleted elsewhere hold; until then the device has
// the "noop" queue, which drops everything sent, so a first ARP request or
// echo goes nowhere.
void WaitForCarrier(const TNetNs *Ns, const std::string &Device) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // "-o" prints the whole link on one line. All three conditions must hold; polling runs every
    // 10 ms until the 10 s deadline.
    std::string State = RunChecked(IpCommand(Ns, {"-o", "link", "show", "dev", Device}));
    if (State.find("LOWER_UP") != std::string::npos &&
        State.find(" state UP ") != std::string::npos &&
        State.find(" qdisc noop ") == std::string::npos)
      return;
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("link " + Device + " did not come up: " + State);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

// For example, a program killed by SIGKILL (9) gives 137.
int ExitStatus(int Status) {
  if (WIFEXITED(Status))
    return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status))
    return 128 + WTERMSIG(Status);
  return -1;
}

int RunCommand(const std::vector<std::string> &Args, std::string *Output) {
  return RunCapturing(Args, Output, false);
}

int RunCommandForErrors(const std::vector<std::string> &Args, std::string &Errors) {
  return RunCapturing(Args, &Errors, true);
}

// Any nonzero status throws, including -1 for a program that could not start or was killed.
std::string RunChecked(const std::vector<std::string> &Args) {
  std::string Output;
  int Status = RunCommand(Args, &Output);
  if (Status != 0)
    throw std::runtime_error("'" + CommandLine(Args) + "' failed (exit status " +
                             std::to_string(Status) + "): " + Output);
  return Output;
}

// The child writes one tagged answer into the pipe. The parent reads until the child's write end
// closes, reaps the child, then checks the tag and the exit status.
std::string RunInChildBytes(const std::function<std::string()> &Body) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot create a pipe for a child process");
  pid_t Pid = fork();
  if (Pid < 0) {
    close(Pipe[0]);
    close(Pipe[1]);
    throw std::runtime_error("cannot fork a child process");
  }
  if (Pid == 0) {
    close(Pipe[0]);
    // The first byte tells a result ('R') from an error text ('E').
    std::string Answer;
    try {
      Answer = "R" + Body();
    } catch (const std::exception &E) {
      Answer = std::string("E") + E.what();
    } catch (...) {
      Answer = "Eunknown exception";
    }
    // _exit skips the destructors and atexit handlers of the forked copy of the test process. Exit
    // status 0 means the whole result was written.
    _exit(WriteAll(Pipe[1], Answer) && Answer[0] == 'R' ? 0 : 1);
  }
  close(Pipe[1]);
  std::string Answer = ReadAll(Pipe[0]);
  close(Pipe[0]);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // An error text from Body takes precedence over the exit status.
  if (!Answer.empty() && Answer[0] == 'E')
    throw std::runtime_error("child process failed: " + Answer.substr(1));
  // An empty answer means the child died before writing anything, for example from a crash.
  if (Answer.empty() || ExitStatus(Status) != 0)
    throw std::runtime_error("child process ended without a result (status " +
                             std::to_string(ExitStatus(Status)) + ")");
  return Answer.substr(1);
}

std::string NetNsUnavailableReason() {
  // Computed once per process; later calls return the same text.
  static const std::string Reason = []() -> std::string {
    if (geteuid() != 0)
      return "creating network namespaces needs root";
    std::string Output;
    if (RunCommand({"ip", "-V"}, &Output) != 0)
      return "the ip program of iproute2 is missing";
    try {
      // unshare runs in a child, so the test process stays in its own namespace.
      RunInChild([] {
        if (unshare(CLONE_NEWNET) != 0)
          throw std::runtime_error(strerror(errno));
        return 0;
      });
    } catch (const std::exception &E) {
      return std::string("cannot create a network namespace: ") + E.what();
    }
    return "";
  }();
  return Reason;
}

TNetNs::TNetNs() {
  // A name can be taken by a namespace that an earlier process of the same
  // id left behind (killed, or its name could not be removed): the next
  // number is tried then.
  for (;;) {
    // For example, process 4321's first namespace is "trv4321x1".
    FName = "trv" + std::to_string(getpid()) + "x" + std::to_string(NextNumber());
    std::string Output;
    if (RunCommand({"ip", "netns", "add", FName}, &Output) == 0)
      break;
    // Only a name collision leads to a retry with the next number; any other failure throws.
    if (Output.find("File exists") == std::string::npos)
      throw std::runtime_error("'ip netns add " + FName + "' failed: " + Output);
  }
  try {
    Ip({"link", "set", "dev", "lo", "up"});
  } catch (...) {
    // A constructor that throws runs no destructor, so the new namespace is deleted here.
    RunCommand({"ip", "netns", "del", FName});
    throw;
  }
}

TNetNs::~TNetNs() {
  // A process still inside would keep the namespace alive after its name
  // is gone.
  std::string Pids;
  // Each pid that "ip netns pids" lists is killed. A listing that fails is skipped, and deletion
  // is still attempted.
  if (RunCommand({"ip", "netns", "pids", FName}, &Pids) == 0) {
    std::istringstream In(Pids);
    for (pid_t Pid; In >> Pid;)
      kill(Pid, SIGKILL);
  }
  RunCommand({"ip", "netns", "del", FName});
}

std::string TNetNs::Ip(const std::vector<std::string> &Args) const {
  return RunChecked(IpCommand(this, Args));
}

std::string TNetNs::Exec(const std::vector<std::string> &Args) const {
  std::vector<std::string> Command{"ip", "netns", "exec", FName};
  Command.insert(Command.end(), Args.begin(), Args.end());
  return RunChecked(Command);
}

// For example, "net.ipv4.ip_forward" becomes "/proc/sys/net/ipv4/ip_forward". The file is written
// by a child that entered this namespace, so the setting lands in this namespace and not in the
// test process's.
void TNetNs::SetSysctl(const std::string &Key, const std::string &Value) const {
  std::string Path = "/proc/sys/" + Key;
  for (char &C : Path)
    if (C == '.')
      C = '/';
  Call([&] {
    int Fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    bool Written = Fd >= 0 && WriteAll(Fd, Value);
    if (Fd >= 0 && close(Fd) != 0)
      Written = false;
    if (!Written)
      throw std::runtime_error("cannot set " + Key + " to " + Value + ": " + strerror(errno));
    return 0;
  });
}

void TNetNs::Enter() const {
  int Fd = open(NetNsPath(FName).c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    throw std::runtime_error("cannot open namespace " + FName + ": " + strerror(errno));
  int Result = setns(Fd, CLONE_NEWNET);
  // errno is saved before close, which can change it.
  int Error = errno;
  close(Fd);
  if (Result != 0)
    throw std::runtime_error("cannot enter namespace " + FName + ": " + strerror(Error));
}

TThreadInNetNs::TThreadInNetNs(const TNetNs &Ns) {
  // /proc/thread-self names the calling thread. setns with this descriptor later moves only this
  // thread back.
  FHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FHome < 0)
    throw std::runtime_error(std::string("cannot open the thread's namespace: ") + strerror(errno));
  const int Fd = open(NetNsPath(Ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  const int Result = Fd < 0 ? -1 : setns(Fd, CLONE_NEWNET);
  const int Error = errno;
  if (Fd >= 0)
    close(Fd);
  // The destructor does not run after a throwing constructor, so FHome is closed here.
  if (Result != 0) {
    close(FHome);
    throw std::runtime_error("cannot enter namespace " + Ns.Name() + ": " + strerror(Error));
  }
}

TThreadInNetNs::~TThreadInNetNs() {
  // The result of going back is not checked.
  setns(FHome, CLONE_NEWNET);
  close(FHome);
}

namespace {

// The system's name service switch with host names looked up in the hosts
// file and by DNS alone.
std::string LookupSwitch() {
  // Only lines that begin exactly with "hosts:" are dropped; every other line is kept in order.
  std::istringstream System(ReadFileBytes("/etc/nsswitch.conf"));
  std::string Result, Line;
  while (std::getline(System, Line))
    if (Line.compare(0, 6, "hosts:") != 0)
      Result += Line + "\n";
  return Result + "hosts: files dns\n";
}

bool IsDirectory(const char *Path) {
  struct stat Status;
  return stat(Path, &Status) == 0 && S_ISDIR(Status.st_mode);
}

} // namespace

TThreadLookupFiles::TThreadLookupFiles(const std::string &Hosts, const std::string &ResolvConf) {
  // The reason is built first, so errno belongs to the failed step and not to Restore. Restore
  // undoes the steps already taken, since no destructor runs after a throw.
  const auto Fail = [this](const std::string &Step) {
    const std::string Reason = Step + ": " + strerror(errno);
    Restore();
    throw std::runtime_error(Reason);
  };
  // Both descriptors are opened before unshare, so they refer to the original mount namespace and
  // working folder.
  FHome = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  FDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FHome < 0 || FDirectory < 0)
    Fail("cannot open the thread's mount namespace and folder");
  char Template[] = "/tmp/trv-lookup-XXXXXX";
  if (!mkdtemp(Template))
    Fail("cannot create a folder for the lookup files");
  FFolder = Template;
  const std::pair<std::string, std::string> Files[] = {
      {"/etc/hosts", Hosts}, {"/etc/resolv.conf", ResolvConf}, {"/etc/nsswitch.conf", LookupSwitch()}};
  for (const auto &[Target, Text] : Files) {
    // For example, "/etc/hosts" becomes FFolder + "/hosts", which are the three names Restore
    // unlinks.
    const std::string Copy = FFolder + Target.substr(Target.rfind('/'));
    WriteFileBytes(Copy, Text);
  }
  if (unshare(CLONE_NEWNS) != 0)
    Fail("cannot give the thread a mount namespace of its own");
  // Recursive slave propagation lets mounts from the original namespace arrive while this thread's
  // mounts stay private.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    Fail("cannot keep the thread's mounts to itself");
  for (const auto &[Target, Text] : Files) {
    const std::string Copy = FFolder + Target.substr(Target.rfind('/'));
    if (mount(Copy.c_str(), Target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      Fail("cannot mount " + Copy + " over " + Target);
    // Recorded as each mount succeeds, so a failure part-way unmounts only what was mounted.
    FMounts.push_back(Target);
  }
  for (const char *Nscd : {"/run/nscd", "/var/run/nscd"}) {
    if (!IsDirectory(Nscd))
      continue;
    // An empty tmpfs over the nscd folder hides its socket, so glibc cannot hand lookups to that
    // daemon.
    if (mount("none", Nscd, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
      Fail(std::string("cannot hide ") + Nscd);
    FMounts.push_back(Nscd);
  }
}

TThreadLookupFiles::~TThreadLookupFiles() { Restore(); }

// Only std::runtime_error is turned into a null result with Why; other exceptions propagate.
std::unique_ptr<TThreadLookupFiles> LocalhostLookupFiles(std::string &Why,
                                                         const std::string &ResolvOptions) {
  try {
    return std::make_unique<TThreadLookupFiles>("127.0.0.1 localhost\n::1 localhost\n",
                                                "nameserver 127.0.0.1\n" + ResolvOptions);
  } catch (const std::runtime_error &E) {
    Why = std::string("name lookups cannot be kept inside the namespace: ") + E.what();
    return nullptr;
  }
}

void TThreadLookupFiles::Restore() {
  // Unmounts in reverse order, each detached lazily, so a file still held open does not block the
  // unmount.
  for (auto Mount = FMounts.rbegin(); Mount != FMounts.rend(); ++Mount)
    umount2(Mount->c_str(), MNT_DETACH);
  FMounts.clear();
  // Going back changes the working folder to the namespace's root.
  if (FHome >= 0 && setns(FHome, CLONE_NEWNS) == 0 && FDirectory >= 0 && fchdir(FDirectory) != 0)
    perror("cannot return to the working folder");
  if (FHome >= 0)
    close(FHome);
  if (FDirectory >= 0)
    close(FDirectory);
  // Reset to -1 so that a second call closes nothing twice.
  FHome = FDirectory = -1;
  if (!FFolder.empty()) {
    for (const char *Name : {"/hosts", "/resolv.conf", "/nsswitch.conf"})
      unlink((FFolder + Name).c_str());
    rmdir(FFolder.c_str());
    FFolder.clear();
  }
}

TNetNsProcess::TNetNsProcess(const TNetNs &Ns, const std::vector<std::string> &Args) {
  std::vector<std::string> Command{"ip", "netns", "exec", Ns.Name()};
  Command.insert(Command.end(), Args.begin(), Args.end());
  std::vector<char *> Argv = ArgVector(Command);
  // Not waited for here. The program inherits the test process's standard streams.
  int Error = posix_spawnp(&FPid, Argv[0], nullptr, nullptr, Argv.data(), environ);
  if (Error != 0)
    throw std::runtime_error("cannot start '" + CommandLine(Command) + "': " + strerror(Error));
}

TNetNsProcess::~TNetNsProcess() {
  Stop();
}

// Calling it again returns the status saved from the first stop.
int TNetNsProcess::Stop() {
  if (FPid < 0)
    return FStatus;
  kill(FPid, SIGTERM);
  int Status = 0;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t Done;
  // Polls every 10 ms for up to 5 s before escalating to SIGKILL.
  while ((Done = waitpid(FPid, &Status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Done == 0) {
    kill(FPid, SIGKILL);
    Done = waitpid(FPid, &Status, 0);
  }
  // -1 when waitpid did not report this child, for example after a failure.
  FStatus = Done == FPid ? ExitStatus(Status) : -1;
  FPid = -1;
  return FStatus;
}

TVethLink::TVethLink(const TNetNs *A, const TNetNs *B) {
  // Device names are unique per process and short enough for the kernel
  // (15 characters); the subnets follow from the process id and the link's
  // number, so that links in the test process's own namespace of parallel
  // test programs do not collide either. A device of that name that a dead
  // process of the same id left behind (with its subnet) makes the next
  // number be tried.
  const TNetNs *Namespaces[2] = {A, B};
  for (;;) {
    const int Number = NextNumber();
    std::string Stem = "tv" + std::to_string(getpid()) + "l" + std::to_string(Number);
    uint32_t Subnet = ((static_cast<uint32_t>(getpid()) & 0xffff) << 6 | (Number & 0x3f)) << 2;
    char V4Prefix[32], V6Prefix[48];
    snprintf(V4Prefix, sizeof(V4Prefix), "10.%u.%u.", Subnet >> 16, (Subnet >> 8) & 0xff);
    snprintf(V6Prefix, sizeof(V6Prefix), "fd00:7476:%x:%x::", getpid() & 0xffff, Number & 0xffff);
    for (int I = 0; I < 2; ++I) {
      FEnds[I].Ns = Namespaces[I];
      FEnds[I].Device = Stem + (I == 0 ? "a" : "b");
      FEnds[I].IPv4 = V4Prefix + std::to_string((Subnet & 0xff) + 1 + I);
      FEnds[I].IPv6 = V6Prefix + std::to_string(1 + I);
    }
    // A name too long throws instead of retrying, since every later number is at least as long.
    if (FEnds[0].Device.size() > 15)
      throw std::runtime_error("device name too long: " + FEnds[0].Device);

    std::vector<std::string> Add{"link", "add",  FEnds[0].Device, "type",
                                 "veth", "peer", "name",          FEnds[1].Device};
    // The command runs in A, or in the test's own namespace when A is null. The peer moves to B,
    // or to the test process's namespace by pid when only B is null. With both null, both ends
    // stay where they are.
    if (B)
      Add.insert(Add.end(), {"netns", B->Name()});
    else if (A)
      Add.insert(Add.end(), {"netns", std::to_string(getpid())});
    std::string Output;
    const std::vector<std::string> Command = IpCommand(FEnds[0].Ns, Add);
    if (RunCommand(Command, &Output) == 0)
      break;
    if (Output.find("File exists") == std::string::npos)
      throw std::runtime_error("'" + CommandLine(Command) + "' failed: " + Output);
  }
  try {
    for (const TEnd &End : FEnds) {
      Ip(End, {"addr", "add", End.IPv4 + "/30", "dev", End.Device});
      Ip(End, {"addr", "add", End.IPv6 + "/64", "dev", End.Device, "nodad"});
      Ip(End, {"link", "set", "dev", End.Device, "up"});
    }
    // Up is set on both ends before waiting, so SetUp later knows both ends are up.
    FEnds[0].Up = FEnds[1].Up = true;
    for (const TEnd &End : FEnds)
      WaitUntilUp(End);
  } catch (...) {
    // Deleting one end deletes its peer too.
    RunCommand(IpCommand(FEnds[0].Ns, {"link", "del", FEnds[0].Device}));
    throw;
  }
}

TVethLink::~TVethLink() {
  // Fails harmlessly when a namespace, and with it the pair, is gone.
  RunCommand(IpCommand(FEnds[0].Ns, {"link", "del", FEnds[0].Device}));
}

std::string TVethLink::Ip(const TEnd &End, const std::vector<std::string> &Args) const {
  return RunChecked(IpCommand(End.Ns, Args));
}

void TVethLink::WaitUntilUp(const TEnd &End) const { WaitForCarrier(End.Ns, End.Device); }

void TVethLink::SetUp(TLinkEnd End, bool Up) {
  TEnd &E = FEnds[Index(End)];
  // Taking a device down flushes its IPv6 addresses (the IPv4 one stays),
  // so the end gets its address back before it comes up again: neighbour
  // solicitations that arrive with the carrier then find it.
  if (Up)
    Ip(E, {"addr", "replace", E.IPv6 + "/64", "dev", E.Device, "nodad"});
  Ip(E, {"link", "set", "dev", E.Device, Up ? "up" : "down"});
  E.Up = Up;
  // Only both ends up give carrier, so the wait happens only then.
  if (FEnds[0].Up && FEnds[1].Up)
    for (const TEnd &Each : FEnds)
      WaitUntilUp(Each);
}

// "replace" installs the filter whether or not a root qdisc is already there.
void TVethLink::LimitRate(TLinkEnd End, const std::string &Rate, const std::string &Burst,
                          const std::string &Latency) {
  Tc(FEnds[Index(End)],
     {"replace", "root", "tbf", "rate", Rate, "burst", Burst, "latency", Latency});
}

void TVethLink::RemoveRateLimit(TLinkEnd End) {
  Tc(FEnds[Index(End)], {"del", "root"});
}

// Args must hold at least the verb. For example, {"del", "root"} runs "tc -n NS qdisc del dev
// DEVICE root".
void TVethLink::Tc(const TEnd &End, const std::vector<std::string> &Args) const {
  // "tc [-n NS] qdisc VERB dev DEVICE ARGS...": the verb comes first.
  std::vector<std::string> Command{"tc"};
  if (End.Ns)
    Command.insert(Command.end(), {"-n", End.Ns->Name()});
  Command.insert(Command.end(), {"qdisc", Args[0], "dev", End.Device});
  Command.insert(Command.end(), Args.begin() + 1, Args.end());
  RunChecked(Command);
}

TBridge::TBridge() {
  const int Number = NextNumber();
  // For example, number 5 gives "172.16.5." and number 300 gives "172.17.44.".
  FPrefix = "172." + std::to_string(16 + (Number >> 8) % 16) + "." + std::to_string(Number & 0xff) + ".";
  // The bridge lives in FHub, a fresh namespace, so the fixed name "br0" cannot clash. A zero
  // forward delay lets ports forward at once.
  FHub.Ip({"link", "add", "br0", "type", "bridge", "forward_delay", "0"});
  FHub.Ip({"link", "set", "dev", "br0", "up"});
}

TBridge::TPort TBridge::Attach(const TNetNs &Ns) {
  // Ports 1 to 250 stay within the /24, below its broadcast address .255.
  if (FPorts >= 250)
    throw std::runtime_error("bridge full");
  const int Port = ++FPorts;
  // "p<n>" need only be unique inside FHub, where no other device lives.
  const std::string HubEnd = "p" + std::to_string(Port);
  TPort Result{"tv" + std::to_string(getpid()) + "b" + std::to_string(NextNumber()),
               FPrefix + std::to_string(Port)};
  if (Result.Device.size() > 15)
    throw std::runtime_error("device name too long: " + Result.Device);
  // Creates the pair in FHub and moves the peer into Ns, so each namespace holds one end.
  FHub.Ip({"link", "add", HubEnd, "type", "veth", "peer", "name", Result.Device, "netns", Ns.Name()});
  FHub.Ip({"link", "set", "dev", HubEnd, "master", "br0", "up"});
  // With the network's broadcast address, as a LAN's hosts have it.
  Ns.Ip({"addr", "add", Result.IPv4 + "/24", "brd", "+", "dev", Result.Device});
  Ns.Ip({"link", "set", "dev", Result.Device, "up"});
  // Returns only when the namespace's end carries packets.
  WaitForCarrier(&Ns, Result.Device);
  return Result;
}
