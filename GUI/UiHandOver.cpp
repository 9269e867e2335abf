#include "GUI/UiHandOver.h"

#include <QCoreApplication>
#include <QMetaObject>

// One hand-over. The queued call and the worker each hold it, so it lives
// until both are done with it, whichever comes last.
struct TUiHandOver::TTicket {
  std::mutex Lock; // guards the fields below
  std::condition_variable Changed;
  bool Cancelled = false;
  bool Started = false;
  bool Done = false;
  std::exception_ptr Error;
};

bool TUiHandOver::Run(std::function<void()> Work) {
  auto Ticket = std::make_shared<TTicket>();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FCancelled)
      return false;
    FPending = Ticket;
  }
  QCoreApplication *App = QCoreApplication::instance();
  bool Posted = App != nullptr &&
                QMetaObject::invokeMethod(
                    App,
                    [Ticket, Work = std::move(Work)] {
                      {
                        std::lock_guard<std::mutex> Guard(Ticket->Lock);
                        if (Ticket->Cancelled)
                          return;
                        Ticket->Started = true;
                      }
                      std::exception_ptr Error;
                      try {
                        Work();
                      } catch (...) {
                        Error = std::current_exception();
                      }
                      std::lock_guard<std::mutex> Guard(Ticket->Lock);
                      Ticket->Error = Error;
                      Ticket->Done = true;
                      Ticket->Changed.notify_all();
                    },
                    Qt::QueuedConnection);
  bool Ran = false;
  std::exception_ptr Error;
  if (Posted) {
    std::unique_lock<std::mutex> Guard(Ticket->Lock);
    Ticket->Changed.wait(Guard, [&] { return Ticket->Done || Ticket->Cancelled; });
    Ran = Ticket->Done;
    Error = Ticket->Error;
  }
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FPending == Ticket)
      FPending.reset();
  }
  if (Error)
    std::rethrow_exception(Error);
  return Ran;
}

void TUiHandOver::Cancel() {
  std::shared_ptr<TTicket> Ticket;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FCancelled = true;
    Ticket = FPending;
  }
  if (Ticket) {
    std::lock_guard<std::mutex> Guard(Ticket->Lock);
    Ticket->Cancelled = true;
    Ticket->Changed.notify_all();
  }
}

bool TUiHandOver::Cancelled() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FCancelled;
}
