#pragma once
// Many hosts of a test's own that reach a running service (TServiceProcess)
// from addresses of their own: a network namespace joined to the service's
// by a veth link of its own, holding as many IPv4 addresses (each a peer of
// its own to the service) and IPv6 addresses (on /64s of their choosing) as
// the caller adds, all routed to the service and nowhere else. Everything
// goes with the object; the service must outlive it. One thread uses an
// object.

#include <memory>
#include <string>

#include "Core/ListenSocket.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"

// Lets the calling process hold as many descriptors as its hard limit
// allows, for the many connections of its stranger hosts.
void RaiseOpenFileLimit();

// What a service is at rest, before strangers come: its sockets, resident
// memory (kB) and threads.
struct TServiceAtRest {
  int Sockets;
  long ResidentKb;
  long Threads;
};

// TrvCore (Program) as the benchmarks' strangers find it: probing every
// 10 s, with the console password "bench", started once this process may
// hold as many descriptors as its hard limit allows (it holds every
// stranger's connection too), its figures taken once it has settled.
class TStrangersTarget {
public:
  explicit TStrangersTarget(const std::string &Program);

  // Console command number I through Console, logged in: session set-ups
  // and status requests in turn.
  THttpTestReply ConsoleCommand(THttpTestClient &Console, int I) const;

  TServiceProcess Service;
  TServiceAtRest Rest{}; // before any stranger came
};

class TStrangerHosts {
public:
  explicit TStrangerHosts(const TServiceProcess &Service);
  TStrangerHosts(const TStrangerHosts &) = delete;
  TStrangerHosts &operator=(const TStrangerHosts &) = delete;

  // Adds the next IPv4 address (198.18.0.0/15) and gives it.
  std::string AddIPv4();
  // Adds the address with Host as its last bits in /64 number Prefix and
  // gives it.
  std::string AddIPv6(unsigned Prefix, unsigned Host);

  // A TCP connection from the added address From to the service's port
  // 8703, not waited for (the socket does not block); invalid when the
  // socket could not be bound to From.
  TSocket Connect(const std::string &From) const;

private:
  TNetNs FNs;
  TVethLink FLink;
  std::string FV6Base; // "fd00:7477:<pid>:"
  unsigned FNextV4 = 0;
};
