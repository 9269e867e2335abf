#pragma once
// Socket addresses for tests and benchmarks: a free loopback port, and a
// peer's address from its text.

#include <sys/socket.h>

#include <cstdint>
#include <string>

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t EphemeralPort();

// Fills To with Address (IPv4 or IPv6 text, told apart by a ":") and Port;
// returns the length of the address filled in.
socklen_t PeerAddress(const std::string &Address, uint16_t Port, sockaddr_storage &To);
