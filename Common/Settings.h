#pragma once
// Module Common.Settings: the settings fields that the console edits and the
// service keeps. The service's TSettings stores and applies them; the
// console's TDeviceSettings is a device's copy that its settings dialog edits.

#include <cstddef>
#include <cstdint>
#include <string>

// The longest password, in characters, that the service takes: its Basic
// login must still fit the headers of a request.
constexpr size_t MaxPasswordLength = 256;

class TCommonSettings {
public:
  // The password that consoles must send; empty means the empty password.
  const std::string &Password() const { return FPassword; }
  void SetPassword(const std::string &Value) { FPassword = Value; }
  // Seconds between two probe batches.
  int32_t PingInterval() const { return FPingInterval; }
  void SetPingInterval(int32_t Value) { FPingInterval = Value; }
  // Whether speed tests run.
  bool SpeedEnabled() const { return FSpeedEnabled; }
  void SetSpeedEnabled(bool Value) { FSpeedEnabled = Value; }
  // Minutes between two speed tests.
  int32_t SpeedInterval() const { return FSpeedInterval; }
  void SetSpeedInterval(int32_t Value) { FSpeedInterval = Value; }
  // Whether the connection is probed.
  bool UptimeEnabled() const { return FUptimeEnabled; }
  void SetUptimeEnabled(bool Value) { FUptimeEnabled = Value; }

protected:
  std::string FPassword;
  int32_t FPingInterval = 0;
  bool FSpeedEnabled = false;
  int32_t FSpeedInterval = 0;
  bool FUptimeEnabled = false;
};
