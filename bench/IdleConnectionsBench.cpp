// Strangers holding connections to the whole service: TrvCore runs in
// network namespaces of its own (tests/support/ServiceProcess.h) with its
// default request time-outs, and this process opens many connections to it
// (default 1,000, from ten IPv4 addresses of its own) that never deliver a
// request: half send nothing, half trickle a header a byte every few
// seconds. Meanwhile a console on another address sends its commands over
// one kept connection, and one more address tries to open more connections
// than one address may hold.
//
// Prints the connections the service holds (its sockets, read from /proc),
// its resident memory and threads, the console's latencies while the
// connections are held, how many the one address got, and how long the
// service took to close the held connections. Its goals (bench/Goals.h):
// every console reply within a second while the connections are held, one
// address holding at most PerAddressConnections, the held connections
// closed within the first-request time-out and a few seconds. Exits with 1
// when a goal was missed, a console reply failed its check or the
// connections were not all held.
//
// Usage: IdleConnectionsBench [connections (1000)] [TrvCore]
// Needs root for the namespaces; every packet stays inside them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/HttpServer.h"
#include "Core/ListenSocket.h"
#include "Goals.h"
#include "support/BenchRun.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/StrangerHosts.h"

namespace {

using TClock = std::chrono::steady_clock;

// The service's default: a new connection must deliver its first request
// within this time.
const int FirstRequestSeconds = 30;
const int Addresses = 10;

double MsSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

bool PollFor(int Seconds, const std::function<bool()> &Done) {
  const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (TClock::now() > Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

struct TConsoleFigures {
  int Failures = 0;
  std::string FirstFailure;
  double MedianMs = 0, MaxMs = 0;
  long Connects = 0;
};

// Count commands of a console of Target over one kept connection, each
// timed.
TConsoleFigures RunConsole(const TStrangersTarget &Target, THttpTestClient &Console, int Count) {
  TConsoleFigures Figures;
  std::vector<double> Latencies;
  for (int I = 0; I < Count; ++I) {
    const auto Start = TClock::now();
    const THttpTestReply Reply = Target.ConsoleCommand(Console, I);
    Latencies.push_back(MsSince(Start));
    Figures.Connects += Reply.Connects;
    if (const std::string Outcome = ReplyOutcome(Reply); Outcome != "200 1 ") {
      if (Figures.Failures++ == 0)
        Figures.FirstFailure = Outcome;
    }
  }
  std::sort(Latencies.begin(), Latencies.end());
  Figures.MedianMs = Latencies[Latencies.size() / 2];
  Figures.MaxMs = Latencies.back();
  return Figures;
}

} // namespace

int main(int argc, char **argv) {
  const int Connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string Program = argc > 2 ? argv[2] : TRV_BINARY_DIR "/Core/TrvCore";
  return RunNamespaceBench("IdleConnectionsBench", [&] {
    int Status = 0;
    TStrangersTarget Target(Program);
    TServiceProcess &Service = Target.Service;
    const int Baseline = Target.Rest.Sockets;

    // Ten stranger hosts, and one for the single-address attempt, each an
    // IPv4 address of its own.
    TStrangerHosts Strangers(Service);
    std::vector<std::string> Sources;
    for (int I = 0; I <= Addresses; ++I)
      Sources.push_back(Strangers.AddIPv4());

    const auto Opened = TClock::now();
    std::vector<TSocket> Held;
    for (int I = 0; I < Connections; ++I)
      Held.push_back(Strangers.Connect(Sources[I % Addresses]));
    const bool AllHeld = PollFor(10, [&] { return Service.Sockets() >= Baseline + Connections; });
    const int HeldByService = Service.Sockets() - Baseline;
    const long RssHeld = Service.ResidentKb(), ThreadsHeld = Service.Threads();
    std::printf("held connections: %d of %d (from %d addresses), %.0f ms to open\n", HeldByService,
                Connections, Addresses, MsSince(Opened));
    std::printf("service VmRSS: %ld kB idle, %ld kB holding them; threads: %ld idle, %ld holding\n",
                Target.Rest.ResidentKb, RssHeld, Target.Rest.Threads, ThreadsHeld);
    if (!AllHeld)
      Status = 1;

    // One more address tries for more than it may hold.
    const int Attempts = PerAddressConnections + 72;
    std::vector<TSocket> Greedy;
    for (int I = 0; I < Attempts; ++I)
      Greedy.push_back(Strangers.Connect(Sources[Addresses]));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int GreedyHeld = Service.Sockets() - Baseline - HeldByService;
    std::printf("one address: %d of %d connections held (bound %d)\n", GreedyHeld, Attempts,
                PerAddressConnections);
    TBenchGoals Goals;
    Goals.Check(GreedyHeld <= PerAddressConnections, "one address holds at most %d connections (%d)",
                PerAddressConnections, GreedyHeld);

    // A console from another address, while all of it is held; half of the
    // held connections trickle a header.
    const std::string Header = "POST / HTTP/1.1\r\nHost: x\r\nX-Padding: ";
    auto Trickle = [&](size_t Step) {
      for (size_t I = 0; I < Held.size(); I += 2)
        send(Held[I].Handle(), &Header[Step % Header.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    Trickle(0);
    THttpTestClient Console(Service.Url());
    const TConsoleFigures During = RunConsole(Target, Console, 20);
    std::printf("console while held: %d commands, median %.2f ms, max %.2f ms, %ld connection(s), "
                "%d failed%s%s\n",
                20, During.MedianMs, During.MaxMs, During.Connects, During.Failures,
                During.Failures ? ": " : "", During.FirstFailure.c_str());
    Goals.Check(During.Failures == 0 && During.MaxMs < 1000,
                "every console command answered within 1 s while they are held (max %.0f ms, %d "
                "failed)",
                During.MaxMs, During.Failures);

    // The trickle goes on every five seconds; the service closes what has
    // not delivered a request within its first-request time-out.
    size_t Step = 1;
    auto LastTrickle = TClock::now();
    const bool Closed = PollFor(FirstRequestSeconds + 15, [&] {
      if (TClock::now() - LastTrickle > std::chrono::seconds(5)) {
        Trickle(Step++);
        LastTrickle = TClock::now();
      }
      // The console's kept connection may remain.
      return Service.Sockets() <= Baseline + 1;
    });
    const double ClosedAfter = MsSince(Opened) / 1000;
    std::printf("held connections closed by the service: %s after %.1f s (first-request time-out "
                "%d s); %d left\n",
                Closed ? "all" : "not all", ClosedAfter, FirstRequestSeconds,
                Service.Sockets() - Baseline);
    Goals.Check(Closed, "held connections closed within the first-request time-out and 15 s "
                        "(%s after %.1f s)",
                Closed ? "all" : "not all", ClosedAfter);
    const TConsoleFigures After = RunConsole(Target, Console, 4);
    std::printf("console afterwards: max %.2f ms, %d failed\n", After.MaxMs, After.Failures);
    if (After.Failures)
      Status = 1;
    std::printf("service VmRSS afterwards: %ld kB\n", Service.ResidentKb());
    if (Service.Stop() != 0)
      Status = 1;
    return Goals.ExitStatus(Status);
  });
}
