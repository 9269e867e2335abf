#pragma once
// The listening sockets of the service's network front: an owning socket
// handle, the bound sockets of the HTTP and the discovery listeners, and the
// text form of a peer's address.

#include <sys/socket.h>

#include <cstdint>
#include <string>

// Owns one socket descriptor and closes it when freed.
class TSocket {
public:
  TSocket() = default;
  explicit TSocket(int Handle) : FHandle(Handle) {}
  TSocket(TSocket &&Other) noexcept : FHandle(Other.Release()) {}
  TSocket &operator=(TSocket &&Other) noexcept;
  TSocket(const TSocket &) = delete;
  TSocket &operator=(const TSocket &) = delete;
  ~TSocket() { Close(); }

  int Handle() const { return FHandle; }
  bool Valid() const { return FHandle >= 0; }
  // Hands the descriptor over to the caller; the object is empty afterwards.
  int Release();
  void Close();

private:
  int FHandle = -1;
};

// A socket of Type (SOCK_STREAM or SOCK_DGRAM) bound to Address (numeric
// IPv4 or IPv6 text) and Port. An IPv6 socket takes IPv6 alone when V6Only,
// else IPv4 too (as mapped addresses). A stream socket gets SO_REUSEADDR, so
// that a restart is not refused while old connections linger, and listens.
// Raises EOSError naming the address, the port and the reason, for example
// "Could not bind socket to 127.0.0.1 port 8703: Address already in use".
TSocket OpenListenSocket(int Type, const std::string &Address, uint16_t Port, bool V6Only);

// True when this system can create IPv6 sockets at all.
bool SystemSupportsIPv6();

// The numeric text of a socket address without its port; an IPv4 address
// that reached an IPv6 socket ("::ffff:192.0.2.1") is given in its IPv4
// form. Empty for another family.
std::string SocketAddressText(const sockaddr *Address);
