// TrvCore: installs, removes or runs the monitoring service.
#include <vector>

#include "Core/Install.h"
#include "Core/Main.h"
#include "Core/Service.h"

int main(int argc, char **argv) {
  TServiceCommand Command = ParseServiceCommand(std::vector<std::string>(argv + 1, argv + argc));
  if (Command.Action == TServiceAction::Run)
    return RunService(MakeMainObject<TMainClass>);
  return RunSetupCommand(Command);
}
