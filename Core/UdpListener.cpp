/*
 * Runs the discovery listener's sockets and its one reading thread. Start opens the sockets and a
 * wake eventfd, records each socket with its family in FBindings and starts Execute. Stop signals
 * the eventfd, joins the thread and closes everything. Execute polls every socket plus the
 * eventfd, reads one datagram per ready socket into a buffer that fits any datagram, and hands it
 * to the read event with a copy of the binding that holds the sender. SendToPeer replies through
 * that socket.
 */
#include "Core/UdpListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Common/SysUtils.h"

bool TUdpBinding::SendToPeer(const std::string &Data) const {
  ssize_t Sent = sendto(Handle, Data.data(), Data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&Peer), PeerLength);
  // A short count is reported as a failure, like an error.
  return Sent == static_cast<ssize_t>(Data.size());
}

TUdpListener::TUdpListener(TReadEvent OnRead) : FOnRead(std::move(OnRead)) {}

TUdpListener::~TUdpListener() { Stop(); }

void TUdpListener::Start(uint16_t Port, bool LoopbackOnly) {
  Stop();
  std::vector<TSocket> Sockets;
  Sockets.push_back(OpenListenSocket(SOCK_DGRAM, LoopbackOnly ? "127.0.0.1" : "0.0.0.0", Port,
                                     /*V6Only=*/true));
  if (!LoopbackOnly && SystemSupportsIPv6())
    Sockets.push_back(OpenListenSocket(SOCK_DGRAM, "::", Port, /*V6Only=*/true));
  TSocket WakeEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!WakeEvent.Valid())
    throw EOSError(Format("Could not create the discovery listener's wake event: %s",
                          SysErrorMessage(errno).c_str()));

  FBindings.clear();
  for (size_t I = 0; I < Sockets.size(); ++I) {
    TUdpBinding Binding;
    Binding.Handle = Sockets[I].Handle();
    // Index 0 is the IPv4 socket pushed first; a second socket is IPv6.
    Binding.Family = I == 0 ? AF_INET : AF_INET6;
    FBindings.push_back(Binding);
  }
  FSockets = std::move(Sockets);
  FWakeEvent = std::move(WakeEvent);
  FThread = std::thread(&TUdpListener::Execute, this);
}

void TUdpListener::Stop() {
  if (FThread.joinable()) {
    // Any nonzero count makes the eventfd readable, which ends Execute's wait.
    uint64_t One = 1;
    (void)!write(FWakeEvent.Handle(), &One, sizeof(One));
    FThread.join();
  }
  FBindings.clear();
  FSockets.clear();
  FWakeEvent.Close();
}

void TUdpListener::Execute() {
  std::vector<pollfd> Polled;
  for (const TUdpBinding &Binding : FBindings)
    Polled.push_back({Binding.Handle, POLLIN, 0});
  Polled.push_back({FWakeEvent.Handle(), POLLIN, 0});
  // Room for the largest datagram, so that every datagram is seen whole.
  std::string Buffer(65536, '\0');

  for (;;) {
    if (poll(Polled.data(), Polled.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The wake event is checked before the sockets, so datagrams still waiting when Stop signals
    // go unread.
    if (Polled.back().revents != 0)
      return;
    for (size_t I = 0; I < FBindings.size(); ++I) {
      if (Polled[I].revents == 0)
        continue;
      // Each datagram gets its own copy, so the read event sees only this sender.
      TUdpBinding Binding = FBindings[I];
      Binding.PeerLength = sizeof(Binding.Peer);
      ssize_t Length = recvfrom(Binding.Handle, Buffer.data(), Buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr *>(&Binding.Peer), &Binding.PeerLength);
      if (Length < 0)
        continue; // nothing there after all, or a pending error report: carry on
      try {
        FOnRead(Buffer.substr(0, static_cast<size_t>(Length)), Binding);
      } catch (...) {
        // A datagram that cannot be answered gets no answer.
      }
    }
  }
}
