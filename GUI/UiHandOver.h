#pragma once
// Module GUI.UiHandOver: a worker thread runs a piece of work on the UI
// thread and waits until it has run there, the blocking hand-over a device's
// worker uses for each reply and error.
//
// Each Run puts the work, as a ticket, into the hand-over's list under its
// lock and queues a call by name to a receiver object on the UI thread; the
// call takes the oldest ticket not yet taken under the same lock, runs its
// work there and marks the ticket done, and the worker waits on the ticket.
// Nothing made on the worker travels inside Qt's event queue: the lock alone
// orders the work and its results between the two threads, which is also
// what ThreadSanitizer sees. The work's exception travels back in the ticket
// and is raised again on the worker.
//
// Cancel marks the tickets under way and every later one cancelled: a
// waiting worker returns at once, and work whose turn comes afterwards does
// nothing. This is what lets the UI thread destroy a device whose worker is
// waiting for a hand-over: it cancels instead of serving it, then joins the
// worker (a blocking queued call would never return while the UI thread
// waits in the join). A call still queued when the hand-over is destroyed is
// dropped with the receiver.
//
// Work that is running when it is cancelled, inside an event loop of its
// own (a modal box), goes on to its end: the worker has returned, so the
// work must own what it uses (captures by value, not references into the
// worker's frame). The hand-over may even be destroyed meanwhile: what the
// running call still touches (the lock, the ticket, the receiver) lives on
// until it returns.
//
// Threads: create and destroy on the UI thread (the receiver belongs to the
// thread of the application object); Run on a worker (never on the UI
// thread: the wait would never end); Cancel on any thread, normally the UI
// thread before it joins the worker. The work may touch whatever the UI
// thread owns. Lock: FLock is a leaf; the work runs outside it.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class TUiHandOverReceiver;

class TUiHandOver {
public:
  TUiHandOver();
  ~TUiHandOver();
  TUiHandOver(const TUiHandOver &) = delete;
  TUiHandOver &operator=(const TUiHandOver &) = delete;

  // Runs Work on the UI thread and waits for it. True when it ran (its
  // exception, if any, is raised here); false when the hand-over was
  // cancelled before the work began or while the worker waited.
  bool Run(std::function<void()> Work);
  // Cancels the hand-overs under way and every later one.
  void Cancel();
  bool Cancelled() const;

private:
  friend class TUiHandOverReceiver;
  struct TTicket;


  struct TState;

  std::shared_ptr<TState> FState;     // shared with the receiver and running calls
  TUiHandOverReceiver *FReceiver;     // lives on the UI thread; deleted later
};
