#pragma once
// A loopback HTTP peer for the console's client tests: it listens on
// 127.0.0.1 at a port of its own, reads each request (head and
// Content-Length body) on any number of connections, records it, and
// answers with what the test's answer function gives: a whole reply, bytes
// that break off, nothing at all (a service that accepted and never
// answers), a reply that never ends, or a close. It counts the connections it accepted and those the
// client closed. Everything it holds goes with the object.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TPeerRequest {
  std::string Head; // request line and headers, CR LF separated
  std::string Body;
  int Connection = 0; // 1 for the first connection accepted, and so on
};

struct TPeerAnswer {
  std::string Bytes;  // sent as they are
  bool Close = false; // close the connection after sending them
  // Sent after Bytes again and again, for as long as the client takes it
  // (a reply that never ends); the connection is closed afterwards.
  std::string Filler = {};
};

// A complete reply with Content-Length; the connection stays open.
TPeerAnswer HttpAnswer(int Status, const std::string &Reason, const std::string &Body);

class TLoopbackPeer {
public:
  using TAnswerFunction = std::function<TPeerAnswer(const TPeerRequest &)>;

  explicit TLoopbackPeer(TAnswerFunction Answer);
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer &) = delete;
  TLoopbackPeer &operator=(const TLoopbackPeer &) = delete;

  int Port() const { return FPort; }
  // "127.0.0.1:<port>", a host text for the client.
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Accepted() const { return FAccepted; }
  int ClosedByClient() const { return FClosedByClient; }
  std::vector<TPeerRequest> Requests() const;
  int RequestCount() const;

private:
  void Run();
  // Sends Filler until the client goes (true) or the peer stops (false).
  bool SendForEver(int Fd, const std::string &Filler);

  TAnswerFunction FAnswer;
  int FListen = -1;
  int FStop = -1;
  int FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<int> FClosedByClient{0};
  mutable std::mutex FLock; // guards FRequests
  std::vector<TPeerRequest> FRequests;
  std::thread FThread;
};
