#include "support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>

uint16_t EphemeralPort() {
  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0)
    throw std::runtime_error("socket() failed");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  const bool Bound = bind(Socket, reinterpret_cast<sockaddr *>(&Address), Length) == 0 &&
                     listen(Socket, 1) == 0 &&
                     getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length) == 0;
  close(Socket);
  if (!Bound)
    throw std::runtime_error("no free loopback port");
  return ntohs(Address.sin_port);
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
