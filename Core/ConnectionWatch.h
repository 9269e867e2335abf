#pragma once
// TConnectionWatch: closes the HTTP connections that take too long to
// deliver a request, so that connections which never finish one (nothing
// sent, or a header trickling in a byte at a time) cannot hold the server's
// connection slots. The HTTP library's own time-out counts idle time only,
// which a trickle never reaches.
//
// A new connection must deliver its first whole request (headers and body)
// within FirstRequest; after each reply, the next whole request must come
// within NextRequest, which is how long a kept-alive connection may stay
// idle (a console polls once a minute and keeps its connection between
// polls). While a request is being handled and its reply sent, no deadline
// runs. An overdue connection is shut down (shutdown(2) on its socket), and
// the library then closes it on its own thread.
//
// The same thread gives memory back once connections have closed: within a
// second of a close, and at most once a second, the free pages of every
// malloc arena go back to the system (malloc_trim), so that what a burst of
// connections took comes back once they have gone, without a trim of every
// arena on each close.
//
// Threads: the HTTP library's threads report the connection's steps; one
// thread of the object's own waits for the earliest deadline, and sleeps
// without one while no connection waits for a request. The connection's
// socket stays open until Closed has been called for it, which the library
// does before it closes the socket; one lock keeps the two apart.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

class TConnectionWatch {
public:
  using TClock = std::chrono::steady_clock;

  TConnectionWatch() = default;
  ~TConnectionWatch(); // Stop
  TConnectionWatch(const TConnectionWatch &) = delete;
  TConnectionWatch &operator=(const TConnectionWatch &) = delete;

  // Before Start.
  void SetTimes(std::chrono::seconds FirstRequest, std::chrono::seconds NextRequest) {
    FFirstRequest = FirstRequest;
    FNextRequest = NextRequest;
  }
  void Start();
  // Ends the thread; the connections are left as they are. Idempotent.
  void Stop();

  // A connection (Key) on socket Socket has been accepted.
  void Opened(const void *Key, int Socket);
  // Its request has come in whole (or was refused from its headers).
  void RequestReceived(const void *Key);
  // Its reply has gone out: the next request must come in time.
  void ReplySent(const void *Key);
  // It is about to be closed; its socket is not touched afterwards. The
  // memory is trimmed within a second.
  void Closed(const void *Key);

private:
  struct TEntry {
    int Socket = -1;
    bool Armed = false;
    TClock::time_point Deadline;
  };
  void Arm(const void *Key, std::chrono::seconds Within);
  void Run();

  std::chrono::seconds FFirstRequest{30}, FNextRequest{75};
  std::mutex FLock; // guards everything below
  std::condition_variable FWake;
  std::unordered_map<const void *, TEntry> FConnections;
  TClock::time_point FWakeAt = TClock::time_point::max(); // when Run looks next
  TClock::time_point FTrimAt = TClock::time_point::max(); // when the next trim is due
  bool FStop = false;
  std::thread FThread;
};
