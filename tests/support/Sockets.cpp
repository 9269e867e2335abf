/*
 * Provides loopback ports picked by the kernel, and turns an address's text into a sockaddr for
 * bind or connect.
 */
#include "support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>

uint16_t EphemeralPort() {
  // The reservation ends when this returns, so the port was only free a moment ago.
  const TReservedLoopbackPort Reserved;
  return static_cast<uint16_t>(Reserved.Port());
}

TReservedLoopbackPort::TReservedLoopbackPort() {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0)
    throw std::runtime_error("cannot create a socket");
  const int Reuse = 1;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &Reuse, sizeof Reuse) != 0 ||
      bind(FSocket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
      getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    close(FSocket);
    throw std::runtime_error("cannot find a free port");
  }
  FPort = ntohs(Address.sin_port);
}

TReservedLoopbackPort::~TReservedLoopbackPort() {
  close(FSocket);
}

socklen_t PeerAddress(const std::string &Address, uint16_t Port, sockaddr_storage &To) {
  To = sockaddr_storage{};
  if (Address.find(':') != std::string::npos) {
    auto *V6 = reinterpret_cast<sockaddr_in6 *>(&To);
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(Port);
    inet_pton(AF_INET6, Address.c_str(), &V6->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto *V4 = reinterpret_cast<sockaddr_in *>(&To);
  V4->sin_family = AF_INET;
  V4->sin_port = htons(Port);
  inet_pton(AF_INET, Address.c_str(), &V4->sin_addr);
  return sizeof(sockaddr_in);
}
