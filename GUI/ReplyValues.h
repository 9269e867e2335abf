#pragma once
// Module GUI.ReplyValues: what a service's reply supplies, checked and made
// fit to be shown before the console keeps it. A number beyond what its
// field can hold, or a state the console does not know, is a bad reply
// (EConvertError, as for any value that does not convert); a text is cut
// to a length the window can lay out at once and stripped of what could
// disguise it.

#include <cstddef>
#include <string>

#include "Common/Types.h"
#include "Common/XMLReader.h"

// The longest texts shown: in a cell of a list, and in a message box.
inline constexpr size_t CellTextLength = 200;
inline constexpr size_t BoxTextLength = 4000;

// The text as the window shows it: control characters (C0, DEL, C1; line
// breaks and tabs too), every other character of the Unicode categories
// Cc, Cf, Zl and Zp (zero-width spaces and joiners, U+2028, U+2029,
// U+2060, U+FFF9 to U+FFFB, the tag characters U+E0000 to U+E007F, ...)
// and spaces are folded, a run of them into one space, or into LineBreak
// when the run holds a CR, an LF, U+2028 or U+2029; bidirectional controls
// (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+061C) and the BOM
// go; bytes that are not UTF-8 become U+FFFD. Leading and trailing runs are
// dropped. At most MaxChars characters are kept; a text cut short ends in
// "...". Reading stops where the text is cut, so a text of many megabytes
// costs no more than the part shown.
// For every text a service or the network supplies, where it is taken in.
std::string ShownText(const std::string &Text, size_t MaxChars,
                      const std::string &LineBreak = " ");

// The float child Name of the reader's current element, which must be a
// finite number from Lo to Hi: "NAN", "INF" and numbers outside raise
// EConvertError. A missing element reads 0, as with ReadFloat.
double ReadFloatWithin(const TCommandReader &Reader, const std::string &Name, double Lo, double Hi);

// The speed-test state child Name: 0 (idle), 1 (uploading) or 2
// (downloading); any other number raises EConvertError. Missing reads 0.
TTestState ReadTestState(const TCommandReader &Reader, const std::string &Name);
