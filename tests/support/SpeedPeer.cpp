/*
 * Builds a client, a router and a peer host as three namespaces joined by two veth links, and
 * turns on forwarding in the router. A self-signed certificate for the peer's address serves as
 * the client's CA file. StartPeer runs a Python HTTPS peer in the peer host and waits for the
 * ready file it is given. Limit shapes the router's egress, and Requests and Connections read
 * files the peer is pointed at in FDir.
 */
#include "support/SpeedPeer.h"

#include "support/ServiceProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

// The namespaces are declared before the links, so they exist when the links are built. The MTU is
// set on both ends of each link, so no side sends frames larger than the other accepts.
TSpeedPeerNet::TSpeedPeerNet(int Mtu)
    : FClientLink(&FClient, &FRouter), FPeerLink(&FRouter, &FPeerHost) {
  FRouter.SetSysctl("net.ipv4.ip_forward", "1");
  for (const auto &[Ns, Device] : {std::pair{&FClient, FClientLink.Device(TLinkEnd::A)},
                                   {&FRouter, FClientLink.Device(TLinkEnd::B)},
                                   {&FRouter, FPeerLink.Device(TLinkEnd::A)},
                                   {&FPeerHost, FPeerLink.Device(TLinkEnd::B)}})
    Ns->Ip({"link", "set", "dev", Device, "mtu", std::to_string(Mtu)});
  FClient.Ip({"route", "add", "default", "via", FClientLink.IPv4(TLinkEnd::B)});
  FPeerHost.Ip({"route", "add", "default", "via", FPeerLink.IPv4(TLinkEnd::A)});
  // A certificate for the peer's address, valid for a day; self-signed, so
  // the client trusts it as its own authority.
  RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-days", "1", "-subj", "/CN=speed-peer", "-addext",
              "subjectAltName=IP:" + FPeerLink.IPv4(TLinkEnd::B), "-keyout", FDir.File("peer.key"),
              "-out", CAFile()});
}

TSpeedPeerNet::~TSpeedPeerNet() {
  StopPeer();
}

void TSpeedPeerNet::StartPeer(int DownStatus, int UpStatus, TSpeedPeerStall Stall,
                              int HandshakeDelayMs) {
  StopPeer();
  // Old ready, log and connection files are removed, so the wait below cannot see a previous run's
  // ready file and the counts start from zero.
  std::string Ready = FDir.File("peer.ready");
  unlink(Ready.c_str());
  unlink(FDir.File("peer.log").c_str());
  unlink(FDir.File("peer.connections").c_str());
  // Indexed by the enum's value, so these names must stay in the order of TSpeedPeerStall.
  const char *const StallNames[] = {"none", "accept", "midway", "trickle"};
  FPeer = std::make_unique<TNetNsProcess>(
      FPeerHost,
      std::vector<std::string>{
          "/usr/bin/python3", TRV_TEST_SUPPORT_DIR "/peers/speed_peer.py", "--cert", CAFile(),
          "--key", FDir.File("peer.key"), "--log", FDir.File("peer.log"), "--ready", Ready,
          "--down-status", std::to_string(DownStatus), "--up-status", std::to_string(UpStatus),
          "--stall", StallNames[static_cast<int>(Stall)], "--connections",
          FDir.File("peer.connections"), "--handshake-delay-ms",
          std::to_string(HandshakeDelayMs)});
  // If the peer dies before making the file, this still waits the full 10 s and then throws.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(Ready.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("the speed-test peer did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TSpeedPeerNet::StopPeer() {
  FPeer.reset();
}

// Megabits per second divided by 8, then by 20, gives 50 ms of traffic: 100 Mbit gives 625000
// bytes, while 1 Mbit gives 6250 and is raised to 32768. The int64_t keeps 10000 Mbit from
// overflowing.
int64_t TSpeedPeerNet::BucketBytes(int MbitPerSecond) {
  // 50 ms of traffic (at least 32 KB): with much less, the timers of a
  // virtual machine leave a fast link idle now and then, and it carries up
  // to a tenth less than its rate; with this, a second never carries more
  // than 5% above it.
  return std::max<int64_t>(32768, int64_t(MbitPerSecond) * 1000000 / 8 / 20);
}

void TSpeedPeerNet::Limit(TVethLink &Link, TLinkEnd End, int MbitPerSecond) {
  // The queue holds 100 ms, as a provider's line might.
  Link.LimitRate(End, std::to_string(MbitPerSecond) + "mbit",
                 std::to_string(BucketBytes(MbitPerSecond)) + "b", "100ms");
}

// End B is the router's side, so this shapes what the router sends to the client.
void TSpeedPeerNet::LimitDownload(int MbitPerSecond) {
  Limit(FClientLink, TLinkEnd::B, MbitPerSecond);
}

void TSpeedPeerNet::LimitUpload(int MbitPerSecond) {
  // End A is the router's side, so this shapes what the router forwards to the peer.
  Limit(FPeerLink, TLinkEnd::A, MbitPerSecond);
}

std::string TSpeedPeerNet::PeerAddress() const {
  return FPeerLink.IPv4(TLinkEnd::B);
}

void TSpeedPeerNet::ServeService(TServiceOptions &Options) const {
  const std::string Peer = PeerAddress();
  Options.Namespace = &FClient;
  Options.TargetsV4 = Peer + "," + Peer + "," + Peer;
  Options.TargetsV6 = "::1,::1,::1";
  Options.SpeedEnabled = true;
  Options.SpeedTestUrl = Url();
  Options.SpeedTestCAFile = CAFile();
}

std::string TSpeedPeerNet::Url() const {
  return "https://" + PeerAddress() + "/";
}

std::vector<std::string> TSpeedPeerNet::Requests() const {
  std::vector<std::string> Lines;
  std::istringstream In(ReadFileBytes(FDir.File("peer.log")));
  for (std::string Line; std::getline(In, Line);)
    Lines.push_back(Line);
  return Lines;
}

int TSpeedPeerNet::Connections() const {
  const std::string Lines = ReadFileBytes(FDir.File("peer.connections"));
  // Counts newline characters, so a last line without one is not counted.
  return static_cast<int>(std::count(Lines.begin(), Lines.end(), '\n'));
}
