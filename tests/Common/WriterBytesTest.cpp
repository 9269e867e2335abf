// The command writer's bytes for every kind of value, as recorded from the
// DOM-built writer: texts that need escaping, line breaks of every form,
// white space, characters beyond ASCII, the ends of every integer range,
// floats in both forms, dates and times at and beyond the usual range,
// nested and empty elements, and a failed reply's message.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "Common/XMLWriter.h"

namespace {

// Writes each kind of value through one writer in a fixed order; the test below compares the whole
// result with one recorded string, so adding, removing or reordering a call here means changing
// that string too.
void WriteEveryKind(TCommandWriter &W) {
  // The recorded bytes show how these come out: each line break, whether LF, CRLF, a lone CR or LF
  // followed by CR (two breaks), is written as CRLF; texts that are empty or only white space
  // become an empty element; leading and trailing spaces, the tab and 0x7F stay; ampersand and
  // angle brackets are escaped but quotes are not.
  const char *Texts[] = {
      "plain",
      "a&b<c>d\"e'f",
      "&amp; ]]> <!-- -->",
      "line1\nline2\r\nline3\rline4\n\rline6",
      "\r\n",
      " \t \r\n ",
      "",
      "  lead and trail  ",
      "tab\there\x7F",
      "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
      "ends with CR\r",
  };
  {
    // A scope closes, when it ends, the nodes opened after it was made: here List closes texts and
    // each Item closes its own item.
    TNodeScope List(W);
    W.OpenNode("texts");
    for (const char *Text : Texts) {
      TNodeScope Item(W);
      W.OpenNode("item");
      W.WriteString("s", Text);
    }
  }
  W.WriteBoolean("yes", true);
  W.WriteBoolean("no", false);
  // The ends of the 32-bit range are written in plain decimal, as are the 64-bit and unsigned ends
  // below.
  for (int32_t I :
       {0, -1, 42, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()})
    W.WriteInteger("i", I);
  W.WriteInt64("i64", std::numeric_limits<int64_t>::min());
  W.WriteInt64("i64", std::numeric_limits<int64_t>::max());
  W.WriteCardinal("u32", 0);
  W.WriteCardinal("u32", std::numeric_limits<uint32_t>::max());
  W.WriteUInt64("u64", std::numeric_limits<uint64_t>::max());
  // As recorded, a float keeps at most 15 significant digits: 123456789012345678 becomes
  // 1.23456789012346E17, 0.1 + 0.2 becomes 0.3 and 99999.999999999999 rounds to 100000. Negative
  // zero is written 0, 1e-5 stays plain as 0.00001 while 1.5e-7 and 1e15 use an E exponent, and
  // NaN and the infinities are NAN, INF and -INF.
  const double Floats[] = {0.0,
                           -0.0,
                           12.5,
                           3.0,
                           0.25,
                           -2.5,
                           1.5e-7,
                           1e-5,
                           1e15,
                           123456789012345678.0,
                           0.1 + 0.2,
                           99999.999999999999,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_MIN,
                           double(NAN),
                           double(INFINITY),
                           -double(INFINITY)};
  for (double F : Floats)
    W.WriteFloat("f", F);
  // Day 0 is written 1899-12-30. As recorded, 0.999999999 comes out as 1899-12-31 00:00:00 while
  // 45000.99999999 stays at 23:59:59 of its day; -1.25 is 1899-12-29 06:00:00, so the fraction
  // counts forward from the whole day; -700000.75 gives the year -017 and 3000000.5 the five-digit
  // year 10113. The two 02:30 times are written as given.
  const TDateTime Days[] = {0,
                            EncodeDate(2024, 3, 31),
                            EncodeDateTime(2024, 3, 31, 2, 30, 0),
                            EncodeDateTime(2024, 10, 27, 2, 30, 0),
                            EncodeDate(1, 1, 1),
                            EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
                            45000.99999999,
                            0.999999999,
                            0.5,
                            -1.25,
                            -700000.75,
                            3000000.5};
  {
    TNodeScope List(W);
    W.OpenNode("dates");
    for (TDateTime Day : Days) {
      TNodeScope Item(W);
      W.OpenNode("item");
      // Date, time and combined forms all come from the same value, so each item checks that the
      // three agree.
      W.WriteDate("d", Day);
      W.WriteTime("t", Day);
      W.WriteDateTime("dt", Day);
    }
  }
  {
    // A scope that opens a node and writes nothing into it yields a self-closing empty element.
    TNodeScope Empty(W);
    W.OpenNode("empty");
  }
  {
    // One scope closes all three nodes opened after it, innermost first.
    TNodeScope Outer(W);
    W.OpenNode("a");
    W.OpenNode("b");
    W.OpenNode("c");
    W.WriteInteger("n", 1);
  }
  // This second a has no scope; the recorded bytes close it before the command and status
  // elements, which sit directly under root.
  W.OpenNode("a");
  W.WriteString("s", "second a");
  W.SetCommand(TXMLCommand::XmlGetAlerts);
  W.SetStatus(false);
  // The message goes inside status after its value, escaped like other texts, with its LF written
  // as CRLF and the quotes left as they are.
  W.SetMessage("bad <thing> & \"quoted\"\nnext line");
}

} // namespace

TEST(WriterBytesTest, EveryKindOfValueIsWrittenByteForByteAsRecorded) {
  std::string Stream;
  // The writer fills Stream; the expected string starts with three fixed bytes before the root
  // element.
  TCommandWriter Writer(Stream);
  WriteEveryKind(Writer);
  Writer.Finish();
  Writer.Close();
  EXPECT_EQ(Stream,
            "\xEF\xBB\xBF"
            "<root><texts><item><s>plain</s></item><item><s>a&amp;b&lt;c&gt;d\"e'f</s></item>"
            "<item><s>&amp;amp; ]]&gt; &lt;!-- --&gt;</s></item><item>"
            "<s>line1\r\nline2\r\nline3\r\nline4\r\n\r\nline6</s></item><item><s/></item><item><s/>"
            "</item><item><s/></item><item><s>  lead and trail  </s></item><item>"
            "<s>tab\there\x7F</s></item><item><s>p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80 "
            "\xEF\xBF\xBD \xF4\x8F\xBF\xBF</s></item><item>"
            "<s>ends with CR\r\n</s></item></texts><yes>1</yes><no>0</no><i>0</i><i>-1</i>"
            "<i>42</i><i>2147483647</i><i>-2147483648</i><i64>-9223372036854775808</i64>"
            "<i64>9223372036854775807</i64><u32>0</u32><u32>4294967295</u32>"
            "<u64>18446744073709551615</u64><f>0</f><f>0</f><f>12.5</f><f>3</f><f>0.25</f>"
            "<f>-2.5</f><f>1.5E-7</f><f>0.00001</f><f>1E15</f><f>1.23456789012346E17</f>"
            "<f>0.3</f><f>100000</f><f>1.79769313486231E308</f><f>-1.79769313486231E308</f>"
            "<f>2.2250738585072E-308</f><f>NAN</f><f>INF</f><f>-INF</f><dates><item>"
            "<d>1899-12-30</d><t>00:00:00</t><dt>1899-12-30T00:00:00</dt></item><item>"
            "<d>2024-03-31</d><t>00:00:00</t><dt>2024-03-31T00:00:00</dt></item><item>"
            "<d>2024-03-31</d><t>02:30:00</t><dt>2024-03-31T02:30:00</dt></item><item>"
            "<d>2024-10-27</d><t>02:30:00</t><dt>2024-10-27T02:30:00</dt></item><item>"
            "<d>0001-01-01</d><t>00:00:00</t><dt>0001-01-01T00:00:00</dt></item><item>"
            "<d>9999-12-31</d><t>23:59:59</t><dt>9999-12-31T23:59:59</dt></item><item>"
            "<d>2023-03-15</d><t>23:59:59</t><dt>2023-03-15T23:59:59</dt></item><item>"
            "<d>1899-12-31</d><t>00:00:00</t><dt>1899-12-31T00:00:00</dt></item><item>"
            "<d>1899-12-30</d><t>12:00:00</t><dt>1899-12-30T12:00:00</dt></item><item>"
            "<d>1899-12-29</d><t>06:00:00</t><dt>1899-12-29T06:00:00</dt></item><item>"
            "<d>-017-06-18</d><t>18:00:00</t><dt>-017-06-18T18:00:00</dt></item><item>"
            "<d>10113-09-19</d><t>12:00:00</t><dt>10113-09-19T12:00:00</dt></item></dates>"
            "<empty/><a><b><c><n>1</n></c></b></a><a><s>second a</s></a>"
            "<command>XmlGetAlerts</command><status><value>0</value>"
            "<message>bad &lt;thing&gt; &amp; \"quoted\"\r\nnext line</message></status></root>");
}

// Of several texts XML cannot carry, the writer names a NUL first wherever
// it is, else the first such text in the document's order; the stream is
// left as it was.
TEST(WriterBytesTest, FirstUnwritableTextIsNamedAsRecorded) {
  // Each case spreads texts over the first element at root, the second inside list and the
  // message, and names the element the error must report.
  struct Case {
    std::string First, Second, Message;
    const char *Expected;
  } Cases[] = {
      {"ok\x01", "\xFF", "", "The text of element \"first\" holds character U+0001"},
      {"\xC3", "a\x02", "", "The text of element \"first\" holds a truncated UTF-8 sequence"},
      {"fine", "\xE2\x82z", "", "The text of element \"second\" holds byte 0xE2 that is not UTF-8"},
      {"\x01", std::string("n\0l", 3), "", "The text of element \"second\" holds character U+0000"},
      {"fine", "also fine", "\xEF\xBF\xBE",
       "The text of element \"message\" holds character U+FFFE"},
      {"fine", "\xED\xA0\x80", "\x01",
       "The text of element \"second\" holds an invalid UTF-8 sequence"},
      {"fine", "\xF4\x90\x80\x80", std::string("\0", 1),
       "The text of element \"message\" holds character U+0000"},
  };
  for (const Case &C : Cases) {
    // Stream starts non-empty so the check at the end shows that a failed Finish writes nothing at
    // all, not even the valid elements before the bad text.
    std::string Stream = "kept";
    TCommandWriter Writer(Stream);
    // In the fourth case first holds U+0001 yet second is named because its NUL wins; in the last
    // case the message's NUL wins over second's bad sequence, though that comes earlier.
    Writer.WriteString("first", C.First);
    {
      TNodeScope Scope(Writer);
      Writer.OpenNode("list");
      Writer.WriteString("second", C.Second);
    }
    Writer.SetMessage(C.Message);
    try {
      Writer.Finish();
      // Reaching here means Finish returned normally, which is a failure; the stream is printed to
      // show what was saved.
      ADD_FAILURE() << "saved " << Stream;
    } catch (const EStreamError &E) {
      // Every case's message ends with the same suffix after the specific complaint.
      EXPECT_EQ(E.Message(), std::string(C.Expected) + ", which XML cannot carry");
    }
    EXPECT_EQ(Stream, "kept");
  }
}
