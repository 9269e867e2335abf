#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <strings.h>

TPeerAnswer HttpAnswer(int Status, const std::string &Reason, const std::string &Body) {
  return {"HTTP/1.1 " + std::to_string(Status) + " " + Reason +
              "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(Body.size()) + "\r\n\r\n" + Body,
          false};
}

TLoopbackPeer::TLoopbackPeer(TAnswerFunction Answer) : FAnswer(std::move(Answer)) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FStop = eventfd(0, EFD_CLOEXEC);
  // The zero port left by value-initialisation makes bind pick a free port, which getsockname then
  // reads back.
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  if (FListen < 0 || FStop < 0 || bind(FListen, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
      listen(FListen, 16) != 0 ||
      getsockname(FListen, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
    throw std::runtime_error("loopback peer: cannot listen");
  FPort = ntohs(Address.sin_port);
  FThread = std::thread(&TLoopbackPeer::Run, this);
}

TLoopbackPeer::~TLoopbackPeer() {
  const uint64_t One = 1;
  // The eventfd is never read, so once written it stays readable and every later poll in Run or
  // SendForEver sees the stop.
  if (write(FStop, &One, sizeof(One)) < 0) {
  }
  // Joining before closing keeps the thread from polling descriptors that are already closed.
  FThread.join();
  close(FListen);
  close(FStop);
}

std::vector<TPeerRequest> TLoopbackPeer::Requests() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FRequests;
}

int TLoopbackPeer::RequestCount() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return static_cast<int>(FRequests.size());
}

namespace {

// The Content-Length of a request head; 0 without one.
size_t ContentLength(const std::string &Head) {
  size_t Pos = 0;
  // Each match starts just after a CR LF, so the request line is never taken for a header;
  // "Content-Length:" is 15 characters, and stoul skips the space after it:
  // "...\r\nContent-Length: 5" gives 5.
  while ((Pos = Head.find("\r\n", Pos)) != std::string::npos) {
    Pos += 2;
    if (strncasecmp(Head.c_str() + Pos, "Content-Length:", 15) == 0)
      return std::stoul(Head.substr(Pos + 15));
  }
  return 0;
}

} // namespace

void TLoopbackPeer::Run() {
  struct TConnection {
    int Number;
    std::string Buffer;
  };
  std::map<int, TConnection> Connections;
  for (;;) {
    // Rebuilt on every round because connections come and go; index 0 is the stop signal, 1 the
    // listener, and connections start at 2.
    std::vector<pollfd> Fds{{FStop, POLLIN, 0}, {FListen, POLLIN, 0}};
    for (auto &[Fd, Connection] : Connections)
      Fds.push_back({Fd, POLLIN, 0});
    if (poll(Fds.data(), Fds.size(), -1) < 0)
      continue;
    if (Fds[0].revents)
      break;
    if (Fds[1].revents & POLLIN) {
      int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd >= 0)
        Connections[Fd] = {++FAccepted, {}};
    }
    // Iterates the Fds snapshot, so erasing from Connections does not disturb the loop.
    for (size_t I = 2; I < Fds.size(); ++I) {
      if (!Fds[I].revents)
        continue;
      const int Fd = Fds[I].fd;
      TConnection &Connection = Connections[Fd];
      char Chunk[4096];
      ssize_t Got = recv(Fd, Chunk, sizeof(Chunk), 0);
      // Zero bytes means the client closed its end.
      if (Got <= 0) {
        ++FClosedByClient;
        close(Fd);
        Connections.erase(Fd);
        continue;
      }
      Connection.Buffer.append(Chunk, Got);
      // One chunk may finish several requests, so requests are cut out until none is complete.
      for (;;) {
        const size_t HeadEnd = Connection.Buffer.find("\r\n\r\n");
        if (HeadEnd == std::string::npos)
          break;
        const std::string Head = Connection.Buffer.substr(0, HeadEnd);
        const size_t BodyLength = ContentLength(Head);
        // A head ending at offset 40 with a 5-byte body needs 49 buffered bytes.
        if (Connection.Buffer.size() < HeadEnd + 4 + BodyLength)
          break;
        TPeerRequest Request{Head, Connection.Buffer.substr(HeadEnd + 4, BodyLength),
                             Connection.Number};
        Connection.Buffer.erase(0, HeadEnd + 4 + BodyLength);
        {
          std::lock_guard<std::mutex> Guard(FLock);
          FRequests.push_back(Request);
        }
        const TPeerAnswer Answer = FAnswer(Request);
        if (!Answer.Bytes.empty() && send(Fd, Answer.Bytes.data(), Answer.Bytes.size(), MSG_NOSIGNAL) < 0) {
        }
        // False means the peer is stopping, so both loops are left.
        if (!Answer.Filler.empty() && !SendForEver(Fd, Answer.Filler))
          goto Stopped;
        if (Answer.Close || !Answer.Filler.empty()) {
          close(Fd);
          Connections.erase(Fd);
          // Connection refers to the erased entry, so the loop must stop here.
          break;
        }
      }
    }
  }
Stopped:
  for (auto &[Fd, Connection] : Connections)
    close(Fd);
}

bool TLoopbackPeer::SendForEver(int Fd, const std::string &Filler) {
  for (;;) {
    pollfd Fds[] = {{FStop, POLLIN, 0}, {Fd, POLLOUT, 0}};
    if (poll(Fds, 2, -1) < 0)
      continue;
    if (Fds[0].revents)
      return false; // the peer is being destroyed
    if (send(Fd, Filler.data(), Filler.size(), MSG_NOSIGNAL) < 0)
      return true; // the client went
  }
}
