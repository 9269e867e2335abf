#pragma once
// Module GUI.PeriodData: the period choice and the two period replies, as
// functions that need no window. The main window's period methods
// (GUI/MainWindow.h) are built from them.

#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/XMLReader.h"
#include "GUI/PeriodItems.h"
#include "GUI/TreeData.h"

// The entries of the period list, in list order.
enum TPeriodEntry : int {
  peToday = 0,
  peYesterday = 1,
  peThisWeek = 2,
  peLastWeek = 3,
  peThisMonth = 4,
  peLastMonth = 5,
};
inline constexpr int PeriodEntryCount = 6;
// The entries' texts: "Today", "Yesterday", "This Week", "Last Week",
// "This Month", "Last Month".
extern const char *const PeriodEntryNames[PeriodEntryCount];

// The period of list entry Entry for the local date Today (its time part is
// ignored): weeks begin on Monday, a day ends at 23:59:59.999, "Today" and
// "Yesterday" are that day at 00:00 for both bounds (the service includes
// both end days). False, and the bounds untouched, for any other entry (-1:
// nothing selected).
bool GetPeriodRange(int Entry, TDate Today, TDateTime &DateLo, TDateTime &DateHi);
// True when the day of Day (its time part is ignored) lies within the days
// of DateLo and DateHi, both end days included, as the service takes them.
bool PeriodIncludes(TDateTime DateLo, TDateTime DateHi, TDateTime Day);

// Reads the summary reply from its root into Info: "speed" ("max-out" to Upload,
// "max-in" to Download, truncated toward zero), "ping" ("ping", "loss",
// "jitter", "min-day", "max-day") and "downtime" ("duration"). A missing
// element gives zeros for its fields, a missing child 0. A number that is
// not finite or does not fit its field (rates in 64 bits, times in 32-bit
// milliseconds, the loss from 0 to 1) raises EConvertError, as a text that
// is no number does. The reader is back at the root afterwards, also when a
// value fails to convert; Info is then left as it was.
void ReadPeriodInfo(TCommandReader &Reader, TPeriodInfo &Info);

// The most rows the window takes from one XmlGetPeriodData reply, its three
// lists together: more than a year of speed tests every 5 minutes (105,408)
// with a year of ping hours (8,784) and 200,000 outages, or 100,000 rows of
// each kind. What the window makes of a row costs several hundred bytes;
// a reply of more rows, even of tiny ones, is refused.
inline constexpr size_t MaxPeriodRows = 320000;

// The rows of the XmlGetPeriodData reply's three lists, read from the
// reply's root. Each list element is required (EStreamError when missing);
// its rows are taken by position, whatever they are named. Integers are
// 32-bit signed values (EConvertError otherwise); an hour outside 0 to 23
// raises EConvertError. A list of more than MaxRows rows raises
// EStreamError "The reply holds more than N rows" (N: MaxPeriodRows) at the
// row after the last one taken. Rows read before a failure are in Rows
// when the error leaves; the reader is back at the root either way.
void ReadSpeedRows(TCommandReader &Reader, std::vector<TSpeedItem> &Rows,
                   size_t MaxRows = MaxPeriodRows);
void ReadPingRows(TCommandReader &Reader, std::vector<TPingItem> &Rows,
                  size_t MaxRows = MaxPeriodRows);
void ReadDownRows(TCommandReader &Reader, std::vector<TDownItem> &Rows,
                  size_t MaxRows = MaxPeriodRows);
