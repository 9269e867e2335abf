#pragma once
// The shape of a month of rows in a service's database, shared by the
// end-to-end test, which fills the databases, and the session in the
// console, which checks what the window makes of them: every half hour a
// speed test, every hour ping sums without loss whose means are whole
// milliseconds, and one outage a day lasting DownSeconds + the day's number
// × 7 (none for 0). The values wander around the shape's (so that the
// pictures show something); the functions below give them.

#include <cstdint>

struct TMonthShape {
  int PingMs, JitterMs, BestMs;
  int64_t MaxIn, MaxOut;
  int DownSeconds;

  int Ping(int Day, int Hour) const { return PingMs - 6 + (Day * 5 + Hour * 7) % 13; }
  int Jitter(int Day, int Hour) const { return JitterMs - 2 + (Day * 3 + Hour) % 5; }
  int Best(int Hour) const { return BestMs + Hour % 3; }
  int64_t In(int Day, int Half) const { return MaxIn + (Half * 37 + Day * 11) % 17 * (MaxIn / 40); }
  int64_t Out(int Day, int Half) const {
    return MaxOut + (Half * 13 + Day * 5) % 11 * (MaxOut / 60);
  }
};

// "kitchen-pc": an ordinary line with an outage every day.
inline constexpr TMonthShape KitchenShape = {31, 6, 17, 7600000, 950000, 90};
// "study-pc": a fast line without outages.
inline constexpr TMonthShape StudyShape = {8, 2, 5, 19000000, 5100000, 0};
