/*
 * Converts TDateTime values (days from 1899-12-30, with the time as the fraction) to and from
 * calendar parts, clock readings and text. Day numbers pass through DaysFromCivil and
 * CivilFromDays, which count from 1970, shifted by UnixToDelphiDays. Split is the one place that
 * rounds a value into whole days and milliseconds, and every decoder and writer reads through it.
 * Now and MonotonicMSecs call replaceable function pointers held in atomics. The Write functions
 * fill a caller's buffer; the Format and SQL functions wrap them in strings.
 */
#include "Common/DateTime.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <locale.h>

#include "Common/SysUtils.h"

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(long long Y, unsigned M, unsigned D) {
  // Years are counted from March so the leap day falls at the end; January and February belong to
  // the previous year. Check: 1970-01-01 gives Y 1969, Era 4, Yoe 369, Doy 306, Doe 135,080, and 4
  // × 146,097 + 135,080 − 719,468 = 0.
  Y -= M <= 2;
  const long long Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<long long>(Doe) - 719468;
}

void CivilFromDays(long long Z, int &Year, int &Month, int &Day) {
  // The inverse of DaysFromCivil. For Z 0: Doe 135,080, Yoe 369, Doy 306, Mp 10, so Day 1, Month
  // 1, and the year 1969 + 1 = 1970.
  Z += 719468;
  const long long Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const long long Y = static_cast<long long>(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  Day = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  Month = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  Year = static_cast<int>(Y + (Month <= 2));
}

const long long UnixToDelphiDays = 25569; // 1970-01-01 is day 25569

bool IsLeapYear(int Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

int DaysInMonth(int Year, int Month) {
  static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must already be 1..12; TryEncodeDate checks it before calling.
  return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

// Splits Value into whole days and milliseconds of the day, rounding the
// time to the nearest millisecond.
void Split(TDateTime Value, long long &Days, long long &MSecs) {
  // The whole value is rounded to milliseconds first, so a time just below midnight carries into
  // the next day: 1.9999999999 gives Total 172,800,000, Days 2, MSecs 0.
  if (Value >= 0) {
    long long Total = std::llround(Value * MSecsPerDay);
    Days = Total / 86400000;
    MSecs = Total % 86400000;
  } else {
    // Before day 0, the integer part is the day and the fraction's magnitude is the time: -1.25
    // gives Days -1 and MSecs 21,600,000 (06:00). When rounding reaches a full day, the next day
    // is one further from zero.
    Days = static_cast<long long>(std::trunc(Value));
    MSecs = std::llround(std::fabs(Value - static_cast<double>(Days)) * MSecsPerDay);
    if (MSecs >= 86400000) {
      MSecs -= 86400000;
      --Days;
    }
  }
}

// A date plus a time of day. Before 1899-12-30 the day count is negative and
// the time of day counts away from zero (Split reads it back that way), so
// there the time is subtracted.
TDateTime CombineDateAndTime(TDateTime Date, TDateTime Time) {
  // Example: day -1 with 06:00 (0.25) gives -1.25, which Split reads back as day -1 at 06:00.
  return Date < 0 ? Date - Time : Date + Time;
}

// Null means the system clock; stores use release and loads use acquire.
std::atomic<TNowFunction> NowFunction{nullptr};
std::atomic<TMonotonicFunction> MonotonicFunction{nullptr};

// Reads exactly Count decimal digits from Pos. It returns false for text that is too short or for
// any non-digit, including a sign or a blank.
bool Digits(std::string_view Text, size_t Pos, size_t Count, int &Value) {
  Value = 0;
  for (size_t I = Pos; I < Pos + Count; ++I) {
    if (I >= Text.size() || Text[I] < '0' || Text[I] > '9')
      return false;
    Value = Value * 10 + (Text[I] - '0');
  }
  return true;
}

// Value as the C library's broken-down time, its milliseconds in MSec,
// with its days of the week and of the year; whether daylight saving is in
// force then is left for the library to find (tm_isdst -1).
std::tm BrokenDownTime(TDateTime Value, int &MSec) {
  int Year, Month, Day, Hour, Min, Sec;
  DecodeDate(Value, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
  const long long Days = DaysFromCivil(Year, Month, Day);
  std::tm Tm = {};
  Tm.tm_year = Year - 1900;
  Tm.tm_mon = Month - 1;
  Tm.tm_mday = Day;
  Tm.tm_hour = Hour;
  Tm.tm_min = Min;
  Tm.tm_sec = Sec;
  // Days % 7 is negative before 1970, and the +7 brings it back into range; 1969-12-31 (Days -1)
  // gives 10 % 7 = 3, a Wednesday.
  Tm.tm_wday = static_cast<int>(((Days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
  // Zero-based, so 1 January gives 0.
  Tm.tm_yday = static_cast<int>(Days - DaysFromCivil(Year, 1, 1));
  Tm.tm_isdst = -1;
  return Tm;
}

} // namespace

bool TryEncodeDate(int Year, int Month, int Day, TDateTime &Value) {
  // Only years 1..9999 are taken.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth(Year, Month))
    return false;
  Value = static_cast<double>(DaysFromCivil(Year, Month, Day) + UnixToDelphiDays);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime &Value) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 ||
      MSec > 999)
    return false;
  // 12:00:00.000 gives 43,200,000 / 86,400,000 = 0.5.
  Value = (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime Value;
  if (!TryEncodeDate(Year, Month, Day, Value))
    throw EConvertError("Invalid argument to date encode");
  return Value;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime Value;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, Value))
    throw EConvertError("Invalid argument to time encode");
  return Value;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  // Raises if either part is invalid; combining keeps a date before 1899-12-30 readable by Split.
  return CombineDateAndTime(EncodeDate(Year, Month, Day), EncodeTime(Hour, Min, Sec, MSec));
}

void DecodeDate(TDateTime Value, int &Year, int &Month, int &Day) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  // Split's days count from 1899-12-30, and CivilFromDays counts from 1970.
  CivilFromDays(Days - UnixToDelphiDays, Year, Month, Day);
}

void DecodeTime(TDateTime Value, int &Hour, int &Min, int &Sec, int &MSec) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  // MSecs 45,296,789 gives 45,296 s, so 12:34:56.789; Hour stays below 24 because Split keeps
  // MSecs under one day.
  MSec = static_cast<int>(MSecs % 1000);
  long long S = MSecs / 1000;
  Sec = static_cast<int>(S % 60);
  Min = static_cast<int>(S / 60 % 60);
  Hour = static_cast<int>(S / 3600);
}

TDateTime DateOf(TDateTime Value) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  // For negative values the day is the truncated integer, so -1.25 gives -1.
  return static_cast<double>(Days);
}

TDateTime TimeOf(TDateTime Value) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  // Never negative, even for negative values: -1.25 gives 0.25.
  return static_cast<double>(MSecs) / MSecsPerDay;
}

long long SecondsBetween(TDateTime A, TDateTime B) {
  // To whole milliseconds first: a difference of 95 s may come out of the
  // doubles as 94.99999999.
  return std::llround((B - A) * MSecsPerDay) / 1000;
}

TDateTime IncSecond(TDateTime Value, long long Seconds) {
  return Value + static_cast<double>(Seconds) / SecsPerDay;
}

TDateTime SystemNow() {
  timespec Ts;
  // Nanoseconds are cut down to milliseconds, not rounded: 999,999,999 gives 999.
  clock_gettime(CLOCK_REALTIME, &Ts);
  return LocalDateTimeOf(Ts.tv_sec, static_cast<int>(Ts.tv_nsec / 1000000));
}

TDateTime LocalDateTimeOf(long long UnixSeconds, int MSecs) {
  const time_t Seconds = static_cast<time_t>(UnixSeconds);
  tm Local;
  // localtime_r applies the time zone in force to the UTC seconds.
  localtime_r(&Seconds, &Local);
  TDateTime D, T;
  TryEncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, D);
  // A leap second (tm_sec 60) counts as the last second of the minute.
  TryEncodeTime(Local.tm_hour, Local.tm_min, Local.tm_sec > 59 ? 59 : Local.tm_sec,
                MSecs, T);
  return D + T;
}

double UnixSecondsOf(TDateTime Value) {
  int MSec;
  std::tm Local = BrokenDownTime(Value, MSec);
  // mktime reads the fields as local time and, because tm_isdst is -1, decides daylight saving
  // itself; the milliseconds are added back as a fraction, so 250 adds 0.25.
  return static_cast<double>(mktime(&Local)) + MSec / 1000.0;
}

TDateTime Now() {
  TNowFunction F = NowFunction.load(std::memory_order_acquire);
  return F ? F() : SystemNow();
}

TDateTime Date() { return DateOf(Now()); }

void SetNowFunction(TNowFunction Function) { NowFunction.store(Function, std::memory_order_release); }

long long SystemMonotonicMSecs() {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  // Nanoseconds are truncated to whole milliseconds.
  return static_cast<long long>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

long long MonotonicMSecs() {
  TMonotonicFunction F = MonotonicFunction.load(std::memory_order_acquire);
  return F ? F() : SystemMonotonicMSecs();
}

void SetMonotonicFunction(TMonotonicFunction Function) {
  MonotonicFunction.store(Function, std::memory_order_release);
}

// From 1,000 to 2,999 gives 1; the division truncates toward zero.
long long MonotonicSecondsBetween(long long From, long long To) { return (To - From) / 1000; }

namespace {

// Value in decimal with at least Width characters, zeros after the sign
// filling up: what printf's "%0<Width>d" writes.
char *WritePadded(char *Out, long long Value, int Width) {
  // The magnitude is negated in unsigned arithmetic, so LLONG_MIN becomes 2^63 without overflow.
  // The sign uses one place of Width, so -5 at width 4 gives "-005", as "%04d" does.
  unsigned long long Magnitude =
      Value < 0 ? 0ULL - static_cast<unsigned long long>(Value) : static_cast<unsigned long long>(Value);
  if (Value < 0) {
    *Out++ = '-';
    --Width;
  }
  // 24 places hold the 20 digits of the largest unsigned 64-bit value.
  char Digits[24];
  int Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  for (int I = Count; I < Width; ++I)
    *Out++ = '0';
  while (Count > 0)
    *Out++ = Digits[--Count];
  return Out;
}

char *WriteDateParts(char *Out, long long Days) {
  int Y, M, D;
  CivilFromDays(Days - UnixToDelphiDays, Y, M, D);
  Out = WritePadded(Out, Y, 4);
  *Out++ = '-';
  Out = WritePadded(Out, M, 2);
  *Out++ = '-';
  return WritePadded(Out, D, 2);
}

char *WriteTimeParts(char *Out, long long MSecs) {
  const long long S = MSecs / 1000;
  // MSecs is under one day, so the hour needs two digits at most; milliseconds are dropped, not
  // rounded.
  Out = WritePadded(Out, S / 3600, 2);
  *Out++ = ':';
  Out = WritePadded(Out, S / 60 % 60, 2);
  *Out++ = ':';
  return WritePadded(Out, S % 60, 2);
}

// The date, Separator, then the time of day.
char *WriteDateAndTime(char *Out, TDateTime Value, char Separator) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  Out = WriteDateParts(Out, Days);
  *Out++ = Separator;
  return WriteTimeParts(Out, MSecs);
}

} // namespace

// Only the date half of Split is written; 23:59:59.9996 rounds to the next day here.
char *WriteISODate(char *Out, TDateTime Value) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  return WriteDateParts(Out, Days);
}

char *WriteISOTime(char *Out, TDateTime Value) {
  long long Days, MSecs;
  Split(Value, Days, MSecs);
  return WriteTimeParts(Out, MSecs);
}

char *WriteISODateTime(char *Out, TDateTime Value) { return WriteDateAndTime(Out, Value, 'T'); }

std::string FormatISODate(TDateTime Value) {
  char Buffer[ISOTextCapacity];
  return std::string(Buffer, WriteISODate(Buffer, Value));
}

std::string FormatISOTime(TDateTime Value) {
  char Buffer[ISOTextCapacity];
  return std::string(Buffer, WriteISOTime(Buffer, Value));
}

std::string FormatISODateTime(TDateTime Value) {
  char Buffer[ISOTextCapacity];
  return std::string(Buffer, WriteISODateTime(Buffer, Value));
}

bool TryParseISODate(const std::string &Text, TDateTime &Value) {
  int Y, M, D;
  // The fixed length of 10 allows only a four-digit year with no sign.
  if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-' || !Digits(Text, 0, 4, Y) ||
      !Digits(Text, 5, 2, M) || !Digits(Text, 8, 2, D))
    return false;
  return TryEncodeDate(Y, M, D, Value);
}

bool TryParseISOTime(const std::string &Text, TDateTime &Value) {
  int H, N, S;
  if (Text.size() != 8 || Text[2] != ':' || Text[5] != ':' || !Digits(Text, 0, 2, H) ||
      !Digits(Text, 3, 2, N) || !Digits(Text, 6, 2, S))
    return false;
  return TryEncodeTime(H, N, S, 0, Value);
}

bool TryParseISODateTime(const std::string &Text, TDateTime &Value) {
  TDateTime D, T;
  // substr(11) is the eight characters after the "T".
  if (Text.size() != 19 || Text[10] != 'T' || !TryParseISODate(Text.substr(0, 10), D) ||
      !TryParseISOTime(Text.substr(11), T))
    return false;
  Value = CombineDateAndTime(D, T);
  return true;
}

std::string DateToSQL(TDateTime Value) { return FormatISODate(Value); }

std::string TimeToSQL(TDateTime Value) { return FormatISOTime(Value); }

std::string DateTimeToSQL(TDateTime Value) {
  char Buffer[ISOTextCapacity];
  return std::string(Buffer, WriteDateAndTime(Buffer, Value, ' '));
}

TDateTime SQLToDateTime(std::string_view Text) {
  int Y, M, D, H = 0, N = 0, S = 0;
  // 0 is 1899-12-30 00:00. The separator positions are not checked, so "2026/01/02" is read like
  // "2026-01-02".
  if (Text.size() != 19 && Text.size() != 10)
    return 0;
  if (!Digits(Text, 0, 4, Y) || !Digits(Text, 5, 2, M) || !Digits(Text, 8, 2, D))
    return 0;
  // A 10-character text is a date at midnight.
  if (Text.size() == 19 &&
      (!Digits(Text, 11, 2, H) || !Digits(Text, 14, 2, N) || !Digits(Text, 17, 2, S)))
    return 0;
  TDateTime Day, Time;
  if (!TryEncodeDate(Y, M, D, Day) || !TryEncodeTime(H, N, S, 0, Time))
    return 0;
  return CombineDateAndTime(Day, Time);
}

TDateTime SQLToTime(std::string_view Text) {
  int H, N, S, Ms = 0;
  // The 12-character form carries milliseconds in places 9..11, as in "12:34:56.789"; the
  // separator at place 8 is not checked.
  if (Text.size() != 12 && Text.size() != 8)
    return 0;
  if (!Digits(Text, 0, 2, H) || !Digits(Text, 3, 2, N) || !Digits(Text, 6, 2, S))
    return 0;
  if (Text.size() == 12 && !Digits(Text, 9, 3, Ms))
    return 0;
  TDateTime Time;
  if (!TryEncodeTime(H, N, S, Ms, Time))
    return 0;
  return Time;
}

namespace {

// A locale of its own for LC_TIME; freed with the object.
class TTimeLocale {
public:
  // An empty name makes newlocale take the environment's settings. If the name is not installed,
  // "C" is tried; if that fails too, FLocale stays null and FormatRegional falls back to plain
  // strftime.
  explicit TTimeLocale(const std::string &Name)
      : FLocale(newlocale(LC_TIME_MASK, Name.c_str(), static_cast<locale_t>(0))) {
    if (FLocale == static_cast<locale_t>(0))
      FLocale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }
  ~TTimeLocale() {
    if (FLocale != static_cast<locale_t>(0))
      freelocale(FLocale);
  }
  // Not copyable, so each locale is freed exactly once.
  TTimeLocale(const TTimeLocale &) = delete;
  TTimeLocale &operator=(const TTimeLocale &) = delete;
  locale_t Get() const { return FLocale; }

private:
  locale_t FLocale;
};

std::string FormatRegional(TDateTime Value, locale_t Locale) {
  int MSec;
  std::tm Tm = BrokenDownTime(Value, MSec);
  char Buffer[256];
  // strftime returns 0 when the text does not fit into 256 bytes, and the result is then empty.
  size_t Length = Locale != static_cast<locale_t>(0)
                      ? strftime_l(Buffer, sizeof Buffer, "%x %X", &Tm, Locale)
                      : strftime(Buffer, sizeof Buffer, "%x %X", &Tm);
  return std::string(Buffer, Length);
}

} // namespace

std::string FormatRegionalDateTime(TDateTime Value, const std::string &LocaleName) {
  if (LocaleName.empty()) {
    // The environment's locale is read once; it does not change while the
    // program runs.
    static const TTimeLocale Environment("");
    return FormatRegional(Value, Environment.Get());
  }
  // A named locale is created and freed on every call.
  TTimeLocale Named(LocaleName);
  return FormatRegional(Value, Named.Get());
}
