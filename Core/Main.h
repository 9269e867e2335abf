#pragma once
// TMainClass: the service's one main object. Its constructor brings the
// whole service up in a fixed order and its destructor takes it down in a
// fixed order; a failing start-up step takes down what was built (in the
// shut-down order) and raises. Created and freed by the service host's start
// and stop events, on the thread that runs the service.
//
// Start-up: the database; the logger, the settings (loaded and applied, which
// starts the uptime monitor), the mail dispatcher and the alert rules; the
// tick thread and the command server. Shut-down: the tick thread; the command
// server; the mail dispatcher, the speed
// test, the uptime monitor, the logger (whose last flush stores the stop
// message) and the settings; the database last.
//
// Lock order of the service: settings before database; alert buffers before
// alert list; alert list before mail queue, log queue and database; log
// queue before database. The database lock is always the innermost.

#include <cstdint>
#include <memory>

#include "Core/CommandServer.h"
#include "Core/Timer.h"

// Whether the tick with count TickCount asks for a speed test, with the
// speed-test interval in minutes (at least 1): at counts 0, I*60, 2*I*60...
bool SpeedTestDue(int32_t TickCount, int32_t IntervalMinutes);

class TMainClass {
public:
  TMainClass();
  // Raises the first error met while taking the service down; the later
  // steps still run.
  ~TMainClass() noexcept(false);
  TMainClass(const TMainClass &) = delete;
  TMainClass &operator=(const TMainClass &) = delete;

private:
  void CreateDatabase();
  void CreateCore();
  void CreateServers();
  void FreeServers();
  void FreeCore();
  void FreeDatabase();
  // Takes down whatever exists, in the shut-down order.
  void Shutdown();
  // The first tick from From on with work: at once while log entries wait,
  // else the next speed-test tick, or none with speed tests off. On the
  // tick thread.
  int32_t NextBusyTick(int32_t From);
  // The tick handler, on the tick thread: the speed test when Tick asks for
  // one, then the log's flush.
  void TimerTick(TTimer &Sender, int32_t Tick);

  std::unique_ptr<TTimer> FTimer;
  // Created before the tick thread starts, so every tick finds it.
  std::unique_ptr<THttpCommandServer> FHttpServer;
};
