#include "Common/DateTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

TEST(DateTimeTest, EpochAndKnownDays) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_DOUBLE_EQ(EncodeDate(2024, 3, 5), 45356);
  int Y, M, D;
  DecodeDate(45356.75, Y, M, D);
  EXPECT_EQ(Y * 10000 + M * 100 + D, 20240305);
}

TEST(DateTimeTest, TextFormsRoundTrip) {
  TDateTime V = EncodeDateTime(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(FormatISODateTime(V), "2024-03-05T07:08:09");
  EXPECT_EQ(FormatISODate(V), "2024-03-05");
  EXPECT_EQ(FormatISOTime(V), "07:08:09");
  EXPECT_EQ(DateTimeToSQL(V), "2024-03-05 07:08:09");
  TDateTime Back;
  ASSERT_TRUE(TryParseISODateTime("2024-03-05T07:08:09", Back));
  EXPECT_EQ(DateTimeToSQL(Back), "2024-03-05 07:08:09");
  EXPECT_FALSE(TryParseISODateTime("2024-03-05 07:08:09", Back));
  EXPECT_FALSE(TryParseISODate("2024-13-05", Back));
  EXPECT_FALSE(TryParseISOTime("24:00:00", Back));
}

// The text forms are the decoded parts as printf's "%04d-%02d-%02d" and
// "%02d:%02d:%02d" write them, over days from before year 1 to past year
// 9999 (negative and five-digit years) and times that round to the next
// day.
TEST(DateTimeTest, TextFormsAreThePrintfFormsOfTheDecodedParts) {
  const double Fractions[] = {0, 0.25, 0.5, 0.999999999, 0.99999999, 1.0 / 86400000, 0.123456789};
  char Expected[64];
  for (double Day = -800000; Day <= 3000000; Day += 997.3) {
    for (double Fraction : Fractions) {
      for (TDateTime Value : {Day + Fraction, Day - Fraction}) {
        int Y, M, D, H, N, S, Ms;
        DecodeDate(Value, Y, M, D);
        DecodeTime(Value, H, N, S, Ms);
        std::snprintf(Expected, sizeof Expected, "%04d-%02d-%02d", Y, M, D);
        const std::string Date = Expected;
        ASSERT_EQ(FormatISODate(Value), Date) << Value;
        std::snprintf(Expected, sizeof Expected, "%02d:%02d:%02d", H, N, S);
        const std::string Time = Expected;
        ASSERT_EQ(FormatISOTime(Value), Time) << Value;
        ASSERT_EQ(FormatISODateTime(Value), Date + "T" + Time) << Value;
        ASSERT_EQ(DateTimeToSQL(Value), Date + " " + Time) << Value;
        char Buffer[ISOTextCapacity];
        ASSERT_EQ(std::string(Buffer, WriteISODateTime(Buffer, Value)), Date + "T" + Time);
      }
    }
  }
}

TEST(DateTimeTest, LenientDatabaseReading) {
  struct Case {
    const char *Text;
    const char *Expected; // as written back, "" for 0
  } Cases[] = {
      {"2024-03-05 14:07:09", "2024-03-05 14:07:09"},
      {"2024-03-05", "2024-03-05 00:00:00"},
      {"2024/03/05", "2024-03-05 00:00:00"},
      {"2024-3-5", ""},
      {"2024-03-05 14:07:09.250", ""},
      {"2024-13-05", ""},
      {"", ""},
  };
  for (const Case &C : Cases) {
    TDateTime V = SQLToDateTime(C.Text);
    EXPECT_EQ(V == 0 ? std::string() : DateTimeToSQL(V), C.Expected) << C.Text;
  }
  TDateTime T = SQLToTime("14:07:09.250");
  int H, N, S, Ms;
  DecodeTime(T, H, N, S, Ms);
  EXPECT_EQ(Ms, 250);
  EXPECT_EQ(SQLToTime("14:60:00"), 0);
}

TEST(DateTimeTest, ClockCanBeReplaced) {
  SetNowFunction([] { return EncodeDateTime(2030, 1, 2, 3, 4, 5); });
  EXPECT_EQ(FormatISODateTime(Now()), "2030-01-02T03:04:05");
  SetNowFunction(nullptr);
  EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

// Whole seconds between are whole: the part below a second is dropped, so
// 60.5 s is 60 and does not pass a "more than 60 seconds" test.
TEST(DateTimeTest, SecondsBetweenDropsThePartBelowASecond) {
  const TDateTime Base = EncodeDateTime(2026, 3, 14, 14, 0, 5);
  struct TCase {
    TDateTime B;
    long long Expected;
  } const Cases[] = {
      {EncodeDateTime(2026, 3, 14, 14, 1, 5, 500), 60},
      {EncodeDateTime(2026, 3, 14, 14, 1, 4, 999), 59},
      {EncodeDateTime(2026, 3, 14, 14, 1, 40), 95}, // not 94 from 94.99999999
      {EncodeDateTime(2026, 3, 15, 14, 0, 5), 86400},
      {Base, 0},
      {EncodeDateTime(2026, 3, 14, 13, 59, 4, 500), -60},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(SecondsBetween(Base, C.B), C.Expected) << FormatISODateTime(C.B);
}

TEST(DateTimeTest, MonotonicClockCanBeReplacedAndOnlyGoesOn) {
  const long long First = MonotonicMSecs();
  const long long Second = MonotonicMSecs();
  EXPECT_GE(Second, First);
  SetMonotonicFunction([]() -> long long { return 123456; });
  EXPECT_EQ(MonotonicMSecs(), 123456);
  SetMonotonicFunction(nullptr);
  EXPECT_GE(MonotonicMSecs(), Second);
  EXPECT_EQ(MonotonicSecondsBetween(1000, 61500), 60);
  EXPECT_EQ(MonotonicSecondsBetween(1000, 1999), 0);
}

// The local time follows the zone's rules: at the fall-back the same hour
// comes twice, so times of day can go back while time goes on.
TEST(DateTimeTest, LocalDateTimeFollowsTheZonesClockChanges) {
  // 2024-10-27 00:50 UTC is 02:50 summer time; 01:10 UTC is 02:10 winter time.
  const long long FirstPass = 1729990200, SecondPass = FirstPass + 1200;
  {
    TScopedEnv Zone("TZ", "Europe/Berlin");
    tzset();
    EXPECT_EQ(FormatISODateTime(LocalDateTimeOf(FirstPass)), "2024-10-27T02:50:00");
    EXPECT_EQ(FormatISODateTime(LocalDateTimeOf(SecondPass, 250)), "2024-10-27T02:10:00");
    EXPECT_EQ(SecondsBetween(LocalDateTimeOf(FirstPass), LocalDateTimeOf(SecondPass)), -2400);
  }
  tzset();
}

// Seconds past 2^31 (2038-01-19 03:14:08 UTC) are times like any other, in
// the 32-bit build too.
TEST(DateTimeTest, LocalTimesPast2038) {
  {
    TScopedEnv Zone("TZ", "UTC");
    tzset();
    EXPECT_EQ(FormatISODateTime(LocalDateTimeOf(2147483648LL)), "2038-01-19T03:14:08");
    EXPECT_EQ(FormatISODateTime(LocalDateTimeOf(4102444799LL)), "2099-12-31T23:59:59");
    EXPECT_EQ(SecondsBetween(LocalDateTimeOf(2147483647LL), LocalDateTimeOf(4102444800LL)),
              4102444800LL - 2147483647LL);
    EXPECT_EQ(UnixSecondsOf(LocalDateTimeOf(4102444799LL)), 4102444799.0);
  }
  tzset();
}

// A local date and time back to seconds since 1970 by the zone's rules, on
// either side of a clock change, with its milliseconds.
TEST(DateTimeTest, UnixSecondsOfALocalTimeFollowTheZone) {
  {
    TScopedEnv Zone("TZ", "Europe/Berlin");
    tzset();
    // Winter time (UTC+1) and summer time (UTC+2).
    EXPECT_EQ(UnixSecondsOf(EncodeDateTime(2024, 3, 9, 8, 0, 0)), 1709967600.0);
    EXPECT_EQ(UnixSecondsOf(EncodeDateTime(2024, 7, 1, 12, 30, 5, 250)), 1719829805.25);
    for (long long Moment : {1709967600LL, 1719829805LL, 1735689599LL})
      EXPECT_EQ(UnixSecondsOf(LocalDateTimeOf(Moment)), static_cast<double>(Moment)) << Moment;
  }
  tzset();
}

// Before 1899-12-30 the day count is negative and the time of day counts away
// from zero; a date-time built from its parts must read back as written.
TEST(DateTimeTest, DateTimesBeforeTheEpochKeepTheirTime) {
  const char *const Cases[] = {"1899-12-29T06:00:00", "1012-03-05T07:08:09",
                               "0001-01-01T23:59:59", "1899-12-30T18:00:00"};
  for (const char *ISO : Cases) {
    TDateTime Value;
    ASSERT_TRUE(TryParseISODateTime(ISO, Value)) << ISO;
    EXPECT_EQ(FormatISODateTime(Value), ISO);
    std::string SQL = ISO;
    SQL[10] = ' ';
    EXPECT_EQ(DateTimeToSQL(SQLToDateTime(SQL)), SQL);
  }
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0), -1.25);
  EXPECT_EQ(FormatISODateTime(EncodeDateTime(1012, 3, 5, 7, 8, 9)), "1012-03-05T07:08:09");
}

TEST(DateTimeTest, RegionalTextIsShortDateAndLongTimeOfTheLocale) {
  const TDateTime Value = EncodeDateTime(2026, 3, 14, 14, 0, 5);
  // "%x %X" of the C locale; a locale that is not installed falls back to it.
  EXPECT_EQ(FormatRegionalDateTime(Value, "C"), "03/14/26 14:00:05");
  EXPECT_EQ(FormatRegionalDateTime(Value, "xx_NOWHERE.UTF-8"), "03/14/26 14:00:05");
  EXPECT_EQ(FormatRegionalDateTime(EncodeDateTime(1999, 12, 31, 23, 59, 59), "C.UTF-8"),
            "12/31/99 23:59:59");
}

TEST(DateTimeTest, RegionalTextFollowsAnInstalledLocale) {
  // A German locale compiled for this test alone, found through LOCPATH.
  TTempDir Dir;
  if (RunCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", Dir.File("de_DE.UTF-8")}) != 0)
    GTEST_SKIP() << "localedef cannot build de_DE here (package locales)";
  TScopedEnv LocPath("LOCPATH", Dir.Path());
  EXPECT_EQ(FormatRegionalDateTime(EncodeDateTime(2026, 3, 14, 14, 0, 5), "de_DE.UTF-8"),
            "14.03.2026 14:00:05");
}
