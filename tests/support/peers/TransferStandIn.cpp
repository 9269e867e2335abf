// A stand-in transfer process for tests: started by the service's transfer
// code (SetTransferProgram) with the same command line and descriptors as
// its own child, it sends what $TRV_STAND_IN_LIE says instead of a
// transfer's reports, through the service's own framing:
//   frame:<JSON>  that value as one message, then it ends with 0;
//   none          no message at all, then it ends with 0;
//   nested:<N>    one message of N arrays, each inside the one before;
//   huge-prefix   a length of 4 GB, then 400 MB of zeros, then it ends;
//   garbage       a frame of 8 bytes that are no CBOR;
//   chatter       beats (what a live child sends) and nothing else, for ever;
//   silent        nothing, holding its end open;
//   linger        closes its end of the connection and stays.
// It writes its process id to $TRV_STAND_IN_PID_FILE when that is set. It
// never lives longer than two minutes, whatever happens to the service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/TransferFrame.h"

namespace {

void Send(const std::string &Bytes) {
  if (!WriteAll(STDOUT_FILENO, Bytes, false))
    _exit(3);
}

[[noreturn]] void Stay() {
  for (;;)
    pause();
}

} // namespace

int main(int argc, char **argv) {
  alarm(120);
  if (argc < 3 || strcmp(argv[1], "--trv-transfer") != 0) {
    fprintf(stderr, "usage: %s --trv-transfer <kind> ...\n", argv[0]);
    return 2;
  }
  if (const char *PidFile = getenv("TRV_STAND_IN_PID_FILE"))
    std::ofstream(PidFile) << getpid() << "\n";
  const char *Env = getenv("TRV_STAND_IN_LIE");
  const std::string Lie = Env ? Env : "none";
  if (Lie.rfind("frame:", 0) == 0) {
    Send(FrameMessage(nlohmann::json::parse(Lie.substr(6))));
  } else if (Lie.rfind("nested:", 0) == 0) {
    const long Depth = atol(Lie.c_str() + 7);
    // 0x81: an array of one element; the innermost holds the integer 0.
    std::string Cbor(static_cast<size_t>(Depth), '\x81');
    Cbor += '\0';
    const uint32_t Length = static_cast<uint32_t>(Cbor.size());
    Send(std::string(reinterpret_cast<const char *>(&Length), sizeof Length) + Cbor);
  } else if (Lie == "huge-prefix") {
    Send(std::string(4, '\xff'));
    const std::string Zeros(1 << 20, '\0');
    for (int I = 0; I < 400; ++I)
      Send(Zeros);
  } else if (Lie == "garbage") {
    const uint32_t Length = 8;
    Send(std::string(reinterpret_cast<const char *>(&Length), sizeof Length) +
         std::string(8, '\xff'));
  } else if (Lie == "chatter") {
    for (;;) {
      Send(FrameBeat());
      usleep(200000);
    }
  } else if (Lie == "silent") {
    Stay();
  } else if (Lie == "linger") {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    Stay();
  } else if (Lie != "none") {
    fprintf(stderr, "unknown lie %s\n", Lie.c_str());
    return 2;
  }
  return 0;
}
