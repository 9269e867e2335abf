#pragma once
// Module Core.Speed: the speed test of the service.

#include <cstdint>

// The result of one direction of a speed test, in bytes per second: the
// highest one-second rate and the average rate. Max = Avg = -1 marks a
// failed test in the alert buffers.
struct TSpeedItem {
  int64_t Max = 0;
  int64_t Avg = 0;
  bool operator==(const TSpeedItem &Other) const = default;
};
