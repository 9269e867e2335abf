#pragma once
// The services of the console benchmarks: many real TrvCore programs, each
// in a network namespace of its own (speed tests off, probe targets the
// namespace's own loopback addresses, a probe batch a minute), started
// eight at a time; and the figures of this process that the benchmarks
// print, and serving the UI thread's events meanwhile. Header only: each
// benchmark is one program.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "support/NetNs.h"
#include "support/ServiceProcess.h"

using TClock = std::chrono::steady_clock;

inline double MsSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

// Serves the UI thread's events until Done or Seconds have passed.
template <class F> bool Serve(F Done, int Seconds) {
  const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (TClock::now() > Deadline)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A field of /proc/self/status ("VmRSS", "Threads"), its first number.
inline long SelfStatus(const std::string &Name) {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Name + ":", 0) == 0)
      return std::stol(Line.substr(Name.size() + 1));
  return -1;
}

inline long AvailableMiB() {
  std::ifstream In("/proc/meminfo");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("MemAvailable:", 0) == 0)
      return std::stol(Line.substr(13)) / 1024;
  return 0;
}

// As many services as this machine carries, at most 100: one per 150 MiB
// of available memory; Argument (the command line's, when given) instead.
inline int ServiceCount(const char *Argument) {
  int Count = static_cast<int>(std::clamp(AvailableMiB() / 150, 1L, 100L));
  if (Argument)
    Count = std::clamp(std::atoi(Argument), 1, 100);
  return Count;
}

// The start of a console benchmark named Name, before its QApplication:
// the number of services to start (its first argument, else ServiceCount's
// default) and the offscreen platform unless the caller chose one. 0, after
// saying why on standard error, when network namespaces cannot be had.
inline int ConsoleBenchServiceCount(const char *Name, int argc, char **argv) {
  if (const std::string Reason = NetNsUnavailableReason(); !Reason.empty()) {
    std::fprintf(stderr, "%s needs network namespaces: %s\n", Name, Reason.c_str());
    return 0;
  }
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return ServiceCount(argc > 1 ? argv[1] : nullptr);
}

// Count services, service I named HostName(I) ("" keeps the machine's
// name); all running when Start returns true. Everything goes with the
// object.
class TConsoleServices {
public:
  bool Start(int Count, const std::function<std::string(int)> &HostName = nullptr) {
    for (int I = 0; I < Count; ++I) {
      Namespaces.push_back(std::make_unique<TNetNs>());
      TServiceOptions Options;
      Options.Namespace = Namespaces.back().get();
      Options.TargetsV4 = "127.0.0.1,127.0.0.2,127.0.0.3";
      Options.TargetsV6 = "::1,::1,::1";
      Options.PingInterval = 60;
      if (HostName)
        Options.HostName = HostName(I);
      Services.push_back(std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, Options));
    }
    std::atomic<int> Next{0};
    std::atomic<int> Failed{0};
    std::vector<std::thread> Starters;
    for (int T = 0; T < 8; ++T)
      Starters.emplace_back([&] {
        for (int I; (I = Next++) < Count;) {
          try {
            Services[I]->Start();
          } catch (const std::exception &E) {
            std::fprintf(stderr, "service %d: %s\n", I, E.what());
            ++Failed;
          }
        }
      });
    for (auto &Starter : Starters)
      Starter.join();
    return Failed == 0;
  }
  ~TConsoleServices() {
    Services.clear();
    Namespaces.clear();
  }

  std::vector<std::unique_ptr<TNetNs>> Namespaces;
  std::vector<std::unique_ptr<TServiceProcess>> Services;
};
