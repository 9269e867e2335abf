#pragma once
// A real Prometheus server of a test's own, and promtool: the programs of
// Debian's prometheus package, which scripts/deps.sh --test unpacks into
// TRV_PROMETHEUS_DIR (no daemon of the system's). The server runs inside a
// network namespace that the test made, with its storage in a temporary
// folder and its API on 127.0.0.1:9090 of that namespace, so that it
// scrapes only the test's own targets there; the object stops it and
// removes its files, also when a test fails. One thread uses an object.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/NetNs.h"
#include "support/TempDir.h"

// The programs' paths.
std::string PrometheusProgram();
std::string PromtoolProgram();
// Empty when both programs are there; otherwise what is missing and how to
// get it.
std::string PrometheusMissingReason();

// Runs promtool with Args, Input on its standard input; its exit status,
// and its standard output and error in Output.
int RunPromtool(const std::vector<std::string> &Args, const std::string &Input,
                std::string &Output);

// One series of an instant query's result.
struct TPromSample {
  std::map<std::string, std::string> Labels; // "__name__" among them
  double Time = 0;                           // of the query's evaluation, seconds since 1970
  double Value = 0;
};

class TPrometheusServer {
public:
  // Starts the server in Ns with the configuration Config (the text of a
  // prometheus.yml) and waits until it says it is ready (at most 30 s);
  // throws std::runtime_error with its log otherwise.
  TPrometheusServer(const TNetNs &Ns, const std::string &Config);
  ~TPrometheusServer();
  TPrometheusServer(const TPrometheusServer &) = delete;
  TPrometheusServer &operator=(const TPrometheusServer &) = delete;

  // The series of the instant query PromQL, evaluated now; throws
  // std::runtime_error when the server does not answer it.
  std::vector<TPromSample> Query(const std::string &PromQL) const;
  // The one series that the selector Selector gives, once its latest
  // sample was scraped at or after Since (seconds since 1970) and its value
  // meets Condition (PromQL's, "== 1"; empty: any), waiting for that at
  // most Seconds; throws std::runtime_error when none comes.
  TPromSample QueryOne(const std::string &Selector, double Since, int Seconds,
                       const std::string &Condition = "") const;
  // What the server has logged.
  std::string Log() const;

private:
  // The body of a GET of Path from the server's API, from inside its
  // namespace; empty when nothing answered.
  std::string Get(const std::string &Path) const;

  const TNetNs &FNs;
  TTempDir FDir;
  std::unique_ptr<TNetNsProcess> FProcess;
};
