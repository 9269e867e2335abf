#pragma once
// What the service's measurement tables hold in sum, for the metrics page
// (Core/Metrics.h): the probe batches and lost batches of UPTIME, the
// outages of DOWNTIME and their seconds, the speed tests of SPEED and the
// latest of them. The database object keeps one (TDatabase::Totals), read
// from the tables when the file opens and kept up to date by the statements
// that store measurements and by the reset that deletes them, so that a
// page never scans a year of rows and a restart of the service finds the
// same figures again. Guarded by the database lock, as the tables are.

#include <cstdint>
#include <optional>

#include "Common/DateTime.h"

class TSQLiteDB;

// One stored speed test: a SPEED row (IN is download, OUT upload).
struct TStoredSpeedTest {
  TDateTime Timestamp = 0; // TIMESTAMP, local time to the second
  int64_t AvgIn = 0, AvgOut = 0, MaxIn = 0, MaxOut = 0;
};

struct TMeasureTotals {
  int64_t Batches = 0;       // SUM(PING_COUNT + LOST_COUNT) of UPTIME
  int64_t LostBatches = 0;   // SUM(LOST_COUNT) of UPTIME
  int64_t Outages = 0;       // rows of DOWNTIME
  int64_t OutageSeconds = 0; // SUM(DURATION) of DOWNTIME
  int64_t SpeedTests = 0;    // rows of SPEED
  // The speed test stored last: at the start, the row of the latest
  // TIMESTAMP; empty while SPEED is.
  std::optional<TStoredSpeedTest> LastSpeedTest;

  // A probe batch added to its hour's UPTIME row.
  void AddBatch(bool Lost);
  // A DOWNTIME row of Seconds.
  void AddOutage(int64_t Seconds);
  // A SPEED row.
  void AddSpeedTest(const TStoredSpeedTest &Test);
  // The table was emptied.
  void ClearBatches();
  void ClearOutages();
  void ClearSpeedTests();
};

// The totals of DB's measurement tables; the caller holds DB's lock.
TMeasureTotals ReadMeasureTotals(TSQLiteDB &DB);
