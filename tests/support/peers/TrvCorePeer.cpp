// A stand-in for TrvCore in tests: the program's own command line, install
// switches and foreground run, around a stand-in main object that only says
// on stdout when it is created and freed. $TRV_PEER_START_ERROR makes its
// creation fail with that text. It needs no part of the service beyond the
// host, so the install flow and the stop signals can be tried as separate
// processes, the way the program runs them.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Common/SysUtils.h"
#include "Core/Install.h"
#include "Core/Service.h"

namespace {

class TStandInMain {
public:
  TStandInMain() {
    if (const char *Error = getenv("TRV_PEER_START_ERROR"))
      throw Exception(Error);
    printf("main object created\n");
    fflush(stdout);
  }
  ~TStandInMain() {
    printf("main object freed\n");
    fflush(stdout);
  }
};

} // namespace

int main(int argc, char **argv) {
  TServiceCommand Command = ParseServiceCommand(std::vector<std::string>(argv + 1, argv + argc));
  if (Command.Action == TServiceAction::Run)
    return RunService(MakeMainObject<TStandInMain>);
  return RunSetupCommand(Command);
}
