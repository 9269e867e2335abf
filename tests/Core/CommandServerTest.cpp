// The command server over real loopback HTTP (libcurl, one keep-alive
// connection per client) on a real temporary database.
#include "Core/CommandServer.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/IPUtil.h"
#include "Common/Json.h"
#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "Common/XMLText.h"
#include "Common/XMLWriter.h"
#include "Core/Alerts.h"
#include "Core/CommandServerStart.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/ListenSocket.h"
#include "Core/ProcessSpawn.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "Core/Speed.h"
#include "Core/Uptime.h"
#include "support/HttpTestClient.h"
#include "support/SmtpPeer.h"
#include "support/TempDir.h"

namespace {

// Every request document built here and every reply the tests expect begins with these three
// bytes, the UTF-8 byte order mark.
const std::string Bom = "\xEF\xBB\xBF";
// The exact Content-Type the server sends, checked on 200 replies and on 403 refusals alike.
const char *const HtmlType = "text/html; charset=utf-8";
// Basic credentials as user:password; the fixture stores "secret", so these log in until a test
// changes the stored password.
const std::string Login = "rulka:secret";

// A configuration whose every peer is on loopback: the monitor probes
// 127.0.0.1 and ::1, a speed test goes to SpeedUrl.
TServiceConfig LoopbackConfig(const std::string &SpeedUrl = "http://127.0.0.1:9/") {
  // Starting from the defaults keeps every field not set here as the service has it; the
  // destructor puts the defaults back.
  TServiceConfig Config = DefaultServiceConfig();
  Config.TargetsV4 = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  Config.TargetsV6 = {"::1", "::1", "::1"};
  Config.SpeedTestUrl = SpeedUrl;
  // Only the host is set here; a test that sends mail points MailPort and the other mail fields at
  // its own relay.
  Config.MailHost = "127.0.0.1";
  return Config;
}

// A request document: the command and what Payload writes.
std::string Request(TXMLCommand Command,
                    const std::function<void(TCommandWriter &)> &Payload = nullptr) {
  // Payload runs on the writer before the command is set and the document is finished and closed;
  // a null Payload gives a request with the command alone.
  std::string Text;
  TCommandWriter Writer(Text);
  if (Payload)
    Payload(Writer);
  Writer.SetCommand(Command);
  Writer.Finish();
  Writer.Close();
  return Text;
}

// A request document naming a command by any text.
std::string RequestNamed(const std::string &Name) {
  // Built by hand rather than by the writer, so that empty, miscased or unknown names reach the
  // server unchanged.
  return Bom + "<root><command>" + Name +
         "</command><status><value>1</value><message/></status></root>";
}

// The reply document with Payload, as the server writes it.
std::string Reply(const std::string &Payload, const std::string &Command, bool Status = true,
                  const std::string &Message = std::string()) {
  // Byte for byte what the tests compare against: the payload comes before <command>, and an empty
  // Message gives <message/>; Reply("", "XmlSetSettings") is the BOM followed by
  // <root><command>XmlSetSettings</command><status><value>1</value><message/></status></root>.
  return Bom + "<root>" + Payload + "<command>" + Command + "</command><status><value>" +
         (Status ? "1" : "0") + "</value>" +
         (Message.empty() ? "<message/>" : "<message>" + Message + "</message>") +
         "</status></root>";
}

// A period request of Command with the bounds as texts; an empty bound is
// left out.
std::string PeriodRequest(const std::string &Command, const std::string &Lo,
                          const std::string &Hi) {
  // The bound texts go in unescaped, which lets tests place entities, character references and raw
  // control bytes inside the dates; unlike Request, the status carries no message element.
  std::string Payload;
  if (!Lo.empty())
    Payload += "<date-lo>" + Lo + "</date-lo>";
  if (!Hi.empty())
    Payload += "<date-hi>" + Hi + "</date-hi>";
  return Bom + "<root>" + Payload + "<command>" + Command +
         "</command><status><value>1</value></status></root>";
}

// A parsed reply document.
class TReplyDocument {
public:
  // Load parses at once, so a reply that is no command document throws here and fails the test.
  explicit TReplyDocument(std::string Text) : FText(std::move(Text)) { Reader.Load(); }
  // The texts of Field of every item of the list element List.
  std::vector<std::string> Items(const std::string &List, const std::string &Field) {
    std::vector<std::string> Texts;
    // Navigation starts from the root, whatever element an earlier read left the reader on.
    Reader.GoToRoot();
    Reader.OpenNode(List);
    for (int I = 0; I < Reader.ChildCount(); ++I) {
      // PushNode and PopNode put the reader back on the list element, so the next SelectChild
      // picks the next item rather than a child of the current one.
      Reader.PushNode();
      Reader.SelectChild(I);
      Texts.push_back(Reader.ReadString(Field));
      Reader.PopNode();
    }
    // Leaves the reader at the root, where later reads of Status, Message or other elements start.
    Reader.GoToRoot();
    return Texts;
  }

private:
  // Declared before Reader: members are built in declaration order, so Reader is constructed on a
  // string that already holds the text.
  std::string FText;

public:
  TCommandReader Reader{FText};
};

using TTexts = std::vector<std::string>;

// The JSON object of a ping-time rule that starts Program (none when empty).
std::string RuleJson(int32_t PingTime, const std::string &Program = std::string()) {
  // A ping-time rule with threshold PingTime and count 3; the execute action is enabled only when
  // Program is given, so RuleJson(100) has no action at all.
  TAlertItem Rule;
  Rule.SetAlertType(atPingTime);
  Rule.PingTime().SetPingTime(PingTime);
  Rule.PingTime().SetCount(3);
  Rule.Execute().SetEnabled(!Program.empty());
  Rule.Execute().SetFileName(Program);
  // An ordered_json keeps keys in the order WriteFields writes them, and dump gives compact text,
  // which tests compare byte for byte with the stored json.alert row.
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  Rule.WriteFields(Object);
  return Object.dump();
}

// The message of the error that Step raises; "" when it raises none.
template <class TStep> std::string ErrorOf(const TStep &Step) {
  // Only Exception is caught; anything else escapes and fails the test. Tests use it to take an
  // expected message from the very code the server runs instead of spelling it out.
  try {
    Step();
  } catch (const Exception &E) {
    return E.Message();
  }
  return std::string();
}

} // namespace

class CommandServerTest : public ::testing::Test {
protected:
  // libcurl's global setup runs once for the suite, before any client of any test exists.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // Order matters: the globals and the password are in place before the server starts, and the
  // client is made last because Url() needs the Port that StartServer chooses.
  CommandServerTest() {
    LocalOnly = true;
    ServiceConfig = LoopbackConfig();
    // The password behind Login; each test starts with it stored.
    Settings->SetPassword("secret");
    // Rules left by an earlier test would otherwise still be in the program-wide list.
    ClearAlertList();
    StartServer();
    Client = std::make_unique<THttpTestClient>(Url());
  }

  // The server goes first, so no request is in flight while the threads that SetSettings may have
  // started are freed and the globals are put back.
  ~CommandServerTest() override {
    Server.reset();
    FreeAndNil(SpeedTest);
    FreeAndNil(UptimeMonitor);
    ClearAlertList();
    ServiceConfig = DefaultServiceConfig();
    LocalOnly = false;
  }

  // The rules live as long as the program; each test starts without any.
  static void ClearAlertList() {
    // The list is shared with the server's handler threads, so it is cleared under its own lock.
    TLockGuard<TAlertList> Guard(AlertList());
    AlertList().Clear();
  }

  // A command server as the service configures it, on a free port.
  void StartServer() { Server = StartCommandServer(Port); }

  // %u takes an unsigned, hence the cast of the 16-bit port.
  std::string Url() const { return Format("http://127.0.0.1:%u", static_cast<unsigned>(Port)); }

  // Goes over the fixture's one client, so consecutive calls share its kept connection.
  THttpTestReply Post(const std::string &Body, const std::string &Credentials = Login) {
    return Client->Post(Body, Credentials);
  }

  // Sends a command document and checks that it came back 200.
  std::string Command(const std::string &Document) {
    // EXPECT rather than ASSERT: a wrong status or type is reported and the body still returned,
    // so the caller's own comparison shows what came back.
    THttpTestReply R = Post(Document);
    EXPECT_EQ(R.Status, 200) << R.Error << R.Body;
    EXPECT_EQ(R.Header("Content-Type"), HtmlType);
    return R.Body;
  }

  // The database lock is held for the statement, as the server's threads use the same database.
  static void Exec(const std::string &SQL) {
    TDBLock Lock(*Database);
    Database->ExecSQL(SQL);
  }

  // Key is pasted into the SQL as it is; callers pass literal key names only.
  std::string Config(const std::string &Key) {
    return Globals.Scalar("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'");
  }

  // Rows around 10 to 12 March 2024, one day outside on each side, and a
  // probe hour without a successful probe on the 11th.
  static void WriteMonthRows() {
    // Each table gets rows inside 10 to 12 March plus rows just outside it (the 9th late in the
    // evening, the 13th at or just after midnight), so a range test can tell an inclusive bound
    // from an off-by-one.
    Exec("INSERT INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) VALUES "
         "('2024-03-09 23:59:59', 1, 2, 3, 4), ('2024-03-10 00:00:00', 10, 20, 30, 40), "
         "('2024-03-12 23:59:59', 11, 21, 31, 41), ('2024-03-13 00:00:00', 5, 6, 7, 8)");
    // The 11th's row has PING_COUNT 0 and LOST_COUNT 4, and the 12th has two hours, so that day is
    // listed twice in ping lists.
    Exec("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
         "LOST_COUNT) VALUES ('2024-03-09', 23, 1, 1, 1, 1, 1), "
         "('2024-03-10', 0, 12, 155, 10, 35, 0), ('2024-03-11', 5, 0, 0, 0, 0, 4), "
         "('2024-03-12', 1, 9, 100, 6, 20, 2), ('2024-03-12', 23, 15, 51, 3, 11, 1), "
         "('2024-03-13', 0, 2, 2, 2, 2, 2)");
    Exec("INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES ('2024-03-09', '23:50:00', 60), "
         "('2024-03-10', '00:00:05', 120), ('2024-03-12', '23:59:00', 30), "
         "('2024-03-13', '00:01:00', 90)");
  }

  TServiceGlobals Globals;
  uint16_t Port = 0;
  std::unique_ptr<THttpCommandServer> Server;
  std::unique_ptr<THttpTestClient> Client; // the console's one kept connection
};

// ---------------------------------------------------------------------------
// Transport: methods, credentials, status codes

TEST_F(CommandServerTest, EveryMethodButPostIs405) {
  // FROB is no standard method at all; each one, GET included, is turned away because the server
  // allows POST alone.
  for (const char *Method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "FROB"}) {
    THttpTestRequest R;
    R.Method = Method;
    R.Body = Request(TXMLCommand::XmlSessionSetup);
    R.Credentials = Login;
    THttpTestReply Reply = Client->Send(R);
    EXPECT_EQ(Reply.Status, 405) << Method << " " << Reply.Error;
    EXPECT_NE(Reply.StatusLine.find("405"), std::string::npos) << Reply.StatusLine;
    // No command document in the body: the method is refused before any command is read.
    EXPECT_EQ(Reply.Body.find("<root>"), std::string::npos) << Method;
  }
}

TEST_F(CommandServerTest, PostWithoutCredentialsIs401WithTheRealm) {
  // An empty Credentials means none are given, so the server answers with its challenge instead of
  // 403.
  THttpTestReply R = Post(Request(TXMLCommand::XmlSessionSetup), "");
  EXPECT_EQ(R.Status, 401);
  EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");
  EXPECT_EQ(R.Body.find("<root>"), std::string::npos);
}

TEST_F(CommandServerTest, CredentialsAreTheFixedUserAndTheStoredPassword) {
  // Only the user rulka counts, case for case; the password must match exactly, a trailing blank
  // included; Basic takes precedence over user and pass in the query; an empty stored password
  // takes an empty one, as "rulka:" or with pass absent; ":" fails on the user; the last case
  // keeps a colon, a blank and two-byte characters in the password, so the split is at the first
  // colon.
  struct Case {
    const char *Stored;
    const char *Basic; // empty: none
    const char *Path;
    long Status;
  } Cases[] = {
      {"secret", "rulka:secret", "/", 200},
      {"secret", "", "/?user=rulka&pass=secret", 200},
      {"secret", "rulka:secret", "/?user=rulka&pass=wrong", 200}, // Basic wins
      {"secret", "rulka:wrong", "/?user=rulka&pass=secret", 403},
      {"secret", "Rulka:secret", "/", 403},
      {"secret", "rulka:Secret", "/", 403},
      {"secret", "rulka:secret ", "/", 403},
      {"secret", "rulka :secret", "/", 403},
      {"secret", "admin:secret", "/", 403},
      {"secret", "rulka:", "/", 403},
      {"secret", "", "/?user=rulka", 403},
      {"", "rulka:", "/", 200},
      {"", "", "/?user=rulka", 200},
      {"", "", "/?user=rulka&pass=", 200},
      {"", "rulka:x", "/", 403},
      {"", ":", "/", 403},
      {"p\xc3\xa4ss w:rd", "rulka:p\xc3\xa4ss w:rd", "/", 200},
  };
  for (const Case &C : Cases) {
    {
      // The settings are read by the server's threads, so the password changes under their lock.
      TLockGuard<TSettings> Guard(*Settings);
      Settings->SetPassword(C.Stored);
    }
    THttpTestRequest R;
    R.Body = Request(TXMLCommand::XmlGetAlerts);
    R.Credentials = C.Basic;
    R.Path = C.Path;
    THttpTestReply Reply = Client->Send(R);
    EXPECT_EQ(Reply.Status, C.Status) << C.Stored << " | " << C.Basic << " | " << C.Path;
    // A refusal is the bare word Forbidden, yet typed as HTML like every reply; an accepted case
    // answers the empty rule list.
    if (C.Status == 403) {
      EXPECT_EQ(Reply.Body, "Forbidden");
      EXPECT_EQ(Reply.Header("Content-Type"), HtmlType);
    } else {
      EXPECT_EQ(Reply.Body, ::Reply("<json>[]</json>", "XmlGetAlerts"));
    }
  }
}

TEST_F(CommandServerTest, BodyThatIsNoCommandDocumentIs500WithTheParseError) {
  // Every body is one the reader itself refuses, checked below, so the reply text can be compared
  // with the reader's own message.
  const std::string Bodies[] = {
      "",
      "<other/>",
      "<root><command>XmlGetStatus</command></root>", // no "status"
      "<root><command>XmlGetStatus",                  // not well-formed
      "no XML at all",
      // Not well-formed either, though the parser alone would take them.
      Request(TXMLCommand::XmlGetStatus) + "<root/>",
      "text" + Request(TXMLCommand::XmlGetStatus),
      Request(TXMLCommand::XmlGetStatus) + "text",
      PeriodRequest("XmlGetPeriodData", "&undefined;", "2024-03-12"),
      PeriodRequest("XmlGetPeriodData", "2024-03-10&#1;", "2024-03-12"),
      PeriodRequest("XmlGetPeriodData", "2024-03-10&#xD800;", "2024-03-12"),
      PeriodRequest("XmlGetPeriodData", "2024-03-10&#xFFFE;", "2024-03-12"),
      PeriodRequest("XmlGetPeriodData", "2024-03-10&#x110000;", "2024-03-12"),
      // Raw control characters XML forbids, in a text, in an attribute
      // value, and NUL, at which the parser would stop.
      PeriodRequest("XmlGetPeriodData", "2024-03-10\x08", "2024-03-12"),
      PeriodRequest("XmlGetPeriodData", "2024-03-10", "2024-03-12\x1F"),
      "\xEF\xBB\xBF<root><date-lo a=\"\x0B\">2024-03-10</date-lo>"
      "<command>XmlGetPeriodData</command><status><value>1</value></status></root>",
      Request(TXMLCommand::XmlGetStatus) + std::string(1, '\0'),
  };
  for (const std::string &Body : Bodies) {
    // The reader's own error for this body is what the reply carries.
    std::string Expected;
    try {
      // The reader gets its own copy, so Body is posted exactly as written.
      std::string Copy = Body;
      TCommandReader Reader(Copy);
      Reader.Load();
    } catch (const Exception &E) {
      Expected = E.Message();
    }
    // A body the reader accepted would make the 500 check below meaningless.
    ASSERT_FALSE(Expected.empty()) << Body;
    THttpTestReply R = Post(Body);
    EXPECT_EQ(R.Status, 500) << Body;
    EXPECT_EQ(R.Body, Expected) << Body;
  }
  // A form body is taken as parameters and leaves no document.
  THttpTestRequest Form;
  // With the form content type the body is taken as parameters, so the reader gets an empty stream
  // even though the credentials in it are valid.
  Form.Body = "user=rulka&pass=secret";
  Form.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  THttpTestReply R = Client->Send(Form);
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(R.Body, "XML stream is empty");
}

TEST_F(CommandServerTest, RepliesAre200HtmlOverOneKeptConnection) {
  // Sums the connections each reply needed; a total of 1 over five posts shows that the server
  // kept the first connection open.
  long Connects = 0;
  for (int I = 0; I < 5; ++I) {
    THttpTestReply R = Post(Request(TXMLCommand::XmlGetAlerts));
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.StatusLine.rfind("HTTP/1.1 200", 0), 0u) << R.StatusLine;
    EXPECT_EQ(R.Header("Content-Type"), HtmlType);
    // The length header matches the body exactly, which a kept connection needs for the client to
    // find where one reply ends and the next begins.
    EXPECT_EQ(R.Header("Content-Length"), std::to_string(R.Body.size()));
    EXPECT_EQ(R.Body, Bom + "<root><json>[]</json><command>XmlGetAlerts</command><status>"
                            "<value>1</value><message/></status></root>");
    Connects += R.Connects;
  }
  EXPECT_EQ(Connects, 1);
}

TEST_F(CommandServerTest, UnknownAndEmptyCommandNamesAreInvalid) {
  // Names match exactly: a lower-case name or a trailing blank is unknown, and XmlInvalidCommand,
  // though it is the name every such reply carries, is not a command the server carries out.
  for (const char *Name :
       {"XmlFrobnicate", "", "xmlsessionsetup", "XmlSessionSetup ", "XmlInvalidCommand"}) {
    EXPECT_EQ(Command(RequestNamed(Name)),
              Reply("", "XmlInvalidCommand", false, "Unimplemented command"))
        << Name;
  }
  // A request without "command" at all reads as the empty name.
  EXPECT_EQ(Command(Bom + "<root><status><value>1</value></status></root>"),
            Reply("", "XmlInvalidCommand", false, "Unimplemented command"));
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(CommandServerTest, SessionSetupAnswersVersionNodeAndSettings) {
  {
    // Set under the lock before the request; the reply must carry exactly these four values.
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(true);
    Settings->SetUptimeEnabled(false);
    Settings->SetPingInterval(10);
    Settings->SetSpeedInterval(30);
  }
  std::string Body = Command(Request(TXMLCommand::XmlSessionSetup));
  EXPECT_EQ(Body,
            Reply("<version>" + GetAppVersion() + "</version><nodename>" + GetLocalComputerName() +
                      "</nodename><settings><speed>1</speed><uptime>0</uptime>"
                      "<ping>10</ping><interval>30</interval></settings>",
                  "XmlSessionSetup"));
  // The stored password never appears in the reply.
  EXPECT_EQ(Body.find("secret"), std::string::npos);
}

TEST_F(CommandServerTest, SetSettingsStoresAndTheNewPasswordCountsNext) {
  // A password may hold blanks; "n3w pass" is stored and compared whole.
  std::string Body = Command(Request(TXMLCommand::XmlSetSettings, [](TCommandWriter &W) {
    W.WriteString("password", "n3w pass");
    W.WriteBoolean("speed", false);
    W.WriteBoolean("uptime", false);
    W.WriteInteger("ping", 15);
    W.WriteInteger("interval", 45);
  }));
  EXPECT_EQ(Body, Reply("", "XmlSetSettings"));
  {
    TLockGuard<TSettings> Guard(*Settings);
    EXPECT_EQ(Settings->Password(), "n3w pass");
    EXPECT_FALSE(Settings->SpeedEnabled());
    EXPECT_FALSE(Settings->UptimeEnabled());
    EXPECT_EQ(Settings->PingInterval(), 15);
    EXPECT_EQ(Settings->SpeedInterval(), 45);
  }
  // The CONFIG rows hold texts: booleans as "0" or "1", intervals as decimal numbers.
  EXPECT_EQ(Config("access.password"), "n3w pass");
  EXPECT_EQ(Config("speed.enabled"), "0");
  EXPECT_EQ(Config("uptime.enabled"), "0");
  EXPECT_EQ(Config("uptime.interval"), "15");
  EXPECT_EQ(Config("speed.interval"), "45");

  // The old password fails and the new one is asked for on the very next request.
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts)).Status, 403);
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts), "rulka:n3w pass").Status, 200);
}

TEST_F(CommandServerTest, SetSettingsWithoutPasswordLeavesOnlyTheEmptyOne) {
  // No password element: the stored password becomes empty, not the old one, and from then on only
  // the empty password logs in.
  Command(Request(TXMLCommand::XmlSetSettings, [](TCommandWriter &W) {
    W.WriteInteger("ping", 10);
    W.WriteInteger("interval", 30);
  }));
  EXPECT_EQ(Config("access.password"), "");
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts)).Status, 403);
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts), "rulka:").Status, 200);
}

TEST_F(CommandServerTest, SetSettingsKeepsIntervalsInTheirRanges) {
  // Zero, negatives and an absent element are all stored as 1; values above the ceilings, 2147483
  // for ping and 35791394 for the interval, are cut down to them, so 2147484 and 2147483647 both
  // become 2147483. The last row puts back 10 and 30, which the session setup below reads.
  struct Case {
    const char *Ping, *Interval; // request texts; nullptr: element absent
    int32_t StoredPing, StoredInterval;
  } Cases[] = {
      {"0", "0", 1, 1},
      {nullptr, nullptr, 1, 1},
      {"-5", "-7", 1, 1},
      {"-2147483648", "-2147483648", 1, 1},
      {"1", "1", 1, 1},
      {"2147483", "35791394", 2147483, 35791394},
      {"2147484", "35791395", 2147483, 35791394},
      {"2147483647", "2147483647", 2147483, 35791394},
      {"10", "30", 10, 30},
  };
  for (const Case &C : Cases) {
    std::string Payload;
    if (C.Ping)
      Payload += Format("<ping>%s</ping>", C.Ping);
    if (C.Interval)
      Payload += Format("<interval>%s</interval>", C.Interval);
    // Built by hand so texts such as "-2147483648" go in unchanged; the password element keeps
    // "secret", so each next case still logs in.
    EXPECT_EQ(Command(Bom + "<root><password>secret</password>" + Payload +
                      "<command>XmlSetSettings</command><status><value>1</value></status></root>"),
              Reply("", "XmlSetSettings"));
    {
      TLockGuard<TSettings> Guard(*Settings);
      EXPECT_EQ(Settings->PingInterval(), C.StoredPing) << (C.Ping ? C.Ping : "absent");
      EXPECT_EQ(Settings->SpeedInterval(), C.StoredInterval);
    }
    EXPECT_EQ(Config("uptime.interval"), std::to_string(C.StoredPing));
    EXPECT_EQ(Config("speed.interval"), std::to_string(C.StoredInterval));
  }
  // What the console then reads back.
  TReplyDocument Setup(Command(Request(TXMLCommand::XmlSessionSetup)));
  Setup.Reader.OpenNode("settings");
  EXPECT_EQ(Setup.Reader.ReadInteger("ping"), 10);
  EXPECT_EQ(Setup.Reader.ReadInteger("interval"), 30);
}

TEST_F(CommandServerTest, SetSettingsWithAnUnreadableValueChangesNothing) {
  {
    TLockGuard<TSettings> Guard(*Settings);
    // Saved so that the CONFIG rows and the settings in memory both start at 10 and 30.
    Settings->SetSpeedInterval(30);
    Settings->SetPingInterval(10);
    Settings->SaveCommonParams();
  }
  struct Case {
    const char *Element, *Text, *Message;
  } Cases[] = {
      {"speed", "yes", "\"yes\" is not a valid ISO boolean."},
      {"uptime", "2", "\"2\" is not a valid ISO boolean."},
      {"ping", "abc", "'abc' is not a valid integer value"},
      {"interval", "99999999999", "'99999999999' is not a valid integer value"},
  };
  for (const Case &C : Cases) {
    // A request that would change every setting if it were taken; each case spoils one of its
    // elements.
    std::string Payload = "<password>other</password><speed>1</speed><uptime>1</uptime>"
                          "<ping>20</ping><interval>40</interval>";
    const std::string Open = Format("<%s>", C.Element), Close = Format("</%s>", C.Element);
    // Start is just past the opening tag; for ping, "20" is replaced by "abc" and the rest stays
    // as it was.
    size_t Start = Payload.find(Open) + Open.size();
    Payload.replace(Start, Payload.find(Close) - Start, C.Text);
    EXPECT_EQ(Command(Bom + "<root>" + Payload +
                      "<command>XmlSetSettings</command><status><value>1</value></status></root>"),
              Reply("", "XmlSetSettings", false, C.Message))
        << C.Element;
    {
      TLockGuard<TSettings> Guard(*Settings);
      // The interval case fails at the last element, yet the password read before it is not taken,
      // so every value is read before any is applied.
      EXPECT_EQ(Settings->Password(), "secret") << C.Element;
      EXPECT_FALSE(Settings->SpeedEnabled());
      EXPECT_FALSE(Settings->UptimeEnabled());
      EXPECT_EQ(Settings->PingInterval(), 10);
      EXPECT_EQ(Settings->SpeedInterval(), 30);
    }
    // The refused request started neither measuring thread.
    EXPECT_FALSE(UptimeMonitor);
    EXPECT_FALSE(SpeedTest);
    EXPECT_EQ(Config("access.password"), "secret");
    EXPECT_EQ(Config("uptime.interval"), "10");
  }
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts)).Status, 200); // the old password still holds
}

TEST_F(CommandServerTest, SetSettingsStartsAndStopsTheMeasuringThreadsPromptly) {
  // A second console keeps asking for the settings meanwhile, which takes the
  // settings lock that the switching holds.
  std::atomic<bool> Done{false};
  // Counted by the second console; above 0 at the end shows it was answered while the switching
  // went on.
  std::atomic<int> Answered{0};
  std::thread Other([&] {
    THttpTestClient Second(Url());
    while (!Done) {
      if (Second.Post(Request(TXMLCommand::XmlSessionSetup), Login).Status == 200)
        ++Answered;
    }
  });
  // Each call turns both speed tests and uptime monitoring on or off, keeping the password and a
  // ping interval of 1.
  auto Switch = [&](bool On) {
    return Command(Request(TXMLCommand::XmlSetSettings, [On](TCommandWriter &W) {
      W.WriteString("password", "secret");
      W.WriteBoolean("speed", On);
      W.WriteBoolean("uptime", On);
      W.WriteInteger("ping", 1);
      W.WriteInteger("interval", 30);
    }));
  };
  // From no wait to over two seconds, so switching off meets the monitor at different points of
  // its work.
  for (int Wait : {0, 300, 1100, 2100, 50}) {
    EXPECT_EQ(Switch(true), Reply("", "XmlSetSettings"));
    // Each switch has taken full effect by the time its reply arrives: both objects exist after
    // switching on and are gone after switching off.
    EXPECT_TRUE(UptimeMonitor);
    EXPECT_TRUE(SpeedTest);
    // Long enough for the monitor to start rounds, which take the settings lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(Wait));
    EXPECT_EQ(Switch(false), Reply("", "XmlSetSettings"));
    EXPECT_FALSE(UptimeMonitor);
    EXPECT_FALSE(SpeedTest);
  }
  // Done is atomic because the other thread reads it in its loop.
  Done = true;
  Other.join();
  EXPECT_GT(Answered, 0);
  EXPECT_EQ(Config("uptime.enabled"), "0");
}

// ---------------------------------------------------------------------------
// Period queries

TEST_F(CommandServerTest, GetPeriodDataAnswersTheRowsOfTheRange) {
  WriteMonthRows();
  // A one-day range gives that day's midnight speed row, its hour 0 ping row and its downtime row;
  // timestamps carry a T between date and time, and ping-total and diff-total come before
  // ping-count.
  EXPECT_EQ(
      Command(PeriodRequest("XmlGetPeriodData", "2024-03-10", "2024-03-10")),
      Reply("<speed><item><ts>2024-03-10T00:00:00</ts><avg-in>10</avg-in><avg-out>20</avg-out>"
            "<max-in>30</max-in><max-out>40</max-out></item></speed>"
            "<ping><item><day>2024-03-10</day><hour>0</hour><ping-best>12</ping-best>"
            "<ping-total>155</ping-total><diff-total>35</diff-total><ping-count>10</ping-count>"
            "<lost-count>0</lost-count></item></ping>"
            "<downtime><item><day>2024-03-10</day><started>00:00:05</started>"
            "<duration>120</duration></item></downtime>",
            "XmlGetPeriodData"));
}

TEST_F(CommandServerTest, GetPeriodDataRangeIncludesBothBoundDays) {
  WriteMonthRows();
  // Both bounds are inclusive days: 10 to 12 takes the 12th at 23:59:59 but not the 13th at
  // midnight. A reversed range is empty, and a missing bound gives no rows rather than an
  // open-ended range.
  struct Case {
    const char *Lo, *Hi; // "": element absent
    TTexts Speed, Ping, Downtime;
  } Cases[] = {
      {"2024-03-10",
       "2024-03-12",
       {"2024-03-10T00:00:00", "2024-03-12T23:59:59"},
       {"2024-03-10", "2024-03-11", "2024-03-12", "2024-03-12"},
       {"2024-03-10", "2024-03-12"}},
      {"2024-03-09", "2024-03-09", {"2024-03-09T23:59:59"}, {"2024-03-09"}, {"2024-03-09"}},
      {"2024-03-13", "2024-03-13", {"2024-03-13T00:00:00"}, {"2024-03-13"}, {"2024-03-13"}},
      {"2024-03-11", "2024-03-11", {}, {"2024-03-11"}, {}},
      {"2024-03-01",
       "2024-03-31",
       {"2024-03-09T23:59:59", "2024-03-10T00:00:00", "2024-03-12T23:59:59", "2024-03-13T00:00:00"},
       {"2024-03-09", "2024-03-10", "2024-03-11", "2024-03-12", "2024-03-12", "2024-03-13"},
       {"2024-03-09", "2024-03-10", "2024-03-12", "2024-03-13"}},
      {"2024-03-12", "2024-03-10", {}, {}, {}}, // reversed
      {"2024-04-01", "2024-04-30", {}, {}, {}},
      {"", "2024-03-31", {}, {}, {}},
      {"2024-03-01", "", {}, {}, {}},
      {"", "", {}, {}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Lo) + " .. " + C.Hi);
    std::string Body = Command(PeriodRequest("XmlGetPeriodData", C.Lo, C.Hi));
    TReplyDocument R(Body);
    // The status is checked first so a failed query shows its message, not only empty lists.
    EXPECT_TRUE(R.Reader.Status()) << R.Reader.Message();
    EXPECT_EQ(R.Items("speed", "ts"), C.Speed);
    EXPECT_EQ(R.Items("ping", "day"), C.Ping);
    EXPECT_EQ(R.Items("downtime", "day"), C.Downtime);
    // With no rows the three lists are written as empty elements, and the reply holds nothing
    // else.
    if (C.Speed.empty() && C.Ping.empty() && C.Downtime.empty()) {
      EXPECT_EQ(Body, Reply("<speed/><ping/><downtime/>", "XmlGetPeriodData"));
    }
  }
}

TEST_F(CommandServerTest, GetPeriodInfoAggregatesTheRange) {
  // Over 10 to 12: avg-in is (10 + 11) / 2 = 10.5; each hour's loss matches LOST_COUNT /
  // (PING_COUNT + LOST_COUNT), so 4/4 = 1, 2/8 = 0.25 and 1/4 = 0.25; the downtime is 120 + 30 =
  // 150, the 13th's 90 lying outside.
  WriteMonthRows();
  // Ping and jitter are whole-number quotients per hour (155/10 = 15,
  // 100/6 = 16, 51/3 = 17; 35/10 = 3, 20/6 = 3, 11/3 = 3); the hour without
  // a successful probe counts only in the loss (0, 1, 0.25, 0.25).
  EXPECT_EQ(Command(PeriodRequest("XmlGetPeriodInfo", "2024-03-10", "2024-03-12")),
            Reply("<speed><avg-in>10.5</avg-in><avg-out>20.5</avg-out><max-in>30.5</max-in>"
                  "<max-out>40.5</max-out><min-ts>2024-03-10T00:00:00</min-ts>"
                  "<max-ts>2024-03-12T23:59:59</max-ts></speed>"
                  "<ping><ping>16</ping><loss>0.375</loss><jitter>3</jitter>"
                  "<min-day>2024-03-10</min-day><max-day>2024-03-12</max-day></ping>"
                  "<downtime><duration>150</duration></downtime>",
                  "XmlGetPeriodInfo"));
}

TEST_F(CommandServerTest, GetPeriodInfoWithoutRowsAnswersZeros) {
  WriteMonthRows();
  // Without rows every number is 0 and every date the same fixed date; a reversed range and a
  // missing bound answer the same.
  const std::string Zeros =
      "<speed><avg-in>0</avg-in><avg-out>0</avg-out><max-in>0</max-in><max-out>0</max-out>"
      "<min-ts>1899-12-30T00:00:00</min-ts><max-ts>1899-12-30T00:00:00</max-ts></speed>"
      "<ping><ping>0</ping><loss>0</loss><jitter>0</jitter><min-day>1899-12-30</min-day>"
      "<max-day>1899-12-30</max-day></ping><downtime><duration>0</duration></downtime>";
  struct Case {
    const char *Lo, *Hi;
  } Cases[] = {{"2024-04-01", "2024-04-30"},
               {"2024-03-12", "2024-03-10"},
               {"", "2024-03-31"},
               {"2024-03-01", ""},
               {"", ""}};
  for (const Case &C : Cases) {
    EXPECT_EQ(Command(PeriodRequest("XmlGetPeriodInfo", C.Lo, C.Hi)),
              Reply(Zeros, "XmlGetPeriodInfo"))
        << C.Lo << " .. " << C.Hi;
  }
}

TEST_F(CommandServerTest, FailedPeriodQueryKeepsWhatWasWrittenAndReleasesTheLock) {
  WriteMonthRows();
  // Dropped after the rows are written, so the downtime query is the one that fails.
  Exec("DROP TABLE DOWNTIME");
  std::string Body = Command(PeriodRequest("XmlGetPeriodData", "2024-03-10", "2024-03-10"));
  TReplyDocument R(Body);
  // The failure sets status 0 with SQLite's message, while the speed and ping sections written
  // before it stay in the reply and no downtime element is begun.
  EXPECT_FALSE(R.Reader.Status());
  EXPECT_NE(R.Reader.Message().find("no such table: DOWNTIME"), std::string::npos)
      << R.Reader.Message();
  EXPECT_EQ(R.Items("speed", "ts"), TTexts{"2024-03-10T00:00:00"});
  EXPECT_EQ(R.Items("ping", "day"), TTexts{"2024-03-10"});
  EXPECT_EQ(Body.find("<downtime"), std::string::npos);
  // A date that is no date fails before anything is written.
  EXPECT_EQ(Command(PeriodRequest("XmlGetPeriodInfo", "2024-13-01", "2024-03-10")).find("<speed>"),
            std::string::npos);
  // The database lock was released on every path.
  EXPECT_EQ(Globals.Scalar("SELECT COUNT(*) FROM SPEED"), "4");
}

// ---------------------------------------------------------------------------
// Status, speed test, reset

TEST_F(CommandServerTest, GetStatusWithSpeedTestsOffAnswersAnEmptySpeed) {
  // Speed tests are off here, so there is nothing to report, yet the status is 1.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlGetStatus)), Reply("<speed/>", "XmlGetStatus"));
}

TEST_F(CommandServerTest, GetStatusCountsTicksToTheNextTest) {
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(true);
    Settings->SetSpeedInterval(30);
    // ApplyCommonParams makes the speed-test object that the status reads; the next test leaves
    // that step out.
    Settings->ApplyCommonParams();
  }
  struct Case {
    int32_t Ticks;
    int32_t Next;
  } Cases[] = {{0, 1800}, {1, 1799}, {1799, 1}, {1800, 1800}, {1801, 1799}, {2147483647, 953}};
  for (const Case &C : Cases) {
    // The server's tick count is set directly rather than waited for.
    Server->SetTickCount(C.Ticks);
    EXPECT_EQ(
        Command(Request(TXMLCommand::XmlGetStatus)),
        Reply(Format("<speed><state>0</state><next>%d</next></speed>", C.Next), "XmlGetStatus"))
        << C.Ticks;
  }
}

TEST_F(CommandServerTest, GetStatusWithoutTheSpeedTestObjectFailsTheCheck) {
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(true);
    Settings->SetSpeedInterval(30);
  }
  // Speed enabled without ApplyCommonParams leaves no SpeedTest object; the reply carries status
  // 0, an empty speed element and the assertion failure's message, built here by EAssertionFailed
  // itself.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlGetStatus)),
            Reply("<speed/>", "XmlGetStatus", false, EAssertionFailed("Core.Main", 463).Message()));
}

namespace {

// A stand-in speed-test service: counts the requests and refuses them.
class TRefusingSpeedService : public THttpServer {
public:
  // Answers GET and POST on a kept connection, so the speed test's request reaches Refuse
  // whichever of the two it uses.
  explicit TRefusingSpeedService(uint16_t Port) {
    SetAllowedMethods(hmGet | hmPost);
    SetKeepAlive(true);
    SetPort(Port);
  }
  // Stopped before Requests is destroyed, so no handler thread is left counting.
  ~TRefusingSpeedService() override { Stop(); }
  // Atomic because handlers run on the server's threads while the test reads it.
  std::atomic<int> Requests{0};

protected:
  void HandleGet(THttpRequest &, THttpResponse &) override { Refuse(); }
  void HandlePost(THttpRequest &, THttpResponse &) override { Refuse(); }

private:
  void Refuse() {
    // Counted before the 503 is raised, so every request is seen even though each fails.
    ++Requests;
    RaiseHttpError(503, "Busy");
  }
};

} // namespace

TEST_F(CommandServerTest, RunTestStartsATestOnlyWhileSpeedTestsAreOn) {
  uint16_t PeerPort = 0;
  // The peer takes a free port the same way the command server does, and the configured speed-test
  // URL points at it.
  std::unique_ptr<TRefusingSpeedService> Peer = StartOnFreePort(
      [](uint16_t Port) { return std::make_unique<TRefusingSpeedService>(Port); }, PeerPort);
  ServiceConfig.SpeedTestUrl = Format("http://127.0.0.1:%u/", static_cast<unsigned>(PeerPort));
  // Off: nothing to run, and the command still succeeds.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlRunTest)), Reply("", "XmlRunTest"));
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(true);
    Settings->SetSpeedInterval(30);
    Settings->ApplyCommonParams();
  }
  // Switching on alone must not reach the peer within 300 ms; only the RunTest below should.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Peer->Requests, 0);
  EXPECT_EQ(Command(Request(TXMLCommand::XmlRunTest)), Reply("", "XmlRunTest"));
  // Waits up to 600 rounds of 50 ms, 30 seconds in all, for the first request.
  for (int I = 0; I < 600 && Peer->Requests == 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(Peer->Requests, 0);
}

TEST_F(CommandServerTest, ResetEmptiesTheMeasurementsAndKeepsEventsAndSettings) {
  WriteMonthRows();
  {
    TLockGuard<TSettings> Guard(*Settings);
    // Writes the settings to CONFIG, so its count below is above zero and the check that Reset
    // keeps it means something.
    Settings->SaveCommonParams();
  }
  Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
       "('Tarvole has started', '2024-03-10 08:00:00', 2)");
  const std::string Events = Globals.Scalar("SELECT COUNT(*) FROM EVENT");
  const std::string Configs = Globals.Scalar("SELECT COUNT(*) FROM CONFIG");
  ASSERT_NE(Configs, "0");

  // Reset empties SPEED, UPTIME and DOWNTIME, leaves EVENT and CONFIG as they were, and the stored
  // password still logs in.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlReset)), Reply("", "XmlReset"));
  for (const char *Table : {"SPEED", "UPTIME", "DOWNTIME"})
    EXPECT_EQ(Globals.Scalar(std::string("SELECT COUNT(*) FROM ") + Table), "0") << Table;
  EXPECT_EQ(Globals.Scalar("SELECT COUNT(*) FROM EVENT"), Events);
  EXPECT_EQ(Globals.Scalar("SELECT COUNT(*) FROM CONFIG"), Configs);
  EXPECT_EQ(Config("access.password"), "secret");
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts)).Status, 200);
}

TEST_F(CommandServerTest, ConcurrentConsolesGetWholeReplies) {
  WriteMonthRows();
  // The reply to one console alone is the reference for the concurrent ones.
  const std::string Expected =
      Command(PeriodRequest("XmlGetPeriodData", "2024-03-01", "2024-03-31"));
  std::atomic<int> Same{0};
  std::vector<std::thread> Consoles;
  // Eight consoles, each on its own connection, send 20 requests apiece; Same reaches 160 only if
  // every reply is whole and none is mixed with another's.
  for (int I = 0; I < 8; ++I)
    Consoles.emplace_back([&] {
      THttpTestClient Console(Url());
      for (int J = 0; J < 20; ++J)
        if (Console.Post(PeriodRequest("XmlGetPeriodData", "2024-03-01", "2024-03-31"), Login)
                .Body == Expected)
          ++Same;
    });
  for (std::thread &T : Consoles)
    T.join();
  EXPECT_EQ(Same, 160);
}

// ---------------------------------------------------------------------------
// Alert rules

TEST_F(CommandServerTest, SetAlertsStoresTheRulesAndGetAlertsAnswersThem) {
  // No rule stored yet: the list is the text [].
  EXPECT_EQ(Command(Request(TXMLCommand::XmlGetAlerts)), Reply("<json>[]</json>", "XmlGetAlerts"));

  const std::string Rules = "[" + RuleJson(100) + "," + RuleJson(250, "/bin/true") + "]";
  EXPECT_EQ(Command(Request(TXMLCommand::XmlSetAlerts,
                            [&](TCommandWriter &W) { W.WriteString("json", Rules); })),
            Reply("", "XmlSetAlerts"));
  // The stored text is the sent text byte for byte, which RuleJson's compact dump lets the test
  // compare directly.
  EXPECT_EQ(Config("json.alert"), Rules);
  {
    TLockGuard<TAlertList> Guard(AlertList());
    // Both rules are in the list held in memory, not only in the database.
    EXPECT_EQ(AlertList().Count(), 2);
  }
  TReplyDocument R(Command(Request(TXMLCommand::XmlGetAlerts)));
  EXPECT_TRUE(R.Reader.Status());
  EXPECT_EQ(R.Reader.ReadString("json"), Rules);

  // An empty array removes every rule.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlSetAlerts,
                            [&](TCommandWriter &W) { W.WriteString("json", "[]"); })),
            Reply("", "XmlSetAlerts"));
  EXPECT_EQ(Config("json.alert"), "[]");
  EXPECT_EQ(Command(Request(TXMLCommand::XmlGetAlerts)), Reply("<json>[]</json>", "XmlGetAlerts"));
}

TEST_F(CommandServerTest, SetAlertsWithABadRuleChangesNothing) {
  // A good rule stored first, which every refusal below must leave in place.
  const std::string Rules = "[" + RuleJson(100) + "]";
  Command(
      Request(TXMLCommand::XmlSetAlerts, [&](TCommandWriter &W) { W.WriteString("json", Rules); }));
  // Empty text, no JSON, an object instead of an array, an array holding a number, an object
  // without a type and one with an unreadable guid; each bad entry follows a good rule, so the
  // whole list is refused even when its first rule reads.
  const std::string Bad[] = {
      "",
      "not JSON",
      "{}",
      "[" + RuleJson(150) + ", 5]",
      "[" + RuleJson(150) + ", {\"guid\": \"{00000000-0000-0000-0000-000000000001}\"}]",
      "[" + RuleJson(150) + ", {\"guid\": \"no GUID\", \"type\": 2}]",
  };
  for (const std::string &Text : Bad) {
    // A fresh list parses the text, giving the message the server should repeat.
    const std::string Expected = ErrorOf([&] { TAlertList().SetAsJson(Text); });
    ASSERT_FALSE(Expected.empty()) << Text;
    TReplyDocument R(Command(Request(TXMLCommand::XmlSetAlerts,
                                     [&](TCommandWriter &W) { W.WriteString("json", Text); })));
    EXPECT_EQ(R.Reader.Command(), TXMLCommand::XmlSetAlerts);
    EXPECT_FALSE(R.Reader.Status()) << Text;
    EXPECT_EQ(R.Reader.Message(), Expected) << Text;
    // The stored text, and what GetAlerts answers, are still the first rule alone.
    EXPECT_EQ(Config("json.alert"), Rules);
    TReplyDocument Now(Command(Request(TXMLCommand::XmlGetAlerts)));
    EXPECT_EQ(Now.Reader.ReadString("json"), Rules) << Text;
  }
}

TEST_F(CommandServerTest, TestAlertRunsTheRulesActionsNow) {
  TTempDir Dir;
  const std::string Mark = Dir.File("ran");
  // The rule's action is a shell command that writes test into the mark file.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlTestAlert,
                            [&](TCommandWriter &W) {
                              W.WriteString("json",
                                            RuleJson(100, "/bin/sh -c 'echo test > " + Mark + "'"));
                            })),
            Reply("<success>1</success>", "XmlTestAlert"));
  // The reply may come before the program has written, so the file is polled, up to 200 rounds of
  // 50 ms.
  for (int I = 0; I < 200 && ReadFileBytes(Mark).empty(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFileBytes(Mark), "test\n");

  // A rule without actions does nothing, successfully.
  EXPECT_EQ(Command(Request(TXMLCommand::XmlTestAlert,
                            [&](TCommandWriter &W) { W.WriteString("json", RuleJson(100)); })),
            Reply("<success>1</success>", "XmlTestAlert"));
}

TEST_F(CommandServerTest, TestAlertWithAProgramThatCannotStartSucceedsWithTheError) {
  const std::string Program = "/nonexistent/trv-alert-program";
  // The message StartProgram itself raises for a path that does not exist.
  const std::string Expected = ErrorOf([&] { StartProgram(Program); });
  ASSERT_FALSE(Expected.empty());
  // The command succeeds with status 1, while the success element says 0 and the message tells why
  // the program did not start.
  EXPECT_EQ(
      Command(Request(TXMLCommand::XmlTestAlert,
                      [&](TCommandWriter &W) { W.WriteString("json", RuleJson(100, Program)); })),
      Reply("<success>0</success><message>" + Expected + "</message>", "XmlTestAlert"));
}

TEST_F(CommandServerTest, RuleWhoseMailTargetCouldBreakTheMailIsRefusedAndNothingHappens) {
  // The relay speaks TLS with these test certificates and takes the user alerts with the key relay
  // key; the mail settings point the dispatcher at it.
  TTestCertificates Certificates;
  TSmtpPeer Relay(Certificates.ServerCert(), Certificates.ServerKey(), "alerts", "relay key");
  ServiceConfig.MailPort = Relay.Port();
  ServiceConfig.MailUser = "alerts";
  ServiceConfig.MailKey = "relay key";
  ServiceConfig.MailSender = "noreply@tarvole.test";
  ServiceConfig.MailCAFile = Certificates.CAFile();
  // A dispatcher of the test's own, freed at the end once its queue is empty.
  MailDispatcher = NewThread<TMailDispatcher>();
  TTempDir Dir;
  const std::string Mark = Dir.File("ran");
  // A ping-time rule that mails Target (when Mail) and writes the mark
  // with its target's first three characters.
  auto Rule = [&](const std::string &Target, bool Mail = true) {
    TAlertItem Item;
    Item.SetAlertType(atPingTime);
    Item.PingTime().SetPingTime(100);
    Item.PingTime().SetCount(3);
    Item.SendMail().SetEnabled(Mail);
    Item.SendMail().SetTarget(Target);
    Item.Execute().SetEnabled(true);
    // The program writes the first three characters of Target, so the mark file shows which rule's
    // program ran.
    Item.Execute().SetFileName("/bin/sh -c 'echo " + Target.substr(0, 3) + " >> " + Mark + "'");
    nlohmann::ordered_json Object = nlohmann::ordered_json::object();
    Item.WriteFields(Object);
    // Control characters come out escaped in the JSON text, and ensure_ascii escapes non-ASCII
    // too, so any refusal comes from the decoded target and not from the XML around it.
    return Object.dump(-1, ' ', true);
  };
  // A known rule list, stored first, that every refused request must leave in place.
  const std::string Stored = "[" + RuleJson(100) + "]";
  Command(Request(TXMLCommand::XmlSetAlerts,
                  [&](TCommandWriter &W) { W.WriteString("json", Stored); }));

  const std::string Control = "The mail target must not hold control characters";
  // The first two cases add a line break and a second RCPT TO; the second of them shows the target
  // is checked even when mailing is off. The last holds no control character but is still no list
  // of addresses.
  struct TCase {
    std::string Target;
    bool Mail;
    std::string Message;
  } Cases[] = {
      {"x@example.test>\r\nRCPT TO:<other@example.test", true, Control},
      {"x@example.test>\r\nRCPT TO:<other@example.test", false, Control},
      {"ops@example.test\n", true, Control},
      {"Ops\x01 <ops@example.test>", true, Control},
      {"ops@example.test\x7F", true, Control},
      {"x@example.test>RCPT TO:<other@example.test", true,
       "The mail target is not a list of mail addresses: "
       "\"x@example.test>RCPT TO:<other@example.test\""},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Target);
    TReplyDocument Test(Command(Request(TXMLCommand::XmlTestAlert, [&](TCommandWriter &W) {
      W.WriteString("json", Rule(C.Target, C.Mail));
    })));
    // TestAlert refuses before it runs the program or queues any mail.
    EXPECT_FALSE(Test.Reader.Status());
    EXPECT_EQ(Test.Reader.Message(), C.Message);
    // The bad rule follows a good one, so the whole list must be refused.
    const std::string Rules = "[" + RuleJson(150) + "," + Rule(C.Target, C.Mail) + "]";
    TReplyDocument Set(Command(Request(TXMLCommand::XmlSetAlerts,
                                       [&](TCommandWriter &W) { W.WriteString("json", Rules); })));
    EXPECT_FALSE(Set.Reader.Status());
    EXPECT_EQ(Set.Reader.Message(), C.Message);
    EXPECT_EQ(Config("json.alert"), Stored);
  }
  // Nothing ran and nothing was queued: a good rule's program and mail come
  // alone.
  EXPECT_EQ(Command(Request(
                TXMLCommand::XmlTestAlert,
                [&](TCommandWriter &W) { W.WriteString("json", Rule("Ops <ops@example.test>")); })),
            Reply("<success>1</success>", "XmlTestAlert"));
  // One mail, for the good rule: the envelope names the bare address while the To header keeps the
  // display name.
  const std::vector<TReceivedMail> Mails = Relay.WaitForMails(1);
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].To, (std::vector<std::string>{"ops@example.test"}));
  EXPECT_EQ(Mails[0].Header("To"), "Ops <ops@example.test>");
  for (int I = 0; I < 200 && ReadFileBytes(Mark).empty(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // echo wrote the first three characters of the good target, and only once.
  EXPECT_EQ(ReadFileBytes(Mark), "Ops\n");
  // Waits for the dispatcher's queue to empty before freeing it, and the relay still holds only
  // the one mail.
  for (int I = 0; I < 200 && MailDispatcher->QueueCount() > 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FreeAndNil(MailDispatcher);
  EXPECT_EQ(Relay.Mails().size(), 1u);
}

TEST_F(CommandServerTest, TestAlertRefusesWhatIsNoRuleObject) {
  // The first two are valid JSON but no object; the others take their expected message from
  // ReadFields on ParseJsonFirstWins: empty text, cut-off text, no type, and a pingtime of 1.5.
  struct Case {
    std::string Json;
    std::string Message; // "" : the reader's own error for the text
  } Cases[] = {
      {"[" + RuleJson(100) + "]", "The JSON value is not an object"},
      {"\"text\"", "The JSON value is not an object"},
      {"", ""},
      {"{\"guid\": ", ""},
      {"{\"guid\": \"{00000000-0000-0000-0000-000000000001}\"}", ""}, // no "type"
      {"{\"guid\": \"{00000000-0000-0000-0000-000000000001}\", \"type\": 2, "
       "\"pingtime\": 1.5, \"count\": 1}",
       ""},
  };
  for (const Case &C : Cases) {
    // A given message is used as is; an empty one is replaced by the reader's own error.
    const std::string Expected = !C.Message.empty() ? C.Message : ErrorOf([&] {
      TAlertItem Rule;
      Rule.ReadFields(ParseJsonFirstWins(C.Json));
    });
    ASSERT_FALSE(Expected.empty()) << C.Json;
    TReplyDocument R(Command(Request(TXMLCommand::XmlTestAlert,
                                     [&](TCommandWriter &W) { W.WriteString("json", C.Json); })));
    EXPECT_FALSE(R.Reader.Status()) << C.Json;
    EXPECT_EQ(R.Reader.Message(), Expected) << C.Json;
    EXPECT_EQ(R.Reader.Command(), TXMLCommand::XmlTestAlert);
  }
}

TEST_F(CommandServerTest, ErrorsQuotingWhatXmlCannotCarryStillGetAReply) {
  // Each request makes a handler fail with a message that repeats one of
  // its texts; the byte that is not UTF-8 must not cost the console its
  // reply. A raw control character XML forbids never gets that far: the
  // document is refused as the reader's other parse errors are.
  const std::string Refused = "refused";
  // The cases with 0x01 and 0x1B are refused as documents; 0x7F is a character XML allows, so its
  // case reaches the integer parser. Bytes that are not UTF-8 come back as ?: the \xFF in the date
  // and the lone \xC3 after 0x7F.
  struct Case {
    std::string Command, Payload, Message; // "": the JSON reader's error
  } Cases[] = {
      {"XmlGetPeriodInfo",
       "<date-lo>2024\x01"
       "03-10</date-lo><date-hi>2024-03-12</date-hi>",
       Refused},
      {"XmlGetPeriodData", "<date-lo>2024-03-10</date-lo><date-hi>2024-03-1\xFF</date-hi>",
       "\"2024-03-1?\" is not a valid ISO date."},
      {"XmlSetSettings", "<password>x</password><ping>1\x1B\xC3</ping>", Refused},
      {"XmlSetSettings", "<password>x</password><ping>1\x7F\xC3</ping>",
       "'1\x7F?' is not a valid integer value"},
      {"XmlSetAlerts", "<json>[\xFF]</json>", ""},
      {"XmlTestAlert", "<json>{\"guid\": \"\xF0\x9F\"}</json>", ""},
  };
  for (const Case &C : Cases) {
    // Built by hand so the raw bytes reach the server unchanged.
    const std::string Body = Bom + "<root>" + C.Payload + "<command>" + C.Command +
                             "</command><status><value>1</value></status></root>";
    std::string Expected = C.Message;
    std::string Document = Body;
    TCommandReader Reader(Document);
    if (Expected == Refused) {
      // The reader's own error, which names the character and its place.
      Expected = ErrorOf([&] { Reader.Load(); });
      // The reader's message begins by naming the control character it refused.
      EXPECT_EQ(Expected.find("Invalid control character 0x"), 0u) << Expected;
      THttpTestReply R = Post(Body);
      EXPECT_EQ(R.Status, 500) << C.Command << " " << R.Body;
      EXPECT_EQ(R.Body, Expected) << C.Command;
      continue;
    }
    if (Expected.empty()) {
      // The JSON reader's own error, which quotes the bad byte.
      Reader.Load();
      // The JSON error quotes the bad byte raw; XMLCarriableText gives the form a reply can hold,
      // and the assertion checks there was something to change.
      const std::string Raw = ErrorOf([&] { ParseJsonFirstWins(Reader.ReadString("json")); });
      Expected = XMLCarriableText(Raw);
      ASSERT_NE(Expected, Raw) << C.Command << " " << Raw;
    }
    THttpTestReply R = Post(Body);
    EXPECT_EQ(R.Status, 200) << C.Command << " " << R.Body;
    EXPECT_EQ(R.Body, Reply("", C.Command, false, Expected)) << C.Command;
  }
  // None of the failed settings requests changed the password.
  TLockGuard<TSettings> Guard(*Settings);
  EXPECT_EQ(Settings->Password(), "secret");
}

TEST_F(CommandServerTest, SetSettingsThatCannotBeStoredTakesNothingOver) {
  // The database refuses the password key; the keys before it in the save
  // order do not exist, so the whole save fails at its first statement.
  Exec("CREATE TRIGGER REFUSE_PASSWORD BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = "
       "'access.password' AND NEW.PARAM_VALUE IS NOT 'secret' BEGIN SELECT RAISE(ABORT, "
       "'refused'); END");
  // Read before the request: 15 is a valid interval, so an unchanged value shows nothing was taken
  // over from the failed save.
  const int32_t PingBefore = Settings->PingInterval();
  std::string Body = Command(Request(TXMLCommand::XmlSetSettings, [](TCommandWriter &W) {
    W.WriteString("password", "n3w pass");
    W.WriteBoolean("speed", false);
    W.WriteBoolean("uptime", false);
    W.WriteInteger("ping", 15);
    W.WriteInteger("interval", 45);
  }));
  // Only the status is checked; the message comes from the database.
  EXPECT_NE(Body.find("<value>0</value>"), std::string::npos) << Body;
  {
    TLockGuard<TSettings> Guard(*Settings);
    EXPECT_EQ(Settings->Password(), "secret");
    EXPECT_EQ(Settings->PingInterval(), PingBefore);
  }
  // The new password was never applied, and the old one still logs in.
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts), "rulka:n3w pass").Status, 403);
  EXPECT_EQ(Post(Request(TXMLCommand::XmlGetAlerts)).Status, 200);
}
