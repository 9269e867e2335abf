#pragma once
// The service's worker-thread base and the small helpers its process-wide
// objects share.

#include <memory>

#include "Common/Types.h"

// The base of every worker thread of the service (the tick thread, the
// uptime monitor, the speed test, the mail dispatcher). An error that
// escapes a worker's body is logged as fatal, "<class name> FATAL:
// <message>"; the thread then ends, and the log flush that stores the item
// ends the process so that the service manager restarts it.
class TWaitableThread : public TCommonWaitableThread {
protected:
  using TCommonWaitableThread::TCommonWaitableThread;
  void HandleError(const Exception &E) override;
  // The class name that the fatal log line starts with ("TTimer").
  virtual const char *ClassName() const = 0;
};

// Clears a process-wide reference first and frees its object afterwards, so
// that nobody finds the object half taken down through the reference.
template <class T> void FreeAndNil(std::unique_ptr<T> &Global) {
  std::unique_ptr<T> Object = std::move(Global);
  Object.reset();
}
