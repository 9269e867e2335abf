#pragma once
// Module GUI.UiHandOver: a worker thread runs a piece of work on the UI
// thread and waits until it has run there, the blocking hand-over a device's
// worker uses for each reply and error.
//
// Each Run posts the work to the UI thread's event loop (a queued call on
// the application object) together with a ticket that the worker waits on.
// The work's exception travels back in the ticket and is raised again on the
// worker. Cancel marks the pending ticket and every later one cancelled: the
// waiting worker returns at once, and work whose turn comes afterwards does
// nothing. This is what lets the UI thread destroy a device whose worker is
// waiting for a hand-over: it cancels instead of serving it, then joins the
// worker (a blocking queued call would never return while the UI thread
// waits in the join).
//
// Threads: Run on a worker (never on the UI thread: the wait would never
// end); Cancel on any thread, normally the UI thread before it joins the
// worker. The work may touch whatever the UI thread owns.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class TUiHandOver {
public:
  TUiHandOver() = default;
  TUiHandOver(const TUiHandOver &) = delete;
  TUiHandOver &operator=(const TUiHandOver &) = delete;

  // Runs Work on the UI thread and waits for it. True when it ran (its
  // exception, if any, is raised here); false when the hand-over was
  // cancelled before the work began or while the worker waited.
  bool Run(std::function<void()> Work);
  // Cancels the hand-over under way and every later one.
  void Cancel();
  bool Cancelled() const;

private:
  struct TTicket;

  mutable std::mutex FLock; // guards the two fields below
  bool FCancelled = false;
  std::shared_ptr<TTicket> FPending;
};
