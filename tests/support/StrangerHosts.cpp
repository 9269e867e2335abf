/*
 * Helpers for benchmarks that load a service from many source addresses. TStrangersTarget starts
 * the service with a raised open-file limit and records its sockets, memory and threads after a
 * two-second rest. TStrangerHosts links a namespace of its own to the service's namespace and
 * routes several address ranges back over that link. It then adds addresses on its end on demand
 * and opens connections from any of them.
 */
#include "support/StrangerHosts.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/CommandLoad.h"
#include "support/Sockets.h"

// Raises the soft descriptor limit to the hard one, so that many connections can be open at once.
void RaiseOpenFileLimit() {
  rlimit Limit{};
  getrlimit(RLIMIT_NOFILE, &Limit);
  Limit.rlim_cur = Limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &Limit);
}

namespace {

TServiceOptions StrangersTargetOptions() {
  TServiceOptions Options;
  Options.PingInterval = 10;
  Options.Password = "bench";
  return Options;
}

} // namespace

TStrangersTarget::TStrangersTarget(const std::string &Program)
    : Service(Program, StrangersTargetOptions()) {
  RaiseOpenFileLimit();
  Service.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Rest = {Service.Sockets(), Service.ResidentKb(), Service.Threads()};
}

THttpTestReply TStrangersTarget::ConsoleCommand(THttpTestClient &Console, int I) const {
  return Console.Post(
      CommandRequest(I % 2 ? TXMLCommand::XmlGetStatus : TXMLCommand::XmlSessionSetup),
      "rulka:bench");
}

TStrangerHosts::TStrangerHosts(const TServiceProcess &Service)
    : FServiceNs(Service.ServiceNs()), FLink(&FNs, &Service.ServiceNs()) {
  char Base[32];
  // The pid's low 16 bits form the third group: pid 0x12345 gives "fd00:7477:2345:", and the route
  // below covers that /48.
  snprintf(Base, sizeof Base, "fd00:7477:%x:", static_cast<unsigned>(getpid()) & 0xffff);
  FV6Base = Base;
  const TNetNs &Far = Service.ServiceNs();
  const std::string &Device = FLink.Device(TLinkEnd::B);
  Far.Ip({"route", "add", "198.18.0.0/15", "via", FLink.IPv4(TLinkEnd::A), "dev", Device});
  Far.Ip({"-6", "route", "add", FV6Base + ":/48", "via", FLink.IPv6(TLinkEnd::A), "dev", Device});
}

std::string TStrangerHosts::AddIPv4() {
  const unsigned N = ++FNextV4;
  const std::string Address = "198." + std::to_string(18 + (N >> 16 & 1)) + "." +
                              std::to_string(N >> 8 & 0xff) + "." + std::to_string(N & 0xff);
  FNs.Ip({"addr", "add", Address + "/32", "dev", FLink.Device(TLinkEnd::A)});
  return Address;
}

std::string TStrangerHosts::AddIPv6(unsigned Prefix, unsigned Host) {
  char Address[64];
  // Prefix 1 with Host 0x10002 gives "<base>1::1:2". nodad skips duplicate address detection, so
  // the address is usable at once.
  snprintf(Address, sizeof Address, "%s%x::%x:%x", FV6Base.c_str(), Prefix & 0xffff,
           Host >> 16 & 0xffff, Host & 0xffff);
  FNs.Ip({"addr", "add", std::string(Address) + "/64", "dev", FLink.Device(TLinkEnd::A), "nodad"});
  return Address;
}

std::string TStrangerHosts::AddLinkLocal(unsigned Host) {
  // The service side gets its link-local address only on the first call.
  if (FServiceLinkLocal.empty()) {
    FServiceNs.Ip({"addr", "add", "fe80::7477:ffff:1/64", "dev", FLink.Device(TLinkEnd::B), "nodad"});
    FServiceLinkLocal = "fe80::7477:ffff:1";
  }
  char Address[32];
  snprintf(Address, sizeof Address, "fe80::7477:%x", Host & 0xffff);
  FNs.Ip({"addr", "add", std::string(Address) + "/64", "dev", FLink.Device(TLinkEnd::A), "nodad"});
  return Address;
}

std::string TStrangerHosts::AddNat64(const std::string &V4) {
  if (!FNat64Routed) {
    FServiceNs.Ip({"-6", "route", "add", "64:ff9b::/96", "via", FLink.IPv6(TLinkEnd::A), "dev",
                   FLink.Device(TLinkEnd::B)});
    FNat64Routed = true;
  }
  in_addr Carried{};
  if (inet_pton(AF_INET, V4.c_str(), &Carried) != 1)
    throw std::runtime_error("not an IPv4 address: " + V4);
  const uint32_t Bits = ntohl(Carried.s_addr);
  char Address[48];
  snprintf(Address, sizeof Address, "64:ff9b::%x:%x", Bits >> 16, Bits & 0xffff);
  FNs.Ip({"addr", "add", std::string(Address) + "/128", "dev", FLink.Device(TLinkEnd::A),
          "nodad"});
  return Address;
}

TSocket TStrangerHosts::Connect(const std::string &From) const {
  const bool V6 = From.find(':') != std::string::npos;
  const bool LinkLocal = From.rfind("fe80:", 0) == 0;
  TThreadInNetNs Inside(FNs);
  TSocket S(socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage Local{}, Remote{};
  PeerAddress(From, 0, Local);
  // Length comes from Remote and also serves the bind; this holds because both addresses have the
  // same family.
  const socklen_t Length = PeerAddress(LinkLocal ? FServiceLinkLocal
                                       : V6      ? FLink.IPv6(TLinkEnd::B)
                                                 : FLink.IPv4(TLinkEnd::B),
                                       8703, Remote);
  if (LinkLocal) {
    // A link-local address means something only on its link.
    const unsigned Link = if_nametoindex(FLink.Device(TLinkEnd::A).c_str());
    reinterpret_cast<sockaddr_in6 *>(&Local)->sin6_scope_id = Link;
    reinterpret_cast<sockaddr_in6 *>(&Remote)->sin6_scope_id = Link;
  }
  // A failed bind returns an empty TSocket. The nonblocking connect is started but not awaited, so
  // the caller learns its outcome later.
  if (bind(S.Handle(), reinterpret_cast<sockaddr *>(&Local), Length) != 0)
    return TSocket();
  connect(S.Handle(), reinterpret_cast<sockaddr *>(&Remote), Length);
  return S;
}
