#pragma once
// Keep-alive clients that measure the service rather than themselves: each
// client is a thread with one libcurl handle (one kept connection) that
// sends its cycle of requests one after the other without pauses and reads
// each reply without parsing it. A reply counts as good when its HTTP status
// is 200 and the document's last bytes carry the status value 1 (a command
// document ends with its status element); the full checks of every element
// are TCommandLoad's (tests/support/CommandLoad.h). The clients run on the
// CPUs they are given, so that their work stays off the service's.
//
// Latencies and replies count only between BeginMeasuring and EndMeasuring,
// so that neither the ramp-up nor the wind-down enters the throughput or the
// percentiles. Call curl_global_init once per process before the first
// object.

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/CommandLoad.h"

struct TLoadRequest {
  std::string Name; // the command's name, for the counts by command
  std::string Body;
};

class TLoadClients {
public:
  // Url: "http://host:port"; Credentials: "user:password" (Basic). Client I
  // starts at request I of Cycle. Cpus: where the clients run (nullptr:
  // anywhere).
  TLoadClients(std::string Url, std::string Credentials, std::vector<TLoadRequest> Cycle,
               int Clients, const cpu_set_t *Cpus);
  ~TLoadClients(); // Stop
  TLoadClients(const TLoadClients &) = delete;
  TLoadClients &operator=(const TLoadClients &) = delete;

  void Start();
  void BeginMeasuring();
  void EndMeasuring();
  // Lets every client finish its exchange and joins them.
  void Stop();
  // Good replies so far, measured or not; any thread.
  int64_t Replies() const { return FReplies.load(); }
  // After Stop: Requests and the latencies are the good replies within the
  // measured window, and Seconds its length; Failures, FirstFailure and
  // Connects are over the whole run.
  TCommandLoadFigures Figures() const;

private:
  void RunClient(size_t First);

  std::string FUrl, FCredentials;
  std::vector<TLoadRequest> FCycle;
  int FClients;
  cpu_set_t FCpus;
  bool FPinned;
  std::atomic<bool> FStop{false}, FMeasuring{false};
  std::atomic<int64_t> FReplies{0};
  std::vector<std::thread> FThreads;
  std::chrono::steady_clock::time_point FMeasureStart, FMeasureEnd;
  // What the clients have handed in as they ended.
  std::mutex FLock;
  TCommandLoadFigures FTotal;
  std::vector<double> FLatenciesMs;
};

// The CPUs this process may use, split in two halves: the first for the
// service, the rest for its clients. False (and nothing pinned) with fewer
// than two.
bool SplitCpus(cpu_set_t &Service, cpu_set_t &Clients);
// "0-3" for a set of CPUs 0, 1, 2 and 3.
std::string CpuListText(const cpu_set_t &Cpus);
// Pins every thread of process Pid to Cpus; the threads it starts later
// inherit the mask from the thread that starts them.
void PinProcess(pid_t Pid, const cpu_set_t &Cpus);
