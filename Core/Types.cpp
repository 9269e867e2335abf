/*
 * Logs any error that escapes a service worker as fatal, under the worker's class name.
 */
#include "Core/Types.h"

#include "Core/Logger.h"

void Core::TWaitableThread::HandleError(const Exception &E) {
  TLogger::FatalFmt("%s FATAL: %s", ClassName(), E.Message().c_str());
}
