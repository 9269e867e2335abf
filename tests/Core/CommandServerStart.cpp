#include "Core/CommandServerStart.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "Core/ListenSocket.h"

uint16_t EphemeralPort() {
  TSocket Socket = OpenListenSocket(SOCK_STREAM, "127.0.0.1", 0, false);
  sockaddr_in Address{};
  socklen_t Length = sizeof(Address);
  getsockname(Socket.Handle(), reinterpret_cast<sockaddr *>(&Address), &Length);
  return ntohs(Address.sin_port);
}

std::unique_ptr<THttpCommandServer> StartCommandServer(uint16_t &Port) {
  return StartOnFreePort(
      [](uint16_t P) {
        auto Server = std::make_unique<THttpCommandServer>(P);
        Server->SetAllowedMethods(hmPost);
        Server->SetAuthMethods(hmPost);
        return Server;
      },
      Port);
}
