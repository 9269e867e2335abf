#include "Core/Timer.h"

void TTimer::ProtectedExecute() {
  while (!Terminated()) {
    if (FShutdown.WaitFor(1000) != wrTimeout)
      break;
    FOnTimer(*this);
  }
}
