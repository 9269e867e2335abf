/*
 * Tests of the XML command streaming. TXMLWriter and TCommandWriter build a document for a
 * std::string and save it at Finish, and TCommandWriter appends the "command" and "status"
 * envelope after the payload. TXMLReader and TCommandReader parse the string's current content at
 * each Load. Elements are then found by name, with PushNode, OpenNode and PopNode to move into and
 * out of elements, and SelectChild or ForEachChild to walk lists. The tests pin the exact bytes
 * written, the documents refused with their messages, text-to-value conversions, size and abort
 * bounds, and that a writer or reader is usable again after a failure.
 */
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Common/SysUtils.h"
#include "Common/XMLText.h"

namespace {

// The writer puts these three bytes before "<root>", as the byte-exact request test shows.
const std::string Bom = "\xEF\xBB\xBF";

// A document as another program might send it: the byte-order mark and the
// given elements inside "root".
std::string Doc(const std::string &Payload) { return Bom + "<root>" + Payload + "</root>"; }

// The smallest envelope a command reader accepts: a known command and a "status" with value 1 and
// an empty message.
const std::string Envelope = "<command>XmlGetStatus</command><status><value>1</value>"
                             "<message/></status>";

// Text (ASCII and the C0 controls) as UTF-16LE with its byte-order mark.
std::string Utf16LE(const std::string &Text) {
  // Only one zero byte follows each character, so only characters below 0x80 are encoded
  // correctly. For example, "ab" becomes FF FE 61 00 62 00.
  std::string Result = "\xFF\xFE";
  for (char C : Text) {
    Result += C;
    Result += '\0';
  }
  return Result;
}

} // namespace

class StreamingTest : public ::testing::Test {
protected:
  // Loads Text into a fresh command reader; returns the message of the
  // exception it raised, or "" when it loaded.
  std::string LoadError(const std::string &Text) {
    // The reader reads the string it was given when Load runs, so this local copy keeps the text
    // alive for as long as Reader is used.
    std::string Stream = Text;
    TCommandReader Reader(Stream);
    return LoadFailure(Reader);
  }

  // Loads Reader; the message of the exception it raised, or "" when it
  // loaded.
  static std::string LoadFailure(TCommandReader &Reader) {
    // Catching the base Exception returns the message whatever kind of failure Load raised.
    try {
      Reader.Load();
    } catch (const Exception &E) {
      return E.Message();
    }
    return "";
  }

  // The message of the EConvertError that Read raises, or "" when none.
  static std::string ConvertError(const std::function<void()> &Read) {
    try {
      Read();
    } catch (const EConvertError &E) {
      return E.Message();
    }
    return "";
  }

  // Shared by a test's writer and reader. Reassigning it and calling Load again makes the same
  // reader parse the new text.
  std::string Stream;
};

TEST_F(StreamingTest, CommandNamesRoundTripInOneByte) {
  // The command enum fits in one byte. The loop requires every value below XMLCommandCount to have
  // a name that maps back to the same value.
  EXPECT_EQ(sizeof(TXMLCommand), 1u);
  EXPECT_STREQ(XMLCommandName(TXMLCommand::XmlInvalidCommand), "XmlInvalidCommand");
  EXPECT_STREQ(XMLCommandName(TXMLCommand::XmlGetStatus), "XmlGetStatus");
  EXPECT_STREQ(XMLCommandName(TXMLCommand::XmlReset), "XmlReset");
  for (int I = 0; I < XMLCommandCount; ++I) {
    TXMLCommand Command = static_cast<TXMLCommand>(I);
    EXPECT_EQ(XMLCommandFromName(XMLCommandName(Command)), Command) << I;
  }
}

// With only a command set, the status is written as 0 with an empty message. The payload is empty,
// so the envelope is the whole root.
TEST_F(StreamingTest, GetStatusRequestIsByteExact) {
  TCommandWriter Writer(Stream);
  Writer.SetCommand(TXMLCommand::XmlGetStatus);
  Writer.Finish();
  Writer.Close();
  EXPECT_EQ(Stream, "\xEF\xBB\xBF<root><command>XmlGetStatus</command>"
                    "<status><value>0</value><message/></status></root>");
}

TEST_F(StreamingTest, ReplyRoundTripsEnvelopeAndPayload) {
  {
    TCommandWriter Writer(Stream);
    // The payload is written in call order and the envelope is appended at Finish, so "version"
    // and the list precede "command" in the output.
    Writer.SetCommand(TXMLCommand::XmlSessionSetup);
    Writer.SetStatus(true);
    Writer.WriteString("version", "1.0.0");
    // PushNode saves the current position, OpenNode creates "settings" and moves into it, and
    // PopNode returns to the root so "nodename" is written beside "settings".
    Writer.PushNode();
    Writer.OpenNode("settings");
    Writer.WriteBoolean("speed", true);
    Writer.WriteInteger("interval", -60);
    Writer.PopNode();
    Writer.WriteString("nodename", "host");
    Writer.Finish();
    Writer.Close();
  }
  EXPECT_EQ(Stream, Doc("<version>1.0.0</version><settings><speed>1</speed>"
                        "<interval>-60</interval></settings><nodename>host</nodename>"
                        "<command>XmlSessionSetup</command><status><value>1</value>"
                        "<message/></status>"));

  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), TXMLCommand::XmlSessionSetup);
  EXPECT_TRUE(Reader.Status());
  EXPECT_EQ(Reader.Message(), "");
  // Reads go by name, so "nodename" is read before the list even though it was written after it.
  EXPECT_EQ(Reader.ReadString("version"), "1.0.0");
  EXPECT_EQ(Reader.ReadString("nodename"), "host");
  Reader.PushNode();
  Reader.OpenNode("settings");
  EXPECT_TRUE(Reader.ReadBoolean("speed"));
  EXPECT_EQ(Reader.ReadInteger("interval"), -60);
  Reader.PopNode();
  Reader.Close();
}

TEST_F(StreamingTest, FailedReplyCarriesMessage) {
  TCommandWriter Writer(Stream);
  Writer.SetCommand(TXMLCommand::XmlSetAlerts);
  // SetStatus is never called, so the reply carries status false together with the message.
  Writer.SetMessage("Database is locked");
  Writer.Finish();
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), TXMLCommand::XmlSetAlerts);
  EXPECT_FALSE(Reader.Status());
  EXPECT_EQ(Reader.Message(), "Database is locked");
}

TEST_F(StreamingTest, UnknownCommandNamesReadAsInvalid) {
  // The name must match exactly: a different case, a trailing space, an empty element or no
  // "command" element at all each read as XmlInvalidCommand without failing the load.
  const char *Payloads[] = {
      "<command>xmlgetstatus</command>",
      "<command>Foo</command>",
      "<command>XmlGetStatus </command>",
      "<command/>",
      "",
  };
  for (const char *Payload : Payloads) {
    std::string Request = Doc(std::string(Payload) + "<status><value>0</value><message/></status>");
    TCommandReader Reader(Request);
    Reader.Load();
    EXPECT_EQ(Reader.Command(), TXMLCommand::XmlInvalidCommand) << Payload;

    // The reply echoes what was read.
    std::string Reply;
    TCommandWriter Writer(Reply);
    // Writing the invalid value back produces its own name rather than the text that was read.
    Writer.SetCommand(Reader.Command());
    Writer.Finish();
    EXPECT_NE(Reply.find("<command>XmlInvalidCommand</command>"), std::string::npos);
  }
}

// The status value is read at Load: "1", "0" and "true" or "false" in any letter case are
// accepted, and a missing value reads as false. Any other text, including an empty one or "01",
// makes Load raise EConvertError.
TEST_F(StreamingTest, StatusValueTexts) {
  struct Case {
    const char *Status; // the content of "status"
    bool Expected;
    const char *Error; // "" when the document loads
  } Cases[] = {
      {"<value>1</value><message/>", true, ""},
      {"<value>0</value><message/>", false, ""},
      {"<value>TRUE</value><message/>", true, ""},
      {"<value>true</value><message/>", true, ""},
      {"<value>FaLsE</value><message/>", false, ""},
      {"<message>x</message>", false, ""},
      {"", false, ""},
      {"<value>yes</value><message/>", false, "\"yes\" is not a valid ISO boolean."},
      {"<value/><message/>", false, "\"\" is not a valid ISO boolean."},
      {"<value>2</value>", false, "\"2\" is not a valid ISO boolean."},
      {"<value>tru</value>", false, "\"tru\" is not a valid ISO boolean."},
      {"<value>01</value>", false, "\"01\" is not a valid ISO boolean."},
  };
  for (const Case &C : Cases) {
    std::string Request = Doc("<command>XmlRunTest</command><status>" + std::string(C.Status) +
                              "</status>");
    TCommandReader Reader(Request);
    // A non-empty expected error means Load itself must fail with exactly that message.
    if (*C.Error) {
      EXPECT_EQ(ConvertError([&] { Reader.Load(); }), C.Error) << C.Status;
    } else {
      Reader.Load();
      EXPECT_EQ(Reader.Status(), C.Expected) << C.Status;
      EXPECT_EQ(Reader.Command(), TXMLCommand::XmlRunTest);
    }
  }
}

TEST_F(StreamingTest, RefusedDocuments) {
  // The empty stream has its own message, while a stream with only a byte-order mark, blanks or a
  // comment counts as having no root. The names "root" and "status" are compared case-sensitively.
  struct Case {
    std::string Text;
    std::string Error;
  } Cases[] = {
      {"", "XML stream is empty"},
      {Bom, "Invalid root node"},
      {"   ", "Invalid root node"},
      {"<!-- nothing -->", "Invalid root node"},
      {Bom + "<Root>" + Envelope + "</Root>", "Invalid root node"},
      {Bom + "<other/>", "Invalid root node"},
      {Doc("<command>XmlGetStatus</command>"), "Node \"status\" is not found"},
      {Doc("<command>XmlGetStatus</command><Status><value>1</value></Status>"),
       "Node \"status\" is not found"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(LoadError(C.Text), C.Error) << C.Text;
}

TEST_F(StreamingTest, MalformedDocumentRaisesParseErrorAndReaderRecovers) {
  // The end tag of "root" is missing, so the parser fails with an EStreamError whose message gives
  // an offset.
  Stream = Bom + "<root><command>XmlGetStatus</command>";
  TCommandReader Reader(Stream);
  try {
    Reader.Load();
    FAIL() << "loaded a document without its end tag";
  } catch (const EStreamError &E) {
    EXPECT_NE(E.Message().find("offset"), std::string::npos) << E.Message();
  }
  // After the failed load the same reader takes a new text in Stream and reads it normally.
  Stream = Doc("<n>5</n>" + Envelope);
  Reader.Load();
  EXPECT_EQ(Reader.ReadInteger("n"), 5);
  Reader.Close();
}

TEST_F(StreamingTest, DocumentsThatAreNotWellFormedRaiseTheParseError) {
  // Each is refused with EStreamError whose message holds the second text.
  struct Case {
    std::string Text, Error;
  } Cases[] = {
      {Doc(Envelope) + "<root/>", "A second document element at offset"},
      {Doc(Envelope) + "<root>" + Envelope + "</root>", "A second document element"},
      {Doc(Envelope) + "<other/>", "A second document element"},
      {"junk" + Doc(Envelope), "Text outside the document element at offset"},
      {Bom + "x<root>" + Envelope + "</root>", "Text outside the document element"},
      {Doc(Envelope) + "junk", "Text outside the document element"},
      {Doc(Envelope) + "\n]]>\n", "Text outside the document element"},
      {Doc(Envelope) + "<![CDATA[x]]>", "Text outside the document element"},
      {Doc("<s>&foo;</s>" + Envelope), "Undefined entity \"&foo;\" in the text of element \"s\""},
      // The reader reads no document type declaration: its entities stay
      // undefined.
      {"<!DOCTYPE root [<!ENTITY foo \"x\">]><root><s>&foo;</s>" + Envelope + "</root>",
       "Undefined entity \"&foo;\""},
      {Doc("<s>a & b</s>" + Envelope), "Unescaped \"&\" in the text of element \"s\""},
      {Doc("<s>&amp</s>" + Envelope), "Unescaped \"&\""},
      {Doc("<s>&;</s>" + Envelope), "Unescaped \"&\""},
      {Doc("<s>&am p;</s>" + Envelope), "Unescaped \"&\""},
      {Doc("<s a=\"&#1;\">x</s>" + Envelope),
       "Invalid character reference \"&#1;\" in the attribute \"a\" of element \"s\""},
      {Bom + "<root a=\"&bad;\">" + Envelope + "</root>",
       "Undefined entity \"&bad;\" in the attribute \"a\" of element \"root\""},
      {Doc("<status><value>&#1;</value></status><command>XmlGetStatus</command>"),
       "Invalid character reference"},
  };
  // The table is copied into a vector so that the generated control, entity and reference cases
  // can be appended.
  std::vector<Case> All(std::begin(Cases), std::end(Cases));
  // Raw control characters XML forbids, outside the places that
  // RawControlCharactersInTextsAndAttributeValues covers: named by their
  // element where they are in a text or an attribute value, by their offset
  // elsewhere. NUL stops the parser, so it is found by offset.
  const std::string Control = "Invalid control character ";
  // Offsets count bytes from the start of the stream, the byte-order mark included. For "0x00 at
  // offset 13": 3 bytes of mark, 6 of "<root>" and 3 of "<s>" put "a" at 12 and the NUL at 13. In
  // the attribute case, '<s a="' takes 6 bytes, giving 15.
  const struct {
    std::string Text, Error;
  } Controls[] = {
      {Doc("<s><![CDATA[a\x01]]></s>" + Envelope), "0x01 in the text of element \"s\""},
      {Bom + "<root a=\"\x1F\">" + Envelope + "</root>",
       "0x1F in the attribute \"a\" of element \"root\""},
      {Doc("\x0B" + Envelope), "0x0B in the text of element \"root\""},
      {Doc("<s>a</s>\x0C" + Envelope), "0x0C in the text of element \"root\""},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><s>\xFC\x02</s>" + Envelope +
           "</root>",
       "0x02 in the text of element \"s\""},
      {Doc("<s>a" + std::string(1, '\0') + "z</s>" + Envelope), "0x00 at offset 13"},
      {Doc("<s a=\"" + std::string(1, '\0') + "\">x</s>" + Envelope), "0x00 at offset 15"},
      {Doc(Envelope) + std::string(1, '\0') + "junk", "0x00 at offset " +
                                                          std::to_string(Doc(Envelope).size())},
      {Doc(Envelope) + "\x01", "0x01 at offset " + std::to_string(Doc(Envelope).size())},
      {Bom + "\x01" + Doc(Envelope).substr(3), "0x01 at offset 3"},
      {Doc("<!-- \x1B[0m -->" + Envelope), "0x1B at offset 14"},
      {Doc("<?pi \x07?>" + Envelope), "0x07 at offset 14"},
      {"<?xml version=\"1.0\"\x0E?>" + Doc(Envelope), "0x0E at offset 19"},
      // Each character two bytes: found in the text, not in the stream.
      {Utf16LE("<root><s>a\x05</s>" + Envelope + "</root>"),
       "0x05 in the text of element \"s\""},
  };
  // Each control case gets the shared "Invalid control character " prefix before it joins the
  // list.
  for (const auto &C : Controls)
    All.push_back({C.Text, Control + C.Error});
  const std::string Where = "\" in the text of element \"s\"";
  // Only the five predefined entities are known, and they only in lower case, so these spellings
  // are refused as undefined.
  for (std::string Entity : {"&nbsp;", "&AMP;", "&Lt;", "&foo.bar;"})
    All.push_back(
        {Doc("<s>" + Entity + "</s>" + Envelope), "Undefined entity \"" + Entity + Where});
  // Characters XML forbids (NUL and the other controls, surrogates, U+FFFE,
  // U+FFFF, past U+10FFFF; 0x100000041 would wrap round to "A" in 32 bits)
  // and references of no valid form.
  for (std::string Reference :
       {"&#0;", "&#1;", "&#x1F;", "&#xD800;", "&#57343;", "&#xFFFE;", "&#xFFFF;", "&#x110000;",
        "&#1114112;", "&#x100000041;", "&#;", "&#x;", "&#X41;", "&#6a;", "&#-1;"})
    All.push_back({Doc("<s>" + Reference + "</s>" + Envelope),
                   "Invalid character reference \"" + Reference + Where});
  for (const Case &C : All) {
    std::string Text = C.Text;
    TCommandReader Reader(Text);
    try {
      // Every case must fail in Load with an EStreamError whose message contains the expected
      // text.
      Reader.Load();
      ADD_FAILURE() << "loaded " << C.Text;
    } catch (const EStreamError &E) {
      EXPECT_NE(E.Message().find(C.Error), std::string::npos) << C.Text << ": " << E.Message();
    }
    // The reader holds an empty document afterwards.
    EXPECT_EQ(Reader.ChildCount(), 0) << C.Text;
    EXPECT_EQ(Reader.ReadString("command"), "") << C.Text;
  }
}

// XML 1.0 allows tab, LF and CR of the characters below 0x20, and DEL and
// everything from 0x80 on; bytes that are not UTF-8 are read as they are.
TEST_F(StreamingTest, RawControlCharactersInTextsAndAttributeValues) {
  // Each character is placed between "a" and "z", once in the text of "s" and once in its
  // attribute "a".
  struct Case {
    std::string Character;
    // Both line-break characters read back as CR LF.
    const char *Read; // the text as read; nullptr: refused
  } Cases[] = {
      {std::string(1, '\x01'), nullptr},
      {"\x08", nullptr},
      {"\t", "a\tz"},
      {"\n", "a\r\nz"},
      {"\x0B", nullptr},
      {"\x0C", nullptr},
      {"\r", "a\r\nz"},
      {"\x0E", nullptr},
      {"\x1B", nullptr},
      {"\x1F", nullptr},
      {" ", "a z"},
      {"\x7F", "a\x7Fz"},
      {"\xC2\x80", "a\xC2\x80z"}, // U+0080, a control XML allows
      {"\xC2\x9F", "a\xC2\x9Fz"}, // U+009F
      {"\xFF", "a\xFFz"},         // no UTF-8, read as it is
  };
  for (const Case &C : Cases) {
    // The first byte identifies the case in the trace and is formatted into the expected message.
    const unsigned char Byte = static_cast<unsigned char>(C.Character[0]);
    SCOPED_TRACE(Format("0x%02X", Byte));
    const std::string Texts[] = {Doc("<s>a" + C.Character + "z</s>" + Envelope),
                                 Doc("<s a=\"a" + C.Character + "z\">x</s>" + Envelope)};
    const std::string Places[] = {"the text of element \"s\"",
                                  "the attribute \"a\" of element \"s\""};
    // Place 0 is the element text and place 1 the attribute value. A refused character must give
    // exactly the message naming that place.
    for (int Place = 0; Place < 2; ++Place) {
      const std::string Error = LoadError(Texts[Place]);
      if (!C.Read) {
        EXPECT_EQ(Error, Format("Invalid control character 0x%02X in %s", Byte,
                                Places[Place].c_str()));
        continue;
      }
      EXPECT_EQ(Error, "") << Places[Place];
      std::string Text = Texts[Place];
      TCommandReader Reader(Text);
      Reader.Load();
      // Attribute values are never read back by ReadString, so the attribute cases only check that
      // the element text "x" is intact.
      EXPECT_EQ(Reader.ReadString("s"), Place == 0 ? C.Read : "x");
    }
  }
}

TEST_F(StreamingTest, ElementsAreFoundByNameNotPosition) {
  // "n" and "rec" each appear twice. Lookup by name takes the first of each, so the values read
  // are 1 and "x".
  Stream = Doc(Envelope + "<n>1</n><n>2</n><rec><a>x</a></rec><rec><a>y</a></rec>");
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), TXMLCommand::XmlGetStatus);
  EXPECT_TRUE(Reader.Status());
  EXPECT_EQ(Reader.ReadInteger("n"), 1);
  Reader.PushNode();
  Reader.OpenNode("rec");
  EXPECT_EQ(Reader.ReadString("a"), "x");
  Reader.PopNode();
  EXPECT_EQ(Reader.ReadString("N"), "") << "names are case-sensitive";
}

// A missing element is not an error: every typed read returns its zero value, and the string read
// returns an empty text.
TEST_F(StreamingTest, MissingElementsReadAsDefaults) {
  Stream = Doc(Envelope);
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_FALSE(Reader.ReadBoolean("x"));
  EXPECT_EQ(Reader.ReadInteger("x"), 0);
  EXPECT_EQ(Reader.ReadFloat("x"), 0);
  EXPECT_EQ(Reader.ReadDate("x"), 0);
  EXPECT_EQ(Reader.ReadTime("x"), 0);
  EXPECT_EQ(Reader.ReadDateTime("x"), 0);
  EXPECT_EQ(Reader.ReadString("x"), "");
}

// An element that is present but holds a text that does not convert raises EConvertError, even
// when the text is empty. This differs from a missing element, which gives a default.
TEST_F(StreamingTest, PresentTextsThatDoNotConvert) {
  struct Case {
    const char *Text;
    std::function<void(TXMLReader &)> Read;
    const char *Error;
  } Cases[] = {
      {"", [](TXMLReader &R) { R.ReadInteger("v"); }, "'' is not a valid integer value"},
      {"2147483648", [](TXMLReader &R) { R.ReadInteger("v"); },
       "'2147483648' is not a valid integer value"},
      {"1.5", [](TXMLReader &R) { R.ReadInteger("v"); }, "'1.5' is not a valid integer value"},
      {"", [](TXMLReader &R) { R.ReadFloat("v"); }, "\"\" is not a valid ISO float."},
      {"1,5", [](TXMLReader &R) { R.ReadFloat("v"); }, "\"1,5\" is not a valid ISO float."},
      {"2024-3-5", [](TXMLReader &R) { R.ReadDate("v"); },
       "\"2024-3-5\" is not a valid ISO date."},
      {"", [](TXMLReader &R) { R.ReadDate("v"); }, "\"\" is not a valid ISO date."},
      {"2024-03-05 07:08:09", [](TXMLReader &R) { R.ReadDateTime("v"); },
       "\"2024-03-05 07:08:09\" is not a valid ISO datetime."},
      {"24:00:00", [](TXMLReader &R) { R.ReadTime("v"); },
       "\"24:00:00\" is not a valid ISO time."},
  };
  for (const Case &C : Cases) {
    std::string Text = Doc("<v>" + std::string(C.Text) + "</v>" + Envelope);
    TCommandReader Reader(Text);
    Reader.Load();
    EXPECT_EQ(ConvertError([&] { C.Read(Reader); }), C.Error) << C.Text;
  }
}

// The writer covers the extremes of signed and unsigned 32- and 64-bit values, each written in
// plain decimal.
TEST_F(StreamingTest, IntegerTexts) {
  struct Case {
    std::function<void(TXMLWriter &)> Write;
    const char *Text;
  } Cases[] = {
      {[](TXMLWriter &W) { W.WriteInteger("v", -2147483647 - 1); }, "-2147483648"},
      {[](TXMLWriter &W) { W.WriteInteger("v", 2147483647); }, "2147483647"},
      {[](TXMLWriter &W) { W.WriteInt64("v", std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {[](TXMLWriter &W) { W.WriteCardinal("v", 4294967295u); }, "4294967295"},
      {[](TXMLWriter &W) { W.WriteUInt64("v", std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
  };
  for (const Case &C : Cases) {
    std::string Out;
    TXMLWriter Writer(Out);
    C.Write(Writer);
    Writer.Finish();
    EXPECT_EQ(Out, Doc("<v>" + std::string(C.Text) + "</v>"));
  }
  Stream = Doc("<a>-2147483648</a><b>+7</b>" + Envelope);
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.ReadInteger("a"), -2147483647 - 1);
  // The reader accepts a leading plus sign.
  EXPECT_EQ(Reader.ReadInteger("b"), 7);
}

TEST_F(StreamingTest, ListsWriteAndReadWithChildCount) {
  {
    TCommandWriter Writer(Stream);
    Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
    Writer.SetStatus(true);
    for (const char *List : {"speed", "down"}) {
      Writer.PushNode();
      Writer.OpenNode(List);
      // Only the "speed" list gets rows, so "down" is written as an empty element.
      for (int Row = 0; List == std::string("speed") && Row < 3; ++Row) {
        Writer.PushNode();
        Writer.OpenNode("item");
        Writer.WriteInteger("max", Row * 10);
        Writer.PopNode();
      }
      Writer.PopNode();
    }
    Writer.Finish();
    Writer.Close();
  }
  EXPECT_NE(Stream.find("<speed><item><max>0</max></item><item><max>10</max></item>"
                        "<item><max>20</max></item></speed><down/>"),
            std::string::npos)
      << Stream;

  TCommandReader Reader(Stream);
  Reader.Load();
  Reader.PushNode();
  Reader.OpenNode("speed");
  // ChildCount counts the children of the current element, here the three "item" rows.
  ASSERT_EQ(Reader.ChildCount(), 3);
  for (int I = 0; I < 3; ++I) {
    Reader.PushNode();
    // SelectChild moves to a child by zero-based position. PushNode and PopNode around it bring
    // the reader back to the list for the next row.
    Reader.SelectChild(I);
    EXPECT_EQ(Reader.ReadInteger("max"), I * 10);
    Reader.PopNode();
  }
  try {
    // Past the last row, the error message uses the index where a name would stand.
    Reader.SelectChild(3);
    FAIL() << "selected a row that does not exist";
  } catch (const EStreamError &E) {
    EXPECT_EQ(E.Message(), "Node \"3\" is not found");
  }
  // The same rows in one pass; the list is current again afterwards, also
  // when a row's reading fails.
  std::vector<int32_t> Seen;
  // ForEachChild makes each child current in turn, in document order.
  Reader.ForEachChild([&] { Seen.push_back(Reader.ReadInteger("max")); });
  EXPECT_EQ(Seen, (std::vector<int32_t>{0, 10, 20}));
  EXPECT_EQ(Reader.ChildCount(), 3);
  // An exception from the callback propagates to the caller, and the list is current again
  // afterwards, as the ChildCount check that follows shows.
  EXPECT_THROW(Reader.ForEachChild([&] {
    if (Reader.ReadInteger("max") == 10)
      throw EConvertError("bad row");
  }),
               EConvertError);
  EXPECT_EQ(Reader.ChildCount(), 3);
  Reader.PopNode();

  Reader.PushNode();
  Reader.OpenNode("down");
  EXPECT_EQ(Reader.ChildCount(), 0);
  int Visits = 0;
  Reader.ForEachChild([&] { ++Visits; });
  EXPECT_EQ(Visits, 0);
  Reader.PopNode();

  // TryOpenNode returns false and stays where it is when the element is missing. When it succeeds
  // it moves in, as the read of "value" inside "status" shows.
  EXPECT_FALSE(Reader.TryOpenNode("ping"));
  EXPECT_EQ(Reader.ReadString("command"), "XmlGetPeriodData") << "TryOpenNode stayed at root";
  EXPECT_TRUE(Reader.TryOpenNode("status"));
  EXPECT_TRUE(Reader.ReadBoolean("value"));
  // GoToRoot leaves "status" so that OpenNode looks for "ping" at the root, where it fails by
  // name.
  Reader.GoToRoot();
  try {
    Reader.OpenNode("ping");
    FAIL() << "opened a list that does not exist";
  } catch (const EStreamError &E) {
    EXPECT_EQ(E.Message(), "Node \"ping\" is not found");
  }
  Reader.Close();
}

TEST_F(StreamingTest, StringsEscapeAndKeepQuotes) {
  // Only &, < and > are escaped when written. Double and single quotes pass through unchanged.
  const std::string Text = "a & b <c> \"q\" 'a'";
  TXMLWriter Writer(Stream);
  Writer.WriteString("s", Text);
  Writer.Finish();
  EXPECT_EQ(Stream, Doc("<s>a &amp; b &lt;c&gt; \"q\" 'a'</s>"));
  TXMLReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.ReadString("s"), Text);
}

TEST_F(StreamingTest, StringTextsOnTheWireAndBack) {
  // On the wire every line break becomes CR LF, and a text of blanks alone is written as an empty
  // element that reads back as "". Blanks around other text are kept.
  struct Case {
    const char *Value;
    const char *Wire; // the element as written
    const char *Read;
  } Cases[] = {
      {"x\ny", "<s>x\r\ny</s>", "x\r\ny"},
      {"x\ry", "<s>x\r\ny</s>", "x\r\ny"},
      {"x\r\ny", "<s>x\r\ny</s>", "x\r\ny"},
      {"x\n\ny\r", "<s>x\r\n\r\ny\r\n</s>", "x\r\n\r\ny\r\n"},
      {"   ", "<s/>", ""},
      {" \t\r\n", "<s/>", ""},
      {"", "<s/>", ""},
      {"  a\t", "<s>  a\t</s>", "  a\t"},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "<s>\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80</s>",
       "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const Case &C : Cases) {
    std::string Out;
    TXMLWriter Writer(Out);
    Writer.WriteString("s", C.Value);
    Writer.Finish();
    EXPECT_EQ(Out, Doc(C.Wire)) << C.Value;
    TXMLReader Reader(Out);
    Reader.Load();
    EXPECT_EQ(Reader.ReadString("s"), C.Read) << C.Value;
  }
}

TEST_F(StreamingTest, StringsFromOtherWriters) {
  // Texts from other writers: a bare LF and the references &#13;&#10; read as CR LF, a text of
  // blanks alone (even when given as references) reads as "", CDATA is taken literally, and the
  // text of child elements is joined.
  struct Case {
    std::string Document;
    const char *Read;
  } Cases[] = {
      {Doc("<s>x\ny</s>"), "x\r\ny"},
      {Doc("<s>x&#13;&#10;y</s>"), "x\r\ny"},
      {Doc("<s>   </s>"), ""},
      {Doc("<s>&#32;&#9;</s>"), ""},
      {Doc("<s><![CDATA[<b> & ]]></s>"), "<b> & "},
      {Doc("<s>a<i>b</i>c</s>"), "abc"},
      {"<root><s>\xC3\xBC</s></root>", "\xC3\xBC"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><s>\xFC</s></root>", "\xC3\xBC"},
      {Doc("<s>&lt;&gt;&amp;&quot;&apos;&amp;lt;</s>"), "<>&\"'&lt;"},
      {Doc("<s>&#65;&#x42;&#xe9;&#x20AC;&#128512;&#x10FFFF;&#9;</s>"),
       "AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\t"},
      {Doc("<s><![CDATA[&foo; &#1;]]></s>"), "&foo; &#1;"},
      {Doc("<s a=\"&lt;&#65;\">x</s>"), "x"},
      {"<?xml version=\"1.0\"?>\n<!-- before -->\n<root><s>x</s></root>\n<!-- after --><?pi z?>\n",
       "x"},
      {"<!DOCTYPE root><root><s>x</s></root>", "x"},
  };
  for (const Case &C : Cases) {
    std::string Text = C.Document;
    TXMLReader Reader(Text);
    Reader.Load();
    EXPECT_EQ(Reader.ReadString("s"), C.Read) << C.Document;
  }
}

// The indentation between elements is not counted as children, so "list" has exactly two rows and
// the second holds n = 2.
TEST_F(StreamingTest, WhiteSpaceBetweenElementsIsIgnored) {
  Stream = "<root>\n  <list>\n    <item><n>1</n></item>\n    <item><n>2</n></item>\n  </list>\n"
           "  <command>XmlGetStatus</command>\n  <status>\n    <value>1</value>\n"
           "    <message/>\n  </status>\n</root>\n";
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), TXMLCommand::XmlGetStatus);
  EXPECT_TRUE(Reader.Status());
  Reader.OpenNode("list");
  ASSERT_EQ(Reader.ChildCount(), 2);
  Reader.SelectChild(1);
  EXPECT_EQ(Reader.ReadInteger("n"), 2);
}

// A list element holding nothing but white space has no rows, whichever
// way its children are walked.
TEST_F(StreamingTest, ListsOfWhiteSpaceAloneHaveNoChildren) {
  for (const char *Blank : {" ", "\n", "\r\n", "\t \t", "  \n  "}) {
    SCOPED_TRACE(testing::PrintToString(std::string(Blank)));
    Stream = Doc(std::string("<speed>") + Blank + "</speed>" + Envelope);
    TCommandReader Reader(Stream);
    Reader.Load();
    Reader.OpenNode("speed");
    EXPECT_EQ(Reader.ChildCount(), 0);
    EXPECT_THROW(Reader.SelectChild(0), EStreamError);
    int Visits = 0;
    Reader.ForEachChild([&] { ++Visits; });
    EXPECT_EQ(Visits, 0);
    Reader.GoToRoot();
    // The blanks still read back as sent where a value is asked for.
    EXPECT_EQ(Reader.ReadStringAsSent("speed"), LineBreaksToCRLF(Blank));
  }
}

// A reader with a bound on the tree refuses a document of tiny elements
// that would take more, leaves an empty document and reads the next one;
// what fits loads as before, and without the bound the same text loads.
TEST_F(StreamingTest, BoundedReaderRefusesATreeBeyondItsLimit) {
  std::string Rows;
  // The 100,000 empty rows make the text small but the tree large, so the bound is on the loaded
  // tree rather than on the input size.
  for (int I = 0; I < 100000; ++I)
    Rows += "<a/>";
  const std::string Large = Doc("<speed>" + Rows + "</speed>" + Envelope);
  const std::string Small = Doc("<speed><a/><a/></speed>" + Envelope);
  Stream = Large;
  TCommandReader Reader(Stream);
  // 100,000 nodes take megabytes on either width.
  Reader.SetBounds(size_t{1} << 20, nullptr);
  EXPECT_EQ(LoadFailure(Reader), "The document takes more than 1 MB once read");
  EXPECT_EQ(Reader.ChildCount(), 0) << "an empty document after the refusal";
  EXPECT_EQ(Reader.ReadString("command"), "");
  // A document that fits loads with the same bound still in force.
  Stream = Small;
  Reader.Load();
  Reader.OpenNode("speed");
  EXPECT_EQ(Reader.ChildCount(), 2);
  Stream = Large;
  Reader.SetBounds(0, nullptr);
  Reader.Load();
  Reader.OpenNode("speed");
  EXPECT_EQ(Reader.ChildCount(), 100000);
  Reader.Close();
}

// The abort flag of a bounded reader stops a load before it builds the
// tree and a walk over a list before the next child; the list is current
// again after the walk.
TEST_F(StreamingTest, AbortFlagStopsTheLoadAndTheWalkOverAList) {
  std::string Rows;
  for (int I = 0; I < 1000; ++I)
    Rows += "<i><n>" + std::to_string(I) + "</n></i>";
  Stream = Doc("<speed>" + Rows + "</speed>" + Envelope);
  // The flag is already set, so Load raises EAbort before building anything. The second attempt
  // with the flag still set gives the same failure, whose message LoadFailure returns.
  std::atomic<bool> Abort{true};
  TCommandReader Reader(Stream);
  Reader.SetBounds(0, &Abort);
  EXPECT_THROW(Reader.Load(), EAbort);
  EXPECT_EQ(LoadFailure(Reader), "Operation aborted");
  EXPECT_EQ(Reader.ChildCount(), 0) << "an empty document after the abort";

  Abort = false;
  Reader.Load();
  Reader.OpenNode("speed");
  int Visited = 0;
  // The flag is set while the row holding 2 (the third row) is read. The walk stops before the
  // fourth child, so three rows are visited, and the list stays current with all 1000 children.
  EXPECT_THROW(Reader.ForEachChild([&] {
    if (Reader.ReadInteger("n") == 2)
      Abort = true; // another thread's removal of the device, as it lands
    ++Visited;
  }),
               EAbort);
  EXPECT_EQ(Visited, 3);
  EXPECT_EQ(Reader.ChildCount(), 1000);
  Reader.Close();
}

TEST_F(StreamingTest, DateAndTimeForms) {
  // Dates and times are written as ISO texts: the combined value joins its parts with "T". The
  // date and time forms drop the other half.
  TDateTime Value = EncodeDateTime(2024, 3, 5, 7, 8, 9);
  TXMLWriter Writer(Stream);
  Writer.WriteDateTime("dt", Value);
  Writer.WriteDate("d", Value);
  Writer.WriteTime("t", Value);
  Writer.Finish();
  EXPECT_EQ(Stream, Doc("<dt>2024-03-05T07:08:09</dt><d>2024-03-05</d><t>07:08:09</t>"));

  TXMLReader Reader(Stream);
  Reader.Load();
  EXPECT_DOUBLE_EQ(Reader.ReadDateTime("dt"), Value);
  EXPECT_DOUBLE_EQ(Reader.ReadDate("d"), EncodeDate(2024, 3, 5));
  EXPECT_DOUBLE_EQ(Reader.ReadTime("t"), EncodeTime(7, 8, 9, 0));
}

TEST_F(StreamingTest, FloatTexts) {
  // Numbers are written with at most 15 significant digits, so 0.1 + 0.2 gives "0.3" and 1/3 gives
  // fifteen 3s. Among these cases, the values from 0.00001 up to 123456789012345 are written
  // plainly, and the smaller and larger ones in exponent form with "E" and no exponent padding.
  struct Case {
    double Value;
    const char *Text;
  } Cases[] = {
      {3.0, "3"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {1.5e-7, "1.5E-7"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {-1.25e20, "-1.25E20"},
      {2.5e-300, "2.5E-300"},
      {1000.0, "1000"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FloatToISOText(C.Value), C.Text) << C.Value;
    double Back = 0;
    ASSERT_TRUE(TryISOTextToFloat(C.Text, Back)) << C.Text;
    // An infinity must come back exactly, because a relative tolerance of infinity times 1e-14
    // cannot be used with EXPECT_NEAR.
    if (std::isinf(C.Value))
      EXPECT_EQ(Back, C.Value) << C.Text;
    else
      EXPECT_NEAR(Back, C.Value, std::fabs(C.Value) * 1e-14) << C.Text;
  }
  EXPECT_EQ(FloatToISOText(std::nan("")), "NAN");

  TXMLWriter Writer(Stream);
  Writer.WriteFloat("f", 3.0);
  Writer.Finish();
  EXPECT_EQ(Stream, Doc("<f>3</f>"));
  // The reader also takes a lowercase exponent on a fractional mantissa, so 0.25e2 reads as 25.
  Stream = Doc("<a>1.5E-7</a><b>-12.5</b><c>0.25e2</c>");
  TXMLReader Reader(Stream);
  Reader.Load();
  EXPECT_DOUBLE_EQ(Reader.ReadFloat("a"), 1.5e-7);
  EXPECT_DOUBLE_EQ(Reader.ReadFloat("b"), -12.5);
  EXPECT_DOUBLE_EQ(Reader.ReadFloat("c"), 25);
}

// Rounded to 15 digits, the largest doubles would be written past the
// largest double, as a text that no reader takes back.
TEST_F(StreamingTest, LargestFloatsAreWrittenSoThatTheyReadBack) {
  // Rounding 1.7976931348623157E308 to 15 digits would give 1.79769313486232E308, which is beyond
  // the largest double. The expected texts end in ...231 instead, and the neighbouring value below
  // Max gives the same text.
  const double Max = std::numeric_limits<double>::max();
  struct Case {
    double Value;
    const char *Text;
  } Cases[] = {
      {Max, "1.79769313486231E308"},
      {-Max, "-1.79769313486231E308"},
      {std::nextafter(Max, 0), "1.79769313486231E308"},
      {1.79769313486231e308, "1.79769313486231E308"},
      {1.7976931348623e308, "1.7976931348623E308"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FloatToISOText(C.Value), C.Text) << C.Value;
    TXMLWriter Writer(Stream);
    // Each case writes into the same Stream. Clear empties it before the next document, as the
    // reused-writer test shows.
    Writer.Clear();
    Writer.WriteFloat("f", C.Value);
    Writer.Finish();
    TXMLReader Reader(Stream);
    Reader.Load();
    EXPECT_NEAR(Reader.ReadFloat("f"), C.Value, std::fabs(C.Value) * 1e-14) << C.Text;
  }
}

TEST_F(StreamingTest, TextXmlCannotCarryFailsAtFinish) {
  // Each value is carried in the "message" element. Finish must raise an EStreamError naming that
  // element and leave the output string untouched.
  const std::string Values[] = {
      std::string("a\0z", 3), // NUL, which would cut the text short
      "a\x01z",               // control character
      "\x1F",                 // control character
      "a\xFFz",               // not UTF-8
      "a\xC3",                // truncated sequence
      "\xC0\xAF",             // overlong form
      "\xED\xA0\x80",         // surrogate
      "\xEF\xBF\xBF",         // U+FFFF
  };
  for (const std::string &Value : Values) {
    std::string Out;
    TCommandWriter Writer(Out);
    Writer.SetMessage(Value);
    try {
      Writer.Finish();
      ADD_FAILURE() << "saved " << Value;
    } catch (const EStreamError &E) {
      EXPECT_NE(E.Message().find("element \"message\""), std::string::npos) << E.Message();
    }
    EXPECT_EQ(Out, "") << "nothing is saved";
  }
}

TEST_F(StreamingTest, TextWithNulFailsAtFinishAndAClearedWriterWritesAgain) {
  std::string Out;
  TXMLWriter Writer(Out);
  Writer.WriteString("first", "fine");
  Writer.WriteString("name", std::string("abc\0def", 7));
  Writer.WriteString("last", std::string("\0", 1));
  try {
    Writer.Finish();
    ADD_FAILURE() << "saved " << Out;
  } catch (const EStreamError &E) {
    // The message names the first offending element, "name", and the character U+0000, even though
    // "last" also holds one.
    EXPECT_EQ(E.Message(),
              "The text of element \"name\" holds character U+0000, which XML cannot carry");
  }
  EXPECT_EQ(Out, "");
  // A new document forgets the refused text.
  Writer.Clear();
  Writer.WriteString("name", "abc");
  Writer.Finish();
  Writer.Close();
  EXPECT_EQ(Out, Bom + "<root><name>abc</name></root>");
}

TEST_F(StreamingTest, CarriableTextReplacesWhatXmlCannotCarry) {
  struct Case {
    std::string Text, Expected;
  } Cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\r\nline\x7F", "tab\tand\r\nline\x7F"},
      {"p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
       "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
      {"a\x01z", "a?z"},                  // control character
      {std::string("a\0z", 3), "a?z"},    // NUL
      {"\x1F\x1B[0m", "?\?[0m"},          // control characters
      {"\xEF\xBF\xBF\xEF\xBF\xBE", "??"}, // U+FFFF, U+FFFE: one each
      {"a\xFFz", "a?z"},                  // not UTF-8: each byte
      {"a\xC3", "a?"},                    // truncated at the end
      {"\xE2\x82z", "??z"},               // continuation missing
      {"\xC0\xAF", "??"},                 // overlong
      {"\xED\xA0\x80", "???"},            // surrogate
      {"\xF4\x90\x80\x80", "????"},       // past U+10FFFF
      {"\x80\xBF", "??"},                 // stray continuation bytes
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(XMLCarriableText(C.Text), C.Expected) << C.Text;
    // What comes out is carried and read back as it is.
    std::string Out;
    {
      TCommandWriter Writer(Out);
      // The replaced text goes through Finish without an error and reads back unchanged as the
      // message.
      Writer.SetMessage(XMLCarriableText(C.Text));
      Writer.Finish();
      Writer.Close();
    }
    TCommandReader Reader(Out);
    Reader.Load();
    EXPECT_EQ(Reader.Message(), C.Expected) << C.Text;
  }
}

TEST_F(StreamingTest, ForgottenPopNodeFailsCloseAfterSaving) {
  {
    TCommandWriter Writer(Stream);
    Writer.SetCommand(TXMLCommand::XmlGetAlerts);
    // The PushNode is never matched by a PopNode. Finish still saves the whole document with the
    // envelope at the root, and only Close fails.
    Writer.PushNode();
    Writer.OpenNode("record");
    Writer.WriteInteger("n", 1);
    Writer.Finish();
    EXPECT_EQ(Stream, Doc("<record><n>1</n></record><command>XmlGetAlerts</command>"
                          "<status><value>0</value><message/></status>"));
    try {
      Writer.Close();
      FAIL() << "closed with a saved node left on the stack";
    } catch (const EStreamError &E) {
      EXPECT_EQ(E.Message(), "Non-empty XML stack");
    }
  } // the destructor releases quietly

  TCommandReader Reader(Stream);
  Reader.Load();
  Reader.PushNode();
  // The reader applies the same rule: Close fails while a pushed position remains, and succeeds
  // once it is popped.
  EXPECT_THROW(Reader.Close(), EStreamError);
  Reader.PopNode();
  EXPECT_NO_THROW(Reader.Close());
}

TEST_F(StreamingTest, ReusedWriterServesRequestAfterRequest) {
  TCommandWriter Writer(Stream);
  Writer.SetCommand(TXMLCommand::XmlRunTest);
  Writer.WriteInteger("old", 1);
  Writer.Finish();
  // Clear empties the stream as well as the document, so the next Finish holds only the new
  // command with its default status.
  Writer.Clear();
  EXPECT_EQ(Stream, "");
  Writer.SetCommand(TXMLCommand::XmlGetStatus);
  Writer.Finish();
  EXPECT_EQ(Stream, Doc("<command>XmlGetStatus</command><status><value>0</value>"
                        "<message/></status>"));
  Writer.Close();
}

TEST_F(StreamingTest, ReusedReaderAfterAHandlerFailedInsideARecord) {
  Stream = Doc(Envelope);
  TCommandReader Reader(Stream);
  Reader.Load();
  // OpenNode fails after the PushNode, so the pushed position is never popped. The next Load
  // starts afresh, so Close no longer sees a non-empty stack.
  Reader.PushNode();
  EXPECT_THROW(Reader.OpenNode("list"), EStreamError);

  Stream = Doc("<n>4</n><command>XmlReset</command><status><value>0</value>"
               "<message>Busy</message></status>");
  Reader.Load();
  EXPECT_EQ(Reader.Command(), TXMLCommand::XmlReset);
  EXPECT_FALSE(Reader.Status());
  EXPECT_EQ(Reader.Message(), "Busy");
  EXPECT_EQ(Reader.ReadInteger("n"), 4);
  EXPECT_NO_THROW(Reader.Close());
}

TEST_F(StreamingTest, FinishReturnsToRootByItself) {
  TCommandWriter Writer(Stream);
  Writer.SetCommand(TXMLCommand::XmlTestAlert);
  // No PushNode is made before the two OpenNode calls. Finish still returns to the root, so the
  // envelope follows the closed "a" element.
  Writer.OpenNode("a");
  Writer.OpenNode("b");
  Writer.WriteString("json", "{}");
  Writer.Finish();
  EXPECT_EQ(Stream, Doc("<a><b><json>{}</json></b></a><command>XmlTestAlert</command>"
                        "<status><value>0</value><message/></status>"));
}

// The writer writes as it goes: an element is closed once something is
// written into one that contains it, and a position saved inside it can no
// longer take children.
TEST_F(StreamingTest, ElementClosedByWritingOutsideItTakesNoMoreChildren) {
  TXMLWriter Writer(Stream);
  // "a" is opened and a position inside it is saved. Writing "n" at the root then closes "a", so
  // after PopNode that position refuses both a value and a child with EAssertionFailed, and "a"
  // stays empty.
  Writer.OpenNode("a");
  Writer.PushNode();
  Writer.GoToRoot();
  Writer.WriteInteger("n", 1);
  Writer.PopNode();
  EXPECT_THROW(Writer.WriteInteger("m", 2), EAssertionFailed);
  EXPECT_THROW(Writer.OpenNode("b"), EAssertionFailed);
  Writer.GoToRoot();
  Writer.Finish();
  Writer.Close();
  EXPECT_EQ(Stream, Doc("<a/><n>1</n>"));
}
