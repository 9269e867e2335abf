#pragma once
// Text encodings of report files.
//
// Texts inside the programs are UTF-8. A report file is UTF-8 or, for CSV,
// the character set of the user's locale (FormatSettings.Codeset). A
// character that the target set cannot hold becomes the set's replacement
// character "?", so nothing is dropped without a trace; a byte that is not
// valid UTF-8 is replaced the same way.

#include <iconv.h>
#include <string>
#include <string_view>

class TEncoding {
public:
  // Codeset as iconv names it ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968").
  // Raises Exception when the system cannot convert into it.
  explicit TEncoding(const std::string &Codeset);
  ~TEncoding();
  TEncoding(const TEncoding &) = delete;
  TEncoding &operator=(const TEncoding &) = delete;

  // The shared UTF-8 encoding; it converts nothing and is safe on any thread.
  static const TEncoding &UTF8();

  // Text (UTF-8) as bytes of this encoding. An encoding other than UTF-8
  // keeps a converter: one thread at a time.
  std::string GetBytes(std::string_view Text) const;
  // The bytes that mark a file of this encoding at its start: EF BB BF for
  // UTF-8, none for a single-byte character set.
  std::string_view Preamble() const;
  bool IsUTF8() const { return FConverter == reinterpret_cast<iconv_t>(-1); }
  const std::string &Codeset() const { return FCodeset; }

private:
  std::string FCodeset;
  iconv_t FConverter = reinterpret_cast<iconv_t>(-1); // none for UTF-8
  std::string FReplacement = "?";
};

// Length of Text in UTF-16 code units, the measure of column widths.
size_t UTF16Length(std::string_view Text);
