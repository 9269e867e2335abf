#include "Core/ConnectionSlots.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Whether the connection on Socket is still open both ways: neither end
// has closed it (a client that has gone, or a server that has finished and
// waits for its clean-up, leaves another state).
bool StillOpen(int Socket) {
  tcp_info Info{};
  socklen_t Length = sizeof Info;
  if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
    return false;
  return Info.tcpi_state == TCP_ESTABLISHED;
}

// Whether Address lies in the well-known NAT64 prefix 64:ff9b::/96, where
// a translator gives each IPv4 host the address that ends in its own.
bool IsNat64(const in6_addr &Address) {
  static const unsigned char Prefix[12] = {0x00, 0x64, 0xff, 0x9b};
  return std::memcmp(Address.s6_addr, Prefix, sizeof Prefix) == 0;
}

} // namespace

std::string TConnectionSlots::PeerOf(const sockaddr *Address) {
  if (!Address)
    return std::string();
  if (Address->sa_family == AF_INET) {
    const auto *V4 = reinterpret_cast<const sockaddr_in *>(Address);
    return std::string("4") + std::string(reinterpret_cast<const char *>(&V4->sin_addr), 4);
  }
  if (Address->sa_family == AF_INET6) {
    const auto *V6 = reinterpret_cast<const sockaddr_in6 *>(Address);
    const auto *Bytes = reinterpret_cast<const char *>(V6->sin6_addr.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&V6->sin6_addr) || IsNat64(V6->sin6_addr))
      return std::string("4") + std::string(Bytes + 12, 4);
    if (IN6_IS_ADDR_LINKLOCAL(&V6->sin6_addr)) {
      // The same link-local address may stand for another host on another
      // link.
      const uint32_t Interface = V6->sin6_scope_id;
      return std::string("L") + std::string(Bytes, 16) +
             std::string(reinterpret_cast<const char *>(&Interface), sizeof Interface);
    }
    return std::string("6") + std::string(Bytes, 8);
  }
  return std::string();
}

void TConnectionSlots::Prune(TPeer &Peer) {
  // Uncounting the last one drops Peer: collect first.
  std::vector<TEntry *> Closing;
  for (const void *Key : Peer.Held)
    if (TEntry &Entry = FConnections.at(Key); !StillOpen(Entry.Socket))
      Closing.push_back(&Entry);
  for (TEntry *Entry : Closing)
    Uncount(*Entry);
}

void TConnectionSlots::Uncount(TEntry &Entry) {
  if (!Entry.Counted)
    return;
  auto Found = FPeers.find(Entry.Peer);
  TPeer &Peer = Found->second;
  Peer.Held.erase(Entry.InPeer);
  if (!Entry.Authorized)
    --Peer.Waiting;
  if (Peer.Held.empty())
    FPeers.erase(Found);
  Entry.Counted = false;
  --FHeld;
}

TConnectionSlots::TDecision TConnectionSlots::Decide(const std::string &Peer,
                                                     const void *&Victim) {
  int OwnHeld = 0;
  if (auto Own = FPeers.find(Peer); Own != FPeers.end()) {
    if (static_cast<int>(Own->second.Held.size()) >= FPerPeer)
      Prune(Own->second); // may drop the peer
    if (auto Still = FPeers.find(Peer); Still != FPeers.end())
      OwnHeld = static_cast<int>(Still->second.Held.size());
  }
  if (OwnHeld >= FPerPeer)
    return TDecision::Refuse;
  if (FHeld < FTotal)
    return TDecision::Admit;
  // Every slot is taken: the peer with the most waiting connections gives
  // one up, if it holds clearly more than the newcomer's peer.
  TPeer *Heaviest = nullptr;
  for (auto &[Key, Other] : FPeers)
    if (!Heaviest || Other.Waiting > Heaviest->Waiting)
      Heaviest = &Other;
  const int Needed = OwnHeld == 0 ? 1 : OwnHeld + 2;
  if (!Heaviest || Heaviest->Waiting < Needed)
    return TDecision::Refuse;
  for (const void *Key : Heaviest->Held)
    if (!FConnections.at(Key).Authorized) {
      Victim = Key;
      return TDecision::Evict;
    }
  return TDecision::Refuse; // not reached: Waiting counts one
}

bool TConnectionSlots::Check(const sockaddr *Address) {
  const std::string Peer = PeerOf(Address);
  if (Peer.empty())
    return true;
  std::lock_guard<std::mutex> Guard(FLock);
  const void *Victim = nullptr;
  return Decide(Peer, Victim) != TDecision::Refuse;
}

bool TConnectionSlots::Opened(const void *Key, int Socket, const sockaddr *Address) {
  const std::string Peer = PeerOf(Address);
  std::lock_guard<std::mutex> Guard(FLock);
  TEntry &Entry = FConnections[Key];
  if (Entry.Authorized)
    --FAuthorized;
  Entry = TEntry();
  Entry.Socket = Socket;
  Entry.Peer = Peer;
  if (Peer.empty())
    return true; // not a network peer: not bounded
  const void *Victim = nullptr;
  switch (Decide(Peer, Victim)) {
  case TDecision::Refuse:
    shutdown(Socket, SHUT_RDWR);
    return false;
  case TDecision::Evict: {
    TEntry &Evicted = FConnections.at(Victim);
    shutdown(Evicted.Socket, SHUT_RDWR);
    Uncount(Evicted);
    break;
  }
  case TDecision::Admit:
    break;
  }
  TPeer &Holder = FPeers[Peer];
  Entry.InPeer = Holder.Held.insert(Holder.Held.end(), Key);
  ++Holder.Waiting;
  Entry.Counted = true;
  ++FHeld;
  return true;
}

void TConnectionSlots::Authorized(const void *Key) {
  std::lock_guard<std::mutex> Guard(FLock);
  auto Found = FConnections.find(Key);
  if (Found == FConnections.end() || Found->second.Authorized)
    return;
  Found->second.Authorized = true;
  ++FAuthorized;
  if (Found->second.Counted)
    --FPeers[Found->second.Peer].Waiting;
}

void TConnectionSlots::Closed(const void *Key) {
  std::lock_guard<std::mutex> Guard(FLock);
  auto Found = FConnections.find(Key);
  if (Found == FConnections.end())
    return;
  Uncount(Found->second);
  if (Found->second.Authorized)
    --FAuthorized;
  FConnections.erase(Found);
}

int TConnectionSlots::AuthorizedConnections() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FAuthorized;
}
