/*
 * Holds the service's common parameters: the access password, and a switch and an interval each
 * for the speed test and the uptime monitor. LoadCommonParams reads them from the CONFIG table,
 * using built-in defaults for missing or NULL rows, then clamps the intervals. SaveCommonParams
 * writes them back with one upsert per key. ApplyCommonParams starts or frees the monitor and
 * speed-test threads to match. Each speed-test result comes back through the callback set there
 * and is stored in SPEED.
 */
#include "Core/Settings.h"

#include <algorithm>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Core/DB.h"
#include "Core/Speed.h"
#include "Core/Timer.h"
#include "Core/Types.h"
#include "Core/Uptime.h"

std::unique_ptr<TSettings> Settings;

namespace {

const char KeyPassword[] = "access.password";
const char KeySpeedEnabled[] = "speed.enabled";
const char KeySpeedInterval[] = "speed.interval";
const char KeyUptimeEnabled[] = "uptime.enabled";
const char KeyUptimeInterval[] = "uptime.interval";

} // namespace

// FLockCount changes only while the mutex is held: it goes up after locking and down before
// unlocking.
void TSettings::Lock() {
  FCriticalSection.lock();
  ++FLockCount;
}

void TSettings::Unlock() {
  --FLockCount;
  FCriticalSection.unlock();
}

// When the mutex is busy, the count stays untouched.
bool TSettings::TryLock() {
  if (!FCriticalSection.try_lock())
    return false;
  ++FLockCount;
  return true;
}

void TSettings::LoadCommonParams() {
  {
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
    // Steps to the key's row; false when it is missing or NULL.
    auto Find = [](const char *Key) {
      // Each lookup reuses the one prepared query, resetting it and binding the key anew. Each
      // caller reads field 0 before the next Find resets the query.
      Database->Reset();
      Database->SetParamAsString(1, Key);
      return Database->Next() && !Database->GetFieldIsNull(0);
    };
    FPassword = Find(KeyPassword) ? Database->GetFieldAsString(0) : std::string();
    // A missing speed.interval row gives 30, which the clamp below may still move.
    FSpeedEnabled = Find(KeySpeedEnabled) ? Database->GetFieldAsBool(0) : true;
    FSpeedInterval = Find(KeySpeedInterval) ? Database->GetFieldAsInt(0) : 30;
    FUptimeEnabled = Find(KeyUptimeEnabled) ? Database->GetFieldAsBool(0) : true;
    FPingInterval = Find(KeyUptimeInterval) ? Database->GetFieldAsInt(0) : 10;
    Database->Reset();
  }
  // This runs after the database lock is released. Its result is ignored, so a clamped value is
  // not written back here.
  ClampIntervals();
}

void TSettings::SaveCommonParams() {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database,
                    "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
  // Both parameters are bound again before each of the five Exec calls on the same statement.
  Database->SetParamAsString(1, KeyPassword);
  Database->SetParamAsText(2, FPassword);
  Database->Exec();
  Database->SetParamAsString(1, KeySpeedEnabled);
  Database->SetParamAsBool(2, FSpeedEnabled);
  Database->Exec();
  Database->SetParamAsString(1, KeySpeedInterval);
  Database->SetParamAsInt(2, FSpeedInterval);
  Database->Exec();
  Database->SetParamAsString(1, KeyUptimeEnabled);
  Database->SetParamAsBool(2, FUptimeEnabled);
  Database->Exec();
  Database->SetParamAsString(1, KeyUptimeInterval);
  Database->SetParamAsInt(2, FPingInterval);
  Database->Exec();
}

void TSettings::ApplyCommonParams() {
  // A thread is created only when missing and freed only when present, so repeating an unchanged
  // apply leaves running threads alone.
  if (FUptimeEnabled && !UptimeMonitor)
    UptimeMonitor = NewThread<TUptimeMonitor>();
  else if (!FUptimeEnabled && UptimeMonitor)
    FreeAndNil(UptimeMonitor);

  if (FSpeedEnabled && !SpeedTest) {
    std::unique_ptr<TSpeedTest> Test = NewThread<TSpeedTest>();
    // The callback holds this, so the settings object must outlive SpeedTest.
    Test->SetOnSuccess([this](const TSpeedItem &Upload, const TSpeedItem &Download) {
      SaveSpeedResult(Upload, Download);
    });
    SpeedTest = std::move(Test);
  } else if (!FSpeedEnabled && SpeedTest) {
    FreeAndNil(SpeedTest);
  }
  // The speed-test ticks follow the new settings.
  WakeTimers();
}

void TSettings::SaveSpeedResult(const TSpeedItem &Upload, const TSpeedItem &Download) {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database,
                    "INSERT OR IGNORE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                    "MAX_OUT) VALUES (:TIMESTAMP, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT)");
  const TDateTime Stored = Now();
  Database->SetParamByNameAsDateTime("TIMESTAMP", Stored);
  // Download fills the _IN columns and Upload fills the _OUT columns.
  Database->SetParamByNameAsInt64("AVG_IN", Download.Avg);
  Database->SetParamByNameAsInt64("AVG_OUT", Upload.Avg);
  Database->SetParamByNameAsInt64("MAX_IN", Download.Max);
  Database->SetParamByNameAsInt64("MAX_OUT", Upload.Max);
  Database->Exec();
  // With INSERT OR IGNORE, an ignored row leaves RowsAffected at 0, so the totals count only rows
  // actually stored.
  if (Database->RowsAffected() == 1)
    // The time stamp as the row holds it, to the second.
    Database->Totals().AddSpeedTest({SQLToDateTime(DateTimeToSQL(Stored)), Download.Avg,
                                     Upload.Avg, Download.Max, Upload.Max});
}

bool TSettings::ClampIntervals() {
  // A value below the minimum becomes the minimum, and one above the maximum becomes the maximum.
  // The function returns true if either interval moved.
  int32_t Ping = std::clamp(FPingInterval, MinPingInterval, MaxPingInterval);
  int32_t Speed = std::clamp(FSpeedInterval, MinSpeedInterval, MaxSpeedInterval);
  bool Changed = Ping != FPingInterval || Speed != FSpeedInterval;
  FPingInterval = Ping;
  FSpeedInterval = Speed;
  return Changed;
}
