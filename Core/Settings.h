#pragma once
// TSettings: the service's five settings in memory, guarded by the settings
// lock, loaded from and saved to CONFIG, and applied by starting or stopping
// the measuring threads.
//
// Lock order: settings before database. Every thread but the start-up reads
// or writes the fields under Lock/Unlock (TLockGuard<TSettings>).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Common/Settings.h"
#include "Core/Speed.h"

class TSettings : public TCommonSettings {
public:
  // The ranges the measuring threads and the tick can work with: a probe
  // batch at most once a second and its period in 32-bit milliseconds; a
  // speed test at most once a minute and its period in 32-bit seconds.
  static constexpr int32_t MinPingInterval = 1;
  static constexpr int32_t MaxPingInterval = 2147483;
  static constexpr int32_t MinSpeedInterval = 1;
  static constexpr int32_t MaxSpeedInterval = 35791394;

  TSettings() = default;
  TSettings(const TSettings &) = delete;
  TSettings &operator=(const TSettings &) = delete;

  void Lock();
  void Unlock();
  // Takes the lock only when that needs no waiting.
  bool TryLock();
  // Lock calls not yet matched by Unlock; must be 0 when the object goes.
  int32_t LockCount() const { return FLockCount.load(); }

  // Reads the five CONFIG keys (defaults where a key is missing or NULL),
  // then keeps the intervals within their ranges.
  void LoadCommonParams();
  // Writes the five fields to CONFIG, one statement execution per key.
  void SaveCommonParams();
  // Creates or frees the uptime monitor by UptimeEnabled and the speed test
  // by SpeedEnabled; a thread whose switch stays on is left alone. The caller
  // may hold the settings lock: neither thread ever blocks on it (see
  // Core/Uptime.h and Core/Speed.h). Freeing the speed test aborts a test in
  // progress first.
  void ApplyCommonParams();
  // Moves the intervals into their ranges (values from an old file or from
  // a console); true when something changed.
  bool ClampIntervals();

private:
  // The speed test's success handler: stores one SPEED row (download in the
  // IN columns, upload in the OUT columns) under the database lock alone;
  // a row of the same second is kept. Runs on the speed test's thread.
  void SaveSpeedResult(const TSpeedItem &Upload, const TSpeedItem &Download);

  std::recursive_mutex FCriticalSection;
  std::atomic<int32_t> FLockCount{0};
};

extern std::unique_ptr<TSettings> Settings;
