#include "GUI/PeriodData.h"

#include <cmath>

#include "GUI/ReplyValues.h"

const char *const PeriodEntryNames[PeriodEntryCount] = {
    "Today", "Yesterday", "This Week", "Last Week", "This Month", "Last Month"};

namespace {

const TDateTime EndOfDay = EncodeTime(23, 59, 59, 999);

// The Monday of the week that holds Day (Monday = first day of the week).
TDate MondayOf(TDate Day) {
  // Day 0 (30 December 1899) was a Saturday: (Day + 5) mod 7 is 0 on Mondays.
  const long long Days = static_cast<long long>(std::floor(Day));
  const long long FromMonday = ((Days + 5) % 7 + 7) % 7;
  return static_cast<TDate>(Days - FromMonday);
}

int DaysInMonth(int Year, int Month) {
  static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return Month == 2 && Leap ? 29 : Days[Month - 1];
}

// Opens the required list element Name and calls ReadRow with the reader on
// each of its child nodes in turn, in one pass over them; more than MaxRows
// of them are refused.
template <class F>
void ForEachRow(TCommandReader &Reader, const char *Name, size_t MaxRows, F ReadRow) {
  TNodeScope List(Reader);
  Reader.OpenNode(Name);
  size_t Rows = 0;
  Reader.ForEachChild([&] {
    if (++Rows > MaxRows)
      throw EStreamError(Format("The reply holds more than %zu rows", MaxPeriodRows));
    ReadRow();
  });
}

// The bounds of the summary's numbers: the 64-bit rates (the largest
// double below 2^63) and the times shown as 32-bit milliseconds.
constexpr double Int64Lo = -9223372036854775808.0;
constexpr double Int64Hi = 9223372036854774784.0;
constexpr double Int32Lo = -2147483648.0;
constexpr double Int32Hi = 2147483647.0;

} // namespace

bool GetPeriodRange(int Entry, TDate Today, TDateTime &DateLo, TDateTime &DateHi) {
  const TDate Day = DateOf(Today);
  int Year, Month, MDay;
  DecodeDate(Day, Year, Month, MDay);
  switch (Entry) {
  case peToday:
    DateLo = DateHi = Day;
    return true;
  case peYesterday:
    DateLo = DateHi = Day - 1;
    return true;
  case peThisWeek:
    DateLo = MondayOf(Day);
    DateHi = DateLo + 6 + EndOfDay;
    return true;
  case peLastWeek:
    DateLo = MondayOf(Day - 7);
    DateHi = DateLo + 6 + EndOfDay;
    return true;
  case peThisMonth:
    DateLo = EncodeDate(Year, Month, 1);
    DateHi = EncodeDate(Year, Month, DaysInMonth(Year, Month)) + EndOfDay;
    return true;
  case peLastMonth: {
    const int PrevYear = Month == 1 ? Year - 1 : Year;
    const int PrevMonth = Month == 1 ? 12 : Month - 1;
    DateLo = EncodeDate(PrevYear, PrevMonth, 1);
    DateHi = EncodeDate(PrevYear, PrevMonth, DaysInMonth(PrevYear, PrevMonth)) + EndOfDay;
    return true;
  }
  default:
    return false;
  }
}

bool PeriodIncludes(TDateTime DateLo, TDateTime DateHi, TDateTime Day) {
  const TDateTime D = DateOf(Day);
  return DateOf(DateLo) <= D && D <= DateOf(DateHi);
}

void ReadPeriodInfo(TCommandReader &Reader, TPeriodInfo &Info) {
  TPeriodInfo Summary;
  {
    TNodeScope Scope(Reader);
    if (Reader.TryOpenNode("speed")) {
      Summary.Upload =
          static_cast<int64_t>(std::trunc(ReadFloatWithin(Reader, "max-out", Int64Lo, Int64Hi)));
      Summary.Download =
          static_cast<int64_t>(std::trunc(ReadFloatWithin(Reader, "max-in", Int64Lo, Int64Hi)));
    }
  }
  {
    TNodeScope Scope(Reader);
    if (Reader.TryOpenNode("ping")) {
      // Times are shown as whole milliseconds of 32 bits; the loss is a
      // fraction.
      Summary.Ping = ReadFloatWithin(Reader, "ping", Int32Lo, Int32Hi);
      Summary.Loss = ReadFloatWithin(Reader, "loss", 0, 1);
      Summary.Jitter = ReadFloatWithin(Reader, "jitter", Int32Lo, Int32Hi);
      Summary.MinDay = Reader.ReadDate("min-day");
      Summary.MaxDay = Reader.ReadDate("max-day");
    }
  }
  {
    TNodeScope Scope(Reader);
    if (Reader.TryOpenNode("downtime"))
      Summary.Downtime = Reader.ReadInteger("duration");
  }
  Info = Summary;
}

void ReadSpeedRows(TCommandReader &Reader, std::vector<TSpeedItem> &Rows, size_t MaxRows) {
  ForEachRow(Reader, "speed", MaxRows, [&] {
    TSpeedItem Item;
    Item.FTimeStamp = Reader.ReadDateTime("ts");
    Item.FAvgIn = Reader.ReadInteger("avg-in");
    Item.FAvgOut = Reader.ReadInteger("avg-out");
    Item.FMaxIn = Reader.ReadInteger("max-in");
    Item.FMaxOut = Reader.ReadInteger("max-out");
    Rows.push_back(Item);
  });
}

void ReadPingRows(TCommandReader &Reader, std::vector<TPingItem> &Rows, size_t MaxRows) {
  ForEachRow(Reader, "ping", MaxRows, [&] {
    TPingItem Item;
    Item.FDay = Reader.ReadDate("day");
    Item.FHour = Reader.ReadInteger("hour");
    Item.FPingBest = Reader.ReadInteger("ping-best");
    Item.FPingTotal = Reader.ReadInteger("ping-total");
    Item.FDiffTotal = Reader.ReadInteger("diff-total");
    Item.FPingCount = Reader.ReadInteger("ping-count");
    Item.FLostCount = Reader.ReadInteger("lost-count");
    Item.GetTimeStamp(); // an hour outside 0 to 23 fails here, not while drawing
    Rows.push_back(Item);
  });
}

void ReadDownRows(TCommandReader &Reader, std::vector<TDownItem> &Rows, size_t MaxRows) {
  ForEachRow(Reader, "downtime", MaxRows, [&] {
    TDownItem Item;
    Item.FDay = Reader.ReadDate("day");
    Item.FTime = Reader.ReadTime("started");
    Item.FDuration = Reader.ReadInteger("duration");
    Rows.push_back(Item);
  });
}
