#include "GUI/UiHandOver.h"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

// The object the calls are queued to, by name, so that a call carries
// nothing but its receiver. It lives on the application object's thread.
class TUiHandOverReceiver : public QObject {
  Q_OBJECT
public:
  explicit TUiHandOverReceiver(TUiHandOver &Owner) : FOwner(Owner) {}
  Q_INVOKABLE void RunNext() { FOwner.RunNext(); }

private:
  TUiHandOver &FOwner;
};

// One hand-over. The worker and, once it takes the ticket, the queued call
// each hold it, so it lives until both are done with it. Its fields are
// guarded by the hand-over's FLock.
struct TUiHandOver::TTicket {
  explicit TTicket(std::function<void()> Work) : Work(std::move(Work)) {}
  std::function<void()> Work;
  bool Taken = false; // by a queued call, which runs the work unless cancelled
  bool Cancelled = false;
  bool Done = false;
  std::exception_ptr Error;
};

TUiHandOver::TUiHandOver() : FReceiver(std::make_unique<TUiHandOverReceiver>(*this)) {
  if (QCoreApplication *App = QCoreApplication::instance())
    FReceiver->moveToThread(App->thread());
}

TUiHandOver::~TUiHandOver() = default;

bool TUiHandOver::Run(std::function<void()> Work) {
  auto Ticket = std::make_shared<TTicket>(std::move(Work));
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FCancelled)
      return false;
    FQueue.push_back(Ticket);
  }
  const bool Posted =
      QCoreApplication::instance() != nullptr &&
      QMetaObject::invokeMethod(FReceiver.get(), "RunNext", Qt::QueuedConnection);
  std::unique_lock<std::mutex> Guard(FLock);
  if (!Posted) {
    std::erase(FQueue, Ticket);
    return false;
  }
  FChanged.wait(Guard, [&] { return Ticket->Done || Ticket->Cancelled; });
  // A ticket cancelled before its call took it leaves with the worker; that
  // call then finds nothing of it.
  std::erase(FQueue, Ticket);
  const bool Ran = Ticket->Done;
  const std::exception_ptr Error = std::move(Ticket->Error);
  Guard.unlock();
  if (Error)
    std::rethrow_exception(Error);
  return Ran;
}

void TUiHandOver::RunNext() {
  std::shared_ptr<TTicket> Ticket;
  std::function<void()> Work;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    const auto Next = std::find_if(FQueue.begin(), FQueue.end(),
                                   [](const std::shared_ptr<TTicket> &T) { return !T->Taken; });
    if (Next == FQueue.end())
      return;
    Ticket = *Next;
    Ticket->Taken = true;
    if (Ticket->Cancelled)
      return;
    Work = std::move(Ticket->Work);
  }
  std::exception_ptr Error;
  try {
    Work();
  } catch (...) {
    Error = std::current_exception();
  }
  // The work's captures go on this thread, before the worker may go on; the
  // error moves to the ticket, so that only the worker frees it.
  Work = nullptr;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    Ticket->Error = std::move(Error);
    Ticket->Done = true;
  }
  FChanged.notify_all();
}

void TUiHandOver::Cancel() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FCancelled = true;
    for (const std::shared_ptr<TTicket> &Ticket : FQueue)
      Ticket->Cancelled = true;
  }
  FChanged.notify_all();
}

bool TUiHandOver::Cancelled() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FCancelled;
}

#include "UiHandOver.moc"
