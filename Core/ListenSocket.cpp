/*
 * Turns numeric address text into a bound socket, which also listens when it is a stream socket,
 * and wraps the descriptor in the owning TSocket so that a raise at any later step closes it. It
 * also probes once whether IPv6 sockets can be made, and turns a peer's socket address back into
 * text.
 */
#include "Core/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common/SysUtils.h"

// Closing the old descriptor before taking Other's keeps exactly one owner per descriptor; without
// the self check a self-move would close its own descriptor.
TSocket &TSocket::operator=(TSocket &&Other) noexcept {
  if (this != &Other) {
    Close();
    FHandle = Other.Release();
  }
  return *this;
}

int TSocket::Release() {
  int Handle = FHandle;
  FHandle = -1;
  return Handle;
}

void TSocket::Close() {
  if (FHandle >= 0)
    close(FHandle);
  FHandle = -1;
}

namespace {

[[noreturn]] void RaiseSocketError(const char *What, const std::string &Address, uint16_t Port,
                                   int Error) {
  throw EOSError(Format("Could not %s socket to %s port %u: %s", What, Address.c_str(),
                        static_cast<unsigned>(Port), SysErrorMessage(Error).c_str()));
}

} // namespace

TSocket OpenListenSocket(int Type, const std::string &Address, uint16_t Port, bool V6Only) {
  sockaddr_in V4{};
  sockaddr_in6 V6{};
  const sockaddr *Bound;
  socklen_t Length;
  int Family;
  // IPv4 text is tried first, then IPv6; no name lookup is done, so text such as "localhost" fails
  // both and is reported as EINVAL under "bind".
  if (inet_pton(AF_INET, Address.c_str(), &V4.sin_addr) == 1) {
    Family = V4.sin_family = AF_INET;
    V4.sin_port = htons(Port);
    Bound = reinterpret_cast<const sockaddr *>(&V4);
    Length = sizeof(V4);
  } else if (inet_pton(AF_INET6, Address.c_str(), &V6.sin6_addr) == 1) {
    Family = V6.sin6_family = AF_INET6;
    V6.sin6_port = htons(Port);
    Bound = reinterpret_cast<const sockaddr *>(&V6);
    Length = sizeof(V6);
  } else {
    RaiseSocketError("bind", Address, Port, EINVAL);
  }

  TSocket Socket(socket(Family, Type | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    RaiseSocketError("create", Address, Port, errno);
  int On = 1;
  // A failure to set SO_REUSEADDR is not reported; the bind below still decides.
  if (Type == SOCK_STREAM)
    setsockopt(Socket.Handle(), SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
  // IPV6_V6ONLY is always set, not left to the system default, so V6Only alone decides whether
  // IPv4 peers arrive as mapped addresses.
  if (Family == AF_INET6) {
    int Only = V6Only ? 1 : 0;
    if (setsockopt(Socket.Handle(), IPPROTO_IPV6, IPV6_V6ONLY, &Only, sizeof(Only)) != 0)
      RaiseSocketError("configure", Address, Port, errno);
  }
  if (bind(Socket.Handle(), Bound, Length) != 0)
    RaiseSocketError("bind", Address, Port, errno);
  if (Type == SOCK_STREAM && listen(Socket.Handle(), SOMAXCONN) != 0)
    RaiseSocketError("listen on", Address, Port, errno);
  return Socket;
}

bool SystemSupportsIPv6() {
  // Probed once, on the first call; the probe socket is closed as the lambda returns.
  static const bool Supported = [] {
    TSocket Probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return Probe.Valid();
  }();
  return Supported;
}

std::string SocketAddressText(const sockaddr *Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address->sa_family == AF_INET) {
    auto *V4 = reinterpret_cast<const sockaddr_in *>(Address);
    inet_ntop(AF_INET, &V4->sin_addr, Text, sizeof(Text));
  } else if (Address->sa_family == AF_INET6) {
    auto *V6 = reinterpret_cast<const sockaddr_in6 *>(Address);
    if (IN6_IS_ADDR_V4MAPPED(&V6->sin6_addr))
      inet_ntop(AF_INET, &V6->sin6_addr.s6_addr[12], Text, sizeof(Text));
    else
      inet_ntop(AF_INET6, &V6->sin6_addr, Text, sizeof(Text));
  }
  return Text;
}
