/*
 * Keeps the measurement totals as running counts. The Add methods follow each stored row and the
 * Clear methods follow an emptied table, while ReadMeasureTotals rebuilds the totals from the
 * tables with four aggregate queries.
 */
#include "Core/MeasureTotals.h"

#include "General/SQLiteDB.h"

void TMeasureTotals::AddBatch(bool Lost) {
  // Every batch counts once, lost or not: two batches, one of them lost, give Batches 2 and
  // LostBatches 1.
  ++Batches;
  if (Lost)
    ++LostBatches;
}

void TMeasureTotals::AddOutage(int64_t Seconds) {
  ++Outages;
  OutageSeconds += Seconds;
}

void TMeasureTotals::AddSpeedTest(const TStoredSpeedTest &Test) {
  ++SpeedTests;
  LastSpeedTest = Test;
}

void TMeasureTotals::ClearBatches() { Batches = LostBatches = 0; }

void TMeasureTotals::ClearOutages() { Outages = OutageSeconds = 0; }

void TMeasureTotals::ClearSpeedTests() {
  SpeedTests = 0;
  LastSpeedTest.reset();
}

TMeasureTotals ReadMeasureTotals(TSQLiteDB &DB) {
  TMeasureTotals Totals;
  {
    // COALESCE turns the NULL sum of an empty table into 0. Rows (PING_COUNT 10, LOST_COUNT 2) and
    // (5, 0) give Batches 17 and LostBatches 2.
    TQueryGuard Query(DB, "SELECT COALESCE(SUM(PING_COUNT + LOST_COUNT), 0), "
                          "COALESCE(SUM(LOST_COUNT), 0) FROM UPTIME");
    if (DB.Next()) {
      Totals.Batches = DB.GetFieldAsInt64(0);
      Totals.LostBatches = DB.GetFieldAsInt64(1);
    }
  }
  {
    TQueryGuard Query(DB, "SELECT COUNT(*), COALESCE(SUM(DURATION), 0) FROM DOWNTIME");
    if (DB.Next()) {
      Totals.Outages = DB.GetFieldAsInt64(0);
      Totals.OutageSeconds = DB.GetFieldAsInt64(1);
    }
  }
  {
    TQueryGuard Query(DB, "SELECT COUNT(*) FROM SPEED");
    if (DB.Next())
      Totals.SpeedTests = DB.GetFieldAsInt64(0);
  }
  {
    TQueryGuard Query(DB, "SELECT TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT FROM SPEED "
                          "ORDER BY TIMESTAMP DESC LIMIT 1");
    // With SPEED empty no row comes, and LastSpeedTest stays empty.
    if (DB.Next())
      Totals.LastSpeedTest = TStoredSpeedTest{DB.GetFieldAsDateTime(0), DB.GetFieldAsInt64(1),
                                              DB.GetFieldAsInt64(2), DB.GetFieldAsInt64(3),
                                              DB.GetFieldAsInt64(4)};
  }
  return Totals;
}
