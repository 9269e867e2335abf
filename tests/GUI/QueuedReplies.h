#pragma once
// Waits until a device has handled the reply to every command queued on it
// so far. A device sends its commands one at a time and hands their replies
// over in queue order, so a status request queued now is answered last;
// its handler only notes that it ran. False when that reply did not come
// within Ms (the device was not ready, or an exchange failed and emptied
// the queue). UI thread.
#include <memory>

#include "GUI/TreeData.h"
#include "ModalAnswer.h"

inline bool WaitForQueuedReplies(TNodeDevice &Device, int Ms = 15000) {
  // Shared: a reply that comes after the wait gave up must not write into
  // this frame.
  auto Done = std::make_shared<bool>(false);
  Device.QueueCommand(
      TXMLCommand::XmlGetStatus, {}, {},
      [Done](TNodeDevice &, TCommandReader &, const TNodeUserData &) { *Done = true; },
      NoUserData);
  return ServeUntil([&] { return *Done; }, Ms);
}
