/*
 * Tests the shared Formatter's text for bit amounts and byte rates: units scaled by thousands,
 * decimals chosen by magnitude, and the decimal separator taken from the global FormatSettings.
 * The fixture saves FormatSettings before each test and restores it after, because tests change
 * the separator.
 */
#include "Common/Formatter.h"

#include "Common/Locale.h"

#include <gtest/gtest.h>

namespace {

class FormatterTest : public ::testing::Test {
protected:
  void SetUp() override { FSaved = FormatSettings; }
  void TearDown() override { FormatSettings = FSaved; }

private:
  TFormatSettings FSaved;
};

TEST_F(FormatterTest, RateBlanksAtOrBelowTheFloor) {
  FormatSettings.DecimalSeparator = ".";
  struct Case {
    uint64_t Value;
    int32_t BlankBelow;
    const char *Expected;
  } Cases[] = {
      {0, 0, ""},
      {0, -1, "0 b"},
      {5, 5, ""},
      {6, 5, "48 b"},
      {124, -1, "992 b"},
      {125, -1, "1 Kbit"},
      {187, -1, "1.50 Kbit"},
      {1, 0, "8 b"},
      {1000, INT32_MAX, ""},
      {UINT64_MAX, -1, "147573953 Tbit"}, // bits beyond 64 bits are not wrapped round
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Formatter.FormatRate(C.Value, C.BlankBelow), C.Expected)
        << C.Value << " " << C.BlankBelow;
}

// Tbit is the largest unit, so 5000 Tbit stays as it is. The unit is chosen before rounding:
// 999999 is 999.999 Kbit, which prints as 1000 Kbit.
TEST_F(FormatterTest, BitsScaleByThousands) {
  FormatSettings.DecimalSeparator = ".";
  struct Case {
    uint64_t Bits;
    const char *Expected;
  } Cases[] = {
      {0, "0 b"},
      {999, "999 b"},
      {1000, "1 Kbit"},
      {1500, "1.50 Kbit"},
      {12345678, "12.3 Mbit"},
      {123456789, "123 Mbit"},
      {100000000, "100 Mbit"},
      {2000000000, "2 Gbit"},
      {999999, "1000 Kbit"},
      {99999, "100.0 Kbit"},
      {9999, "10.00 Kbit"},
      {5000000000000000ULL, "5000 Tbit"},
      {1000000000000ULL, "1 Tbit"},
      {UINT64_MAX, "18446744 Tbit"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Formatter.FormatBits(C.Bits), C.Expected) << C.Bits;
}

// Whole values, including 3 + 1E-13, take no decimals. Otherwise there are two decimals below 10,
// one below 100, and none from 100 up.
TEST_F(FormatterTest, ValueFormatByMagnitude) {
  struct Case {
    double X;
    const char *Expected;
  } Cases[] = {
      {1, "%.0f %s"},    {1.5, "%.2f %s"},   {9.99, "%.2f %s"}, {10.5, "%.1f %s"},
      {99.9, "%.1f %s"}, {100.5, "%.0f %s"}, {250, "%.0f %s"},  {3 + 1E-13, "%.0f %s"},
  };
  for (const Case &C : Cases)
    EXPECT_STREQ(Formatter.ValueFormat(C.X), C.Expected) << C.X;
}

TEST_F(FormatterTest, RegionalDecimalSeparator) {
  FormatSettings.DecimalSeparator = ",";
  EXPECT_EQ(Formatter.FormatBits(1500), "1,50 Kbit");
  EXPECT_EQ(Formatter.FormatBits(12345678), "12,3 Mbit");
  EXPECT_EQ(Formatter.FormatBits(2000000000), "2 Gbit");
}

} // namespace
