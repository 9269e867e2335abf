#pragma once
// The texts of the command document (Common/Streaming.h), shared by its
// reader and its writer: white space, line breaks, UTF-8 and the
// characters XML 1.0 can carry.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/SysUtils.h"

bool IsWhiteSpaceOnly(const std::string &Text);

// Every line break (CR, LF or CR LF) as CR LF.
std::string LineBreaksToCRLF(const std::string &Text);

// Decodes the UTF-8 sequence that starts at S[I] (I < N) into Code and
// returns its length; returns 0 when the bytes there are no well-formed
// sequence (a stray or overlong lead byte, a missing continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF), with Problem
// saying which.
size_t DecodeUTF8(const unsigned char *S, size_t N, size_t I, uint32_t &Code, std::string &Problem);

// Whether Code is one of the control characters XML 1.0 forbids: those below
// 0x20 but tab, LF and CR. DEL (0x7F) and the controls from 0x80 on are
// characters XML 1.0 allows.
inline bool IsForbiddenControl(uint32_t Code) {
  return Code < 0x20 && Code != '\t' && Code != '\r' && Code != '\n';
}

// Whether XML 1.0 can carry the code point (a well-formed one, see above).
inline bool IsXMLChar(uint32_t Code) {
  return !IsForbiddenControl(Code) && Code != 0xFFFE && Code != 0xFFFF;
}

// The writer's error for a text of element Element that holds Problem.
EStreamError UnwritableText(const char *Element, const std::string &Problem);
