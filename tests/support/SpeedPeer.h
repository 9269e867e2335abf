#pragma once
// A speed-test service of a test's own, behind a rate-limited network.
//
// Three network namespaces: the client (where the code under test runs, see
// TNetNs::Call), a router, and the peer's host, on which
// peers/speed_peer.py serves HTTPS on port 443 with a certificate made for
// its address by openssl. The router forwards between two veth links and
// limits each direction with a token bucket filter on its own egress, so
// the bottleneck lies in the network, as a provider's would, and not in the
// client's own queue (whose socket buffer would otherwise swallow seconds
// of an upload at once). Everything goes when the object goes. Needs root:
// check NetNsUnavailableReason() first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/NetNs.h"
#include "support/TempDir.h"

struct TServiceOptions;

// How a peer holds back what it should deliver (peers/speed_peer.py):
// Accept takes each connection and never answers it, not even the TLS
// handshake; Midway sends the first half of each download and then nothing
// more; Trickle sends the first half and then 2000 bytes a second.
enum class TSpeedPeerStall { None, Accept, Midway, Trickle };

class TSpeedPeerNet {
public:
  // Mtu: the links' frame size. The default, jumbo frames, leaves about 1%
  // of a link's rate to the headers of TCP, IP and Ethernet, so that what a
  // transfer can reach is the limit within measuring accuracy; with 1500
  // bytes the headers take about 5%.
  explicit TSpeedPeerNet(int Mtu = 9000);
  ~TSpeedPeerNet();
  TSpeedPeerNet(const TSpeedPeerNet &) = delete;
  TSpeedPeerNet &operator=(const TSpeedPeerNet &) = delete;

  // Starts (or restarts) the peer; a status other than 200 makes that path
  // refuse every request with it, and Stall holds back what it delivers.
  // HandshakeDelayMs holds every new connection that long before its TLS
  // handshake, as a distant or busy server takes to answer. Returns once
  // the peer listens.
  void StartPeer(int DownStatus = 200, int UpStatus = 200,
                 TSpeedPeerStall Stall = TSpeedPeerStall::None, int HandshakeDelayMs = 0);
  void StopPeer();

  // Limits what the client receives (download) or sends (upload) to
  // MbitPerSecond (1 Mbit = 1,000,000 bits).
  void LimitDownload(int MbitPerSecond);
  void LimitUpload(int MbitPerSecond);
  // The size in bytes of the token bucket of a link limited to
  // MbitPerSecond: what it may carry at once above its rate.
  static int64_t BucketBytes(int MbitPerSecond);

  const TNetNs &Client() const { return FClient; }
  // The peer's host, where other servers may run on the same links (a
  // reference measurement), and its address.
  const TNetNs &PeerHost() const { return FPeerHost; }
  std::string PeerAddress() const;
  // "https://<peer's address>/": the speed-test root address.
  std::string Url() const;
  // The peer's certificate, which is its own authority.
  std::string CAFile() const { return FDir.File("peer.crt"); }
  // Sets Options for a whole service (support/ServiceProcess.h) in the
  // client namespace that probes the peer's address (IPv6 targets on its
  // loopback) and runs its speed tests against the peer, the first at its
  // first tick.
  void ServeService(TServiceOptions &Options) const;
  // The peer's request log, one line per answered request:
  // "METHOD PATH REFERER BYTES STATUS".
  std::vector<std::string> Requests() const;
  // The connections the peer has taken since it started.
  int Connections() const;

private:
  void Limit(TVethLink &Link, TLinkEnd End, int MbitPerSecond);

  TTempDir FDir;
  TNetNs FClient, FRouter, FPeerHost;
  TVethLink FClientLink; // A: client, B: router
  TVethLink FPeerLink;   // A: router, B: peer's host
  std::unique_ptr<TNetNsProcess> FPeer;
};
