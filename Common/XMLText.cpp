/*
 * Implements the text helpers that the command document's reader and writer share: white-space
 * tests, line-break normalising, a strict UTF-8 decoder, a filter that makes outside text
 * carriable, and the float text. DecodeUTF8 serves both XMLCarriableText here and the writer's
 * escaping, and FloatToISOText checks its own output with TryISOTextToFloat.
 */
#include "Common/XMLText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>


bool IsWhiteSpaceOnly(const std::string &Text) {
  return Text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string LineBreaksToCRLF(const std::string &Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    // A lone CR, a lone LF and a CR LF pair each become one CR LF: "a\rb\n\r\nc" gives
    // "a\r\nb\r\n\r\nc".
    if (C == '\r' || C == '\n') {
      Result += "\r\n";
      if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')
        ++I;
    } else {
      Result += C;
    }
  }
  return Result;
}

size_t DecodeUTF8(const unsigned char *S, size_t N, size_t I, uint32_t &Code,
                  std::string &Problem) {
  unsigned char B = S[I];
  size_t Length;
  if (B < 0x80) {
    Code = B;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would pass U+10FFFF,
  // so they fall to the else branch, as do stray continuation bytes.
  if (B >= 0xC2 && B <= 0xDF) {
    Code = B & 0x1F;
    Length = 2;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Code = B & 0x0F;
    Length = 3;
  } else if (B >= 0xF0 && B <= 0xF4) {
    Code = B & 0x07;
    Length = 4;
  } else {
    Problem = Format("byte 0x%02X that is not UTF-8", B);
    return 0;
  }
  if (I + Length > N) {
    Problem = "a truncated UTF-8 sequence";
    return 0;
  }
  for (size_t K = 1; K < Length; ++K) {
    if ((S[I + K] & 0xC0) != 0x80) {
      Problem = Format("byte 0x%02X that is not UTF-8", B);
      return 0;
    }
    Code = (Code << 6) | (S[I + K] & 0x3F);
  }
  // Least[Length] is the smallest code point that needs Length bytes, so E0 80 80, which decodes
  // to 0, is refused as overlong.
  static const uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < Least[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    Problem = "an invalid UTF-8 sequence";
    return 0;
  }
  return Length;
}

EStreamError UnwritableText(const char *Element, const std::string &Problem) {
  return EStreamError(Format("The text of element \"%s\" holds %s, which XML cannot carry", Element,
                             Problem.c_str()));
}

std::string XMLCarriableText(const std::string &Text) {
  const auto *S = reinterpret_cast<const unsigned char *>(Text.data());
  size_t N = Text.size();
  std::string Result;
  Result.reserve(N);
  std::string Problem;
  for (size_t I = 0; I < N;) {
    uint32_t Code;
    size_t Length = DecodeUTF8(S, N, I, Code, Problem);
    // A broken sequence advances by one byte, so each of its bytes becomes its own "?"; a
    // well-formed but forbidden character such as U+FFFF advances by its full length and gives one
    // "?".
    if (Length > 0 && IsXMLChar(Code))
      Result.append(Text, I, Length);
    else
      Result += '?';
    I += Length > 0 ? Length : 1;
  }
  return Result;
}

std::string FloatToISOText(double Value) {
  if (std::isnan(Value))
    return "NAN";
  if (std::isinf(Value))
    return Value > 0 ? "INF" : "-INF";
  if (Value == 0)
    return "0";
  // 15 significant digits, rounded: "-d.dddddddddddddde-XX".
  char Buffer[64];
  auto [End, Error] =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::scientific, 14);
  (void)Error; // 64 characters always suffice
  std::string Scientific(Buffer, End);
  // Next to the largest double, rounding to 15 digits carries the text past
  // it, and no reader takes such a text back; there the digits are cut off
  // instead of rounded.
  double Back;
  if (!TryISOTextToFloat(Scientific, Back)) {
    End =
        std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::scientific, 16).ptr;
    std::string Long(Buffer, End);
    // Keeps the point and 14 digits after it from the 16-digit text, plus its exponent: 15
    // significant digits, cut off rather than rounded up.
    Scientific = Long.substr(0, Long.find('.') + 15) + Long.substr(Long.find('e'));
  }
  // Strips sign and point and drops trailing zeros: "1.25000000000000e+01" gives Digits "125" and
  // Exponent 1.
  size_t E = Scientific.find('e');
  int Exponent = std::atoi(Scientific.c_str() + E + 1);
  std::string Digits;
  for (size_t I = 0; I < E; ++I)
    if (Scientific[I] >= '0' && Scientific[I] <= '9')
      Digits += Scientific[I];
  while (Digits.size() > 1 && Digits.back() == '0')
    Digits.pop_back();

  std::string Result = Value < 0 ? "-" : "";
  // From 1e15 up or below 1e-5 the exponent form is used ("1.5E-7"); otherwise plain: Exponent -2
  // with "25" gives "0.025", 1 with "125" gives "12.5", 2 with "3" gives "300".
  if (Exponent < -5 || Exponent >= 15) {
    Result += Digits[0];
    if (Digits.size() > 1)
      Result += "." + Digits.substr(1);
    char ExponentText[8];
    Result += 'E';
    Result.append(ExponentText,
                  std::to_chars(ExponentText, ExponentText + sizeof ExponentText, Exponent).ptr);
  } else if (Exponent < 0) {
    Result += "0." + std::string(-Exponent - 1, '0') + Digits;
  } else {
    size_t IntegerDigits = Exponent + 1;
    if (Digits.size() <= IntegerDigits) {
      Result += Digits + std::string(IntegerDigits - Digits.size(), '0');
    } else {
      Result += Digits.substr(0, IntegerDigits) + "." + Digits.substr(IntegerDigits);
    }
  }
  return Result;
}

bool TryISOTextToFloat(const std::string &Text, double &Value) {
  const char *First = Text.data();
  const char *Last = First + Text.size();
  double V;
  auto [Ptr, Error] = std::from_chars(First, Last, V, std::chars_format::general);
  // Trailing characters, and a value out of double range, make this fail; Value is left untouched
  // then.
  if (Error != std::errc() || Ptr != Last)
    return false;
  Value = V;
  return true;
}
