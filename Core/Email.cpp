#include "Core/Email.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Common/Base64.h"
#include "Common/SysUtils.h"
#include "Core/Logger.h"
#include "Core/ServiceConfig.h"
#include "Core/Settings.h"
#include "Core/Uptime.h"

// The relay built into the program, as Base64 texts (Core/CMakeLists.txt).
#ifndef TRV_MAIL_HOST_B64
#define TRV_MAIL_HOST_B64 ""
#endif
#ifndef TRV_MAIL_USER_B64
#define TRV_MAIL_USER_B64 ""
#endif
#ifndef TRV_MAIL_KEY_B64
#define TRV_MAIL_KEY_B64 ""
#endif
#ifndef TRV_MAIL_SENDER_B64
#define TRV_MAIL_SENDER_B64 ""
#endif

std::unique_ptr<TMailDispatcher> MailDispatcher;

namespace {

// The dispatchers that exist, newest last; QueueMail reaches them only
// through this list and under its lock, which each dispatcher takes to
// leave the list before it is taken down.
std::mutex RegistryLock;
std::vector<TMailDispatcher *> Registry;

int HourOf(TDateTime Value) {
  int Hour, Min, Sec, MSec;
  DecodeTime(Value, Hour, Min, Sec, MSec);
  return Hour;
}

} // namespace

// ---------------------------------------------------------------------------
// Address lists

namespace {

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

std::string Trim(const std::string &S) {
  size_t B = 0, E = S.size();
  while (B < E && IsBlank(S[B]))
    ++B;
  while (E > B && IsBlank(S[E - 1]))
    --E;
  return S.substr(B, E - B);
}

// A character of an atom (RFC 5322 atext, with bytes above 127 for UTF-8).
bool IsAtomChar(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C > 127 ||
         std::strchr("!#$%&'*+-/=?^_`{|}~", C) != nullptr;
}

// Atoms separated by single dots.
bool IsDotAtom(const std::string &Text) {
  if (Text.empty() || Text.front() == '.' || Text.back() == '.')
    return false;
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned char C = Text[I];
    if (C == '.' ? Text[I + 1] == '.' : !IsAtomChar(C))
      return false;
  }
  return true;
}

// "[...]" of printable ASCII without "[", "]" and "\".
bool IsDomainLiteral(const std::string &Text) {
  if (Text.size() < 3 || Text.front() != '[' || Text.back() != ']')
    return false;
  for (size_t I = 1; I + 1 < Text.size(); ++I) {
    const unsigned char C = Text[I];
    if (C < 33 || C > 126 || C == '[' || C == ']' || C == '\\')
      return false;
  }
  return true;
}

bool IsAddress(const std::string &Text) {
  const size_t At = Text.rfind('@');
  if (At == std::string::npos)
    return false;
  const std::string Domain = Text.substr(At + 1);
  return IsDotAtom(Text.substr(0, At)) && (IsDotAtom(Domain) || IsDomainLiteral(Domain));
}

EConvertError NotAnAddressList(const std::string &Item) {
  return EConvertError(
      Format("The mail target is not a list of mail addresses: \"%s\"", Item.c_str()));
}

// One item of the list, already trimmed and not empty.
TMailAddress ParseItem(const std::string &Item) {
  TMailAddress Result;
  // The "<" of the address comes after a quoted name, if there is one.
  size_t NameEnd = 0;
  if (Item.front() == '"')
    for (NameEnd = 1; NameEnd < Item.size() && Item[NameEnd] != '"'; ++NameEnd)
      if (Item[NameEnd] == '\\')
        ++NameEnd;
  const size_t Open = Item.find('<', NameEnd);
  if (Open == std::string::npos) {
    Result.Address = Item;
  } else {
    if (Item.back() != '>')
      throw NotAnAddressList(Item);
    Result.Address = Trim(Item.substr(Open + 1, Item.size() - Open - 2));
    const std::string Name = Trim(Item.substr(0, Open));
    if (!Name.empty() && Name.front() == '"') {
      // A quoted name: the whole of it, with \" and \\ standing for " and \.
      size_t I = 1;
      for (; I < Name.size() && Name[I] != '"'; ++I) {
        if (Name[I] == '\\' && I + 1 < Name.size())
          ++I;
        Result.Name += Name[I];
      }
      if (I + 1 != Name.size())
        throw NotAnAddressList(Item);
    } else {
      if (Name.find_first_of("\"<>@,;:\\[]()") != std::string::npos)
        throw NotAnAddressList(Item);
      Result.Name = Name;
    }
  }
  if (!IsAddress(Result.Address))
    throw NotAnAddressList(Item);
  return Result;
}

} // namespace

void CheckNoControlCharacters(const std::string &Target) {
  for (unsigned char C : Target)
    if (C < 32 || C == 127)
      throw EConvertError("The mail target must not hold control characters");
}

std::vector<TMailAddress> ParseMailTarget(const std::string &Target) {
  CheckNoControlCharacters(Target);
  std::vector<TMailAddress> Result;
  std::string Item;
  bool InQuotes = false, InAngles = false;
  auto Flush = [&] {
    const std::string Trimmed = Trim(Item);
    if (!Trimmed.empty())
      Result.push_back(ParseItem(Trimmed));
    Item.clear();
  };
  for (size_t I = 0; I < Target.size(); ++I) {
    const char C = Target[I];
    if (InQuotes && C == '\\' && I + 1 < Target.size()) {
      Item += C;
      Item += Target[++I];
      continue;
    }
    if (C == '"' && !InAngles)
      InQuotes = !InQuotes;
    else if (C == '<' && !InQuotes)
      InAngles = true;
    else if (C == '>' && !InQuotes)
      InAngles = false;
    if ((C == ',' || C == ';') && !InQuotes && !InAngles)
      Flush();
    else
      Item += C;
  }
  if (InQuotes || InAngles)
    throw NotAnAddressList(Trim(Item));
  Flush();
  return Result;
}

TMailRelay CurrentMailRelay() {
  auto Pick = [](const std::string &Configured, const char *BuiltIn) {
    return Configured.empty() ? Base64Decode(BuiltIn) : Configured;
  };
  TMailRelay Relay;
  Relay.Host = Pick(ServiceConfig.MailHost, TRV_MAIL_HOST_B64);
  Relay.Port = ServiceConfig.MailPort;
  Relay.User = Pick(ServiceConfig.MailUser, TRV_MAIL_USER_B64);
  Relay.Key = Pick(ServiceConfig.MailKey, TRV_MAIL_KEY_B64);
  Relay.Sender = Pick(ServiceConfig.MailSender, TRV_MAIL_SENDER_B64);
  Relay.CAFile = ServiceConfig.MailCAFile;
  return Relay;
}

bool MailRelayConfigured() { return !CurrentMailRelay().Host.empty(); }

std::string NoMailRelayMessage() {
  const std::string File = ServiceConfig.Path.empty() ? ServiceConfigPath() : ServiceConfig.Path;
  return Format("No mail relay is configured: set Host in the [Mail] section of the "
                "configuration file %s, then restart the service",
                File.c_str());
}

TMailDispatcher::TMailDispatcher(std::unique_ptr<TMailTransport> Transport, uint32_t RetryMs,
                                 int32_t QueueLimit)
    : TWaitableThread(false),
      FTransport(Transport ? std::move(Transport) : std::make_unique<TSmtpTransport>()),
      FRetryMs(RetryMs), FQueueLimit(std::max<int32_t>(QueueLimit, 2)) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  Registry.push_back(this);
}

TMailDispatcher::~TMailDispatcher() {
  // The thread has ended (TFinalThread); after this no QueueMail reaches
  // the queue, and what it holds is freed unsent.
  {
    std::lock_guard<std::mutex> Guard(RegistryLock);
    Registry.erase(std::remove(Registry.begin(), Registry.end(), this), Registry.end());
  }
  FMailQueue.Destroy();
}

void TMailDispatcher::Queue(std::unique_ptr<TMailMessage> MailMessage) {
  if (!MailMessage || MailMessage->Subject().empty())
    return; // freed here
  try {
    if (ParseMailTarget(MailMessage->Target()).empty())
      return;
  } catch (const EConvertError &E) {
    TLogger::ErrorFmt("Sending e-mail failed: %s", E.Message().c_str());
    return;
  }
  bool FirstDrop = false;
  {
    TLockGuard<TLockableObjectList<TMailMessage>> Guard(FMailQueue);
    if (FMailQueue.Count() >= FQueueLimit) {
      // The oldest that this thread is not sending just now.
      FMailQueue.Delete(FMailQueue[0] == FInHand ? 1 : 0);
      FirstDrop = FDropped++ == 0;
    }
    FMailQueue.Add(std::move(MailMessage));
  }
  if (FirstDrop)
    TLogger::ErrorFmt("The mail queue is full (%d messages): each new message drops the oldest",
                      FQueueLimit);
  FExecute.SetEvent();
}

int32_t TMailDispatcher::QueueCount() {
  TLockGuard<TLockableObjectList<TMailMessage>> Guard(FMailQueue);
  return FMailQueue.Count();
}

uint32_t TMailDispatcher::WaitMs() {
  {
    // A Queue after this look sets FExecute, which ends the wait at once.
    TLockGuard<TLockableObjectList<TMailMessage>> Guard(FMailQueue);
    if (FMailQueue.Count() == 0)
      return TEvent::Infinite;
  }
  if (!FPausing)
    return FRetryMs;
  const auto Left =
      std::chrono::ceil<std::chrono::milliseconds>(FPauseEnd - std::chrono::steady_clock::now())
          .count();
  return static_cast<uint32_t>(std::clamp<int64_t>(Left, 0, FRetryMs));
}

void TMailDispatcher::ProtectedExecute() {
  while (!Terminated()) {
    const int Signalled = TEvent::WaitForAny({&FShutdown, &FExecute}, WaitMs());
    if (Signalled == 0)
      break;
    Assert(Signalled == 1 || Signalled == TEvent::WaitTimeout, "Core.Email", 134);
    ProcessQueue();
  }
}

void TMailDispatcher::ProcessQueue() {
  const TMailMessage *Head;
  {
    TLockGuard<TLockableObjectList<TMailMessage>> Guard(FMailQueue);
    Head = FMailQueue.Count() > 0 ? FMailQueue[0] : nullptr;
    FInHand = Head;
  }
  // While FInHand names it, only this thread removes Head: it stays valid
  // without the lock.
  if (!Head)
    return;
  bool Remove = false;
  try {
    Remove = HandleHead(*Head);
  } catch (...) {
    ReleaseHead(false);
    throw;
  }
  ReleaseHead(Remove);
}

void TMailDispatcher::ReleaseHead(bool Remove) {
  int32_t Dropped = 0;
  {
    TLockGuard<TLockableObjectList<TMailMessage>> Guard(FMailQueue);
    FInHand = nullptr;
    if (!Remove)
      return;
    FMailQueue.Delete(0); // frees the message
    std::swap(Dropped, FDropped);
  }
  if (Dropped > 0)
    TLogger::ErrorFmt("%d mail messages were dropped because the mail queue was full", Dropped);
}

bool TMailDispatcher::HandleHead(const TMailMessage &Head) {
  const TDateTime Current = Now();
  const TDate Today = DateOf(Current);
  const int32_t Hour = HourOf(Current);
  if (Today != FMsgCurrDate || Hour != FMsgCurrHour) {
    FMsgCurrCount = 0;
    FMsgCurrDate = Today;
    FMsgCurrHour = Hour;
  }

  if (!IsConnectionUp())
    return false;
  // After a failure the next attempt waits for the pause, whatever woke
  // the thread.
  if (FPausing && std::chrono::steady_clock::now() < FPauseEnd)
    return false;

  if (!FTransport->Configured()) {
    TLogger::ErrorFmt("Sending e-mail failed: %s", "no mail relay is configured");
    return true; // not counted
  }
  if (FMsgCurrCount <= 9) {
    const TDelivery Delivery = DeliverMail(Head);
    // What the attempt freed goes back to the system now, not when some
    // later work happens to trim the heap.
    malloc_trim(0);
    if (Delivery == dlRetry)
      return false;
  }
  ++FMsgCurrCount;
  return true;
}

bool TMailDispatcher::IsConnectionUp() {
  if (!Settings)
    return true; // no settings, so no monitor either
  TLockGuard<TSettings> Guard(*Settings);
  return !UptimeMonitor || UptimeMonitor->ConnState() == TConnState::csUp;
}

TMailDispatcher::TDelivery TMailDispatcher::DeliverMail(const TMailMessage &Message) {
  try {
    if (!FTransport->Send(Message, [this] { return Terminated(); })) {
      // A refused login: retried after the pause, without a line.
      FPausing = true;
      FPauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(FRetryMs);
      return dlRetry;
    }
    FPausing = false;
    if (FFailedAttempts > 0)
      TLogger::InfoFmt("Sending e-mail succeeded after %d failed attempts", FFailedAttempts);
    FFailedAttempts = 0;
    FFailureKind.clear();
    return dlSent;
  } catch (const EAbort &) {
    // Stopped because the service stops; the message is freed with the queue.
  } catch (const EMailFailure &E) {
    if (E.Permanent()) {
      // The relay answered: it is no reason to pause.
      FPausing = false;
      TLogger::ErrorFmt("Sending e-mail failed: %s; the message is dropped", E.Message().c_str());
      return dlDropped;
    }
    Failed(E.Kind(), E.Message());
  } catch (const Exception &E) {
    Failed(E.Message(), E.Message());
  } catch (const std::exception &E) {
    Failed(E.what(), E.what());
  }
  return dlRetry;
}

void TMailDispatcher::Failed(const std::string &Kind, const std::string &Text) {
  FPausing = true;
  FPauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(FRetryMs);
  if (FFailedAttempts == 0 || Kind != FFailureKind)
    TLogger::ErrorFmt("Sending e-mail failed: %s", Text.c_str());
  FFailureKind = Kind;
  ++FFailedAttempts;
}

void QueueMail(std::unique_ptr<TMailMessage> MailMessage) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (!Registry.empty())
    Registry.back()->Queue(std::move(MailMessage));
}

bool MailCanGoOut() {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  return Registry.empty() ? MailRelayConfigured() : Registry.back()->Configured();
}
