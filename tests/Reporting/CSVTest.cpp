/*
 * Checks the CSV report writer by running it over a real file and comparing the bytes it leaves.
 * SetUp pins the global FormatSettings to a comma list separator and the ISO-8859-1 codeset, and
 * TearDown restores the saved copy, so each test may change them freely. RowLine builds a
 * one-group table, checks its heading line and returns only what follows, so the quoting and
 * separator tests compare a single data line.
 */
#include "Reporting/CSV.h"

#include "Common/Locale.h"
#include "ReportTestKit.h"

#include <gtest/gtest.h>

class CSVTest : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = FormatSettings;
    FormatSettings.ListSeparator = ",";
    FormatSettings.Codeset = "ISO-8859-1";
  }
  void TearDown() override { FormatSettings = Saved; }

  static std::string Report(const std::function<void(TCSVReportWriter &)> &Body) {
    return ReportBytes<TCSVReportWriter>(Body);
  }

  // One row of Values in a table with Columns headings, as written.
  static std::string RowLine(int Columns, const std::vector<std::string> &Values) {
    // The expected heading line quotes each heading and joins them with the current separator, so
    // 3 columns with a comma give "A","A","A".
    std::string Expected = "\"A\"";
    for (int I = 1; I < Columns; ++I)
      Expected += FormatSettings.ListSeparator + "\"A\"";
    std::string File = Report([&](TCSVReportWriter &W) {
      W.NewGroup("t", "");
      W.AddHeadings(std::vector<std::string>(Columns, "A"));
      W.NewRow();
      for (const std::string &Value : Values)
        W.AddValue(Value);
      W.EndRow();
    });
    // The 2 counts the CR LF after the heading line; the returned text starts at the first row.
    EXPECT_EQ(File.substr(0, Expected.size() + 2), Expected + "\r\n");
    return File.substr(Expected.size() + 2);
  }

  TFormatSettings Saved;
};

TEST_F(CSVTest, WorkedShape) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) { WriteDowntimeSample(W); }),
            "Downtime Data\r\n"
            "\"Date/Time\",\"Duration\"\r\n"
            "\"12/10/2026 4:05 PM\",42\r\n"
            "\"12/10/2026 5:10 PM\",7\r\n"
            "\r\n");
}

TEST_F(CSVTest, TotalIsWrittenLikeARow) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) { WriteDowntimeSample(W, true); }),
            "Downtime Data\r\n"
            "\"Date/Time\",\"Duration\"\r\n"
            "\"12/10/2026 4:05 PM\",42\r\n"
            "\"12/10/2026 5:10 PM\",7\r\n"
            "Total,49\r\n"
            "\r\n");
}

TEST_F(CSVTest, UTF8LocaleStartsWithByteOrderMark) {
  FormatSettings.Codeset = "UTF-8";
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              W.NewGroup("t", "M\xC3\xBCnchen");
              W.AddHeadings({"A"});
            }),
            "\xEF\xBB\xBFM\xC3\xBCnchen\r\n\"A\"\r\n");
}

TEST_F(CSVTest, CharactersOutsideTheCharacterSetAreReplaced) {
  // Under the fixture's ISO-8859-1, text the set can hold becomes single bytes and the rest
  // becomes ?, in the caption, heading and value alike.
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              W.NewGroup("t", "Z\xC3\xBCrich \xE2\x82\xAC");
              W.AddHeadings({"\xE2\x82\xAC"});
              W.NewRow();
              W.AddValue("\xC3\xBC\xE2\x82\xAC");
              W.EndRow();
            }),
            "Z\xFCrich ?\r\n\"?\"\r\n\xFC?\r\n");
}

TEST_F(CSVTest, CellQuoting) {
  struct Case {
    const char *Separator;
    std::string Value, Written;
  } Cases[] = {
      {",", "42", "42"},
      {",", "a b", "\"a b\""},
      {",", "5\"", "\"5\"\"\""},
      {",", "", ""},
      {";", "0,50", "0,50"},
      {",", "a\tb", "a\tb"},
      // A separator or a line break inside a value would split it for every
      // reader, so such a value is quoted as well.
      {",", "0,50", "\"0,50\""},
      {";", "a;b", "\"a;b\""},
      {",", "a\r\nb", "\"a\r\nb\""},
      {",", "a\nb", "\"a\nb\""},
  };
  for (const Case &C : Cases) {
    // The separator is set before each case because quoting depends on it: 0,50 stays bare with ;
    // but is quoted with a comma.
    FormatSettings.ListSeparator = C.Separator;
    EXPECT_EQ(RowLine(1, {C.Value}), C.Written + "\r\n") << C.Value;
  }
}

TEST_F(CSVTest, HeadingsAreAlwaysQuoted) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              W.NewGroup("ping", "Ping Data");
              W.AddHeadings({"Loss", "Say \"hi\""});
            }),
            "Ping Data\r\n\"Loss\",\"Say \"\"hi\"\"\"\r\n");
}

TEST_F(CSVTest, NoHeadingsGiveAnEmptyLine) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({});
            }),
            "T\r\n\r\n");
}

TEST_F(CSVTest, ShortRowEndsWithASeparator) {
  // Three values under five headings: the row stops after one trailing separator instead of
  // filling the two missing cells.
  EXPECT_EQ(RowLine(5, {"a", "b", "c"}), "a,b,c,\r\n");
}

TEST_F(CSVTest, CaptionIsNeverQuoted) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) { W.NewGroup("t", "a,b \"c\""); }), "a,b \"c\"\r\n");
}

TEST_F(CSVTest, CaptionLines) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              // The expected bytes show the first group's empty caption writing nothing, while the
              // second group's empty caption adds an empty line after the one EndGroup wrote.
              W.NewGroup("first", "");
              W.AddHeadings({"A"});
              W.NewRow();
              W.AddValue("1");
              W.EndRow();
              W.EndGroup();
              W.NewGroup("second", "");
              W.AddHeadings({"B"});
              W.EndGroup();
            }),
            "\"A\"\r\n1\r\n\r\n\r\n\"B\"\r\n\r\n");
}

TEST_F(CSVTest, ExtraValueIsWrittenThenFailsTheAssertion) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              W.NewGroup("t", "");
              W.AddHeadings({"A"});
              W.NewRow();
              W.AddValue("1");
              // No heading is left for the second value, yet the expected file shows it written
              // right after the 1, before the assertion raises.
              EXPECT_EQ(MessageOf<EAssertionFailed>([&] { W.AddValue("2"); }),
                        "Assertion failure (Reporting.CSV, line 98)");
              W.EndRow();
            }),
            "\"A\"\r\n12\r\n");
}

TEST_F(CSVTest, ValueBeforeHeadingsFailsTheAssertion) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              try {
                // With no group open the value is still written before the assertion fails, so the
                // file holds only x.
                W.AddValue("x");
                ADD_FAILURE() << "no assertion";
              } catch (const EAssertionFailed &E) {
                EXPECT_EQ(E.Module(), "Reporting.CSV");
                EXPECT_EQ(E.Line(), 98);
              }
            }),
            "x");
}

TEST_F(CSVTest, EndCallsAlwaysEndALine) {
  EXPECT_EQ(Report([](TCSVReportWriter &W) {
              // Nothing is open; the three CR LF pairs come from the three End calls, so NewRow
              // and NewTotal write nothing here.
              W.EndRow();
              W.EndTotal();
              W.EndGroup();
              W.NewRow();
              W.NewTotal();
            }),
            "\r\n\r\n\r\n");
}

TEST_F(CSVTest, SeparatorComesFromTheLocale) {
  FormatSettings.ListSeparator = ";";
  EXPECT_EQ(RowLine(3, {"1", "0,5", "x"}), "1;0,5;x\r\n");
}
