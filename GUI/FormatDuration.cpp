/*
 * Splits the count into hours, minutes and seconds and writes at most two adjacent units, starting
 * from the largest that is not zero.
 */
#include "GUI/FormatDuration.h"

std::string FormatDuration(int64_t Seconds) {
  if (Seconds < 0)
    return std::string();
  const int64_t Parts[3] = {Seconds / 3600, Seconds / 60 % 60, Seconds % 60};
  static const char *const Units[3] = {"hr", "min", "sec"};
  int First = 0;
  // A zero count stops at seconds and gives "0 sec".
  while (First < 2 && Parts[First] == 0)
    ++First;
  std::string Text;
  for (int I = First; I < First + 2 && I < 3; ++I) {
    if (Parts[I] == 0 && I > First)
      continue;
    if (!Text.empty())
      Text += ' ';
    Text += std::to_string(Parts[I]) + ' ' + Units[I];
  }
  return Text;
}

std::string FormatMs(int32_t Value) { return std::to_string(Value) + "ms"; }
