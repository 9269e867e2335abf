/*
 * Starts a command server that allows and authenticates POST alone, on a free port stored in Port.
 */
#include "Core/CommandServerStart.h"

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
