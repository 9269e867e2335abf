/*
 * Turns a locale name into the decimal separator, list separator and character set that texts use.
 * At program start it fills the global FormatSettings from the environment's locale.
 */
#include "Common/Locale.h"

#include <langinfo.h>
#include <locale.h>

TFormatSettings LocaleFormatSettings(const std::string &LocaleName) {
  TFormatSettings Result;
  locale_t Loc = newlocale(LC_ALL_MASK, LocaleName.c_str(), static_cast<locale_t>(0));
  if (Loc == static_cast<locale_t>(0)) {
    // A partly installed environment locale: take what the numeric part says.
    Loc = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, LocaleName.c_str(), static_cast<locale_t>(0));
    if (Loc == static_cast<locale_t>(0))
      return Result;
  }
  const char *Radix = nl_langinfo_l(RADIXCHAR, Loc);
  if (Radix && *Radix)
    Result.DecimalSeparator = Radix;
  // A locale whose radix is "," gets ";" as its list separator.
  Result.ListSeparator = Result.DecimalSeparator == "," ? ";" : ",";
  const char *Codeset = nl_langinfo_l(CODESET, Loc);
  if (Codeset && *Codeset)
    Result.Codeset = Codeset;
  // The texts were copied into Result above, so the locale's own strings may go.
  freelocale(Loc);
  return Result;
}

TFormatSettings FormatSettings = LocaleFormatSettings("");
