#pragma once
// Network address routines of both programs: one ICMP echo ("ping") over
// IPv4 or IPv6, the local computer name, and the tests whether a text is an
// IPv4 or an IPv6 address.
//
// No routine here raises: failure is the result false or the empty name.
// The echo routines open their own socket per call and may run on any
// thread, unless the caller hands them sockets it keeps (TEchoSockets);
// each blocks its thread for up to Timeout milliseconds. Their Linux
// implementation lives in IcmpSocket.cpp.

#include <array>
#include <cstdint>
#include <string>

// An IPv4 address as the socket functions hold it: network byte order, the
// first octet in the lowest-addressed byte (127.0.0.1 is htonl(0x7f000001)).
using TIPv4Address = uint32_t;
// An IPv6 address: 16 bytes in network byte order.
using TIPv6Address = std::array<uint8_t, 16>;

// The data of every echo request: 32 ASCII bytes, no terminator.
extern const char PingPayload[32];

// The computer's name as it is shown to consoles and in mails: the host
// name up to its first dot, cut to its first 15 characters (UTF-8 code
// points; a byte that starts no UTF-8 sequence counts as one and is kept as
// it is). Empty only when the system has no name at all.
std::string GetLocalComputerName();

// One echo request to Address, waiting up to Timeout ms for its answer.
// True when the echo reply came. An error answer that refers to the request
// (destination unreachable, time exceeded, ...) gives false but still sets
// RoundTrip (ms) and Ttl; without any answer, or when the request cannot be
// sent at all, RoundTrip and Ttl keep their values. Ttl is the reply's IPv4
// time-to-live; the IPv6 forms always set it to 0.
//
// The round trip runs from just before the request is sent to the kernel's
// receive time stamp of the answer, so a thread that wakes or reads late
// does not lengthen it. These forms give it in whole milliseconds, the
// nearest; the Precise forms keep its fraction (same rules otherwise).
bool PingV4Ex(TIPv4Address Address, uint32_t Timeout, uint32_t &RoundTrip, uint32_t &Ttl);
bool PingV4(TIPv4Address Address, uint32_t Timeout, uint32_t &RoundTrip);
bool PingV6Ex(const TIPv6Address &Address, uint32_t Timeout, uint32_t &RoundTrip, uint32_t &Ttl);
bool PingV6(const TIPv6Address &Address, uint32_t Timeout, uint32_t &RoundTrip);
bool PingV4Precise(TIPv4Address Address, uint32_t Timeout, double &RoundTrip);
bool PingV6Precise(const TIPv6Address &Address, uint32_t Timeout, double &RoundTrip);

// The echo sockets of one caller that pings again and again (the uptime
// monitor), kept from one echo to the next: one per address family, opened
// at its first echo and again after an error, and closed with the object.
// A datagram socket is tried only until the system has refused one; the
// raw socket that stood in is used from then on. One thread at a time uses
// an object, in the process and the network namespace that opened it.
class TEchoSockets {
public:
  // One family's socket; for the echo routines only.
  struct TSocket {
    int Fd = -1;
    bool Datagram = false;
    bool RawOnly = false;     // a datagram socket was refused
    bool IdentKnown = false;  // Ident holds the identifier the socket sends
    uint16_t Ident = 0;
  };

  TEchoSockets() = default;
  ~TEchoSockets();
  TEchoSockets(const TEchoSockets &) = delete;
  TEchoSockets &operator=(const TEchoSockets &) = delete;

  TSocket V4, V6;
};

// The Precise forms on the caller's kept sockets.
bool PingV4Precise(TIPv4Address Address, uint32_t Timeout, double &RoundTrip,
                   TEchoSockets &Sockets);
bool PingV6Precise(const TIPv6Address &Address, uint32_t Timeout, double &RoundTrip,
                   TEchoSockets &Sockets);

// For tests: every echo routine waits Milliseconds more after an answer is
// ready before it reads it, as a busy or descheduled thread would; 0 (the
// start value) waits nothing. Any thread; applies to calls that start later.
void SetEchoReadDelay(uint32_t Milliseconds);

// The classic IPv4 text conversion (inet_addr): dotted decimal and also the
// short, octal and hexadecimal forms ("10.1", "0x7f.0.0.1"). Gives the
// all-ones value for a text it cannot read, and for any text holding a blank,
// a control character or a NUL (the C routine would stop there and take the
// text before it).
uint32_t InetAddrOf(const std::string &Text);
// True when Text is an IPv4 address by InetAddrOf other than 0.0.0.0 and
// 255.255.255.255 (the conversion's error value).
bool IPv4AddressOf(const std::string &Text, TIPv4Address &Address);
bool IsIPv4Address(const std::string &Text);

// The plain text form of an IPv6 address: eight groups of 1 to 4 hex digits
// separated by colons, or fewer with a single "::" standing for the zero
// groups; no embedded IPv4 part, no zone, no brackets or blanks, and at most
// eight colon-separated fields counting the empty ones that "::" makes at
// either end. Address is zeroed first and filled only on success.
bool ParseIPv6Groups(const std::string &Text, TIPv6Address &Address);
bool IsIPv6Address(const std::string &Text);

// W with its two bytes exchanged (host to network order on this platform).
uint16_t SwapWord16(uint16_t W);
