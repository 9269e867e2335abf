// The console's HTTP client: the request documents, the address rule, and
// the exchange against a loopback peer (credentials, HTTP/1.1, keep-alive,
// Disconnect, error statuses, broken replies, Abort) and against a real
// TrvCore in a namespace of the test's own.
#include "GUI/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Common/Types.h"
#include "LoopbackPeer.h"
#include "SuiteServices.h"
#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/ServiceProcess.h"

namespace {

// A reply document as a service writes it.
std::string ReplyDocument(bool Status, const std::string &Message,
                          const std::function<void(TCommandWriter &)> &Payload = {}) {
  // The payload is written first and the envelope after it, so that values land between the
  // opening root and the command element, where the request documents also put them.
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  if (Payload)
    Payload(Writer);
  // The command is always XmlGetStatus whatever was asked, so a test can check that the client
  // does not compare the reply's command with the request's.
  Writer.SetCommand(TXMLCommand::XmlGetStatus);
  Writer.SetStatus(Status);
  Writer.SetMessage(Message);
  Writer.Finish();
  return Stream;
}

// Requests and reply documents both begin with this byte-order mark, so expected request texts are
// built with it in front.
const std::string Bom = "\xEF\xBB\xBF";

// The request body between the BOM and the envelope.
std::string Payload(const std::string &Request) {
  // Six is the length of "<root>". For example, a request of Bom + "<root><v>-8</v><command>..."
  // gives "<v>-8</v>". The request must hold "<root>" and a later "<command>".
  const size_t Start = Request.find("<root>") + 6;
  return Request.substr(Start, Request.find("<command>") - Start);
}

} // namespace

TEST(GuiHttpClient, RequestUrlFollowsTheHostRule) {
  struct {
    const char *Host, *Url;
  } Cases[] = {
      {"server", "http://server:8703"},
      {"my-host.example", "http://my-host.example:8703"},
      {"10.1.2.3", "http://10.1.2.3:8703"},
      {"[fd00::1]", "http://[fd00::1]:8703"},
      {"server:8080", "http://server:8080"},
      {"10.1.2.3:80", "http://10.1.2.3:80"},
      {"fd00::1", "http://[fd00::1]:8703"},
      {"::1", "http://[::1]:8703"},
      {"fd00:1:2:3::8080", "http://[fd00:1:2:3::8080]:8703"},
      {"[fd00::1]:8080", "http://[fd00::1]:8080"},
      {"server:0", "http://server:0"},
      {"server:65535", "http://server:65535"},
      {"server:65536", "http://server:65536:8703"},
      {"server:http", "http://server:http:8703"},
      {"server:", "http://server::8703"},
      {"server:+80", "http://server:+80:8703"},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(TGUIHttpClient::RequestUrl(Case.Host), Case.Url) << Case.Host;
}

TEST(GuiHttpClient, RequestDocumentWritesEachValueByItsType) {
  // One client serves every case, since each BuildRequest replaces the request it held before.
  TGUIHttpClient Client;
  struct {
    TVariant Value;
    const char *Element;
  } Cases[] = {
      {int8_t(-8), "<v>-8</v>"},
      {int16_t(-1600), "<v>-1600</v>"},
      {int32_t(-2147483647 - 1), "<v>-2147483648</v>"},
      {uint8_t(255), "<v>255</v>"},
      {uint16_t(65535), "<v>65535</v>"},
      {uint32_t(4294967295u), "<v>4294967295</v>"},
      {int64_t(-9000000000LL), "<v>-9000000000</v>"},
      {uint64_t(18446744073709551615ULL), "<v>18446744073709551615</v>"},
      {true, "<v>1</v>"},
      {false, "<v>0</v>"},
      {TVarDate{EncodeDateTime(2026, 3, 4, 23, 59, 30)}, "<v>2026-03-04</v>"},
      {std::string("a < b & c"), "<v>a &lt; b &amp; c</v>"},
  };
  // A date value is written as the date alone, so the time of 23:59:30 is dropped. Strings are
  // escaped for XML.
  for (const auto &Case : Cases) {
    Client.BuildRequest(TXMLCommand::XmlGetPeriodInfo, {"v"}, {Case.Value});
    EXPECT_EQ(Payload(Client.Request()), Case.Element);
  }
  // Several parameters in order, then the envelope the console never fills.
  Client.BuildRequest(TXMLCommand::XmlGetPeriodInfo, {"date-lo", "date-hi"},
                      {TVarDate{EncodeDate(2026, 1, 1)}, TVarDate{EncodeDate(2026, 1, 31)}});
  // The status element is always written with value 0 and an empty message, since only replies
  // fill it.
  EXPECT_EQ(Client.Request(), Bom + "<root><date-lo>2026-01-01</date-lo><date-hi>2026-01-31</date-hi>"
                                    "<command>XmlGetPeriodInfo</command>"
                                    "<status><value>0</value><message/></status></root>");
  Client.BuildRequest(TXMLCommand::XmlSessionSetup, {}, {});
  EXPECT_EQ(Client.Request(), Bom + "<root><command>XmlSessionSetup</command>"
                                    "<status><value>0</value><message/></status></root>");
}

// Doubles and empty variants are refused, and so are name and value arrays of unequal length.
TEST(GuiHttpClient, RequestDocumentRefusesOtherTypesAndUnequalArrays) {
  TGUIHttpClient Client;
  Client.BuildRequest(TXMLCommand::XmlSessionSetup, {}, {});
  const std::string Before = Client.Request();
  EXPECT_THROW(Client.BuildRequest(TXMLCommand::XmlGetStatus, {"f"}, {1.5}), EAssertionFailed);
  EXPECT_THROW(Client.BuildRequest(TXMLCommand::XmlGetStatus, {"e"}, {TVariant{}}), EAssertionFailed);
  EXPECT_THROW(Client.BuildRequest(TXMLCommand::XmlGetStatus, {"a", "b"}, {int32_t(1)}),
               EAssertionFailed);
  EXPECT_THROW(Client.BuildRequest(TXMLCommand::XmlGetStatus, {}, {int32_t(1)}), EAssertionFailed);
  // The checks run before anything is written, so a refused call leaves the last good request in
  // place.
  EXPECT_EQ(Client.Request(), Before); // nothing written
}

TEST(GuiHttpClient, PostsHttp11WithBasicCredentialsOverOneKeptConnection) {
  // The peer gives every request the same successful document.
  TLoopbackPeer Peer([](const TPeerRequest &) { return HttpAnswer(200, "OK", ReplyDocument(true, "")); });
  TGUIHttpClient Client;
  Client.SetHost(Peer.Host());
  Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
  // A password set between commands takes effect on the next request without a new connection.
  Client.SetPassword("s3cret");
  Client.ExecuteCommand(TXMLCommand::XmlGetAlerts, {}, {});
  Client.ExecuteCommand(TXMLCommand::XmlRunTest, {"n"}, {int32_t(5)});
  const auto Requests = Peer.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[0].Head.substr(0, Requests[0].Head.find("\r\n")), "POST / HTTP/1.1");
  // Sent with the first request, not after a challenge; an empty password
  // still sends the user name ("rulka:" and "rulka:s3cret" in Base64).
  EXPECT_NE(Requests[0].Head.find("Authorization: Basic cnVsa2E6\r\n"), std::string::npos);
  EXPECT_NE(Requests[1].Head.find("Authorization: Basic cnVsa2E6czNjcmV0"), std::string::npos);
  // The client sends no Content-Type header.
  EXPECT_EQ(Requests[0].Head.find("Content-Type"), std::string::npos);
  EXPECT_NE(Requests[2].Body.find("<n>5</n><command>XmlRunTest</command>"), std::string::npos);
  // Connection 1 on all three requests, together with a single accept, shows that the client keeps
  // one connection alive across commands.
  for (const auto &Request : Requests)
    EXPECT_EQ(Request.Connection, 1);
  EXPECT_EQ(Peer.Accepted(), 1);
  EXPECT_EQ(Client.Reader().Command(), TXMLCommand::XmlGetStatus); // not compared with the request's
}

TEST(GuiHttpClient, DisconnectClosesTheConnectionAndTheNextPostReconnects) {
  TLoopbackPeer Peer([](const TPeerRequest &) { return HttpAnswer(200, "OK", ReplyDocument(true, "")); });
  TGUIHttpClient Client;
  Client.SetHost(Peer.Host());
  Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
  // Disconnect closes the socket from the client side, which the peer counts as closed by the
  // client.
  Client.Disconnect();
  EXPECT_TRUE(PollUntil([&] { return Peer.ClosedByClient() == 1; }, 5));
  Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
  // The next command opens a second connection without any further call.
  EXPECT_EQ(Peer.Accepted(), 2);
  EXPECT_EQ(Peer.Requests().back().Connection, 2);
}

TEST(GuiHttpClient, FailedRepliesRaiseTheirErrors) {
  // Each case pairs a canned answer with the exception text it must raise, and records whether the
  // client itself then drops the connection.
  struct TCase {
    const char *Name;
    TPeerAnswer Answer;
    std::string Message;   // expected exception text ("" for any)
    bool ClosesConnection; // the client closes it itself
  };
  const std::string Document = ReplyDocument(true, "", [](TCommandWriter &W) { W.WriteInteger("x", 1); });
  // HTTP error statuses close the connection. A reply whose document fails, or that has a zero
  // status, leaves it open.
  const TCase Cases[] = {
      {"403", HttpAnswer(403, "Forbidden", "Forbidden"), "Incorrect password", true},
      {"500", HttpAnswer(500, "Internal Server Error", "Invalid root node"),
       "HTTP/1.1 500 Internal Server Error", true},
      {"status 0", HttpAnswer(200, "OK", ReplyDocument(false, "Unimplemented command")),
       "Unimplemented command", false},
      {"not a document", HttpAnswer(200, "OK", "<html>hello</html>"), "Invalid root node", false},
      {"empty body", HttpAnswer(200, "OK", ""), "XML stream is empty", false},
      {"truncated document", HttpAnswer(200, "OK", Document.substr(0, Document.size() / 2)), "", false},
      {"body cut short",
       {HttpAnswer(200, "OK", Document).Bytes.substr(0, HttpAnswer(200, "OK", Document).Bytes.size() - 10),
        true},
       "", false},
  };
  // Each case gets a fresh peer and client, so a closed or half-read connection cannot carry into
  // the next one.
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TLoopbackPeer Peer([&](const TPeerRequest &) { return Case.Answer; });
    TGUIHttpClient Client;
    Client.SetHost(Peer.Host());
    try {
      Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
      ADD_FAILURE() << "no error";
    } catch (const Exception &E) {
      // For truncated input the wording comes from the reader, so only a non-empty message is
      // required.
      if (!Case.Message.empty()) {
        EXPECT_EQ(E.Message(), Case.Message);
      } else {
        EXPECT_FALSE(E.Message().empty());
      }
    }
    if (Case.ClosesConnection) {
      EXPECT_TRUE(PollUntil([&] { return Peer.ClosedByClient() == 1; }, 5));
    }
  }
}

TEST(GuiHttpClient, ErrorStatusKeepsCodeAndBody) {
  // Beyond its message, the protocol error keeps the status code and the reply body.
  TLoopbackPeer Peer([](const TPeerRequest &) { return HttpAnswer(500, "Internal Server Error", "No status"); });
  TGUIHttpClient Client;
  Client.SetHost(Peer.Host());
  try {
    Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
    FAIL() << "no error";
  } catch (const EHttpProtocolError &E) {
    EXPECT_EQ(E.ErrorCode(), 500);
    EXPECT_EQ(E.ErrorMessage(), "No status");
  }
}

TEST(GuiHttpClient, TransportErrorsPassOnUnchanged) {
  // The peer is destroyed at the end of the block, so nothing listens on its port any more and the
  // connection is refused.
  int Port;
  {
    TLoopbackPeer Gone([](const TPeerRequest &) { return TPeerAnswer{}; });
    Port = Gone.Port();
  }
  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(Port));
  try {
    Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
    FAIL() << "no error";
  } catch (const EHttpTransportError &E) {
    // Only "onnect" is searched for, so the check holds whether the transport's text begins with a
    // capital letter or not.
    EXPECT_NE(E.Message().find("onnect"), std::string::npos) << E.Message();
  }
}

TEST(GuiHttpClient, AbortEndsAnExchangeThatGetsNoAnswer) {
  // The peer accepts the connection but never answers, so ExecuteCommand blocks until it is
  // aborted.
  TLoopbackPeer Peer([](const TPeerRequest &) { return TPeerAnswer{}; }); // accepts, never answers
  TGUIHttpClient Client;
  Client.SetHost(Peer.Host());
  // The exchange runs on a second thread because ExecuteCommand blocks; Abort is called from this
  // thread.
  auto Exchange = std::async(std::launch::async, [&] {
    try {
      Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
      return std::string("no error");
    } catch (const EHttpTransportError &E) {
      return E.Message();
    }
  });
  // Waiting until the peer has the request makes sure Abort hits an exchange already under way and
  // not one yet to start.
  ASSERT_TRUE(PollUntil([&] { return Peer.RequestCount() == 1; }, 5));
  Client.Abort();
  ASSERT_EQ(Exchange.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Exchange.get(), "Operation aborted");
  // The abort stays in effect, so later commands on this client also fail.
  EXPECT_THROW(Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {}), EHttpTransportError);
}

// A host name that does not resolve is reached at the address a search
// found it at, on the port its host text names; the requests still name
// the host. Lookups stay in a namespace of the test's own, where nothing
// answers them.
TEST(GuiHttpClientFound, ANameThatDoesNotResolveIsReachedAtItsAddressOnItsPort) {
  // The test skips where network namespaces cannot be made.
  if (std::string Why = NetNsUnavailableReason(); !Why.empty())
    GTEST_SKIP() << Why;
  TNetNs Ns;
  // This thread moves into the namespace, so the client's name lookups go to nothing that answers.
  TThreadInNetNs InNs(Ns);
  std::string Why;
  const auto Files = LocalhostLookupFiles(Why);
  if (!Files)
    GTEST_SKIP() << Why;
  TLoopbackPeer Peer(
      [](const TPeerRequest &) { return HttpAnswer(200, "OK", ReplyDocument(true, "")); });
  const std::string Host = "kitchen-desktop.invalid:" + std::to_string(Peer.Port());
  {
    // Without a found address the name fails to resolve, which is a transport error.
    TGUIHttpClient Client;
    Client.SetHost(Host);
    EXPECT_THROW(Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {}), EHttpTransportError);
  }
  TGUIHttpClient Client;
  Client.SetHost(Host);
  // The found address replaces resolution only. The port still comes from the host text, and both
  // commands reach the peer through it.
  Client.SetFoundAddress("127.0.0.1");
  for (int I = 0; I < 2; ++I)
    Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
  const std::vector<TPeerRequest> Requests = Peer.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  // The Host header carries the name and port as typed, not the address the client connected to.
  for (const TPeerRequest &Request : Requests)
    EXPECT_NE(Request.Head.find("\r\nHost: " + Host + "\r\n"), std::string::npos) << Request.Head;
}

// Against the real service: the session set-up over IPv4 and IPv6 host
// texts, a wrong password and an unknown command.
class GuiHttpClientService : public TSuiteServices<GuiHttpClientService> {
public:
  // One service, started with a password the tests then log in with.
  static std::vector<TServiceOptions> ServiceOptions() {
    TServiceOptions Options;
    Options.Password = "pa55";
    return {Options};
  }
};

TEST_F(GuiHttpClientService, SessionSetUpOverEveryFormOfHostText) {
  // Five forms of host text: the plain IPv4 address, the same address with the explicit default
  // port, and the IPv6 address bare, bracketed, and bracketed with a port.
  const std::string Hosts[] = {Service->Address(), Service->Address() + ":8703", Service->AddressV6(),
                               "[" + Service->AddressV6() + "]", "[" + Service->AddressV6() + "]:8703"};
  for (const std::string &Host : Hosts) {
    TGUIHttpClient Client;
    Client.SetHost(Host);
    Client.SetPassword("pa55");
    Client.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {});
    EXPECT_EQ(Client.Reader().ReadString("version"), GetAppVersion()) << Host;
    EXPECT_FALSE(Client.Reader().ReadString("nodename").empty()) << Host;
  }
}

TEST_F(GuiHttpClientService, WrongPasswordAndUnknownCommand) {
  TGUIHttpClient Client;
  Client.SetHost(Service->Address());
  Client.SetPassword("wrong");
  try {
    // The service answers a wrong password with 403, which the client reports as "Incorrect
    // password".
    Client.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {});
    FAIL() << "no error";
  } catch (const EHttpException &E) {
    EXPECT_EQ(E.Message(), "Incorrect password");
  }
  Client.SetPassword("pa55");
  try {
    // An unknown command gets a reply document with a zero status, and its message becomes the
    // exception text.
    Client.ExecuteCommand(TXMLCommand::XmlInvalidCommand, {}, {});
    FAIL() << "no error";
  } catch (const EHttpException &E) {
    EXPECT_EQ(E.Message(), "Unimplemented command");
  }
  // The period query with dates as the console sends them.
  Client.ExecuteCommand(TXMLCommand::XmlGetPeriodInfo, {"date-lo", "date-hi"},
                        {TVarDate{EncodeDate(2020, 1, 1)}, TVarDate{Date()}});
  Client.Reader().OpenNode("downtime");
  EXPECT_EQ(Client.Reader().ReadInteger("duration"), 0);
}

// The service closes a kept connection that stays idle past its
// next-request time-out; the console's next command simply opens a new one.
TEST(GuiHttpClientIdle, ServiceClosingAnIdleConnectionCostsTheNextCommandNothing) {
  if (std::string Why = NetNsUnavailableReason(); !Why.empty())
    GTEST_SKIP() << Why;
  // First request within 3 s, the next within 2 s of a reply.
  TScopedEnv Timeouts("TRV_HTTP_TIMEOUTS", "3,2");
  TServiceOptions Options;
  Options.Password = "pa55";
  TServiceProcess Service(TRV_CORE_PROGRAM, Options);
  Service.Start();
  // The socket count before any client connects; each kept connection adds one to it.
  const int Baseline = Service.Sockets();
  TGUIHttpClient Client;
  Client.SetHost(Service.Address());
  Client.SetPassword("pa55");
  Client.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {});
  Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
  EXPECT_EQ(Service.Sockets(), Baseline + 1); // one kept connection
  // Once the 2 s idle time-out passes, the service closes the connection and the count falls back
  // to the baseline.
  EXPECT_TRUE(PollUntil([&] { return Service.Sockets() == Baseline; }, 10));
  // Both commands succeed on a newly opened connection, and afterwards exactly one connection is
  // held again.
  for (int I = 0; I < 2; ++I) {
    Client.ExecuteCommand(TXMLCommand::XmlGetStatus, {}, {});
    EXPECT_TRUE(Client.Reader().TryOpenNode("speed"));
  }
  EXPECT_EQ(Service.Sockets(), Baseline + 1);
  EXPECT_EQ(Service.Stop(), 0);
}

// A password of blanks set from the console is the service's password
// exactly as typed: the blanks log in, the empty password no longer does.
TEST(GuiHttpClientPassword, BlanksSetFromTheConsoleAreThePasswordTheServiceKeeps) {
  if (std::string Why = NetNsUnavailableReason(); !Why.empty())
    GTEST_SKIP() << Why;
  TServiceProcess Service(TRV_CORE_PROGRAM);
  Service.Start();
  // Each case starts from the empty password, because the end of the loop puts it back.
  for (const std::string Password : {"   ", "\t"}) {
    SCOPED_TRACE(testing::PrintToString(Password));
    TGUIHttpClient Client;
    Client.SetHost(Service.Address());
    Client.SetPassword("");
    Client.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {});
    // The password, a blank-only text, is sent together with the other settings the command takes.
    Client.ExecuteCommand(TXMLCommand::XmlSetSettings,
                          {"password", "speed", "uptime", "interval", "ping"},
                          {Password, false, true, 60, 10});
    Client.SetPassword(Password);
    // Logging in with the blanks shows they were kept exactly as sent.
    Client.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {});
    TGUIHttpClient Stranger;
    Stranger.SetHost(Service.Address());
    Stranger.SetPassword("");
    // A client with the empty password is refused now.
    EXPECT_THROW(Stranger.ExecuteCommand(TXMLCommand::XmlSessionSetup, {}, {}), EHttpException);
    // Back to no password for the next case.
    Client.ExecuteCommand(TXMLCommand::XmlSetSettings,
                          {"password", "speed", "uptime", "interval", "ping"},
                          {std::string(), false, true, 60, 10});
  }
  EXPECT_EQ(Service.Stop(), 0);
}
