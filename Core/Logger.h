#pragma once
// TLogger: the service's event log. Any thread hands it a message with a
// level; the message is queued in memory at once, stamped with the current
// time, and written into the table EVENT when the logger is flushed (by the
// one-second tick and when the logger is freed at the stop).
//
// A fatal item, which a worker thread leaves behind when an error ends it,
// is stored as an error followed by the restart notice "Internal error:
// service will be restarted"; the flush then writes both texts to the system
// log and the standard error as well, and ends the process with a failure
// code, so that the service manager restarts the service.
//
// Lock order: the item queue's lock, then the database lock.

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Logger.h"
#include "Common/Types.h"

// One queued log entry.
class TLogItem : public TCommonLogItem {
public:
  using TCommonLogItem::TCommonLogItem;
};

class TLogger {
public:
  enum : uint8_t { ltError = 0, ltWarning = 1, ltInfo = 2, ltFatal = 3 };
  class TLoggerItemList : public TLockableObjectQueue<TLogItem> {};

  TLogger() = default;
  // Flushes the items still queued (a failing flush is swallowed here: the
  // service is going down and has nowhere else to report it).
  ~TLogger();
  TLogger(const TLogger &) = delete;
  TLogger &operator=(const TLogger &) = delete;

  // Queue a message on the global Logger from any thread; nothing happens
  // while no logger exists. Never touches the database.
  static void Error(const std::string &Text);
  static void Warning(const std::string &Text);
  static void Info(const std::string &Text);
  static void Fatal(const std::string &Text);
  static void ErrorFmt(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
  static void WarningFmt(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
  static void InfoFmt(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
  static void FatalFmt(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));

  // Queues an item and wakes the tick thread, whose next tick flushes it.
  void Add(const std::string &Text, uint8_t Level);
  // True while items wait for a flush.
  bool Pending();
  // Writes every queued item into EVENT through one prepared insert, in
  // queue order. Ends the process after storing a fatal item: the fatal
  // texts and then the restart notice go to the system log and the standard
  // error too (ReportServiceError), outside both locks, and the process ends
  // once, at once, with the failure code.
  //
  // When the database refuses writes (IsStorageFailure: read-only, full,
  // failing storage) nothing is lost: the item that could not be stored and
  // those behind it stay queued for the next flush, the first refusal after
  // a stored flush is reported to the system log, and the flush returns.
  // Should a fatal item be among the ones that wait, its text goes to the
  // system log and the process ends all the same, so that the service is
  // restarted rather than left running without the thread that failed.
  // Any other failing insert raises ESQLiteException: the item being stored
  // is dropped (it would fail again), the ones behind it stay queued, and
  // the texts of the fatal items taken on (stored, or the dropped one) go
  // to the system log.
  void Flush();

  // How the process ends after a fatal item; tests replace it. By default
  // standard output and error are flushed and the process ends with
  // _exit(EXIT_FAILURE): neither exit handlers nor static destructors run,
  // so nothing can flush this logger or end the process a second time while
  // the other threads still work.
  using TTerminateProcess = void (*)();
  static void SetTerminateProcess(TTerminateProcess Function);

private:
  // Reports to the system log that the queued items could not be stored.
  // Needs the queue's lock.
  void ReportRefusal(const std::string &Reason);

  TLoggerItemList FItems;
  bool FRefused = false; // the last flush could not store; guarded by FItems' lock
};

// The service's logger; created after the database and freed after the
// worker threads by the service's main object.
extern std::unique_ptr<TLogger> Logger;
