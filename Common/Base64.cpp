/*
 * Encodes bytes as padded Base64 and decodes them back. The encoder packs each group of up to
 * three bytes into 24 bits and writes four 6-bit characters, with "=" for each missing byte. The
 * decoder gathers 6 bits per alphabet character and emits a byte each time 8 bits are held.
 */
#include "Common/Base64.h"

#include <cstdint>

std::string Base64Encode(const std::string &Text) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Encoded;
  for (size_t I = 0; I < Text.size(); I += 3) {
    // One byte "M" (0x4D) gives Bits 0x4D0000; the top two 6-bit fields are 19 and 16, "T" and
    // "Q", and two "=" follow: "TQ==".
    uint32_t Bits = static_cast<unsigned char>(Text[I]) << 16;
    if (I + 1 < Text.size())
      Bits |= static_cast<unsigned char>(Text[I + 1]) << 8;
    if (I + 2 < Text.size())
      Bits |= static_cast<unsigned char>(Text[I + 2]);
    Encoded += Alphabet[(Bits >> 18) & 63];
    Encoded += Alphabet[(Bits >> 12) & 63];
    Encoded += I + 1 < Text.size() ? Alphabet[(Bits >> 6) & 63] : '=';
    Encoded += I + 2 < Text.size() ? Alphabet[Bits & 63] : '=';
  }
  return Encoded;
}

std::string Base64Decode(const std::string &Text) {
  static const std::string Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Result;
  uint32_t Bits = 0;
  int Count = 0;
  for (char C : Text) {
    const size_t Value = Alphabet.find(C);
    if (Value == std::string::npos)
      continue; // padding and line breaks
    // Only the low Count bits are still pending, so older bits may shift out of the 32. For
    // "TQ==": T adds 19 (Count 6), Q makes Bits 1232 (Count 12, then 4), and 1232 >> 4 = 77 is
    // "M"; the 4 leftover bits are dropped.
    Bits = (Bits << 6) | static_cast<uint32_t>(Value);
    Count += 6;
    if (Count >= 8) {
      Count -= 8;
      Result += static_cast<char>((Bits >> Count) & 0xFF);
    }
  }
  return Result;
}
