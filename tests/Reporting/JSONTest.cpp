/*
 * Checks the JSON report writer and the TJsonWriter container writer. Report runs a
 * TJSONReportWriter through ReportBytes; Document, InTables and OneRow wrap expected lines in the
 * root object, its tables array and a single table, leaving off the last line end because the
 * writer ends the document without one. Written drives a bare TJsonWriter over an in-memory
 * stream, so tests see exactly what each container call writes even with containers left open.
 * Headings become keys in lower case with spaces turned to hyphens, rows become objects in
 * records, a total becomes summary, and values that read as 64-bit integers are written as
 * numbers.
 */
#include "Reporting/JSON.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class JSONTest : public ::testing::Test {
protected:
  static std::string Report(const std::function<void(TJSONReportWriter &)> &Body,
                            bool Finish = true) {
    return ReportBytes<TJSONReportWriter>(Body, Finish);
  }

  // Lines with their indentation, joined by CR LF, with no line end after
  // the last: a JSON document as the writer ends it.
  static std::string Document(const TIndentedLines &Lines) {
    std::string Text = IndentedLines(Lines);
    // Drops the CR LF that IndentedLines puts after the last line.
    return Text.substr(0, Text.size() - 2);
  }

  // A document whose "tables" array holds the lines Tables.
  static std::string InTables(TIndentedLines Tables) {
    Tables.insert(Tables.begin(), {{0, "{"}, {1, "\"tables\": ["}});
    Tables.insert(Tables.end(), {{1, "]"}, {0, "}"}});
    return Document(Tables);
  }

  // A document of one table without id or caption, with one row holding
  // the lines Members.
  static std::string OneRow(TIndentedLines Members) {
    Members.insert(Members.begin(), {{2, "{"}, {3, "\"records\": ["}, {4, "{"}});
    Members.insert(Members.end(), {{4, "}"}, {3, "]"}, {2, "}"}});
    return InTables(Members);
  }

  // The bytes that Body writes with a bare container writer.
  static std::string Written(const std::function<void(TJsonWriter &)> &Body) {
    // An empty Refused text refuses nothing, so this stream only collects bytes.
    TRefusingStream Stream("");
    TJsonWriter W(Stream, TEncoding::UTF8());
    Body(W);
    return Stream.Bytes();
  }
};

TEST_F(JSONTest, WorkedShape) {
  std::string Expected = Document({{0, "{"},
                                   {1, "\"tables\": ["},
                                   {2, "{"},
                                   {3, "\"id\": \"downtime\","},
                                   {3, "\"caption\": \"Downtime Data\","},
                                   {3, "\"records\": ["},
                                   {4, "{"},
                                   {5, "\"date/time\": \"12/10/2026 4:05 PM\","},
                                   {5, "\"duration\": 42"},
                                   {4, "},"},
                                   {4, "{"},
                                   {5, "\"date/time\": \"12/10/2026 5:10 PM\","},
                                   {5, "\"duration\": 7"},
                                   {4, "}"},
                                   {3, "]"},
                                   {2, "}"},
                                   {1, "]"},
                                   {0, "}"}});
  EXPECT_EQ(Report([](TJSONReportWriter &W) { WriteDowntimeSample(W); }), Expected);
  // Without Finish, destroying the writer closes the records, the table, the tables array and the
  // root object the same way.
  EXPECT_EQ(Report([](TJSONReportWriter &W) { WriteDowntimeSample(W); }, false), Expected);
}

TEST_F(JSONTest, TotalBecomesTheSummary) {
  std::string File = Report([](TJSONReportWriter &W) { WriteDowntimeSample(W, true); });
  // The records array takes a comma because summary follows it in the same table object; the
  // summary keys come from the headings.
  std::string Summary = Document({{4, "}"},
                                  {3, "],"},
                                  {3, "\"summary\": {"},
                                  {4, "\"date/time\": \"Total\","},
                                  {4, "\"duration\": 49"},
                                  {3, "}"},
                                  {2, "}"},
                                  {1, "]"},
                                  {0, "}"}});
  EXPECT_EQ(File.substr(File.size() - Summary.size()), Summary);
}

TEST_F(JSONTest, ValueForms) {
  struct Case {
    std::string Value, Written;
  } Cases[] = {
      {"42", "42"},
      {"-3", "-3"},
      {"007", "7"},
      {"+5", "5"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "\"18446744073709551616\""},
      {"-9223372036854775809", "\"-9223372036854775809\""},
      {"0.50", "\"0.50\""},
      {"", "\"\""},
      {"-", "\"-\""},
      {" 5", "\" 5\""},
      {"0x10", "\"0x10\""},
      {"12/10/2026 4:05 PM", "\"12/10/2026 4:05 PM\""},
      {"say \"hi\" \\ /", "\"say \\\"hi\\\" \\\\ /\""},
      {"a\nb\tc\r\b\f", "\"a\\nb\\tc\\r\\b\\f\""},
      {std::string("\x00\x01\x1F", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\xC3\xBC\xE2\x82\xAC", "\"\xC3\xBC\xE2\x82\xAC\""},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Written([&](TJsonWriter &W) {
                W.OpenObject("");
                W.WriteValue("k", C.Value);
              }),
              "{\r\n \"k\": " + C.Written)
        << C.Value;
  }
}

TEST_F(JSONTest, KeysAreEscapedToo) {
  EXPECT_EQ(Written([](TJsonWriter &W) {
              W.OpenObject("a\"b");
              W.WriteValue("c\\d", "x");
            }),
            "\"a\\\"b\": {\r\n \"c\\\\d\": \"x\"");
}

TEST_F(JSONTest, ContainerErrorsWriteNothing) {
  struct Case {
    const char *Situation;
    std::function<void(TJsonWriter &)> Setup, Action;
    const char *Message;
  } Cases[] = {
      {"array in array", [](TJsonWriter &W) { W.OpenArray(""); },
       [](TJsonWriter &W) { W.OpenArray("x"); }, "Arrays can only contain objects"},
      {"close with nothing open", [](TJsonWriter &) {}, [](TJsonWriter &W) { W.CloseCurrent(); },
       "No open array or object to close"},
      {"value with nothing open", [](TJsonWriter &) {},
       [](TJsonWriter &W) { W.WriteValue("k", "v"); }, "No open container to write a value."},
      {"value in array", [](TJsonWriter &W) { W.OpenArray("a"); },
       [](TJsonWriter &W) { W.WriteValue("k", "v"); },
       "Values can only be written within an object."},
  };
  for (const Case &C : Cases) {
    TRefusingStream Stream("");
    TJsonWriter W(Stream, TEncoding::UTF8());
    // The stream bytes and GetStackPos are taken after Setup and compared after the failing
    // Action, so each check must raise before it writes or pushes anything.
    C.Setup(W);
    std::string Before = Stream.Bytes();
    int Depth = W.GetStackPos();
    EXPECT_EQ(MessageOf<Exception>([&] { C.Action(W); }), C.Message) << C.Situation;
    EXPECT_EQ(Stream.Bytes(), Before) << C.Situation;
    EXPECT_EQ(W.GetStackPos(), Depth) << C.Situation;
  }
}

TEST_F(JSONTest, KeysAreWrittenAsAsked) {
  EXPECT_EQ(Written([](TJsonWriter &W) {
              W.OpenArray("");
              W.OpenObject("inside");
              // An object inside an array still gets the key it was opened with; CloseAll then
              // writes an empty line for the empty object and closes every open container, inner
              // first.
              W.CloseAll();
            }),
            "[\r\n \"inside\": {\r\n\r\n }\r\n]");
}

TEST_F(JSONTest, EmptyIdAndCaptionAreLeftOutAndIntegerIdIsANumber) {
  EXPECT_EQ(Report([](TJSONReportWriter &W) {
              // Empty id and caption are left out, an id that reads as an integer is written as a
              // number like a value, and each empty records array still holds one empty line.
              W.NewGroup("", "");
              W.EndGroup();
              W.NewGroup("7", "");
              W.EndGroup();
            }),
            InTables({{2, "{"},
                      {3, "\"records\": ["},
                      {0, ""},
                      {3, "]"},
                      {2, "},"},
                      {2, "{"},
                      {3, "\"id\": 7,"},
                      {3, "\"records\": ["},
                      {0, ""},
                      {3, "]"},
                      {2, "}"}}));
}

TEST_F(JSONTest, RowWithoutValues) {
  EXPECT_EQ(Report([](TJSONReportWriter &W) {
              W.NewGroup("", "");
              W.AddHeadings({"Avg Jitter"});
              W.NewRow();
              // A row with no values is an object holding just an empty line.
              W.EndRow();
              W.EndGroup();
            }),
            OneRow({{0, ""}}));
}

TEST_F(JSONTest, FreeingInsideARowClosesEverything) {
  EXPECT_EQ(Report(
                [](TJSONReportWriter &W) {
                  W.NewGroup("", "");
                  W.AddHeadings({"Avg Jitter", "B"});
                  W.NewRow();
                  // Only one of two values is given before the writer is freed; the heading
                  // without a value is left out of the row.
                  W.AddValue("1");
                },
                false),
            OneRow({{5, "\"avg-jitter\": 1"}}));
}

TEST_F(JSONTest, ValueErrorsOfTheReportWriter) {
  EXPECT_EQ(Report([](TJSONReportWriter &W) {
              W.NewGroup("", "");
              W.AddHeadings({"A"});
              // Before NewRow no object is open, so the container rule refuses the value; after
              // it, with one heading, the second value's index 1 is out of bounds and nothing of
              // it is written.
              EXPECT_EQ(MessageOf<Exception>([&] { W.AddValue("1"); }),
                        "Values can only be written within an object.");
              W.NewRow();
              W.AddValue("1");
              EXPECT_EQ(MessageOf<EListError>([&] { W.AddValue("2"); }),
                        "List index out of bounds (1)");
              W.EndRow();
              W.EndGroup();
            }),
            OneRow({{5, "\"a\": 1"}}));
}
