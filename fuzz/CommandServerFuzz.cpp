// Fuzz target: the service's command server. The first byte of an input
// picks what the rest is:
//
// - even: a POST body, handed to THttpCommandServer::HandlePost with a
//   request/response pair the way the HTTP layer hands over an authorised
//   POST, on a real temporary database. HandlePost may refuse only a body
//   that the command reader refuses too (the HTTP layer then answers 500);
//   every body that loads is answered with a reply document that loads,
//   echoes the request's command and, on failure, carries a message.
// - odd: one HTTP request sent over loopback to a running command server,
//   carrying credentials as a Basic header, as query parameters, as a form
//   body, or as a raw Authorization header with a raw query. A request
//   reaches the handler exactly when it carries the right credentials (the
//   user "rulka" and the stored password), and is answered 200 then and 401
//   or 403 otherwise.
//
// What would reach beyond this process is left out, so that a run touches
// nothing but loopback and its temporary folder: a test-alert command (it
// starts the rule's program) and a set-settings command that switches the
// probes or the speed test on are not run. All peers of the configuration
// are on loopback all the same, and the speed-test address and the mail
// relay name a loopback port that this process holds bound without
// listening, so that a connection there is refused. The alert buffers stay
// empty (nothing measures), so no stored rule can fire. After each input
// the settings and the alert rules are put back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "Common/Base64.h"
#include "Common/SysUtils.h"
#include "Common/XMLReader.h"
#include "Core/Alerts.h"
#include "Core/CommandServer.h"
#include "Core/DB.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"

namespace {

const std::string RightUser = "rulka";
const std::string RightPassword = "secret";

void Check(bool Condition, const char *What, const std::string &Detail = std::string()) {
  if (Condition)
    return;
  fprintf(stderr, "CommandServerFuzz: %s: %s\n", What, Detail.c_str());
  abort();
}

// The server whose HandlePost the POST path calls directly.
class TDirectServer : public THttpCommandServer {
public:
  using THttpCommandServer::HandlePost;
  using THttpCommandServer::THttpCommandServer;
};

// The server of the credential gate: listens on loopback; its handler only
// notes the credentials of the requests that reach it.
class TGateServer : public THttpCommandServer {
public:
  using THttpCommandServer::THttpCommandServer;

  // Whether a request reached the handler since the last call, and with
  // which credentials.
  bool TakeReached(std::string &UserName, std::string &Password) {
    std::lock_guard<std::mutex> Guard(FLock);
    bool Reached = FReached;
    FReached = false;
    UserName = FUserName;
    Password = FPassword;
    return Reached;
  }

protected:
  void HandlePost(THttpRequest &Request, THttpResponse &Response) override {
    std::lock_guard<std::mutex> Guard(FLock);
    FReached = true;
    FUserName = Request.UserName;
    FPassword = Request.Password;
    Response.Body = "reached";
  }

private:
  std::mutex FLock;
  bool FReached = false;
  std::string FUserName, FPassword;
};

struct TFixture {
  std::unique_ptr<TServiceGlobals> Globals;
  std::unique_ptr<TDirectServer> Direct;
  std::unique_ptr<TGateServer> Gate;
  uint16_t GatePort = 0;
};
TFixture *Fixture;

// A TCP socket bound to a free port on 127.0.0.1, not listening.
int BoundLoopbackSocket(uint16_t &Port) {
  int Socket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0, "bind");
  socklen_t Length = sizeof Address;
  getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length);
  Port = ntohs(Address.sin_port);
  return Socket;
}

// A TCP port on 127.0.0.1 that this process keeps bound without listening
// until it ends: nothing can listen there, and a connection is refused.
uint16_t DeadPort() {
  uint16_t Port;
  BoundLoopbackSocket(Port); // stays open
  return Port;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t EphemeralPort() {
  uint16_t Port;
  close(BoundLoopbackSocket(Port));
  return Port;
}

void SeedMeasurements() {
  TDBLock Lock(*Database);
  Database->ExecSQL("INSERT OR REPLACE INTO SPEED VALUES ('2024-03-05 07:08:09', 1250000, 62500, "
                    "2500000, 125000)");
  Database->ExecSQL("INSERT OR REPLACE INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                    "PING_COUNT, DIFF_TOTAL, LOST_COUNT) VALUES ('2024-03-05', 7, 12, 1500, 60, "
                    "40, 1)");
  Database->ExecSQL("INSERT OR REPLACE INTO DOWNTIME VALUES ('2024-03-05', '07:08:09', 120)");
}

// The state every input starts from: the right password, probes and speed
// tests off, no alert rules.
void ResetState() {
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetPassword(RightPassword);
    Settings->SetSpeedEnabled(false);
    Settings->SetUptimeEnabled(false);
    Settings->SetPingInterval(60);
    Settings->SetSpeedInterval(60);
    Settings->ApplyCommonParams();
  }
  TLockGuard<TAlertList> Guard(AlertList());
  AlertList().SetAsJson("[]");
}

// Whether running the request's command would reach beyond the process.
bool ReachesOut(const TCommandReader &Request) {
  if (Request.Command() == TXMLCommand::XmlTestAlert)
    return true;
  if (Request.Command() != TXMLCommand::XmlSetSettings)
    return false;
  try {
    return Request.ReadBoolean("speed") || Request.ReadBoolean("uptime");
  } catch (const EConvertError &) {
    return false; // the command fails before it changes anything
  }
}

void FuzzPost(const std::string &Data) {
  Check(AlertBuffers().PingItemCount() == 0 && AlertBuffers().SpeedItemCount() == 0,
        "the alert buffers hold measurements");
  // What the command reader alone makes of the body.
  std::string Copy = Data;
  TCommandReader Expected(Copy);
  bool Loads = true;
  std::string LoadError;
  try {
    Expected.Load();
  } catch (const Exception &E) {
    Loads = false;
    LoadError = E.Message();
  }
  if (Loads && ReachesOut(Expected))
    return;

  std::string Body = Data;
  THttpRequest Request;
  Request.URI = Request.Document = "/";
  Request.RemoteIP = "127.0.0.1";
  Request.UserName = RightUser;
  Request.Password = RightPassword;
  Request.Body = &Body;
  THttpResponse Response;
  try {
    Fixture->Direct->HandlePost(Request, Response);
  } catch (const Exception &E) {
    // The HTTP layer answers 500 with this message.
    Check(!Loads, "a body that loads was not answered", E.Message());
    Check(E.Message() == LoadError, "HandlePost refused a body otherwise than the reader",
          E.Message() + " / " + LoadError);
    return;
  }
  Check(Loads, "a body that does not load was answered", LoadError);
  Check(Response.ContentType.empty(), "the reply has a content type", Response.ContentType);

  TCommandReader Reply(Response.Body);
  try {
    Reply.Load();
  } catch (const Exception &E) {
    Check(false, "the reply does not load", E.Message());
  }
  Check(Reply.Command() == Expected.Command(), "the reply names another command");
  if (Expected.Command() == TXMLCommand::XmlInvalidCommand)
    Check(!Reply.Status() && Reply.Message() == "Unimplemented command",
          "an unknown command was not refused", Reply.Message());
  if (!Reply.Status())
    Check(!Reply.Message().empty(), "a failed command has no message");

  if (Expected.Command() == TXMLCommand::XmlReset)
    SeedMeasurements();
  ResetState();
}

// Every byte as %XX.
std::string PercentEncoded(const std::string &Text) {
  std::string Result;
  for (unsigned char C : Text)
    Result += Format("%%%02X", C);
  return Result;
}

// Text without the bytes that would end a request line or a header.
std::string OneLine(std::string Text, const char *Drop) {
  std::string Result;
  for (char C : Text)
    if (C != '\0' && !strchr(Drop, C))
      Result += C;
  return Result;
}

// libFuzzer's time-out watch (SIGALRM, every half time-out) interrupts a
// blocking call now and then, and a call on a socket with a receive
// time-out is never restarted by the system: the exchange makes every
// interrupted call again, so that an interruption is not taken for a
// connection the server ended without a reply.

// Connects Socket to Address; true once the connection is set up.
bool ConnectWhole(int Socket, const sockaddr_in &Address) {
  if (connect(Socket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) == 0)
    return true;
  if (errno != EINTR)
    return false;
  // Interrupted, the connection goes on being set up.
  pollfd Wait{Socket, POLLOUT, 0};
  int Ready;
  while ((Ready = poll(&Wait, 1, 5000)) < 0 && errno == EINTR) {
  }
  int Error = 0;
  socklen_t Size = sizeof Error;
  return Ready == 1 && getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Size) == 0 && Error == 0;
}

// Sends one request to the gate server and returns the status code of the
// reply (0 when none came); Ending tells how the exchange ended.
int Exchange(const std::string &Request, std::string &Ending) {
  const auto Began = std::chrono::steady_clock::now();
  int Socket = socket(AF_INET, SOCK_STREAM, 0);
  timeval Timeout{5, 0};
  setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Fixture->GatePort);
  const bool Connected = ConnectWhole(Socket, Address);
  Check(Connected, "connect", strerror(errno));
  int SendError = 0;
  for (size_t Sent = 0; Sent < Request.size();) {
    ssize_t N = send(Socket, Request.data() + Sent, Request.size() - Sent, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0) {
      SendError = errno;
      break;
    }
    Sent += static_cast<size_t>(N);
  }
  std::string Reply;
  char Buffer[4096];
  int RecvError = 0;
  for (;;) {
    const ssize_t N = recv(Socket, Buffer, sizeof Buffer, 0);
    if (N > 0) {
      Reply.append(Buffer, static_cast<size_t>(N));
    } else if (N < 0 && errno == EINTR) {
      continue;
    } else {
      RecvError = N < 0 ? errno : 0;
      break;
    }
  }
  close(Socket);
  Ending = Format("%zu reply bytes after %.0f ms, send: %s, receive: %s", Reply.size(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Began)
                      .count(),
                  SendError ? strerror(SendError) : "whole", RecvError ? strerror(RecvError) : "to the end");
  int Code = 0;
  if (Reply.rfind("HTTP/1.", 0) == 0 && Reply.size() >= 12)
    Code = atoi(Reply.c_str() + 9);
  return Code;
}

// One of the right value, the right value with fuzz after or before it, or
// fuzz alone.
std::string Credential(FuzzedDataProvider &Data, const std::string &Right) {
  switch (Data.ConsumeIntegralInRange(0, 3)) {
  case 0:
    return Right;
  case 1:
    return Right + Data.ConsumeRandomLengthString(16);
  case 2:
    return Data.ConsumeRandomLengthString(16) + Right;
  default:
    return Data.ConsumeRandomLengthString(32);
  }
}

void FuzzGate(FuzzedDataProvider &Data) {
  enum { ByBasic, ByQuery, ByForm, Raw };
  const int Way = Data.ConsumeIntegralInRange(0, 3);
  std::string Target = "/", Headers, Body;
  bool Right = false; // whether the request carries the right credentials
  if (Way == Raw) {
    Headers = "Authorization: " + OneLine(Data.ConsumeRandomLengthString(96), "\r\n") + "\r\n";
    Target += "?" + OneLine(Data.ConsumeRandomLengthString(96), "\r\n #");
    Body = Data.ConsumeRemainingBytesAsString();
  } else {
    std::string User = Credential(Data, RightUser), Password = Credential(Data, RightPassword);
    Right = User == RightUser && Password == RightPassword;
    std::string Params = "user=" + PercentEncoded(User) + "&pass=" + PercentEncoded(Password);
    if (Way == ByBasic)
      Headers = "Authorization: Basic " + Base64Encode(User + ":" + Password) + "\r\n";
    else if (Way == ByQuery)
      Target += "?" + Params;
    else {
      Headers = "Content-Type: application/x-www-form-urlencoded\r\n";
      Body = Params;
    }
  }
  std::string Request = "POST " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        Headers + Format("Content-Length: %zu\r\n\r\n", Body.size()) + Body;
  std::string Ending;
  int Code = Exchange(Request, Ending);

  std::string UserName, Password;
  bool Reached = Fixture->Gate->TakeReached(UserName, Password);
  if (Reached)
    Check(UserName == RightUser && Password == RightPassword,
          "a request reached the handler with other credentials", UserName + ":" + Password);
  if (Way != Raw)
    Check(Reached == Right,
          Right ? "the right credentials were refused" : "wrong credentials reached the handler",
          Request + " / " + Ending);
  Check(Reached == (Code == 200), "the status code does not match the gate", std::to_string(Code));
  Check(Reached || Code == 401 || Code == 403 || Code == 400 || Code == 413,
        "a refused request got an unexpected status", std::to_string(Code) + ", " + Ending);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Every peer the service could contact is on loopback.
  ServiceConfig = DefaultServiceConfig();
  ServiceConfig.TargetsV4 = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  ServiceConfig.TargetsV6 = {"::1", "::1", "::1"};
  const uint16_t Dead = DeadPort();
  ServiceConfig.SpeedTestUrl = Format("http://127.0.0.1:%u/", static_cast<unsigned>(Dead));
  ServiceConfig.MailHost = "127.0.0.1";
  ServiceConfig.MailPort = Dead;
  LocalOnly = true;

  Fixture = new TFixture;
  Fixture->Globals = std::make_unique<TServiceGlobals>();
  ResetState();
  SeedMeasurements();
  Fixture->Direct = std::make_unique<TDirectServer>(EphemeralPort());
  for (int Attempt = 1;; ++Attempt) {
    Fixture->GatePort = EphemeralPort();
    Fixture->Gate = std::make_unique<TGateServer>(Fixture->GatePort);
    Fixture->Gate->SetAllowedMethods(hmPost);
    Fixture->Gate->SetAuthMethods(hmPost);
    try {
      Fixture->Gate->Start();
      break;
    } catch (const EOSError &) {
      Check(Attempt < 20, "no free port for the gate server");
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return 0;
  if (Data[0] % 2 == 0) {
    FuzzPost(std::string(reinterpret_cast<const char *>(Data) + 1, Size - 1));
  } else {
    FuzzedDataProvider Provider(Data + 1, Size - 1);
    FuzzGate(Provider);
  }
  return 0;
}
