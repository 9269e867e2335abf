#include "GUI/ReplyValues.h"

#include <cmath>
#include <cstdint>

#include <QChar>

#include "Common/SysUtils.h"

namespace {

bool IsBidiControl(char32_t C) {
  return C == 0x061C || C == 0x200E || C == 0x200F || (C >= 0x202A && C <= 0x202E) ||
         (C >= 0x2066 && C <= 0x2069) || C == 0xFEFF;
}

// What shows nothing of its own or breaks the line, folded like a space:
// the Unicode categories Cc (C0, DEL, C1), Cf (format characters such as
// U+200B, U+2060, U+FFF9 to U+FFFB and the tag characters), Zl (U+2028) and
// Zp (U+2029), and the whole tag block, of which not every code is
// assigned yet.
bool IsFolded(char32_t C) {
  if (C < 0x20 || (C >= 0x7F && C <= 0x9F) || (C >= 0xE0000 && C <= 0xE007F))
    return true;
  switch (QChar::category(C)) {
  case QChar::Other_Control:
  case QChar::Other_Format:
  case QChar::Separator_Line:
  case QChar::Separator_Paragraph:
    return true;
  default:
    return false;
  }
}

// A folded character that breaks the line.
bool IsLineBreak(char32_t C) { return C == '\r' || C == '\n' || C == 0x2028 || C == 0x2029; }

// The next character of Text from Pos on, Pos moved past it; a byte that
// starts no well-formed UTF-8 sequence gives U+FFFD.
char32_t NextShownCodePoint(const std::string &Text, size_t &Pos) {
  const size_t Start = Pos;
  const char32_t C = NextCodePoint(Text, Pos);
  return C >= 0x80 && Pos - Start == 1 ? 0xFFFD : C;
}

const std::string Space = " ";

size_t CharCount(const std::string &Text) {
  size_t Count = 0;
  for (size_t Pos = 0; Pos < Text.size(); ++Count)
    NextCodePoint(Text, Pos);
  return Count;
}

} // namespace

std::string ShownText(const std::string &Text, size_t MaxChars, const std::string &LineBreak) {
  std::string Out;
  size_t Chars = 0;
  bool PendingSpace = false;
  bool PendingBreak = false;
  for (size_t Pos = 0; Pos < Text.size();) {
    const size_t Start = Pos;
    const char32_t C = NextShownCodePoint(Text, Pos);
    if (IsBidiControl(C))
      continue;
    if (IsFolded(C) || C == ' ') {
      PendingSpace = Chars > 0;
      PendingBreak = PendingSpace && (PendingBreak || IsLineBreak(C));
      continue;
    }
    const std::string &Separator = PendingBreak ? LineBreak : Space;
    const size_t SeparatorChars = PendingSpace ? CharCount(Separator) : 0;
    if (Chars + SeparatorChars + 1 > MaxChars) {
      // Cut: the last characters make room for "...".
      while (Chars + 3 > MaxChars && !Out.empty()) {
        size_t Back = Out.size() - 1;
        while (Back > 0 && (static_cast<unsigned char>(Out[Back]) & 0xC0) == 0x80)
          --Back;
        Out.erase(Back);
        --Chars;
      }
      // Nor does a separator stand before it.
      while (!Out.empty() && std::string(" :\r\n").find(Out.back()) != std::string::npos) {
        Out.pop_back();
        --Chars;
      }
      return Out + std::string("...").substr(0, MaxChars - Chars);
    }
    if (PendingSpace) {
      Out += Separator;
      Chars += SeparatorChars;
      PendingSpace = PendingBreak = false;
    }
    if (C == 0xFFFD && Pos - Start == 1)
      Out += "\uFFFD";
    else
      Out.append(Text, Start, Pos - Start);
    ++Chars;
  }
  return Out;
}

double ReadFloatWithin(const TCommandReader &Reader, const std::string &Name, double Lo,
                       double Hi) {
  const double Value = Reader.ReadFloat(Name);
  if (!std::isfinite(Value) || Value < Lo || Value > Hi)
    throw EConvertError(Format("\"%s\" is out of range for \"%s\"",
                               ShownText(Reader.ReadString(Name), 40).c_str(), Name.c_str()));
  return Value;
}

TTestState ReadTestState(const TCommandReader &Reader, const std::string &Name) {
  const int32_t Value = Reader.ReadInteger(Name);
  if (Value != tsIdle && Value != tsUpload && Value != tsDownload)
    throw EConvertError(Format("%d is not a known speed-test state", static_cast<int>(Value)));
  return static_cast<TTestState>(Value);
}
