#pragma once
// THttpCommandServer: the service's command server. It is the HTTP server of
// Core/HttpServer.h admitting POST alone, with credentials (the fixed user
// "rulka" and the password of the settings); each POST body is one XML
// command document (Common/Streaming.h), and the reply document goes back
// as the HTTP reply's body.
//
// Commands and their payloads, all elements children of "root":
//
//   XmlSessionSetup  -> version, nodename, settings{speed, uptime, ping, interval}
//   XmlSetSettings   password, speed, uptime, ping, interval ->
//   XmlGetPeriodInfo date-lo, date-hi -> speed{...}, ping{...}, downtime{duration}
//   XmlGetPeriodData date-lo, date-hi -> speed{item*}, ping{item*}, downtime{item*}
//   XmlGetAlerts     -> json
//   XmlSetAlerts     json ->
//   XmlTestAlert     json -> success, message
//   XmlGetStatus     -> speed{state, next} (empty while speed tests are off)
//   XmlRunTest, XmlReset
//
// SetAlerts and TestAlert refuse a rule whose type is none of the four,
// whose program name holds a control character, or whose mail target holds
// one or, with its mail action on, is no list of mail addresses
// (ParseMailTarget); nothing is stored or run then. SetSettings stores the
// password exactly as sent (blanks too; an empty element is no password)
// and refuses one longer than MaxPasswordLength characters, changing
// nothing.
//
// A handler's error becomes a reply with status "0" and the error's
// message, in which what XML cannot carry (a control character or bytes
// that are not UTF-8, repeated from the request) is replaced by "?"; a name
// the server does not handle is answered "XmlInvalidCommand" with
// "Unimplemented command". A reply that cannot be written (a text of its
// payload that XML cannot carry) is answered with status "0", the writer's
// error as the message and no payload. A body that is no command document
// never reaches a handler: the HTTP layer answers 500 with the parse error.
//
// Threads: handlers run on the HTTP connection threads, several at a time.
// Locks, each taken by the handler that needs it and released on every
// path: the settings lock (credential check, SessionSetup, SetSettings,
// GetStatus, RunTest, the metrics page), the database lock (period queries,
// ResetData, the metrics page after the settings lock is released, and
// inside SetSettings and SetAlerts), the alert list's lock (GetAlerts,
// SetAlerts). The period queries hold the database lock only while they
// read their rows; the reply is written after it is released. Order: settings before database, alert list before database;
// no other lock is taken while the database lock is held. TestAlert takes
// no lock of its own.
//
// Beside the commands it answers GET /metrics with the service's figures in
// Prometheus's text format (Core/Metrics.h), behind the same credentials;
// every other path of a GET is refused as the other methods are (405).
//
// Life: the service's main object creates it, admits POST and GET with
// credentials (SetAllowedMethods/SetAuthMethods), starts it, feeds it
// the tick count from its tick thread and frees it after the tick thread and
// before anything the handlers use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Core/HttpServer.h"

class TAlertList;
class TCommandReader;
class TCommandWriter;

class THttpCommandServer : public THttpServer {
public:
  // The command port of the service.
  static constexpr uint16_t DefaultPort = 8703;

  // Keep-alive on, listening on Port once started (127.0.0.1 alone when
  // LocalOnly is set now).
  explicit THttpCommandServer(uint16_t Port = DefaultPort);
  // Stops both listeners, waiting for the handlers in progress.
  ~THttpCommandServer() override;

  // The tick count of the tick that has just run (the count its speed-test
  // check used); 0 until the first tick. Read from the tick source when one
  // is set (before Start), else the last value set. Any thread.
  void SetTickCount(int32_t Value) { FTickCount.store(Value, std::memory_order_relaxed); }
  void SetTickSource(std::function<int32_t()> Source) { FTickSource = std::move(Source); }
  int32_t TickCount() const {
    return FTickSource ? FTickSource() : FTickCount.load(std::memory_order_relaxed);
  }

protected:
  // True for the user "rulka" with the stored password, compared exactly,
  // under the settings lock.
  bool AuthorizePost(const std::string &UserName, const std::string &Password) override;
  // Parses the request document (its errors leave here: HTTP 500), runs the
  // command and writes the reply document into Response.Body.
  void HandlePost(THttpRequest &Request, THttpResponse &Response) override;
  // The same check for a GET: a scraper logs in as a console does.
  bool AuthorizeGet(const std::string &UserName, const std::string &Password) override;
  // GET /metrics alone: the service's figures for Prometheus
  // (Core/Metrics.h).
  bool AdmitsGet(const std::string &Document) const override;
  void HandleGet(THttpRequest &Request, THttpResponse &Response) override;

private:
  // Runs the reader's command; raises EHttpException "Unimplemented command"
  // for a name it does not handle.
  void ProcessCommand(TCommandReader &Reader, TCommandWriter &Writer);

  void SessionSetup(TCommandReader &Reader, TCommandWriter &Writer);
  void SetSettings(TCommandReader &Reader, TCommandWriter &Writer);
  void GetPeriodInfo(TCommandReader &Reader, TCommandWriter &Writer);
  void GetPeriodData(TCommandReader &Reader, TCommandWriter &Writer);
  void GetAlerts(TCommandReader &Reader, TCommandWriter &Writer, TAlertList &List);
  void SetAlerts(TCommandReader &Reader, TCommandWriter &Writer, TAlertList &List);
  void TestAlert(TCommandReader &Reader, TCommandWriter &Writer);
  void GetStatus(TCommandReader &Reader, TCommandWriter &Writer);
  void RunTest(TCommandReader &Reader, TCommandWriter &Writer);
  void ResetData(TCommandReader &Reader, TCommandWriter &Writer);

  std::atomic<int32_t> FTickCount{0};
  const double FProcessStartTime; // for the metrics page
  std::function<int32_t()> FTickSource;
};
