#pragma once
// Module Common.Types: the pieces both programs build their worker threads
// and shared queues on (events, the worker-thread base, the owning lockable
// queue and list), the program's version text, the speed-test phase, the
// console's logical text order and the managed item with its GUID identity.

#include "Common/Json.h"
#include "Common/SysUtils.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <nlohmann/json.hpp>

// ---------------------------------------------------------------------------
// Events

enum TWaitResult { wrSignaled, wrTimeout };

// A synchronisation event, unnamed. An auto-reset event lets exactly one wait
// return per SetEvent and is then clear again; a manual-reset event stays set
// until ResetEvent. A SetEvent that no one waits for yet is kept: the next
// wait returns at once. Every member may be called from any thread; the
// event must outlive every wait on it.
class TEvent {
public:
  static constexpr uint32_t Infinite = 0xFFFFFFFF;

  explicit TEvent(bool ManualReset = false, bool InitialState = false);
  TEvent(const TEvent &) = delete;
  TEvent &operator=(const TEvent &) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set (and, when auto-reset, clears it again) or
  // TimeoutMs milliseconds have passed; Infinite waits without a limit.
  TWaitResult WaitFor(uint32_t TimeoutMs = Infinite);
  // Waits until one of Events is set and returns its index (the first set
  // one in list order when several are; an auto-reset event that is returned
  // is cleared, the others are left alone), or WaitTimeout when TimeoutMs
  // passed first. A worker waits on its FShutdown together with its own
  // event this way: WaitForAny({&FShutdown, &FWakeUp}, 1000).
  static constexpr int WaitTimeout = -1;
  static int WaitForAny(std::initializer_list<TEvent *> Events, uint32_t TimeoutMs = Infinite);

private:
  struct TWaiter;
  bool TryConsume();
  void AddWaiter(TWaiter *Waiter);
  void RemoveWaiter(TWaiter *Waiter);

  std::mutex FLock; // guards the two fields below; taken before a waiter's lock
  bool FSignaled;
  std::vector<TWaiter *> FWaiters;
  const bool FManualReset;
};

// ---------------------------------------------------------------------------
// Threads

// A thread object: its body Execute runs on a thread of its own.
//
// Life cycle. A thread never starts in a constructor, so its body can never
// run before the whole chain of constructors has finished, and the object is
// never taken apart while its body still runs. Create thread objects with
// NewThread<T>(arguments of T's constructor), which builds a TFinalThread<T>:
// after T's constructor it calls Start() unless T was created suspended, and
// its destructor terminates the thread and waits for it before T's destructor
// runs. A thread created suspended is started later by Start(). Destroying a
// thread object on its own thread is a fault (the wait cannot end).
//
// Terminate sets the terminated flag and then calls SignalShutdown on the
// calling thread, so that a worker sleeping on an event can wake at once.
class TThread {
public:
  TThread(const TThread &) = delete;
  TThread &operator=(const TThread &) = delete;
  // Terminates and waits, as a last resort for objects not made through
  // NewThread; see the life cycle above.
  virtual ~TThread();

  // Starts the body; does nothing when it was started before. Raises
  // EOSError when the system cannot create the thread.
  void Start();
  // Requests termination: sets the terminated flag, then SignalShutdown.
  // Any thread may call it, as often as it likes.
  void Terminate();
  // Waits until the body has returned; returns at once for a thread that
  // never started. Not on the thread itself.
  void WaitFor();
  bool Terminated() const { return FTerminated.load(); }

protected:
  explicit TThread(bool CreateSuspended);
  bool CreatedSuspended() const { return FCreateSuspended; }
  // The stack of the thread that Start creates, in bytes (raised to the
  // system's least); 0, the default, gives the system's default size. For
  // constructors: it takes effect only before Start. A thread that many
  // objects run at once, each on a small stack, lets a 32-bit program have
  // hundreds more of them than the default 8 MiB stacks do.
  void SetStackSize(size_t Bytes) { FStackSize = Bytes; }
  // Terminate's notification; runs on the thread that requests termination,
  // right after the terminated flag has been set.
  virtual void SignalShutdown() {}
  // The thread body. An exception that escapes it ends the thread quietly.
  virtual void Execute() = 0;

private:
  void Run() noexcept;
  static void *RunThread(void *Self);

  std::atomic<bool> FTerminated{false};
  const bool FCreateSuspended;
  size_t FStackSize = 0;
  std::mutex FStartLock; // guards the two below: Start and WaitFor may race
  pthread_t FHandle{};
  bool FJoinable = false; // started and not yet waited for
};

// The most-derived class of every thread object; see TThread.
template <class T> class TFinalThread final : public T {
public:
  template <class... TArgs>
  explicit TFinalThread(TArgs &&...Args) : T(std::forward<TArgs>(Args)...) {
    if (!this->CreatedSuspended())
      this->Start();
  }
  ~TFinalThread() override {
    this->Terminate();
    this->WaitFor();
  }
};

template <class T, class... TArgs> std::unique_ptr<T> NewThread(TArgs &&...Args) {
  return std::make_unique<TFinalThread<T>>(std::forward<TArgs>(Args)...);
}

// The base of every worker thread of both programs: a thread with the
// shutdown event FShutdown, a protected body and one place where an escaping
// error goes.
//
// Waiting protocol of ProtectedExecute: loop while !Terminated(); each pass
// waits on FShutdown, alone (FShutdown.WaitFor(ms)) or together with an
// event of its own (TEvent::WaitForAny({&FShutdown, &Own}, ms)); FShutdown
// being set ends the loop. FShutdown is auto-reset, so a termination requested
// while the worker is busy is not lost: its next wait returns at once.
class TCommonWaitableThread : public TThread {
public:
  ~TCommonWaitableThread() override;

protected:
  explicit TCommonWaitableThread(bool CreateSuspended);
  // Sets FShutdown.
  void SignalShutdown() override;
  // Runs ProtectedExecute; an error escaping it goes to HandleError (errors
  // outside the Exception hierarchy as an Exception with their text), then
  // the thread ends. It is not restarted.
  void Execute() override;
  // The worker's loop.
  virtual void ProtectedExecute() = 0;
  // Runs on the worker thread with the error that ended ProtectedExecute.
  virtual void HandleError(const Exception &E) = 0;

  TEvent FShutdown{false, false}; // auto-reset, not signalled; lives as long as the object
};

// ---------------------------------------------------------------------------
// Lockable containers

// The lock the two lockable containers carry: a re-entrant critical section
// with the count of Lock calls not yet matched by Unlock. Unlock must follow
// a Lock by the same thread (not tested). Bracket every access with a
// TLockGuard.
class TLockableObject {
public:
  TLockableObject() : FCriticalSection(std::make_unique<std::recursive_mutex>()) {}
  TLockableObject(const TLockableObject &) = delete;
  TLockableObject &operator=(const TLockableObject &) = delete;

  void Lock() {
    FCriticalSection->lock();
    ++FLockCount;
  }
  void Unlock() {
    --FLockCount;
    FCriticalSection->unlock();
  }
  int32_t LockCount() const { return FLockCount.load(); }

protected:
  ~TLockableObject() = default;
  // Raises "Assertion failure" with Common.Types and Line while locked.
  void CheckUnlocked(int Line) const;
  // For the destructors: true when the items may be freed. When another
  // thread still holds the lock, the critical section is given up unfreed and
  // the caller must leave its items unfreed too; when the destroying thread
  // holds it, its locks are released first.
  bool ReleaseForDestruction() noexcept;

private:
  std::atomic<int32_t> FLockCount{0};
  std::unique_ptr<std::recursive_mutex> FCriticalSection;
};

// Holds Lock for the lifetime of the guard: TLockGuard Guard(Queue);
template <class TLockable> class TLockGuard {
public:
  explicit TLockGuard(TLockable &Object) : FObject(Object) { FObject.Lock(); }
  ~TLockGuard() { FObject.Unlock(); }
  TLockGuard(const TLockGuard &) = delete;
  TLockGuard &operator=(const TLockGuard &) = delete;

private:
  TLockable &FObject;
};

// What the lockable queue and list share: the lock, the owned items in
// FItems (a standard container of std::unique_ptr<T>) and the end of life.
// Their operations take no lock themselves: every user brackets its
// accesses with Lock/Unlock (a TLockGuard).
//
// End of life: the owner calls Destroy() where it can report a fault; while
// the container is locked it raises "Assertion failure" (Common.Types,
// DestroyLine) and leaves container, lock and items as they are, otherwise it
// frees every item. The destructor never raises: it frees everything unless
// another thread still holds the lock, in which case lock and items stay
// unfreed.
template <class TItems, int DestroyLine> class TLockableObjectContainer : public TLockableObject {
public:
  ~TLockableObjectContainer() {
    if (!ReleaseForDestruction())
      for (auto &Item : FItems)
        static_cast<void>(Item.release());
  }

  void Destroy() {
    CheckUnlocked(DestroyLine);
    FItems.clear();
  }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }

protected:
  TItems FItems;
};

// An owning first-in first-out queue with its own lock. An item added
// belongs to the queue; Dequeue and Extract hand the first item to the
// caller (dropping it frees it); Clear, Destroy and destruction free them.
template <class T>
class TLockableObjectQueue : public TLockableObjectContainer<std::deque<std::unique_ptr<T>>, 294> {
public:
  void Enqueue(std::unique_ptr<T> Item) { this->FItems.push_back(std::move(Item)); }
  // The first item, taken out; nullptr when the queue is empty.
  std::unique_ptr<T> Dequeue() {
    if (this->FItems.empty())
      return nullptr;
    std::unique_ptr<T> Item = std::move(this->FItems.front());
    this->FItems.pop_front();
    return Item;
  }
  [[nodiscard]] std::unique_ptr<T> Extract() { return Dequeue(); }
  // The first item, left in the queue; nullptr when it is empty.
  T *Peek() const { return this->FItems.empty() ? nullptr : this->FItems.front().get(); }
};

// An owning list with its own lock. An item added belongs to the list;
// Delete, Clear, Destroy and destruction free it, Extract hands it to the
// caller. Indexes out of range raise EListError.
template <class T>
class TLockableObjectList : public TLockableObjectContainer<std::vector<std::unique_ptr<T>>, 267> {
public:
  using TItems = std::vector<std::unique_ptr<T>>;

  // Adds Item at the end and returns its index.
  int Add(std::unique_ptr<T> Item) {
    this->FItems.push_back(std::move(Item));
    return this->Count() - 1;
  }
  void Insert(int Index, std::unique_ptr<T> Item) {
    if (Index != this->Count())
      CheckIndex(Index);
    this->FItems.insert(this->FItems.begin() + Index, std::move(Item));
  }
  void Delete(int Index) {
    CheckIndex(Index);
    this->FItems.erase(this->FItems.begin() + Index);
  }
  [[nodiscard]] std::unique_ptr<T> Extract(int Index) {
    CheckIndex(Index);
    std::unique_ptr<T> Item = std::move(this->FItems[Index]);
    this->FItems.erase(this->FItems.begin() + Index);
    return Item;
  }
  T *operator[](int Index) const {
    CheckIndex(Index);
    return this->FItems[Index].get();
  }
  typename TItems::const_iterator begin() const { return this->FItems.begin(); }
  typename TItems::const_iterator end() const { return this->FItems.end(); }

private:
  void CheckIndex(int Index) const {
    if (Index < 0 || Index >= this->Count())
      throw EListError(Format("List index out of bounds (%d)", Index));
  }
};

// ---------------------------------------------------------------------------
// Version, test phase, text order

// The program's version text from the four numbers compiled into it.
std::string GetAppVersion();
// "%d.%d.%d", followed by " build %d" when Build is not 0.
std::string FormatAppVersion(uint16_t Major, uint16_t Minor, uint16_t Release, uint16_t Build);

// The phase of a speed test, stored in one byte and sent as an integer.
enum TTestState : uint8_t { tsIdle = 0, tsUpload = 1, tsDownload = 2 };

// The order in which a file manager sorts names: letters without regard to
// case, runs of digits by their numeric value (of any length; leading zeros
// do not count); negative, 0 or positive. Texts are UTF-8; other characters
// compare by their lower-case code point, a byte that is not UTF-8 by itself.
int LogicalCompare(const std::string &A, const std::string &B);

// ---------------------------------------------------------------------------
// Managed items

// A GUID as Windows lays it out: 16 bytes.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  // A new random (version 4) GUID from the system's random source; raises
  // EOSError when that fails.
  static TGUID NewGuid();
  bool operator==(const TGUID &Other) const = default;
};
static_assert(sizeof(TGUID) == 16);

// The registry text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GUIDToString(const TGUID &Guid);
// Reads the registry text form in either case; anything else raises
// EConvertError "'%s' is not a valid GUID value".
TGUID StringToGUID(const std::string &Text);

// A persistent item with a GUID identity that reads and writes itself as one
// JSON object (member "guid"; subclasses add their own members). Reading
// takes the first-wins tree of ParseJsonFirstWins; writing fills an
// nlohmann::ordered_json object, so members keep the order they are added in.
class TManagedItem {
public:
  // Gives the item a new random GUID.
  TManagedItem();
  virtual ~TManagedItem() = default;

  const TGUID &Guid() const { return FGuid; }
  void SetGuid(const TGUID &Value) { FGuid = Value; }

  // Guid := the GUID text of the string member "guid". Raises EConvertError
  // when it is missing, not a string or not a GUID text.
  virtual void ReadFields(const TJsonValue &Json);
  // Adds the string member "guid" to the object Json.
  virtual void WriteFields(nlohmann::ordered_json &Json) const;

private:
  TGUID FGuid;
};

// The class reference of a managed item: creates a new item of one class.
using TManagedItemClass = std::unique_ptr<TManagedItem> (*)();
template <class T> std::unique_ptr<TManagedItem> CreateManagedItem() {
  return std::make_unique<T>();
}

// The JSON form of a list of managed items, which the service stores and
// sends and the console edits: one array of the items' objects in list
// order, written in plain ASCII by JsonAsciiText (every character below
// code 32 or above code 127 is a JSON escape). Items is a range of pointers to items; an
// empty range gives "[]".
template <class TRange> std::string ManagedItemsToJson(const TRange &Items) {
  nlohmann::ordered_json Array = nlohmann::ordered_json::array();
  for (const auto &Item : Items) {
    nlohmann::ordered_json Object = nlohmann::ordered_json::object();
    Item->WriteFields(Object);
    Array.push_back(std::move(Object));
  }
  return JsonAsciiText(Array);
}

// Reads the JSON form: parses Text and hands each element of the array to
// ReadElement in order. Raises EConvertError for a text that is not JSON,
// "The JSON value is not an array", and "Element %d of the JSON array is
// not an object" before that element is handed over; an error of
// ReadElement passes on. The elements before a failing one have been
// handed over.
void ReadManagedItems(const std::string &Text,
                      const std::function<void(const TJsonValue &Element)> &ReadElement);
