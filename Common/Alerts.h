#pragma once
// Module Common.Alerts: one alert rule. A rule names a measurement, a
// threshold and a number of tests, and what to do when the measurement is
// worse than the threshold in that many tests: send a mail, start a program,
// or both. The console edits rules, the service stores and evaluates them;
// the two exchange them as JSON objects. No locking inside: the service's
// rules are guarded by its alert list's lock, the console's live on its UI
// thread.

#include "Common/Types.h"

#include <cstdint>
#include <string>

// Which condition a rule tests. Stored in one byte; a value read from JSON
// keeps the low 8 bits of its number, so it may be none of the four.
enum TAlertType : uint8_t { atUpload = 0, atDownload = 1, atPingTime = 2, atDowntime = 3 };

class TCountableAlert {
public:
  // Number of tests in which the condition must hold.
  int32_t Count() const { return FCount; }
  void SetCount(int32_t Value) { FCount = Value; }

private:
  int32_t FCount = 0;
};

class TSpeedAlert : public TCountableAlert {
public:
  // Threshold in Mbit/s (1 Mbit = 1,000,000 bits).
  int32_t Speed() const { return FSpeed; }
  void SetSpeed(int32_t Value) { FSpeed = Value; }
  // The threshold in bytes per second, Speed × 125,000; a threshold beyond
  // the 32-bit range (above 17,179 Mbit/s, or below the negative limit) gives
  // the nearest 32-bit value instead of wrapping round.
  int32_t SpeedInBytes() const;

private:
  int32_t FSpeed = 0;
};

class TPingTimeAlert : public TCountableAlert {
public:
  // Threshold in milliseconds.
  int32_t PingTime() const { return FPingTime; }
  void SetPingTime(int32_t Value) { FPingTime = Value; }

private:
  int32_t FPingTime = 0;
};

class TDowntimeAlert {
public:
  // Threshold in seconds.
  int32_t Downtime() const { return FDowntime; }
  void SetDowntime(int32_t Value) { FDowntime = Value; }

private:
  int32_t FDowntime = 0;
};

class TAlertTarget {
public:
  // Whether the action is to run.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }

private:
  bool FEnabled = false;
};

class TAlertSendMail : public TAlertTarget {
public:
  // The mail recipient.
  const std::string &Target() const { return FTarget; }
  void SetTarget(const std::string &Value) { FTarget = Value; }

private:
  std::string FTarget;
};

class TAlertExecute : public TAlertTarget {
public:
  // The program or script to start.
  const std::string &FileName() const { return FFileName; }
  void SetFileName(const std::string &Value) { FFileName = Value; }

private:
  std::string FFileName;
};

// One alert rule. It owns all four conditions, of which only the one that
// matches AlertType counts, and both actions. A new rule has a fresh GUID,
// type atUpload, every number 0, both actions disabled and both texts empty.
//
// JSON object, members in this order: "guid", "type", then by type "speed"
// and "count" (0, 1), "pingtime" and "count" (2), "downtime" (3), nothing
// (any other type); then "sendmail" {"enabled", "target"} and "execute"
// {"enabled", "filename"}.
class TAlertItem : public TManagedItem {
public:
  TAlertItem() = default;

  TAlertType AlertType() const { return FAlertType; }
  void SetAlertType(TAlertType Value) { FAlertType = Value; }
  TSpeedAlert &Upload() { return FUpload; }
  const TSpeedAlert &Upload() const { return FUpload; }
  TSpeedAlert &Download() { return FDownload; }
  const TSpeedAlert &Download() const { return FDownload; }
  TPingTimeAlert &PingTime() { return FPingTime; }
  const TPingTimeAlert &PingTime() const { return FPingTime; }
  TDowntimeAlert &Downtime() { return FDowntime; }
  const TDowntimeAlert &Downtime() const { return FDowntime; }
  TAlertExecute &Execute() { return FExecute; }
  const TAlertExecute &Execute() const { return FExecute; }
  TAlertSendMail &SendMail() { return FSendMail; }
  const TAlertSendMail &SendMail() const { return FSendMail; }

  // Reads the GUID, the type (its low 8 bits), the matching condition and
  // both actions; members it does not name are ignored. Raises EConvertError
  // for a missing member, a member of another JSON type or a number whose
  // text is not a 32-bit integer; what was read before stays in the rule.
  void ReadFields(const TJsonValue &Json) override;
  void WriteFields(nlohmann::ordered_json &Json) const override;
  // The one-line description ("Download speed drops below 50 Mbit in 3
  // tests"); raises "Assertion failure" (Common.Alerts, line 174) for a type
  // that is none of the four.
  std::string ToString() const;

private:
  TAlertType FAlertType = atUpload;
  TSpeedAlert FUpload;
  TSpeedAlert FDownload;
  TPingTimeAlert FPingTime;
  TDowntimeAlert FDowntime;
  TAlertExecute FExecute;
  TAlertSendMail FSendMail;
};
