#pragma once
// TUptimeMonitor: the worker thread that probes the Internet connection.
// Once per ping interval it sends one ICMP echo request to each of the six
// probe targets of the configuration, one after the other, and reduces the
// answers to one batch result: lost (nobody answered) or the best round
// trip. Each batch is added to the hour's UPTIME row and to the alert
// buffers; when the connection comes back after an outage the monitor
// writes one DOWNTIME row and checks the downtime alert rules.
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
// each alone; the alert buffers' lock with the alert list's inside it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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
  // When ConnState last changed (local time).
  TDateTime ChangeTime() const { return FChangeTime.load(); }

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
  void AddPingResult(int32_t Best);
  void AddLostPing();
  void ConnStateChanged(TConnState NewState);
  // Runs one database step of a batch; false when the database refused it
  // (logged once per run of refusals). Other errors propagate.
  template <class TStep> bool Store(TStep Step);
  // Fires every downtime rule whose threshold the outage from Down, Seconds
  // long, exceeded.
  void FireDowntimeRules(TDateTime Down, long long Seconds);

  int32_t FLastTime = NoReply;
  bool FRefused = false; // the last database step was refused
  std::atomic<TConnState> FConnState{TConnState::csNone};
  std::atomic<TDateTime> FChangeTime{0};
};

extern std::unique_ptr<TUptimeMonitor> UptimeMonitor;
