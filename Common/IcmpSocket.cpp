// The echo routines on Linux: one ICMP or ICMPv6 echo request over an ICMP
// datagram socket where net.ipv4.ping_group_range lets this process open
// one, else over a raw socket (root or CAP_NET_RAW).
//
// Datagram sockets: the kernel picks the identifier (the socket's local
// "port") and delivers only echo replies that carry it; errors that refer to
// the request arrive on the socket's error queue (IP_RECVERR), the TTL as a
// control message (IP_RECVTTL). Raw sockets see every ICMP packet of the
// host: this code matches identifier, sequence number and addresses itself,
// reads the TTL from the IPv4 header, and finds error messages by the copy of
// the request's headers that they carry.
//
// Round trips: the send time is read just before the request is sent, the
// receive time is the kernel's time stamp of the answer (SO_TIMESTAMPNS,
// read with the packet as a control message), so the time this thread takes
// to wake up and read does not enter it. Both are wall-clock times; should
// the wall clock be set between them, the steady clock's reading at the read
// stands in.

#include "Common/IPUtil.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/errqueue.h>
#include <linux/icmp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

namespace {

using TClock = std::chrono::steady_clock;

constexpr size_t EchoHeaderSize = 8; // type, code, checksum, identifier, sequence
constexpr size_t IPv6HeaderSize = 40;
constexpr size_t ReceiveBufferSize = 4096;

// Sequence numbers tell apart the requests of concurrent calls in this
// process (raw sockets share one identifier, the process id).
std::atomic<uint16_t> NextSequence{1};

std::atomic<uint32_t> ReadDelay{0}; // SetEchoReadDelay

// Control-message room for a TTL, an extended error with its address and a
// time stamp.
constexpr size_t ControlSize = 512;

// The ICMP messages of one address family that this code sends and reads.
struct TIcmpKind {
  int Domain;
  int Protocol;
  uint8_t EchoRequest;
  uint8_t EchoReply;
  uint8_t Errors[4]; // the error types that carry a copy of the request
};

constexpr TIcmpKind IcmpV4 = {
    AF_INET,
    IPPROTO_ICMP,
    ICMP_ECHO,
    ICMP_ECHOREPLY,
    {ICMP_DEST_UNREACH, ICMP_SOURCE_QUENCH, ICMP_TIME_EXCEEDED, ICMP_PARAMETERPROB}};
constexpr TIcmpKind IcmpV6 = {
    AF_INET6,
    IPPROTO_ICMPV6,
    ICMP6_ECHO_REQUEST,
    ICMP6_ECHO_REPLY,
    {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB}};

bool IsErrorType(const TIcmpKind &Kind, uint8_t Type) {
  return std::find(std::begin(Kind.Errors), std::end(Kind.Errors), Type) != std::end(Kind.Errors);
}

uint16_t ReadWord(const uint8_t *P) {
  return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

void WriteWord(uint8_t *P, uint16_t Value) {
  P[0] = static_cast<uint8_t>(Value >> 8);
  P[1] = static_cast<uint8_t>(Value & 0xff);
}

// The Internet checksum over Size bytes.
uint16_t Checksum(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2)
    Sum += ReadWord(Data + I);
  if (Size % 2)
    Sum += static_cast<uint32_t>(Data[Size - 1]) << 8;
  while (Sum >> 16)
    Sum = (Sum & 0xffff) + (Sum >> 16);
  return static_cast<uint16_t>(~Sum);
}

// One packet read with recvmsg: its bytes, its sender and its control
// messages (TTL, extended error, time stamp).
struct TReceived {
  uint8_t Data[ReceiveBufferSize];
  alignas(cmsghdr) uint8_t Control[ControlSize];
  sockaddr_storage From{};
  iovec Vector{};
  msghdr Message{};

  ssize_t Receive(int Socket, int Flags) {
    Vector = {Data, sizeof(Data)};
    Message = {};
    Message.msg_name = &From;
    Message.msg_namelen = sizeof(From);
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    return recvmsg(Socket, &Message, Flags);
  }
};

// What the wait for an answer brought.
enum class TAnswer { None, Reply, Error };

// One echo exchange, on a socket of its own that is closed with the object,
// or on a kept one (Kept) that goes back to its keeper unless it failed.
class TEchoExchange {
public:
  TEchoExchange(const TIcmpKind &Kind, const void *Address, size_t AddressSize,
                TEchoSockets::TSocket *Kept)
      : FKind(Kind), FAddressSize(AddressSize), FKept(Kept) {
    std::memcpy(FAddress, Address, AddressSize);
  }
  ~TEchoExchange() {
    if (FSocket < 0)
      return;
    if (FKept && !FBroken) {
      FKept->Fd = FSocket;
      FKept->Datagram = FDatagram;
      return;
    }
    close(FSocket);
    if (FKept)
      FKept->IdentKnown = false;
  }
  TEchoExchange(const TEchoExchange &) = delete;
  TEchoExchange &operator=(const TEchoExchange &) = delete;

  bool Open();
  bool Send();
  // Waits until Timeout ms after the send for the answer to the request;
  // other packets that arrive meanwhile are read and ignored.
  TAnswer Wait(uint32_t Timeout);

  // True when the socket was kept from an earlier exchange and has failed.
  bool KeptSocketFailed() const { return FReused && FBroken; }
  // Milliseconds with their fraction.
  double RoundTrip() const { return FRoundTrip; }
  uint32_t Ttl() const { return FTtl; }

private:
  // Opens and sets up a new socket.
  bool OpenNew();
  TAnswer ReadDatagram(bool ErrorQueue);
  TAnswer ReadRaw();
  bool IsOurEcho(const uint8_t *Echo, size_t Size, uint8_t Type) const;
  bool IsOurAddress(const void *Address) const {
    return std::memcmp(Address, FAddress, FAddressSize) == 0;
  }
  // Sets the round trip from the kernel's receive time stamp in Message's
  // control data, or from the steady clock when it has none.
  void Answered(msghdr &Message);

  const TIcmpKind &FKind;
  uint8_t FAddress[16] = {};
  size_t FAddressSize;
  TEchoSockets::TSocket *FKept;
  bool FBroken = false; // the socket failed: it is not kept
  bool FReused = false; // a kept socket's earlier exchanges used it
  int FSocket = -1;
  bool FDatagram = false;
  uint16_t FIdentifier = 0;
  uint16_t FSequence = 0;
  TClock::time_point FSent;
  timespec FSentWall{}; // the wall clock at FSent
  double FRoundTrip = 0;
  uint32_t FTtl = 0;
};

bool TEchoExchange::Open() {
  if (FKept && FKept->Fd >= 0) {
    FSocket = std::exchange(FKept->Fd, -1);
    FDatagram = FKept->Datagram;
    FReused = true;
    return true;
  }
  if (OpenNew())
    return true;
  FBroken = true; // not set up: closed, never kept
  return false;
}

bool TEchoExchange::OpenNew() {
  if (!FKept || !FKept->RawOnly)
    FSocket = socket(FKind.Domain, SOCK_DGRAM | SOCK_CLOEXEC, FKind.Protocol);
  FDatagram = FSocket >= 0;
  if (!FDatagram)
    FSocket = socket(FKind.Domain, SOCK_RAW | SOCK_CLOEXEC, FKind.Protocol);
  if (FSocket < 0)
    return false;
  if (FKept) {
    FKept->RawOnly = !FDatagram;
    FKept->IdentKnown = false;
  }

  int On = 1;
  // Without time stamps the round trip falls back to the steady clock.
  setsockopt(FSocket, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  if (FKind.Domain == AF_INET) {
    if (FDatagram)
      return setsockopt(FSocket, SOL_IP, IP_RECVTTL, &On, sizeof(On)) == 0 &&
             setsockopt(FSocket, SOL_IP, IP_RECVERR, &On, sizeof(On)) == 0;
    // Only echo replies and the errors that may refer to a request.
    icmp_filter Filter{};
    Filter.data = ~0u;
    Filter.data &= ~(1u << FKind.EchoReply);
    for (uint8_t Type : FKind.Errors)
      Filter.data &= ~(1u << Type);
    return setsockopt(FSocket, SOL_RAW, ICMP_FILTER, &Filter, sizeof(Filter)) == 0;
  }
  if (FDatagram)
    return setsockopt(FSocket, SOL_IPV6, IPV6_RECVERR, &On, sizeof(On)) == 0;
  icmp6_filter Filter;
  ICMP6_FILTER_SETBLOCKALL(&Filter);
  ICMP6_FILTER_SETPASS(FKind.EchoReply, &Filter);
  for (uint8_t Type : FKind.Errors)
    ICMP6_FILTER_SETPASS(Type, &Filter);
  return setsockopt(FSocket, SOL_ICMPV6, ICMP6_FILTER, &Filter, sizeof(Filter)) == 0;
}

bool TEchoExchange::Send() {
  FSequence = NextSequence.fetch_add(1, std::memory_order_relaxed);
  // A datagram socket puts its own identifier in; a raw one sends ours.
  const bool IdentKnown = FKept && FKept->IdentKnown;
  FIdentifier = IdentKnown ? FKept->Ident : static_cast<uint16_t>(getpid() & 0xffff);

  uint8_t Packet[EchoHeaderSize + sizeof(PingPayload)] = {};
  Packet[0] = FKind.EchoRequest;
  WriteWord(Packet + 4, FIdentifier);
  WriteWord(Packet + 6, FSequence);
  std::memcpy(Packet + EchoHeaderSize, PingPayload, sizeof(PingPayload));
  // The kernel sums ICMPv6 itself, and ICMP on datagram sockets.
  if (FKind.Domain == AF_INET && !FDatagram)
    WriteWord(Packet + 2, Checksum(Packet, sizeof(Packet)));

  sockaddr_storage To{};
  socklen_t ToSize;
  if (FKind.Domain == AF_INET) {
    auto *V4 = reinterpret_cast<sockaddr_in *>(&To);
    V4->sin_family = AF_INET;
    std::memcpy(&V4->sin_addr, FAddress, FAddressSize);
    ToSize = sizeof(sockaddr_in);
  } else {
    auto *V6 = reinterpret_cast<sockaddr_in6 *>(&To);
    V6->sin6_family = AF_INET6;
    std::memcpy(&V6->sin6_addr, FAddress, FAddressSize);
    ToSize = sizeof(sockaddr_in6);
  }

  FSent = TClock::now();
  clock_gettime(CLOCK_REALTIME, &FSentWall);
  if (FReused) {
    // A kept socket may hold the error of an ICMP message that came after
    // an earlier exchange ended, which the send would report (once) instead
    // of sending: cleared here.
    int Error = 0;
    socklen_t ErrorSize = sizeof(Error);
    getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &ErrorSize);
  }
  if (sendto(FSocket, Packet, sizeof(Packet), 0, reinterpret_cast<sockaddr *>(&To), ToSize) !=
      static_cast<ssize_t>(sizeof(Packet))) {
    // No route, a link down, a full queue or a firewall leave the socket
    // fit for the next echo; any other failure is the socket's own.
    switch (errno) {
    case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN: case EHOSTDOWN: case EADDRNOTAVAIL:
    case ENOBUFS: case EAGAIN: case EPERM: case EACCES: case EINTR: case EMSGSIZE:
      break;
    default:
      FBroken = true;
    }
    return false;
  }

  if (IdentKnown)
    return true;
  if (FDatagram) {
    // The identifier the kernel used is the socket's local port.
    sockaddr_storage Local{};
    socklen_t LocalSize = sizeof(Local);
    if (getsockname(FSocket, reinterpret_cast<sockaddr *>(&Local), &LocalSize) != 0)
      return false;
    in_port_t Port = FKind.Domain == AF_INET ? reinterpret_cast<sockaddr_in *>(&Local)->sin_port
                                             : reinterpret_cast<sockaddr_in6 *>(&Local)->sin6_port;
    FIdentifier = ntohs(Port);
  }
  if (FKept) {
    FKept->Ident = FIdentifier;
    FKept->IdentKnown = true;
  }
  return true;
}

TAnswer TEchoExchange::Wait(uint32_t Timeout) {
  const TClock::time_point Deadline = FSent + std::chrono::milliseconds(Timeout);
  for (;;) {
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (Left < 0)
      return TAnswer::None;
    pollfd Poll{FSocket, POLLIN, 0};
    int Ready = poll(&Poll, 1, static_cast<int>(std::min<long long>(Left, INT_MAX)));
    if (Ready < 0 && errno == EINTR)
      continue;
    if (Ready < 0)
      FBroken = true;
    if (Ready <= 0)
      return TAnswer::None;

    if (uint32_t Delay = ReadDelay.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
    TAnswer Answer = TAnswer::None;
    if (Poll.revents & POLLERR) {
      if (FDatagram)
        Answer = ReadDatagram(true);
      // Clears a pending socket error so that the next poll waits again.
      int Error = 0;
      socklen_t ErrorSize = sizeof(Error);
      getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &ErrorSize);
    } else if (Poll.revents & POLLIN) {
      Answer = FDatagram ? ReadDatagram(false) : ReadRaw();
    } else {
      FBroken = true;
      return TAnswer::None; // POLLHUP or POLLNVAL: nothing more will come
    }
    if (Answer != TAnswer::None)
      return Answer;
  }
}

void TEchoExchange::Answered(msghdr &Message) {
  const double Steady = std::chrono::duration<double, std::milli>(TClock::now() - FSent).count();
  FRoundTrip = std::max(Steady, 0.0);
  for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
    if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_TIMESTAMPNS)
      continue;
    timespec Received;
    std::memcpy(&Received, CMSG_DATA(C), sizeof(Received));
    const double Stamped = static_cast<double>(Received.tv_sec - FSentWall.tv_sec) * 1000.0 +
                           static_cast<double>(Received.tv_nsec - FSentWall.tv_nsec) / 1e6;
    // A wall clock set between the send and the answer shows as a time
    // stamp outside the steady clock's span.
    if (Stamped >= 0 && Stamped <= Steady)
      FRoundTrip = Stamped;
  }
}

// True when Echo starts with an echo header of type Type that carries this
// exchange's identifier and sequence number.
bool TEchoExchange::IsOurEcho(const uint8_t *Echo, size_t Size, uint8_t Type) const {
  return Size >= EchoHeaderSize && Echo[0] == Type && ReadWord(Echo + 4) == FIdentifier &&
         ReadWord(Echo + 6) == FSequence;
}

// Reads one message of a datagram socket: an echo reply from the normal
// queue, or from the error queue an ICMP error that the kernel matched to
// this socket and that refers to our request.
TAnswer TEchoExchange::ReadDatagram(bool ErrorQueue) {
  TReceived Packet;
  ssize_t Size = Packet.Receive(FSocket, MSG_DONTWAIT | (ErrorQueue ? MSG_ERRQUEUE : 0));
  if (Size < 0)
    return TAnswer::None;
  uint8_t *Data = Packet.Data;
  sockaddr_storage &From = Packet.From;
  msghdr &Message = Packet.Message;

  int Ttl = 0;
  const sock_extended_err *Error = nullptr;
  for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
    if (C->cmsg_level == SOL_IP && C->cmsg_type == IP_TTL)
      std::memcpy(&Ttl, CMSG_DATA(C), sizeof(Ttl));
    else if ((C->cmsg_level == SOL_IP && C->cmsg_type == IP_RECVERR) ||
             (C->cmsg_level == SOL_IPV6 && C->cmsg_type == IPV6_RECVERR))
      Error = reinterpret_cast<const sock_extended_err *>(CMSG_DATA(C));
  }

  // The sender of a reply, or for an error the request's destination.
  const void *Address =
      FKind.Domain == AF_INET
          ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&From)->sin_addr)
          : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&From)->sin6_addr);
  if (From.ss_family != FKind.Domain || !IsOurAddress(Address))
    return TAnswer::None;

  if (ErrorQueue) {
    // The error queue hands back the request itself.
    if (!Error || !IsOurEcho(Data, static_cast<size_t>(Size), FKind.EchoRequest))
      return TAnswer::None;
    if (Error->ee_origin != SO_EE_ORIGIN_ICMP && Error->ee_origin != SO_EE_ORIGIN_ICMP6)
      return TAnswer::None; // a local error: nothing answered
    Answered(Message);
    FTtl = static_cast<uint32_t>(Ttl);
    return TAnswer::Error;
  }
  if (!IsOurEcho(Data, static_cast<size_t>(Size), FKind.EchoReply))
    return TAnswer::None;
  Answered(Message);
  FTtl = static_cast<uint32_t>(Ttl);
  return TAnswer::Reply;
}

// Reads one packet of a raw socket: IPv4 packets come with their IP header,
// ICMPv6 messages without (the sender is the socket address then).
TAnswer TEchoExchange::ReadRaw() {
  TReceived Packet;
  ssize_t Received = Packet.Receive(FSocket, MSG_DONTWAIT);
  if (Received <= 0)
    return TAnswer::None;
  uint8_t *Data = Packet.Data;
  sockaddr_storage &From = Packet.From;
  msghdr &Message = Packet.Message;
  size_t Size = static_cast<size_t>(Received);

  const uint8_t *Icmp = Data;
  const uint8_t *Source;
  uint32_t Ttl = 0;
  if (FKind.Domain == AF_INET) {
    size_t HeaderSize = (Data[0] & 0x0f) * 4u;
    if (HeaderSize < 20 || Size < HeaderSize + EchoHeaderSize)
      return TAnswer::None;
    Ttl = Data[8];
    Source = Data + 12;
    Icmp = Data + HeaderSize;
    Size -= HeaderSize;
  } else {
    if (From.ss_family != AF_INET6 || Size < EchoHeaderSize)
      return TAnswer::None;
    Source = reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in6 *>(&From)->sin6_addr);
  }

  if (Icmp[0] == FKind.EchoReply) {
    if (!IsOurAddress(Source) || !IsOurEcho(Icmp, Size, FKind.EchoReply))
      return TAnswer::None;
    Answered(Message);
    FTtl = Ttl;
    return TAnswer::Reply;
  }
  if (!IsErrorType(FKind, Icmp[0]))
    return TAnswer::None;

  // An error carries the request's IP header and at least its echo header.
  const uint8_t *Inner = Icmp + EchoHeaderSize;
  size_t InnerSize = Size - EchoHeaderSize;
  size_t InnerHeaderSize;
  const uint8_t *InnerDestination;
  uint8_t InnerProtocol;
  if (FKind.Domain == AF_INET) {
    if (InnerSize < 20)
      return TAnswer::None;
    InnerHeaderSize = (Inner[0] & 0x0f) * 4u;
    InnerProtocol = Inner[9];
    InnerDestination = Inner + 16;
  } else {
    InnerHeaderSize = IPv6HeaderSize;
    if (InnerSize < InnerHeaderSize)
      return TAnswer::None;
    InnerProtocol = Inner[6];
    InnerDestination = Inner + 24;
  }
  if (InnerHeaderSize < 20 || InnerSize < InnerHeaderSize + EchoHeaderSize ||
      InnerProtocol != FKind.Protocol || !IsOurAddress(InnerDestination) ||
      !IsOurEcho(Inner + InnerHeaderSize, InnerSize - InnerHeaderSize, FKind.EchoRequest))
    return TAnswer::None;
  Answered(Message);
  FTtl = Ttl;
  return TAnswer::Error;
}

// One echo to Address; RoundTrip and Ttl are set whenever an answer came.
TAnswer Echo(const TIcmpKind &Kind, const void *Address, size_t AddressSize, uint32_t Timeout,
             double &RoundTrip, uint32_t &Ttl, TEchoSockets::TSocket *Kept = nullptr) {
  try {
    for (bool First = true;; First = false) {
      TEchoExchange Exchange(Kind, Address, AddressSize, Kept);
      if (!Exchange.Open())
        return TAnswer::None;
      if (!Exchange.Send()) {
        // A kept socket that failed goes with the exchange; a new one
        // sends the request instead.
        if (First && Exchange.KeptSocketFailed())
          continue;
        return TAnswer::None;
      }
      TAnswer Answer = Exchange.Wait(Timeout);
      if (Answer != TAnswer::None) {
        RoundTrip = Exchange.RoundTrip();
        Ttl = Exchange.Ttl();
      }
      return Answer;
    }
  } catch (...) {
    return TAnswer::None;
  }
}

// Whole milliseconds, the nearest.
uint32_t WholeMilliseconds(double RoundTrip) {
  return static_cast<uint32_t>(std::min<double>(std::llround(RoundTrip), UINT32_MAX));
}

} // namespace

void SetEchoReadDelay(uint32_t Milliseconds) {
  ReadDelay.store(Milliseconds, std::memory_order_relaxed);
}

bool PingV4Precise(TIPv4Address Address, uint32_t Timeout, double &RoundTrip) {
  uint32_t Ttl = 0;
  return Echo(IcmpV4, &Address, sizeof(Address), Timeout, RoundTrip, Ttl) == TAnswer::Reply;
}

bool PingV6Precise(const TIPv6Address &Address, uint32_t Timeout, double &RoundTrip) {
  uint32_t Ttl = 0;
  return Echo(IcmpV6, Address.data(), Address.size(), Timeout, RoundTrip, Ttl) == TAnswer::Reply;
}

TEchoSockets::~TEchoSockets() {
  for (TSocket *Socket : {&V4, &V6})
    if (Socket->Fd >= 0)
      close(Socket->Fd);
}

bool PingV4Precise(TIPv4Address Address, uint32_t Timeout, double &RoundTrip,
                   TEchoSockets &Sockets) {
  uint32_t Ttl = 0;
  return Echo(IcmpV4, &Address, sizeof(Address), Timeout, RoundTrip, Ttl, &Sockets.V4) ==
         TAnswer::Reply;
}

bool PingV6Precise(const TIPv6Address &Address, uint32_t Timeout, double &RoundTrip,
                   TEchoSockets &Sockets) {
  uint32_t Ttl = 0;
  return Echo(IcmpV6, Address.data(), Address.size(), Timeout, RoundTrip, Ttl, &Sockets.V6) ==
         TAnswer::Reply;
}

bool PingV4Ex(TIPv4Address Address, uint32_t Timeout, uint32_t &RoundTrip, uint32_t &Ttl) {
  double Precise = 0;
  const TAnswer Answer = Echo(IcmpV4, &Address, sizeof(Address), Timeout, Precise, Ttl);
  if (Answer != TAnswer::None)
    RoundTrip = WholeMilliseconds(Precise);
  return Answer == TAnswer::Reply;
}

bool PingV6Ex(const TIPv6Address &Address, uint32_t Timeout, uint32_t &RoundTrip, uint32_t &Ttl) {
  double Precise = 0;
  const TAnswer Answer = Echo(IcmpV6, Address.data(), Address.size(), Timeout, Precise, Ttl);
  if (Answer != TAnswer::None) {
    RoundTrip = WholeMilliseconds(Precise);
    Ttl = 0; // IPv6 reports no hop limit
  }
  return Answer == TAnswer::Reply;
}
