// What the running service gives a stranger: commands without the right
// credentials change and start nothing, the discovery responder answers
// nothing but the product name and never with much more than it got, and
// the program of an alert rule never passes through a shell. The whole
// program runs in network namespaces of the test's own
// (tests/support/ServiceProcess.h); requests come from the test process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/XMLReader.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ServiceProcess.h"
#include "support/Sockets.h"

namespace {

using TRows = std::vector<std::vector<std::string>>;

// A rule whose only action starts CommandLine, as a console's test of it.
std::string ProgramRule(const std::string &CommandLine) {
  TAlertItem Rule;
  Rule.SetAlertType(atDowntime);
  Rule.Downtime().SetDowntime(60);
  Rule.Execute().SetEnabled(true);
  Rule.Execute().SetFileName(CommandLine);
  nlohmann::ordered_json Json = nlohmann::ordered_json::object();
  Rule.WriteFields(Json);
  return Json.dump();
}

int UdpSocket(int Family) {
  return socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void SendTo(int Socket, const std::string &Address, const std::string &Data) {
  sockaddr_storage To{};
  const socklen_t Length = PeerAddress(Address, 8703, To);
  ASSERT_EQ(sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To), Length),
            static_cast<ssize_t>(Data.size()));
}

// The next datagram, or "(none)" when none came within TimeoutMs.
std::string Receive(int Socket, int TimeoutMs) {
  pollfd Wait{Socket, POLLIN, 0};
  if (poll(&Wait, 1, TimeoutMs) != 1)
    return "(none)";
  char Buffer[65536];
  const ssize_t Size = recv(Socket, Buffer, sizeof Buffer, 0);
  return Size < 0 ? "(none)" : std::string(Buffer, static_cast<size_t>(Size));
}

} // namespace

class SecurityTest : public TWholeServiceTest {};

TEST_F(SecurityTest, CommandsWithoutTheRightCredentialsChangeAndStartNothing) {
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  // Yesterday's measurements and an empty rule list, which a reset or a
  // new rule list would change.
  Service.Exec("INSERT INTO SPEED VALUES (datetime('now', 'localtime', '-1 days'), 1, 2, 3, 4);"
               "INSERT INTO UPTIME VALUES (date('now', 'localtime', '-1 days'), 5, 9, 90, 10, "
               "4, 1);"
               "INSERT INTO DOWNTIME VALUES (date('now', 'localtime', '-1 days'), '05:10:00', 95);"
               "INSERT INTO CONFIG VALUES ('json.alert', '[]');");
  Service.Start();
  const std::string Marker = Service.Scratch("a-handler-ran");

  struct TCommand {
    TXMLCommand Command;
    std::string Body;
  };
  const TCommand Commands[] = {
      {TXMLCommand::XmlReset, CommandRequest(TXMLCommand::XmlReset)},
      {TXMLCommand::XmlSetSettings, CommandRequest(TXMLCommand::XmlSetSettings,
                                                   [](TCommandWriter &W) {
                                                     W.WriteString("password", "taken-over");
                                                     W.WriteBoolean("speed", true);
                                                     W.WriteBoolean("uptime", false);
                                                     W.WriteInteger("ping", 5);
                                                     W.WriteInteger("interval", 5);
                                                   })},
      {TXMLCommand::XmlSetAlerts,
       CommandRequest(TXMLCommand::XmlSetAlerts,
                      [&](TCommandWriter &W) {
                        W.WriteString("json", "[" + ProgramRule("touch " + Marker) + "]");
                      })},
      {TXMLCommand::XmlTestAlert, CommandRequest(TXMLCommand::XmlTestAlert,
                                                 [&](TCommandWriter &W) {
                                                   W.WriteString("json",
                                                                 ProgramRule("touch " + Marker));
                                                 })},
      {TXMLCommand::XmlRunTest, CommandRequest(TXMLCommand::XmlRunTest)},
  };
  struct TCredentials {
    const char *Name;
    std::string Basic; // "user:password", empty: none
    std::string Path;  // with the parameters "user" and "pass"
    long Status;
  };
  const TCredentials Cases[] = {
      {"none", "", "/", 401},
      {"wrong password", "rulka:wrong", "/", 403},
      {"wrong user", "admin:s3cret", "/", 403},
      {"password in other letter case", "rulka:S3CRET", "/", 403},
      {"password with a blank after it", "rulka:s3cret ", "/", 403},
      {"password cut short", "rulka:s3cre", "/", 403},
      {"empty password", "rulka:", "/", 403},
      {"wrong parameters", "", "/?user=rulka&pass=wrong", 403},
      {"user parameter alone", "", "/?user=rulka", 403},
      {"wrong Basic beside right parameters", "rulka:wrong", "/?user=rulka&pass=s3cret", 403},
  };
  THttpTestClient Client(Service.Url());
  for (const TCredentials &C : Cases)
    for (const TCommand &Command : Commands) {
      SCOPED_TRACE(std::string(C.Name) + ", " + XMLCommandName(Command.Command));
      THttpTestRequest Request;
      Request.Path = C.Path;
      Request.Body = Command.Body;
      Request.Credentials = C.Basic;
      const THttpTestReply Reply = Client.Send(Request);
      EXPECT_EQ(Reply.Status, C.Status);
      if (C.Status == 403) {
        EXPECT_EQ(Reply.Body, "Forbidden");
      } else {
        EXPECT_EQ(Reply.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");
      }
    }

  // Nothing was reset, stored, switched or started; the probes go on.
  EXPECT_EQ(
      Service.Int("SELECT COUNT(*) FROM SPEED") + Service.Int("SELECT COUNT(*) FROM DOWNTIME"), 2);
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM UPTIME WHERE DAY < date('now', 'localtime')"), 1);
  EXPECT_EQ(Service.Rows("SELECT PARAM_NAME, CAST(PARAM_VALUE AS TEXT) FROM CONFIG ORDER BY 1", 2),
            (TRows{{"access.password", "s3cret"},
                   {"json.alert", "[]"},
                   {"speed.enabled", "0"},
                   {"uptime.interval", "1"}}));
  const int64_t Stored = Service.ProbeBatchesStored();
  EXPECT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() > Stored; }, 20));
  EXPECT_FALSE(std::filesystem::exists(Marker));

  // The same reset with the right credentials does reach its handler.
  EXPECT_EQ(ReplyOutcome(Client.Post(Commands[0].Body, "rulka:s3cret")), "200 1 ");
  EXPECT_EQ(
      Service.Int("SELECT COUNT(*) FROM SPEED") + Service.Int("SELECT COUNT(*) FROM DOWNTIME"), 0);
  EXPECT_EQ(Service.Stop(), 0);
}

TEST_F(SecurityTest, DiscoveryAnswersOnlyItsNameAndNeverWithMoreThanFifteenBytes) {
  TServiceOptions Options;
  // The longest name a host may have: the answer is cut to 15 bytes.
  Options.HostName = std::string("tarvole-discovery-test-host-") + std::string(35, 'x');
  ASSERT_EQ(Options.HostName.size(), 63u);
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();

  const int V4 = UdpSocket(AF_INET);
  // Datagrams that are not exactly the product name get nothing: other
  // letter case, anything before or after it, nothing at all, big ones.
  const std::string NotAnswered[] = {
      "",
      "tarvole",
      "TARVOLE",
      "Tarvole\n",
      " Tarvole",
      std::string("Tarvole\0", 8),
      "TarvoleTarvole",
      "Tarvole" + std::string(1465, 'x'),
      std::string(60000, 'T'),
      "\xff\xfe",
  };
  for (const std::string &Data : NotAnswered)
    SendTo(V4, Service.Address(), Data);
  const std::string Request = "Tarvole";
  SendTo(V4, Service.Address(), Request);
  // Answers go out in the order datagrams came, so the first answer is the
  // one to the last datagram when none before it was answered.
  const std::string Answer = Receive(V4, 10000);
  EXPECT_EQ(Answer, Options.HostName.substr(0, 15));
  RecordProperty("RequestBytes", static_cast<int>(Request.size()));
  RecordProperty("AnswerBytes", static_cast<int>(Answer.size()));
  // UDP payloads: 15 / 7, about 2.1; whole IPv4 datagrams (28 bytes of
  // headers each): 43 / 35, about 1.2.
  EXPECT_LE(Answer.size(), 15u);
  EXPECT_LE(Answer.size() * 7, Request.size() * 15);

  // The name over IPv6 gets no answer at all; nothing else came either.
  const int V6 = UdpSocket(AF_INET6);
  SendTo(V6, Service.AddressV6(), Request);
  EXPECT_EQ(Receive(V6, 1000), "(none)");
  EXPECT_EQ(Receive(V4, 0), "(none)");
  close(V6);
  close(V4);
  EXPECT_EQ(Service.Stop(), 0);
}

TEST_F(SecurityTest, AlertProgramGetsItsWordsLiterallyAndNeverPassesThroughAShell) {
  TServiceProcess Service(CoreProgram);
  // A program that writes the arguments it got, one per line.
  const std::string Recorder = Service.Scratch("record");
  WriteFileBytes(Recorder, "#!/bin/sh\nout=$1\nshift\n"
                           "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  ASSERT_EQ(chmod(Recorder.c_str(), 0755), 0);
  Service.Start();

  struct TCase {
    const char *Name;
    std::string Tail; // the command line after the recorder and its output file
    std::vector<std::string> Words;
  };
  const std::string X = Service.Scratch("made-by-a-shell");
  const TCase Cases[] = {
      {"sequence", "; touch " + X, {";", "touch", X}},
      {"command substitution", "$(touch " + X + ")", {"$(touch", X + ")"}},
      {"back quotes", "`touch " + X + "`", {"`touch", X + "`"}},
      {"pipe", "| touch " + X, {"|", "touch", X}},
      {"and", "&& touch " + X, {"&&", "touch", X}},
      {"redirection", "> " + X, {">", X}},
      {"quotes, variables and wildcards",
       "\"$(touch " + X + ")\" 'a  b' $HOME *",
       {"$(touch " + X + ")", "a  b", "$HOME", "*"}},
  };
  THttpTestClient Client(Service.Url());
  std::vector<std::string> Outputs;
  for (const TCase &C : Cases) {
    Outputs.push_back(Service.Scratch("words-" + std::to_string(Outputs.size())));
    const std::string Line = Recorder + " " + Outputs.back() + " " + C.Tail;
    const THttpTestReply Reply = Client.Post(
        CommandRequest(TXMLCommand::XmlTestAlert,
                       [&](TCommandWriter &W) { W.WriteString("json", ProgramRule(Line)); }),
        "rulka:");
    std::string Body = Reply.Body;
    TCommandReader Reader(Body);
    Reader.Load();
    EXPECT_TRUE(Reader.Status() && Reader.ReadBoolean("success"))
        << C.Name << ": " << Reader.Message() << Reader.ReadString("message");
  }
  for (size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(Outputs[I]); }, 10));
    std::string Expected;
    for (const std::string &Word : Cases[I].Words)
      Expected += Word + "\n";
    EXPECT_EQ(ReadFileBytes(Outputs[I]), Expected);
  }
  EXPECT_FALSE(std::filesystem::exists(X));
  EXPECT_EQ(Service.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(X));
}
