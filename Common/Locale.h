#pragma once
// The user's regional settings that texts follow: the decimal separator of
// rate texts, the list separator and character set of CSV files. They are
// read once from the process's locale environment (LC_ALL, LC_NUMERIC,
// LANG); programs and tests may replace them before any thread uses them.

#include <string>

struct TFormatSettings {
  std::string DecimalSeparator = ".";
  // Linux has no list separator of its own: it is ";" where the decimal
  // separator is "," (so that numbers and fields never collide), else ",".
  std::string ListSeparator = ",";
  // The locale's character set as iconv names it ("UTF-8", "ISO-8859-1").
  std::string Codeset = "UTF-8";
};

// The settings of a named locale ("" is the environment's); the "C" settings
// when the locale is not installed.
TFormatSettings LocaleFormatSettings(const std::string &LocaleName);

// The process's settings, read from the environment at program start.
extern TFormatSettings FormatSettings;
