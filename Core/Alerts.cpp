/*
 * Keeps recent ping and speed-test measurements and checks the alert rules against them as each
 * one arrives. A new measurement is appended under the buffers' recursive lock. The buffers are
 * then trimmed to what the rules can still use, and only the rules of the matching kinds are
 * evaluated. A rule fires when every item in its newest window breaks its threshold and none of
 * them has fired it before; those items then carry the rule's GUID, so the same window never fires
 * it again. Firing starts the rule's program and queues a fixed-column text mail.
 */
#include "Core/Alerts.h"

#include <algorithm>

#include "Common/Formatter.h"
#include "Common/IPUtil.h"
#include "Common/SysUtils.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/ProcessSpawn.h"
#include "Core/Uptime.h"

// Indexed directly by TAlertType, so the order must stay upload, download, ping time, downtime.
const char *const AlertTypeNames[4] = {"Upload speed", "Download speed", "Ping time", "Downtime"};

namespace {

const char Module[] = "Core.Alerts";

// Both objects in one, so that they are made together when first used and
// freed together at the program's end: the list first, then the buffers.
struct TAlertGlobals {
  TAlertBuffers Buffers;
  TAlertList List;
};

TAlertGlobals &Globals() {
  // A function-local static, so it is built on first call with thread-safe initialisation and
  // destroyed at exit.
  static TAlertGlobals Instance;
  return Instance;
}

// Text padded with blanks on the right to Width characters (UTF-8 code
// points); a longer text is kept whole.
std::string Pad(const std::string &Text, size_t Width) {
  // Counts code points by skipping continuation bytes (10xxxxxx); Pad("Ä", 3) counts one character
  // for its two bytes and appends two blanks.
  size_t Characters = 0;
  for (unsigned char C : Text)
    if ((C & 0xC0) != 0x80)
      ++Characters;
  return Characters >= Width ? Text : Text + std::string(Width - Characters, ' ');
}

// Mail rows: "%-30s %-20s" and "%-30s %-20s %-20s".
std::string Row(const std::string &A, const std::string &B) {
  return Pad(A, 30) + " " + Pad(B, 20);
}
std::string Row(const std::string &A, const std::string &B, const std::string &C) {
  return Row(A, B) + " " + Pad(C, 20);
}

// A speed for FormatRate; a failed direction (-1) reads as nothing measured.
uint64_t RateOf(const TSpeedItem &Speed) {
  // Maps the -1 of FailedSpeedItem to 0 rather than letting the cast wrap it to a huge unsigned
  // rate.
  return Speed.Max > 0 ? static_cast<uint64_t>(Speed.Max) : 0;
}

} // namespace

TAlertList &AlertList() {
  return Globals().List;
}
TAlertBuffers &AlertBuffers() {
  return Globals().Buffers;
}

bool TBaseBufferItem::WasHandled(const TGUID &Guid) const {
  return std::find(FHandled.begin(), FHandled.end(), Guid) != FHandled.end();
}

void TBaseBufferItem::SetHandled(const TGUID &Guid) {
  // CheckAlerts marks only items that its Fresh test passed, so this holds for its calls.
  Assert(!WasHandled(Guid), Module, __LINE__);
  FHandled.push_back(Guid);
}

void TAlertList::Updated() {
  TManagedList<TAlertItem>::Updated();
  // Runs after the base update so the replaced rules are the ones evaluated; AllKinds covers every
  // kind.
  AlertBuffers().CheckAlerts(TAlertBuffers::AllKinds);
}

void TAlertBuffers::AddSuccessfulPing(int32_t PingTime) {
  std::lock_guard<std::recursive_mutex> Guard(FCriticalSection);
  FPingBuffers.Add(std::make_unique<TPingBufferItem>(PingTime));
  // Trimming first still leaves every rule's full window, because the kept count is at least each
  // rule's Count.
  TrimBuffers();
  CheckAlerts(1u << atPingTime | 1u << atDowntime);
}

void TAlertBuffers::AddFailedPing() {
  // A lost batch fills a window slot but is never a hit, so it breaks a run of slow pings.
  AddSuccessfulPing(NoReply);
}

void TAlertBuffers::AddSuccessfulSpeedTest(const TSpeedItem &Upload, const TSpeedItem &Download) {
  std::lock_guard<std::recursive_mutex> Guard(FCriticalSection);
  FSpeedBuffers.Add(std::make_unique<TSpeedBufferItem>(Upload, Download));
  TrimBuffers();
  CheckAlerts(1u << atUpload | 1u << atDownload);
}

void TAlertBuffers::AddFailedSpeedTest() {
  // Likewise, a failed test fills a slot without ever counting as slow.
  AddSuccessfulSpeedTest(FailedSpeedItem, FailedSpeedItem);
}

int32_t TAlertBuffers::PingItemCount() {
  std::lock_guard<std::recursive_mutex> Guard(FCriticalSection);
  return FPingBuffers.Count();
}

int32_t TAlertBuffers::SpeedItemCount() {
  std::lock_guard<std::recursive_mutex> Guard(FCriticalSection);
  return FSpeedBuffers.Count();
}

void TAlertBuffers::TrimBuffers() {
  TAlertList &List = AlertList();
  TLockGuard<TAlertList> ListGuard(List);
  // Rules with ping counts 5 and 150 give KeepPing = 150; with only small counts, 100 are kept.
  int32_t KeepPing = MinKeptItems, KeepSpeed = MinKeptItems;
  for (const auto &Rule : List) {
    switch (Rule->AlertType()) {
    case atUpload:
      KeepSpeed = std::max(KeepSpeed, Rule->Upload().Count());
      break;
    case atDownload:
      KeepSpeed = std::max(KeepSpeed, Rule->Download().Count());
      break;
    case atPingTime:
      KeepPing = std::max(KeepPing, Rule->PingTime().Count());
      break;
    default:
      break;
    }
  }
  FPingBuffers.Trim(KeepPing);
  FSpeedBuffers.Trim(KeepSpeed);
}

void TAlertBuffers::CheckAlerts(TAlertKinds Kinds) {
  std::lock_guard<std::recursive_mutex> BuffersGuard(FCriticalSection);
  TAlertList &List = AlertList();
  TLockGuard<TAlertList> ListGuard(List);
  for (const auto &Rule : List) {
    const TAlertType Kind = Rule->AlertType();
    // Skipping kinds above atDowntime keeps the shift and AlertTypeNames in range.
    if (Kind > atDowntime || !(Kinds & (1u << Kind)))
      continue;
    TBaseBufferItemArray Window;
    bool AllHit = false;
    auto Fresh = [&Rule](const TBaseBufferItem *Item) { return !Item->WasHandled(Rule->Guid()); };
    if (Kind == atUpload || Kind == atDownload) {
      const TSpeedAlert &Condition = Kind == atUpload ? Rule->Upload() : Rule->Download();
      // Example with Count 3 and a threshold of 1000: Max values 900, 800, 950 fire the rule. A
      // fourth test at 700 does not fire it, since 800 and 950 are already marked, so three new
      // slow tests are needed.
      const int64_t Threshold = Condition.SpeedInBytes();
      Window = FSpeedBuffers.GetNewestItems(Condition.Count());
      AllHit = std::all_of(Window.begin(), Window.end(), [&](const TBaseBufferItem *Item) {
        const auto *Speed = static_cast<const TSpeedBufferItem *>(Item);
        const TSpeedItem &Result = Kind == atUpload ? Speed->UploadSpeed() : Speed->DownloadSpeed();
        return Fresh(Item) && Result != FailedSpeedItem && Result.Max < Threshold;
      });
    } else if (Kind == atPingTime) {
      // A ping hit must be strictly slower than the threshold; equal times do not count.
      const int32_t Threshold = Rule->PingTime().PingTime();
      Window = FPingBuffers.GetNewestItems(Rule->PingTime().Count());
      AllHit = std::all_of(Window.begin(), Window.end(), [&](const TBaseBufferItem *Item) {
        const int32_t PingTime = static_cast<const TPingBufferItem *>(Item)->PingTime();
        return Fresh(Item) && PingTime != NoReply && PingTime > Threshold;
      });
    }
    // Downtime rules have an empty window: the uptime monitor fires them.
    if (Window.empty() || !AllHit)
      continue;
    // Silent, so a program that fails to start is only logged and the loop goes on to the other
    // rules.
    ExecuteAlert(*Rule, Window, true);
    // Marked after executing; if ExecuteAlert raises, the items stay unmarked and can fire the
    // rule again.
    for (TBaseBufferItem *Item : Window)
      Item->SetHandled(Rule->Guid());
  }
}

void TAlertBuffers::ExecuteAlert(const TAlertItem &Rule, const TBaseBufferItemArray &Items,
                                 bool Silent) const {
  if (Rule.Execute().Enabled()) {
    try {
      StartProgram(Rule.Execute().FileName());
    } catch (const Exception &E) {
      // A test rethrows here, before any mail is composed.
      if (!Silent)
        throw;
      TLogger::WarningFmt("Failed to run %s: %s", Rule.Execute().FileName().c_str(),
                          E.Message().c_str());
    }
  }
  if (!Rule.SendMail().Enabled())
    return;
  // A test that would only have its mail dropped says why instead of
  // reporting success.
  if (!Silent && !MailCanGoOut())
    throw Exception(NoMailRelayMessage());

  const TAlertType Kind = Rule.AlertType();
  Assert(Kind <= atDowntime, Module, __LINE__);
  auto Message = std::make_unique<TMailMessage>();
  Message->SetSubject(
      Format("[%s] %s alert", GetLocalComputerName().c_str(), AlertTypeNames[Kind]));

  std::vector<std::string> &Body = Message->Body();
  const std::string Heading = Kind == atPingTime || Kind == atDowntime
                                  ? Row("Date and Time", "Ping time")
                                  : Row("Date and Time", "Upload", "Download");
  Body.push_back(Heading);
  // The underline matches the heading's byte length, which equals its width since the heading is
  // ASCII.
  Body.push_back(std::string(Heading.size(), '='));
  if (Kind == atDowntime) {
    // With any other count, as in a test's empty list, the body holds only the heading and the
    // rule text.
    if (Items.size() == 2) {
      Assert(Items[0] && Items[1], Module, __LINE__);
      const TDateTime Down = Items[0]->Time(), Back = Items[1]->Time();
      Body.push_back(Row(FormatRegionalDateTime(Down), "Ping failed"));
      Body.push_back(Row("...", "..."));
      Body.push_back(Row(FormatRegionalDateTime(Back), "Ping failed"));
      // The local times may lie across a change of the clock (daylight
      // saving): the duration comes from the monotonic readings.
      const long long Seconds =
          MonotonicSecondsBetween(Items[0]->Monotonic(), Items[1]->Monotonic());
      Body.push_back(Row("Duration", Format("%lld seconds", Seconds)));
    }
  } else {
    for (const TBaseBufferItem *Item : Items) {
      // The item's dynamic type picks the row layout; a ping item under a speed rule trips the
      // assertion.
      if (const auto *Ping = dynamic_cast<const TPingBufferItem *>(Item)) {
        Assert(Kind == atPingTime, Module, __LINE__);
        Body.push_back(
            Row(FormatRegionalDateTime(Ping->Time()), Format("%d ms", Ping->PingTime())));
      } else if (const auto *Speed = dynamic_cast<const TSpeedBufferItem *>(Item)) {
        // A failed direction shows as a zero rate through RateOf.
        Body.push_back(Row(FormatRegionalDateTime(Speed->Time()),
                           Formatter.FormatRate(RateOf(Speed->UploadSpeed()), 0),
                           Formatter.FormatRate(RateOf(Speed->DownloadSpeed()), 0)));
      } else {
        Assert(false, Module, __LINE__);
      }
    }
  }
  Body.push_back("");
  Body.push_back("--");
  // The rule's own text closes the mail after the "--" separator.
  Body.push_back(Rule.ToString());
  Message->SetTarget(Rule.SendMail().Target());
  // The queue takes ownership of the message.
  QueueMail(std::move(Message));
}
