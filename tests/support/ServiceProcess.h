#pragma once
// The whole service program, TrvCore, run the way a user runs it, but in
// network namespaces of its own: the service namespace holds the program;
// its six probe targets are the far ends of three veth links to a peer
// namespace, whose kernel answers the echo requests (and a watcher of the
// object's own counts them there); a fourth link joins the
// caller's own namespace to the service namespace, so that clients in the
// calling process reach port 8703 (Url()). The configuration file names
// nothing else: the speed-test and mail addresses are loopback addresses of
// the service namespace, where nothing listens unless the test puts a peer
// there.
//
// The data folder ($TRV_DATA_DIR), the configuration file ($TRV_CONFIG) and
// the program's standard error (which carries every line it writes to the
// system log) live in a temporary folder of the object's own; the database
// is created with the options' settings before the program starts. Every
// namespace, link, mount and process goes with the object, also when a test
// fails. Needs root (NetNsUnavailableReason). One thread uses an object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/EchoResponder.h"
#include "support/NetNs.h"
#include "support/TempDir.h"

// The rows of a query on a service database File, the first Columns fields
// of each as texts (NULL as ""); opened read-only on a connection of its
// own, so it may run while the service does, also while it starts.
std::vector<std::vector<std::string>> QueryRows(const std::string &File, const std::string &SQL,
                                                int Columns);

// The probe batches a TrvCore has begun, from what Watch (a watcher in the
// namespace of all its probe targets, Targets of them) saw arrive. The
// program numbers its echo requests 1, 2, 3, ... in one sequence of its own
// (Common/IcmpSocket.cpp), and each batch sends one to each target in turn,
// whether it arrives or not (a link down, no route): the highest number
// that arrived tells how many were sent, once a request after the last
// outage has arrived. Nothing else in the namespace can add to it. The
// numbers wrap after 65,535 requests (three hours at a 1 s interval).
int64_t ProbeBatchesBegun(TEchoResponder &Watch, int64_t Targets);

// Polls Done every 20 ms until it says true or Seconds have passed; its
// last answer.
template <class F> bool PollUntil(F Done, int Seconds) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline)
      return Done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct TServiceOptions {
  int PingInterval = 1;      // "uptime.interval", seconds
  bool SpeedEnabled = false; // "speed.enabled"
  std::string Password;      // "access.password"
  // Run as the unprivileged user nobody, as the installed service runs
  // under a user of its own; the data folder then belongs to nobody.
  bool AsNobody = false;
  // A host name of the program's own, set in a UTS namespace of its own;
  // any bytes the kernel takes (at most 64).
  std::string HostName;
  // No database is prepared: the program creates its folders and its
  // database itself, with the default settings.
  bool FreshData = false;
  // Size of a tmpfs mounted on the data folder (0: none), so that a test
  // can fill the disk that holds the database.
  int DataTmpfsKb = 0;
  // The speed-test root address and its CA file.
  std::string SpeedTestUrl = "http://127.0.0.1:9/";
  std::string SpeedTestCAFile;
  // The lines of the configuration file's [Mail] section.
  std::string Mail = "Host=127.0.0.1\nPort=9\n";
  // Run in this namespace (it must outlive the object) instead of one of
  // the object's own with its peers; the probe targets are then these
  // (comma-separated addresses).
  const TNetNs *Namespace = nullptr;
  std::string TargetsV4, TargetsV6;
};

class TServiceProcess {
public:
  // Builds the namespaces, links, files and database; starts nothing.
  TServiceProcess(std::string Program, TServiceOptions Options = {});
  // Stops the program (SIGTERM, SIGKILL after 5 s), then takes everything
  // down.
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess &) = delete;
  TServiceProcess &operator=(const TServiceProcess &) = delete;

  // Starts the program and waits until it has stored "Tarvole has started"
  // (at most 30 s); throws std::runtime_error with its error output when it
  // ends or does not get there.
  void Start();
  // The program that the next Start runs, so that another build of the
  // service (the other word width) takes over the same data folder.
  void SetProgram(std::string Program) { FProgram = std::move(Program); }
  // SIGTERM, then waits (SIGKILL after 5 s); the exit status, 128 + signal
  // number when a signal ended it.
  int Stop();
  // True until the program has ended (it stays unreaped for Stop).
  bool Running() const;
  pid_t Pid() const;
  // SIGSTOP, then waits until every thread of the program has stopped: the
  // group stop reaches the other threads only once the thread that took the
  // signal runs, which on a busy machine can be later than kill returns.
  // Throws std::runtime_error when that takes more than 10 s.
  void Freeze() const;
  // SIGCONT.
  void Thaw() const;

  // Runs one more copy of the program in the service namespace with the same
  // configuration file and the data folder DataFolder, waits for it to end
  // (it is killed after 20 s) and gives its exit status; Errors receives
  // its standard error.
  int RunAnotherInstance(const std::string &DataFolder, std::string &Errors) const;

  const TNetNs &ServiceNs() const { return *FNs; }
  // "http://<service address>:8703", reachable from the calling process.
  std::string Url() const;
  // The service's IPv4 and IPv6 addresses on the link to the calling
  // process.
  std::string Address() const;
  std::string AddressV6() const;
  // Takes one end of every probe link down or up: A the service's ends, B
  // the peers'.
  void SetProbeLinksUp(TLinkEnd End, bool Up);

  const std::string &DataFolder() const { return FDataFolder; }
  std::string DatabaseFile() const;
  // The program's standard error so far.
  std::string Errors() const;
  // A folder of the object's own that nobody may read and write.
  std::string Scratch(const std::string &Name) const { return FDir.File(Name); }

  // The rows of a query on the database, the first Columns fields of each
  // as texts, and the first field of the first row as a number (0 for no
  // row or NULL). Each call opens a connection of its own, so it may run
  // while the program does.
  std::vector<std::vector<std::string>> Rows(const std::string &SQL, int Columns) const;
  int64_t Int(const std::string &SQL) const;
  // Runs SQL on a connection of its own.
  void Exec(const std::string &SQL) const;

  // Probe batches the program has begun so far, from the echo requests that
  // reached the peers (ProbeBatchesBegun; the service namespace's own
  // counters may count more than the program's batches), so read it while
  // the probe links are up. Only for the object's own peers, not with
  // Options.Namespace: throws std::logic_error then.
  int64_t ProbeBatchesSent() const;
  // Probe batches stored: SUM(PING_COUNT + LOST_COUNT) of UPTIME.
  int64_t ProbeBatchesStored() const;
  // The program's resident memory (VmRSS) in kB, and its CPU time (user +
  // system) in seconds.
  long ResidentKb() const;
  double CpuSeconds() const;
  // The program's threads.
  long Threads() const;
  // The sockets the program holds (listening, probing and every
  // connection), read from /proc/<pid>/fd.
  int Sockets() const;

private:
  void PrepareDatabase();
  std::vector<std::string> Command(bool CaptureErrors) const;

  std::string FProgram;
  TServiceOptions FOptions;
  TTempDir FDir;
  std::string FDataFolder;
  bool FMounted = false;
  std::unique_ptr<TNetNs> FServiceNs, FPeerNs; // unless Options.Namespace
  const TNetNs *FNs = nullptr;                 // where the program runs
  std::vector<std::unique_ptr<TVethLink>> FProbeLinks;
  std::unique_ptr<TEchoResponder> FProbeWatch; // in FPeerNs, answering nothing
  std::unique_ptr<TVethLink> FClientLink;
  std::unique_ptr<TNetNsProcess> FProcess;
};
