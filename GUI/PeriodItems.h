#pragma once
// Module GUI.PeriodItems: the rows of one device's period detail as the
// console keeps them: a speed-test result, an hour of ping statistics and an
// outage, and the window's dictionaries that own them.
//
// Plain values; UI thread only, like everything that holds them.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "Common/DateTime.h"

// One speed-test result. The In fields hold download, the Out fields upload,
// bytes per second.
class TSpeedItem {
public:
  int64_t FAvgIn = 0;
  int64_t FAvgOut = 0;
  int64_t FMaxIn = 0;
  int64_t FMaxOut = 0;
  TDateTime FTimeStamp = 0;
};

// One hour of ping statistics: the service's sums and counts for that hour.
class TPingItem {
public:
  TDate FDay = 0;
  int32_t FHour = 0; // 0 to 23
  int32_t FDiffTotal = 0;
  int32_t FPingCount = 0;
  int32_t FPingBest = 0;
  int32_t FPingTotal = 0;
  int32_t FLostCount = 0;

  // FDay plus FHour hours; EConvertError for an hour outside 0 to 23.
  TDateTime GetTimeStamp() const;
  // FPingTotal / FPingCount in tenths (halves to even); 0 without answers.
  double GetMeanPing() const;
  // FDiffTotal / (FPingCount - 1) in tenths; 0 below two answers.
  double GetMeanDiff() const;
  // Lost probes in percent of all probes; 0 when both counts are <= 0.
  double GetLoss() const;
};

// One outage: the day and time of day it began, and its length in seconds.
class TDownItem {
public:
  TDate FDay = 0;
  TTime FTime = 0;
  int32_t FDuration = 0;

  TDateTime GetStart() const { return FDay + FTime; }
};

// The window's dictionaries; each owns its items. The speed and ping keys
// are the indexes of the items' points in their chart series, the downtime
// key the row's position in the reply.
using TSpeedDict = std::unordered_map<int32_t, std::unique_ptr<TSpeedItem>>;
using TPingDict = std::unordered_map<int32_t, std::unique_ptr<TPingItem>>;
using TDownDict = std::unordered_map<int32_t, std::unique_ptr<TDownItem>>;

// Rounding to an integer and to tenths with halves to the even neighbour
// (12.5 gives 12, 13.5 gives 14; 12.25 gives 12.2).
double RoundHalfEven(double Value);
double RoundTenths(double Value);
