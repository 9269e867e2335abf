// The period choice and the two period replies, read without a window.
#include "GUI/PeriodData.h"
#include "GUI/PeriodDetail.h"

#include "Common/SysUtils.h"

#include <gtest/gtest.h>

namespace {

const TDateTime EndOfDay = EncodeTime(23, 59, 59, 999);

// A reply document as the service writes it, read back by a command reader.
class TReply {
public:
  explicit TReply(const std::function<void(TCommandWriter &)> &Payload) {
    TCommandWriter Writer(FStream);
    Writer.NewDocument();
    Payload(Writer);
    Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
    Writer.SetStatus(true);
    Writer.Finish();
    FReader = std::make_unique<TCommandReader>(FStream);
    FReader->Load();
  }
  TCommandReader &Reader() { return *FReader; }

private:
  std::string FStream;
  std::unique_ptr<TCommandReader> FReader;
};

// Appends one list element Name whose rows (named after their position, to
// show that names do not matter) each get their values from Row.
void WriteList(TCommandWriter &Writer, const char *Name, int Count,
               const std::function<void(TCommandWriter &, int)> &Row) {
  Writer.PushNode();
  Writer.OpenNode(Name);
  for (int I = 0; I < Count; ++I) {
    Writer.PushNode();
    Writer.OpenNode(I % 2 ? "row" : "item");
    Row(Writer, I);
    Writer.PopNode();
  }
  Writer.PopNode();
}

void SpeedRow(TCommandWriter &W, int I) {
  W.WriteDateTime("ts", EncodeDateTime(2024, 3, 10, I, 0, 0));
  W.WriteInteger("avg-in", 100 + I);
  W.WriteInteger("avg-out", 200 + I);
  W.WriteInteger("max-in", 300 + I);
  W.WriteInteger("max-out", 400 + I);
}

void PingRow(TCommandWriter &W, int I) {
  W.WriteDate("day", EncodeDate(2024, 3, 10));
  W.WriteInteger("hour", I);
  W.WriteInteger("ping-best", 9);
  W.WriteInteger("ping-total", 120);
  W.WriteInteger("diff-total", 30);
  W.WriteInteger("ping-count", 10);
  W.WriteInteger("lost-count", 1);
}

} // namespace

TEST(PeriodDataTest, PeriodRangesOfEveryEntry) {
  struct TCase {
    int Entry;
    TDateTime Today;
    TDateTime Lo, Hi;
    bool HoldsToday; // its summaries change while the window is open
  } Cases[] = {
      // Half a minute after midnight: that day for both bounds.
      {peToday, EncodeDateTime(2026, 12, 12, 0, 0, 30), EncodeDate(2026, 12, 12),
       EncodeDate(2026, 12, 12), true},
      {peYesterday, EncodeDateTime(2026, 3, 1, 23, 59, 59), EncodeDate(2026, 2, 28),
       EncodeDate(2026, 2, 28), false},
      // Weeks begin on Monday: a Saturday, a Monday and a Sunday.
      {peThisWeek, EncodeDate(2026, 12, 12), EncodeDate(2026, 12, 7),
       EncodeDate(2026, 12, 13) + EndOfDay, true},
      {peThisWeek, EncodeDate(2026, 12, 7), EncodeDate(2026, 12, 7),
       EncodeDate(2026, 12, 13) + EndOfDay, true},
      {peThisWeek, EncodeDate(2026, 12, 13), EncodeDate(2026, 12, 7),
       EncodeDate(2026, 12, 13) + EndOfDay, true},
      {peLastWeek, EncodeDate(2026, 12, 7), EncodeDate(2026, 11, 30),
       EncodeDate(2026, 12, 6) + EndOfDay, false},
      {peLastWeek, EncodeDate(2026, 12, 13), EncodeDate(2026, 11, 30),
       EncodeDate(2026, 12, 6) + EndOfDay, false},
      {peThisMonth, EncodeDate(2024, 2, 10), EncodeDate(2024, 2, 1),
       EncodeDate(2024, 2, 29) + EndOfDay, true},
      {peThisMonth, EncodeDate(2026, 12, 31), EncodeDate(2026, 12, 1),
       EncodeDate(2026, 12, 31) + EndOfDay, true},
      // One calendar month back from the 31st: all of February.
      {peLastMonth, EncodeDate(2026, 3, 31), EncodeDate(2026, 2, 1),
       EncodeDate(2026, 2, 28) + EndOfDay, false},
      {peLastMonth, EncodeDate(2024, 3, 31), EncodeDate(2024, 2, 1),
       EncodeDate(2024, 2, 29) + EndOfDay, false},
      // January goes back to December of the year before.
      {peLastMonth, EncodeDate(2027, 1, 15), EncodeDate(2026, 12, 1),
       EncodeDate(2026, 12, 31) + EndOfDay, false},
  };
  for (const TCase &C : Cases) {
    TDateTime Lo = -1, Hi = -1;
    ASSERT_TRUE(GetPeriodRange(C.Entry, C.Today, Lo, Hi)) << C.Entry;
    EXPECT_EQ(FormatISODateTime(Lo), FormatISODateTime(C.Lo)) << PeriodEntryNames[C.Entry];
    EXPECT_NEAR(Hi, C.Hi, 1e-9) << PeriodEntryNames[C.Entry] << " " << FormatISODateTime(C.Today);
    EXPECT_EQ(PeriodIncludes(Lo, Hi, C.Today), C.HoldsToday)
        << PeriodEntryNames[C.Entry] << " " << FormatISODateTime(C.Today);
    EXPECT_EQ(PeriodIncludes(Lo, Hi, DateOf(C.Today) + EndOfDay), C.HoldsToday);
  }
  for (int Entry : {-1, PeriodEntryCount}) {
    TDateTime Lo = 7, Hi = 8;
    EXPECT_FALSE(GetPeriodRange(Entry, EncodeDate(2026, 12, 12), Lo, Hi));
    EXPECT_EQ(Lo, 7);
    EXPECT_EQ(Hi, 8);
  }
}

TEST(PeriodDataTest, SummaryReadsPresentElementsAndZeroesMissingOnes) {
  TReply Full([](TCommandWriter &W) {
    W.PushNode();
    W.OpenNode("speed");
    W.WriteFloat("max-out", 1234.9);
    W.WriteFloat("max-in", 99999.5);
    W.PopNode();
    W.PushNode();
    W.OpenNode("ping");
    W.WriteFloat("ping", 12.5);
    W.WriteFloat("loss", 0.025);
    W.WriteFloat("jitter", 3.25);
    W.WriteDate("min-day", EncodeDate(2024, 3, 1));
    W.WriteDate("max-day", EncodeDate(2024, 3, 31));
    W.PopNode();
    W.PushNode();
    W.OpenNode("downtime");
    W.WriteInteger("duration", 31536000); // a year-long outage
    W.PopNode();
  });
  TPeriodInfo S;
  ReadPeriodInfo(Full.Reader(), S);
  EXPECT_EQ(S.Upload, 1234);
  EXPECT_EQ(S.Download, 99999);
  EXPECT_DOUBLE_EQ(S.Ping, 12.5);
  EXPECT_DOUBLE_EQ(S.Loss, 0.025);
  EXPECT_DOUBLE_EQ(S.Jitter, 3.25);
  EXPECT_EQ(S.MinDay, EncodeDate(2024, 3, 1));
  EXPECT_EQ(S.MaxDay, EncodeDate(2024, 3, 31));
  EXPECT_EQ(S.Downtime, 31536000);
  // The reader is back at the root: the envelope is still there.
  EXPECT_EQ(Full.Reader().ReadString("command"), "XmlGetPeriodData");

  // Without "ping": its five fields 0, the others as given; a child missing
  // inside a present element reads 0.
  TReply NoPing([](TCommandWriter &W) {
    W.PushNode();
    W.OpenNode("speed");
    W.WriteFloat("max-in", 10);
    W.PopNode();
    W.PushNode();
    W.OpenNode("downtime");
    W.WriteInteger("duration", 0);
    W.PopNode();
  });
  TPeriodInfo P;
  P.Ping = 5; // an earlier summary's values go
  ReadPeriodInfo(NoPing.Reader(), P);
  EXPECT_EQ(P.Upload, 0);
  EXPECT_EQ(P.Download, 10);
  EXPECT_EQ(P.Ping, 0);
  EXPECT_EQ(P.Loss, 0);
  EXPECT_EQ(P.Jitter, 0);
  EXPECT_EQ(P.MinDay, 0);
  EXPECT_EQ(P.MaxDay, 0);
  EXPECT_EQ(P.Downtime, 0);
}

TEST(PeriodDataTest, DataRowsAreTakenByPositionWhateverTheirNames) {
  TReply Reply([](TCommandWriter &W) {
    WriteList(W, "speed", 3, SpeedRow);
    WriteList(W, "ping", 24, PingRow);
    WriteList(W, "downtime", 2, [](TCommandWriter &W, int I) {
      W.WriteDate("day", EncodeDate(2024, 3, 11));
      W.WriteTime("started", EncodeTime(10 + I, 30, 0, 0));
      W.WriteInteger("duration", I == 0 ? 0 : 31536000);
    });
  });
  std::vector<TSpeedItem> Speed;
  std::vector<TPingItem> Ping;
  std::vector<TDownItem> Down;
  ReadSpeedRows(Reply.Reader(), Speed);
  ReadPingRows(Reply.Reader(), Ping);
  ReadDownRows(Reply.Reader(), Down);
  ASSERT_EQ(Speed.size(), 3u);
  EXPECT_EQ(Speed[2].FAvgIn, 102);
  EXPECT_EQ(Speed[2].FAvgOut, 202);
  EXPECT_EQ(Speed[2].FMaxIn, 302);
  EXPECT_EQ(Speed[2].FMaxOut, 402);
  EXPECT_EQ(Speed[2].FTimeStamp, EncodeDateTime(2024, 3, 10, 2, 0, 0));
  ASSERT_EQ(Ping.size(), 24u);
  EXPECT_EQ(Ping[23].FHour, 23);
  EXPECT_EQ(Ping[23].GetTimeStamp(), EncodeDateTime(2024, 3, 10, 23, 0, 0));
  EXPECT_EQ(Ping[0].FPingBest, 9);
  EXPECT_EQ(Ping[0].FLostCount, 1);
  ASSERT_EQ(Down.size(), 2u);
  EXPECT_EQ(Down[1].GetStart(), EncodeDateTime(2024, 3, 11, 11, 30, 0));
  EXPECT_EQ(Down[1].FDuration, 31536000);
}

// A list missing, a value beyond 32 bits, an hour of 24: each raises, and
// the rows read before stay read.
TEST(PeriodDataTest, BadRepliesRaiseAndKeepTheRowsReadBefore) {
  TReply NoPing([](TCommandWriter &W) { WriteList(W, "speed", 2, SpeedRow); });
  std::vector<TSpeedItem> Speed;
  std::vector<TPingItem> Ping;
  ReadSpeedRows(NoPing.Reader(), Speed);
  EXPECT_EQ(Speed.size(), 2u);
  EXPECT_THROW(ReadPingRows(NoPing.Reader(), Ping), EStreamError);
  EXPECT_EQ(NoPing.Reader().ReadString("command"), "XmlGetPeriodData");

  TReply BadHour([](TCommandWriter &W) {
    WriteList(W, "ping", 26, PingRow); // hours 0 to 25
  });
  Ping.clear();
  EXPECT_THROW(ReadPingRows(BadHour.Reader(), Ping), EConvertError);
  EXPECT_EQ(Ping.size(), 24u);

  TReply Wide([](TCommandWriter &W) {
    WriteList(W, "speed", 1, [](TCommandWriter &W, int) {
      W.WriteDateTime("ts", EncodeDate(2024, 3, 10));
      W.WriteInt64("avg-in", 5000000000LL);
    });
  });
  Speed.clear();
  EXPECT_THROW(ReadSpeedRows(Wide.Reader(), Speed), EConvertError);
  EXPECT_TRUE(Speed.empty());
}

// Lists that hold only white space, as another writer may send them, have
// no rows: no speed test of 30 December 1899, no outage of 0 s on day 0.
TEST(PeriodDataTest, ListsOfWhiteSpaceAloneHaveNoRows) {
  for (const char *Blank : {" ", "\n", "\r\n\t"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(Blank)));
    const std::string List = std::string(">") + Blank + "</";
    std::string Stream = "\xEF\xBB\xBF<root><speed" + List + "speed><ping" + List + "ping><downtime" +
                         List + "downtime><command>XmlGetPeriodData</command><status><value>1"
                         "</value><message/></status></root>";
    TCommandReader Reader(Stream);
    Reader.Load();
    std::vector<TSpeedItem> Speed;
    std::vector<TPingItem> Ping;
    std::vector<TDownItem> Down;
    ReadSpeedRows(Reader, Speed);
    ReadPingRows(Reader, Ping);
    ReadDownRows(Reader, Down);
    EXPECT_TRUE(Speed.empty());
    EXPECT_TRUE(Ping.empty());
    EXPECT_TRUE(Down.empty());
  }
}

// The three lists of a data reply hold at most MaxPeriodRows rows together:
// one row more, even a tiny one, fails the reading with a clear error, and
// the rows before it stay read.
TEST(PeriodDataTest, ARepliesRowsAreBoundedAcrossItsLists) {
  const size_t Speed = 200000;
  for (size_t Total : {MaxPeriodRows, MaxPeriodRows + 1}) {
    SCOPED_TRACE(Total);
    std::string Stream = "\xEF\xBB\xBF<root><speed>";
    for (size_t I = 0; I < Speed; ++I)
      Stream += "<i/>";
    Stream += "</speed><ping>";
    for (size_t I = Speed; I < Total; ++I)
      Stream += "<i/>";
    Stream += "</ping><downtime/><command>XmlGetPeriodData</command><status><value>1</value>"
              "<message/></status></root>";
    TCommandReader Reader(Stream);
    Reader.Load();
    TPeriodDetail Detail = ReadPeriodDetail(Reader);
    EXPECT_EQ(Detail.Speed.Items.size(), Speed);
    EXPECT_EQ(Detail.Ping.Items.size(), MaxPeriodRows - Speed);
    if (Total == MaxPeriodRows) {
      EXPECT_FALSE(Detail.Failure);
      continue;
    }
    ASSERT_TRUE(Detail.Failure);
    try {
      std::rethrow_exception(Detail.Failure);
    } catch (const EStreamError &E) {
      EXPECT_EQ(E.Message(), "The reply holds more than 320000 rows");
    }
  }
}

TEST(PeriodDataTest, PingItemDerivedValues) {
  struct TCase {
    int32_t PingTotal, PingCount, DiffTotal, LostCount;
    double MeanPing, MeanDiff, Loss;
  } Cases[] = {
      {0, 0, 0, 3, 0, 0, 100},          // no answer: 100 % lost, no means
      {0, 0, 0, 0, 0, 0, 0},            // no probe at all
      {17, 1, 5, 0, 17, 0, 0},          // one answer: no jitter
      {49, 4, 0, 0, 12.2, 0, 0},        // 12.25 to tenths: halves to even
      {51, 4, 0, 0, 12.8, 0, 0},        // 12.75
      {120, 10, 30, 1, 12, 3.3, 100.0 / 11},
      {0, -1, 0, 1, 0, 0, 0},           // a damaged row divides by nothing
  };
  for (const TCase &C : Cases) {
    TPingItem Item;
    Item.FPingTotal = C.PingTotal;
    Item.FPingCount = C.PingCount;
    Item.FDiffTotal = C.DiffTotal;
    Item.FLostCount = C.LostCount;
    EXPECT_DOUBLE_EQ(Item.GetMeanPing(), C.MeanPing) << C.PingTotal << "/" << C.PingCount;
    EXPECT_DOUBLE_EQ(Item.GetMeanDiff(), C.MeanDiff) << C.DiffTotal << "/" << C.PingCount;
    EXPECT_DOUBLE_EQ(Item.GetLoss(), C.Loss) << C.LostCount << "/" << C.PingCount;
  }
  TPingItem Late;
  Late.FHour = 24;
  EXPECT_THROW(Late.GetTimeStamp(), EConvertError);
  EXPECT_EQ(RoundHalfEven(12.5), 12);
  EXPECT_EQ(RoundHalfEven(13.5), 14);
}
