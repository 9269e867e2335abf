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

  // Adds the link-local address fe80::7477:<Host> and gives it. The
  // service's end of the link gets a link-local address of its own the
  // first time, which connections from such an address go to.
  std::string AddLinkLocal(unsigned Host);
  // Adds the NAT64 address (64:ff9b::/96) that carries the IPv4 address V4,
  // as a translator in front of that IPv4 host would, and gives it; the
  // service's namespace routes the prefix over the link the first time.
  std::string AddNat64(const std::string &V4);

  // A TCP connection from the added address From to the service's port
  // 8703 (at its link-local address when From is one), not waited for (the
  // socket does not block); invalid when the socket could not be bound to
  // From.
  TSocket Connect(const std::string &From) const;

private:
  const TNetNs &FServiceNs;
  TNetNs FNs;
  TVethLink FLink;
  std::string FV6Base; // "fd00:7477:<pid>:"
  unsigned FNextV4 = 0;
  std::string FServiceLinkLocal; // once a link-local address was added
  bool FNat64Routed = false;
};
