/*
 * Converts the program's UTF-8 texts into a report file's character set through iconv, or passes
 * them through when the set is UTF-8. For UTF-8 no converter is opened, and FConverter keeps the
 * -1 that IsUTF8 tests. Characters the set cannot hold and malformed bytes become FReplacement.
 * SequenceLength decides how many input bytes each replacement covers, and UTF16Length counts
 * column widths by the same rule.
 */
#include "Reporting/Encoding.h"

#include "Common/SysUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

// Ignores case, hyphens and underscores, so "utf-8", "UTF_8" and "Utf8" all match.
bool NamesUTF8(const std::string &Codeset) {
  std::string Name;
  for (char C : Codeset)
    if (C != '-' && C != '_')
      Name += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Name == "UTF8";
}

// Length of the well-formed UTF-8 sequence at the start of Text, or 1 for a
// byte that begins none (so that it alone is replaced).
size_t SequenceLength(std::string_view Text) {
  unsigned char Lead = static_cast<unsigned char>(Text[0]);
  size_t Length = Lead < 0x80                    ? 1
                  : Lead >= 0xC2 && Lead <= 0xDF ? 2
                  : Lead >= 0xE0 && Lead <= 0xEF ? 3
                  : Lead >= 0xF0 && Lead <= 0xF4 ? 4
                                                 : 1;
  if (Length > Text.size())
    return 1;
  for (size_t I = 1; I < Length; ++I)
    if ((static_cast<unsigned char>(Text[I]) & 0xC0) != 0x80)
      return 1;
  return Length;
}

} // namespace

TEncoding::TEncoding(const std::string &Codeset) : FCodeset(Codeset) {
  if (NamesUTF8(Codeset))
    return;
  FConverter = iconv_open(Codeset.c_str(), "UTF-8");
  if (FConverter == reinterpret_cast<iconv_t>(-1))
    throw Exception(Format("Cannot write text in the character set \"%s\". %s", Codeset.c_str(),
                           SysErrorMessage(errno).c_str()));
  // Converted only after the converter is open, so the replacement is "?" in the target set's own
  // bytes; UTF-8 keeps the member's plain "?".
  FReplacement = GetBytes("?");
}

TEncoding::~TEncoding() {
  if (!IsUTF8())
    iconv_close(FConverter);
}

const TEncoding &TEncoding::UTF8() {
  static const TEncoding Instance("UTF-8");
  return Instance;
}

std::string_view TEncoding::Preamble() const {
  return IsUTF8() ? std::string_view("\xEF\xBB\xBF") : std::string_view();
}

std::string TEncoding::GetBytes(std::string_view Text) const {
  if (IsUTF8())
    return std::string(Text);
  std::string Result;
  Result.reserve(Text.size());
  // Resets the shift state so that each call starts fresh, whatever an earlier call left.
  iconv(FConverter, nullptr, nullptr, nullptr, nullptr);
  char Chunk[1024];
  char *In = const_cast<char *>(Text.data());
  size_t InLeft = Text.size();
  for (;;) {
    char *Out = Chunk;
    size_t OutLeft = sizeof Chunk;
    // With no input left, this call writes what ends a stateful encoding.
    size_t Done = InLeft > 0 ? iconv(FConverter, &In, &InLeft, &Out, &OutLeft)
                             : iconv(FConverter, nullptr, nullptr, &Out, &OutLeft);
    int Error = errno;
    Result.append(Chunk, static_cast<size_t>(Out - Chunk));
    if (Done != static_cast<size_t>(-1)) {
      // Stops once the end-of-input call writes nothing; a pass that still produced bytes loops
      // once more.
      if (InLeft == 0 && Out == Chunk)
        break;
      continue;
    }
    if (Error == E2BIG)
      continue;
    if (Error != EILSEQ && Error != EINVAL)
      throw Exception(Format("Cannot convert text to the character set \"%s\". %s",
                             FCodeset.c_str(), SysErrorMessage(Error).c_str()));
    // A character the set cannot hold, or a byte that is not UTF-8.
    Result += FReplacement;
    // For "é" (C3 A9) into ASCII, both bytes are skipped behind one "?"; a stray or cut-off byte
    // skips only itself.
    size_t Skip = std::min(SequenceLength(std::string_view(In, InLeft)), InLeft);
    In += Skip;
    InLeft -= Skip;
  }
  return Result;
}

size_t UTF16Length(std::string_view Text) {
  size_t Length = 0;
  while (!Text.empty()) {
    size_t Bytes = SequenceLength(Text);
    // A four-byte sequence is a code point above U+FFFF, which UTF-16 stores as two units.
    Length += Bytes == 4 ? 2 : 1;
    Text.remove_prefix(Bytes);
  }
  return Length;
}
