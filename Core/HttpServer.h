#pragma once
// Module Core.Http.Server: the service's network front.
//
// THttpServer owns two listeners on one port number: an HTTP listener
// (libmicrohttpd, one thread per connection) that admits requests by
// method, checks credentials and hands each admitted request to a virtual
// handler, and a UDP listener that answers the consoles' discovery
// datagrams with the computer name. Subclasses choose the admitted methods
// and override the handlers; the command server is one.
//
// Strangers cannot exhaust it. The method (for GET also the path), the
// announced body size and the credentials (Basic login or query parameters)
// are checked as soon as the headers have come; a refused request (401,
// 403, 405, 413) is answered then, its body is never read, and its
// connection is closed after the reply. A GET may carry no body at all. Only a form body of at most MaxUncheckedFormSize bytes, which may
// carry the credentials as parameters, is read before they are checked.
// A connection must deliver its first request within the first-request
// time-out and each next one within the next-request time-out after the
// previous reply (TConnectionWatch); a connection idle that long is closed.
// One peer (an IPv4 address, an IPv6 /64) holds at most
// PerAddressConnections connections, and when every slot is taken a newcomer
// from a peer holding few gets one from a peer holding many that have not
// delivered an authorized request (TConnectionSlots): strangers cannot keep
// a console out, and a console's connection is never closed for them.
//
// Threads: handlers and credential checks run on the connection threads,
// several at a time; whatever they share they lock themselves. The method
// sets, the port and the keep-alive switch are set before Start and only
// read afterwards.
//
// Memory: soon after connections close, the free pages of every malloc
// arena go back to the system (malloc_trim, TConnectionWatch), so that the
// memory that a burst of consoles took comes back once they have gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/HttpComm.h"
#include "Common/SysUtils.h"
#include "Core/ConnectionSlots.h"
#include "Core/ConnectionWatch.h"
#include "Core/HttpError.h"

struct MHD_Connection;
struct MHD_Daemon;
class TUdpListener;
struct TUdpBinding;

// When set, both listeners bind to 127.0.0.1 alone. False at program start;
// the service's start event sets it from the configuration file before the
// server is created. Read by SetPort.
extern bool LocalOnly;

// One request as the handler sees it; lives for that request on its
// connection's thread.
class THttpRequest {
public:
  std::string URI;      // the request target without its query part, as sent
  std::string *Body{};  // POST: the request body (not owned), else null
  std::string Document; // the decoded path of the target
  std::string RemoteIP; // the client's address (IPv4 clients in IPv4 form)
  std::string UserName; // set once the credential check has passed
  std::string Password;
  // "name=value" items from the query string, then from a body of type
  // application/x-www-form-urlencoded, both decoded.
  std::vector<std::string> Params;

  // The value of the first parameter called Name in any letter case; empty
  // when there is none.
  std::string ParamValue(const std::string &Name) const;
};

// The reply that a handler writes; lives for one request.
class THttpResponse {
public:
  std::string ContentType; // empty: "text/html; charset=utf-8"
  std::string Body;
};

// A set of the admitted HTTP methods in one byte: bit 0 GET, bit 1 POST.
using THttpMethods = uint8_t;
constexpr THttpMethods hmGet = 1 << 0;
constexpr THttpMethods hmPost = 1 << 1;

// What goes back to the client for one request: the status code, the realm
// of a 401, and the content with its type. Without content the client gets a
// short HTML page that names the status.
struct THttpReply {
  int32_t ResponseNo = 200;
  std::string AuthRealm;
  std::optional<std::string> Content;
  std::string ContentType;
};

// The largest request body accepted; a larger one is answered 413 (or, when
// its size is not announced, the connection is closed once it passes this).
constexpr size_t MaxRequestBodySize = 16 * 1024 * 1024;
// The largest form body read before the credentials have been checked.
constexpr size_t MaxUncheckedFormSize = 8 * 1024;
// Connections one peer (an IPv4 address, an IPv6 /64) may hold at a time,
// and in all. Each connection has a thread: a 32-bit process's address
// space holds 1,536 stacks of 1 MiB beside the rest (the system's default
// of 8 MiB would stop at about 500), and the handlers' deepest paths (JSON
// nested at most 256 levels, XML walked without recursion, SQLite, a test
// mail) need far less; a 64-bit process keeps the default.
constexpr int PerAddressConnections = 128;
constexpr int MaxConnections = sizeof(void *) < 8 ? 1536 : 4096;
// Of those, kept free for connections that have been closed to make room
// or refused and whose threads are still ending: while the listener holds
// MaxConnections it closes every newcomer unseen.
constexpr int ClosingConnections = 32;
// The connections that the slots hand out (TConnectionSlots).
constexpr int ConnectionSlots = MaxConnections - ClosingConnections;
constexpr size_t ConnectionStackSize = sizeof(void *) < 8 ? 1024 * 1024 : 0; // 0: the default
// Descriptors kept for the rest of the service beside the connections.
constexpr int ReservedDescriptors = 128;

class THttpServer : public TCommonHttpComm {
public:
  // Nothing listens yet; no method is admitted and none needs credentials.
  THttpServer();
  // Stop.
  virtual ~THttpServer();
  THttpServer(const THttpServer &) = delete;
  THttpServer &operator=(const THttpServer &) = delete;

  // Whether connections stay open between requests (off after construction).
  void SetKeepAlive(bool Value);
  // The port of both listeners; binds them to 127.0.0.1 alone when
  // LocalOnly is set at this call, else to all IPv4 and IPv6 addresses.
  void SetPort(uint16_t Port);
  void SetAllowedMethods(THttpMethods Methods) { FAllowedMethods = Methods; }
  THttpMethods AllowedMethods() const { return FAllowedMethods; }
  // When not empty, every admitted request needs credentials.
  void SetAuthMethods(THttpMethods Methods) { FAuthMethods = Methods; }
  THttpMethods AuthMethods() const { return FAuthMethods; }
  // How long a new connection may take to deliver its first whole request
  // (default 30 s), and a kept-alive connection its next one after a reply
  // (default 75 s: a console polls once a minute); the latter is also the
  // idle time-out while a reply goes out. Before Start.
  void SetRequestTimeouts(std::chrono::seconds FirstRequest, std::chrono::seconds NextRequest);

  // Starts the HTTP listener, then the UDP listener. Raises EOSError when a
  // port is in use or the address is missing; the HTTP listener stays
  // active when only the UDP listener failed.
  void Start();
  // Stops the HTTP listener (closing its connections and waiting for their
  // threads, so for every running handler), then the UDP listener. A
  // subclass whose handlers use its own members calls it in its destructor,
  // so that no handler runs on a half-destroyed object. Idempotent.
  void Stop();

protected:
  // Handle an admitted request; by default they raise 405.
  virtual void HandlePost(THttpRequest &Request, THttpResponse &Response);
  virtual void HandleGet(THttpRequest &Request, THttpResponse &Response);
  // Credential checks of a POST and a GET; by default they refuse.
  virtual bool AuthorizePost(const std::string &UserName, const std::string &Password);
  virtual bool AuthorizeGet(const std::string &UserName, const std::string &Password);
  // Whether a GET of the decoded path Document is admitted, while GET is;
  // the method gate asks it before the credentials, and a path it refuses
  // is answered 405 as a method that is not admitted. By default every
  // path. On the connection threads.
  virtual bool AdmitsGet(const std::string &Document) const;
  // The connections not yet closed that have delivered an authorized
  // request (TConnectionSlots). Any thread.
  int AuthorizedConnections() { return FSlots.AuthorizedConnections(); }

private:
  struct TRequestState;
  friend struct THttpCallbacks;

  // The checks made once the headers have come: method, announced size,
  // credentials. False with the refusal's reply in Refusal.
  bool Admit(MHD_Connection *Connection, TRequestState &State, THttpReply &Refusal);
  // Checks Basic credentials (HasBasic) or else the parameters "user" and
  // "pass"; raises 401 or 403, else marks State authorised.
  void CheckCredentials(TRequestState &State, bool HasBasic, std::string UserName,
                        std::string Password, const std::vector<std::string> &Params);
  // The whole of one request after its body has come in.
  THttpReply CommandGet(MHD_Connection *Connection, TRequestState &State);
  void Dispatch(MHD_Connection *Connection, TRequestState &State, THttpReply &Reply);
  static void SendResponse(THttpReply &Reply, THttpResponse &Response);
  bool QueueReply(MHD_Connection *Connection, THttpReply &Reply) const;
  // The discovery responder's datagram handler.
  void UDPRead(const std::string &Data, const TUdpBinding &Binding);

  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon *)> FHttpListener;
  std::unique_ptr<TUdpListener> FUdpListener;
  THttpMethods FAllowedMethods = 0;
  THttpMethods FAuthMethods = 0;
  std::chrono::seconds FFirstRequestTimeout{30}, FNextRequestTimeout{75};
  TConnectionWatch FWatch;
  TConnectionSlots FSlots;
  bool FKeepAlive = false;
  uint16_t FPort = 0;
  bool FLoopbackOnly = false;
};
