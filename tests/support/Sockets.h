#pragma once
// Socket addresses for tests and benchmarks: free loopback ports, and a
// peer's address from its text.

#include <sys/socket.h>

#include <cstdint>
#include <string>

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t EphemeralPort();

// A loopback port that nothing listens on, kept from the other programs of
// the machine while the object lives: a port that was merely free when it
// was found may meanwhile be taken by another test's connection or server,
// before the relay meant for it binds it. The relay still can: both sockets
// allow the address to be used again, and this one never listens.
class TReservedLoopbackPort {
public:
  TReservedLoopbackPort();
  ~TReservedLoopbackPort();
  TReservedLoopbackPort(const TReservedLoopbackPort &) = delete;
  TReservedLoopbackPort &operator=(const TReservedLoopbackPort &) = delete;
  int Port() const { return FPort; }

private:
  int FSocket = -1;
  int FPort = 0;
};

// Fills To with Address (IPv4 or IPv6 text, told apart by a ":") and Port;
// returns the length of the address filled in.
socklen_t PeerAddress(const std::string &Address, uint16_t Port, sockaddr_storage &To);
