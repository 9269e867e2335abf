#pragma once
// Sets an environment variable for as long as the object lives and puts the
// previous value (or its absence) back afterwards, also when a test fails.
// Child processes started meanwhile inherit the value.

#include <cstdlib>
#include <optional>
#include <string>

class TScopedEnv {
public:
  TScopedEnv(std::string Name, const std::string &Value) : FName(std::move(Name)) {
    if (const char *Old = getenv(FName.c_str()))
      FOld = Old;
    setenv(FName.c_str(), Value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (FOld)
      setenv(FName.c_str(), FOld->c_str(), 1);
    else
      unsetenv(FName.c_str());
  }
  TScopedEnv(const TScopedEnv &) = delete;
  TScopedEnv &operator=(const TScopedEnv &) = delete;

private:
  std::string FName;
  std::optional<std::string> FOld;
};
