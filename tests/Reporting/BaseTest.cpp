/*
 * Checks the stream writers behind the report formats byte for byte: the byte-order-mark writer,
 * the line writer that converts text to its encoding, and the tag writer that indents, escapes and
 * closes its stack of open tags. Written runs a body against a file stream in a temp dir and
 * returns the file's bytes, and IndentedLines builds the expected tag layout. TRecordingWriter
 * captures what reaches the virtual AddValue to test the integer overloads, and the last test
 * drives each format into a full disk.
 */
#include "Reporting/Base.h"

#include "ReportTestKit.h"
#include "Reporting/CSV.h"
#include "Reporting/HTML.h"
#include "Reporting/JSON.h"
#include "Reporting/TXT.h"
#include "Reporting/XML.h"

#include <gtest/gtest.h>

#include <memory>

class BaseTest : public ::testing::Test {
protected:
  // The bytes that Body writes into a new file.
  std::string Written(const std::function<void(TOutputStream &)> &Body) {
    std::string Path = Dir.File("out");
    TFileStream Stream(Path);
    Body(Stream);
    // The stream is closed before the file is read back, so the comparison sees everything the
    // stream wrote.
    Stream.Close();
    return ReadFileBytes(Path);
  }

  TTempDir Dir;
};

// The mark is written only at position 0 and only for UTF-8: after one byte, or for Latin-1,
// nothing is added.
TEST_F(BaseTest, ByteOrderMarkOnlyAtTheStart) {
  EXPECT_EQ(Written([](TOutputStream &S) { TBOMStreamWriter W(S, TEncoding::UTF8()); }),
            "\xEF\xBB\xBF");
  EXPECT_EQ(Written([](TOutputStream &S) {
              S.Write("x", 1);
              TBOMStreamWriter W(S, TEncoding::UTF8());
            }),
            "x");
  EXPECT_EQ(Written([](TOutputStream &S) {
              TEncoding Latin1("ISO-8859-1");
              TBOMStreamWriter W(S, Latin1);
            }),
            "");
}

// Write("") adds nothing, and each WriteLine ends with CR LF, so the calls give "\r\n", "a",
// "b\r\n" and a bare "\r\n".
TEST_F(BaseTest, WriteAndWriteLine) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TStreamWriter W(S, TEncoding::UTF8());
              W.Write("");
              EXPECT_EQ(S.Position(), 0);
              W.WriteLine("");
              W.Write("a");
              W.WriteLine("b");
              W.WriteLine();
            }),
            "\r\na"
            "b\r\n\r\n");
}

// Text arrives as UTF-8 and is converted to the writer's encoding; a character that encoding
// cannot hold comes out as '?'.
TEST_F(BaseTest, WriterEncodesItsText) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TEncoding Latin1("ISO-8859-1");
              TStreamWriter W(S, Latin1);
              W.WriteLine("\xC3\xBC\xE2\x82\xAC");
            }),
            "\xFC?\r\n");
}

// AddText writes one whole line at the current depth: at depth 3 it is three spaces of indent plus
// the escaped element and CR LF, as the Position difference shows. Empty text still gets both
// tags, and the three open tags close when W is destroyed.
TEST_F(BaseTest, OneLineElementIsEscapedAndIndented) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TTagStreamWriter W(S, TEncoding::UTF8());
              W.OpenTag("a");
              W.OpenTag("b");
              W.OpenTag("c");
              size_t Before = S.Position();
              W.AddText("td", "R&D <5>");
              EXPECT_EQ(S.Position() - Before,
                        std::string("   <td>R&amp;D &lt;5&gt;</td>\r\n").size());
              W.AddText("td", "", "class=\"x\"");
              EXPECT_EQ(W.GetStackPos(), 3);
            }),
            IndentedLines({{0, "<a>"},
                           {1, "<b>"},
                           {2, "<c>"},
                           {3, "<td>R&amp;D &lt;5&gt;</td>"},
                           {3, "<td class=\"x\"></td>"},
                           {2, "</c>"},
                           {1, "</b>"},
                           {0, "</a>"}}));
}

// An element opened and closed with nothing inside still puts its end tag on its own line, at the
// opening tag's indent.
TEST_F(BaseTest, NestedTagsStandBelowEachOther) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TTagStreamWriter W(S, TEncoding::UTF8());
              W.OpenTag("table");
              W.OpenTag("tr");
              W.CloseTag();
              W.CloseTag();
            }),
            IndentedLines({{0, "<table>"}, {1, "<tr>"}, {1, "</tr>"}, {0, "</table>"}}));
}

// AddClosedTag writes a single tag without pushing it, so after title the depth is 2, not 3.
TEST_F(BaseTest, ClosedTagKeepsTheDepth) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TTagStreamWriter W(S, TEncoding::UTF8());
              W.OpenTag("head");
              W.AddClosedTag("meta", "charset=\"UTF-8\"");
              W.OpenTag("title");
              EXPECT_EQ(W.GetStackPos(), 2);
            }),
            IndentedLines({{0, "<head>"},
                           {1, "<meta charset=\"UTF-8\">"},
                           {1, "<title>"},
                           {1, "</title>"},
                           {0, "</head>"}}));
}

// Destroying the writer closes what is still open, innermost first.
TEST_F(BaseTest, FreeingClosesOpenTagsInnermostFirst) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              auto W = std::make_unique<TTagStreamWriter>(S, TEncoding::UTF8());
              W->OpenTag("html");
              W->OpenTag("body");
              W.reset();
            }),
            IndentedLines({{0, "<html>"}, {1, "<body>"}, {1, "</body>"}, {0, "</html>"}}));
}

// CloseTag on an empty stack raises EListError before writing anything.
TEST_F(BaseTest, ClosingWithNothingOpenRaisesAndWritesNothing) {
  EXPECT_EQ(Written([](TOutputStream &S) {
              TTagStreamWriter W(S, TEncoding::UTF8());
              EXPECT_EQ(MessageOf<EListError>([&] { W.CloseTag(); }),
                        "Unbalanced stack or queue operation");
            }),
            "");
}

// Only the five markup characters are replaced; tabs, line breaks, '/' and non-ASCII bytes pass
// unchanged.
TEST_F(BaseTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(TTagStreamWriter::EscapeText("\"&'<>\t\r\n/\xC3\xBC"),
            "&quot;&amp;&apos;&lt;&gt;\t\r\n/\xC3\xBC");
}

// The stream refuses the text, so AddText raises EOSError, yet both the start and end tags reach
// the stream.
TEST_F(BaseTest, EndTagFollowsATextThatFailed) {
  TRefusingStream Stream("secret");
  TTagStreamWriter W(Stream, TEncoding::UTF8());
  EXPECT_THROW(W.AddText("td", "secret"), EOSError);
  EXPECT_EQ(Stream.Bytes(), "<td></td>\r\n");
}

// Records the texts that reach the virtual AddValue.
class TRecordingWriter : public TReportWriter {
public:
  using TReportWriter::AddValue;
  // The other overrides do nothing, so only what reaches AddValue is observed.
  void NewGroup(const std::string &, const std::string &) override {}
  void EndGroup() override {}
  void NewRow() override {}
  void EndRow() override {}
  void NewTotal() override {}
  void EndTotal() override {}
  void AddHeadings(const std::vector<std::string> &) override {}
  void AddValue(const std::string &Value) override { Values.push_back(Value); }
  bool WriteHumanReadable() override { return false; }
  void Finish() override {}
  std::vector<std::string> Values;
};

// The 32- and 64-bit overloads pass their values as decimal text, down to zero and INT64_MAX.
TEST_F(BaseTest, NumbersPassAsDecimalText) {
  TRecordingWriter W;
  W.AddValue(int32_t(-5));
  W.AddValue(int32_t(0));
  W.AddValue(int64_t(-9000000000));
  W.AddValue(int64_t(INT64_MAX));
  EXPECT_EQ(W.Values, (std::vector<std::string>{"-5", "0", "-9000000000", "9223372036854775807"}));
}

// What a Qt caller holds goes in without a cast: qint64 is long long, which
// is not int64_t here; unsigned and short types take the same path.
TEST_F(BaseTest, EveryIntegerTypePassesAsDecimalText) {
  TRecordingWriter W;
  W.AddValue(-7LL);
  W.AddValue(static_cast<long long>(INT64_MIN));
  W.AddValue(uint64_t(UINT64_MAX));
  W.AddValue(42U);
  W.AddValue(short(-3));
  W.AddValue(int(12));
  EXPECT_EQ(W.Values, (std::vector<std::string>{"-7", "-9223372036854775808",
                                                "18446744073709551615", "42", "-3", "12"}));
}

// CSV, XML and JSON ask for the machine form; TXT and HTML for the human-readable one.
TEST_F(BaseTest, WritersAskForTheirForm) {
  TFileStream Stream(Dir.File("out"));
  EXPECT_FALSE(TCSVReportWriter(Stream).WriteHumanReadable());
  EXPECT_TRUE(TTextReportWriter(Stream).WriteHumanReadable());
  EXPECT_TRUE(THTMLReportWriter(Stream).WriteHumanReadable());
  EXPECT_FALSE(TXMLReportWriter(Stream).WriteHumanReadable());
  EXPECT_FALSE(TJSONReportWriter(Stream).WriteHumanReadable());
}

// Every format, over a disk that is full: the report must not pass for
// written. Finish raises, and so does the stream's Close after a writer that
// was only destroyed.
TEST_F(BaseTest, FullDiskIsReportedByEveryFormat) {
  using TFactory = std::function<std::unique_ptr<TReportWriter>(TOutputStream &)>;
  struct Case {
    const char *Format;
    TFactory Create;
  } Cases[] = {
      {"CSV", [](TOutputStream &S) { return std::make_unique<TCSVReportWriter>(S); }},
      {"TXT", [](TOutputStream &S) { return std::make_unique<TTextReportWriter>(S); }},
      {"HTML", [](TOutputStream &S) { return std::make_unique<THTMLReportWriter>(S); }},
      {"XML", [](TOutputStream &S) { return std::make_unique<TXMLReportWriter>(S); }},
      {"JSON", [](TOutputStream &S) { return std::make_unique<TJSONReportWriter>(S); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    {
      // On Linux /dev/full opens normally but fails every write for lack of space.
      TFileStream Stream("/dev/full");
      std::unique_ptr<TReportWriter> Writer = C.Create(Stream);
      WriteDowntimeSample(*Writer);
      // Finish raises, and after the writer is destroyed the stream's Close raises again, so the
      // failure is not lost.
      EXPECT_THROW(Writer->Finish(), EOSError);
      Writer.reset();
      EXPECT_THROW(Stream.Close(), EOSError);
    }
    {
      TFileStream Stream("/dev/full");
      std::unique_ptr<TReportWriter> Writer = C.Create(Stream);
      WriteDowntimeSample(*Writer);
      // Destroying a writer without Finish must not throw; the full disk surfaces at Close
      // instead.
      EXPECT_NO_THROW(Writer.reset());
      EXPECT_THROW(Stream.Close(), EOSError);
    }
  }
}
