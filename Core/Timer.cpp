#include "Core/Timer.h"

#include <algorithm>
#include <limits>

namespace {

// Manual-reset, so that every tick thread sees it; each clears it before it
// asks for its next tick, so a wake after that question is never lost.
TEvent TimerWake(true, false);

} // namespace

void WakeTimers() { TimerWake.SetEvent(); }

int32_t TTimer::Passed(std::chrono::steady_clock::time_point Start) {
  const auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - Start)
                           .count();
  return static_cast<int32_t>(std::min<int64_t>(Elapsed / 1000, std::numeric_limits<int32_t>::max()));
}

int32_t TTimer::TickCountSince(std::chrono::steady_clock::time_point Start) {
  return std::max(Passed(Start) - 1, 0);
}

void TTimer::ProtectedExecute() {
  int32_t Next = 0; // the first tick neither run nor passed over
  while (!Terminated()) {
    TimerWake.ResetEvent();
    const int32_t Due = FNextTick(Next);
    uint32_t WaitMs = TEvent::Infinite;
    if (Due != NoTick) {
      const auto Moment = FStart + std::chrono::seconds(static_cast<int64_t>(Due) + 1);
      const auto Left = std::chrono::ceil<std::chrono::milliseconds>(
                            Moment - std::chrono::steady_clock::now())
                            .count();
      WaitMs = static_cast<uint32_t>(std::clamp<int64_t>(Left, 0, TEvent::Infinite - 1));
    }
    const int Woken = WaitMs == 0 ? TEvent::WaitTimeout
                                  : TEvent::WaitForAny({&FShutdown, &TimerWake}, WaitMs);
    if (Woken == 0)
      break;
    if (Due != NoTick && (Woken == TEvent::WaitTimeout || Passed() > Due)) {
      FOnTimer(*this, Due);
      Next = Due + 1;
    } else {
      // Woken before the tick was due: the ticks that went by had nothing
      // to do, and new work waits for the next one.
      Next = std::max(Next, Passed());
    }
  }
}
