// What the running service takes from a console, and what it refuses: a
// password is stored exactly as sent (blanks too) unless it is longer than
// a console allows, and an alert rule comes in only with a known type and a
// program name without control characters; what is refused changes and
// starts nothing. The whole program runs in network namespaces of the
// test's own (tests/support/ServiceProcess.h); the requests come from the
// test process, every reply and the stored CONFIG rows are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/Settings.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ServiceProcess.h"

namespace {

// The settings request with Password as the text of its element, as sent
// by a client of its own (the document writer turns a text of blanks into
// an empty element); Password holds nothing that XML escapes.
std::string SetSettingsRequest(const std::string &Password) {
  const std::string Marker = "password-goes-here";
  std::string Request = CommandRequest(TXMLCommand::XmlSetSettings, [&](TCommandWriter &W) {
    W.WriteString("password", Marker);
    W.WriteBoolean("speed", false);
    W.WriteBoolean("uptime", true);
    W.WriteInteger("ping", 1);
    W.WriteInteger("interval", 30);
  });
  const std::string Element = "<password>" + Marker + "</password>";
  Request.replace(Request.find(Element), Element.size(),
                  Password.empty() ? "<password/>" : "<password>" + Password + "</password>");
  return Request;
}

// A rule as a console would send it, with every condition member present,
// so that any type reads whole; Type and the program name as given.
std::string RuleJson(int64_t Type, const std::string &Program) {
  TAlertItem Rule;
  Rule.Execute().SetEnabled(true);
  Rule.Execute().SetFileName(Program);
  nlohmann::ordered_json Json = nlohmann::ordered_json::object();
  Rule.WriteFields(Json);
  Json["type"] = Type;
  Json["speed"] = 10;
  Json["pingtime"] = 100;
  Json["count"] = 1;
  Json["downtime"] = 60;
  return Json.dump();
}

} // namespace

class CommandInputTest : public TWholeServiceTest {};

TEST_F(CommandInputTest, PasswordIsStoredExactlyAsSentUnlessTooLong) {
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  std::string E2(2, '\0'); // "é" in UTF-8: 256 characters of it are 512 bytes
  E2[0] = static_cast<char>(0xC3);
  E2[1] = static_cast<char>(0xA9);
  std::string Longest;
  for (size_t I = 0; I < MaxPasswordLength; ++I)
    Longest += E2;
  struct TCase {
    const char *Name;
    std::string Password;
    bool Taken;
  };
  const TCase Cases[] = {
      {"three blanks", "   ", true},
      {"a tab", "\t", true},
      {"blanks around a letter", " a ", true},
      {"256 characters of two bytes", Longest, true},
      {"257 characters", std::string(MaxPasswordLength + 1, 'p'), false},
      {"24,340 characters", std::string(24340, 'p'), false},
      {"257 characters of two bytes", Longest + E2, false},
      {"empty: no password", "", true},
  };
  const auto Stored = [&] {
    auto Rows = Service.Rows("SELECT COALESCE(CAST(PARAM_VALUE AS TEXT), '(null)') FROM CONFIG "
                             "WHERE PARAM_NAME = 'access.password'",
                             1);
    return Rows.empty() ? std::string("(missing)") : Rows[0][0];
  };
  THttpTestClient Client(Service.Url());
  std::string Current = "s3cret";
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Outcome =
        ReplyOutcome(Client.Post(SetSettingsRequest(C.Password), "rulka:" + Current));
    if (C.Taken) {
      EXPECT_EQ(Outcome, "200 1 ");
      EXPECT_EQ(Stored(), C.Password.empty() ? "(null)" : C.Password);
      Current = C.Password;
    } else {
      EXPECT_EQ(Outcome, "200 0 The password is longer than 256 characters");
      EXPECT_EQ(Stored(), Current.empty() ? "(null)" : Current);
    }
    // Only the stored password logs in; blanks are not the empty password.
    EXPECT_EQ(ReplyOutcome(
                  Client.Post(CommandRequest(TXMLCommand::XmlSessionSetup), "rulka:" + Current)),
              "200 1 ");
    if (!Current.empty())
      EXPECT_EQ(ReplyOutcome(Client.Post(CommandRequest(TXMLCommand::XmlSessionSetup), "rulka:")),
                "403 ");
  }
  EXPECT_EQ(Service.Stop(), 0);
}

TEST_F(CommandInputTest, RulesComeInOnlyWithAKnownTypeAndAPlainProgramName) {
  TServiceProcess Service(CoreProgram);
  Service.Exec("INSERT INTO CONFIG VALUES ('json.alert', '[]')");
  Service.Start();
  const std::string Marker = Service.Scratch("a-rule-ran");
  const std::string Touch = "/usr/bin/touch " + Marker;
  struct TCase {
    const char *Name;
    int64_t Type;
    std::string Program;
    std::string Message; // of the refusal; empty: taken
  };
  const std::string Control = "The program name must not hold control characters";
  const TCase Cases[] = {
      {"type 4", 4, Touch, "The alert type 4 is not known"},
      {"type 9", 9, Touch, "The alert type 9 is not known"},
      {"type 258, 2 in its low byte", 258, Touch, "The alert type 258 is not known"},
      {"type 256, 0 in its low byte", 256, Touch, "The alert type 256 is not known"},
      {"type -1", -1, Touch, "The alert type -1 is not known"},
      {"NUL", 3, Touch + std::string("\0b", 2), Control},
      {"line break", 3, Touch + "\nb", Control},
      {"carriage return", 3, Touch + "\rb", Control},
      {"tab", 3, Touch + "\tb", Control},
      {"escape", 3, Touch + "\x1b" "b", Control},
      {"delete", 3, Touch + "\x7f" "b", Control},
  };
  THttpTestClient Client(Service.Url());
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Rule = RuleJson(C.Type, C.Program);
    const auto Send = [&](TXMLCommand Command, const std::string &Json) {
      return ReplyOutcome(Client.Post(
          CommandRequest(Command, [&](TCommandWriter &W) { W.WriteString("json", Json); }),
          "rulka:"));
    };
    EXPECT_EQ(Send(TXMLCommand::XmlSetAlerts, "[" + Rule + "]"), "200 0 " + C.Message);
    EXPECT_EQ(Send(TXMLCommand::XmlTestAlert, Rule), "200 0 " + C.Message);
    EXPECT_EQ(Service.Rows("SELECT CAST(PARAM_VALUE AS TEXT) FROM CONFIG WHERE PARAM_NAME = "
                           "'json.alert'",
                           1),
              (std::vector<std::vector<std::string>>{{"[]"}}));
  }
  // Nothing ran; each of the four types with a plain program comes in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(Marker));
  for (int Type = atUpload; Type <= atDowntime; ++Type) {
    const std::string Outcome = ReplyOutcome(Client.Post(
        CommandRequest(TXMLCommand::XmlSetAlerts,
                       [&](TCommandWriter &W) {
                         W.WriteString("json", "[" + RuleJson(Type, Touch) + "]");
                       }),
        "rulka:"));
    EXPECT_EQ(Outcome, "200 1 ") << Type;
  }
  EXPECT_EQ(Service.Int("SELECT json_extract(CAST(PARAM_VALUE AS TEXT), '$[0].type') FROM "
                        "CONFIG WHERE PARAM_NAME = 'json.alert'"),
            atDowntime);
  EXPECT_EQ(Service.Stop(), 0);
}
