/*
 * Converts an alert rule to and from its JSON object and to a one-line description, and gives a
 * speed threshold in bytes per second. ReadFields and WriteFields first hand the shared members to
 * TManagedItem, then handle the type; only the condition that matches the type is read or written,
 * and the other three keep whatever values they had. The two actions are read and written after
 * the condition, whatever the type.
 */
#include "Common/Alerts.h"

#include <algorithm>
#include <cstdint>

int32_t TSpeedAlert::SpeedInBytes() const {
  // Mbit/s × 1,000,000 bits ÷ 8 bits per byte = 125,000 bytes. The product is taken in 64 bits:
  // 20,000 Mbit gives 2,500,000,000, above INT32_MAX, so the clamp returns 2,147,483,647.
  int64_t Bytes = static_cast<int64_t>(FSpeed) * 125000;
  return static_cast<int32_t>(std::clamp<int64_t>(Bytes, INT32_MIN, INT32_MAX));
}

void TAlertItem::ReadFields(const TJsonValue &Json) {
  TManagedItem::ReadFields(Json);
  // The cast through uint8_t keeps the low 8 bits, so 258 becomes 2 (atPingTime); a type outside
  // the four matches no case below and no condition is read.
  FAlertType = static_cast<TAlertType>(static_cast<uint8_t>(Json.IntegerMember("type")));
  switch (FAlertType) {
  case atUpload:
    FUpload.SetSpeed(Json.IntegerMember("speed"));
    FUpload.SetCount(Json.IntegerMember("count"));
    break;
  case atDownload:
    FDownload.SetSpeed(Json.IntegerMember("speed"));
    FDownload.SetCount(Json.IntegerMember("count"));
    break;
  case atPingTime:
    FPingTime.SetPingTime(Json.IntegerMember("pingtime"));
    FPingTime.SetCount(Json.IntegerMember("count"));
    break;
  case atDowntime:
    FDowntime.SetDowntime(Json.IntegerMember("downtime"));
    break;
  }
  // The actions are read for every type, including one that matched no case above.
  const TJsonValue &SendMail = Json.ObjectMember("sendmail");
  FSendMail.SetEnabled(SendMail.BooleanMember("enabled"));
  FSendMail.SetTarget(SendMail.StringMember("target"));
  const TJsonValue &Execute = Json.ObjectMember("execute");
  FExecute.SetEnabled(Execute.BooleanMember("enabled"));
  FExecute.SetFileName(Execute.StringMember("filename"));
}

void TAlertItem::WriteFields(nlohmann::ordered_json &Json) const {
  TManagedItem::WriteFields(Json);
  Json["type"] = static_cast<int>(FAlertType);
  switch (FAlertType) {
  case atUpload:
  case atDownload: {
    // Upload and download share the same members, so one block serves both and picks the condition
    // by the type.
    const TSpeedAlert &Speed = FAlertType == atUpload ? FUpload : FDownload;
    Json["speed"] = Speed.Speed();
    Json["count"] = Speed.Count();
    break;
  }
  case atPingTime:
    Json["pingtime"] = FPingTime.PingTime();
    Json["count"] = FPingTime.Count();
    break;
  case atDowntime:
    Json["downtime"] = FDowntime.Downtime();
    break;
  }
  // For a type outside the four, only the actions follow "type".
  Json["sendmail"] = {{"enabled", FSendMail.Enabled()}, {"target", FSendMail.Target()}};
  Json["execute"] = {{"enabled", FExecute.Enabled()}, {"filename", FExecute.FileName()}};
}

std::string TAlertItem::ToString() const {
  // The value is cast to unsigned to match %u, so a threshold of -1 prints as 4294967295; "s" is
  // added only for a count above 1, so 1 gives "in 1 test" and 3 gives "in 3 tests".
  const auto Counted = [](const char *Fmt, int32_t Value, int32_t Count) {
    std::string Text = Format(Fmt, static_cast<uint32_t>(Value), Count);
    return Count > 1 ? Text + "s" : Text;
  };
  switch (FAlertType) {
  case atUpload:
    return Counted("Upload speed drops below %u Mbit in %d test", FUpload.Speed(), FUpload.Count());
  case atDownload:
    return Counted("Download speed drops below %u Mbit in %d test", FDownload.Speed(),
                   FDownload.Count());
  case atPingTime:
    return Counted("Ping time is above %u ms in %d test", FPingTime.PingTime(), FPingTime.Count());
  case atDowntime:
    return Format("Downtime is more than %u seconds", static_cast<uint32_t>(FDowntime.Downtime()));
  }
  // Reached only for a type that none of the four cases matched.
  Assert(false, "Common.Alerts", 174);
  return std::string();
}
