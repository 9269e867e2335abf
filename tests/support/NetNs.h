#pragma once
// Hosts of a test's own: network namespaces joined by veth links, with
// addresses that exist only inside them, links that can be taken down for an
// outage and rate-limited with tc, and ways to run code or programs inside a
// namespace. Everything a test builds here is removed when its object goes,
// also when the test fails. Creating namespaces needs root; a test checks
// NetNsUnavailableReason() first and skips with that text.
//
// Names are unique per process ("trv<pid>x<n>"), so test programs can run in
// parallel; a name that a dead process of the same id left behind is
// skipped. The objects are for one thread, the test's own.

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

// Empty when this process can create network namespaces; otherwise why not.
std::string NetNsUnavailableReason();

// Runs a program (Args[0], found on the PATH; no shell) and waits for it.
// RunCommand gives its exit status (-1 when it could not run or was killed)
// and its standard output and error together in Output. RunChecked gives
// that output and throws std::runtime_error, naming the command and quoting
// its output, unless the program exits with 0.
int RunCommand(const std::vector<std::string> &Args, std::string *Output = nullptr);
// RunCommand with the standard output discarded: Errors receives the
// standard error alone.
int RunCommandForErrors(const std::vector<std::string> &Args, std::string &Errors);
std::string RunChecked(const std::vector<std::string> &Args);

// The exit status of a program from waitpid's Status: 128 + the signal's
// number when a signal ended it, -1 for neither.
int ExitStatus(int Status);

// Runs Body in a forked child process and returns the bytes it gives.
// Throws std::runtime_error with the child's error text when Body throws,
// or when the child dies without answering. The child ends with _exit.
std::string RunInChildBytes(const std::function<std::string()> &Body);

// Runs Function in a forked child and returns its result, which must be a
// std::string or trivially copyable. Changes the child makes to its own
// process (namespaces, user ids) never reach the test process.
template <class F> auto RunInChild(F &&Function) -> decltype(Function()) {
  using T = decltype(Function());
  if constexpr (std::is_same_v<T, std::string>) {
    return RunInChildBytes([&] { return Function(); });
  } else {
    static_assert(std::is_trivially_copyable_v<T>, "the result travels as bytes");
    std::string Bytes = RunInChildBytes([&] {
      T Value = Function();
      return std::string(reinterpret_cast<const char *>(&Value), sizeof(Value));
    });
    if (Bytes.size() != sizeof(T))
      throw std::runtime_error("child process gave a result of the wrong size");
    T Value;
    std::memcpy(&Value, Bytes.data(), sizeof(T));
    return Value;
  }
}

// A network namespace named "trv<pid>x<n>" with its loopback up. The
// destructor kills every process still inside and deletes the namespace,
// and with it every device in it.
class TNetNs {
public:
  TNetNs();
  ~TNetNs();
  TNetNs(const TNetNs &) = delete;
  TNetNs &operator=(const TNetNs &) = delete;

  const std::string &Name() const { return FName; }
  // "ip -n <Name> Args...", checked; gives its output.
  std::string Ip(const std::vector<std::string> &Args) const;
  // A program run inside by "ip netns exec", checked; gives its output.
  std::string Exec(const std::vector<std::string> &Args) const;
  // Writes a sysctl of this namespace ("net.ipv4.ip_forward", "1").
  void SetSysctl(const std::string &Key, const std::string &Value) const;

  // Runs Function in a forked child that has entered this namespace
  // (setns), and returns its result as RunInChild does.
  template <class F> auto Call(F &&Function) const -> decltype(Function()) {
    return RunInChild([&] {
      Enter();
      return Function();
    });
  }

private:
  void Enter() const; // moves the calling process into the namespace

  std::string FName;
};

// Moves the calling thread into a namespace for the object's life, and
// back into the namespace it was in when the object goes. Threads that the
// calling thread starts meanwhile are born in the namespace and stay there;
// sockets opened before keep their own namespace. For a whole program that
// must live on a network of the test's own (the console end to end).
class TThreadInNetNs {
public:
  explicit TThreadInNetNs(const TNetNs &Ns);
  ~TThreadInNetNs();
  TThreadInNetNs(const TThreadInNetNs &) = delete;
  TThreadInNetNs &operator=(const TThreadInNetNs &) = delete;

private:
  int FHome = -1; // the namespace to go back to
};

// Gives the calling thread, for the object's life, a mount namespace of its
// own in which the files of host-name lookup are the test's: /etc/hosts
// holds Hosts, /etc/resolv.conf holds ResolvConf, and /etc/nsswitch.conf
// is the system's with host names looked up in those two files alone
// ("hosts: files dns"), so that no lookup is handed over a socket to a
// daemon of the host (nscd's folder, where there is one, is hidden as well).
// Threads that the calling thread starts meanwhile are born with this view.
// Together with a TThreadInNetNs whose namespace holds the resolver that
// ResolvConf names, every lookup of those threads stays in that namespace.
// Mounts made elsewhere still reach the thread; its own reach nothing else.
// When the object goes, the files are the system's again; the thread goes
// back to its first mount namespace unless threads born meanwhile still
// share its file-system view (then it keeps the private one, which shows
// the same). Needs root; throws std::runtime_error, naming the step, when a
// step fails.
class TThreadLookupFiles {
public:
  TThreadLookupFiles(const std::string &Hosts, const std::string &ResolvConf);
  ~TThreadLookupFiles();
  TThreadLookupFiles(const TThreadLookupFiles &) = delete;
  TThreadLookupFiles &operator=(const TThreadLookupFiles &) = delete;

private:
  void Restore();

  int FHome = -1;                   // the mount namespace to go back to
  int FDirectory = -1;              // the working folder when the object was made
  std::string FFolder;              // the test's files
  std::vector<std::string> FMounts; // mounted over, in mount order
};

// Lookup files for the calling thread (TThreadLookupFiles) in which only
// localhost has a name and the resolver is 127.0.0.1, with ResolvOptions
// added to resolv.conf: in a namespace where nothing answers there, every
// other lookup fails at once. Null, with the reason in Why, where they
// cannot be had (the test then skips).
std::unique_ptr<TThreadLookupFiles> LocalhostLookupFiles(std::string &Why,
                                                         const std::string &ResolvOptions = "");

// A program started in the background inside a namespace ("ip netns exec").
// The destructor stops it if it still runs: SIGTERM, then SIGKILL after 5 s.
class TNetNsProcess {
public:
  TNetNsProcess(const TNetNs &Ns, const std::vector<std::string> &Args);
  ~TNetNsProcess();
  TNetNsProcess(const TNetNsProcess &) = delete;
  TNetNsProcess &operator=(const TNetNsProcess &) = delete;

  pid_t Pid() const { return FPid; }
  // Stops the program as the destructor does and gives its exit status
  // (128 + signal number when a signal ended it).
  int Stop();

private:
  pid_t FPid = -1;
  int FStatus = -1;
};

// The two ends of a veth link.
enum class TLinkEnd { A, B };

// A veth pair between namespace A and namespace B, where nullptr stands for
// the test process's own namespace. Each end has an IPv4 address of its own
// /30 in 10.0.0.0/8 and an IPv6 address of its own /64 in fd00::/8 (added
// without duplicate address detection, so usable at once), and both ends are
// up and carry packets when the constructor returns. The destructor deletes the pair; deleting
// a namespace deletes it too. The namespaces must outlive the link.
class TVethLink {
public:
  TVethLink(const TNetNs *A, const TNetNs *B);
  ~TVethLink();
  TVethLink(const TVethLink &) = delete;
  TVethLink &operator=(const TVethLink &) = delete;

  const std::string &Device(TLinkEnd End) const { return FEnds[Index(End)].Device; }
  const std::string &IPv4(TLinkEnd End) const { return FEnds[Index(End)].IPv4; }
  const std::string &IPv6(TLinkEnd End) const { return FEnds[Index(End)].IPv6; }

  // Takes one end up or down; the other end then has no carrier, and what
  // is sent over the link is lost, as in an outage.
  void SetUp(TLinkEnd End, bool Up);
  // Limits what the end sends to Rate (tc's notation, "8mbit") with a token
  // bucket filter; LimitRate again replaces the limit.
  void LimitRate(TLinkEnd End, const std::string &Rate, const std::string &Burst = "32kb",
                 const std::string &Latency = "100ms");
  void RemoveRateLimit(TLinkEnd End);

private:
  struct TEnd {
    const TNetNs *Ns;
    std::string Device, IPv4, IPv6;
    bool Up = false;
  };
  static int Index(TLinkEnd End) { return End == TLinkEnd::A ? 0 : 1; }
  std::string Ip(const TEnd &End, const std::vector<std::string> &Args) const;
  void Tc(const TEnd &End, const std::vector<std::string> &Args) const;
  void WaitUntilUp(const TEnd &End) const;

  TEnd FEnds[2];
};

// A switch for namespaces: a bridge in a namespace of its own, in which
// nothing else lives. Attach joins a namespace to it by a veth pair whose
// one end is a port of the bridge and whose other end, in the namespace,
// has the next address of the bridge's own /24 in 172.16.0.0/12 (with the
// /24's broadcast address) and is up.
// So every namespace attached hears the others' broadcasts, and nothing
// else does. Deleting the bridge's namespace takes bridge and pairs down;
// the attached namespaces must outlive the object.
class TBridge {
public:
  struct TPort {
    std::string Device; // the end in the attached namespace
    std::string IPv4;   // its address
  };

  TBridge();
  TBridge(const TBridge &) = delete;
  TBridge &operator=(const TBridge &) = delete;

  TPort Attach(const TNetNs &Ns);
  // "172.x.y." of the bridge's /24.
  const std::string &Prefix() const { return FPrefix; }

private:
  TNetNs FHub;
  std::string FPrefix;
  int FPorts = 0;
};
