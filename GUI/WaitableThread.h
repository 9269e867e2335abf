#pragma once
// Module GUI.WaitableThread: the console's worker-thread base. An error that
// ends a worker's body is shown to the user in an error box.

#include "Common/Types.h"

// A TCommonWaitableThread whose HandleError shows the error's message with
// TDialogMessage::Error. HandleError runs on the failing worker; the box is
// handed to the UI thread (widgets live there) and the worker does not wait
// for it to be closed, so the thread ends at once.
class TWaitableThread : public TCommonWaitableThread {
protected:
  using TCommonWaitableThread::TCommonWaitableThread;
  void HandleError(const Exception &E) override;
};
