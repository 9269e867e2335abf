#include "Core/Logger.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Core/DB.h"
#include "Core/Service.h"
#include "Core/Timer.h"

std::unique_ptr<TLogger> Logger;

namespace {

const char RestartNotice[] = "Internal error: service will be restarted";

// Ends the process at once, on whatever thread ran the flush. std::exit
// would run the static destructors while the service's other threads still
// work: the global logger's among them, whose flush could store an item
// queued meanwhile and end the process a second time, and the database's
// under a thread that uses it. What the flush stored is committed already.
void ExitWithFailure() {
  fflush(nullptr);
  _exit(EXIT_FAILURE);
}

TLogger::TTerminateProcess TerminateProcess = ExitWithFailure;

void AddToGlobal(const std::string &Text, uint8_t Level) {
  if (Logger)
    Logger->Add(Text, Level);
}

} // namespace

#define TRV_LOG_FMT(Name, Level)                                                                   \
  void TLogger::Name(const char *Fmt, ...) {                                                       \
    va_list Args;                                                                                  \
    va_start(Args, Fmt);                                                                           \
    std::string Text = FormatV(Fmt, Args);                                                         \
    va_end(Args);                                                                                  \
    AddToGlobal(Text, Level);                                                                      \
  }

TRV_LOG_FMT(ErrorFmt, ltError)
TRV_LOG_FMT(WarningFmt, ltWarning)
TRV_LOG_FMT(InfoFmt, ltInfo)
TRV_LOG_FMT(FatalFmt, ltFatal)
#undef TRV_LOG_FMT

void TLogger::Error(const std::string &Text) { AddToGlobal(Text, ltError); }
void TLogger::Warning(const std::string &Text) { AddToGlobal(Text, ltWarning); }
void TLogger::Info(const std::string &Text) { AddToGlobal(Text, ltInfo); }
void TLogger::Fatal(const std::string &Text) { AddToGlobal(Text, ltFatal); }

void TLogger::SetTerminateProcess(TTerminateProcess Function) {
  TerminateProcess = Function ? Function : ExitWithFailure;
}

TLogger::~TLogger() {
  try {
    Flush();
  } catch (const Exception &) {
    // The database refused the last items while the service goes down.
  }
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    if (FItems.Count() > 0)
      ReportServiceError(Format("Stopping with %d entries of the event log that could not be stored",
                                FItems.Count()));
  }
  FItems.Destroy();
}

void TLogger::Add(const std::string &Text, uint8_t Level) {
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    // The time is taken inside the lock, so queue order is creation order.
    FItems.Enqueue(std::make_unique<TLogItem>(Text, Level));
  }
  // The next tick flushes it.
  WakeTimers();
}

bool TLogger::Pending() {
  TLockGuard<TLoggerItemList> Guard(FItems);
  return FItems.Count() > 0;
}

void TLogger::ReportRefusal(const std::string &Reason) {
  if (FRefused)
    return; // told once per run of refused flushes
  FRefused = true;
  ReportServiceError(Format("Writing the event log into the database failed (%d waiting): %s",
                            FItems.Count(), Reason.c_str()));
}

void TLogger::Flush() {
  // The texts of the fatal items this flush took on: they go to the system
  // log and the standard error as well, where an administrator looks first
  // when the service ends.
  std::vector<std::string> Fatals;
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    if (FItems.Count() == 0)
      return;
    bool HeadInFlight = false; // the head item's insert has begun and not ended
    try {
      TDBLock DBLock(*Database);
      static const std::string SQL =
          "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)";
      TQueryGuard Query(*Database, SQL, true);
      auto Insert = [](const std::string &Text, TDateTime Time, int Level) {
        Database->SetParamAsString(1, Text);
        Database->SetParamAsDateTime(2, Time);
        Database->SetParamAsInt(3, Level);
        Database->Exec();
      };
      // An item leaves the queue only once it is stored.
      while (TLogItem *Item = FItems.Peek()) {
        const bool Fatal = Item->MessageType == ltFatal;
        const int Level = Fatal ? static_cast<int>(ltError) : Item->MessageType;
        HeadInFlight = true;
        Insert(Item->MessageText, Item->MessageTime, Level);
        HeadInFlight = false;
        if (Fatal)
          Fatals.push_back(Item->MessageText);
        FItems.Dequeue(); // frees it
        if (Fatal)
          Insert(RestartNotice, Now(), ltError);
      }
      FRefused = false;
    } catch (const Exception &E) {
      if (!IsStorageFailure(E)) {
        if (HeadInFlight) {
          // The statement refuses this item itself.
          std::unique_ptr<TLogItem> Item = FItems.Dequeue();
          if (Item->MessageType == ltFatal)
            Fatals.push_back(Item->MessageText);
        }
        // The flush ends here without ending the process; the fatal items
        // it took on are told all the same.
        for (const std::string &Text : Fatals)
          ReportServiceError(Text);
        throw;
      } else {
        ReportRefusal(E.Message());
        // A fatal item that waits still ends the process, with its text in
        // the system log instead of EVENT.
        for (int I = FItems.Count(); I > 0; --I) { // one turn round the queue
          std::unique_ptr<TLogItem> Item = FItems.Dequeue();
          if (Item->MessageType == ltFatal)
            Fatals.push_back(Item->MessageText);
          FItems.Enqueue(std::move(Item));
        }
      }
    }
  }
  if (Fatals.empty())
    return;
  // Both locks are released before the process ends.
  for (const std::string &Text : Fatals)
    ReportServiceError(Text);
  ReportServiceError(RestartNotice);
  TerminateProcess();
}
