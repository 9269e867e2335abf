#pragma once
// The texts of the command document (Common/Streaming.h), shared by its
// reader and its writer: white space, line breaks, UTF-8, the characters
// XML 1.0 can carry and the text of numbers.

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

// Text with what XML 1.0 cannot carry (see TXMLWriter::Finish) replaced by
// "?": a control character other than tab, CR and LF, U+FFFE or U+FFFF as
// one "?", and every byte that belongs to no well-formed UTF-8 sequence as
// one "?" each. A text that Finish accepts comes back unchanged. For texts
// that repeat outside input, such as an error message quoting a request's
// value, before they go into a document.
std::string XMLCarriableText(const std::string &Text);

// The float text of the document: the shortest general form with at most 15
// significant digits and "." as decimal point ("12.5", "3", "0.25"); exponent
// form ("1.5E-7", "1E15") below 0.00001 in magnitude or from 16 integer
// digits on. Not-a-number and infinities are "NAN", "INF" and "-INF".
std::string FloatToISOText(double Value);
// Reads a number with "." as decimal point (and the texts above); false for
// anything else.
bool TryISOTextToFloat(const std::string &Text, double &Value);
