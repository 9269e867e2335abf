// The service's figures for Prometheus (GET /metrics on the command port).
// A real Prometheus server (Debian's, support/Prometheus.h) scrapes a real
// TrvCore in network namespaces of the test's own, and what its query API
// returns is compared with what the wire carried (an echo responder with a
// known delay, a speed-test peer behind shaped links) and with what the
// service's database holds; promtool lints the pages and checks the
// README's configuration and alert rules; the endpoint keeps the commands'
// credentials and method gate, and the commands stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Types.h"
#include "Common/XMLWriter.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/EchoResponder.h"
#include "support/HttpTestClient.h"
#include "support/Prometheus.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"
#include "support/TempDir.h"

namespace {

const char Password[] = "metrics-secret";
const std::string Credentials = std::string("rulka:") + Password;
const char *const PageType = "text/plain; version=0.0.4; charset=utf-8";

using TRows = std::vector<std::vector<std::string>>;
// The samples of a page: the series as written ("name{labels}") and its value;
// lines that are no sample are left out.
using TPage = std::map<std::string, double>;

TPage PageSamples(const std::string &Page) {
  TPage Samples;
  std::istringstream In(Page);
  for (std::string Line; std::getline(In, Line);) {
    const size_t Blank = Line.rfind(' ');
    if (Line.empty() || Line[0] == '#' || Blank == std::string::npos)
      continue;
    char *End = nullptr;
    const double Value = strtod(Line.c_str() + Blank + 1, &End);
    if (End != Line.c_str() + Blank + 1 && *End == '\0')
      Samples[Line.substr(0, Blank)] = Value;
  }
  return Samples;
}

THttpTestReply GetMetrics(THttpTestClient &Client, const std::string &Login = Credentials,
                          const std::string &Path = "/metrics") {
  THttpTestRequest Request;
  Request.Method = "GET";
  Request.Path = Path;
  Request.Credentials = Login;
  Request.Headers.clear();
  return Client.Send(Request);
}

// The page's samples; fails the test unless the page came.
TPage Scrape(THttpTestClient &Client) {
  const THttpTestReply Reply = GetMetrics(Client);
  EXPECT_EQ(Reply.Status, 200) << Reply.Error << Reply.Body;
  return PageSamples(Reply.Body);
}

// promtool's verdict on a page: its output, empty when it found nothing.
std::string Lint(const std::string &Page) {
  std::string Output;
  const int Status = RunPromtool({"check", "metrics"}, Page, Output);
  return Status == 0 ? Output : "exit " + std::to_string(Status) + ": " + Output;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the measurement tables hold, as the page's counters name it.
TPage StoredTotals(const TServiceProcess &Service) {
  auto Number = [&](const char *SQL) { return static_cast<double>(Service.Int(SQL)); };
  return {
      {"tarvole_probe_batches_total", Number("SELECT SUM(PING_COUNT + LOST_COUNT) FROM UPTIME")},
      {"tarvole_probe_batches_lost_total", Number("SELECT SUM(LOST_COUNT) FROM UPTIME")},
      {"tarvole_outages_total", Number("SELECT COUNT(*) FROM DOWNTIME")},
      {"tarvole_outage_seconds_total", Number("SELECT SUM(DURATION) FROM DOWNTIME")},
      {"tarvole_speed_tests_total", Number("SELECT COUNT(*) FROM SPEED")},
  };
}

// The newest SPEED row, as the page's speed figures name it; the time
// stamp converted by SQLite from local time.
TPage StoredLastSpeedTest(const TServiceProcess &Service) {
  const TRows Row = Service.Rows(
      "SELECT AVG_IN, MAX_IN, AVG_OUT, MAX_OUT, CAST(strftime('%s', TIMESTAMP, 'utc') AS "
      "INTEGER) FROM SPEED ORDER BY TIMESTAMP DESC LIMIT 1",
      5);
  if (Row.empty())
    return {};
  return {
      {"tarvole_speed_download_bytes_per_second{stat=\"average\"}", std::stod(Row[0][0])},
      {"tarvole_speed_download_bytes_per_second{stat=\"max\"}", std::stod(Row[0][1])},
      {"tarvole_speed_upload_bytes_per_second{stat=\"average\"}", std::stod(Row[0][2])},
      {"tarvole_speed_upload_bytes_per_second{stat=\"max\"}", std::stod(Row[0][3])},
      {"tarvole_speed_last_test_timestamp_seconds", std::stod(Row[0][4])},
  };
}

// The samples of Page whose series is one of Expected's.
TPage Only(const TPage &Page, const TPage &Expected) {
  TPage Found;
  for (const auto &[Series, Value] : Expected)
    if (auto It = Page.find(Series); It != Page.end())
      Found[Series] = It->second;
  return Found;
}

bool Has(const TPage &Page, const std::string &Series) { return Page.count(Series) != 0; }

// Measuring stopped: probing and speed tests off, the password kept.
void StopMeasuring(const TServiceProcess &Service) {
  THttpTestClient Client(Service.Url());
  EXPECT_EQ(ReplyOutcome(Client.Post(CommandRequest(TXMLCommand::XmlSetSettings,
                                                    [](TCommandWriter &W) {
                                                      W.WriteString("password", Password);
                                                      W.WriteBoolean("speed", false);
                                                      W.WriteBoolean("uptime", false);
                                                      W.WriteInteger("ping", 1);
                                                      W.WriteInteger("interval", 30);
                                                    }),
                                     Credentials)),
            "200 1 ");
}

// The configuration of a Prometheus server that scrapes the service at
// Target every second with its credentials.
std::string ScrapeConfig(const std::string &Target) {
  return std::string("global:\n"
                     "  scrape_interval: 1s\n"
                     "  scrape_timeout: 1s\n"
                     "scrape_configs:\n"
                     "  - job_name: tarvole\n"
                     "    basic_auth:\n"
                     "      username: rulka\n"
                     "      password: ") +
         Password + "\n    static_configs:\n      - targets: ['" + Target + "']\n";
}

std::string ProcStat(pid_t Pid, const char *Keyword) {
  return RunChecked({"ps", "-o", std::string(Keyword) + "=", "-p", std::to_string(Pid)});
}

} // namespace

class MetricsTest : public TWholeServiceTest {
protected:
  void SetUp() override {
    TWholeServiceTest::SetUp();
    if (IsSkipped())
      return;
    if (std::string Why = PrometheusMissingReason(); !Why.empty())
      FAIL() << Why;
  }
};

// The service runs in the client namespace of a speed-test peer behind
// 1 Mbit/s each way, where one transfer of 2 MiB (some 17 s) ends each
// direction; its six probe targets are a namespace of their own, where an
// echo responder answers each request after a delay the test sets. A real
// Prometheus server beside it scrapes it every second.
TEST_F(MetricsTest, PrometheusGathersWhatTheWireCarriedAndTheDatabaseHolds) {
  TSpeedPeerNet Net;
  Net.LimitUpload(1);
  Net.LimitDownload(1);
  Net.StartPeer();
  TNetNs Targets;
  Targets.SetSysctl("net.ipv4.icmp_echo_ignore_all", "1");
  Targets.SetSysctl("net.ipv6.icmp.echo_ignore_all", "1");
  TVethLink ProbeLink(&Net.Client(), &Targets);
  TEchoResponder Responder(Targets);
  Responder.DelayMs = 30;

  TServiceOptions O;
  Net.ServeService(O);
  const std::string V4 = ProbeLink.IPv4(TLinkEnd::B), V6 = ProbeLink.IPv6(TLinkEnd::B);
  O.TargetsV4 = V4 + "," + V4 + "," + V4;
  O.TargetsV6 = V6 + "," + V6 + "," + V6;
  O.Password = Password;
  TServiceProcess Service(CoreProgram, O);
  // Yesterday's measurements: the counters go on from them.
  Service.Exec("INSERT INTO SPEED VALUES (datetime('now', 'localtime', '-1 days'), 1, 2, 3, 4);"
               "INSERT INTO UPTIME VALUES (date('now', 'localtime', '-1 days'), 5, 9, 90, 10, "
               "4, 6);"
               "INSERT INTO DOWNTIME VALUES (date('now', 'localtime', '-1 days'), '05:10:00', 95);");
  Service.Start();
  TPrometheusServer Prometheus(Net.Client(), ScrapeConfig("127.0.0.1:8703"));
  THttpTestClient Client(Service.Url());

  // The round trip of the last answered batch is the responder's delay and
  // the link's time, with its fraction of a millisecond.
  TPage Page;
  ASSERT_TRUE(PollUntil(
      [&] {
        Page = Scrape(Client);
        return Has(Page, "tarvole_ping_round_trip_seconds");
      },
      20))
      << Service.Errors();
  const auto MaxHoldMs = [&] {
    double Max = 0;
    for (double Hold : Responder.Holds())
      Max = std::max(Max, Hold);
    return Max;
  };
  EXPECT_EQ(Page["tarvole_connection_up"], 1);
  const double Slow = Page["tarvole_ping_round_trip_seconds"];
  EXPECT_GE(Slow, 0.030);
  EXPECT_LE(Slow, (MaxHoldMs() + 5) / 1000);
  EXPECT_NE(Slow * 1000, std::round(Slow * 1000)) << "whole milliseconds";

  // The jitter of the first batch at a longer delay is how far its round
  // trip lies from that of the batch before it, read from the page that
  // batch left (unless the polls missed it: then from the delays).
  std::map<double, double> RoundTrips; // by the batches stored before the page
  Responder.DelayMs = 80;
  ASSERT_TRUE(PollUntil(
      [&] {
        Page = Scrape(Client);
        RoundTrips[Page["tarvole_probe_batches_total"]] = Page["tarvole_ping_round_trip_seconds"];
        return Page["tarvole_ping_round_trip_seconds"] >= 0.075;
      },
      20));
  const double Before = WallSeconds();
  const double Fast = Page["tarvole_ping_round_trip_seconds"];
  EXPECT_LE(Fast, (MaxHoldMs() + 5) / 1000);
  if (auto Previous = RoundTrips.find(Page["tarvole_probe_batches_total"] - 1);
      Previous != RoundTrips.end())
    EXPECT_NEAR(Page["tarvole_ping_jitter_seconds"], Fast - Previous->second, 1e-12);
  else
    EXPECT_NEAR(Page["tarvole_ping_jitter_seconds"], 0.050, 0.015);

  // Prometheus has the same: the connection up, the round trip of the
  // longer delay.
  EXPECT_EQ(Prometheus.QueryOne("tarvole_connection_up", Before, 20).Value, 1);
  const double Gathered = Prometheus.QueryOne("tarvole_ping_round_trip_seconds", Before, 20).Value;
  EXPECT_GE(Gathered, 0.080);
  EXPECT_LE(Gathered, (MaxHoldMs() + 5) / 1000);

  // An outage: the probe link goes down on the service's side, so that the
  // batches fail, and comes back.
  ProbeLink.SetUp(TLinkEnd::A, false);
  const double Down = WallSeconds();
  EXPECT_EQ(Prometheus.QueryOne("tarvole_connection_up", Down, 20, "== 0").Value, 0);
  ProbeLink.SetUp(TLinkEnd::A, true);
  const double Up = WallSeconds();
  EXPECT_EQ(Prometheus.QueryOne("tarvole_connection_up", Up, 30, "== 1").Value, 1);
  // The outage was stored before the connection was seen up.
  EXPECT_EQ(Prometheus.QueryOne("tarvole_outages_total", Up, 20).Value, 2);

  // The speed test of the first tick, stored.
  ASSERT_TRUE(PollUntil([&] { return Service.Int("SELECT COUNT(*) FROM SPEED") == 2; }, 120))
      << Service.Errors() << ::testing::PrintToString(Net.Requests());
  const THttpTestReply Full = GetMetrics(Client);
  EXPECT_EQ(Full.Header("Content-Type"), PageType);
  EXPECT_EQ(Lint(Full.Body), "");

  // Once nothing more is measured, the last page Prometheus gathered holds
  // what the database holds.
  StopMeasuring(Service);
  const double Stopped = WallSeconds();
  TPage Gathered2;
  const TPage Stored = StoredTotals(Service), LastTest = StoredLastSpeedTest(Service);
  for (const TPage *Expected : {&Stored, &LastTest})
    for (const auto &[Series, Value] : *Expected)
      Gathered2[Series] = Prometheus.QueryOne(Series, Stopped, 20).Value;
  TPage Expected = Stored;
  Expected.insert(LastTest.begin(), LastTest.end());
  EXPECT_EQ(Gathered2, Expected);
  EXPECT_EQ(Stored.at("tarvole_outages_total"), 2);
  EXPECT_EQ(Stored.at("tarvole_speed_tests_total"), 2);
  EXPECT_EQ(Prometheus.QueryOne("tarvole_speed_test_failures_total", Stopped, 20).Value, 0);

  // What the shaped links carried: 1 Mbit/s is 125,000 bytes per second on
  // average; the best second, which may also carry the token bucket and
  // what the queue held, is the average's or more, never twice the line.
  for (const char *Direction : {"download", "upload"}) {
    SCOPED_TRACE(Direction);
    const std::string Name = std::string("tarvole_speed_") + Direction + "_bytes_per_second";
    const double Average = Expected.at(Name + "{stat=\"average\"}");
    const double Max = Expected.at(Name + "{stat=\"max\"}");
    EXPECT_NEAR(Average, 125000, 12500);
    EXPECT_GE(Max, Average);
    EXPECT_LT(Max, 2 * 125000);
  }
  EXPECT_NEAR(Expected.at("tarvole_speed_last_test_timestamp_seconds"), Stopped, 120);

  // The database file and its log, which nothing writes any more.
  const std::string File = Service.DatabaseFile();
  const double Size = static_cast<double>(std::filesystem::file_size(File)) +
                      (std::filesystem::exists(File + "-wal")
                           ? static_cast<double>(std::filesystem::file_size(File + "-wal"))
                           : 0);
  EXPECT_EQ(Prometheus.QueryOne("tarvole_database_size_bytes", WallSeconds(), 20).Value, Size);
  EXPECT_GE(Prometheus.QueryOne("tarvole_console_connections", Stopped, 20).Value, 1);

  // The build, and Prometheus's own view of its scrapes.
  const TPromSample Build = Prometheus.QueryOne("tarvole_build_info", Stopped, 20);
  EXPECT_EQ(Build.Value, 1);
  EXPECT_EQ(Build.Labels.at("version"), GetAppVersion());
  EXPECT_EQ(Build.Labels.at("width"), sizeof(void *) == 8 ? "64" : "32");
  EXPECT_EQ(Prometheus.QueryOne("up{job=\"tarvole\"}", Stopped, 20).Value, 1);
  // With probing off the monitor's figures are gone.
  for (const char *Gone : {"tarvole_connection_up", "tarvole_ping_round_trip_seconds"})
    EXPECT_FALSE(Has(Scrape(Client), Gone)) << Gone;
  EXPECT_EQ(Service.Stop(), 0);
}

// Only GET /metrics is answered, with the commands' credentials; every other
// path, HEAD and the other methods are refused as before, and the commands
// are answered at any path as they always were.
TEST_F(MetricsTest, OnlyGetOfMetricsWithTheCommandsCredentialsIsAnswered) {
  TServiceOptions O;
  O.Password = Password;
  TServiceProcess Service(CoreProgram, O);
  Service.Start();
  struct TCase {
    const char *Method;
    std::string Path, Login, Body;
    long Status;
  } Cases[] = {
      {"GET", "/metrics", Credentials, "", 200},
      // The parameters of a console's login count as its Basic login does.
      {"GET", std::string("/metrics?user=rulka&pass=") + Password, "", "", 200},
      {"GET", "/metrics", "", "", 401},
      {"GET", "/metrics", "rulka:wrong", "", 403},
      {"GET", "/metrics", std::string("admin:") + Password, "", 403},
      // Paths and methods are refused before the credentials.
      {"GET", "/", Credentials, "", 405},
      {"GET", "/other", "", "", 405},
      {"GET", "/metrics/", Credentials, "", 405},
      {"GET", "/Metrics", Credentials, "", 405},
      {"HEAD", "/metrics", Credentials, "", 405},
      {"PUT", "/metrics", Credentials, "", 405},
      {"DELETE", "/metrics", Credentials, "", 405},
      {"OPTIONS", "/metrics", Credentials, "", 405},
      // A GET carries nothing; its body is not read.
      {"GET", "/metrics", "", "four", 413},
      {"GET", "/metrics", Credentials, "four", 413},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Method << " " << C.Path << " [" << C.Login << "] "
                                      << C.Body);
    THttpTestClient Client(Service.Url());
    THttpTestRequest Request;
    Request.Method = C.Method;
    Request.Path = C.Path;
    Request.Credentials = C.Login;
    Request.Body = C.Body;
    Request.Headers.clear();
    const THttpTestReply Reply = Client.Send(Request);
    EXPECT_EQ(Reply.Status, C.Status) << Reply.Error;
    switch (C.Status) {
    case 200:
      EXPECT_EQ(Reply.Header("Content-Type"), PageType);
      EXPECT_TRUE(Has(PageSamples(Reply.Body), "tarvole_probe_batches_total")) << Reply.Body;
      break;
    case 401:
      EXPECT_EQ(Reply.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");
      break;
    case 403:
      EXPECT_EQ(Reply.Body, "Forbidden");
      break;
    case 405:
      if (std::string(C.Method) != "HEAD")
        EXPECT_NE(Reply.Body.find("405 Method not allowed"), std::string::npos) << Reply.Body;
      break;
    }
    if (C.Status != 200)
      EXPECT_EQ(Reply.Header("Connection"), "close");
  }

  // A command posted to /metrics is a command: the path is not examined,
  // and the reply is the one "/" gets.
  THttpTestClient Client(Service.Url());
  const std::string Info = PeriodRequest(TXMLCommand::XmlGetPeriodInfo, Date() - 7, Date() - 1);
  THttpTestRequest Command;
  Command.Body = Info;
  Command.Credentials = Credentials;
  const THttpTestReply AtRoot = Client.Send(Command);
  Command.Path = "/metrics";
  const THttpTestReply AtMetrics = Client.Send(Command);
  EXPECT_EQ(ReplyOutcome(AtMetrics), "200 1 ");
  EXPECT_EQ(AtMetrics.Body, AtRoot.Body);
  EXPECT_EQ(AtMetrics.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Service.Stop(), 0);
}

// The counters of measured data are what the database holds: a restart
// finds them again, a reset starts them from 0; the failed speed tests
// count since the start; the process figures are the kernel's.
TEST_F(MetricsTest, StoredCountersOutliveARestartAndStartFromZeroAfterAReset) {
  TServiceOptions O;
  O.Password = Password;
  // The speed test of the first tick finds nothing listening and fails.
  O.SpeedEnabled = true;
  TServiceProcess Service(CoreProgram, O);
  // Probing off, so that nothing is added while the figures are compared.
  Service.Exec("INSERT OR REPLACE INTO CONFIG VALUES ('uptime.enabled', 0);"
               "INSERT INTO SPEED VALUES ('2024-03-09 08:00:00', 1000, 200, 1500, 300);"
               "INSERT INTO SPEED VALUES ('2024-03-10 09:30:05', 2000, 400, 2500, 600);"
               "INSERT INTO UPTIME VALUES ('2024-03-10', 9, 12, 120, 10, 4, 3);"
               "INSERT INTO UPTIME VALUES ('2024-03-10', 10, 11, 220, 20, 2, 0);"
               "INSERT INTO DOWNTIME VALUES ('2024-03-10', '09:10:00', 95);"
               "INSERT INTO DOWNTIME VALUES ('2024-03-10', '11:00:00', 30);");
  const TPage Stored = StoredTotals(Service), LastTest = StoredLastSpeedTest(Service);
  EXPECT_EQ(Stored.at("tarvole_probe_batches_total"), 33);
  Service.Start();
  THttpTestClient Client(Service.Url());
  TPage Page;
  ASSERT_TRUE(PollUntil(
      [&] {
        Page = Scrape(Client);
        return Page["tarvole_speed_test_failures_total"] == 1;
      },
      20))
      << Service.Errors();
  EXPECT_EQ(Only(Page, Stored), Stored);
  EXPECT_EQ(Only(Page, LastTest), LastTest);
  for (const char *Absent : {"tarvole_connection_up", "tarvole_ping_round_trip_seconds",
                             "tarvole_ping_jitter_seconds"})
    EXPECT_FALSE(Has(Page, Absent)) << Absent;

  // The process as the kernel sees it.
  const pid_t Pid = Service.Pid();
  const size_t Descriptors = static_cast<size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd"),
      std::filesystem::directory_iterator()));
  EXPECT_NEAR(Page["process_open_fds"], static_cast<double>(Descriptors), 2);
  EXPECT_NEAR(Page["process_resident_memory_bytes"], Service.ResidentKb() * 1024.0,
              Service.ResidentKb() * 1024.0 * 0.1);
  EXPECT_GE(Page["process_cpu_seconds_total"], 0);
  // The kernel's count cuts user and system time to whole ticks each, the
  // page's does not: the two may differ by two ticks.
  EXPECT_LE(Page["process_cpu_seconds_total"],
            Service.CpuSeconds() + 2.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) + 0.001);
  EXPECT_NEAR(Page["process_start_time_seconds"],
              WallSeconds() - std::stod(ProcStat(Pid, "etimes")), 2);
  EXPECT_EQ(Lint(GetMetrics(Client).Body), "");

  // Connections that delivered an authorized request: this client's and a
  // second one's; a stranger refused beside them does not count.
  {
    THttpTestClient Second(Service.Url());
    EXPECT_EQ(GetMetrics(Second, "rulka:wrong").Status, 403);
    EXPECT_EQ(Scrape(Second)["tarvole_console_connections"], 2);
  }
  EXPECT_TRUE(PollUntil([&] { return Scrape(Client)["tarvole_console_connections"] == 1; }, 10));

  // A restart without speed tests: the stored figures again, no failure.
  EXPECT_EQ(Service.Stop(), 0);
  Service.Exec("INSERT OR REPLACE INTO CONFIG VALUES ('speed.enabled', 0)");
  Service.Start();
  THttpTestClient Again(Service.Url());
  Page = Scrape(Again);
  EXPECT_EQ(Only(Page, Stored), Stored);
  EXPECT_EQ(Only(Page, LastTest), LastTest);
  EXPECT_EQ(Page["tarvole_speed_test_failures_total"], 0);

  // A reset empties the tables, and the counters start from 0.
  EXPECT_EQ(ReplyOutcome(Again.Post(CommandRequest(TXMLCommand::XmlReset), Credentials)),
            "200 1 ");
  const THttpTestReply AfterReset = GetMetrics(Again);
  Page = PageSamples(AfterReset.Body);
  for (const auto &[Series, Value] : Stored)
    EXPECT_EQ(Page[Series], 0) << Series;
  EXPECT_EQ(StoredTotals(Service), (TPage{{"tarvole_probe_batches_total", 0},
                                          {"tarvole_probe_batches_lost_total", 0},
                                          {"tarvole_outages_total", 0},
                                          {"tarvole_outage_seconds_total", 0},
                                          {"tarvole_speed_tests_total", 0}}));
  for (const auto &[Series, Value] : LastTest)
    EXPECT_FALSE(Has(Page, Series)) << Series;
  EXPECT_EQ(Lint(AfterReset.Body), "");
  EXPECT_EQ(Service.Stop(), 0);
}

// The README's configuration for several sites and its two alert rules, as
// they stand there: promtool accepts them, and the rules fire when a line
// is down for five minutes (seen by the service, or as a scrape that
// fails) and when the last download was slow.
TEST(MetricsReadmeTest, ConfigurationAndAlertRulesPassPromtoolAndFire) {
  if (std::string Why = PrometheusMissingReason(); !Why.empty())
    FAIL() << Why;
  std::ifstream In(std::string(TRV_TEST_SUPPORT_DIR) + "/../../README.md");
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);)
    Lines.push_back(Line);
  // The indented block that follows the paragraph beginning with Lead.
  auto Block = [&](const std::string &Lead) {
    size_t I = 0;
    while (I < Lines.size() && Lines[I].rfind(Lead, 0) != 0)
      ++I;
    while (I < Lines.size() && Lines[I].rfind("    ", 0) != 0)
      ++I;
    std::string Text;
    for (; I < Lines.size() && (Lines[I].empty() || Lines[I].rfind("    ", 0) == 0); ++I)
      Text += (Lines[I].empty() ? "" : Lines[I].substr(4)) + "\n";
    return Text;
  };
  const std::string Config = Block("A `prometheus.yml` for several sites");
  const std::string Rules = Block("And its two alert rules");
  ASSERT_NE(Config.find("rule_files:"), std::string::npos) << Config;
  ASSERT_NE(Rules.find("groups:"), std::string::npos) << Rules;

  TTempDir Dir;
  WriteFileBytes(Dir.File("prometheus.yml"), Config);
  WriteFileBytes(Dir.File("tarvole-rules.yml"), Rules);
  WriteFileBytes(Dir.File("tarvole.password"), "shared-secret\n");
  WriteFileBytes(Dir.File("rules-test.yml"),
                 "rule_files:\n"
                 "  - tarvole-rules.yml\n"
                 "evaluation_interval: 1m\n"
                 "tests:\n"
                 "  - interval: 1m\n"
                 "    input_series:\n"
                 "      - series: 'up{job=\"tarvole\", instance=\"a:8703\", site=\"office\"}'\n"
                 "        values: '1 1 0x10'\n"
                 "      - series: 'up{job=\"tarvole-home\", instance=\"b:8703\", site=\"home\"}'\n"
                 "        values: '1x12'\n"
                 "      - series: 'tarvole_connection_up{job=\"tarvole-home\", "
                 "instance=\"b:8703\", site=\"home\"}'\n"
                 "        values: '1 1 0x10'\n"
                 "      - series: 'tarvole_speed_download_bytes_per_second{job=\"tarvole-home\", "
                 "instance=\"b:8703\", site=\"home\", stat=\"average\"}'\n"
                 "        values: '12500000 2500000x10'\n"
                 "    alert_rule_test:\n"
                 "      - eval_time: 6m\n"
                 "        alertname: TarvoleLineDown\n"
                 "        exp_alerts: []\n"
                 "      - eval_time: 8m\n"
                 "        alertname: TarvoleLineDown\n"
                 "        exp_alerts:\n"
                 "          - exp_labels: {severity: critical, job: tarvole, instance: "
                 "\"a:8703\", site: office}\n"
                 "            exp_annotations: {summary: \"office: the line has been down for "
                 "five minutes\"}\n"
                 "          - exp_labels: {severity: critical, job: tarvole-home, instance: "
                 "\"b:8703\", site: home}\n"
                 "            exp_annotations: {summary: \"home: the line has been down for "
                 "five minutes\"}\n"
                 "      - eval_time: 0m\n"
                 "        alertname: TarvoleSlowDownload\n"
                 "        exp_alerts: []\n"
                 "      - eval_time: 2m\n"
                 "        alertname: TarvoleSlowDownload\n"
                 "        exp_alerts:\n"
                 "          - exp_labels: {severity: warning, job: tarvole-home, instance: "
                 "\"b:8703\", site: home, stat: average}\n"
                 "            exp_annotations: {summary: \"home: the last download ran at "
                 "2.5MB/s\"}\n");
  for (const std::vector<std::string> &Check :
       {std::vector<std::string>{"check", "rules", Dir.File("tarvole-rules.yml")},
        std::vector<std::string>{"check", "config", Dir.File("prometheus.yml")},
        std::vector<std::string>{"test", "rules", Dir.File("rules-test.yml")}}) {
    std::string Output;
    EXPECT_EQ(RunPromtool(Check, "", Output), 0) << Check[0] << " " << Check[1] << ": " << Output;
  }
}
