// The tick thread: ticks on a one-second grid from its creation, run only
// where there is work, and a wake that makes it ask again.
#include "Core/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

} // namespace

// The thread sleeps through the ticks without work (it asks for the next
// one once, not every second), runs the tick with work at its moment, and
// after a wake asks from the tick that is due next, which then runs at its
// own moment.
TEST(TimerTest, SleepsUntilTheNextTickWithWorkAndAsksAgainWhenWoken) {
  std::mutex Lock;
  std::vector<int32_t> Asked, Ran;
  std::vector<double> RanAt;
  std::atomic<bool> Queued{false}; // work for the next tick, as a log entry
  const TClock::time_point Start = TClock::now();
  std::unique_ptr<TTimer> Timer = NewThread<TTimer>(
      [&](TTimer &, int32_t Tick) {
        std::lock_guard<std::mutex> Guard(Lock);
        Ran.push_back(Tick);
        RanAt.push_back(SecondsSince(Start));
        Queued = false;
      },
      [&](int32_t From) {
        std::lock_guard<std::mutex> Guard(Lock);
        Asked.push_back(From);
        if (Queued)
          return From;
        return From <= 2 ? 2 : TTimer::NoTick;
      });
  EXPECT_EQ(Timer->TickCount(), 0);
  std::this_thread::sleep_until(Start + std::chrono::milliseconds(3500));
  {
    std::lock_guard<std::mutex> Guard(Lock);
    EXPECT_EQ(Asked, (std::vector<int32_t>{0, 3}));
    ASSERT_EQ(Ran, (std::vector<int32_t>{2}));
    EXPECT_GE(RanAt[0], 3.0);
  }
  EXPECT_EQ(Timer->TickCount(), 2);

  Queued = true;
  WakeTimers();
  for (int I = 0; I < 300; ++I) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      if (Ran.size() == 2 && Asked.size() == 4)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> Guard(Lock);
  EXPECT_EQ(Asked, (std::vector<int32_t>{0, 3, 3, 4}));
  ASSERT_EQ(Ran, (std::vector<int32_t>{2, 3}));
  EXPECT_GE(RanAt[1], 4.0);
}

// Freeing the timer ends a thread that sleeps without a deadline.
TEST(TimerTest, FreeingEndsASleepWithoutDeadline) {
  std::atomic<int> Asked{0};
  std::unique_ptr<TTimer> Timer = NewThread<TTimer>([](TTimer &, int32_t) {},
                                                    [&](int32_t) {
                                                      ++Asked;
                                                      return TTimer::NoTick;
                                                    });
  while (Asked == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Timer.reset();
  EXPECT_EQ(Asked, 1);
}
