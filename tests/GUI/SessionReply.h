#pragma once
// A session set-up reply handler for tests and benchmarks that drive a
// TNodeDevice without the main window: what the window's own handler does
// with the reply (name, settings, ready or version mismatch), without its
// message box and follow-up requests. Runs on the UI thread, as every
// reply handler does.
#include "GUI/TreeData.h"

inline void SessionReply(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &) {
  Device.SetName(Reader.ReadString("nodename"));
  const bool SameVersion = Reader.ReadString("version") == GetAppVersion();
  Reader.OpenNode("settings");
  Device.Settings().SetSpeedEnabled(Reader.ReadBoolean("speed"));
  Device.Settings().SetUptimeEnabled(Reader.ReadBoolean("uptime"));
  Device.Settings().SetPingInterval(Reader.ReadInteger("ping"));
  Device.Settings().SetSpeedInterval(Reader.ReadInteger("interval"));
  Device.SetState(SameVersion ? dsReady : dsVersionMismatch);
}
