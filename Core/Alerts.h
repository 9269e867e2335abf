#pragma once
// Module Core.Alerts: the service's alert rules and the recent measurements
// they are evaluated against.
//
// AlertList() holds the rules, stored as a JSON array under the CONFIG key
// "json.alert". AlertBuffers() holds the recent probe batches and speed
// tests; each new measurement is appended and the rules of its kinds are
// evaluated at once, on the thread that measured it. A rule fires when each
// of its newest N measurements breaks its threshold and none of them has
// fired that rule before; ExecuteAlert then starts the rule's program and
// queues its mail. Both objects live from program start to program end.
//
// Lock order: the alert buffers' lock, then the alert list's lock, then the
// mail queue's and the log queue's locks (inside ExecuteAlert). The list's
// Load and Save take the database lock inside the list's lock; nothing else
// here touches the database.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Alerts.h"
#include "Common/DateTime.h"
#include "Common/Types.h"
#include "Core/Speed.h"
#include "Core/Types.h"

// The texts of the rule kinds in alert mails, by TAlertType.
extern const char *const AlertTypeNames[4];

// A speed-test result that stands for a failed test, in both directions.
constexpr TSpeedItem FailedSpeedItem{-1, -1};

// One measurement: its time (local, now when created), its reading of the
// monotonic clock (MonotonicMSecs, also when created; durations between
// items are taken from it, since the local time can jump) and the GUIDs of
// the rules that have fired with it.
class TBaseBufferItem {
public:
  TBaseBufferItem() : FTime(Now()), FMonotonic(MonotonicMSecs()) {}
  virtual ~TBaseBufferItem() = default;
  TBaseBufferItem(const TBaseBufferItem &) = delete;
  TBaseBufferItem &operator=(const TBaseBufferItem &) = delete;

  TDateTime Time() const { return FTime; }
  long long Monotonic() const { return FMonotonic; }
  // Both readings of one moment: its local time and its monotonic reading.
  void SetTime(TDateTime Value, long long Monotonic) {
    FTime = Value;
    FMonotonic = Monotonic;
  }
  bool WasHandled(const TGUID &Guid) const;
  // Marks the rule Guid as fired with this item; marking it twice raises
  // "Assertion failure" (Core.Alerts).
  void SetHandled(const TGUID &Guid);

private:
  TDateTime FTime;
  long long FMonotonic;
  std::vector<TGUID> FHandled;
};

// One probe batch: the best round trip in ms, NoReply (Core/Uptime.h) when
// the batch was lost.
class TPingBufferItem : public TBaseBufferItem {
public:
  explicit TPingBufferItem(int32_t PingTime) : FPingTime(PingTime) {}
  int32_t PingTime() const { return FPingTime; }

private:
  int32_t FPingTime;
};

// One speed test: both directions' results (FailedSpeedItem when it failed).
class TSpeedBufferItem : public TBaseBufferItem {
public:
  TSpeedBufferItem(const TSpeedItem &UploadSpeed, const TSpeedItem &DownloadSpeed)
      : FUploadSpeed(UploadSpeed), FDownloadSpeed(DownloadSpeed) {}
  const TSpeedItem &UploadSpeed() const { return FUploadSpeed; }
  const TSpeedItem &DownloadSpeed() const { return FDownloadSpeed; }

private:
  TSpeedItem FUploadSpeed;
  TSpeedItem FDownloadSpeed;
};

// Measurements handed to ExecuteAlert, oldest first; not owned.
using TBaseBufferItemArray = std::vector<TBaseBufferItem *>;

// The measurements of one family, oldest first, owned. No lock of its own:
// TAlertBuffers guards it.
template <class T> class TBaseBufferList {
public:
  void Add(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // The newest Count items, oldest first; empty when fewer are held or
  // Count is 0 or below.
  TBaseBufferItemArray GetNewestItems(int32_t Count) const {
    TBaseBufferItemArray Result;
    if (Count <= 0 || Count > this->Count())
      return Result;
    for (auto It = FItems.end() - Count; It != FItems.end(); ++It)
      Result.push_back(It->get());
    return Result;
  }
  // Frees the oldest items until at most Keep are left.
  void Trim(int32_t Keep) {
    while (this->Count() > Keep)
      FItems.pop_front();
  }

private:
  std::deque<std::unique_ptr<T>> FItems;
};

// The alert rules: a TManagedList of TAlertItem under "json.alert".
class TAlertList : public TManagedList<TAlertItem> {
public:
  std::string GetConfigKey() const override { return "json.alert"; }
  // Evaluates every rule against the stored measurements. The set-alerts
  // command calls it after replacing the list, without holding its lock.
  void Updated() override;
};

// The recent measurements and the rule evaluation. Any thread; the object's
// own lock is re-entrant.
//
// Memory: a rule only ever looks at the newest Count items of its family,
// so each family keeps its newest items up to the largest Count among the
// rules of that family, and at least MinKeptItems, the largest count the
// console's rule editor allows, so that a rule a later list brings finds
// the history it needs with its handled marks. A service that runs for
// years thus holds a fixed number of items.
class TAlertBuffers {
public:
  static constexpr int32_t MinKeptItems = 100;

  TAlertBuffers() = default;
  TAlertBuffers(const TAlertBuffers &) = delete;
  TAlertBuffers &operator=(const TAlertBuffers &) = delete;

  // A probe batch (round trip in ms) or a lost one; then the ping-time rules
  // are evaluated. Called by the uptime monitor.
  void AddSuccessfulPing(int32_t PingTime);
  void AddFailedPing();
  // A speed test's results or a failed test; then the upload and download
  // rules are evaluated. Called by the speed test.
  void AddSuccessfulSpeedTest(const TSpeedItem &Upload, const TSpeedItem &Download);
  void AddFailedSpeedTest();

  // Carries out a fired rule: starts its program when Execute is enabled,
  // then composes its mail from Items (oldest first; ping items for ping-time
  // and downtime rules, exactly two for a downtime: down and back; speed
  // items for speed rules; none for a test) and queues it when SendMail is
  // enabled. Times in the mail are FormatRegionalDateTime texts: strftime's
  // "%x %X" under the service's LC_TIME locale, the Linux counterpart of the
  // regional short date and long time; a downtime's duration is the whole
  // seconds between the two items' monotonic readings. A program that cannot
  // be started is logged as a warning when Silent, and raised (EOSError)
  // otherwise, in which case no mail is composed. Not Silent (a test), a
  // mail action while no mail could go out (MailCanGoOut) raises
  // NoMailRelayMessage() once the program has been started, and queues
  // nothing; Silent, the mail is queued and the dispatcher drops it with a
  // log line. A rule of another kind or an item that does not fit the rule
  // raises "Assertion failure" (Core.Alerts) and queues nothing. Takes no
  // lock of its own: the mail queue's and the log queue's locks inside.
  void ExecuteAlert(const TAlertItem &Rule, const TBaseBufferItemArray &Items, bool Silent) const;

  // How many items each family holds now.
  int32_t PingItemCount();
  int32_t SpeedItemCount();

private:
  friend class TAlertList;
  using TAlertKinds = uint32_t; // bit (1 << kind) for each kind in the set
  static constexpr TAlertKinds AllKinds = 0xF;

  // Evaluates every rule of AlertList() whose kind is in Kinds. Takes this
  // object's lock, then the list's lock.
  void CheckAlerts(TAlertKinds Kinds);
  // Frees the items no rule can need any more. Needs this object's lock;
  // takes the list's.
  void TrimBuffers();

  std::recursive_mutex FCriticalSection; // guards the two lists
  TBaseBufferList<TPingBufferItem> FPingBuffers;
  TBaseBufferList<TSpeedBufferItem> FSpeedBuffers;
};

// The process's rules and measurements; they live until the program ends.
TAlertList &AlertList();
TAlertBuffers &AlertBuffers();
