#pragma once
// A command server as the service configures it (POST alone, with
// credentials) on a loopback port that was free a moment ago.

#include <cstdint>
#include <memory>

#include "Core/CommandServer.h"
#include "support/Sockets.h"

// Starts the server that Make(Port) builds on a free loopback port and
// sets Port to it.
template <class TMake>
auto StartOnFreePort(const TMake &Make, uint16_t &Port) -> decltype(Make(Port)) {
  for (int Attempt = 1;; ++Attempt) {
    Port = EphemeralPort();
    auto Server = Make(Port);
    try {
      Server->Start();
      return Server;
    } catch (const EOSError &) {
      if (Attempt == 20)
        throw;
    }
  }
}

// The service's command server, started; Port is set to its port.
std::unique_ptr<THttpCommandServer> StartCommandServer(uint16_t &Port);
