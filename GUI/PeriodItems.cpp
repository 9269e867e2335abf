#include "GUI/PeriodItems.h"

#include <cmath>

// nearbyint rounds in the current rounding mode, which nothing in the
// console changes from round-to-nearest-even.
double RoundHalfEven(double Value) { return std::nearbyint(Value); }

double RoundTenths(double Value) { return std::nearbyint(Value * 10) / 10; }

TDateTime TPingItem::GetTimeStamp() const { return FDay + EncodeTime(FHour, 0, 0, 0); }

double TPingItem::GetMeanPing() const {
  if (FPingCount <= 0)
    return 0;
  return RoundTenths(static_cast<double>(FPingTotal) / FPingCount);
}

double TPingItem::GetMeanDiff() const {
  if (FPingCount < 2)
    return 0;
  return RoundTenths(static_cast<double>(FDiffTotal) / (FPingCount - 1));
}

double TPingItem::GetLoss() const {
  // A sum that is not positive (a negative count in a damaged row) would
  // divide by zero or flip the sign; it reads as no loss.
  const double Probes = static_cast<double>(FPingCount) + FLostCount;
  if ((FPingCount <= 0 && FLostCount <= 0) || Probes <= 0)
    return 0;
  return static_cast<double>(FLostCount) / Probes * 100;
}
