#pragma once
// TUptimeMonitor: the worker thread that probes the Internet connection.
// Once per ping interval it sends one ICMP echo request to each of the six
// probe targets of the configuration, one after the other, and reduces the
// answers to one batch result: lost (nobody answered) or the best round
// trip. Each batch is added to the hour's UPTIME row and to the alert
// buffers; when the connection comes back after an outage the monitor
// writes one DOWNTIME row and checks the downtime alert rules.
//
// An outage runs from the start of the first batch that nobody answered
// (when its first request went out) to the first answer after it. Its
// DURATION is measured on the monotonic clock (MonotonicMSecs), so that a
// change of the local clock (daylight saving) does not enter it; its DAY and
// STARTED are the local time of its start. Round trips keep their fraction
// of a millisecond until they are stored or handed to the alert buffers as
// whole milliseconds (the nearest); the jitter is taken from the fractional
// round trips and made whole the same way.
//
// Created running by the settings' apply step while "uptime.enabled" is on
// and freed when it is turned off or the service stops; the global
// UptimeMonitor is empty meanwhile. The apply step may free the monitor
// while it holds the settings lock, so the monitor never blocks on that
// lock: it tries it and, while another thread holds it, waits on its
// shutdown event between tries.
//
// A database that refuses writes (read-only, full, failing storage; see
// IsStorageFailure) does not stop the monitor: the rows of those batches are
// lost, the first refusal after a stored row is logged as an error, and
// probing, the connection state and the alert rules go on, so that an
// outage is still seen and alerted while the database cannot take it. Any
// other database error ends the thread (fatal).
//
// Locks: the settings lock, the database lock and the alert list's lock,
// each alone; the alert buffers' lock with the alert list's inside it; the
// lock of the last answered batch alone, which takes nothing else.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Common/DateTime.h"
#include "Common/IPUtil.h"
#include "Core/Types.h"

enum class TConnState : uint8_t { csNone = 0, csUp = 1, csDown = 2 };

// Round trip that stands for "no reply".
constexpr int32_t NoReply = 2147483647;

class TUptimeMonitor : public TWaitableThread {
public:
  // Connection state; written only by the monitor's thread. Readers on other
  // threads hold the settings lock so that the monitor is not freed meanwhile.
  TConnState ConnState() const { return FConnState.load(); }
  // When ConnState last changed (local time): the start of the batch that
  // found the connection down, the first answer that found it up.
  TDateTime ChangeTime() const { return FChangeTime.load(); }

  // The last answered batch: its best round trip and its jitter (how far
  // that lies from the best round trip of the answered batch before it; 0
  // for the monitor's first), both in ms with their fractions.
  struct TAnsweredBatch {
    double RoundTripMs = 0;
    double JitterMs = 0;
  };
  // Empty until the monitor's first answered batch. Any thread; readers on
  // other threads hold the settings lock, as for ConnState.
  std::optional<TAnsweredBatch> LastAnswer() const;

  // The probe targets, parsed from the service's configuration; a target
  // that is not an address is left out.
  static std::vector<TIPv4Address> PingTargetsV4();
  static std::vector<TIPv6Address> PingTargetsV6();

protected:
  TUptimeMonitor() : TWaitableThread(false) {}
  const char *ClassName() const override { return "TUptimeMonitor"; }
  void ProtectedExecute() override;

private:
  // The ping interval in seconds, read under the settings lock; false when
  // the thread was told to terminate while waiting for the lock.
  bool ReadPingInterval(int32_t &Interval);
  // Best: the batch's best round trip in ms with its fraction; Jitter: its
  // difference from the last answered batch's, the same way.
  void AddPingResult(double Best, double Jitter);
  void AddLostPing();
  // The connection came back at Back (local time and monotonic reading);
  // the outage began at ChangeTime and FChangeMonotonic.
  void ConnStateChanged(TConnState NewState, TDateTime Back, long long BackMonotonic);
  // Runs one database step of a batch; false when the database refused it
  // (logged once per run of refusals). Other errors propagate.
  template <class TStep> bool Store(TStep Step);
  // Fires every downtime rule whose threshold the outage, Seconds long and
  // over at Back, exceeded.
  void FireDowntimeRules(TDateTime Back, long long BackMonotonic, long long Seconds);

  // The best round trip of the last answered batch, ms with its fraction;
  // below 0 while there was none.
  double FLastTime = -1;
  bool FRefused = false; // the last database step was refused
  TEchoSockets FEchoSockets; // the thread's own, kept from batch to batch
  std::atomic<TConnState> FConnState{TConnState::csNone};
  std::atomic<TDateTime> FChangeTime{0};
  mutable std::mutex FLastAnswerLock; // guards FLastAnswer alone
  std::optional<TAnsweredBatch> FLastAnswer;
  long long FChangeMonotonic = 0; // ChangeTime on the monotonic clock
};

extern std::unique_ptr<TUptimeMonitor> UptimeMonitor;
