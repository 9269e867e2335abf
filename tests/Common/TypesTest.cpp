/*
 * Exercises the shared types header with GoogleTest: auto- and manual-reset events and waits on
 * several events, the waitable thread base class with its start, shutdown and error-handling
 * order, owning lockable queue and list containers, version text, the test-state enum,
 * natural-order text comparison, GUID text conversion and the JSON round trip of managed items.
 * Thread tests drive small worker subclasses through public TEvent members, so the test thread can
 * see and control where the worker body is. Results a test reads after the worker is destroyed
 * live in shared records or captured references.
 */
#include "Common/Types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

class TypesTest : public ::testing::Test {};

// Sleeps the calling thread; tests use it to let another thread reach a wait, or to show that
// something did not happen within a short window.
void Pause(int Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// ---------------------------------------------------------------------------
// Events

TEST_F(TypesTest, AutoResetEventKeepsOneSetForOneWait) {
  // Default construction gives an unset auto-reset event; WaitFor(0) only polls. Two sets before
  // any wait merge into one signal, so the second poll times out.
  TEvent Event;
  EXPECT_EQ(Event.WaitFor(0), wrTimeout);
  Event.SetEvent();
  Event.SetEvent();
  EXPECT_EQ(Event.WaitFor(0), wrSignaled);
  EXPECT_EQ(Event.WaitFor(0), wrTimeout);
}

TEST_F(TypesTest, ManualResetEventStaysSetUntilReset) {
  // With these arguments the event starts set and a successful wait does not clear it; only
  // ResetEvent does.
  TEvent Event(true, true);
  EXPECT_EQ(Event.WaitFor(0), wrSignaled);
  EXPECT_EQ(Event.WaitFor(0), wrSignaled);
  Event.ResetEvent();
  EXPECT_EQ(Event.WaitFor(10), wrTimeout);
}

TEST_F(TypesTest, WaitForAnyReturnsTheEventThatWasSet) {
  TEvent First, Second;
  // WaitForAny returns the list index of the signalled event, or TEvent::WaitTimeout; without a
  // timeout argument it blocks until one is set.
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second}, 10), TEvent::WaitTimeout);
  std::thread Setter([&] {
    // The delay makes the main thread already be blocked in WaitForAny when Second is set.
    Pause(20);
    Second.SetEvent();
  });
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second}), 1);
  Setter.join();
  // Both set: the first in list order is taken, the other stays set.
  First.SetEvent();
  Second.SetEvent();
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second}, 0), 0);
  // The previous call consumed only First, so Second is still set and is found now.
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second}, 0), 1);
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second}, 0), TEvent::WaitTimeout);
}

TEST_F(TypesTest, EventsLoseNoWakeUpBetweenThreads) {
  // Two threads hand a turn back and forth; a lost SetEvent would stall one
  // of them until its wait times out.
  TEvent Ping, Pong, Unused;
  // Unused is listed first so that every signal arrives at index 1; any other result, timeout or
  // Unused, counts as a stall.
  const int Rounds = 5000;
  std::atomic<int> Stalls{0};
  std::thread Other([&] {
    for (int I = 0; I < Rounds; ++I) {
      if (TEvent::WaitForAny({&Unused, &Ping}, 10000) != 1)
        ++Stalls;
      Pong.SetEvent();
    }
  });
  for (int I = 0; I < Rounds; ++I) {
    // Ping is set before waiting on Pong, and the other thread sets Pong only after taking Ping,
    // so the threads alternate strictly for 5000 rounds.
    Ping.SetEvent();
    if (Pong.WaitFor(10000) != wrSignaled)
      ++Stalls;
  }
  Other.join();
  EXPECT_EQ(Stalls.load(), 0);
}

TEST_F(TypesTest, AutoResetEventWakesOneOfManyWaiters) {
  TEvent Event;
  std::atomic<int> Woken{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < 4; ++I)
    Waiters.emplace_back([&] {
      // Each waiter gives up after 2000 ms, so a set that woke nobody shows as Woken falling short
      // of 4.
      if (Event.WaitFor(2000) == wrSignaled)
        ++Woken;
    });
  for (int I = 0; I < 4; ++I) {
    Event.SetEvent();
    // Each set is taken by exactly one waiter before the next.
    while (Woken.load() != I + 1)
      Pause(1);
  }
  for (std::thread &T : Waiters)
    T.join();
  EXPECT_EQ(Woken.load(), 4);
}

// ---------------------------------------------------------------------------
// Threads

// What a test worker did; shared so that tests can read it after the
// worker object is gone.
struct TWorkerRecord {
  // Units counts finished units of work; TimedOut counts hour-long waits that expired, so 0 shows
  // FShutdown woke the worker.
  std::atomic<int> Units{0}, TimedOut{0};
  std::atomic<bool> SawReady{false};
};

// A worker that sleeps on FShutdown, or runs one unit of work per Go that
// lasts until Finish is set.
class TTestWorker : public TCommonWaitableThread {
public:
  explicit TTestWorker(bool CreateSuspended)
      : TCommonWaitableThread(CreateSuspended), Record(std::make_shared<TWorkerRecord>()) {
    // Work after the base constructor: a body started by it would see
    // Ready false.
    Pause(20);
    Ready = true;
  }

  // Go asks for a unit, Busy reports the body is inside it, Finish ends it, and Entered reports
  // that the body started.
  TEvent Go, Busy, Finish, Entered;
  std::shared_ptr<TWorkerRecord> Record;

protected:
  void ProtectedExecute() override {
    Record->SawReady = Ready.load();
    Entered.SetEvent();
    // The loop rechecks Terminated after each wait; FShutdown at index 0 is what wakes it for
    // shutdown, Go at index 1 starts a unit.
    while (!Terminated()) {
      int Which = TEvent::WaitForAny({&FShutdown, &Go}, 3600000);
      if (Which == TEvent::WaitTimeout)
        ++Record->TimedOut;
      if (Which == 1) {
        Busy.SetEvent();
        // Waits without a timeout, so a unit ends only when the test sets Finish.
        Finish.WaitFor();
        ++Record->Units;
      }
    }
  }
  // Errors are ignored; these tests expect none.
  void HandleError(const Exception &) override {}

private:
  std::atomic<bool> Ready{false};
};

TEST_F(TypesTest, ThreadStartsOnlyAfterItsConstructorsFinished) {
  // NewThread builds the worker; the test expects the body to start only after the derived
  // constructor has set Ready.
  std::unique_ptr<TTestWorker> Worker = NewThread<TTestWorker>(false);
  ASSERT_EQ(Worker->Entered.WaitFor(5000), wrSignaled);
  EXPECT_TRUE(Worker->Record->SawReady);
}

TEST_F(TypesTest, SuspendedThreadRunsAfterStart) {
  std::unique_ptr<TTestWorker> Worker = NewThread<TTestWorker>(true);
  // A 50 ms window without Entered shows a suspended thread does not run its body before Start.
  EXPECT_EQ(Worker->Entered.WaitFor(50), wrTimeout);
  Worker->Start();
  EXPECT_EQ(Worker->Entered.WaitFor(5000), wrSignaled);
}

TEST_F(TypesTest, SuspendedThreadNeverStartedCanBeDestroyed) {
  std::unique_ptr<TTestWorker> Worker = NewThread<TTestWorker>(true);
  std::shared_ptr<TWorkerRecord> Record = Worker->Record;
  // The body never ran, so destruction must finish without it and SawReady stays false.
  Worker.reset();
  EXPECT_FALSE(Record->SawReady);
}

TEST_F(TypesTest, DestroyWakesWorkerWaitingWithLongTimeout) {
  std::unique_ptr<TTestWorker> Worker = NewThread<TTestWorker>(false);
  ASSERT_EQ(Worker->Entered.WaitFor(5000), wrSignaled);
  std::shared_ptr<TWorkerRecord> Record = Worker->Record;
  Worker.reset(); // would take an hour if FShutdown did not wake the worker
  // Zero timeouts confirms the wake came from FShutdown, not from the hour-long wait expiring.
  EXPECT_EQ(Record->TimedOut.load(), 0);
}

TEST_F(TypesTest, DestroyWaitsForTheCurrentUnitOfWork) {
  std::unique_ptr<TTestWorker> Worker = NewThread<TTestWorker>(false);
  Worker->Go.SetEvent();
  ASSERT_EQ(Worker->Busy.WaitFor(5000), wrSignaled);
  std::shared_ptr<TWorkerRecord> Record = Worker->Record;
  // Taken before the destroyer clears Worker; it stays usable because the test expects the
  // destructor to block until the body returns, which needs Finish.
  TEvent &Finish = Worker->Finish;
  std::atomic<bool> Destroyed{false};
  std::thread Destroyer([&] {
    Worker.reset();
    Destroyed = true;
  });
  Pause(50);
  // After 50 ms the destructor is still blocked, since the body sits in Finish.WaitFor.
  EXPECT_FALSE(Destroyed);
  Finish.SetEvent();
  Destroyer.join();
  // One unit shows the unit in progress completed rather than being cut off.
  EXPECT_EQ(Record->Units.load(), 1);
  EXPECT_EQ(Record->TimedOut.load(), 0);
}

// A worker that does not look at the terminated flag before its wait: it
// relies on the auto-reset FShutdown keeping a termination requested while
// it was busy.
class TBusyWorker : public TCommonWaitableThread {
public:
  TBusyWorker() : TCommonWaitableThread(false) {}
  TEvent Busy, Finish;
  std::atomic<int> Passes{0};
  std::atomic<bool> ShutdownSeen{false};

protected:
  // The body runs once: it reports Busy, waits for Finish, then waits a single time on FShutdown.
  void ProtectedExecute() override {
    Busy.SetEvent();
    Finish.WaitFor();
    ++Passes;
    // Terminate was called while the body was blocked on Finish; the set it made on FShutdown is
    // still pending, so this wait returns at once instead of after an hour.
    ShutdownSeen = FShutdown.WaitFor(3600000) == wrSignaled;
  }
  void HandleError(const Exception &) override {}
};

TEST_F(TypesTest, TerminationDuringWorkIsNotLost) {
  std::unique_ptr<TBusyWorker> Worker = NewThread<TBusyWorker>();
  ASSERT_EQ(Worker->Busy.WaitFor(5000), wrSignaled);
  Worker->Terminate();
  EXPECT_TRUE(Worker->Terminated());
  Worker->Finish.SetEvent();
  // Waits for the body to return.
  Worker->WaitFor();
  EXPECT_EQ(Worker->Passes.load(), 1);
  EXPECT_TRUE(Worker->ShutdownSeen);
}

// A worker whose body fails with the error given to it.
class TFailingWorker : public TCommonWaitableThread {
public:
  explicit TFailingWorker(std::function<void()> Fail)
      : TCommonWaitableThread(false), FFail(std::move(Fail)) {}
  TEvent Handled;
  std::string ClassName, Message;
  std::atomic<int> Runs{0};
  // Records which thread ran HandleError.
  std::thread::id HandlerThread;

protected:
  void ProtectedExecute() override {
    ++Runs;
    FFail();
  }
  void HandleError(const Exception &E) override {
    ClassName = E.ClassName();
    Message = E.Message();
    HandlerThread = std::this_thread::get_id();
    Handled.SetEvent();
  }

private:
  std::function<void()> FFail;
};

TEST_F(TypesTest, EscapingErrorGoesToHandleErrorAndEndsTheThread) {
  // The expected mapping: a library exception keeps its class name and message, a std::exception
  // becomes "Exception" with its what() text, and any other thrown value becomes "Exception" with
  // "Unknown error".
  struct Case {
    std::function<void()> Fail;
    const char *ClassName;
    const char *Message;
  } Cases[] = {
      {[] { throw EConvertError("bad value"); }, "EConvertError", "bad value"},
      {[] { throw std::runtime_error("library failure"); }, "Exception", "library failure"},
      {[] { throw 42; }, "Exception", "Unknown error"},
  };
  for (const Case &C : Cases) {
    std::unique_ptr<TFailingWorker> Worker = NewThread<TFailingWorker>(C.Fail);
    ASSERT_EQ(Worker->Handled.WaitFor(5000), wrSignaled) << C.Message;
    Worker->WaitFor(); // the thread has ended on its own
    EXPECT_EQ(Worker->ClassName, C.ClassName);
    EXPECT_EQ(Worker->Message, C.Message);
    // HandleError runs on the worker thread, not on the thread that created it.
    EXPECT_NE(Worker->HandlerThread, std::this_thread::get_id());
    // The error ends the body after one run; it is not restarted.
    EXPECT_EQ(Worker->Runs.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// Lockable containers

// Counts the live instances, so that tests see which items were freed.
struct TCounted {
  // Live is one static counter for all tests; each test that creates items frees them all, so
  // absolute checks in later tests start from 0.
  explicit TCounted(int Value) : Value(Value) { ++Live; }
  ~TCounted() { --Live; }
  int Value;
  static inline int Live = 0;
};

// Locks twice and unlocks once, leaving a count of 1, so Destroy must throw EAssertionFailed;
// after the last unlock it must succeed. Line is the value the assertion in Common.Types reports
// for its own check.
template <class TContainer> void CheckDestroyNeedsUnlocked(int Line) {
  TContainer Container;
  Container.Lock();
  Container.Lock();
  Container.Unlock();
  EXPECT_EQ(Container.LockCount(), 1);
  try {
    Container.Destroy();
    ADD_FAILURE() << "destroying a locked container must fail";
  } catch (const EAssertionFailed &E) {
    EXPECT_EQ(E.Message(), Format("Assertion failure (Common.Types, line %d)", Line));
    EXPECT_EQ(E.Module(), "Common.Types");
    EXPECT_EQ(E.Line(), Line);
  }
  Container.Unlock();
  EXPECT_EQ(Container.LockCount(), 0);
  EXPECT_NO_THROW(Container.Destroy());
}

TEST_F(TypesTest, DestroyingLockedQueueFails) {
  // The queue's check reports 294, the list's 267.
  CheckDestroyNeedsUnlocked<TLockableObjectQueue<TCounted>>(294);
}

TEST_F(TypesTest, DestroyingLockedListFails) {
  CheckDestroyNeedsUnlocked<TLockableObjectList<TCounted>>(267);
}

TEST_F(TypesTest, FailedDestroyKeepsTheItems) {
  TLockableObjectQueue<TCounted> Queue;
  Queue.Enqueue(std::make_unique<TCounted>(1));
  {
    TLockGuard Guard(Queue);
    // A throwing Destroy leaves the item in place; once the guard unlocks, Destroy frees it and
    // Live returns to 0.
    EXPECT_THROW(Queue.Destroy(), EAssertionFailed);
    EXPECT_EQ(Queue.Count(), 1);
  }
  Queue.Destroy();
  EXPECT_EQ(Queue.Count(), 0);
  EXPECT_EQ(TCounted::Live, 0);
}

TEST_F(TypesTest, DestructorOfContainerLockedByItsOwnThreadFreesEverything) {
  auto Queue = std::make_unique<TLockableObjectQueue<TCounted>>();
  Queue->Enqueue(std::make_unique<TCounted>(1));
  // Unlike Destroy, the destructor frees everything even while the owning thread still holds two
  // locks.
  Queue->Lock();
  Queue->Lock();
  Queue.reset();
  EXPECT_EQ(TCounted::Live, 0);
}

TEST_F(TypesTest, QueueOwnsItsItems) {
  {
    TLockableObjectQueue<TCounted> Queue;
    TLockGuard Guard(Queue);
    for (int I = 1; I <= 4; ++I)
      Queue.Enqueue(std::make_unique<TCounted>(I));
    // Four items: Extract hands item 1 to the caller (Live 4, queue 3), First.reset frees it (3),
    // Dequeue frees item 2 (2), leaving item 3 at the front.
    EXPECT_EQ(Queue.Peek()->Value, 1);
    std::unique_ptr<TCounted> First = Queue.Extract();
    EXPECT_EQ(First->Value, 1);
    EXPECT_EQ(TCounted::Live, 4); // the caller holds the first
    First.reset();
    Queue.Dequeue(); // dropped: freed
    EXPECT_EQ(TCounted::Live, 2);
    EXPECT_EQ(Queue.Count(), 2);
    EXPECT_EQ(Queue.Peek()->Value, 3);
  }
  EXPECT_EQ(TCounted::Live, 0);
  TLockableObjectQueue<TCounted> Empty;
  // On an empty queue Dequeue and Peek return nullptr instead of throwing.
  EXPECT_EQ(Empty.Dequeue(), nullptr);
  EXPECT_EQ(Empty.Peek(), nullptr);
}

TEST_F(TypesTest, ListOwnsItsItems) {
  {
    TLockableObjectList<TCounted> List;
    TLockGuard Guard(List);
    // Add returns the new index; Insert(1) places 2 between 1 and 3, and Insert(3) with Count 3
    // appends, giving 1, 2, 3, 4.
    EXPECT_EQ(List.Add(std::make_unique<TCounted>(1)), 0);
    EXPECT_EQ(List.Add(std::make_unique<TCounted>(3)), 1);
    List.Insert(1, std::make_unique<TCounted>(2));
    List.Insert(3, std::make_unique<TCounted>(4));
    std::vector<int> Values;
    for (const auto &Item : List)
      Values.push_back(Item->Value);
    EXPECT_EQ(Values, (std::vector<int>{1, 2, 3, 4}));
    // Delete frees item 1 (Live 3); Extract(0) then hands item 2 to the caller, leaving 3 and 4.
    List.Delete(0);
    EXPECT_EQ(TCounted::Live, 3);
    std::unique_ptr<TCounted> Taken = List.Extract(0);
    EXPECT_EQ(Taken->Value, 2);
    EXPECT_EQ(List.Count(), 2);
    EXPECT_EQ(List[1]->Value, 4);
    EXPECT_THROW(List[2], EListError);
    EXPECT_THROW(List.Delete(-1), EListError);
    // With Count 2, index 3 is past the end; Live is 2 afterwards, so the rejected item is freed
    // too.
    EXPECT_THROW(List.Insert(3, std::make_unique<TCounted>(5)), EListError);
    Taken.reset();
    EXPECT_EQ(TCounted::Live, 2);
  }
  EXPECT_EQ(TCounted::Live, 0);
}

TEST_F(TypesTest, LockIsReentrantAndExcludesOtherThreads) {
  TLockableObjectList<TCounted> List;
  List.Lock();
  List.Lock();
  std::atomic<bool> Entered{false};
  std::thread Other([&] {
    TLockGuard Guard(List);
    Entered = true;
    EXPECT_EQ(List.LockCount(), 1);
  });
  // One lock is still held, so the other thread stays blocked in its guard.
  List.Unlock();
  Pause(50);
  EXPECT_FALSE(Entered); // still held once
  List.Unlock();
  Other.join();
  EXPECT_TRUE(Entered);
  // The other thread saw a count of 1 inside its guard and released it, leaving 0.
  EXPECT_EQ(List.LockCount(), 0);
}

// ---------------------------------------------------------------------------
// Version, test phase, text order

TEST_F(TypesTest, VersionText) {
  // A build of 0 drops the suffix; any other build adds " build N". Fields are 16-bit, so 65535 is
  // the largest value.
  struct Case {
    uint16_t Major, Minor, Release, Build;
    const char *Expected;
  } Cases[] = {
      {1, 2, 3, 0, "1.2.3"},
      {1, 2, 3, 45, "1.2.3 build 45"},
      {2, 10, 0, 7, "2.10.0 build 7"},
      {0, 0, 0, 0, "0.0.0"},
      {65535, 65535, 65535, 65535, "65535.65535.65535 build 65535"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(FormatAppVersion(C.Major, C.Minor, C.Release, C.Build), C.Expected);
  // The running program's version must match the same format.
  EXPECT_TRUE(std::regex_match(GetAppVersion(), std::regex(R"(\d+\.\d+\.\d+( build \d+)?)")))
      << GetAppVersion();
}

TEST_F(TypesTest, TestStateIsOneByte) {
  // Fixes the enum's size and numeric values, so a change to either fails here.
  static_assert(sizeof(TTestState) == 1);
  EXPECT_EQ(static_cast<int>(tsIdle), 0);
  EXPECT_EQ(static_cast<int>(tsUpload), 1);
  EXPECT_EQ(static_cast<int>(tsDownload), 2);
}

TEST_F(TypesTest, LogicalCompareOrder) {
  struct Case {
    const char *A, *B;
    int Sign;
  } Cases[] = {
      {"device2", "device10", -1},
      {"Alpha", "alpha", 0},
      {"abc", "abd", -1},
      {"file", "file1", -1},
      {"", "", 0},
      {"", "a", -1},
      {"a2b", "a10a", -1},
      {"a01", "a1", 0},
      {"x007", "x7y", -1},
      {"1", "a", -1},
      {"_x", "ax", -1},
      {"n99999999999999999999999999", "n100000000000000000000000000", -1},
      {"n123456789012345678901234568", "n123456789012345678901234567", 1},
      {"ÄRGER", "ärger", 0},
      {"Ωmega", "ωmega", 0},
      {"Привет2", "привет10", -1},
      {"a\xff", "a\xfe", 1},
  };
  for (const Case &C : Cases) {
    int AB = LogicalCompare(C.A, C.B), BA = LogicalCompare(C.B, C.A);
    // Reduces any result to -1, 0 or 1; checking both orders also requires the compare to be
    // antisymmetric.
    EXPECT_EQ((AB > 0) - (AB < 0), C.Sign) << C.A << " / " << C.B;
    EXPECT_EQ((BA > 0) - (BA < 0), -C.Sign) << C.B << " / " << C.A;
  }
}

// ---------------------------------------------------------------------------
// GUIDs and managed items

TEST_F(TypesTest, NewGuidsAreRandomVersion4) {
  std::set<std::string> Seen;
  for (int I = 0; I < 100; ++I) {
    std::string Text = GUIDToString(TGUID::NewGuid());
    // Requires uppercase hex in braces, a third group starting with 4 and a fourth starting with
    // 8, 9, A or B; the set size checks for repeats.
    ASSERT_TRUE(std::regex_match(
        Text,
        std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
        << Text;
    Seen.insert(Text);
  }
  EXPECT_EQ(Seen.size(), 100u);
}

TEST_F(TypesTest, GuidTextForms) {
  // Parsing accepts mixed case while output is uppercase; D4[0] comes from "AbCd" and D4[7] from
  // the last "aB".
  TGUID Guid = StringToGUID("{0123abcd-4567-89ef-AbCd-0123456789aB}");
  EXPECT_EQ(Guid.D1, 0x0123ABCDu);
  EXPECT_EQ(Guid.D2, 0x4567);
  EXPECT_EQ(Guid.D3, 0x89EF);
  EXPECT_EQ(Guid.D4[0], 0xAB);
  EXPECT_EQ(Guid.D4[7], 0xAB);
  EXPECT_EQ(GUIDToString(Guid), "{0123ABCD-4567-89EF-ABCD-0123456789AB}");
  EXPECT_EQ(GUIDToString(TGUID()), "{00000000-0000-0000-0000-000000000000}");
  const char *Invalid[] = {
      "0123ABCD-4567-89EF-ABCD-0123456789AB",    // no braces
      "{0123ABCD-4567-89EF-ABCD-0123456789AB",   // one brace
      "{0123ABCD-4567-89EF-ABCD-0123456789ABC}", // too long
      "{0123ABCD+4567-89EF-ABCD-0123456789AB}",  // hyphen missing
      "{0123ABC-D4567-89EF-ABCD-0123456789AB}",  // hyphen misplaced
      "{0123ABCG-4567-89EF-ABCD-0123456789AB}",  // not hexadecimal
      "{ 123ABCD-4567-89EF-ABCD-0123456789AB}",  // space
      "",
  };
  for (const char *Text : Invalid) {
    try {
      StringToGUID(Text);
      ADD_FAILURE() << Text;
    } catch (const EConvertError &E) {
      // Each invalid input, the empty one included, must throw EConvertError whose message quotes
      // it.
      EXPECT_EQ(E.Message(), Format("'%s' is not a valid GUID value", Text));
    }
  }
}

TEST_F(TypesTest, ManagedItemKeepsItsGuidThroughJson) {
  TManagedItem Item;
  // ordered_json keeps insertion order, so the dump can be compared as text.
  nlohmann::ordered_json Json = nlohmann::ordered_json::object();
  // WriteFields writes only "guid" with the GUID's text; ReadFields restores it and throws
  // EConvertError on a non-string or missing value.
  Item.WriteFields(Json);
  EXPECT_EQ(Json.dump(), "{\"guid\":\"" + GUIDToString(Item.Guid()) + "\"}");
  TManagedItem Other;
  EXPECT_NE(Other.Guid(), Item.Guid());
  Other.ReadFields(ParseJsonFirstWins(Json.dump()));
  EXPECT_EQ(Other.Guid(), Item.Guid());
  EXPECT_THROW(Other.ReadFields(ParseJsonFirstWins("{\"guid\":7}")), EConvertError);
  EXPECT_THROW(Other.ReadFields(ParseJsonFirstWins("{}")), EConvertError);
}

TEST_F(TypesTest, ManagedItemClassCreatesItems) {
  TManagedItemClass Class = &CreateManagedItem<TManagedItem>;
  std::unique_ptr<TManagedItem> A = Class(), B = Class();
  // Each call through the factory pointer builds a new item with its own GUID.
  EXPECT_NE(A->Guid(), B->Guid());
}

} // namespace
