#pragma once
// Consoles under load: a number of clients, each on its own thread with one
// keep-alive connection, send the commands a console sends while it watches
// a device (session set-up, status, the period's summary and rows, the alert
// rules) one after another, with a pause of their own between two, and check
// every reply: HTTP 200, a command document that names the command sent,
// status "1", and the elements the command answers with.
//
// Call curl_global_init once per process before the first object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/XMLWriter.h"

struct THttpTestReply;

// A console's request document for Command; Payload, where given, writes
// the request's elements.
std::string CommandRequest(TXMLCommand Command,
                           const std::function<void(TCommandWriter &)> &Payload = nullptr);
// The same with the period elements "date-lo" and "date-hi".
std::string PeriodRequest(TXMLCommand Command, TDateTime DateLo, TDateTime DateHi);
// The commands a console's client cycles through while it watches a
// device, in order: one request in five asks for a month's rows
// (XmlGetPeriodData).
const std::vector<TXMLCommand> &ConsoleCommandMix();
// The request a console sends for Command: the period commands ask for the
// last 30 days, today included.
std::string ConsoleRequest(TXMLCommand Command);
// A reply in short: "<HTTP status> <error>" when it is not 200, else
// "200 <status value> <status message>"; "200 unreadable: ..." for a body
// that is no command document.
std::string ReplyOutcome(const THttpTestReply &Reply);

struct TCommandLoadFigures {
  int64_t Requests = 0;
  // Replies that failed a check, or requests that got no reply.
  int64_t Failures = 0;
  std::string FirstFailure;                  // what the first failure was
  std::map<std::string, int64_t> PerCommand; // requests by command name
  int64_t Connects = 0;                      // connections the clients opened
  double Seconds = 0;                        // from Start to Stop
  // Latency of a whole exchange in ms: median, 99th percentile, largest.
  double P50Ms = 0, P99Ms = 0, MaxMs = 0;
};

class TCommandLoad {
public:
  // Url: "http://host:port"; Credentials: "user:password" (Basic).
  TCommandLoad(std::string Url, std::string Credentials, int Clients, int PauseMs);
  ~TCommandLoad(); // Stop
  TCommandLoad(const TCommandLoad &) = delete;
  TCommandLoad &operator=(const TCommandLoad &) = delete;

  void Start();
  // Lets every client finish its exchange and joins them.
  void Stop();
  // Requests answered so far; any thread.
  int64_t Requests() const { return FRequests.load(); }
  // After Stop.
  TCommandLoadFigures Figures() const;

private:
  struct TClientFigures {
    std::vector<double> LatenciesMs;
    std::map<std::string, int64_t> PerCommand;
    int64_t Failures = 0;
    int64_t Connects = 0;
    std::string FirstFailure;
  };
  void RunClient(int Index, TClientFigures &Figures);

  std::string FUrl, FCredentials;
  int FClients, FPauseMs;
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FRequests{0};
  std::vector<TClientFigures> FFigures;
  std::vector<std::thread> FThreads;
  std::chrono::steady_clock::time_point FStart, FEnd;
};
