/*
 * Checks that the XML report writer turns groups, headings, rows and values into one fixed,
 * indented document. The expected document is a root element that holds one table per group, a
 * records element per table, and one record per row, with each value in an element named after its
 * heading. Each test drives the writer through a lambda and compares the whole output, or its end,
 * with lines built from Head, IndentedLines and Tail. The cases cover escaping, a totals row
 * written as a summary, the naming rule for headings, refused values, and calls that do not
 * balance.
 */
#include "Reporting/XML.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class XMLTest : public ::testing::Test {
protected:
  // Runs Body on a fresh writer and returns the bytes it wrote, with Finish passed on to
  // ReportBytes.
  static std::string Report(const std::function<void(TXMLReportWriter &)> &Body,
                            bool Finish = true) {
    return ReportBytes<TXMLReportWriter>(Body, Finish);
  }

  // Every expected document opens with the XML declaration and the root element, both at indent 0.
  static std::string Head() {
    return IndentedLines({{0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}, {0, "<root>"}});
  }
  static std::string Tail() { return IndentedLines({{0, "</root>"}}); }
};

// The group's id becomes the table's id attribute and its title becomes the caption, and each row
// becomes one record whose elements are named from the headings ("Date/Time" becomes date-time).
TEST_F(XMLTest, WorkedShape) {
  std::string Expected = Head() +
                         IndentedLines({{1, "<table id=\"downtime\">"},
                                        {2, "<caption>Downtime Data</caption>"},
                                        {2, "<records>"},
                                        {3, "<record>"},
                                        {4, "<date-time>12/10/2026 4:05 PM</date-time>"},
                                        {4, "<duration>42</duration>"},
                                        {3, "</record>"},
                                        {3, "<record>"},
                                        {4, "<date-time>12/10/2026 5:10 PM</date-time>"},
                                        {4, "<duration>7</duration>"},
                                        {3, "</record>"},
                                        {2, "</records>"},
                                        {1, "</table>"}}) +
                         Tail();
  EXPECT_EQ(Report([](TXMLReportWriter &W) { WriteDowntimeSample(W); }), Expected);
  // Without Finish the bytes must be the same, closing root included.
  EXPECT_EQ(Report([](TXMLReportWriter &W) { WriteDowntimeSample(W); }, false), Expected);
}

// With the total flag, the totals row goes after the closed records element, in a summary with the
// same element names; 49 is the sum of the two rows, 42 + 7.
TEST_F(XMLTest, TotalBecomesTheSummary) {
  std::string File = Report([](TXMLReportWriter &W) { WriteDowntimeSample(W, true); });
  std::string Summary = IndentedLines({{3, "</record>"},
                                       {2, "</records>"},
                                       {2, "<summary>"},
                                       {3, "<date-time>Total</date-time>"},
                                       {3, "<duration>49</duration>"},
                                       {2, "</summary>"},
                                       {1, "</table>"}}) +
                        Tail();
  // Only the end of the file is compared, because everything before the summary is already pinned
  // by WorkedShape.
  EXPECT_EQ(File.substr(File.size() - Summary.size()), Summary);
}

// Lower-case letters stay as they are, and each character that cannot be part of an XML name
// becomes one '-'. A name whose first character cannot start a name gets a '_' in front, and an
// empty heading becomes "_". For example, "5 ×" gives '_', then '5', then '-' for the space and a
// single '-' for the two-byte ×, so the rule works per character and not per byte. Non-ASCII
// letters such as Ü are kept unchanged.
TEST_F(XMLTest, ElementNames) {
  struct Case {
    std::string Heading, Name;
  } Cases[] = {
      {"Date/Time", "date-time"},
      {"Avg Ping", "avg-ping"},
      {"Duration", "duration"},
      {"Avg Download", "avg-download"},
      {"Avg Upload", "avg-upload"},
      {"Max Download", "max-download"},
      {"Max Upload", "max-upload"},
      {"Loss (%)", "loss----"},
      {"a:b", "a-b"},
      {"1st", "_1st"},
      {"-x", "_-x"},
      {"", "_"},
      {"\xC3\x9C"
       "ber",
       "\xC3\x9C"
       "ber"},
      {"5 \xC3\x97", "_5--"}, // U+00D7 is no name character
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  // The heading is streamed into the failure message so that a failing case can be named.
  for (const Case &C : Cases)
    EXPECT_EQ(TXMLReportWriter::ElementName(C.Heading), C.Name) << C.Heading;
}

// An empty id and caption give a bare table element with no caption, and the records element is
// written even when there are no rows.
TEST_F(XMLTest, TableWithoutRowsHasEmptyRecords) {
  EXPECT_EQ(
      Report([](TXMLReportWriter &W) {
        W.NewGroup("", "");
        W.AddHeadings({"A"});
        W.EndGroup();
      }),
      Head() +
          IndentedLines({{1, "<table>"}, {2, "<records>"}, {2, "</records>"}, {1, "</table>"}}) +
          Tail());
}

// EndGroup with a row still open must close the record first. The id attribute and the value are
// escaped: & becomes &amp;, < becomes &lt; and > becomes &gt;.
TEST_F(XMLTest, EndGroupClosesAnOpenRecord) {
  EXPECT_EQ(Report([](TXMLReportWriter &W) {
              W.NewGroup("a&b", "");
              W.AddHeadings({"A"});
              W.NewRow();
              W.AddValue("<&>");
              W.EndGroup();
            }),
            Head() +
                IndentedLines({{1, "<table id=\"a&amp;b\">"},
                               {2, "<records>"},
                               {3, "<record>"},
                               {4, "<a>&lt;&amp;&gt;</a>"},
                               {3, "</record>"},
                               {2, "</records>"},
                               {1, "</table>"}}) +
                Tail());
}

// Groups that follow each other become sibling tables under the one root, and a caption appears
// only where a title was given.
TEST_F(XMLTest, TwoTablesInTheRoot) {
  EXPECT_EQ(Report([](TXMLReportWriter &W) {
              W.NewGroup("a", "A");
              W.EndGroup();
              W.NewGroup("b", "");
              W.EndGroup();
            }),
            Head() +
                IndentedLines({{1, "<table id=\"a\">"},
                               {2, "<caption>A</caption>"},
                               {2, "<records>"},
                               {2, "</records>"},
                               {1, "</table>"},
                               {1, "<table id=\"b\">"},
                               {2, "<records>"},
                               {2, "</records>"},
                               {1, "</table>"}}) +
                Tail());
}

// AddValue past the last heading throws EListError naming the column index: 0 while there are no
// headings, 1 for the second value under one heading. A refused value leaves no trace in the
// output.
TEST_F(XMLTest, ValueBeyondTheHeadingsIsRefused) {
  EXPECT_EQ(
      Report([](TXMLReportWriter &W) {
        W.NewGroup("", "");
        W.NewRow();
        EXPECT_EQ(MessageOf<EListError>([&] { W.AddValue("x"); }), "List index out of bounds (0)");
        W.AddHeadings({"A"});
        W.AddValue("1");
        EXPECT_EQ(MessageOf<EListError>([&] { W.AddValue("2"); }), "List index out of bounds (1)");
        W.EndRow();
        W.NewRow(); // short row: accepted
        W.EndRow();
        W.EndGroup();
      }),
      Head() +
          IndentedLines({{1, "<table>"},
                         {2, "<records>"},
                         {3, "<record>"},
                         {4, "<a>1</a>"},
                         {3, "</record>"},
                         {3, "<record>"},
                         {3, "</record>"},
                         {2, "</records>"},
                         {1, "</table>"}}) +
          Tail());
}

// A NewRow with no EndRow before it opens a record nested in the open one. The column position
// carries on, so the second value lands in b, not a.
TEST_F(XMLTest, NewRowKeepsTheColumnCount) {
  EXPECT_EQ(Report([](TXMLReportWriter &W) {
              W.NewGroup("", "");
              W.AddHeadings({"A", "B"});
              W.NewRow();
              W.AddValue("1");
              W.NewRow();
              W.AddValue("2");
              W.EndGroup();
            }),
            Head() +
                IndentedLines({{1, "<table>"},
                               {2, "<records>"},
                               {3, "<record>"},
                               {4, "<a>1</a>"},
                               {4, "<record>"},
                               {5, "<b>2</b>"},
                               {4, "</record>"},
                               {3, "</record>"},
                               {2, "</records>"},
                               {1, "</table>"}}) +
                Tail());
}

// A surplus EndGroup at the root level writes nothing. The EndRow after it ends the document, so
// exactly one closing root is expected, and an EndTotal with nothing left open then throws
// EListError.
TEST_F(XMLTest, EndGroupNeverClosesTheRootButEndRowDoes) {
  EXPECT_EQ(
      Report([](TXMLReportWriter &W) {
        W.NewGroup("", "");
        W.EndGroup();
        W.EndGroup();
        W.EndRow();
        EXPECT_EQ(MessageOf<EListError>([&] { W.EndTotal(); }),
                  "Unbalanced stack or queue operation");
      }),
      Head() +
          IndentedLines({{1, "<table>"}, {2, "<records>"}, {2, "</records>"}, {1, "</table>"}}) +
          Tail());
}
