/*
 * Checks SpeedTestDue across three intervals: true at count 0 and at each multiple of sixty times
 * the interval, false just before, after or between them.
 */
#include "Core/Main.h"

#include <gtest/gtest.h>

#include <vector>

TEST(MainTest, SpeedTestsAreAskedForEveryIntervalCountingFromTheFirstTick) {
  struct Case {
    int32_t Interval;
    // NotDue holds the neighbours of due counts, e.g. 1799 and 1801 around 1800 for interval 30.
    std::vector<int32_t> Due, NotDue;
  } Cases[] = {
      {30, {0, 1800, 3600, 5400}, {1, 59, 1799, 1801, 3599}},
      {1, {0, 60, 120}, {1, 30, 61}},
      {5, {0, 300}, {60, 299, 301}},
  };
  for (const Case &C : Cases) {
    for (int32_t Count : C.Due)
      EXPECT_TRUE(SpeedTestDue(Count, C.Interval)) << C.Interval << " at " << Count;
    for (int32_t Count : C.NotDue)
      EXPECT_FALSE(SpeedTestDue(Count, C.Interval)) << C.Interval << " at " << Count;
  }
}
