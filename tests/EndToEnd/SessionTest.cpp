// The console and two services together, the way a user meets them, on a
// real X server (see EndToEndMain.cpp). The console is the TrvGUI program
// itself, started twice on one configuration folder of its own; the
// session inside it is a set of cases that an agent loaded into the program
// runs (agent/SessionScript.cpp, and ConsoleProgram.h for how). The
// services run the real TrvCore program, each in a network namespace of its
// own under a computer name of its own; a bridge joins them with the
// console's namespace. One service's database holds last month's rows; the
// other runs its speed tests against an HTTPS peer behind a rate-limited
// link.
//
// This side builds the network and the services, answers what the session
// asks of them, and checks each run of the program: it loaded the agent,
// the agent's cases passed, and the program ended by itself with status 0.
// The first run starts on a fresh folder and a light desktop, and ends with
// the window closed by File > Exit; the second starts on a desktop that
// prefers a dark theme and finds what the first left.
//
// With TRV_SCREENSHOTS naming a folder, the session saves its pictures
// there (scripts/screenshots.sh).
#include "EndToEnd/ConsoleProgram.h"
#include "EndToEnd/MonthShape.h"

#include "GUI/PeriodData.h"

#include "Common/DateTime.h"
#include "Common/SysUtils.h"

#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

// Fills the service's database (before it starts) with last month.
void FillLastMonth(TServiceProcess &Service, const TMonthShape &Shape) {
  TDateTime Lo, Hi;
  GetPeriodRange(peLastMonth, Date(), Lo, Hi);
  const int Days = static_cast<int>(Hi - Lo) + 1;
  std::string Speed, Ping, Down;
  const int Count = 120;
  for (int Day = 0; Day < Days; ++Day) {
    const std::string D = DateToSQL(Lo + Day);
    for (int Half = 0; Half < 48; ++Half)
      Speed += Format("%s('%s %02d:%02d:11', %lld, %lld, %lld, %lld)", Speed.empty() ? "" : ",",
                      D.c_str(), Half / 2, Half % 2 * 30,
                      static_cast<long long>(Shape.In(Day, Half) * 9 / 10),
                      static_cast<long long>(Shape.Out(Day, Half) * 9 / 10),
                      static_cast<long long>(Shape.In(Day, Half)),
                      static_cast<long long>(Shape.Out(Day, Half)));
    for (int Hour = 0; Hour < 24; ++Hour)
      Ping += Format("%s('%s', %d, %d, %d, %d, %d, 0)", Ping.empty() ? "" : ",", D.c_str(), Hour,
                     Shape.Best(Hour), Count * Shape.Ping(Day, Hour), Count,
                     (Count - 1) * Shape.Jitter(Day, Hour));
    if (Shape.DownSeconds > 0)
      Down += Format("%s('%s', '%02d:40:00', %d)", Down.empty() ? "" : ",", D.c_str(), Day % 24,
                     Shape.DownSeconds + Day * 7);
  }
  Service.Exec("INSERT INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) VALUES " + Speed);
  Service.Exec("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
               "LOST_COUNT) VALUES " +
               Ping);
  if (!Down.empty())
    Service.Exec("INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES " + Down);
}

} // namespace

class EndToEndTest : public testing::Test {
protected:
  void SetUp() override {
    const std::string Reason = NetNsUnavailableReason();
    if (!Reason.empty())
      GTEST_SKIP() << Reason;
    if (std::getenv("TRV_E2E_HOSTS") == nullptr)
      GTEST_SKIP() << "no hosts file of the test's own";
    Lan = std::make_unique<TBridge>();
    Console = std::make_unique<TNetNs>();
    const TBridge::TPort Port = Lan->Attach(*Console);
    Console->Ip({"route", "add", "default", "dev", Port.Device});

    // "kitchen-pc": last month's rows, an ordinary line.
    Kitchen = std::make_unique<TNetNs>();
    const std::string KitchenIp = Lan->Attach(*Kitchen).IPv4;
    TServiceOptions K;
    K.Namespace = Kitchen.get();
    K.HostName = "kitchen-pc";
    K.Password = "kitchen-pw";
    K.TargetsV4 = "127.0.0.1,127.0.0.2,127.0.0.3";
    K.TargetsV6 = "::1,::1,::1";
    K.PingInterval = 60;
    KitchenService = std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, K);
    FillLastMonth(*KitchenService, KitchenShape);

    // "study-pc": a fast line, and a speed-test peer behind 1 Mbit/s, where
    // the first transfer of each direction lasts long enough to end it
    // (about 17 s). The peer starts when the session asks: the test the
    // service runs when it starts fails at once.
    Speed = std::make_unique<TSpeedPeerNet>(1500);
    Speed->LimitDownload(1);
    Speed->LimitUpload(1);
    const std::string StudyIp = Lan->Attach(Speed->Client()).IPv4;
    const std::string Url = Speed->Url();
    const std::string Peer = Url.substr(8, Url.size() - 9); // "https://<address>/"
    TServiceOptions S;
    S.Namespace = &Speed->Client();
    S.HostName = "study-pc";
    S.Password = "study-pw";
    S.TargetsV4 = Peer + "," + Peer + "," + Peer;
    S.TargetsV6 = "::1,::1,::1";
    S.PingInterval = 60;
    S.SpeedEnabled = true;
    S.SpeedTestUrl = Url;
    S.SpeedTestCAFile = Speed->CAFile();
    StudyService = std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, S);
    FillLastMonth(*StudyService, StudyShape);

    KitchenService->Start();
    StudyService->Start();

    // Name resolution on this LAN: the test's own hosts file.
    std::ofstream(std::getenv("TRV_E2E_HOSTS"), std::ios::app) << KitchenIp << " kitchen-pc\n"
                                                               << StudyIp << " study-pc\n";
    std::filesystem::create_directories(Home.File("config"));
    std::filesystem::create_directories(Home.File("run"));
    chmod(Home.File("run").c_str(), 0700);
  }

  // What the session asks: a service's rows, the speed-test peer started,
  // how many requests the peer had.
  TAgentMessage Answer(const TAgentMessage &Request) {
    if (Request[0] == "rows" && Request.size() == 4) {
      const TServiceProcess &Service = Request[1] == "kitchen" ? *KitchenService : *StudyService;
      TAgentMessage Reply = {"ok"};
      for (const auto &Row : Service.Rows(Request[3], std::stoi(Request[2])))
        Reply.insert(Reply.end(), Row.begin(), Row.end());
      return Reply;
    }
    if (Request[0] == "start-peer") {
      Speed->StartPeer();
      return {"ok"};
    }
    if (Request[0] == "peer-requests")
      return {"ok", std::to_string(Speed->Requests().size())};
    return {"error", "no such request: " + Request[0]};
  }

  // Runs the console program with the session's case Case inside, until
  // the program ends, and gives the agent's "done" message.
  TAgentMessage RunConsole(const std::string &Case,
                           std::map<std::string, std::optional<std::string>> Env, int Seconds) {
    // A fresh user of the program's own: configuration, presence marks and
    // the export's files under the test's folder. Nothing of the desktop
    // the tests run on may choose the theme or the file dialog.
    Env["HOME"] = Home.Path();
    Env["XDG_CONFIG_HOME"] = Home.File("config");
    Env["XDG_RUNTIME_DIR"] = Home.File("run");
    Env["GTK_THEME"] = std::nullopt;
    Env["QT_QPA_PLATFORMTHEME"] = std::nullopt;
    Env["XDG_CURRENT_DESKTOP"] = std::nullopt;
    Env["QT_STYLE_OVERRIDE"] = std::nullopt;
    Env["TRV_E2E_CASE"] = Case;
    TConsoleProgram Program(*Console, Env);
    const int Status =
        Program.Serve([this](const TAgentMessage &Request) { return Answer(Request); }, Seconds);
    EXPECT_TRUE(Program.AgentLoaded());
    EXPECT_EQ(Status, 0) << Case << ": the program's exit status";
    const TAgentMessage &Done = Program.Done();
    EXPECT_TRUE(Done.size() >= 2 && Done[1] == "0")
        << Case << ": the session's cases inside the program failed (their output is above)";
    return Done;
  }

  std::unique_ptr<TBridge> Lan;
  std::unique_ptr<TNetNs> Console, Kitchen;
  std::unique_ptr<TSpeedPeerNet> Speed;
  std::unique_ptr<TServiceProcess> KitchenService, StudyService;
  TTempDir Home;
};

TEST_F(EndToEndTest, SessionWithTwoServicesFromDiscoveryToRestart) {
  // The first start: the session from discovery to File > Exit. The agent
  // hands over the colours it chose, which the second start must find.
  const TAgentMessage First = RunConsole("FirstStart", {}, 270);
  ASSERT_EQ(First.size(), 4u) << "the first start did not end its session";
  ASSERT_TRUE(std::filesystem::exists(Home.File("config/Brenmoor/Tarvole.conf")));

  // Started again on the same folder; the desktop now prefers a dark
  // theme, which the program finds in GTK's settings.
  std::filesystem::create_directories(Home.File("config/gtk-3.0"));
  WriteFileBytes(Home.File("config/gtk-3.0/settings.ini"),
                 "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  RunConsole("SecondStart", {{"TRV_E2E_BACK", First[2]}, {"TRV_E2E_RECV", First[3]}}, 120);
}
