/*
 * Keeps one map of connections and one pending trim time under FLock, served by a single thread
 * (Run). Opened arms a first-request deadline, RequestReceived disarms it, ReplySent arms the
 * next-request deadline, and Closed drops the entry and schedules a trim. Arm and Closed wake the
 * thread only when their time is earlier than FWakeAt, the time Run next looks.
 */
#include "Core/ConnectionWatch.h"

#include <malloc.h>
#include <sys/socket.h>

namespace {

// How long after a close the memory is trimmed, and so the shortest time
// between two trims.
constexpr std::chrono::seconds TrimDelay{1};

} // namespace

TConnectionWatch::~TConnectionWatch() { Stop(); }

void TConnectionWatch::Start() {
  std::lock_guard<std::mutex> Guard(FLock);
  // A second Start keeps the one thread already running.
  if (FThread.joinable())
    return;
  FStop = false;
  FThread = std::thread([this] { Run(); });
}

void TConnectionWatch::Stop() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable())
    FThread.join();
}

void TConnectionWatch::Opened(const void *Key, int Socket) {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FConnections[Key].Socket = Socket;
  }
  Arm(Key, FFirstRequest);
}

void TConnectionWatch::RequestReceived(const void *Key) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (auto Found = FConnections.find(Key); Found != FConnections.end())
    Found->second.Armed = false;
}

void TConnectionWatch::ReplySent(const void *Key) { Arm(Key, FNextRequest); }

void TConnectionWatch::Closed(const void *Key) {
  bool Sooner = false;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FConnections.erase(Key);
    // A pending trim keeps its time: a close at 0 s sets the trim for 1 s, and a close at 0.5 s
    // shares that trim.
    if (FTrimAt == TClock::time_point::max()) {
      FTrimAt = TClock::now() + TrimDelay;
      Sooner = FTrimAt < FWakeAt;
    }
  }
  if (Sooner)
    FWake.notify_one();
}

void TConnectionWatch::Arm(const void *Key, std::chrono::seconds Within) {
  const TClock::time_point Deadline = TClock::now() + Within;
  bool Sooner = false;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    auto Found = FConnections.find(Key);
    // An Arm after Closed finds no entry and adds none.
    if (Found == FConnections.end())
      return;
    Found->second.Armed = true;
    Found->second.Deadline = Deadline;
    Sooner = Deadline < FWakeAt;
  }
  if (Sooner)
    FWake.notify_one();
}

void TConnectionWatch::Run() {
  std::unique_lock<std::mutex> Guard(FLock);
  while (!FStop) {
    const TClock::time_point Now = TClock::now();
    if (FTrimAt <= Now) {
      FTrimAt = TClock::time_point::max();
      // The trim runs without the lock, so reporting threads are not held up by it.
      Guard.unlock();
      malloc_trim(0);
      Guard.lock();
      continue;
    }
    // Starts from the trim time and is lowered to the earliest armed deadline still ahead; it
    // stays at max when neither exists.
    FWakeAt = FTrimAt;
    for (auto &[Key, Entry] : FConnections) {
      if (!Entry.Armed)
        continue;
      if (Entry.Deadline <= Now) {
        // The connection's thread sees its socket end and closes it.
        shutdown(Entry.Socket, SHUT_RDWR);
        // Disarmed so that later passes do not shut the socket again.
        Entry.Armed = false;
      } else if (Entry.Deadline < FWakeAt) {
        FWakeAt = Entry.Deadline;
      }
    }
    if (FWakeAt == TClock::time_point::max())
      FWake.wait(Guard);
    else
      FWake.wait_until(Guard, FWakeAt);
  }
}
