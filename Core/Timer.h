#pragma once
// TTimer: the service's tick thread. Ticks are numbered from 0 on a grid of
// one second from the thread's creation: tick N is due (N + 1) * 1000 ms
// after it. The thread asks its NextTick callback for the first tick from a
// given one on that has work, sleeps until that tick is due and calls its
// event for it; ticks with nothing to do cost nothing, and with nothing to
// do at all the thread sleeps until WakeTimers. A tick that takes longer
// than a second delays the ticks after it, which then follow at once.
// Freeing the timer lets a tick in progress finish.

#include <chrono>
#include <cstdint>
#include <functional>

#include "Core/Types.h"

// Makes every tick thread ask its NextTick again: work was queued for the
// next tick, or the schedule changed. Any thread, also while no timer exists.
void WakeTimers();

class TTimer : public TWaitableThread {
public:
  using TOnTimer = std::function<void(TTimer &Sender, int32_t Tick)>;
  // The first tick at or after From that has work, or NoTick for none (until
  // the next WakeTimers). Runs on the tick thread.
  using TNextTick = std::function<int32_t(int32_t From)>;
  static constexpr int32_t NoTick = -1;

  // The last tick whose moment has come (0 before the first): the one that
  // has just run when it had work. Any thread. TickCountSince reads it from
  // the timer's StartMoment alone, also once the timer is gone.
  int32_t TickCount() const { return TickCountSince(FStart); }
  std::chrono::steady_clock::time_point StartMoment() const { return FStart; }
  static int32_t TickCountSince(std::chrono::steady_clock::time_point Start);

protected:
  // Created running; see NewThread.
  TTimer(TOnTimer OnTimer, TNextTick NextTick)
      : TWaitableThread(false), FOnTimer(std::move(OnTimer)), FNextTick(std::move(NextTick)),
        FStart(std::chrono::steady_clock::now()) {}
  const char *ClassName() const override { return "TTimer"; }
  void ProtectedExecute() override;

private:
  // The ticks whose moment has come by now.
  static int32_t Passed(std::chrono::steady_clock::time_point Start);
  int32_t Passed() const { return Passed(FStart); }

  TOnTimer FOnTimer;
  TNextTick FNextTick;
  const std::chrono::steady_clock::time_point FStart;
};
