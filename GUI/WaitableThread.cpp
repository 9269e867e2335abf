/*
 * Gives workers a HandleError that shows the failing error's message in an error box.
 */
#include "GUI/WaitableThread.h"

#include "GUI/Types.h"

void TWaitableThread::HandleError(const Exception &E) {
  TDialogMessage::Error(E.Message());
}
