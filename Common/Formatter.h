#pragma once
// Module Common.Formatter: byte rates as texts in bits per second with a
// decimal unit, for the service's alert mails and the console's views.

#include <cstdint>
#include <string>

// Stateless; use the one instance Formatter. Any thread may call it. Numbers
// follow FormatSettings.DecimalSeparator whatever the process locale is.
class TFormatter {
public:
  // "" when BlankBelow >= 0 and Value <= BlankBelow (a negative BlankBelow
  // never blanks, 0 blanks only the rate 0); otherwise FormatBits(Value × 8).
  std::string FormatRate(uint64_t Value, int32_t BlankBelow) const;
  // Below 1,000: "%u b". Otherwise scaled by steps of 1,000 to "Kbit",
  // "Mbit", "Gbit" or "Tbit" (the unit chosen by the unscaled value, the
  // largest being "Tbit") and written by ValueFormat.
  std::string FormatBits(uint64_t Bits) const;
  // The format of a scaled value X and its unit: "%.0f %s" when X is whole
  // (fraction at most 1E-12), else "%.2f %s" below 10, "%.1f %s" below 100,
  // "%.0f %s" from 100 up.
  const char *ValueFormat(double X) const;

private:
  std::string FormatScaled(double X, const char *Unit) const;
};

extern TFormatter Formatter;
