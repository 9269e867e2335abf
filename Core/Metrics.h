#pragma once
// The service's figures as a Prometheus page in the text format of
// Core/Exposition.h: the answer of the command server to GET /metrics.
//
// Measured data comes from what the database holds (its totals,
// Core/MeasureTotals.h: probe batches, outages, speed tests and the latest
// of them), so a restart keeps those counters and a reset of the measured
// data starts them again from 0; the connection state and the last answered
// batch's round trip and jitter come from the uptime monitor and are left
// out while it has none (before its first batch, and while probing is
// off), as are the speed figures while no speed test is stored. The speed
// tests that failed are counted since the process started. The process's
// own figures (CPU time, resident memory, open descriptors, start time)
// follow Prometheus's standard names.
//
// Building a page scans no table and keeps nothing once it is sent. Threads:
// an HTTP connection thread, several at a time. Locks: the settings lock
// (for the uptime monitor, which it keeps alive), then the database lock
// (for the totals), each alone and only while the figures are copied.

#include <string>

struct TMetricsSources {
  // The connections that have delivered an authorized request.
  int ConsoleConnections = 0;
  // When the process started, seconds since 1970-01-01 UTC
  // (ReadProcessStartTime).
  double ProcessStartTime = 0;
};

// The page, from the service's globals (Settings, UptimeMonitor, Database)
// and Sources.
std::string ServiceMetricsPage(const TMetricsSources &Sources);
