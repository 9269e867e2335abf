// The interval and millisecond texts.
#include "GUI/FormatDuration.h"

#include <gtest/gtest.h>

TEST(FormatDurationTest, TwoSignificantUnits) {
  const struct {
    int64_t Seconds;
    const char *Text;
  } Cases[] = {
      {0, "0 sec"},
      {45, "45 sec"},
      {60, "1 min"},
      {95, "1 min 35 sec"},
      {3599, "59 min 59 sec"},
      {3600, "1 hr"},
      {3605, "1 hr"},        // 1 hr 0 min: the seconds are past the two digits
      {3725, "1 hr 2 min"},  // the 5 seconds are dropped, not rounded
      {86399, "23 hr 59 min"},
      {31536000, "8760 hr"}, // a year-long outage
      {4294968, "1193 hr 2 min"}, // beyond what 32 bits of milliseconds hold
      {-1, ""},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(FormatDuration(C.Seconds), C.Text) << C.Seconds;
}

TEST(FormatDurationTest, Milliseconds) {
  EXPECT_EQ(FormatMs(12), "12ms");
  EXPECT_EQ(FormatMs(0), "0ms");
  EXPECT_EQ(FormatMs(-3), "-3ms");
}
