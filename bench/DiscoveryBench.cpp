// The connect dialog under a flood of discovery answers, on Qt's offscreen
// platform: a responder of the benchmark's own, in a network namespace
// joined with the console's by a bridge, answers each search with N
// distinct names spread over 450 ms (10,000 and 30,000 by default; the
// arguments set other counts). The dialog's host list is opened three times
// for each count, as a user opens it; each time the search runs, its
// answers are listed and the list shows.
//
// A timer on the UI thread ticks every 5 ms meanwhile; the longest gap
// between two ticks is the longest time the window did not answer. Goal:
// below 100 ms. Prints, for each opening, the time until the list shows,
// how many names it holds and the longest gap.

#include "GUI/Connect.h"
#include "Goals.h"
#include "UiThread.h"

#include "support/NetNs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>

namespace {

constexpr int Runs = 3;
constexpr int SpreadMs = 450;

// Answers every search heard on UDP port 8703 in its namespace with Names
// distinct names ("host-00000" on), spread over SpreadMs; the requests of
// one search (one per broadcast address it went to) get one flood.
class TFloodResponder {
public:
  TFloodResponder(const TNetNs &Ns, const std::atomic<int> &Names)
      : FNames(Names), FThread([this, &Ns] { Run(Ns); }) {
    while (!FReady)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TFloodResponder() {
    FStop = true;
    FThread.join();
  }

private:
  void Run(const TNetNs &Ns) {
    TThreadInNetNs InNs(Ns);
    const int Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(8703);
    if (Socket < 0 || bind(Socket, reinterpret_cast<sockaddr *>(&Local), sizeof Local) != 0) {
      std::perror("DiscoveryBench: the responder's socket");
      std::exit(1);
    }
    FReady = true;
    while (!FStop) {
      pollfd Wait{Socket, POLLIN, 0};
      if (poll(&Wait, 1, 100) <= 0)
        continue;
      sockaddr_in Peer{};
      socklen_t PeerLength = sizeof Peer;
      char Request[64];
      if (recvfrom(Socket, Request, sizeof Request, 0, reinterpret_cast<sockaddr *>(&Peer),
                   &PeerLength) < 0)
        continue;
      Flood(Socket, Peer);
      // The same search's other requests, here by now.
      while (recv(Socket, Request, sizeof Request, MSG_DONTWAIT) >= 0) {
      }
    }
    close(Socket);
  }

  void Flood(int Socket, const sockaddr_in &Peer) const {
    const int Names = FNames;
    const auto Start = std::chrono::steady_clock::now();
    char Name[32];
    for (int I = 0; I < Names; ++I) {
      if (I % 32 == 0)
        std::this_thread::sleep_until(Start + std::chrono::microseconds(
                                                  int64_t{SpreadMs} * 1000 * I / Names));
      const int Size = std::snprintf(Name, sizeof Name, "host-%05d", I);
      sendto(Socket, Name, static_cast<size_t>(Size), 0, reinterpret_cast<const sockaddr *>(&Peer),
             sizeof Peer);
    }
  }

  const std::atomic<int> &FNames;
  std::atomic<bool> FReady{false};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

} // namespace

int main(int argc, char **argv) {
  if (const std::string Reason = NetNsUnavailableReason(); !Reason.empty()) {
    std::fprintf(stderr, "DiscoveryBench needs network namespaces: %s\n", Reason.c_str());
    return 1;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication App(argc, argv);
  std::vector<int> Counts;
  for (int I = 1; I < argc; ++I)
    Counts.push_back(std::atoi(argv[I]));
  if (Counts.empty())
    Counts = {10000, 30000};

  TNetNs Console, Hostile;
  TBridge Lan;
  const TBridge::TPort Port = Lan.Attach(Console);
  Lan.Attach(Hostile);
  // The limited broadcast needs a route; this one leads onto the bridge.
  Console.Ip({"route", "add", "default", "dev", Port.Device});
  std::atomic<int> Names{0};
  TFloodResponder Responder(Hostile, Names);
  // The dialog's search thread is born here, in the console's namespace.
  TThreadInNetNs InNs(Console);

  int ExitCode = 0;
  TBenchGoals Goals;
  TGapProbe Probe;
  for (const int Count : Counts) {
    Names = Count;
    double Longest = 0;
    TfmConnect Dialog(nullptr);
    Dialog.show();
    Serve([] { return false; }, 200);
    for (int Run = 1; Run <= Runs; ++Run) {
      Probe.Start();
      QElapsedTimer Clock;
      Clock.start();
      Dialog.cmbHostName->showPopup();
      const bool Shown = Serve(
          [&] { return !Dialog.Searching() && Dialog.cmbHostName->view()->isVisible(); }, 120000);
      const double OpenMs = Clock.nsecsElapsed() / 1e6;
      Serve([] { return false; }, 100);
      const double Gap = Probe.Stop();
      if (!Shown) {
        std::fprintf(stderr, "DiscoveryBench: the host list did not open\n");
        ExitCode = 1;
        break;
      }
      std::printf("%d names sent, opening %d: list shown after %7.1f ms holding %5d names; "
                  "longest UI-thread gap %7.1f ms\n",
                  Count, Run, OpenMs, Dialog.cmbHostName->count(), Gap);
      std::fflush(stdout);
      Longest = std::max(Longest, Gap);
      Dialog.cmbHostName->hidePopup();
      Serve([] { return false; }, 300);
    }
    if (ExitCode == 0)
      Goals.Check(Longest < 100, "%d names: longest UI-thread gap below 100 ms (%.1f ms)", Count,
                  Longest);
  }
  return Goals.ExitStatus(ExitCode);
}
