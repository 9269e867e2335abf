#include "Core/Types.h"

#include "Core/Logger.h"

void TWaitableThread::HandleError(const Exception &E) {
  TLogger::FatalFmt("%s FATAL: %s", ClassName(), E.Message().c_str());
}
