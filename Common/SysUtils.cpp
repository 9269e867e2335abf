/*
 * Implements the shared runtime helpers. Formatting grows past a 256-byte stack buffer when
 * needed, integer parsing is strict, and errno values are turned into texts. A tolerant UTF-8
 * decoder reads one character at a time, and the descriptor owner resets and closes its
 * descriptor.
 */
#include "Common/SysUtils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

EAssertionFailed::EAssertionFailed(std::string Module, int Line)
    : Exception(Format("Assertion failure (%s, line %d)", Module.c_str(), Line)),
      FModule(std::move(Module)), FLine(Line) {}

std::string FormatV(const char *Fmt, va_list Args) {
  char Small[256];
  va_list Copy;
  // The first pass works on a copy, so Args is still unused for the second pass.
  va_copy(Copy, Args);
  int N = vsnprintf(Small, sizeof Small, Fmt, Copy);
  va_end(Copy);
  if (N < 0)
    return std::string();
  if (static_cast<size_t>(N) < sizeof Small)
    return std::string(Small, N);
  // A 300-character result gives N = 300, so a 301-byte buffer is filled in a second pass.
  std::vector<char> Big(static_cast<size_t>(N) + 1);
  vsnprintf(Big.data(), Big.size(), Fmt, Args);
  return std::string(Big.data(), N);
}

std::string Format(const char *Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  std::string Result = FormatV(Fmt, Args);
  va_end(Args);
  return Result;
}

bool TryStrToInt(const std::string &Text, int &Value) {
  size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) {
    Negative = Text[I] == '-';
    ++I;
  }
  if (I == Text.size())
    return false;
  long long V = 0;
  for (; I < Text.size(); ++I) {
    char C = Text[I];
    if (C < '0' || C > '9')
      return false;
    V = V * 10 + (C - '0');
    // Stops before overflow. INT_MAX + 1 is let through so that "-2147483648" is accepted, while
    // "2147483648" fails the range check below.
    if (V > static_cast<long long>(INT_MAX) + 1)
      return false;
  }
  if (Negative)
    V = -V;
  if (V < INT_MIN || V > INT_MAX)
    return false;
  Value = static_cast<int>(V);
  return true;
}

int StrToInt(const std::string &Text) {
  int Value;
  if (!TryStrToInt(Text, Value))
    throw EConvertError(Format("'%s' is not a valid integer value", Text.c_str()));
  return Value;
}

std::string SysErrorMessage(int Error) {
  char Buffer[256];
  // GNU strerror_r returns the text, which may or may not live in Buffer.
  const char *Text = strerror_r(Error, Buffer, sizeof Buffer);
  return Text ? std::string(Text) : Format("error %d", Error);
}

char32_t NextCodePoint(const std::string &Text, size_t &Pos) {
  const auto Byte = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
  unsigned char B0 = Byte(Pos);
  size_t Length = B0 < 0x80             ? 1
                  : (B0 & 0xE0) == 0xC0 ? 2
                  : (B0 & 0xF0) == 0xE0 ? 3
                  : (B0 & 0xF8) == 0xF0 ? 4
                                        : 0;
  // A continuation byte, an invalid lead byte or a sequence cut off by the end of the text counts
  // as that single byte.
  if (Length <= 1 || Pos + Length > Text.size()) {
    ++Pos;
    return B0;
  }
  char32_t Code = B0 & (0x7F >> Length);
  for (size_t I = 1; I < Length; ++I) {
    if ((Byte(Pos + I) & 0xC0) != 0x80) {
      ++Pos;
      return B0;
    }
    Code = (Code << 6) | (Byte(Pos + I) & 0x3F);
  }
  static const char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms and surrogates are refused. For example C0 80 decodes to 0, below the 0x80 that
  // a two-byte form needs, so only C0 is taken.
  if (Code < Smallest[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    ++Pos;
    return B0;
  }
  Pos += Length;
  return Code;
}

void TUniqueFd::Reset(int Fd) {
  // Taking the descriptor that is already held must not close it.
  if (FFd >= 0 && FFd != Fd)
    close(FFd);
  FFd = Fd;
}
