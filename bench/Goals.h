#pragma once
// The goals a benchmark holds itself to. Each goal gives one verdict line on
// standard output, which bench/run collects into its table:
//   goal <what>: met
//   goal <what>: NOT met
// and a benchmark that missed a goal ends with a failure status
// (TBenchGoals::ExitStatus), so that whoever runs it sees it too.
//
// bench/run --quick sets TRV_BENCH_QUICK (BenchQuick): a benchmark then runs
// fewer rounds and shorter ones, and says so in its first line.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

class TBenchGoals {
public:
  // Prints the verdict of one goal; What is a printf format and its
  // arguments, saying the goal and the figure it was held to. Gives Met.
  __attribute__((format(printf, 3, 4))) bool Check(bool Met, const char *What, ...) {
    std::printf("goal ");
    va_list Arguments;
    va_start(Arguments, What);
    std::vprintf(What, Arguments);
    va_end(Arguments);
    std::printf(": %s\n", Met ? "met" : "NOT met");
    std::fflush(stdout);
    if (!Met)
      ++FMissed;
    return Met;
  }

  int Missed() const { return FMissed; }
  // Status when it tells a failure of its own, else 1 when a goal was
  // missed, else 0.
  int ExitStatus(int Status = 0) const { return Status != 0 ? Status : FMissed > 0 ? 1 : 0; }

private:
  int FMissed = 0;
};

// True in bench/run's quick mode (TRV_BENCH_QUICK set to anything but "0").
inline bool BenchQuick() {
  const char *Value = std::getenv("TRV_BENCH_QUICK");
  return Value != nullptr && *Value != '\0' && std::string(Value) != "0";
}
