#pragma once
// The running process's own figures as the operating system keeps them
// (Linux: /proc/self), for the metrics page: the CPU time it has used, its
// resident memory, its open descriptors and the moment it started.

#include <cstdint>

struct TProcessFigures {
  double CpuSeconds = 0;      // user and system time of every thread
  int64_t ResidentBytes = 0;  // resident set
  int64_t OpenDescriptors = 0;
};

// Reads them now; a figure that cannot be read stays 0. A few system calls,
// no allocation that outlives the call.
TProcessFigures ReadProcessFigures();

// When the process started, in seconds since 1970-01-01 UTC (the system's
// boot time and the process's start after it); 0 when unknown. Does not
// change while the process runs: read it once.
double ReadProcessStartTime();
