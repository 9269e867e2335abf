// The blocking hand-over from a worker to the UI thread: the worker waits
// until the work ran there, the work's error comes back to the worker, and a
// cancelled hand-over lets the worker go at once and never runs its work.
//
// The state that the work and the worker share is plain (no atomics, no
// locks of the test's own), so that under ThreadSanitizer any hand-over the
// tool cannot see reads as a race.
#include "GUI/UiHandOver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Common/Types.h"
#include "ModalAnswer.h"
#include "support/ServiceProcess.h" // PollUntil

namespace {

bool OnUiThread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Serves the UI thread's events for a while, for things that must not happen.
void ServeFor(int Ms) {
  QElapsedTimer Timer;
  Timer.start();
  ServeUntil([&] { return Timer.elapsed() >= Ms; });
}

// A worker that runs one hand-over of Work; what it saw is read after the
// join.
struct THandOverWorker {
  THandOverWorker(TUiHandOver &HandOver, std::function<void()> Work)
      : Thread([this, &HandOver, Work = std::move(Work)] {
          Waiting = true;
          try {
            Ran = HandOver.Run(Work);
          } catch (const Exception &E) {
            Error = E.Message();
          }
          Returned = true;
        }) {}
  ~THandOverWorker() {
    if (Thread.joinable())
      Thread.join();
  }

  std::atomic<bool> Waiting{false}, Returned{false}; // progress, for the UI thread's polls
  bool Ran = false;
  std::string Error;
  std::thread Thread;
};

} // namespace

TEST(GuiUiHandOver, TheWorkerWaitsForTheWorkOnTheUiThreadAndGetsItsError) {
  struct TCase {
    const char *Name;
    bool Throws;
  };
  for (const TCase &Case : {TCase{"work that ends", false}, TCase{"work that raises", true}}) {
    SCOPED_TRACE(Case.Name);
    TUiHandOver HandOver;
    std::string Shared = "from the worker"; // written by one side, read by the other
    std::string Seen;
    bool RanOnUiThread = false;
    std::unique_ptr<THandOverWorker> Worker;
    Worker = std::make_unique<THandOverWorker>(HandOver, [&] {
      RanOnUiThread = OnUiThread();
      Seen = Shared;
      Shared = "from the UI thread";
      if (Case.Throws)
        throw EStreamError("Node \"x\" is not found");
    });
    ASSERT_TRUE(ServeUntil([&] { return Worker->Returned.load(); }));
    Worker->Thread.join();
    EXPECT_TRUE(RanOnUiThread);
    EXPECT_EQ(Seen, "from the worker");
    EXPECT_EQ(Shared, "from the UI thread");
    EXPECT_EQ(Worker->Ran, !Case.Throws);
    EXPECT_EQ(Worker->Error, Case.Throws ? "Node \"x\" is not found" : "");
    EXPECT_FALSE(HandOver.Cancelled());
  }
}

TEST(GuiUiHandOver, TheWorkerWaitsUntilTheUiThreadServesIt) {
  TUiHandOver HandOver;
  int Runs = 0;
  THandOverWorker Worker(HandOver, [&] { ++Runs; });
  ASSERT_TRUE(ServeUntil([&] { return Worker.Waiting.load(); }));
  // The UI thread serves nothing for a while: the worker stays in Run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Worker.Returned);
  ASSERT_TRUE(ServeUntil([&] { return Worker.Returned.load(); }));
  Worker.Thread.join();
  EXPECT_TRUE(Worker.Ran);
  EXPECT_EQ(Runs, 1);
}

// The UI thread cancels instead of serving (as a device's removal does),
// then either serves the call that is still queued or destroys the
// hand-over with it: the worker has gone at once, the work never runs, and
// every later hand-over returns without running.
TEST(GuiUiHandOver, ACancelledHandOverLetsTheWorkerGoAndNeverRunsItsWork) {
  for (bool DestroyFirst : {false, true}) {
    SCOPED_TRACE(DestroyFirst ? "destroyed with its call queued" : "its call served late");
    auto HandOver = std::make_unique<TUiHandOver>();
    int Runs = 0;
    {
      THandOverWorker Worker(*HandOver, [&] { ++Runs; });
      ASSERT_TRUE(PollUntil([&] { return Worker.Waiting.load(); }, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into its wait
      HandOver->Cancel();
      Worker.Thread.join(); // bounded: the worker does not wait for the UI thread
      EXPECT_FALSE(Worker.Ran);
      EXPECT_TRUE(Worker.Error.empty());
    }
    EXPECT_TRUE(HandOver->Cancelled());
    if (DestroyFirst)
      HandOver.reset();
    ServeFor(50);
    EXPECT_EQ(Runs, 0);
    if (!DestroyFirst) {
      THandOverWorker Later(*HandOver, [&] { ++Runs; });
      Later.Thread.join(); // returns without the UI thread
      EXPECT_FALSE(Later.Ran);
      ServeFor(50);
      EXPECT_EQ(Runs, 0);
    }
  }
}

// A cancel that comes while the work runs (from a nested event loop inside
// it) lets the waiting worker go without waiting for the work's end.
TEST(GuiUiHandOver, ACancelWhileTheWorkRunsLetsTheWorkerGo) {
  TUiHandOver HandOver;
  bool WorkerGoneBeforeTheWorkEnded = false;
  std::unique_ptr<THandOverWorker> Worker;
  Worker = std::make_unique<THandOverWorker>(HandOver, [&] {
    HandOver.Cancel();
    WorkerGoneBeforeTheWorkEnded = PollUntil([&] { return Worker->Returned.load(); }, 10);
  });
  ASSERT_TRUE(ServeUntil([&] { return Worker->Returned.load(); }));
  Worker->Thread.join();
  EXPECT_TRUE(WorkerGoneBeforeTheWorkEnded);
  EXPECT_FALSE(Worker->Ran);
}

// The work runs an event loop of its own (a modal box), from which the UI
// thread cancels the hand-over, joins the worker and destroys the
// hand-over, as a device's destruction does. The work then goes on to its
// end with what it owns; its call returns without the hand-over (under
// AddressSanitizer a touch of the freed hand-over fails this test).
TEST(GuiUiHandOver, TheHandOverMayGoWhileItsWorkRunsANestedEventLoop) {
  auto HandOver = std::make_unique<TUiHandOver>();
  auto Owned = std::make_shared<std::string>("owned by the work");
  std::string SeenAfterTheLoop;
  bool WorkerGoneInTheLoop = false;
  std::unique_ptr<THandOverWorker> Worker;
  Worker = std::make_unique<THandOverWorker>(*HandOver, [&, Owned] {
    QEventLoop Loop;
    QTimer::singleShot(0, [&] {
      HandOver->Cancel();
      Worker->Thread.join();
      WorkerGoneInTheLoop = Worker->Returned.load();
      HandOver.reset();
      Loop.quit();
    });
    Loop.exec();
    SeenAfterTheLoop = *Owned;
  });
  ASSERT_TRUE(ServeUntil([&] { return HandOver == nullptr; }));
  ServeFor(50); // the receiver's deferred deletion
  EXPECT_TRUE(WorkerGoneInTheLoop);
  EXPECT_FALSE(Worker->Ran);
  EXPECT_EQ(SeenAfterTheLoop, "owned by the work");
  EXPECT_EQ(Owned.use_count(), 1) << "the work's captures went with the call";
}
