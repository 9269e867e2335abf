#pragma once
// An xdg-open of the test's own, first on the PATH while the object lives:
// it appends each address it is given to a log, waits Seconds and ends with
// ExitCode, the way a desktop's opener waits for a browser or fails.

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class TFakeOpener {
public:
  TFakeOpener(int Seconds, int ExitCode) {
    const std::string Script = FDir.File("xdg-open");
    WriteFileBytes(Script, "#!/bin/sh\necho \"$1\" >> '" + FDir.File("log") + "'\nsleep " +
                               std::to_string(Seconds) + "\nexit " + std::to_string(ExitCode) +
                               "\n");
    std::filesystem::permissions(Script, std::filesystem::perms::owner_all);
    FPath = std::make_unique<TScopedEnv>("PATH", FDir.Path() + ":/usr/bin:/bin");
  }
  // The addresses given so far, in order.
  std::vector<std::string> Urls() const {
    std::vector<std::string> Lines;
    std::istringstream In(ReadFileBytes(FDir.File("log")));
    for (std::string Line; std::getline(In, Line);)
      Lines.push_back(Line);
    return Lines;
  }

private:
  TTempDir FDir;
  std::unique_ptr<TScopedEnv> FPath;
};
