/*
 * Checks the HTML report writer: each test builds a report through ReportBytes, or over a
 * TRefusingStream when a write must fail, and compares it with Head, the table lines and Tail. The
 * document title comes from the global HTMLTitle, which SetUp fills and TearDown clears. The
 * writer writes the head while it is constructed and the closing lines on Finish or when
 * destroyed, closing whatever elements are still open. Too many End calls, a failing write and
 * freeing in the middle of a row are each checked for how the document ends.
 */
#include "Reporting/HTML.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class HTMLTest : public ::testing::Test {
protected:
  void SetUp() override { HTMLTitle = "Downtime Data"; }
  void TearDown() override { HTMLTitle.clear(); }

  // With Finish false the closing lines come only from the writer's destructor inside ReportBytes.
  static std::string Report(const std::function<void(THTMLReportWriter &)> &Body,
                            bool Finish = true) {
    return ReportBytes<THTMLReportWriter>(Body, Finish);
  }

  // Lines 1 to 11 of every document, with Title.
  static std::string Head(const std::string &Title) {
    // Indents follow the writer's output exactly: the style lines after the first start at column
    // zero.
    return IndentedLines({{0, "<!DOCTYPE html>"},
                          {0, "<html>"},
                          {1, "<head>"},
                          {2, "<meta charset=\"UTF-8\">"},
                          {2, "<title>" + Title + "</title>"},
                          {2, "<style>th { background-color: gold; }"},
                          {0, "td { background-color: lightyellow; padding: 10px; }"},
                          {0, ".sum {font-weight: bold; }"},
                          {0, "table { border-spacing: 2px; }</style>"},
                          {1, "</head>"},
                          {1, "<body>"}});
  }
  static std::string Tail() { return IndentedLines({{1, "</body>"}, {0, "</html>"}}); }
};

TEST_F(HTMLTest, WorkedShape) {
  std::string Expected = Head("Downtime Data") +
                         IndentedLines({{2, "<table id=\"downtime\">"},
                                        {3, "<caption>Downtime Data</caption>"},
                                        {3, "<tr>"},
                                        {4, "<th>Date/Time</th>"},
                                        {4, "<th>Duration</th>"},
                                        {3, "</tr>"},
                                        {3, "<tr>"},
                                        {4, "<td>12/10/2026 4:05 PM</td>"},
                                        {4, "<td>42</td>"},
                                        {3, "</tr>"},
                                        {3, "<tr>"},
                                        {4, "<td>12/10/2026 5:10 PM</td>"},
                                        {4, "<td>7</td>"},
                                        {3, "</tr>"},
                                        {2, "</table>"}}) +
                         Tail();
  // Closing lines come from Finish or, without it, from freeing the writer.
  EXPECT_EQ(Report([](THTMLReportWriter &W) { WriteDowntimeSample(W); }), Expected);
  EXPECT_EQ(Report([](THTMLReportWriter &W) { WriteDowntimeSample(W); }, false), Expected);
}

TEST_F(HTMLTest, TotalRowIsMarked) {
  std::string File = Report([](THTMLReportWriter &W) { WriteDowntimeSample(W, true); });
  std::string Total = IndentedLines({{3, "</tr>"},
                                     {3, "<tr class=\"sum\">"},
                                     {4, "<td>Total</td>"},
                                     {4, "<td>49</td>"},
                                     {3, "</tr>"},
                                     {2, "</table>"}}) +
                      Tail();
  // Only the end is compared: the total row follows the last data row and carries class sum, which
  // the .sum rule in Head makes bold.
  EXPECT_EQ(File.substr(File.size() - Total.size()), Total);
}

TEST_F(HTMLTest, TitleAndCellsAreEscaped) {
  // Title, id and cell text are all escaped; in the title &, <, >, the double and the single quote
  // each become an entity, as the expected Head shows.
  HTMLTitle = "R&D <\"'>";
  EXPECT_EQ(Report([](THTMLReportWriter &W) {
              W.NewGroup("a\"b", "");
              // The row and table are left open here; Finish in ReportBytes closes them.
              W.NewRow();
              W.AddValue("R&D");
            }),
            Head("R&amp;D &lt;&quot;&apos;&gt;") +
                IndentedLines({{2, "<table id=\"a&quot;b\">"},
                               {3, "<tr>"},
                               {4, "<td>R&amp;D</td>"},
                               {3, "</tr>"},
                               {2, "</table>"}}) +
                Tail());
}

TEST_F(HTMLTest, EmptyTitleIdAndCaption) {
  HTMLTitle.clear();
  EXPECT_EQ(Report([](THTMLReportWriter &W) {
              // An empty id drops the id attribute and an empty caption writes no caption element.
              W.NewGroup("", "");
              W.EndGroup();
            }),
            Head("") + IndentedLines({{2, "<table>"}, {2, "</table>"}}) + Tail());
}

TEST_F(HTMLTest, TwoTablesInTheBody) {
  EXPECT_EQ(Report([](THTMLReportWriter &W) {
              W.NewGroup("a", "");
              W.EndGroup();
              W.NewGroup("b", "");
              W.EndGroup();
            }),
            Head("Downtime Data") +
                IndentedLines({{2, "<table id=\"a\">"},
                               {2, "</table>"},
                               {2, "<table id=\"b\">"},
                               {2, "</table>"}}) +
                Tail());
}

TEST_F(HTMLTest, FreeingInsideARowClosesEverything) {
  EXPECT_EQ(
      Report(
          [](THTMLReportWriter &W) {
            W.NewGroup("a", "");
            // Freeing the writer with a row and a table open writes their closing tags, inner
            // first, before the body and html ends.
            W.NewRow();
          },
          false),
      Head("Downtime Data") +
          IndentedLines({{2, "<table id=\"a\">"}, {3, "<tr>"}, {3, "</tr>"}, {2, "</table>"}}) +
          Tail());
}

TEST_F(HTMLTest, TooManyEndCallsCloseTheDocumentThenRaise) {
  EXPECT_EQ(Report([](THTMLReportWriter &W) {
              // The End calls together ask to close more than is open: the expected bytes still
              // end with the body and html closing lines, and EndGroup raises the list error.
              W.EndRow();
              W.EndTotal();
              EXPECT_EQ(MessageOf<EListError>([&] { W.EndGroup(); }),
                        "Unbalanced stack or queue operation");
            }),
            Head("Downtime Data") + Tail());
}

TEST_F(HTMLTest, RowsAndHeadingsAreNotCounted) {
  EXPECT_EQ(Report([](THTMLReportWriter &W) {
              W.NewGroup("a", "");
              W.AddHeadings({"A"});
              // An empty heading list still writes an empty row, and two values under one heading
              // are both written: this writer checks no counts.
              W.AddHeadings({});
              W.NewRow();
              W.AddValue("1");
              W.AddValue("2");
              W.EndRow();
              W.EndGroup();
            }),
            Head("Downtime Data") +
                IndentedLines({{2, "<table id=\"a\">"},
                               {3, "<tr>"},
                               {4, "<th>A</th>"},
                               {3, "</tr>"},
                               {3, "<tr>"},
                               {3, "</tr>"},
                               {3, "<tr>"},
                               {4, "<td>1</td>"},
                               {4, "<td>2</td>"},
                               {3, "</tr>"},
                               {2, "</table>"}}) +
                Tail());
}

TEST_F(HTMLTest, FailedHeadingStillClosesTheHeadingRow) {
  // The stream refuses any write containing Secret, so the second heading fails in the middle of
  // the row.
  TRefusingStream Stream("Secret");
  {
    THTMLReportWriter W(Stream);
    W.NewGroup("", "");
    // The expected bytes show the second cell's tags written around the refused text, the third
    // heading never written and the heading row closed before the exception leaves AddHeadings.
    EXPECT_THROW(W.AddHeadings({"A", "Secret", "C"}), EOSError);
    EXPECT_NO_THROW(W.EndGroup()); // the table, the row being closed already
    W.Finish();
  }
  EXPECT_EQ(Stream.Bytes(), Head("Downtime Data") +
                                IndentedLines({{2, "<table>"},
                                               {3, "<tr>"},
                                               {4, "<th>A</th>"},
                                               {4, "<th></th>"},
                                               {3, "</tr>"},
                                               {2, "</table>"}}) +
                                Tail());
}

TEST_F(HTMLTest, FailedHeadStillClosesTheHead) {
  HTMLTitle = "Secret";
  TRefusingStream Stream("Secret");
  // The title text fails during construction; the writer still closes head and html, and nothing
  // of the style or body is written.
  EXPECT_THROW(THTMLReportWriter W(Stream), EOSError);
  EXPECT_EQ(Stream.Bytes(), IndentedLines({{0, "<!DOCTYPE html>"},
                                           {0, "<html>"},
                                           {1, "<head>"},
                                           {2, "<meta charset=\"UTF-8\">"},
                                           {2, "<title></title>"},
                                           {1, "</head>"},
                                           {0, "</html>"}}));
}
