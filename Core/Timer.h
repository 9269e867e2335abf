#pragma once
// TTimer: the service's one-second tick thread. It waits 1000 ms on its
// shutdown event between ticks and calls its event after each full wait; the
// first call comes 1000 ms after the thread starts. Freeing it lets a tick
// in progress finish.

#include <functional>

#include "Core/Types.h"

class TTimer : public TWaitableThread {
public:
  using TOnTimer = std::function<void(TTimer &Sender)>;

protected:
  // Created running; see NewThread.
  explicit TTimer(TOnTimer OnTimer) : TWaitableThread(false), FOnTimer(std::move(OnTimer)) {}
  const char *ClassName() const override { return "TTimer"; }
  void ProtectedExecute() override;

private:
  TOnTimer FOnTimer;
};
