// The whole TrvCore program in a network namespace of the test's own: a
// console's first command over HTTP on port 8703 and a discovery datagram,
// both from inside the namespace, where only loopback exists. The program's
// probe targets, speed-test address and mail relay are loopback addresses,
// and speed tests are off in its database, so nothing leaves the namespace.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "Common/IPUtil.h"
#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "Core/DB.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ScopedEnv.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"

namespace {

#ifdef TRV_CORE_PROGRAM
const char *const Program = TRV_CORE_PROGRAM;
#else
const char *const Program = nullptr;
#endif

// Posts Body to the service with its credentials, retried until the
// service listens (at most Seconds); "<status>\n<body>" of the reply.
std::string PostWhenReady(const std::string &Body, int Seconds) {
  THttpTestClient Client("http://127.0.0.1:8703");
  auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  THttpTestReply Reply;
  do {
    Reply = Client.Post(Body, "rulka:ns-secret");
    if (Reply.Status != 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < Deadline);
  return std::to_string(Reply.Status) + "\n" + Reply.Body;
}

// The service's first command as a console sends it, retried until the
// service listens (at most Seconds); "<status>\n<body>" of the reply.
std::string SessionSetupWhenReady(int Seconds) {
  std::string Request;
  {
    TCommandWriter Writer(Request);
    Writer.SetCommand(TXMLCommand::XmlSessionSetup);
    Writer.Finish();
    Writer.Close();
  }
  return PostWhenReady(Request, Seconds);
}

// Sends "Tarvole" to 127.0.0.1:8703 and gives the answer ("(none)" when none
// came within 10 s).
std::string Discover() {
  int Socket = socket(AF_INET, SOCK_DGRAM, 0);
  timeval Limit{10, 0};
  setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(8703);
  inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  sendto(Socket, "Tarvole", 7, 0, reinterpret_cast<sockaddr *>(&To),
         sizeof(To));
  char Buffer[256];
  ssize_t Size = recv(Socket, Buffer, sizeof(Buffer), 0);
  close(Socket);
  return Size < 0 ? "(none)" : std::string(Buffer, static_cast<size_t>(Size));
}

// A reply of SessionSetupWhenReady whose status was 200, loaded for the
// payload reads; the document must be a successful XmlSessionSetup reply.
struct TSessionReply {
  explicit TSessionReply(const std::string &Reply) : Body(Reply.substr(4)) {
    Reader.Load();
    EXPECT_EQ(Reader.Command(), TXMLCommand::XmlSessionSetup);
    EXPECT_TRUE(Reader.Status()) << Reader.Message();
  }
  std::string Body;
  TCommandReader Reader{Body};
};

} // namespace

class ServiceHttpTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    std::string Why = NetNsUnavailableReason();
    if (!Why.empty())
      GTEST_SKIP() << Why;
    if (!Program)
      GTEST_SKIP() << "TrvCore is not built";
  }

  // The configuration file: every peer on the namespace's loopback.
  void WriteConfig() {
    WriteFileBytes(Dir.File("TrvService.conf"),
                   "[Probe]\n"
                   "TargetsV4=127.0.0.1,127.0.0.1,127.0.0.1\n"
                   "TargetsV6=::1,::1,::1\n"
                   "[SpeedTest]\n"
                   "Url=http://127.0.0.1:9/\n"
                   "[Mail]\n"
                   "Host=127.0.0.1\n"
                   "Port=2525\n");
  }

  // The service's database with speed tests off and a password.
  std::string WriteDatabase() {
    const std::string Folder = Dir.File("data/Brenmoor/Tarvole");
    std::filesystem::create_directories(Folder);
    const std::string FileName = Folder + "/Tarvole.DB";
    std::unique_ptr<TDatabase> DB = TDatabase::Create(FileName);
    TDBLock Lock(*DB);
    DB->ExecSQL("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES "
                "('speed.enabled', 0), "
                "('access.password', 'ns-secret')");
    return FileName;
  }

  TTempDir Dir;
};

TEST_F(ServiceHttpTest, ConsoleSessionAndDiscoveryInsideANamespace) {
  WriteConfig();
  const std::string DatabaseFile = WriteDatabase();
  TScopedEnv Config("TRV_CONFIG", Dir.File("TrvService.conf"));
  TScopedEnv Data("TRV_DATA_DIR", Dir.File("data"));
  TNetNs Ns;

  TNetNsProcess Service(Ns, {Program});
  const std::string Reply = Ns.Call([] { return SessionSetupWhenReady(30); });
  const std::string Answer = Ns.Call([] { return Discover(); });
  // A raw control character XML forbids is refused as every document that
  // is not well-formed is: 500 with the reader's error.
  const std::string Refused = Ns.Call([] {
    return PostWhenReady("\xEF\xBB\xBF<root><date-lo>2024\x01"
                         "03-10</date-lo><command>XmlGetPeriodInfo</command>"
                         "<status><value>1</value></status></root>",
                         5);
  });
  EXPECT_EQ(Service.Stop(), 0);

  EXPECT_EQ(Refused, "500\nInvalid control character 0x01 in the text of element \"date-lo\"");

  ASSERT_EQ(Reply.substr(0, 4), "200\n") << Reply;
  TSessionReply Session(Reply);
  TCommandReader &Reader = Session.Reader;
  EXPECT_EQ(Reader.ReadString("version"), GetAppVersion());
  EXPECT_EQ(Reader.ReadString("nodename"), GetLocalComputerName());
  Reader.OpenNode("settings");
  EXPECT_FALSE(Reader.ReadBoolean("speed"));
  EXPECT_TRUE(Reader.ReadBoolean("uptime"));
  EXPECT_EQ(Reader.ReadInteger("ping"), 10);
  EXPECT_EQ(Reader.ReadInteger("interval"), 30);
  Reader.Close();

  EXPECT_EQ(Answer, GetLocalComputerName());

  // The service ran and stopped cleanly, and logged both.
  std::unique_ptr<TDatabase> DB = TDatabase::Create(DatabaseFile);
  TDBLock Lock(*DB);
  TQueryGuard Query(*DB, "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
  std::vector<std::string> Events;
  while (DB->Next())
    Events.push_back(DB->GetFieldAsString(0));
  EXPECT_NE(std::find(Events.begin(), Events.end(), "Tarvole has started"),
            Events.end());
  EXPECT_NE(std::find(Events.begin(), Events.end(), "Tarvole has stopped"),
            Events.end());
}

TEST_F(ServiceHttpTest, HostNamesOutsideAsciiStillAnswerConsoles) {
  struct Case {
    std::string HostName, NodeName, Discovery;
  } Cases[] = {
      // 14 ASCII letters, then "\xC3\xA9" (e with acute) in bytes 15 and
      // 16: a cut after 15 bytes would split the letter.
      {"abcdefghijklmn\xC3\xA9xyz.example", "abcdefghijklmn\xC3\xA9", "abcdefghijklmn?"},
      // Bytes that start no UTF-8 sequence count as one character each and
      // reach the console as "?".
      {"abc\xFF\xC3-defghijklmnop", "abc?\?-defghijkl", "abc?\?-defghijkl"},
  };
  for (const Case &C : Cases) {
    TServiceOptions Options;
    Options.HostName = C.HostName;
    Options.Password = "ns-secret";
    TServiceProcess Service(Program, Options);
    Service.Start();

    const std::string Reply = Service.ServiceNs().Call([] { return SessionSetupWhenReady(10); });
    const std::string Answer = Service.ServiceNs().Call([] { return Discover(); });
    EXPECT_EQ(Service.Stop(), 0);
    ASSERT_EQ(Reply.substr(0, 4), "200\n") << C.NodeName << ": " << Reply;
    TSessionReply Session(Reply);
    EXPECT_EQ(Session.Reader.ReadString("nodename"), C.NodeName);
    Session.Reader.Close();
    // Discovery answers in 7-bit ASCII.
    EXPECT_EQ(Answer, C.Discovery);
  }
}
