/*
 * Checks the plain-text report writer, which starts every file with the UTF-8 byte order mark and
 * lays each table out in columns. The caption line is written when the group opens; headings and
 * cells are held until EndGroup, which sizes each column to its widest entry in UTF-16 code units
 * and writes the headings, a rule of = under each, and the rows, all right-aligned and one space
 * apart. A table never ended is dropped, and one with a short row fails at EndGroup without
 * writing anything.
 */
#include "Reporting/TXT.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class TXTTest : public ::testing::Test {
protected:
  static std::string Report(const std::function<void(TTextReportWriter &)> &Body,
                            bool Finish = true) {
    return ReportBytes<TTextReportWriter>(Body, Finish);
  }

  static void Row(TTextReportWriter &W, const std::vector<std::string> &Values) {
    W.NewRow();
    for (const std::string &Value : Values)
      W.AddValue(Value);
    W.EndRow();
  }

  static constexpr const char *BOM = "\xEF\xBB\xBF";
};

TEST_F(TXTTest, WorkedShape) {
  // The first column is as wide as the longer date text, the second as wide as Duration, 8, so 42
  // and 7 are padded on the left to 8.
  EXPECT_EQ(Report([](TTextReportWriter &W) { WriteDowntimeSample(W); }),
            std::string(BOM) + "Downtime Data\r\n"
                               "         Date/Time Duration\r\n"
                               "================== ========\r\n"
                               "12/10/2026 4:05 PM       42\r\n"
                               "12/10/2026 5:10 PM        7\r\n");
}

TEST_F(TXTTest, TotalIsLaidOutLikeARow) {
  EXPECT_EQ(Report([](TTextReportWriter &W) { WriteDowntimeSample(W, true); }),
            std::string(BOM) + "Downtime Data\r\n"
                               "         Date/Time Duration\r\n"
                               "================== ========\r\n"
                               "12/10/2026 4:05 PM       42\r\n"
                               "12/10/2026 5:10 PM        7\r\n"
                               "             Total       49\r\n");
}

TEST_F(TXTTest, HeadingsWithoutRows) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"Loss", "Avg Ping"});
              W.EndGroup();
            }),
            std::string(BOM) + "T\r\nLoss Avg Ping\r\n==== ========\r\n");
}

TEST_F(TXTTest, LongCellWidensItsColumn) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"A", "B"});
              // Heading B is 1 wide but cell 123 is 3, so B gets two leading spaces and its rule
              // three = signs.
              Row(W, {"x", "123"});
              W.EndGroup();
            }),
            std::string(BOM) + "T\r\nA   B\r\n= ===\r\nx 123\r\n");
}

TEST_F(TXTTest, WidthsCountUTF16CodeUnits) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"Rate"});
              Row(W, {"5 \xE2\x82\xAC"});           // 3 units in 5 bytes
              Row(W, {"\xF0\x9F\x98\x80\xC3\xBC"}); // 3 units in 6 bytes
              // Both cells measure 3 units against the 4 of Rate, so each gets one leading space
              // although their byte lengths differ.
              W.EndGroup();
            }),
            std::string(BOM) +
                "T\r\nRate\r\n====\r\n 5 \xE2\x82\xAC\r\n \xF0\x9F\x98\x80\xC3\xBC\r\n");
}

TEST_F(TXTTest, EveryTableBeginsWithItsCaptionLine) {
  // An empty caption still writes its empty line, and tables follow one another with no blank line
  // between.
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("a", "");
              W.AddHeadings({"A"});
              Row(W, {"1"});
              W.EndGroup();
              W.NewGroup("b", "Second");
              W.AddHeadings({"B"});
              Row(W, {"2"});
              W.EndGroup();
            }),
            std::string(BOM) + "\r\nA\r\n=\r\n1\r\nSecond\r\nB\r\n=\r\n2\r\n");
}

TEST_F(TXTTest, HeadingsAddedTwiceStandSideBySide) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"A"});
              // The second AddHeadings appends B and C after A, giving three columns.
              W.AddHeadings({"B", "C"});
              Row(W, {"1", "2", "3"});
              W.EndGroup();
            }),
            std::string(BOM) + "T\r\nA B C\r\n= = =\r\n1 2 3\r\n");
}

TEST_F(TXTTest, GroupWithoutHeadingsWritesOnlyItsCaption) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              // Without headings EndGroup writes no heading or rule line.
              W.EndGroup();
            }),
            std::string(BOM) + "T\r\n");
}

TEST_F(TXTTest, ExtraValueIsRefused) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"A"});
              W.NewRow();
              W.AddValue("1");
              // The second value has no column, so it is refused and not kept.
              EXPECT_EQ(MessageOf<EListError>([&] { W.AddValue("2"); }),
                        "List index out of bounds (1)");
              W.EndRow();
              W.EndGroup();
            }),
            std::string(BOM) + "T\r\nA\r\n=\r\n1\r\n");
}

TEST_F(TXTTest, ShortRowFailsAtEndGroupAndWritesNothingOfTheTable) {
  EXPECT_EQ(Report([](TTextReportWriter &W) {
              W.NewGroup("t", "T");
              W.AddHeadings({"A", "B", "C"});
              Row(W, {"1", "2", "3"});
              Row(W, {"4", "5"});
              // The short row is only found at EndGroup; the caption already written stays and
              // nothing else of the table is.
              EXPECT_EQ(MessageOf<EAssertionFailed>([&] { W.EndGroup(); }),
                        "Assertion failure (Reporting.TXT, line 145)");
              // The cells stay: the same table fails again.
              EXPECT_THROW(W.EndGroup(), EAssertionFailed);
            }),
            std::string(BOM) + "T\r\n");
}

TEST_F(TXTTest, UnendedTableIsDropped) {
  // With or without Finish, a group never ended leaves only its caption line.
  for (bool Finish : {true, false}) {
    EXPECT_EQ(Report(
                  [](TTextReportWriter &W) {
                    W.NewGroup("t", "T");
                    W.AddHeadings({"A"});
                    Row(W, {"1"});
                  },
                  Finish),
              std::string(BOM) + "T\r\n");
  }
}
