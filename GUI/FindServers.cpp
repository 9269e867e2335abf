#include "GUI/FindServers.h"

#include "GUI/ReplyValues.h"

#include "Common/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

#include <QSet>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr uint16_t DiscoveryPort = 8703;
constexpr const char Request[] = "Tarvole";
constexpr int ReplyWindowMs = 500;

[[noreturn]] void RaiseDiscoveryError(int Error) {
  throw EOSError("Cannot find services: " + SysErrorMessage(Error));
}

// An answer as 7-bit ASCII text, each byte outside the printable range
// "?", cut to a cell's length (ShownText).
QString AsciiText(const char *Bytes, size_t Size) {
  std::string Text(Bytes, Size);
  for (char &C : Text)
    if (static_cast<unsigned char>(C) < 32 || static_cast<unsigned char>(C) > 126)
      C = '?';
  return QString::fromStdString(ShownText(Text, CellTextLength));
}

struct TIfAddrsDeleter {
  void operator()(ifaddrs *List) const { freeifaddrs(List); }
};

// Where the request goes, in host byte order: the limited broadcast
// address first, then the broadcast address of each IPv4 interface that is
// up and has one, each once.
std::vector<uint32_t> BroadcastAddresses() {
  std::vector<uint32_t> Result{INADDR_BROADCAST};
  ifaddrs *First = nullptr;
  if (getifaddrs(&First) != 0)
    return Result; // the limited broadcast alone, as where no list can be had
  const std::unique_ptr<ifaddrs, TIfAddrsDeleter> List(First);
  std::set<uint32_t> Seen(Result.begin(), Result.end());
  for (const ifaddrs *I = First; I != nullptr; I = I->ifa_next) {
    if (I->ifa_addr == nullptr || I->ifa_addr->sa_family != AF_INET ||
        I->ifa_broadaddr == nullptr ||
        (I->ifa_flags & (IFF_UP | IFF_BROADCAST)) != (IFF_UP | IFF_BROADCAST))
      continue;
    const uint32_t Broadcast =
        ntohl(reinterpret_cast<const sockaddr_in *>(I->ifa_broadaddr)->sin_addr.s_addr);
    if (Broadcast != 0 && Seen.insert(Broadcast).second)
      Result.push_back(Broadcast);
  }
  return Result;
}

// Sends the request to every broadcast address; raises the first failure
// when it reached none of them.
void SendRequest(int Socket) {
  int FirstError = 0;
  bool Sent = false;
  for (const uint32_t Address : BroadcastAddresses()) {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(DiscoveryPort);
    To.sin_addr.s_addr = htonl(Address);
    if (sendto(Socket, Request, sizeof Request - 1, 0, reinterpret_cast<const sockaddr *>(&To),
               sizeof To) >= 0)
      Sent = true;
    else if (FirstError == 0)
      FirstError = errno;
  }
  if (!Sent)
    RaiseDiscoveryError(FirstError);
}

} // namespace

std::vector<TFoundServer> FindServers(const QStringList &Known) {
  TUniqueFd Socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    RaiseDiscoveryError(errno);
  const int On = 1;
  if (setsockopt(Socket.Get(), SOL_SOCKET, SO_BROADCAST, &On, sizeof On) != 0)
    RaiseDiscoveryError(errno);
  SendRequest(Socket.Get());

  // The names listed or found so far, case-folded: each answer is looked up
  // at once, however many come.
  QSet<QString> Listed;
  for (const QString &Name : Known)
    Listed.insert(Name.toCaseFolded());
  const size_t Room = static_cast<size_t>(std::max<qsizetype>(0, MaxFoundServers - Known.size()));
  std::vector<TFoundServer> Found;
  const auto Start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(ReplyWindowMs)) {
    pollfd Wait{Socket.Get(), POLLIN, 0};
    const int Ready = poll(&Wait, 1, ReplyWindowMs);
    if (Ready <= 0)
      continue; // nothing within the wait, or interrupted: the clock decides
    char Answer[2048];
    sockaddr_in From{};
    socklen_t FromLength = sizeof From;
    const ssize_t Size = recvfrom(Socket.Get(), Answer, sizeof Answer, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&From), &FromLength);
    if (Size <= 0 || Found.size() >= Room)
      continue; // an empty datagram, an error that a later one may not have, or one too many
    const QString Name = AsciiText(Answer, static_cast<size_t>(Size));
    if (Name.isEmpty() || Listed.contains(Name.toCaseFolded()))
      continue;
    Listed.insert(Name.toCaseFolded());
    char Address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &From.sin_addr, Address, sizeof Address);
    Found.push_back({Name, Address});
  }
  return Found;
}
