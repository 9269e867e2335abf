#include "Core/HttpServer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Common/IPUtil.h"
#include "Core/ListenSocket.h"

namespace {

const char *const HtmlType = "text/html; charset=utf-8";

// A command server stand-in: POST only, with credentials "rulka"/"secret".
// Its handler echoes the body, and a body "raise CODE TEXT" or "fail TEXT"
// makes it raise a status exception or another error.
class TTestServer : public THttpServer {
public:
  explicit TTestServer(bool KeepAlive = true) {
    SetAllowedMethods(hmPost);
    SetAuthMethods(hmPost);
    SetKeepAlive(KeepAlive);
  }
  ~TTestServer() override { Stop(); }

  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Checked; // credentials asked about
  int Handled = 0;
  THttpRequest Last; // the last handled request; its Body is copied to LastBody
  std::string LastBody;

protected:
  bool AuthorizePost(const std::string &UserName, const std::string &Password) override {
    std::lock_guard<std::mutex> Guard(Lock);
    Checked.emplace_back(UserName, Password);
    return UserName == "rulka" && Password == "secret";
  }

  void HandlePost(THttpRequest &Request, THttpResponse &Response) override {
    const std::string &Body = *Request.Body;
    {
      std::lock_guard<std::mutex> Guard(Lock);
      ++Handled;
      Last = Request;
      Last.Body = nullptr;
      LastBody = Body.size() <= 1024 ? Body : std::string();
    }
    if (Body.empty())
      throw EStreamError("The command document is empty");
    if (Body.rfind("raise ", 0) == 0) {
      size_t Blank = Body.find(' ', 6);
      RaiseHttpError(StrToInt(Body.substr(6, Blank - 6)), Body.substr(Blank + 1));
    }
    if (Body.rfind("fail ", 0) == 0)
      throw std::runtime_error(Body.substr(5));
    if (Body == "plain")
      Response.ContentType = "text/plain";
    Response.Body = Body.size() <= 1024 ? "got " + Body : Format("size %zu", Body.size());
  }
};

struct TClientReply {
  long Status = 0;
  std::string StatusLine;
  std::vector<std::string> Headers;
  std::string Body;
  long Connects = 0; // connections that this request opened
  CURLcode Result = CURLE_OK;

  std::string Header(const std::string &Name) const {
    for (const std::string &Line : Headers)
      if (Line.size() > Name.size() && strncasecmp(Line.c_str(), Name.c_str(), Name.size()) == 0 &&
          Line[Name.size()] == ':')
        return Line.substr(Line.find_first_not_of(' ', Name.size() + 1));
    return "(absent)";
  }
};

// One libcurl handle; its requests reuse one connection where the server
// keeps it open.
class TClient {
public:
  TClient() : FCurl(curl_easy_init()) {}
  ~TClient() { curl_easy_cleanup(FCurl); }

  struct TRequest {
    std::string Method = "POST";
    std::string Path = "/";
    std::string Body = "<root/>";
    std::string UserPassword;   // "user:password" for Basic credentials
    std::vector<std::string> Headers = {"Content-Type: text/xml"};
  };

  TClientReply Send(const std::string &Url, const TRequest &R) {
    TClientReply Reply;
    curl_easy_setopt(FCurl, CURLOPT_URL, (Url + R.Path).c_str());
    curl_easy_setopt(FCurl, CURLOPT_PROXY, "");
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(FCurl, CURLOPT_NOBODY, R.Method == "HEAD" ? 1L : 0L);
    if (R.Method == "POST") {
      curl_easy_setopt(FCurl, CURLOPT_POST, 1L);
      curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, R.Body.data());
      curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(R.Body.size()));
      curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else if (R.Method == "GET" || R.Method == "HEAD") {
      curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(FCurl, CURLOPT_NOBODY, R.Method == "HEAD" ? 1L : 0L);
      curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, R.Method.c_str());
    }
    curl_easy_setopt(FCurl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(FCurl, CURLOPT_USERPWD,
                     R.UserPassword.empty() ? nullptr : R.UserPassword.c_str());
    curl_slist *List = nullptr;
    for (const std::string &H : R.Headers)
      List = curl_slist_append(List, H.c_str());
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, List);
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &Reply);
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, &Reply);
    Reply.Result = curl_easy_perform(FCurl);
    curl_slist_free_all(List);
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &Reply.Status);
    curl_easy_getinfo(FCurl, CURLINFO_NUM_CONNECTS, &Reply.Connects);
    return Reply;
  }

private:
  static size_t WriteBody(char *Data, size_t, size_t Size, void *Reply) {
    static_cast<TClientReply *>(Reply)->Body.append(Data, Size);
    return Size;
  }
  static size_t WriteHeader(char *Data, size_t, size_t Size, void *Cls) {
    auto *Reply = static_cast<TClientReply *>(Cls);
    std::string Line(Data, Size);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
      Line.pop_back();
    if (Line.rfind("HTTP/", 0) == 0) { // a new response (after "100 Continue")
      Reply->StatusLine = Line;
      Reply->Headers.clear();
    } else if (!Line.empty()) {
      Reply->Headers.push_back(Line);
    }
    return Size;
  }

  CURL *FCurl;
};

// A connected TCP socket to Address:Port, or an empty one when refused.
// A connection to Address; from the local address From where one is given.
TSocket Connect(const char *Address, uint16_t Port, const char *From = nullptr) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  inet_pton(AF_INET, Address, &A.sin_addr);
  TSocket S(socket(AF_INET, SOCK_STREAM, 0));
  timeval Limit{10, 0};
  setsockopt(S.Handle(), SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  if (From) {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, From, &Local.sin_addr);
    if (bind(S.Handle(), reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0)
      return TSocket();
  }
  if (connect(S.Handle(), reinterpret_cast<sockaddr *>(&A), sizeof(A)) != 0)
    return TSocket();
  return S;
}

void SendAll(const TSocket &S, const std::string &Data) {
  ASSERT_EQ(send(S.Handle(), Data.data(), Data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(Data.size()));
}

// Everything the server sends until it closes or resets the connection;
// "(open)" when it does neither within 10 s.
std::string ReadToEnd(const TSocket &S) {
  std::string Text;
  char Buffer[4096];
  ssize_t N;
  while ((N = recv(S.Handle(), Buffer, sizeof(Buffer), 0)) > 0)
    Text.append(Buffer, static_cast<size_t>(N));
  if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return "(open)";
  return Text;
}

// A UDP socket of the test's own, with a receive limit of Seconds.
TSocket UdpClient(int Family, int Seconds = 10) {
  TSocket S(socket(Family, SOCK_DGRAM, 0));
  if (Family == AF_INET6) {
    int Off = 0; // also sends and receives IPv4 as mapped addresses
    setsockopt(S.Handle(), IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof(Off));
  }
  timeval Limit{Seconds, 0};
  setsockopt(S.Handle(), SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  return S;
}

void SendDatagram(const TSocket &S, const char *Address, uint16_t Port, const std::string &Data) {
  sockaddr_storage To{};
  socklen_t Length;
  if (strchr(Address, ':')) {
    auto *V6 = reinterpret_cast<sockaddr_in6 *>(&To);
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(Port);
    inet_pton(AF_INET6, Address, &V6->sin6_addr);
    Length = sizeof(sockaddr_in6);
  } else {
    auto *V4 = reinterpret_cast<sockaddr_in *>(&To);
    V4->sin_family = AF_INET;
    V4->sin_port = htons(Port);
    inet_pton(AF_INET, Address, &V4->sin_addr);
    Length = sizeof(sockaddr_in);
  }
  ASSERT_EQ(sendto(S.Handle(), Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To),
                   Length),
            static_cast<ssize_t>(Data.size()));
}

struct TDatagram {
  bool Came = false;
  std::string Data;
  std::string From;
};

TDatagram ReceiveDatagram(const TSocket &S) {
  TDatagram D;
  char Buffer[2048];
  sockaddr_storage From{};
  socklen_t Length = sizeof(From);
  ssize_t N = recvfrom(S.Handle(), Buffer, sizeof(Buffer), 0, reinterpret_cast<sockaddr *>(&From),
                       &Length);
  if (N >= 0) {
    D.Came = true;
    D.Data.assign(Buffer, static_cast<size_t>(N));
    D.From = SocketAddressText(reinterpret_cast<sockaddr *>(&From));
  }
  return D;
}

} // namespace

class HttpServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override { LocalOnly = true; }
  void TearDown() override { LocalOnly = false; }

  // A port that is free for TCP and UDP on all addresses right now.
  static uint16_t FreePort() {
    for (int Attempt = 0; Attempt < 50; ++Attempt) {
      TSocket Tcp = OpenListenSocket(SOCK_STREAM, "::", 0, false);
      sockaddr_in6 A{};
      socklen_t Length = sizeof(A);
      getsockname(Tcp.Handle(), reinterpret_cast<sockaddr *>(&A), &Length);
      uint16_t Port = ntohs(A.sin6_port);
      try {
        OpenListenSocket(SOCK_DGRAM, "0.0.0.0", Port, true);
        OpenListenSocket(SOCK_DGRAM, "::", Port, true);
        return Port;
      } catch (const EOSError &) {
      }
    }
    throw std::runtime_error("no free port");
  }

  // Starts Server on a free port of its own; LocalOnly as the test set it.
  void StartServer(THttpServer &Server) {
    FPort = FreePort();
    Server.SetPort(FPort);
    Server.Start();
  }

  std::string Url(const char *Host = "127.0.0.1") const {
    return Format("http://%s:%u", Host, static_cast<unsigned>(FPort));
  }

  TClientReply Send(const TClient::TRequest &R) { return TClient().Send(Url(), R); }

  static TClient::TRequest Post(std::string Body, std::string UserPassword = "rulka:secret",
                                std::string Path = "/") {
    TClient::TRequest R;
    R.Body = std::move(Body);
    R.UserPassword = std::move(UserPassword);
    R.Path = std::move(Path);
    return R;
  }

  uint16_t FPort = 0;
};

TEST_F(HttpServerTest, HandledPostGetsTheHandlersReply) {
  TTestServer Server;
  StartServer(Server);
  TClientReply R = Send(Post("<root/>"));
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(R.Body, "got <root/>");
  EXPECT_EQ(R.Header("Content-Type"), HtmlType);
  EXPECT_EQ(Server.LastBody, "<root/>");
  EXPECT_EQ(Server.Last.RemoteIP, "127.0.0.1");
  EXPECT_EQ(Server.Last.UserName, "rulka");
  EXPECT_EQ(Server.Last.Password, "secret");

  R = Send(Post("plain"));
  EXPECT_EQ(R.Header("Content-Type"), "text/plain");
}

TEST_F(HttpServerTest, EveryOtherMethodIs405BeforeCredentials) {
  TTestServer Server;
  StartServer(Server);
  for (const char *Method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "FROB"}) {
    for (const char *Credentials : {"", "rulka:secret", "rulka:wrong"}) {
      TClient::TRequest Request = Post("<root/>", Credentials);
      Request.Method = Method;
      TClientReply R = Send(Request);
      EXPECT_EQ(R.Status, 405) << Method << " " << Credentials;
      EXPECT_NE(R.StatusLine.find("405"), std::string::npos) << R.StatusLine;
      if (std::string(Method) != "HEAD") {
        EXPECT_NE(R.Body.find("405 Method not allowed"), std::string::npos) << R.Body;
      }
    }
  }
  EXPECT_TRUE(Server.Checked.empty());
  EXPECT_EQ(Server.Handled, 0);
}

TEST_F(HttpServerTest, PostWithoutCredentialsIs401WithTheRealm) {
  TTestServer Server;
  StartServer(Server);
  TClientReply R = Send(Post("<root/>", ""));
  EXPECT_EQ(R.Status, 401);
  EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");
  EXPECT_NE(R.Body.find("401 Unauthorized"), std::string::npos) << R.Body;
  EXPECT_TRUE(Server.Checked.empty());
  EXPECT_EQ(Server.Handled, 0);
}

TEST_F(HttpServerTest, AnotherAuthorizationSchemeIs401BeforeTheCheck) {
  TTestServer Server;
  StartServer(Server);
  for (const char *Header : {"Authorization: Bearer abc", "Authorization: Basic !!!notbase64",
                             "Authorization: Basic cnVsa2E="}) { // "rulka", no colon
    TClient::TRequest Request = Post("<root/>", "", "/?user=rulka&pass=secret");
    Request.Headers.push_back(Header);
    TClientReply R = Send(Request);
    EXPECT_EQ(R.Status, 401) << Header;
    EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic realm=\"Login required\"") << Header;
  }
  EXPECT_TRUE(Server.Checked.empty());
}

TEST_F(HttpServerTest, CredentialsComeFromBasicBeforeParameters) {
  TTestServer Server;
  StartServer(Server);
  struct Case {
    const char *Basic;
    const char *Path;
    long Status;
    const char *User; // what the check was asked with
    const char *Password;
  } Cases[] = {
      {"", "/?user=rulka&pass=secret", 200, "rulka", "secret"},
      {"", "/?USER=rulka&Pass=secret", 200, "rulka", "secret"}, // names in any case
      {"rulka:secret", "/?user=other&pass=wrong", 200, "rulka", "secret"},
      {"rulka:wrong", "/?user=rulka&pass=secret", 403, "rulka", "wrong"},
      {"", "/?user=rulka", 403, "rulka", ""},        // no "pass": the empty password
      {"", "/?user=r%75lka&pass=se+cret", 403, "rulka", "se cret"},
      {":secret", "/", 403, "", "secret"},           // Basic with an empty user still counts
      {"rulka:", "/", 403, "rulka", ""},
  };
  for (const Case &C : Cases) {
    Server.Checked.clear();
    TClientReply R = Send(Post("<root/>", C.Basic, C.Path));
    EXPECT_EQ(R.Status, C.Status) << C.Basic << " " << C.Path;
    ASSERT_EQ(Server.Checked.size(), 1u) << C.Basic << " " << C.Path;
    EXPECT_EQ(Server.Checked[0].first, C.User);
    EXPECT_EQ(Server.Checked[0].second, C.Password);
  }
  // A password parameter without a user is no credential at all.
  EXPECT_EQ(Send(Post("<root/>", "", "/?pass=secret")).Status, 401);
}

// A NUL byte inside a credential: the text cut short there must not pass for
// the right one. Basic credentials that hold one came but cannot be taken:
// they are refused as a wrong password is (403 "Forbidden", no login
// challenge) without asking the check; parameters keep it and are checked
// whole.
TEST_F(HttpServerTest, CredentialsWithANulByteAreNotCutShort) {
  TTestServer Server;
  StartServer(Server);
  for (const char *Header : {"Authorization: Basic cnVsa2E6c2VjcmV0AA==",    // "rulka:secret" NUL
                             "Authorization: Basic cnVsa2E6c2VjcmV0AHg="}) { // ... NUL "x"
    TClient::TRequest Request = Post("<root/>", "");
    Request.Headers.push_back(Header);
    TClientReply R = Send(Request);
    EXPECT_EQ(R.Status, 403) << Header;
    EXPECT_EQ(R.Body, "Forbidden") << Header;
    EXPECT_EQ(R.Header("WWW-Authenticate"), "(absent)") << Header;
  }
  EXPECT_TRUE(Server.Checked.empty());
  struct Case {
    const char *Path;
    std::string User, Password; // what the check was asked with
  } Cases[] = {
      {"/?user=rulka&pass=secret%00x", "rulka", std::string("secret\0x", 8)},
      {"/?user=rulka%00&pass=secret", std::string("rulka\0", 6), "secret"},
  };
  for (const Case &C : Cases) {
    Server.Checked.clear();
    EXPECT_EQ(Send(Post("<root/>", "", C.Path)).Status, 403) << C.Path;
    ASSERT_EQ(Server.Checked.size(), 1u) << C.Path;
    EXPECT_EQ(Server.Checked[0].first, C.User) << C.Path;
    EXPECT_EQ(Server.Checked[0].second, C.Password) << C.Path;
  }
  EXPECT_EQ(Server.Handled, 0);
}

TEST_F(HttpServerTest, WrongCredentialsAre403WithBodyForbidden) {
  TTestServer Server;
  StartServer(Server);
  TClientReply R = Send(Post("<root/>", "rulka:nope"));
  EXPECT_EQ(R.Status, 403);
  EXPECT_EQ(R.Body, "Forbidden");
  EXPECT_EQ(R.Header("Content-Type"), HtmlType);
  EXPECT_EQ(Server.Handled, 0);
}

TEST_F(HttpServerTest, AnyPathIsHandledAlike) {
  TTestServer Server;
  StartServer(Server);
  struct Case {
    const char *Path;
    const char *URI;
    const char *Document;
  } Cases[] = {
      {"/", "/", "/"},
      {"/deep/er/path.xml", "/deep/er/path.xml", "/deep/er/path.xml"},
      {"/a%20b?x=1", "/a%20b", "/a b"},
  };
  for (const Case &C : Cases) {
    TClientReply R = Send(Post("<root/>", "rulka:secret", C.Path));
    EXPECT_EQ(R.Status, 200) << C.Path;
    EXPECT_EQ(Server.Last.URI, C.URI);
    EXPECT_EQ(Server.Last.Document, C.Document);
  }
}

TEST_F(HttpServerTest, FormBodyBecomesParametersAndTheHandlersErrorIs500) {
  TTestServer Server;
  StartServer(Server);
  TClient::TRequest Request = Post("user=rulka&pass=secret&x=a+b%21", "");
  Request.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TClientReply R = Send(Request);
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(R.Body, "The command document is empty");
  EXPECT_EQ(Server.Handled, 1);
  EXPECT_EQ(Server.LastBody, "");
  EXPECT_EQ(Server.Last.ParamValue("x"), "a b!");
  EXPECT_EQ(Server.Last.UserName, "rulka");
}

TEST_F(HttpServerTest, HandlerErrorsBecomeTheirStatus) {
  TTestServer Server;
  StartServer(Server);
  struct Case {
    const char *Body;
    long Status;
    const char *BodyText; // the reply body holds this
    const char *Realm;
  } Cases[] = {
      {"fail Broken document", 500, "Broken document", "(absent)"},
      {"raise 403 Not you", 403, "Not you", "(absent)"},
      {"raise 401 Somewhere else", 401, "401 Unauthorized", "Basic realm=\"Somewhere else\""},
      {"raise 418 teapot", 418, "<html>", "(absent)"},
      {"raise 0 no status", 500, "500 Internal Server Error", "(absent)"},
  };
  for (const Case &C : Cases) {
    TClientReply R = Send(Post(C.Body));
    EXPECT_EQ(R.Status, C.Status) << C.Body;
    EXPECT_NE(R.Body.find(C.BodyText), std::string::npos) << C.Body << ": " << R.Body;
    EXPECT_EQ(R.Header("WWW-Authenticate"), C.Realm) << C.Body;
  }
}

TEST_F(HttpServerTest, BaseServerRefusesByDefault) {
  struct Case {
    THttpMethods Allowed;
    THttpMethods Auth;
    const char *Method;
    const char *Credentials;
    long Status;
  } Cases[] = {
      {0, 0, "POST", "rulka:secret", 405},          // nothing admitted
      {hmGet | hmPost, 0, "GET", "", 405},          // the default HandleGet
      {hmGet | hmPost, 0, "POST", "", 405},         // the default HandlePost
      {hmPost, hmPost, "POST", "any:thing", 403},   // the default AuthorizePost
      {hmGet | hmPost, hmPost, "GET", "any:thing", 403}, // the default AuthorizeGet
  };
  for (const Case &C : Cases) {
    THttpServer Server;
    Server.SetAllowedMethods(C.Allowed);
    Server.SetAuthMethods(C.Auth);
    StartServer(Server);
    TClient::TRequest Request = Post("<root/>", C.Credentials);
    Request.Method = C.Method;
    EXPECT_EQ(Send(Request).Status, C.Status) << C.Method << " " << int(C.Allowed);
  }
}

// A server that admits GET for one path: every other path is refused as a
// method is, before the credentials; a GET that carries a body, announced
// or chunked, is refused from its headers (413), its body never read.
TEST_F(HttpServerTest, GetIsAdmittedForItsPathsAloneAndWithoutABody) {
  class TFiguresServer : public TTestServer {
  protected:
    bool AuthorizeGet(const std::string &UserName, const std::string &Password) override {
      return AuthorizePost(UserName, Password);
    }
    bool AdmitsGet(const std::string &Document) const override { return Document == "/figures"; }
    void HandleGet(THttpRequest &, THttpResponse &Response) override {
      Response.ContentType = "text/plain";
      Response.Body = "figures";
    }
  };
  TFiguresServer Server;
  Server.SetAllowedMethods(hmGet | hmPost);
  Server.SetAuthMethods(hmGet | hmPost);
  StartServer(Server);
  const std::string Login = "Authorization: Basic cnVsa2E6c2VjcmV0\r\n"; // rulka:secret
  struct TCase {
    const char *Name;
    std::string Request;
    const char *Status; // the reply's status line begins with it
    bool Checked;       // the credentials were asked about
  } Cases[] = {
      {"admitted", "GET /figures HTTP/1.1\r\nHost: x\r\n" + Login + "\r\n", "HTTP/1.1 200 ",
       true},
      {"with a query", "GET /figures?a=b HTTP/1.1\r\nHost: x\r\n" + Login + "\r\n",
       "HTTP/1.1 200 ", true},
      {"no login", "GET /figures HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 ", false},
      {"another path", "GET /other HTTP/1.1\r\nHost: x\r\n" + Login + "\r\n",
       "HTTP/1.1 405 ", false},
      {"another path, no login", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 ", false},
      {"HEAD", "HEAD /figures HTTP/1.1\r\nHost: x\r\n" + Login + "\r\n", "HTTP/1.1 405 ",
       false},
      {"announced body", "GET /figures HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nfour",
       "HTTP/1.1 413 ", false},
      {"chunked body",
       "GET /figures HTTP/1.1\r\nHost: x\r\n" + Login +
           "Transfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", false},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      std::lock_guard<std::mutex> Guard(Server.Lock);
      Server.Checked.clear();
    }
    TSocket S = Connect("127.0.0.1", FPort);
    SendAll(S, C.Request);
    // A refused request's connection is closed after the reply; the
    // admitted ones are asked to close too, so that the reply ends.
    shutdown(S.Handle(), SHUT_WR);
    const std::string Reply = ReadToEnd(S);
    EXPECT_EQ(Reply.rfind(C.Status, 0), 0u) << Reply;
    if (std::string(C.Status) == "HTTP/1.1 200 ")
      EXPECT_EQ(Reply.substr(Reply.size() - 7), "figures");
    std::lock_guard<std::mutex> Guard(Server.Lock);
    EXPECT_EQ(!Server.Checked.empty(), C.Checked);
  }
  EXPECT_EQ(Server.Handled, 0); // no POST
}

TEST_F(HttpServerTest, KeepAliveReusesOneConnection) {
  for (bool KeepAlive : {true, false}) {
    TTestServer Server(KeepAlive);
    StartServer(Server);
    TClient Client;
    long Connects = 0;
    for (int I = 0; I < 5; ++I) {
      TClientReply R = Client.Send(Url(), Post("<root/>"));
      EXPECT_EQ(R.Status, 200);
      Connects += R.Connects;
    }
    EXPECT_EQ(Connects, KeepAlive ? 1 : 5) << "keep-alive " << KeepAlive;
  }
}

TEST_F(HttpServerTest, DiscoveryAnswersExactlyTheProductName) {
  TTestServer Server;
  StartServer(Server);
  TSocket Client = UdpClient(AF_INET);
  // The responder answers in the order datagrams come, so when the first
  // answer is the one to the last datagram, none before it was answered.
  const std::string NotAnswered[] = {"tarvole", "TARVOLE", "Tarvole ", " Tarvole",
                                     "Tarvole\n", "", "Tarvol", std::string("Tarvole\0", 8),
                                     "Tarvole\xff", "\xef\xbb\xbfTarvole"};
  for (const std::string &Text : NotAnswered)
    SendDatagram(Client, "127.0.0.1", FPort, Text);
  SendDatagram(Client, "127.0.0.1", FPort, "Tarvole");
  TDatagram Answer = ReceiveDatagram(Client);
  ASSERT_TRUE(Answer.Came);
  EXPECT_EQ(Answer.Data, GetLocalComputerName());
  EXPECT_EQ(Answer.From, "127.0.0.1");
  // A second request is answered alike: the responder carries on.
  SendDatagram(Client, "127.0.0.1", FPort, "Tarvole");
  EXPECT_EQ(ReceiveDatagram(Client).Data, GetLocalComputerName());
}

TEST_F(HttpServerTest, DiscoveryAnswerIsSevenBitAscii) {
  // A host name of its own in a UTS namespace that only this thread (and the
  // responder thread it starts) enters; needs CAP_SYS_ADMIN.
  std::string Skip, Answer, Expected;
  std::thread Runner([&] {
    if (unshare(CLONE_NEWUTS) != 0) {
      Skip = "cannot enter a UTS namespace: " + SysErrorMessage(errno);
      return;
    }
    const std::string Name = "Z\xc3\xbcrich-\xc3\x86\xc3\x98-hostname.example"; // "Zürich-ÆØ-h..."
    if (sethostname(Name.data(), Name.size()) != 0) {
      Skip = "cannot set the host name: " + SysErrorMessage(errno);
      return;
    }
    Expected = GetLocalComputerName(); // the first 15 characters: "Zürich-ÆØ-hostn"
    TTestServer Server;
    StartServer(Server);
    TSocket Client = UdpClient(AF_INET);
    SendDatagram(Client, "127.0.0.1", FPort, "Tarvole");
    Answer = ReceiveDatagram(Client).Data;
  });
  Runner.join();
  if (!Skip.empty())
    GTEST_SKIP() << Skip;
  EXPECT_EQ(Expected, "Z\xc3\xbcrich-\xc3\x86\xc3\x98-hostn");
  EXPECT_EQ(Answer, "Z?rich-?"
                    "?-hostn");
}

TEST_F(HttpServerTest, DiscoveryOverIPv6GetsNoAnswer) {
  LocalOnly = false;
  TTestServer Server;
  StartServer(Server);
  TSocket Client = UdpClient(AF_INET6);
  SendDatagram(Client, "::1", FPort, "Tarvole");
  SendDatagram(Client, "::ffff:127.0.0.1", FPort, "Tarvole");
  SendDatagram(Client, "::ffff:127.0.0.1", FPort, "Tarvole");
  // Any answer to the IPv6 datagram would come before the second IPv4 one.
  for (int I = 0; I < 2; ++I) {
    TDatagram Answer = ReceiveDatagram(Client);
    ASSERT_TRUE(Answer.Came);
    EXPECT_EQ(Answer.From, "127.0.0.1");
    EXPECT_EQ(Answer.Data, GetLocalComputerName());
  }
}

TEST_F(HttpServerTest, LocalOnlyListensOn127001Alone) {
  // 127.0.0.2 is another address of this computer, which only a listener on
  // all addresses takes.
  for (bool Local : {true, false}) {
    LocalOnly = Local;
    TTestServer Server;
    StartServer(Server);
    EXPECT_EQ(Connect("127.0.0.2", FPort).Valid(), !Local) << "LocalOnly " << Local;
    EXPECT_EQ(TClient().Send(Url("127.0.0.2"), Post("<root/>")).Status, Local ? 0 : 200);
    EXPECT_EQ(Send(Post("<root/>")).Status, 200);

    TSocket Client = UdpClient(AF_INET);
    if (Local) {
      // Connected, the socket learns that nothing listens there.
      sockaddr_in To{};
      To.sin_family = AF_INET;
      To.sin_port = htons(FPort);
      inet_pton(AF_INET, "127.0.0.2", &To.sin_addr);
      ASSERT_EQ(connect(Client.Handle(), reinterpret_cast<sockaddr *>(&To), sizeof(To)), 0);
      ASSERT_EQ(send(Client.Handle(), "Tarvole", 7, 0), 7);
      char Buffer[64];
      EXPECT_EQ(recv(Client.Handle(), Buffer, sizeof(Buffer), 0), -1);
      EXPECT_EQ(errno, ECONNREFUSED);
    } else {
      SendDatagram(Client, "127.0.0.2", FPort, "Tarvole");
      EXPECT_EQ(ReceiveDatagram(Client).Data, GetLocalComputerName());
    }
  }
}

TEST_F(HttpServerTest, StartOnAPortInUseRaises) {
  {
    TTestServer First;
    StartServer(First);
    TTestServer Second;
    Second.SetPort(FPort);
    EXPECT_THROW(Second.Start(), EOSError);
    EXPECT_EQ(Send(Post("<root/>")).Status, 200); // the first one is untouched
  }
  // Only the UDP port is taken: Start raises, the HTTP listener stays.
  FPort = FreePort();
  TSocket Taken = OpenListenSocket(SOCK_DGRAM, "127.0.0.1", FPort, true);
  TTestServer Server;
  Server.SetPort(FPort);
  try {
    Server.Start();
    ADD_FAILURE() << "Start succeeded";
  } catch (const EOSError &E) {
    EXPECT_EQ(E.Message(), Format("Could not bind socket to 127.0.0.1 port %u: Address already in use",
                                  static_cast<unsigned>(FPort)));
  }
  EXPECT_EQ(Send(Post("<root/>")).Status, 200);
}

TEST_F(HttpServerTest, LargeBodiesAreTakenUpToTheLimit) {
  TTestServer Server;
  StartServer(Server);
  std::string Big(5 * 1024 * 1024, 'x');
  TClientReply R = Send(Post(Big));
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(R.Body, Format("size %zu", Big.size()));

  const std::string Head = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cnVsa2E6c2VjcmV0\r\n"
                           "Content-Type: text/xml\r\n";
  // Announced beyond the limit: refused before the body comes.
  TSocket Announced = Connect("127.0.0.1", FPort);
  SendAll(Announced, Head + Format("Content-Length: %zu\r\n\r\n", MaxRequestBodySize + 1));
  EXPECT_EQ(ReadToEnd(Announced).rfind("HTTP/1.1 413 ", 0), 0u);

  // Chunked past the limit: the connection is dropped.
  TSocket Chunked = Connect("127.0.0.1", FPort);
  SendAll(Chunked, Head + "Transfer-Encoding: chunked\r\n\r\n");
  std::string Chunk = Format("%x\r\n", 1 << 20) + std::string(1 << 20, 'y') + "\r\n";
  size_t Sent = 0;
  while (Sent <= MaxRequestBodySize + (1 << 20) &&
         send(Chunked.Handle(), Chunk.data(), Chunk.size(), MSG_NOSIGNAL) > 0)
    Sent += 1 << 20;
  EXPECT_EQ(ReadToEnd(Chunked), "");

  EXPECT_EQ(Send(Post("<root/>")).Status, 200);
}

TEST_F(HttpServerTest, BrokenAndStalledClientsDoNotStopTheServer) {
  TTestServer Server;
  StartServer(Server);
  { // announces 100 bytes, sends 3 and goes
    TSocket S = Connect("127.0.0.1", FPort);
    SendAll(S, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  { // not HTTP at all
    TSocket S = Connect("127.0.0.1", FPort);
    SendAll(S, "\x01\x02\xff garbage\r\n\r\n");
    EXPECT_EQ(ReadToEnd(S).rfind("HTTP/1.1 400 ", 0), 0u);
  }
  // Two clients that stop sending, one within the headers, one within the body.
  TSocket InHeaders = Connect("127.0.0.1", FPort);
  SendAll(InHeaders, "POST / HTTP/1.1\r\nHost: x\r\n");
  TSocket InBody = Connect("127.0.0.1", FPort);
  // (with credentials: a stranger's request is answered from its headers)
  SendAll(InBody, "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cnVsa2E6c2VjcmV0\r\n"
                  "Content-Length: 10\r\n\r\nab");

  EXPECT_EQ(Send(Post("<root/>")).Status, 200);
  EXPECT_EQ(Server.Handled, 1);
  // Stopping closes the stalled connections instead of waiting for them.
  Server.Stop();
  EXPECT_EQ(ReadToEnd(InHeaders), "");
  EXPECT_EQ(ReadToEnd(InBody), "");
}

TEST_F(HttpServerTest, HundredConcurrentClientsAreServed) {
  TTestServer Server;
  StartServer(Server);
  // Connections that never send anything, from another host than the
  // clients' (one address holds at most PerAddressConnections).
  std::vector<TSocket> Idle;
  for (int I = 0; I < 100; ++I) {
    Idle.push_back(Connect("127.0.0.1", FPort, "127.0.0.2"));
    ASSERT_TRUE(Idle.back().Valid());
  }
  std::atomic<int> Served{0};
  std::vector<std::thread> Clients;
  for (int I = 0; I < 100; ++I)
    Clients.emplace_back([&, I] {
      TClientReply R = TClient().Send(Url(), Post(Format("<root n=\"%d\"/>", I)));
      if (R.Status == 200 && R.Body == Format("got <root n=\"%d\"/>", I))
        ++Served;
    });
  for (std::thread &T : Clients)
    T.join();
  EXPECT_EQ(Served, 100);
}
