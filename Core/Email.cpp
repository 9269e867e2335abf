#include "Core/Email.h"

#include <algorithm>
#include <mutex>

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

std::string Trim(const std::string &S) {
  const size_t B = S.find_first_not_of(" \t\r\n");
  if (B == std::string::npos)
    return std::string();
  return S.substr(B, S.find_last_not_of(" \t\r\n") - B + 1);
}

// The address of one item of an address list: what stands in <...>, or the
// whole item.
std::string AddressOf(const std::string &Item) {
  const size_t Open = Item.rfind('<');
  const size_t Close = Item.rfind('>');
  if (Open != std::string::npos && Close != std::string::npos && Open < Close)
    return Trim(Item.substr(Open + 1, Close - Open - 1));
  return Trim(Item);
}

int HourOf(TDateTime Value) {
  int Hour, Min, Sec, MSec;
  DecodeTime(Value, Hour, Min, Sec, MSec);
  return Hour;
}

} // namespace

std::string Base64Encode(const std::string &Text) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Encoded;
  for (size_t I = 0; I < Text.size(); I += 3) {
    uint32_t Bits = static_cast<unsigned char>(Text[I]) << 16;
    if (I + 1 < Text.size())
      Bits |= static_cast<unsigned char>(Text[I + 1]) << 8;
    if (I + 2 < Text.size())
      Bits |= static_cast<unsigned char>(Text[I + 2]);
    Encoded += Alphabet[(Bits >> 18) & 63];
    Encoded += Alphabet[(Bits >> 12) & 63];
    Encoded += I + 1 < Text.size() ? Alphabet[(Bits >> 6) & 63] : '=';
    Encoded += I + 2 < Text.size() ? Alphabet[Bits & 63] : '=';
  }
  return Encoded;
}

std::string Base64Decode(const std::string &Text) {
  static const std::string Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Result;
  uint32_t Bits = 0;
  int Count = 0;
  for (char C : Text) {
    const size_t Value = Alphabet.find(C);
    if (Value == std::string::npos)
      continue; // padding and line breaks
    Bits = (Bits << 6) | static_cast<uint32_t>(Value);
    Count += 6;
    if (Count >= 8) {
      Count -= 8;
      Result += static_cast<char>((Bits >> Count) & 0xFF);
    }
  }
  return Result;
}

std::vector<std::string> MailRecipients(const std::string &Target) {
  std::vector<std::string> Result;
  std::string Item;
  bool InQuotes = false, InAngles = false;
  auto Flush = [&] {
    std::string Address = AddressOf(Item);
    if (!Address.empty())
      Result.push_back(Address);
    Item.clear();
  };
  for (char C : Target) {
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

TMailDispatcher::TMailDispatcher(std::unique_ptr<TMailTransport> Transport, uint32_t RetryMs)
    : TWaitableThread(false),
      FTransport(Transport ? std::move(Transport) : std::make_unique<TSmtpTransport>()),
      FRetryMs(RetryMs) {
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
  if (!MailMessage || MailMessage->Subject().empty() ||
      MailRecipients(MailMessage->Target()).empty())
    return; // freed here
  {
    TLockGuard<TLockableObjectQueue<TMailMessage>> Guard(FMailQueue);
    FMailQueue.Enqueue(std::move(MailMessage));
  }
  FExecute.SetEvent();
}

int32_t TMailDispatcher::QueueCount() {
  TLockGuard<TLockableObjectQueue<TMailMessage>> Guard(FMailQueue);
  return FMailQueue.Count();
}

void TMailDispatcher::ProtectedExecute() {
  while (!Terminated()) {
    const int Signalled = TEvent::WaitForAny({&FShutdown, &FExecute}, FRetryMs);
    if (Signalled == 0)
      break;
    Assert(Signalled == 1 || Signalled == TEvent::WaitTimeout, "Core.Email", 134);
    ProcessQueue();
  }
}

void TMailDispatcher::ProcessQueue() {
  TMailMessage *Head;
  {
    TLockGuard<TLockableObjectQueue<TMailMessage>> Guard(FMailQueue);
    Head = FMailQueue.Peek();
  }
  // Only this thread removes messages, so Head stays valid without the lock.
  if (!Head)
    return;

  const TDateTime Current = Now();
  const TDate Today = DateOf(Current);
  const int32_t Hour = HourOf(Current);
  if (Today != FMsgCurrDate || Hour != FMsgCurrHour) {
    FMsgCurrCount = 0;
    FMsgCurrDate = Today;
    FMsgCurrHour = Hour;
  }

  if (!IsConnectionUp())
    return;

  bool Counted = true;
  if (!FTransport->Configured()) {
    TLogger::ErrorFmt("Sending e-mail failed: %s", "no mail relay is configured");
    Counted = false;
  } else if (FMsgCurrCount <= 9 && !DeliverMail(*Head)) {
    return;
  }

  TLockGuard<TLockableObjectQueue<TMailMessage>> Guard(FMailQueue);
  if (Counted)
    ++FMsgCurrCount;
  FMailQueue.Dequeue(); // frees the message
}

bool TMailDispatcher::IsConnectionUp() {
  if (!Settings)
    return true; // no settings, so no monitor either
  TLockGuard<TSettings> Guard(*Settings);
  return !UptimeMonitor || UptimeMonitor->ConnState() == TConnState::csUp;
}

bool TMailDispatcher::DeliverMail(const TMailMessage &Message) {
  try {
    return FTransport->Send(Message, [this] { return Terminated(); });
  } catch (const EAbort &) {
    // Stopped because the service stops; the message is freed with the queue.
  } catch (const Exception &E) {
    TLogger::ErrorFmt("Sending e-mail failed: %s", E.Message().c_str());
  } catch (const std::exception &E) {
    TLogger::ErrorFmt("Sending e-mail failed: %s", E.what());
  }
  return false;
}

void QueueMail(std::unique_ptr<TMailMessage> MailMessage) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (!Registry.empty())
    Registry.back()->Queue(std::move(MailMessage));
}
