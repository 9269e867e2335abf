// Prometheus's text exposition format as the metrics page writes it:
// values that read back as the same double, spelled as Prometheus parses
// them, and the escapes of HELP texts and label values.
#include "Core/Exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

TEST(ExpositionTest, NumbersAreWrittenAsPrometheusReadsThem) {
  struct TCase {
    double Value;
    const char *Text;
  } const Cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-7, "-7"},
      {1e6, "1000000"}, // counters and byte counts as integers, not "1e+06"
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"}, // 2^53: the shortest form, which is plain
      {1e22, "1e+22"},
      {0.1, "0.1"},
      {0.030123, "0.030123"},
      {1.5e-7, "1.5e-07"},
      {1797154832.61, "1797154832.61"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(ExpositionNumber(C.Value), C.Text) << C.Text;
}

// Any finite value reads back bit for bit: a round trip seconds figure or a
// jitter keeps every digit of its fraction.
TEST(ExpositionTest, EveryFiniteValueReadsBackAsTheSameDouble) {
  const double Values[] = {0.1 + 0.2,     1.0 / 3,           8.150000000000001e-07,
                           1e300,         -2.5e-300,         std::numeric_limits<double>::min(),
                           6.02214076e23, 0.080123456789012, std::numeric_limits<double>::max()};
  for (double Value : Values) {
    const std::string Text = ExpositionNumber(Value);
    const double Back = std::strtod(Text.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&Back, &Value, sizeof Value), 0) << Text;
  }
}

TEST(ExpositionTest, HelpTextsAndLabelValuesAreEscaped) {
  // A HELP text escapes the backslash and the line break; a label value
  // the double quote as well.
  EXPECT_EQ(EscapeHelp("a \\ b\nc \"d\""), "a \\\\ b\\nc \"d\"");
  EXPECT_EQ(EscapeLabelValue("a \\ b\nc \"d\""), "a \\\\ b\\nc \\\"d\\\"");
  EXPECT_EQ(EscapeLabelValue("1.2.3 build 4"), "1.2.3 build 4");
  EXPECT_EQ(EscapeLabelValue(""), "");
}

TEST(ExpositionTest, FamiliesHaveTheirHelpAndTypeBeforeTheirSamples) {
  TExposition Page;
  Page.Single("tarvole_outages_total", "Outages stored.", TExposition::TType::Counter, 3);
  Page.Family("tarvole_build_info", "Line one\nline two \\ end.", TExposition::TType::Gauge);
  Page.Sample("tarvole_build_info", 1, {{"version", "1.0 \"x\""}, {"width", "64"}});
  EXPECT_EQ(Page.Text(), "# HELP tarvole_outages_total Outages stored.\n"
                         "# TYPE tarvole_outages_total counter\n"
                         "tarvole_outages_total 3\n"
                         "# HELP tarvole_build_info Line one\\nline two \\\\ end.\n"
                         "# TYPE tarvole_build_info gauge\n"
                         "tarvole_build_info{version=\"1.0 \\\"x\\\"\",width=\"64\"} 1\n");
  EXPECT_STREQ(ExpositionContentType, "text/plain; version=0.0.4; charset=utf-8");
}
