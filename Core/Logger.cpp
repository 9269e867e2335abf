#include "Core/Logger.h"

#include <cstdarg>
#include <cstdlib>

#include "Core/DB.h"

std::unique_ptr<TLogger> Logger;

namespace {

const char RestartNotice[] = "Internal error: service will be restarted";

void ExitWithFailure() { std::exit(EXIT_FAILURE); }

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
  FItems.Destroy();
}

void TLogger::Add(const std::string &Text, uint8_t Level) {
  TLockGuard<TLoggerItemList> Guard(FItems);
  // The time is taken inside the lock, so queue order is creation order.
  FItems.Enqueue(std::make_unique<TLogItem>(Text, Level));
}

void TLogger::Flush() {
  bool FatalSeen = false;
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    if (FItems.Count() == 0)
      return;
    TDBLock DBLock(*Database);
    TQueryGuard Query(*Database,
                      "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
    while (FItems.Count() > 0) {
      std::unique_ptr<TLogItem> Item = FItems.Dequeue();
      bool Fatal = Item->MessageType == ltFatal;
      if (Fatal) {
        FatalSeen = true;
        Item->MessageType = ltError;
      }
      Database->SetParamAsString(1, Item->MessageText);
      Database->SetParamAsDateTime(2, Item->MessageTime);
      Database->SetParamAsInt(3, Item->MessageType);
      Database->Exec();
      if (Fatal) {
        Database->SetParamAsString(1, RestartNotice);
        Database->SetParamAsDateTime(2, Now());
        Database->SetParamAsInt(3, ltError);
        Database->Exec();
      }
    }
  }
  // Both locks are released before the process ends.
  if (FatalSeen)
    TerminateProcess();
}
