#include "support/EchoResponder.h"

#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <time.h>

namespace {

using std::chrono::milliseconds;

uint16_t InternetChecksum(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2)
    Sum += static_cast<uint32_t>(Data[I] << 8 | Data[I + 1]);
  if (Size % 2)
    Sum += static_cast<uint32_t>(Data[Size - 1] << 8);
  while (Sum >> 16)
    Sum = (Sum & 0xffff) + (Sum >> 16);
  return static_cast<uint16_t>(~Sum);
}

} // namespace

std::vector<double> TEchoResponder::Holds() {
  std::lock_guard<std::mutex> Guard(FHoldsLock);
  return FHolds;
}

TEchoResponder::TEchoResponder(const TNetNs &Ns, bool Answer) : FAnswer(Answer) {
  if (pipe2(FStop, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot create a pipe");
  std::promise<std::string> Started;
  std::future<std::string> Error = Started.get_future();
  FThread = std::thread([this, Name = Ns.Name(), &Started] { Run(Name, Started); });
  if (std::string Why = Error.get(); !Why.empty()) {
    FThread.join();
    throw std::runtime_error("echo responder: " + Why);
  }
}

void TEchoResponder::Settle() {
  std::unique_lock<std::mutex> Guard(FSettleLock);
  const int64_t Asked = ++FSettleAsked;
  if (write(FStop[1], "s", 1) != 1)
    return; // the thread has ended
  FSettled.wait(Guard, [&] { return FSettleDone >= Asked; });
}

TEchoResponder::~TEchoResponder() {
  if (write(FStop[1], "x", 1) != 1) {
    // The thread then ends with the process.
  }
  FThread.join();
  close(FStop[0]);
  close(FStop[1]);
}

void TEchoResponder::Run(const std::string &Name, std::promise<std::string> &Started) {
  int V4 = -1, V6 = -1;
  {
    // The network namespace of this thread only: sockets opened below
    // belong to the peer's namespace.
    int Fd = open(("/var/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
    bool Entered = Fd >= 0 && setns(Fd, CLONE_NEWNET) == 0;
    if (Fd >= 0)
      close(Fd);
    if (Entered) {
      V4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      V6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    }
    if (V4 < 0 || V6 < 0) {
      std::string Why = std::string("cannot listen in ") + Name + ": " + strerror(errno);
      if (V4 >= 0)
        close(V4);
      Started.set_value(Why);
      return;
    }
    icmp6_filter Filter;
    ICMP6_FILTER_SETBLOCKALL(&Filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &Filter);
    setsockopt(V6, IPPROTO_ICMPV6, ICMP6_FILTER, &Filter, sizeof(Filter));
    Started.set_value("");
  }
  int On = 1;
  setsockopt(V4, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  setsockopt(V6, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  pollfd Fds[3] = {{FStop[0], POLLIN, 0}, {V4, POLLIN, 0}, {V6, POLLIN, 0}};
  uint8_t Packet[2048];
  timespec Arrived{};
  // The sender, the bytes and the kernel's receive time of one request.
  auto Receive = [&](int Socket, sockaddr_storage &From, socklen_t &FromSize) {
    alignas(cmsghdr) uint8_t Control[256];
    iovec Vector{Packet, sizeof(Packet)};
    msghdr Message{.msg_name = &From,
                   .msg_namelen = sizeof(From),
                   .msg_iov = &Vector,
                   .msg_iovlen = 1,
                   .msg_control = Control,
                   .msg_controllen = sizeof(Control),
                   .msg_flags = 0};
    ssize_t Size = recvmsg(Socket, &Message, MSG_DONTWAIT);
    FromSize = Message.msg_namelen;
    clock_gettime(CLOCK_REALTIME, &Arrived);
    for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C))
      if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_TIMESTAMPNS)
        std::memcpy(&Arrived, CMSG_DATA(C), sizeof(Arrived));
    return Size;
  };
  // Sends the answer after the delay and notes how long the request was held.
  auto Answer = [&](int Socket, const void *Data, size_t Size, const sockaddr_storage &To,
                    socklen_t ToSize) {
    std::this_thread::sleep_for(milliseconds(DelayMs.load()));
    timespec Sent;
    clock_gettime(CLOCK_REALTIME, &Sent);
    // Noted before the answer leaves: a sender that has its answer finds
    // the note already there.
    {
      std::lock_guard<std::mutex> Guard(FHoldsLock);
      FHolds.push_back(static_cast<double>(Sent.tv_sec - Arrived.tv_sec) * 1000.0 +
                       static_cast<double>(Sent.tv_nsec - Arrived.tv_nsec) / 1e6);
    }
    sendto(Socket, Data, Size, 0, reinterpret_cast<const sockaddr *>(&To), ToSize);
  };
  // Notes the sequence number of an echo header.
  auto Counted = [&](const uint8_t *Echo) {
    const int Sequence = Echo[6] << 8 | Echo[7];
    if (Sequence > HighestSequence)
      HighestSequence = Sequence;
  };
  // Each takes one packet of its socket, if one waits; false when none did.
  auto HandleV4 = [&] {
    sockaddr_storage From{};
    socklen_t FromSize = 0;
    ssize_t Size = Receive(V4, From, FromSize);
    // The IPv4 header comes first; an echo request is type 8.
    size_t Header = Size > 0 ? (Packet[0] & 0x0f) * 4u : 0;
    if (Size > 0 && static_cast<size_t>(Size) >= Header + 8 && Packet[Header] == 8) {
      uint8_t *Icmp = Packet + Header;
      Counted(Icmp);
      ++RequestsV4;
      if (FAnswer) {
        size_t IcmpSize = static_cast<size_t>(Size) - Header;
        Icmp[0] = 0; // echo reply
        Icmp[2] = Icmp[3] = 0;
        uint16_t Sum = InternetChecksum(Icmp, IcmpSize);
        Icmp[2] = static_cast<uint8_t>(Sum >> 8);
        Icmp[3] = static_cast<uint8_t>(Sum);
        Answer(V4, Icmp, IcmpSize, From, FromSize);
      }
    }
    return Size >= 0;
  };
  auto HandleV6 = [&] {
    sockaddr_storage From{};
    socklen_t FromSize = 0;
    ssize_t Size = Receive(V6, From, FromSize);
    if (Size >= 8 && Packet[0] == ICMP6_ECHO_REQUEST) {
      Counted(Packet);
      ++RequestsV6;
      if (FAnswer && AnswerV6) {
        Packet[0] = ICMP6_ECHO_REPLY; // the kernel fills in the checksum
        Packet[2] = Packet[3] = 0;
        Answer(V6, Packet, static_cast<size_t>(Size), From, FromSize);
      }
    }
    return Size >= 0;
  };
  for (;;) {
    if (poll(Fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (Fds[0].revents & POLLIN) {
      char Command = 0;
      if (read(FStop[0], &Command, 1) != 1 || Command == 'x')
        break;
      // Settling: everything queued now is counted before the answer.
      while (HandleV4() || HandleV6()) {
      }
      std::lock_guard<std::mutex> Guard(FSettleLock);
      FSettleDone = FSettleAsked;
      FSettled.notify_all();
      continue;
    }
    if (Fds[1].revents & POLLIN)
      HandleV4();
    if (Fds[2].revents & POLLIN)
      HandleV6();
  }
  // Nobody waits for a settling that can no longer come.
  {
    std::lock_guard<std::mutex> Guard(FSettleLock);
    FSettleDone = INT64_MAX;
    FSettled.notify_all();
  }
  close(V4);
  close(V6);
}
