#include "support/StrangerHosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/CommandLoad.h"
#include "support/Sockets.h"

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

TStrangerHosts::TStrangerHosts(const TServiceProcess &Service) : FLink(&FNs, &Service.ServiceNs()) {
  char Base[32];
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
  snprintf(Address, sizeof Address, "%s%x::%x:%x", FV6Base.c_str(), Prefix & 0xffff,
           Host >> 16 & 0xffff, Host & 0xffff);
  FNs.Ip({"addr", "add", std::string(Address) + "/64", "dev", FLink.Device(TLinkEnd::A), "nodad"});
  return Address;
}

TSocket TStrangerHosts::Connect(const std::string &From) const {
  const bool V6 = From.find(':') != std::string::npos;
  TThreadInNetNs Inside(FNs);
  TSocket S(socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage Local{}, Remote{};
  PeerAddress(From, 0, Local);
  const socklen_t Length =
      PeerAddress(V6 ? FLink.IPv6(TLinkEnd::B) : FLink.IPv4(TLinkEnd::B), 8703, Remote);
  if (bind(S.Handle(), reinterpret_cast<sockaddr *>(&Local), Length) != 0)
    return TSocket();
  connect(S.Handle(), reinterpret_cast<sockaddr *>(&Remote), Length);
  return S;
}
