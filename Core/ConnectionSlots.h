#pragma once
// TConnectionSlots: who may hold the HTTP server's connection slots, so
// that strangers, however many addresses they have, cannot keep a console
// out.
//
// A peer is one IPv4 address, also when it comes mapped into IPv6
// (::ffff:a.b.c.d) or through a NAT64 translator (64:ff9b::a.b.c.d, where
// many IPv4 hosts share the /64); one link-local IPv6 address on its
// interface (every link-local address lies in the one fe80::/64); or one
// other IPv6 /64 (a single IPv6 host may use every address of its /64). A peer holds at most PerPeer connections; a
// connection beyond that is refused. The server holds at most Total; when a
// new connection finds them all taken and some peer holds more connections
// that have not yet delivered an authorized request ("waiting") than the
// newcomer's peer holds in all (by two, or by one while the newcomer holds
// none), that peer's oldest waiting connection is closed to make room;
// otherwise the newcomer is refused. A connection that has delivered an
// authorized request (a console's) is never closed to make room. So a
// console from an address of its own always gets in, while strangers that
// share the slots out among themselves are refused instead of pushing one
// another out.
//
// A connection counts from its acceptance until the server has closed its
// end or the client has closed its own: one that is only waiting for the
// listener's clean-up (which comes after its thread has ended) no longer
// counts, so a client that opens one connection after another is never
// refused for the ones it has finished with. Closing (to make room or to
// refuse) is shutdown(2) on the socket; the connection's own thread then
// ends it.
//
// Threads: Check, Opened and Closed come from the HTTP listener's thread,
// Authorized from the connection threads; one lock guards everything. A
// socket is only touched between Opened and Closed, and Closed comes before
// the listener closes it.

#include <sys/socket.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class TConnectionSlots {
public:
  // Before the first connection.
  void SetLimits(int Total, int PerPeer) {
    FTotal = Total;
    FPerPeer = PerPeer;
  }

  // Whether a connection from Address would get a slot now; changes no
  // connection. For refusing at once, before the listener starts a thread.
  bool Check(const sockaddr *Address);
  // A connection (Key) on socket Socket from Address has been accepted: it
  // takes a slot, closing another to make room when it may, or is refused
  // (its socket shut down). False when refused.
  bool Opened(const void *Key, int Socket, const sockaddr *Address);
  // It has delivered a request whose credentials passed.
  void Authorized(const void *Key);
  // It is about to be closed; its socket is not touched afterwards.
  void Closed(const void *Key);
  // The connections not yet closed that have delivered an authorized
  // request: the consoles' and the scrapers'.
  int AuthorizedConnections();

  // The peer of an address: an IPv4 address (also one mapped into IPv6 or
  // carried by a NAT64 address), a link-local IPv6 address with its
  // interface, or the first 64 bits of another IPv6 address; empty for
  // other families.
  static std::string PeerOf(const sockaddr *Address);

private:
  struct TEntry {
    int Socket = -1;
    std::string Peer;
    bool Counted = false;    // holds a slot
    bool Authorized = false; // has delivered an authorized request
    std::list<const void *>::iterator InPeer; // while counted
  };
  struct TPeer {
    std::list<const void *> Held; // its connections that hold a slot, oldest first
    int Waiting = 0;              // of them, those not yet authorized
  };

  // What becomes of a newcomer from Peer: refused, admitted, or admitted
  // once Victim (set then) has been closed.
  enum class TDecision { Refuse, Admit, Evict };
  TDecision Decide(const std::string &Peer, const void *&Victim);
  // Drops the slots of Peer's connections that are already closing.
  void Prune(TPeer &Peer);
  // Frees the slot Entry holds, if any.
  void Uncount(TEntry &Entry);

  int FTotal = 4096, FPerPeer = 128;
  std::mutex FLock; // guards everything below
  std::unordered_map<const void *, TEntry> FConnections;
  std::unordered_map<std::string, TPeer> FPeers; // peers holding a slot
  int FHeld = 0;                                 // slots held in all
  int FAuthorized = 0; // entries of FConnections that are authorized
};
