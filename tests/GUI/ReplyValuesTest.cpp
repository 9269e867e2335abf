// Values a service's reply supplies: numbers beyond their field and unknown
// states are bad replies; texts are cut, stripped and made plain before
// they are shown.
#include "GUI/ReplyValues.h"

#include <QApplication>
#include <QFontMetrics>
#include <gtest/gtest.h>

#include "Common/SysUtils.h"
#include "GUI/PeriodData.h"

namespace {

// A reader over a reply whose root holds one element Element with the
// children Values (name, raw text).
struct TRawReply {
  explicit TRawReply(const std::string &Element, const std::string &Children)
      : Stream("\xEF\xBB\xBF<root><" + Element + ">" + Children + "</" + Element +
               "><command>XmlGetStatus</command><status><value>1</value><message/></status>"
               "</root>"),
        Reader(Stream) {
    Reader.Load();
  }
  std::string Stream;
  TCommandReader Reader;
};

} // namespace

TEST(ReplyValuesTest, SummaryNumbersBeyondTheirFieldAreBadReplies) {
  struct {
    const char *Element, *Children;
    bool Refused;
  } Cases[] = {
      {"ping", "<ping>12.5</ping><loss>0.25</loss><jitter>3</jitter>", false},
      {"ping", "<ping>2147483647</ping><jitter>-2147483648</jitter><loss>1</loss>", false},
      {"ping", "<ping>1E300</ping>", true},
      {"ping", "<ping>2147483648</ping>", true},
      {"ping", "<ping>NAN</ping>", true},
      {"ping", "<ping>INF</ping>", true},
      {"ping", "<jitter>-INF</jitter>", true},
      {"ping", "<jitter>-1E10</jitter>", true},
      {"ping", "<loss>NAN</loss>", true},
      {"ping", "<loss>1.5</loss>", true},
      {"ping", "<loss>-0.1</loss>", true},
      {"speed", "<max-out>1234.9</max-out><max-in>9E18</max-in>", false},
      {"speed", "<max-out>INF</max-out>", true},
      {"speed", "<max-out>-INF</max-out>", true},
      {"speed", "<max-in>NAN</max-in>", true},
      {"speed", "<max-in>9.3E18</max-in>", true},
      {"speed", "<max-in>-1E19</max-in>", true},
  };
  for (const auto &Case : Cases) {
    TRawReply Reply(Case.Element, Case.Children);
    TPeriodInfo Info;
    Info.Ping = 7; // a refused reply leaves the earlier summary
    if (Case.Refused) {
      EXPECT_THROW(ReadPeriodInfo(Reply.Reader, Info), EConvertError) << Case.Children;
      EXPECT_EQ(Info.Ping, 7) << Case.Children;
    } else {
      EXPECT_NO_THROW(ReadPeriodInfo(Reply.Reader, Info)) << Case.Children;
    }
    // Back at the root either way.
    EXPECT_EQ(Reply.Reader.ReadString("command"), "XmlGetStatus");
  }
  TRawReply Big("speed", "<max-out>1234.9</max-out><max-in>9E18</max-in>");
  TPeriodInfo Info;
  ReadPeriodInfo(Big.Reader, Info);
  EXPECT_EQ(Info.Upload, 1234);
  EXPECT_EQ(Info.Download, 9000000000000000000LL);
}

TEST(ReplyValuesTest, OnlyKnownSpeedTestStatesAreRead) {
  struct {
    const char *Text;
    int State; // -1: refused
  } Cases[] = {{"0", tsIdle}, {"1", tsUpload}, {"2", tsDownload}, {"3", -1},
               {"7", -1},     {"-1", -1},      {"255", -1},       {"x", -1}};
  for (const auto &Case : Cases) {
    TRawReply Reply("speed", std::string("<state>") + Case.Text + "</state>");
    Reply.Reader.OpenNode("speed");
    if (Case.State < 0)
      EXPECT_THROW(ReadTestState(Reply.Reader, "state"), EConvertError) << Case.Text;
    else
      EXPECT_EQ(ReadTestState(Reply.Reader, "state"), Case.State) << Case.Text;
  }
  TRawReply Missing("speed", "");
  Missing.Reader.OpenNode("speed");
  EXPECT_EQ(ReadTestState(Missing.Reader, "state"), tsIdle);
}

TEST(ReplyValuesTest, ShownTextIsCutStrippedAndPlain) {
  const std::string Long(300, 'a');
  struct {
    std::string Text;
    size_t Max;
    std::string Shown;
  } Cases[] = {
      {"DESKTOP-1", 200, "DESKTOP-1"},
      {"  padded\t", 200, "padded"},
      {"line one\r\nline two", 200, "line one line two"},
      {"many\r\n\r\n\r\n\r\nbreaks", 200, "many breaks"},
      {"esc\x1B[31mred\x1B[0m", 200, "esc [31mred [0m"},
      {std::string("nul\0byte", 8), 200, "nul byte"},
      {"del\x7F" "c1\xC2\x9B" "end", 200, "del c1 end"},
      // Bidirectional overrides, isolates and marks go.
      {"abc\u202Efdp.exe", 200, "abcfdp.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200Fx", 200, "x"},
      {"\xEF\xBB\xBFname", 200, "name"},
      // Characters outside ASCII stay; bytes that are not UTF-8 become U+FFFD.
      {"Zürich–東京", 200, "Zürich–東京"},
      {"bad\xFF\xC0\x80" "end", 200, "bad\uFFFD\uFFFD\uFFFDend"},
      // Markup is text.
      {"<a href=\"http://x\">Fix now</a>", 200, "<a href=\"http://x\">Fix now</a>"},
      // Cut to the length, with "..." at the end.
      {Long, 200, std::string(197, 'a') + "..."},
      {std::string(200, 'b'), 200, std::string(200, 'b')},
      {"ééééé", 4, "é..."},
      {"ab      cdef", 6, "ab..."},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(ShownText(Case.Text, Case.Max), Case.Shown) << Case.Text;
  // Every character of the categories Cc, Cf, Zl and Zp is folded like a
  // control character: the line and paragraph separators as line breaks,
  // the invisible format characters as spaces.
  const struct {
    std::string Text, Shown, Broken; // Broken: with "/" for a line break
  } Folded[] = {
      {"line\u2028two", "line two", "line/two"},
      {"para\u2029two", "para two", "para/two"},
      {"a\u2028\u2029\r\nb", "a b", "a/b"},
      {"zero\u200Bwidth\u200C\u200Djoin", "zero width join", "zero width join"},
      {"word\u2060joiner\u00ADsoft", "word joiner soft", "word joiner soft"},
      {"\uFFF9ruby\uFFFAnote\uFFFB", "ruby note", "ruby note"},
      {"tag\U000E0001\U000E0041\U000E007Fend", "tag end", "tag end"},
      {"reserved\U000E0000\U000E0002tag", "reserved tag", "reserved tag"},
      {"arabic\u0600\u06DDsign\u180Emongol", "arabic sign mongol", "arabic sign mongol"},
      {"\u2028\u200B lead and trail \u2029\U000E0020", "lead and trail", "lead and trail"},
      // Visible characters nearby stay.
      {"dash\u2010\u2011\u2012x\u3000y", "dash\u2010\u2011\u2012x\u3000y",
       "dash\u2010\u2011\u2012x\u3000y"},
  };
  for (const auto &Case : Folded) {
    EXPECT_EQ(ShownText(Case.Text, 200), Case.Shown) << Case.Text;
    EXPECT_EQ(ShownText(Case.Text, 200, "/"), Case.Broken) << Case.Text;
  }
  // A name of 200 characters, "line" and U+2028 over and over, lays out as
  // one line, as wide as the same name with spaces.
  std::string Lines, Spaced;
  for (int I = 0; I < 40; ++I) {
    Lines += "line\u2028";
    Spaced += "line ";
  }
  const QString Shown = QString::fromStdString(ShownText(Lines, CellTextLength));
  const QFontMetrics Metrics(QApplication::font());
  const QRect Bounds = Metrics.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft, Shown);
  EXPECT_EQ(Bounds.height(), Metrics.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft,
                                                  QStringLiteral("line")).height());
  EXPECT_EQ(Shown.toStdString(), ShownText(Spaced, CellTextLength));

  // A flood of line breaks costs no more than the length shown.
  std::string Flood;
  for (int I = 0; I < 200000; ++I)
    Flood += "x\r\n";
  EXPECT_EQ(ShownText(Flood, 9), "x x x...");
}
