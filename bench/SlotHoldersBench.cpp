// Strangers retaking every connection slot of the whole service: TrvCore
// runs in network namespaces of its own (tests/support/ServiceProcess.h)
// with its default request time-outs, and stranger hosts of this process
// (tests/support/StrangerHosts.h) hold connections to it that never deliver
// a request, opening each again as soon as the service closes it: 100 from
// each of 50 IPv4 addresses, and 128 from each of 33 IPv6 addresses of one
// /64. Meanwhile, every 3 s for 60 s, a console from another address opens
// a new connection and sends a command.
//
// Prints the console's latencies, how often the strangers' connections were
// closed and opened again, and the service's connections, threads, memory
// and CPU time meanwhile. Goal (bench/Goals.h): every console command
// answered within 2 s; the exit status is 1 when it was missed.
//
// Usage: SlotHoldersBench [seconds (60)] [TrvCore]
// Needs root for the namespaces; every packet stays inside them.

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Core/HttpServer.h"
#include "Goals.h"
#include "support/BenchRun.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/StrangerHosts.h"

namespace {

using TClock = std::chrono::steady_clock;

const int V4Addresses = 50, V4PerAddress = 100;
const int V6Addresses = 33, V6PerAddress = 128;
const auto ConsoleEvery = std::chrono::seconds(3);
const double ConsoleLimitMs = 2000;

double MsSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

// The strangers: every connection of theirs is watched, and one that the
// service closes is opened again from the same address at once.
class TSlotHolders {
public:
  TSlotHolders(TStrangerHosts &Hosts, std::vector<std::string> Sources)
      : FHosts(Hosts), FSources(std::move(Sources)), FSockets(FSources.size()),
        FPoll(epoll_create1(EPOLL_CLOEXEC)) {
    for (size_t I = 0; I < FSources.size(); ++I)
      Open(I);
  }

  // Watches and opens again until Stop.
  void Run() {
    std::vector<epoll_event> Events(1024);
    while (!FStop.load()) {
      const int N = epoll_wait(FPoll.Handle(), Events.data(), static_cast<int>(Events.size()), 100);
      for (int E = 0; E < N; ++E) {
        const size_t I = Events[E].data.u64;
        char Byte;
        const ssize_t Got = recv(FSockets[I].Handle(), &Byte, 1, MSG_DONTWAIT);
        if (Got > 0 || (Got < 0 && errno == EAGAIN))
          continue; // still open
        FSockets[I].Close();
        ++FRetaken;
        Open(I);
      }
      for (size_t I : std::exchange(FFailed, {}))
        Open(I);
    }
  }
  void Stop() { FStop.store(true); }
  long Retaken() const { return FRetaken.load(); }

private:
  void Open(size_t I) {
    FSockets[I] = FHosts.Connect(FSources[I]);
    epoll_event Event{};
    Event.events = EPOLLIN | EPOLLRDHUP;
    Event.data.u64 = I;
    if (!FSockets[I].Valid() ||
        epoll_ctl(FPoll.Handle(), EPOLL_CTL_ADD, FSockets[I].Handle(), &Event) != 0)
      FFailed.push_back(I);
  }

  TStrangerHosts &FHosts;
  std::vector<std::string> FSources; // one per connection
  std::vector<TSocket> FSockets;
  TSocket FPoll;
  std::vector<size_t> FFailed; // to be opened again
  std::atomic<bool> FStop{false};
  std::atomic<long> FRetaken{0};
};

} // namespace

int main(int argc, char **argv) {
  const int Seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string Program = argc > 2 ? argv[2] : TRV_BINARY_DIR "/Core/TrvCore";
  return RunNamespaceBench("SlotHoldersBench", [&] {
    int Status = 0;
    TStrangersTarget Target(Program);
    TServiceProcess &Service = Target.Service;
    const int Baseline = Target.Rest.Sockets;

    TStrangerHosts Hosts(Service);
    std::vector<std::string> Sources;
    for (int A = 0; A < V4Addresses; ++A) {
      const std::string Address = Hosts.AddIPv4();
      Sources.insert(Sources.end(), V4PerAddress, Address);
    }
    for (int A = 0; A < V6Addresses; ++A) {
      const std::string Address = Hosts.AddIPv6(1, 0x100 + static_cast<unsigned>(A));
      Sources.insert(Sources.end(), V6PerAddress, Address);
    }
    const size_t Wanted = Sources.size();
    TSlotHolders Holders(Hosts, std::move(Sources));
    std::thread Holding([&] { Holders.Run(); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("strangers: %d IPv4 addresses x %d and %d IPv6 addresses of one /64 x %d = %zu "
                "connections wanted; the service holds %d\n",
                V4Addresses, V4PerAddress, V6Addresses, V6PerAddress, Wanted,
                Service.Sockets() - Baseline);

    // A console that starts up every few seconds: a new connection each
    // time, from the address of the calling process's own link.
    const double CpuBefore = Service.CpuSeconds();
    const long RetakenBefore = Holders.Retaken();
    const auto Began = TClock::now();
    std::vector<double> Latencies;
    int Failures = 0, MinHeld = MaxConnections, MaxHeld = 0;
    long MaxThreads = 0, MaxRss = 0;
    for (int I = 0; TClock::now() - Began < std::chrono::seconds(Seconds); ++I) {
      const auto Due = Began + I * ConsoleEvery;
      std::this_thread::sleep_until(Due);
      THttpTestClient Console(Service.Url());
      const auto Start = TClock::now();
      const THttpTestReply Reply = Target.ConsoleCommand(Console, I);
      Latencies.push_back(MsSince(Start));
      if (const std::string Outcome = ReplyOutcome(Reply); Outcome != "200 1 ") {
        ++Failures;
        std::printf("console request %d failed after %.0f ms: %s %s\n", I, Latencies.back(),
                    Outcome.c_str(), Reply.Error.c_str());
      }
      const int Held = Service.Sockets() - Baseline;
      MinHeld = std::min(MinHeld, Held);
      MaxHeld = std::max(MaxHeld, Held);
      MaxThreads = std::max(MaxThreads, Service.Threads());
      MaxRss = std::max(MaxRss, Service.ResidentKb());
    }
    const double Elapsed = MsSince(Began) / 1000;
    const double Cpu = Service.CpuSeconds() - CpuBefore;
    const long Retaken = Holders.Retaken() - RetakenBefore;
    Holders.Stop();
    Holding.join();

    std::vector<double> Sorted = Latencies;
    std::sort(Sorted.begin(), Sorted.end());
    const int Slow = static_cast<int>(std::count_if(
        Latencies.begin(), Latencies.end(), [](double Ms) { return Ms >= ConsoleLimitMs; }));
    std::printf("console: %zu requests over %.0f s, each on a new connection: median %.1f ms, "
                "max %.1f ms, %d failed, %d took %.0f ms or more\n",
                Latencies.size(), Elapsed, Sorted[Sorted.size() / 2], Sorted.back(), Failures, Slow,
                ConsoleLimitMs);
    std::printf("console latencies (ms):");
    for (double Ms : Latencies)
      std::printf(" %.0f", Ms);
    std::printf("\n");
    std::printf("strangers' connections closed by the service and opened again: %ld (%.0f/s)\n",
                Retaken, Retaken / Elapsed);
    std::printf("service: %d to %d connections held, threads %ld idle and at most %ld, VmRSS %ld "
                "kB idle and at most %ld kB, CPU %.1f s in %.0f s\n",
                MinHeld, MaxHeld, Target.Rest.Threads, MaxThreads, Target.Rest.ResidentKb, MaxRss,
                Cpu, Elapsed);
    TBenchGoals Goals;
    Goals.Check(Failures == 0 && Slow == 0,
                "every console command answered within %.0f ms (max %.0f ms, %d failed)",
                ConsoleLimitMs, Sorted.back(), Failures);
    if (Service.Stop() != 0)
      Status = 1;
    return Goals.ExitStatus(Status);
  });
}
