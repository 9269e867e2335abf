/*
 * Provides the shared threading and utility runtime. Events can be waited on several at a time,
 * and a thread class runs Execute on a POSIX thread and joins it on destruction. Lockable
 * containers get their lock bookkeeping here, along with version texts, a natural-order text
 * comparison and random GUIDs with their text form. Waiting threads register with events and then
 * take a set event themselves, so an auto-reset event goes to one of them. Managed items carry a
 * GUID that is written to and read from the JSON member "guid".
 */
#include "Common/Types.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <system_error>

#include <locale.h>
#include <sys/random.h>

// ---------------------------------------------------------------------------
// TEvent
//
// Every wait registers a waiter with the events it waits on; SetEvent marks
// and wakes the registered waiters, which then try to take the event. A
// waiter registers before it first looks at the events, so no SetEvent can
// fall between its look and its sleep.

struct TEvent::TWaiter {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Woken = false;
};

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FSignaled(InitialState), FManualReset(ManualReset) {}

// Every registered waiter is woken even for an auto-reset event; the waiters that lose in
// TryConsume go back to sleep.
void TEvent::SetEvent() {
  std::lock_guard<std::mutex> Guard(FLock);
  FSignaled = true;
  for (TWaiter *Waiter : FWaiters) {
    std::lock_guard<std::mutex> WaiterGuard(Waiter->Lock);
    Waiter->Woken = true;
    Waiter->Wake.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> Guard(FLock);
  FSignaled = false;
}

// Taking a signaled auto-reset event clears it, so one SetEvent satisfies one wait.
bool TEvent::TryConsume() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FSignaled)
    return false;
  if (!FManualReset)
    FSignaled = false;
  return true;
}

void TEvent::AddWaiter(TWaiter *Waiter) {
  std::lock_guard<std::mutex> Guard(FLock);
  FWaiters.push_back(Waiter);
}

void TEvent::RemoveWaiter(TWaiter *Waiter) {
  std::lock_guard<std::mutex> Guard(FLock);
  FWaiters.erase(std::find(FWaiters.begin(), FWaiters.end(), Waiter));
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs) {
  return WaitForAny({this}, TimeoutMs) == WaitTimeout ? wrTimeout : wrSignaled;
}

// Returns the position in Events of the event taken, or WaitTimeout. When several events are set,
// the earlier position wins.
int TEvent::WaitForAny(std::initializer_list<TEvent *> Events, uint32_t TimeoutMs) {
  // An event already set needs neither a waiter nor the clock.
  int Position = 0;
  for (TEvent *Event : Events) {
    if (Event->TryConsume())
      return Position;
    ++Position;
  }
  if (TimeoutMs == 0)
    return WaitTimeout;
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Deadline = TimeoutMs == Infinite
                                          ? TClock::time_point::max()
                                          : TClock::now() + std::chrono::milliseconds(TimeoutMs);
  // The waiter lives in this stack frame and is removed from every event before the function
  // returns.
  TWaiter Waiter;
  for (TEvent *Event : Events)
    Event->AddWaiter(&Waiter);
  int Result = WaitTimeout;
  for (;;) {
    int Index = 0;
    for (TEvent *Event : Events) {
      if (Event->TryConsume()) {
        Result = Index;
        break;
      }
      ++Index;
    }
    if (Result != WaitTimeout)
      break;
    // SetEvent sets Woken under this lock, so a set that came after the checks above is seen by
    // the predicate and not lost.
    std::unique_lock<std::mutex> Guard(Waiter.Lock);
    if (TimeoutMs == Infinite)
      Waiter.Wake.wait(Guard, [&] { return Waiter.Woken; });
    else if (!Waiter.Wake.wait_until(Guard, Deadline, [&] { return Waiter.Woken; }))
      break;
    // Cleared so that the next sleep waits for a new SetEvent instead of returning at once.
    Waiter.Woken = false;
  }
  for (TEvent *Event : Events)
    Event->RemoveWaiter(&Waiter);
  return Result;
}

// ---------------------------------------------------------------------------
// TThread

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

// Joins after asking the thread to stop, so the thread has ended before the object is freed.
TThread::~TThread() {
  Terminate();
  WaitFor();
}

// A second Start is ignored while the thread is joinable. FStartLock keeps Start and WaitFor from
// racing.
void TThread::Start() {
  std::lock_guard<std::mutex> Guard(FStartLock);
  if (FJoinable)
    return;
  pthread_attr_t Attributes;
  int Error = pthread_attr_init(&Attributes);
  // A requested stack size smaller than PTHREAD_STACK_MIN is raised to it; 0 keeps the system
  // default.
  if (Error == 0 && FStackSize != 0)
    Error = pthread_attr_setstacksize(
        &Attributes, std::max(FStackSize, static_cast<size_t>(PTHREAD_STACK_MIN)));
  if (Error == 0)
    Error = pthread_create(&FHandle, &Attributes, &TThread::RunThread, this);
  pthread_attr_destroy(&Attributes);
  // pthread functions return the error number instead of setting errno, so Error itself is
  // translated.
  if (Error != 0)
    throw EOSError(Format("Cannot create a thread: %s",
                          std::generic_category().message(Error).c_str()));
  FJoinable = true;
}

void *TThread::RunThread(void *Self) {
  static_cast<TThread *>(Self)->Run();
  return nullptr;
}

void TThread::Terminate() {
  FTerminated = true;
  SignalShutdown();
}

void TThread::WaitFor() {
  std::lock_guard<std::mutex> Guard(FStartLock);
  if (FJoinable) {
    pthread_join(FHandle, nullptr);
    // Cleared so that later WaitFor calls and the destructor do not join the same handle again.
    FJoinable = false;
  }
}

// Run is noexcept, so an escaping exception would end the process; everything Execute throws stops
// here.
void TThread::Run() noexcept {
  try {
    Execute();
  } catch (...) {
    // The body's own error handling failed; the thread ends all the same.
  }
}

// ---------------------------------------------------------------------------
// TCommonWaitableThread

TCommonWaitableThread::TCommonWaitableThread(bool CreateSuspended) : TThread(CreateSuspended) {}

TCommonWaitableThread::~TCommonWaitableThread() {
  // FShutdown must outlive the thread; TFinalThread has normally waited already.
  Terminate();
  WaitFor();
}

void TCommonWaitableThread::SignalShutdown() {
  FShutdown.SetEvent();
}

// Every error of the body reaches HandleError as an Exception. std exceptions keep their what()
// text, and anything else becomes "Unknown error".
void TCommonWaitableThread::Execute() {
  try {
    ProtectedExecute();
  } catch (const Exception &E) {
    HandleError(E);
  } catch (const std::exception &E) {
    HandleError(Exception(E.what()));
  } catch (...) {
    HandleError(Exception("Unknown error"));
  }
}

// ---------------------------------------------------------------------------
// Lockable containers

void TLockableObject::CheckUnlocked(int Line) const {
  Assert(FLockCount.load() == 0, "Common.Types", Line);
}

bool TLockableObject::ReleaseForDestruction() noexcept {
  int32_t Count = FLockCount.load();
  if (Count == 0)
    return true;
  // try_lock on a re-entrant mutex succeeds for its holder only.
  if (FCriticalSection->try_lock()) {
    // try_lock added one more level, so Count + 1 unlocks free the mutex. With Count 2 the loop
    // unlocks three times.
    for (int32_t I = 0; I <= Count; ++I)
      FCriticalSection->unlock();
    FLockCount = 0;
    return true;
  }
  // Another thread holds the mutex. The mutex is given up without being destroyed, and false
  // reports this to the caller.
  static_cast<void>(FCriticalSection.release());
  return false;
}

// ---------------------------------------------------------------------------
// Version

std::string FormatAppVersion(uint16_t Major, uint16_t Minor, uint16_t Release, uint16_t Build) {
  // Major 1, Minor 2 and Release 3 give "1.2.3". A Build of 4 adds " build 4"; a Build of 0 adds
  // nothing.
  std::string Text = Format("%d.%d.%d", Major, Minor, Release);
  if (Build != 0)
    Text = Format("%s build %d", Text.c_str(), Build);
  return Text;
}

#ifndef TRV_VERSION_MAJOR
// Builds that do not define the version get "0.0.0".
#define TRV_VERSION_MAJOR 0
#define TRV_VERSION_MINOR 0
#define TRV_VERSION_PATCH 0
#define TRV_VERSION_TWEAK 0
#endif

std::string GetAppVersion() {
  return FormatAppVersion(TRV_VERSION_MAJOR, TRV_VERSION_MINOR, TRV_VERSION_PATCH,
                          TRV_VERSION_TWEAK);
}

// ---------------------------------------------------------------------------
// LogicalCompare

namespace {

char32_t FoldCase(char32_t Code) {
  // Case mapping of the whole of Unicode, independent of the process locale.
  static const locale_t Utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (Utf8 != static_cast<locale_t>(0))
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(Code), Utf8));
  return Code >= 'A' && Code <= 'Z' ? Code + ('a' - 'A') : Code;
}

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Compares the digit runs starting at I and J by value and moves both past
// their run.
int CompareDigitRuns(const std::string &A, size_t &I, const std::string &B, size_t &J) {
  // Leading zeros are skipped but the last digit is kept, so "007" compares as "7" and "000" as
  // "0".
  while (I < A.size() && A[I] == '0' && I + 1 < A.size() && IsDigit(A[I + 1]))
    ++I;
  while (J < B.size() && B[J] == '0' && J + 1 < B.size() && IsDigit(B[J + 1]))
    ++J;
  size_t EndA = I, EndB = J;
  while (EndA < A.size() && IsDigit(A[EndA]))
    ++EndA;
  while (EndB < B.size() && IsDigit(B[EndB]))
    ++EndB;
  int Result = 0;
  // With no leading zeros a longer run is a larger number; runs of equal length compare digit by
  // digit.
  if (EndA - I != EndB - J)
    Result = EndA - I < EndB - J ? -1 : 1;
  else
    Result = A.compare(I, EndA - I, B, J, EndB - J);
  I = EndA;
  J = EndB;
  return Result < 0 ? -1 : Result > 0 ? 1 : 0;
}

} // namespace

// Compares case-insensitively by code point, with digit runs compared by value. "file9" sorts
// before "file10" because 9 < 10, even though '9' > '1'.
int LogicalCompare(const std::string &A, const std::string &B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (IsDigit(A[I]) && IsDigit(B[J])) {
      if (int Result = CompareDigitRuns(A, I, B, J))
        return Result;
      continue;
    }
    // Folding works on whole code points, so non-ASCII letters match across case.
    char32_t CA = FoldCase(NextCodePoint(A, I));
    char32_t CB = FoldCase(NextCodePoint(B, J));
    if (CA != CB)
      return CA < CB ? -1 : 1;
  }
  if (I < A.size())
    return 1;
  if (J < B.size())
    return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// GUIDs and managed items

namespace {

// The GUID whose text form shows Bytes in order.
TGUID GuidFromBytes(const uint8_t (&Bytes)[16]) {
  TGUID Guid;
  // Bytes 0..7 go big-endian into D1, D2 and D3, so the text form shows them in array order.
  Guid.D1 =
      uint32_t(Bytes[0]) << 24 | uint32_t(Bytes[1]) << 16 | uint32_t(Bytes[2]) << 8 | Bytes[3];
  Guid.D2 = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
  Guid.D3 = static_cast<uint16_t>(Bytes[6] << 8 | Bytes[7]);
  std::copy(Bytes + 8, Bytes + 16, Guid.D4);
  return Guid;
}

} // namespace

TGUID TGUID::NewGuid() {
  uint8_t Bytes[16];
  size_t Done = 0;
  while (Done < sizeof Bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted, hence the loop.
    ssize_t N = getrandom(Bytes + Done, sizeof Bytes - Done, 0);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      throw EOSError(Format("Cannot create a GUID: %s", SysErrorMessage(errno).c_str()));
    }
    Done += static_cast<size_t>(N);
  }
  // Version 4 (random) in the high nibble of D3, variant 10 in D4[0].
  Bytes[6] = (Bytes[6] & 0x0F) | 0x40;
  Bytes[8] = (Bytes[8] & 0x3F) | 0x80;
  return GuidFromBytes(Bytes);
}

std::string GUIDToString(const TGUID &G) {
  // Upper-case hexadecimal in braces, 38 characters: the form that StringToGUID reads back.
  return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0],
                G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
}

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  return -1;
}

} // namespace

TGUID StringToGUID(const std::string &Text) {
  const auto Invalid = [&] {
    return EConvertError(Format("'%s' is not a valid GUID value", Text.c_str()));
  };
  // The length check keeps all indexing below inside Text: 32 digits, 4 hyphens and 2 braces.
  if (Text.size() != 38 || Text[0] != '{' || Text[37] != '}')
    throw Invalid();
  // The 16 bytes in text order; hyphens after the 4th, 6th, 8th and 10th.
  uint8_t Bytes[16];
  size_t Pos = 1;
  for (int I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) {
      if (Text[Pos] != '-')
        throw Invalid();
      ++Pos;
    }
    int High = HexValue(Text[Pos]), Low = HexValue(Text[Pos + 1]);
    if (High < 0 || Low < 0)
      throw Invalid();
    Bytes[I] = static_cast<uint8_t>(High << 4 | Low);
    Pos += 2;
  }
  return GuidFromBytes(Bytes);
}

// Every new item gets a fresh random GUID, which ReadFields replaces with the stored one.
TManagedItem::TManagedItem() : FGuid(TGUID::NewGuid()) {}

void TManagedItem::ReadFields(const TJsonValue &Json) {
  // A missing or non-string member, or a malformed GUID, raises EConvertError.
  FGuid = StringToGUID(Json.StringMember("guid"));
}

void TManagedItem::WriteFields(nlohmann::ordered_json &Json) const {
  Json["guid"] = GUIDToString(FGuid);
}

void ReadManagedItems(const std::string &Text,
                      const std::function<void(const TJsonValue &Element)> &ReadElement) {
  const TJsonValue Root = ParseJsonFirstWins(Text);
  if (!Root.IsArray())
    throw EConvertError("The JSON value is not an array");
  int Index = 0;
  // Elements go to ReadElement in array order. A non-object stops the reading after the elements
  // before it were read, and the message counts elements from 0.
  for (const TJsonValue &Element : Root.Items()) {
    if (!Element.IsObject())
      throw EConvertError(Format("Element %d of the JSON array is not an object", Index));
    ReadElement(Element);
    ++Index;
  }
}
