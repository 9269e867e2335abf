#include "Core/HttpServer.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Common/IPUtil.h"
#include "Core/HttpCredentials.h"
#include "Core/ListenSocket.h"
#include "Core/UdpListener.h"

bool LocalOnly = false;

namespace {

const char *const DefaultContentType = "text/html; charset=utf-8";
const char *const FormContentType = "application/x-www-form-urlencoded";
// The discovery request: the product name, nothing before or after.
const char *const DiscoveryRequest = "Tarvole";

const char *ReasonPhrase(int Code) {
  switch (Code) {
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 405:
    return "Method not allowed";
  case 500:
    return "Internal Server Error";
  default:
    return MHD_get_reason_phrase_for(static_cast<unsigned>(Code));
  }
}

// The page sent for a reply without content of its own.
std::string StatusPage(int Code) {
  std::string Status = Format("%d %s", Code, ReasonPhrase(Code));
  return "<html><head><title>" + Status + "</title></head><body><h1>" + Status +
         "</h1></body></html>";
}

// Decodes one name or value of a form body in place: "+" is a blank, "%XX" a byte.
std::string FormDecode(std::string Text) {
  for (char &C : Text)
    if (C == '+')
      C = ' ';
  Text.resize(MHD_http_unescape(Text.data()));
  return Text;
}

// Appends the "name=value" items of an application/x-www-form-urlencoded body.
void AddFormParams(const std::string &Body, std::vector<std::string> &Params) {
  size_t Start = 0;
  while (Start <= Body.size()) {
    size_t End = Body.find('&', Start);
    if (End == std::string::npos)
      End = Body.size();
    std::string Item = Body.substr(Start, End - Start);
    if (!Item.empty()) {
      size_t Equals = Item.find('=');
      std::string Name = Item.substr(0, Equals);
      std::string Value = Equals == std::string::npos ? std::string() : Item.substr(Equals + 1);
      Params.push_back(FormDecode(Name) + "=" + FormDecode(Value));
    }
    Start = End + 1;
  }
}

// Appends one decoded query item; a NUL byte ("%00") stays in it, so that a
// text cut short there cannot pass for another.
MHD_Result AddQueryParam(void *Cls, MHD_ValueKind, const char *Key, size_t KeySize,
                         const char *Value, size_t ValueSize) {
  static_cast<std::vector<std::string> *>(Cls)->push_back(
      std::string(Key, KeySize) + "=" + (Value ? std::string(Value, ValueSize) : std::string()));
  return MHD_YES;
}

bool IsFormBody(MHD_Connection *Connection) {
  const char *Type =
      MHD_lookup_connection_value(Connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (!Type)
    return false;
  size_t Length = strlen(FormContentType);
  if (strncasecmp(Type, FormContentType, Length) != 0)
    return false;
  // Only parameters or blanks may follow the media type.
  return Type[Length] == '\0' || Type[Length] == ';' || Type[Length] == ' ' ||
         Type[Length] == '\t';
}

// The name as 7-bit ASCII, one byte per character: a character outside
// ASCII (a UTF-8 sequence, or a stray byte) becomes "?".
std::string SevenBitText(const std::string &Utf8) {
  std::string Text;
  int Pending = 0; // continuation bytes still owed to the last lead byte
  for (unsigned char C : Utf8) {
    if (Pending > 0 && (C & 0xC0) == 0x80) {
      --Pending;
      continue;
    }
    Pending = 0;
    if (C < 0x80) {
      Text += static_cast<char>(C);
    } else {
      Text += '?';
      Pending = C >= 0xF0 ? 3 : C >= 0xE0 ? 2 : C >= 0xC0 ? 1 : 0;
    }
  }
  return Text;
}

void DeleteString(void *Text) { delete static_cast<std::string *>(Text); }

// Raises the process's soft limit of open descriptors towards Wanted, as
// far as the hard limit allows (a service often starts with a soft limit of
// 1,024); the limit in force afterwards.
long RaiseDescriptorLimit(long Wanted) {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
    return 1024;
  if (Limit.rlim_cur != RLIM_INFINITY && Limit.rlim_cur < static_cast<rlim_t>(Wanted)) {
    rlimit Raised = Limit;
    Raised.rlim_cur = Limit.rlim_max == RLIM_INFINITY
                          ? static_cast<rlim_t>(Wanted)
                          : std::min<rlim_t>(Limit.rlim_max, static_cast<rlim_t>(Wanted));
    if (setrlimit(RLIMIT_NOFILE, &Raised) == 0)
      Limit = Raised;
  }
  return Limit.rlim_cur == RLIM_INFINITY ? Wanted : static_cast<long>(Limit.rlim_cur);
}

} // namespace

std::string THttpRequest::ParamValue(const std::string &Name) const {
  for (const std::string &Param : Params)
    if (Param.size() > Name.size() && Param[Name.size()] == '=' &&
        strncasecmp(Param.c_str(), Name.c_str(), Name.size()) == 0)
      return Param.substr(Name.size() + 1);
  return std::string();
}

// What the HTTP listener keeps of one request between the calls of its
// access handler: created when the request line has come, freed when the
// request ends (completed or broken off).
struct THttpServer::TRequestState {
  std::string Target; // the request target as sent
  bool Started = false;
  bool KeepsBody = false; // an admitted POST: the body is kept for the handler
  bool IsGet = false;
  bool IsPost = false;
  // The credentials have been checked (from the headers and the query) and
  // passed; UserName and Password are the ones that passed. Until then only
  // a small form body, which may carry them, is read.
  bool Authorized = false;
  std::string UserName, Password;
  std::string Document;
  std::string Body;
};

// The C entry points of libmicrohttpd. None lets an exception out: a request
// that fails there (out of memory) has its connection closed.
struct THttpCallbacks {
  static void *RequestStarted(void *, const char *Target, MHD_Connection *) noexcept {
    try {
      auto State = std::make_unique<THttpServer::TRequestState>();
      State->Target = Target ? Target : "";
      return State.release();
    } catch (...) {
      return nullptr;
    }
  }

  // A connection has started, or has closed and its thread has ended. Each
  // connection thread allocates from a malloc arena of its own, which keeps
  // what was freed in it: the watch hands the free pages of every arena
  // back to the system soon after, so that the memory comes back once a
  // burst of consoles has gone.
  static void ConnectionNotified(void *Cls, MHD_Connection *Connection, void **,
                                 MHD_ConnectionNotificationCode Code) noexcept {
    auto *Server = static_cast<THttpServer *>(Cls);
    if (Code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo *Info =
          MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo *Peer =
          MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      try {
        if (Info && Server->FSlots.Opened(Connection, Info->connect_fd,
                                          Peer ? Peer->client_addr : nullptr))
          Server->FWatch.Opened(Connection, Info->connect_fd);
      } catch (...) {
        // Out of memory: the library's idle time-out still applies.
      }
    } else if (Code == MHD_CONNECTION_NOTIFY_CLOSED) {
      Server->FWatch.Closed(Connection);
      Server->FSlots.Closed(Connection);
    }
  }

  // Refuses a connection that would get no slot before the listener gives
  // it a thread.
  static MHD_Result AcceptPolicy(void *Cls, const sockaddr *Address, socklen_t) noexcept {
    try {
      return static_cast<THttpServer *>(Cls)->FSlots.Check(Address) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_YES; // Opened decides
    }
  }

  static void RequestCompleted(void *Cls, MHD_Connection *Connection, void **Context,
                               MHD_RequestTerminationCode) noexcept {
    delete static_cast<THttpServer::TRequestState *>(*Context);
    *Context = nullptr;
    static_cast<THttpServer *>(Cls)->FWatch.ReplySent(Connection);
  }

  static MHD_Result Access(void *Cls, MHD_Connection *Connection, const char *Url,
                           const char *Method, const char *, const char *UploadData,
                           size_t *UploadSize, void **Context) noexcept {
    auto *Server = static_cast<THttpServer *>(Cls);
    auto *State = static_cast<THttpServer::TRequestState *>(*Context);
    if (!State)
      return MHD_NO;
    try {
      if (!State->Started) {
        // The request line and the headers have come, the body not yet: a
        // request refused for its method, its size or its credentials is
        // answered now, and its body is never read.
        State->Started = true;
        State->IsGet = strcmp(Method, MHD_HTTP_METHOD_GET) == 0;
        State->IsPost = strcmp(Method, MHD_HTTP_METHOD_POST) == 0;
        State->Document = Url ? Url : "";
        State->KeepsBody = State->IsPost && (Server->FAllowedMethods & hmPost);
        THttpReply Refusal;
        if (Server->Admit(Connection, *State, Refusal)) {
          if (State->Authorized)
            Server->FSlots.Authorized(Connection);
          return MHD_YES;
        }
        Server->FWatch.RequestReceived(Connection);
        return Server->QueueReply(Connection, Refusal) ? MHD_YES : MHD_NO;
      }
      if (*UploadSize != 0) {
        // A body that no handler will see is read and dropped.
        if (State->KeepsBody) {
          const size_t Limit = State->Authorized ? MaxRequestBodySize : MaxUncheckedFormSize;
          if (State->Body.size() + *UploadSize > Limit)
            return MHD_NO;
          State->Body.append(UploadData, *UploadSize);
        }
        *UploadSize = 0;
        return MHD_YES;
      }
      Server->FWatch.RequestReceived(Connection);
      THttpReply Reply = Server->CommandGet(Connection, *State);
      if (State->Authorized) // by a form body's credentials
        Server->FSlots.Authorized(Connection);
      return Server->QueueReply(Connection, Reply) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_NO;
    }
  }
};

THttpServer::THttpServer()
    : FHttpListener(nullptr, MHD_stop_daemon),
      FUdpListener(std::make_unique<TUdpListener>(
          [this](const std::string &Data, const TUdpBinding &Binding) { UDPRead(Data, Binding); })) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetKeepAlive(bool Value) { FKeepAlive = Value; }

void THttpServer::SetPort(uint16_t Port) {
  FPort = Port;
  FLoopbackOnly = LocalOnly;
}

void THttpServer::Start() {
  // One dual-stack socket takes IPv4 and IPv6 clients alike.
  bool DualStack = !FLoopbackOnly && SystemSupportsIPv6();
  const char *Address = FLoopbackOnly ? "127.0.0.1" : DualStack ? "::" : "0.0.0.0";
  TSocket Listen = OpenListenSocket(SOCK_STREAM, Address, FPort, /*V6Only=*/false);
  // Each connection thread waits with poll, which takes descriptors of any
  // number.
  unsigned Flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (DualStack)
    Flags |= MHD_USE_IPv6;
  // Every connection needs a descriptor: as many connections as the
  // descriptors allow, leaving room for the rest of the service.
  const unsigned ConnectionLimit = static_cast<unsigned>(
      std::clamp<long>(RaiseDescriptorLimit(MaxConnections + ReservedDescriptors) -
                           ReservedDescriptors,
                       PerAddressConnections, MaxConnections));
  FSlots.SetLimits(static_cast<int>(ConnectionLimit) - ClosingConnections, PerAddressConnections);
  FWatch.SetTimes(FFirstRequestTimeout, FNextRequestTimeout);
  FWatch.Start();
  // The daemon takes over the listening socket, also when it fails to start.
  MHD_Daemon *Daemon = MHD_start_daemon(
      Flags, 0, &THttpCallbacks::AcceptPolicy, this, &THttpCallbacks::Access, this,
      MHD_OPTION_LISTEN_SOCKET,
      Listen.Release(), MHD_OPTION_URI_LOG_CALLBACK, &THttpCallbacks::RequestStarted, this,
      MHD_OPTION_NOTIFY_COMPLETED, &THttpCallbacks::RequestCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &THttpCallbacks::ConnectionNotified, this,
      MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(FNextRequestTimeout.count()), MHD_OPTION_THREAD_STACK_SIZE,
      ConnectionStackSize, MHD_OPTION_END);
  if (!Daemon) {
    FWatch.Stop();
    throw EOSError(Format("Could not start the HTTP listener on port %u",
                          static_cast<unsigned>(FPort)));
  }
  FHttpListener.reset(Daemon);
  FUdpListener->Start(FPort, FLoopbackOnly);
}

void THttpServer::Stop() {
  FHttpListener.reset();
  FWatch.Stop();
  FUdpListener->Stop();
}

void THttpServer::SetRequestTimeouts(std::chrono::seconds FirstRequest,
                                     std::chrono::seconds NextRequest) {
  FFirstRequestTimeout = FirstRequest;
  FNextRequestTimeout = NextRequest;
}

void THttpServer::HandlePost(THttpRequest &, THttpResponse &) {
  RaiseHttpError(405, "Method not allowed");
}

void THttpServer::HandleGet(THttpRequest &, THttpResponse &) {
  RaiseHttpError(405, "Method not allowed");
}

bool THttpServer::AuthorizePost(const std::string &, const std::string &) { return false; }

bool THttpServer::AuthorizeGet(const std::string &, const std::string &) { return false; }

bool THttpServer::AdmitsGet(const std::string &) const { return true; }

namespace {

// Runs Step; a status exception it raises becomes Reply (for 401 its text
// is the realm, for 403 the body), any other error a 500 with the error's
// message. True when Step returned.
template <class TStep> bool ReplyOnError(THttpReply &Reply, TStep Step) {
  try {
    try {
      Step();
      return true;
    } catch (const ECoreHttpException &E) {
      Reply = THttpReply();
      Reply.ResponseNo = E.Code;
      if (E.Code == 401)
        Reply.AuthRealm = E.Message();
      else if (E.Code == 403)
        Reply.Content = E.Message();
    }
  } catch (const std::exception &E) {
    Reply = THttpReply();
    Reply.ResponseNo = 500;
    Reply.Content = E.what();
  } catch (...) {
    Reply = THttpReply();
    Reply.ResponseNo = 500;
  }
  return false;
}

// The request's query parameters, decoded, as "name=value" items.
std::vector<std::string> QueryParams(MHD_Connection *Connection) {
  std::vector<std::string> Params;
  MHD_get_connection_values_n(Connection, MHD_GET_ARGUMENT_KIND, &AddQueryParam, &Params);
  return Params;
}

// The announced length of the request body; empty when none is announced.
std::optional<unsigned long long> ContentLength(MHD_Connection *Connection) {
  const char *Length =
      MHD_lookup_connection_value(Connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!Length)
    return std::nullopt;
  return strtoull(Length, nullptr, 10);
}

// Whether the request's body comes in chunks, its size unannounced.
bool HasChunkedBody(MHD_Connection *Connection) {
  return MHD_lookup_connection_value(Connection, MHD_HEADER_KIND,
                                     MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

} // namespace

bool THttpServer::Admit(MHD_Connection *Connection, TRequestState &State, THttpReply &Refusal) {
  return ReplyOnError(Refusal, [&] {
    if (!(State.IsGet && (FAllowedMethods & hmGet) && AdmitsGet(State.Document)) &&
        !(State.IsPost && (FAllowedMethods & hmPost)))
      RaiseHttpError(405, "Method not allowed");
    const std::optional<unsigned long long> Length = ContentLength(Connection);
    if (State.KeepsBody && Length && *Length > MaxRequestBodySize)
      RaiseHttpError(MHD_HTTP_CONTENT_TOO_LARGE, "Content too large");
    // A GET has nothing to send: a body, announced by its size or sent in
    // chunks, would only be read and dropped.
    if (State.IsGet && ((Length && *Length > 0) || HasChunkedBody(Connection)))
      RaiseHttpError(MHD_HTTP_CONTENT_TOO_LARGE, "Content too large");
    if (FAuthMethods == 0) {
      State.Authorized = true;
      return;
    }
    std::string UserName, Password;
    const bool HasBasic = ReadBasicCredentials(Connection, UserName, Password);
    // Without a Basic login, a small form body may still carry "user" and
    // "pass": it is read first, and checked when it has come.
    if (!HasBasic && State.KeepsBody && IsFormBody(Connection) && Length &&
        *Length <= MaxUncheckedFormSize)
      return;
    CheckCredentials(State, HasBasic, UserName, Password, QueryParams(Connection));
  });
}

void THttpServer::CheckCredentials(TRequestState &State, bool HasBasic, std::string UserName,
                                   std::string Password,
                                   const std::vector<std::string> &Params) {
  if (!HasBasic) {
    THttpRequest Parameters;
    Parameters.Params = Params;
    UserName = Parameters.ParamValue("user");
    Password = Parameters.ParamValue("pass");
    if (UserName.empty())
      RaiseHttpError(401, "Login required");
  }
  const bool Authorized =
      State.IsGet ? AuthorizeGet(UserName, Password) : AuthorizePost(UserName, Password);
  if (!Authorized)
    RaiseHttpError(403, "Forbidden");
  State.Authorized = true;
  State.UserName = std::move(UserName);
  State.Password = std::move(Password);
}

THttpReply THttpServer::CommandGet(MHD_Connection *Connection, TRequestState &State) {
  THttpReply Reply;
  ReplyOnError(Reply, [&] { Dispatch(Connection, State, Reply); });
  return Reply;
}

void THttpServer::Dispatch(MHD_Connection *Connection, TRequestState &State, THttpReply &Reply) {
  THttpRequest Request;
  Request.URI = State.Target.substr(0, State.Target.find('?'));
  Request.Document = State.Document;
  if (const MHD_ConnectionInfo *Info =
          MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    Request.RemoteIP = SocketAddressText(Info->client_addr);
  Request.Params = QueryParams(Connection);
  if (State.IsPost) {
    // A form body is taken as parameters; the handler gets it empty.
    if (IsFormBody(Connection)) {
      AddFormParams(State.Body, Request.Params);
      State.Body.clear();
    }
    Request.Body = &State.Body;
  }
  THttpResponse Response;

  if (FAuthMethods != 0) {
    // Credentials that only a form body could carry are checked now that
    // it has come.
    if (!State.Authorized)
      CheckCredentials(State, false, std::string(), std::string(), Request.Params);
    Request.UserName = State.UserName;
    Request.Password = State.Password;
  }

  if (State.IsGet)
    HandleGet(Request, Response);
  else
    HandlePost(Request, Response);
  SendResponse(Reply, Response);
}

void THttpServer::SendResponse(THttpReply &Reply, THttpResponse &Response) {
  Reply.Content = std::move(Response.Body);
  Reply.ContentType = Response.ContentType;
}

bool THttpServer::QueueReply(MHD_Connection *Connection, THttpReply &Reply) const {
  int Code = Reply.ResponseNo;
  if (Code < 100 || Code > 999) // not a status code: the handler failed
    Code = 500;
  std::unique_ptr<std::string> Body;
  std::string ContentType = Reply.ContentType.empty() ? DefaultContentType : Reply.ContentType;
  if (Reply.Content) {
    Body = std::make_unique<std::string>(std::move(*Reply.Content));
  } else {
    Body = std::make_unique<std::string>(StatusPage(Code));
    ContentType = DefaultContentType;
  }
  // The reply goes out as one buffer of known length, which the response
  // owns from here on.
  MHD_Response *Response = MHD_create_response_from_buffer_with_free_callback_cls(
      Body->size(), Body->data(), &DeleteString, Body.get());
  if (!Response)
    return false;
  Body.release();
  MHD_add_response_header(Response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentType.c_str());
  if (Code == 401 && !Reply.AuthRealm.empty())
    MHD_add_response_header(Response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            ("Basic realm=\"" + Reply.AuthRealm + "\"").c_str());
  // A refused request earns no kept connection: a stranger gets one reply
  // per connection, and a body that was never read ends with it.
  const bool Refused = Code == 401 || Code == 403 || Code == 405 || Code == 413;
  if (!FKeepAlive || Refused)
    MHD_add_response_header(Response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result Queued = MHD_queue_response(Connection, static_cast<unsigned>(Code), Response);
  MHD_destroy_response(Response);
  return Queued == MHD_YES;
}

void THttpServer::UDPRead(const std::string &Data, const TUdpBinding &Binding) {
  // Answers go out as IPv4 datagrams only, so a request over IPv6 gets none.
  if (Data != DiscoveryRequest || Binding.Family != AF_INET)
    return;
  Binding.SendToPeer(SevenBitText(GetLocalComputerName()));
}
