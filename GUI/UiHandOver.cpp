#include "GUI/UiHandOver.h"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

// One hand-over. The worker and, once it takes the ticket, the queued call
// each hold it, so it lives until both are done with it. Its fields are
// guarded by the state's lock.
struct TUiHandOver::TTicket {
  explicit TTicket(std::function<void()> Work) : Work(std::move(Work)) {}
  std::function<void()> Work;
  bool Taken = false; // by a queued call, which runs the work unless cancelled
  bool Cancelled = false;
  bool Done = false;
  std::exception_ptr Error;
};

// What the hand-over, its receiver and a running call share; it goes with
// the last of them.
struct TUiHandOver::TState {
  std::mutex Lock;                          // guards the fields below and every ticket
  std::condition_variable Changed;          // a ticket was done or cancelled
  bool Cancelled = false;
  std::deque<std::shared_ptr<TTicket>> Queue; // whose workers wait, oldest first
  int Running = 0; // calls whose work runs now (UI thread only)

  // On the UI thread, once per queued call: runs the oldest ticket's work
  // unless it was cancelled.
  void RunNext();
};

// The object the calls are queued to, by name, so that a call carries
// nothing but its receiver. It lives on the application object's thread.
class TUiHandOverReceiver : public QObject {
  Q_OBJECT
public:
  explicit TUiHandOverReceiver(std::shared_ptr<TUiHandOver::TState> State)
      : FState(std::move(State)) {}
  Q_INVOKABLE void RunNext() {
    // Held here: the hand-over may go while the work runs.
    const std::shared_ptr<TUiHandOver::TState> State = FState;
    State->RunNext();
  }

private:
  std::shared_ptr<TUiHandOver::TState> FState;
};

TUiHandOver::TUiHandOver()
    : FState(std::make_shared<TState>()), FReceiver(new TUiHandOverReceiver(FState)) {
  if (QCoreApplication *App = QCoreApplication::instance())
    FReceiver->moveToThread(App->thread());
}

TUiHandOver::~TUiHandOver() {
  // Calls still queued go with the receiver. One inside a call (its work in
  // an event loop of its own) is deleted once control is back in the event
  // loop that ran the call.
  if (FState->Running > 0 && QCoreApplication::instance() != nullptr)
    FReceiver->deleteLater();
  else
    delete FReceiver;
}

bool TUiHandOver::Run(std::function<void()> Work) {
  auto Ticket = std::make_shared<TTicket>(std::move(Work));
  TState &State = *FState;
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    if (State.Cancelled)
      return false;
    State.Queue.push_back(Ticket);
  }
  const bool Posted = QCoreApplication::instance() != nullptr &&
                      QMetaObject::invokeMethod(FReceiver, "RunNext", Qt::QueuedConnection);
  std::unique_lock<std::mutex> Guard(State.Lock);
  if (!Posted) {
    std::erase(State.Queue, Ticket);
    return false;
  }
  State.Changed.wait(Guard, [&] { return Ticket->Done || Ticket->Cancelled; });
  // A ticket cancelled before its call took it leaves with the worker; that
  // call then finds nothing of it.
  std::erase(State.Queue, Ticket);
  const bool Ran = Ticket->Done;
  const std::exception_ptr Error = std::move(Ticket->Error);
  Guard.unlock();
  if (Error)
    std::rethrow_exception(Error);
  return Ran;
}

void TUiHandOver::TState::RunNext() {
  std::shared_ptr<TTicket> Ticket;
  std::function<void()> Work;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    const auto Next = std::find_if(Queue.begin(), Queue.end(),
                                   [](const std::shared_ptr<TTicket> &T) { return !T->Taken; });
    if (Next == Queue.end())
      return;
    Ticket = *Next;
    Ticket->Taken = true;
    if (Ticket->Cancelled)
      return;
    Work = std::move(Ticket->Work);
  }
  std::exception_ptr Error;
  ++Running;
  try {
    Work();
  } catch (...) {
    Error = std::current_exception();
  }
  --Running;
  // The work's captures go on this thread, before the worker may go on; the
  // error moves to the ticket, so that only the worker frees it (or this
  // call, when the worker left with a cancel).
  Work = nullptr;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Ticket->Error = std::move(Error);
    Ticket->Done = true;
  }
  Changed.notify_all();
}

void TUiHandOver::Cancel() {
  TState &State = *FState;
  {
    std::lock_guard<std::mutex> Guard(State.Lock);
    State.Cancelled = true;
    for (const std::shared_ptr<TTicket> &Ticket : State.Queue)
      Ticket->Cancelled = true;
  }
  State.Changed.notify_all();
}

bool TUiHandOver::Cancelled() const {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  return FState->Cancelled;
}

#include "UiHandOver.moc"
