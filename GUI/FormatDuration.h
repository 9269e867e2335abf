#pragma once
// Module GUI.FormatDuration: the interval and millisecond texts that the
// device list, the downtime list, the charts' hints and the exports share.

#include <cstdint>
#include <string>

// Seconds as an interval text with two significant digits, the digits being
// those of hours, minutes and seconds (each unit one digit of a number in
// base 60): the largest unit that is not 0 and the one below it, the rest
// dropped (not rounded), a unit that is 0 left out. "0 sec", "45 sec",
// "1 min 35 sec", "1 min" (60 s), "1 hr 2 min" (3725 s), "1 hr" (3605 s).
// Hours are the largest unit: a year-long outage reads "8760 hr". A negative
// count gives "".
std::string FormatDuration(int64_t Seconds);

// The integer followed by "ms": "12ms", "-3ms".
std::string FormatMs(int32_t Value);
