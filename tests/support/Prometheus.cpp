/*
 * Runs the prometheus and promtool programs found under TRV_PROMETHEUS_DIR. RunPromtool writes its
 * input to a temporary file and lets a shell redirect it into promtool. TPrometheusServer starts
 * prometheus inside the test's namespace through a shell that appends its output to a log file,
 * then polls the readiness endpoint. Every API call goes through Get, which runs an HTTP client
 * inside the namespace. Query parses the JSON instant-query reply into TPromSample values, and
 * QueryOne repeats a query until exactly one fresh series comes back.
 */
#include "support/Prometheus.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/HttpTestClient.h"

namespace {

// Used both as the server's listen address and as the client's target, so it is reachable only
// from inside that namespace.
const char ApiAddress[] = "127.0.0.1:9090";

// Text as one value of a URL's query.
std::string QueryEscape(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    // Unreserved characters stay as they are, and every other byte becomes %XX: a space gives
    // "%20" and "{" gives "%7B".
    if (isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
      Out += static_cast<char>(C);
    } else {
      char Hex[4];
      // Four bytes hold the '%', two hex digits and the terminating NUL.
      snprintf(Hex, sizeof Hex, "%%%02X", C);
      Out += Hex;
    }
  }
  return Out;
}

// Uses the system clock, not the steady one, because Since is in seconds since 1970; only the
// error message uses it.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

std::string PrometheusProgram() { return std::string(TRV_PROMETHEUS_DIR) + "/prometheus"; }
std::string PromtoolProgram() { return std::string(TRV_PROMETHEUS_DIR) + "/promtool"; }

std::string PrometheusMissingReason() {
  // The first program that is not executable is the one reported.
  for (const std::string &Program : {PrometheusProgram(), PromtoolProgram()})
    if (access(Program.c_str(), X_OK) != 0)
      return Program + " is missing: bash scripts/deps.sh --test unpacks it from Debian's "
                       "prometheus package";
  return {};
}

int RunPromtool(const std::vector<std::string> &Args, const std::string &Input,
                std::string &Output) {
  TTempDir Dir;
  WriteFileBytes(Dir.File("input"), Input);
  // promtool reads what it checks from its standard input.
  std::vector<std::string> Command{"sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" <\"$f\"",
                                   PromtoolProgram(), Dir.File("input")};
  Command.insert(Command.end(), Args.begin(), Args.end());
  return RunCommand(Command, &Output);
}

TPrometheusServer::TPrometheusServer(const TNetNs &Ns, const std::string &Config) : FNs(Ns) {
  if (std::string Why = PrometheusMissingReason(); !Why.empty())
    throw std::runtime_error(Why);
  WriteFileBytes(FDir.File("prometheus.yml"), Config);
  // Through exec, prometheus replaces the shell, so TNetNsProcess tracks and stops the server
  // itself; the log is opened in append mode.
  FProcess = std::make_unique<TNetNsProcess>(
      Ns, std::vector<std::string>{
              "sh", "-c", "log=$1; shift; exec \"$0\" \"$@\" >>\"$log\" 2>&1",
              PrometheusProgram(), FDir.File("log"), "--config.file=" + FDir.File("prometheus.yml"),
              "--storage.tsdb.path=" + FDir.File("data"),
              "--web.listen-address=" + std::string(ApiAddress), "--log.level=warn"});
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Get gives an empty string while nothing answers or the status is not 200, so the loop keeps
  // polling.
  while (Get("/-/ready").find("Ready") == std::string::npos) {
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("Prometheus did not get ready within 30 s: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Stops the server before FDir's destructor removes the folder it writes into.
TPrometheusServer::~TPrometheusServer() { FProcess.reset(); }

std::string TPrometheusServer::Log() const { return ReadFileBytes(FDir.File("log")); }

std::string TPrometheusServer::Get(const std::string &Path) const {
  return FNs.Call([&] {
    THttpTestClient Client(std::string("http://") + ApiAddress);
    THttpTestRequest Request;
    Request.Method = "GET";
    Request.Path = Path;
    Request.Headers.clear();
    THttpTestReply Reply = Client.Send(Request);
    // Any status other than 200 becomes an empty body, which Query reports as no answer.
    return Reply.Status == 200 ? Reply.Body : std::string();
  });
}

std::vector<TPromSample> TPrometheusServer::Query(const std::string &PromQL) const {
  const std::string Body = Get("/api/v1/query?query=" + QueryEscape(PromQL));
  if (Body.empty())
    throw std::runtime_error("Prometheus did not answer the query " + PromQL + ": " + Log());
  const nlohmann::json Reply = nlohmann::json::parse(Body);
  if (Reply.value("status", "") != "success")
    throw std::runtime_error("Prometheus refused the query " + PromQL + ": " + Body);
  std::vector<TPromSample> Samples;
  for (const nlohmann::json &Series : Reply["data"]["result"]) {
    TPromSample Sample;
    for (const auto &[Name, Value] : Series["metric"].items())
      Sample.Labels[Name] = Value.get<std::string>();
    Sample.Time = Series["value"][0].get<double>();
    // Prometheus sends the sample value as a string, such as "1" or "NaN", which stod parses.
    Sample.Value = std::stod(Series["value"][1].get<std::string>());
    Samples.push_back(Sample);
  }
  return Samples;
}

TPromSample TPrometheusServer::QueryOne(const std::string &Selector, double Since, int Seconds,
                                        const std::string &Condition) const {
  // The series while its latest sample is recent enough (and meets the
  // condition).
  char Fresh[64];
  // With Since = 1000.25 this gives ") >= 1000.250"; the selector is filtered by its latest
  // sample's timestamp.
  snprintf(Fresh, sizeof Fresh, ") >= %.3f", Since);
  // Selector up and Condition "== 1" give "(up == 1) and timestamp(up) >= 1000.250".
  const std::string Query = "(" + Selector + " " + Condition + ") and timestamp(" + Selector + Fresh;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  for (;;) {
    std::vector<TPromSample> Samples = TPrometheusServer::Query(Query);
    // Zero series, or more than one, means polling goes on until the deadline.
    if (Samples.size() == 1)
      return Samples[0];
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("Prometheus had no sample of " + Selector + " " + Condition +
                               " since " + std::to_string(WallSeconds() - Since) + " s ago (" +
                               std::to_string(Samples.size()) + " series); " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
