/*
 * Checks TEncoding, which turns UTF-8 text into the bytes of a named codeset, and UTF16Length.
 * UTF-8 keeps text unchanged and has a three-byte preamble; single-byte sets have no preamble and
 * write ? for what they cannot hold; an unknown set name throws at construction.
 */
#include "Reporting/Encoding.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class EncodingTest : public ::testing::Test {};

TEST_F(EncodingTest, UTF8KeepsTextAndHasAMark) {
  const TEncoding &UTF8 = TEncoding::UTF8();
  EXPECT_TRUE(UTF8.IsUTF8());
  EXPECT_EQ(UTF8.GetBytes("Z\xC3\xBCrich \xE2\x82\xAC"), "Z\xC3\xBCrich \xE2\x82\xAC");
  EXPECT_EQ(UTF8.Preamble(), "\xEF\xBB\xBF");
  // The codeset name without a hyphen is recognised as UTF-8 too.
  EXPECT_TRUE(TEncoding("utf8").IsUTF8());
}

TEST_F(EncodingTest, SingleByteSetsReplaceWhatTheyCannotHold) {
  struct Case {
    const char *Codeset;
    std::string Text, Expected;
  } Cases[] = {
      {"ISO-8859-1", "Z\xC3\xBCrich \xE2\x82\xAC 5", "Z\xFCrich ? 5"},
      {"ISO-8859-15", "Z\xC3\xBCrich \xE2\x82\xAC 5", "Z\xFCrich \xA4 5"},
      {"ANSI_X3.4-1968", "Z\xC3\xBCrich \xF0\x9F\x98\x80!", "Z?rich ?!"},
      // Bytes that are not UTF-8 are replaced one by one.
      {"ISO-8859-1",
       std::string("a\xFF"
                   "b\xC3",
                   4),
       "a?b?"},
      {"ISO-8859-1", std::string(3000, 'x') + "\xE2\x82\xAC", std::string(3000, 'x') + "?"},
  };
  for (const Case &C : Cases) {
    TEncoding Encoding(C.Codeset);
    EXPECT_FALSE(Encoding.IsUTF8());
    EXPECT_EQ(Encoding.Preamble(), "");
    EXPECT_EQ(Encoding.GetBytes(C.Text), C.Expected) << C.Codeset << " " << C.Text;
  }
}

TEST_F(EncodingTest, UnknownCharacterSetIsRefused) {
  EXPECT_THROW(TEncoding("NO-SUCH-SET"), Exception);
}

TEST_F(EncodingTest, UTF16LengthCountsCodeUnits) {
  struct Case {
    std::string Text;
    size_t Length;
  } Cases[] = {
      {"", 0}, {"Duration", 8}, {"\xC3\xBC", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2},
  };
  // Code units, not bytes: a four-byte sequence counts 2, the two- and three-byte ones count 1.
  for (const Case &C : Cases)
    EXPECT_EQ(UTF16Length(C.Text), C.Length) << C.Text;
}
