// The tick thread: ticks on a one-second grid from its creation, run only
// where there is work, and a wake that makes it ask again.
#include "Core/Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The last tick whose moment has come since Start (0 before the first), as
// the timer should count it: tick N is due N + 1 seconds after Start.
int32_t TicksPassed(TClock::time_point Start) {
  return std::max(static_cast<int32_t>(SecondsSince(Start)) - 1, 0);
}

// Polls Condition (under Lock) until it holds, for up to a minute: a loaded
// machine may run a thread seconds late.
template <class F> bool WaitUntil(std::mutex &Lock, F Condition) {
  const auto Deadline = TClock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      if (Condition())
        return true;
    }
    if (TClock::now() >= Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

// The thread sleeps through the ticks without work (it asks for the next
// one once, not every second), runs the tick with work at its moment, and
// after a wake asks from the tick that is due next, which then runs at its
// own moment. A thread that runs late shifts only which tick is due next.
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
  // TickCount lies between the counts of the moments around its call (the
  // same but for a second that ends meanwhile).
  const TClock::time_point Created = Timer->StartMoment();
  auto ExpectTickCount = [&](int32_t Least) {
    const int32_t Low = TicksPassed(Created);
    const int32_t Count = Timer->TickCount();
    EXPECT_GE(Count, std::max(Low, Least));
    EXPECT_LE(Count, TicksPassed(Created));
  };
  ExpectTickCount(0);
  std::this_thread::sleep_until(Start + std::chrono::milliseconds(3500));
  ASSERT_TRUE(WaitUntil(Lock, [&] { return Ran.size() == 1 && Asked.size() == 2; }));
  {
    std::lock_guard<std::mutex> Guard(Lock);
    EXPECT_EQ(Asked, (std::vector<int32_t>{0, 3}));
    ASSERT_EQ(Ran, (std::vector<int32_t>{2}));
    EXPECT_GE(RanAt[0], 3.0);
  }
  ExpectTickCount(2);

  // The tick due next when the thread wakes: 3 unless it woke late.
  const int32_t DueLeast = std::max(TicksPassed(Created) + 1, 3);
  Queued = true;
  WakeTimers();
  ASSERT_TRUE(WaitUntil(Lock, [&] { return Asked.size() >= 3; }));
  const int32_t DueMost = std::max(TicksPassed(Created) + 1, 3);
  ASSERT_TRUE(WaitUntil(Lock, [&] { return Ran.size() == 2 && Asked.size() == 4; }));
  std::lock_guard<std::mutex> Guard(Lock);
  const int32_t Due = Asked[2];
  EXPECT_GE(Due, DueLeast);
  EXPECT_LE(Due, DueMost);
  EXPECT_EQ(Asked, (std::vector<int32_t>{0, 3, Due, Due + 1}));
  ASSERT_EQ(Ran, (std::vector<int32_t>{2, Due}));
  EXPECT_GE(RanAt[1], Due + 1.0);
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
