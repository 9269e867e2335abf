// The console with many devices: each device a real TrvCore in a network
// namespace of its own (speed tests off, probe targets the namespace's own
// loopback addresses), reached over the namespace's link by its IPv6
// address. Measures the time from creating the devices to every session set
// up, then the console process's resident memory and thread count, then the
// time to free every device.
//
// Usage: DeviceBench [devices]   (as root: network namespaces)
// The default is as many as this machine carries, at most 100: one per
// 150 MiB of available memory.
// Goal: 100 devices ready within 2 s, the console under 100 MiB.
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleServices.h"
#include "Goals.h"
#include "GUI/SessionReply.h"
#include "GUI/TreeData.h"

int main(int argc, char **argv) {
  const int Count = ConsoleBenchServiceCount("DeviceBench", argc, argv);
  if (Count == 0)
    return 1;
  QApplication App(argc, argv);

  std::printf("starting %d services, each in a namespace of its own\n", Count);
  std::fflush(stdout);
  const auto SetUpStart = TClock::now();
  TConsoleServices Console;
  if (!Console.Start(Count))
    return 1;
  auto &Services = Console.Services;
  std::printf("services up in %.0f ms\n", MsSince(SetUpStart));

  const long RssBefore = SelfStatus("VmRSS");
  const long ThreadsBefore = SelfStatus("Threads");

  // The measured part: create the devices and set every session up.
  const auto Start = TClock::now();
  std::vector<std::unique_ptr<TNodeDevice>> Devices;
  for (int I = 0; I < Count; ++I) {
    Devices.push_back(NewThread<TNodeDevice>(Services[I]->AddressV6(), ""));
    Devices.back()->SetState(dsConnecting);
    Devices.back()->QueueCommand(TXMLCommand::XmlSessionSetup, {}, {}, SessionReply, NoUserData);
  }
  const bool AllAnswered = Serve(
      [&] {
        return std::none_of(Devices.begin(), Devices.end(),
                            [](const auto &D) { return D->State() == dsConnecting; });
      },
      60);
  const double ReadyMs = MsSince(Start);
  const int Ready = static_cast<int>(std::count_if(
      Devices.begin(), Devices.end(), [](const auto &D) { return D->State() == dsReady; }));
  for (const auto &D : Devices)
    if (D->State() != dsReady)
      std::printf("  not ready: %s\n", D->ToString().c_str());

  // One status round over the set-up sessions (kept connections).
  std::atomic<int> Replies{0};
  const auto RoundStart = TClock::now();
  for (const auto &D : Devices)
    D->QueueCommand(
        TXMLCommand::XmlGetStatus, {}, {},
        [&](TNodeDevice &, TCommandReader &, const TNodeUserData &) { ++Replies; }, NoUserData);
  Serve([&] { return Replies == Ready; }, 30);
  const double RoundMs = MsSince(RoundStart);

  const long Rss = SelfStatus("VmRSS");
  const long Threads = SelfStatus("Threads");

  const auto FreeStart = TClock::now();
  Devices.clear();
  const double FreeMs = MsSince(FreeStart);

  std::printf("devices: %d, ready: %d%s\n", Count, Ready, AllAnswered ? "" : " (timed out)");
  std::printf("all sessions set up in %.1f ms\n", ReadyMs);
  std::printf("status round over all devices: %.1f ms\n", RoundMs);
  std::printf("console resident: %.1f MiB with the devices (%.1f MiB before)\n", Rss / 1024.0,
              RssBefore / 1024.0);
  std::printf("console threads: %ld with the devices (%ld before)\n", Threads, ThreadsBefore);
  std::printf("all devices freed in %.1f ms\n", FreeMs);
  TBenchGoals Goals;
  Goals.Check(AllAnswered && Ready == Count && ReadyMs <= 2000,
              "sessions of %d devices set up within 2000 ms (%.0f ms)", Count, ReadyMs);
  Goals.Check(Rss < 100 * 1024, "console under 100 MiB with them (%.1f MiB)", Rss / 1024.0);
  return Goals.ExitStatus(Ready == Count ? 0 : 1);
}
