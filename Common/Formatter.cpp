#include "Common/Formatter.h"

#include "Common/Locale.h"
#include "Common/SysUtils.h"

#include <charconv>
#include <cmath>

TFormatter Formatter;

namespace {

// The number of decimals ValueFormat gives X.
int ValueDecimals(double X) {
  if (std::fabs(X - std::trunc(X)) <= 1E-12)
    return 0;
  return X < 10 ? 2 : X < 100 ? 1 : 0;
}

} // namespace

std::string TFormatter::FormatRate(uint64_t Value, int32_t BlankBelow) const {
  if (BlankBelow >= 0 && Value <= static_cast<uint64_t>(BlankBelow))
    return std::string();
  // A rate whose bits do not fit 64 bits is still shown, not wrapped round.
  if (Value > UINT64_MAX / 8)
    return FormatScaled(static_cast<double>(Value) * 8 / 1E12, "Tbit");
  return FormatBits(Value * 8);
}

std::string TFormatter::FormatBits(uint64_t Bits) const {
  if (Bits < 1000)
    return Format("%u b", static_cast<unsigned>(Bits));
  static const struct {
    uint64_t Divisor;
    const char *Unit;
  } Units[] = {
      {1000000000000ULL, "Tbit"}, {1000000000ULL, "Gbit"}, {1000000ULL, "Mbit"}, {1000ULL, "Kbit"}};
  for (const auto &U : Units)
    if (Bits >= U.Divisor)
      return FormatScaled(static_cast<double>(Bits) / static_cast<double>(U.Divisor), U.Unit);
  return std::string(); // not reached: Bits >= 1000
}

const char *TFormatter::ValueFormat(double X) const {
  switch (ValueDecimals(X)) {
  case 2:
    return "%.2f %s";
  case 1:
    return "%.1f %s";
  default:
    return "%.0f %s";
  }
}

// X with ValueFormat's decimals, written by to_chars, which ignores the
// process locale, then given the regional decimal separator.
std::string TFormatter::FormatScaled(double X, const char *Unit) const {
  char Buffer[400];
  std::to_chars_result R =
      std::to_chars(Buffer, Buffer + sizeof Buffer, X, std::chars_format::fixed, ValueDecimals(X));
  std::string Number(Buffer, R.ptr);
  size_t Point = Number.find('.');
  if (Point != std::string::npos)
    Number.replace(Point, 1, FormatSettings.DecimalSeparator);
  return Number + " " + Unit;
}
