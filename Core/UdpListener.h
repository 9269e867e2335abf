#pragma once
// TUdpListener: the datagram listener that carries the service's discovery
// responder. It listens on one UDP port with an IPv4 socket (all addresses,
// or 127.0.0.1 alone) and, when listening on all addresses where the system
// supports IPv6, with an IPv6-only socket besides; one thread of its own
// waits on both and hands every datagram to the read event.

#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/ListenSocket.h"

// The socket a datagram arrived on, and its sender. A reply sent through it
// leaves from the listening port. Valid only during the read event.
struct TUdpBinding {
  int Handle = -1;         // the listening socket, owned by the listener
  int Family = AF_UNSPEC;  // AF_INET or AF_INET6
  sockaddr_storage Peer{}; // the sender's address and port
  socklen_t PeerLength = 0;

  // Sends Data to the sender as one datagram; false when the send failed.
  bool SendToPeer(const std::string &Data) const;
};

class TUdpListener {
public:
  // Runs on the listener's thread, once per datagram, with all its bytes.
  // Whatever it raises is swallowed: the listener carries on.
  using TReadEvent = std::function<void(const std::string &Data, const TUdpBinding &Binding)>;

  explicit TUdpListener(TReadEvent OnRead);
  ~TUdpListener(); // Stop
  TUdpListener(const TUdpListener &) = delete;
  TUdpListener &operator=(const TUdpListener &) = delete;

  // Binds the sockets on Port (127.0.0.1 alone when LoopbackOnly) and starts
  // the thread. Raises EOSError when a socket cannot be bound; nothing
  // listens then.
  void Start(uint16_t Port, bool LoopbackOnly);
  // Wakes the thread, waits for it and closes the sockets. Safe to call
  // when not started, and more than once.
  void Stop();

private:
  void Execute();

  TReadEvent FOnRead;
  std::vector<TUdpBinding> FBindings; // their sockets live in FSockets
  std::vector<TSocket> FSockets;
  TSocket FWakeEvent; // an eventfd that Stop signals
  std::thread FThread;
};
