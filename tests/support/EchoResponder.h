#pragma once
// An ICMP and ICMPv6 echo responder of a test's own: a thread that has
// entered a network namespace answers the echo requests that reach it, each
// after a delay the test sets, so that a probe's round trip is known. The
// namespace's kernel must not answer as well: switch its own answers off
// (net.ipv4.icmp_echo_ignore_all, net.ipv6.icmp.echo_ignore_all). Made as
// a watcher (Answer false), it only counts the requests and leaves the
// answers to the kernel, so that round trips stay the kernel's. Lives in
// the process that runs it (threads do not survive a fork); the destructor
// stops and joins the thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNs.h"

class TEchoResponder {
public:
  // Starts answering (or, without Answer, watching) in Ns; throws
  // std::runtime_error when it cannot listen there.
  explicit TEchoResponder(const TNetNs &Ns, bool Answer = true);
  ~TEchoResponder();
  TEchoResponder(const TEchoResponder &) = delete;
  TEchoResponder &operator=(const TEchoResponder &) = delete;

  std::atomic<int> DelayMs{0};        // every answer waits this long
  std::atomic<bool> AnswerV6{true};   // IPv6 requests are answered only while set
  std::atomic<int> RequestsV4{0}, RequestsV6{0};
  // The highest sequence number of the echo requests so far, of either
  // family (0 before the first).
  std::atomic<int> HighestSequence{0};
  // Returns once the thread has counted every request that had reached the
  // namespace when it was called.
  void Settle();
  // For each answer so far, oldest first: how long its request was held, in
  // ms, from the kernel's receive time stamp of the request to just before
  // the answer was sent. A round trip measured at the sender is this plus
  // the time on the link.
  std::vector<double> Holds();

private:
  void Run(const std::string &Name, std::promise<std::string> &Started);

  const bool FAnswer;
  // Commands to the thread: "x" ends it, "s" asks it to settle.
  int FStop[2] = {-1, -1};
  std::mutex FSettleLock;
  std::condition_variable FSettled;
  int64_t FSettleAsked = 0, FSettleDone = 0; // under FSettleLock
  std::thread FThread;
  std::mutex FHoldsLock;
  std::vector<double> FHolds;
};
