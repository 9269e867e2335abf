#pragma once
// TDateTime: days since 30 December 1899 as a double, the fraction being the
// time of day. Every time stamp of both programs is local time. This module
// holds the conversions and every text form of dates and times; no other
// module formats or parses dates by hand.

#include <cstddef>
#include <string>
#include <string_view>

using TDateTime = double;
using TDate = TDateTime;
using TTime = TDateTime;

constexpr double HoursPerDay = 24;
constexpr double SecsPerDay = 86400;
constexpr double MSecsPerDay = 86400000;

// Calendar and clock parts. The Try forms return false for a day or time
// that does not exist; the others raise EConvertError.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime &Value);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime &Value);
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec = 0);
void DecodeDate(TDateTime Value, int &Year, int &Month, int &Day);
void DecodeTime(TDateTime Value, int &Hour, int &Min, int &Sec, int &MSec);
TDateTime DateOf(TDateTime Value);
TDateTime TimeOf(TDateTime Value);
// Whole seconds between two date-times (B - A): the difference is taken to
// the nearest millisecond and its part below a second dropped (toward zero),
// so 60.5 s gives 60. Both are times of day on the local clock, which may
// jump; a duration the program measures itself comes from the monotonic
// clock below.
long long SecondsBetween(TDateTime A, TDateTime B);
TDateTime IncSecond(TDateTime Value, long long Seconds);

// The current local date and time, read through a replaceable clock so that
// tests can run time fast. The clock must be set before threads read it.
using TNowFunction = TDateTime (*)();
TDateTime Now();
TDateTime Date();
void SetNowFunction(TNowFunction Function); // nullptr restores the system clock
TDateTime SystemNow();
// The local date and time of a moment given as seconds and milliseconds
// since 1970-01-01 UTC, by the time zone in force (TZ); SystemNow reads the
// wall clock through it.
TDateTime LocalDateTimeOf(long long UnixSeconds, int MSecs = 0);
// The moment of a local date and time as seconds since 1970-01-01 UTC,
// with the fraction of its milliseconds, by the time zone in force (TZ). A
// local time that occurs twice (the hour that daylight saving's end repeats)
// is taken as the system's mktime takes it.
double UnixSecondsOf(TDateTime Value);

// Milliseconds on the monotonic clock: it never goes back and does not follow
// changes of the wall clock or of the local time (daylight saving); its zero
// is arbitrary. Every duration is measured on it, while times of day come
// from Now. Read through a replaceable function like Now, so that tests can
// move the two clocks apart; set it before threads read it.
using TMonotonicFunction = long long (*)();
long long MonotonicMSecs();
void SetMonotonicFunction(TMonotonicFunction Function); // nullptr restores CLOCK_MONOTONIC
long long SystemMonotonicMSecs();
// Whole seconds from the monotonic reading From to To, the part below a
// second dropped (toward zero).
long long MonotonicSecondsBetween(long long From, long long To);

// Command document forms: "yyyy-mm-dd", "yyyy-mm-ddThh:nn:ss", "hh:nn:ss".
// The year has four digits at least, and a "-" before it when negative.
std::string FormatISODate(TDateTime Value);
std::string FormatISODateTime(TDateTime Value);
std::string FormatISOTime(TDateTime Value);
// The same forms written into Out, which must have room for
// ISOTextCapacity characters; each returns the end of what it wrote. They
// allocate nothing, for writers of many values.
constexpr size_t ISOTextCapacity = 32;
char *WriteISODate(char *Out, TDateTime Value);
char *WriteISODateTime(char *Out, TDateTime Value);
char *WriteISOTime(char *Out, TDateTime Value);
// Strict readers of exactly the forms above; false for any other text.
bool TryParseISODate(const std::string &Text, TDateTime &Value);
bool TryParseISODateTime(const std::string &Text, TDateTime &Value);
bool TryParseISOTime(const std::string &Text, TDateTime &Value);

// Database forms: "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss", "hh:nn:ss".
std::string DateToSQL(TDateTime Value);
std::string DateTimeToSQL(TDateTime Value);
std::string TimeToSQL(TDateTime Value);
// Lenient database readers: they look only at the length and the digit
// positions (19 or 10 characters for a date-time, 12 or 8 for a time) and
// give 0 for anything they cannot read.
TDateTime SQLToDateTime(std::string_view Text);
TDateTime SQLToTime(std::string_view Text);

// The regional text of a date-time: the short date, a blank and the long
// time as the locale LocaleName writes them, which is strftime's "%x %X"
// under that locale's LC_TIME; "" stands for the environment's locale
// (LC_ALL, LC_TIME, LANG). A locale that is not installed gives the "C"
// forms ("12/31/26 14:00:05"). The service writes alert-mail times this way.
std::string FormatRegionalDateTime(TDateTime Value, const std::string &LocaleName = std::string());
