// The whole service under the load of fifty consoles: TrvCore in network
// namespaces of the test's own (tests/support/ServiceProcess.h) probes its
// peers every second while fifty keep-alive clients in the test process send
// a console's mix of commands (tests/support/CommandLoad.h). Nothing may
// fail and every probe batch must be stored exactly once. The service's
// memory is a figure of the longer run, bench/load_service.sh, which also
// checks that it comes back once the clients have gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/ServiceProcess.h"

class LoadTest : public TWholeServiceTest {};

TEST_F(LoadTest, FiftyKeepAliveConsolesForTwentySecondsLoseNothing) {
  const int Clients = 50;
  TServiceOptions Options;
  Options.PingInterval = 1;
  Options.Password = "load-secret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();

  // Each client pauses 20 ms between its requests (some 2000 requests a
  // second in all), which leaves the other tests of a parallel run some of
  // the machine; bench/load_service.sh sends without pauses.
  TCommandLoad Load(Service.Url(), "rulka:load-secret", Clients, 20);
  Load.Start();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  Load.Stop();
  const TCommandLoadFigures Figures = Load.Figures();
  EXPECT_EQ(Service.Stop(), 0);

  RecordProperty("Requests", static_cast<int>(Figures.Requests));
  RecordProperty("P99Ms", static_cast<int>(Figures.P99Ms));

  EXPECT_GT(Figures.Requests, 5000);
  EXPECT_EQ(Figures.Failures, 0) << Figures.FirstFailure;
  EXPECT_EQ(Figures.Connects, Clients) << "a connection was not kept alive";
  for (const char *Command :
       {"XmlSessionSetup", "XmlGetStatus", "XmlGetPeriodInfo", "XmlGetPeriodData", "XmlGetAlerts"})
    EXPECT_GT(Figures.PerCommand.at(Command), 0) << Command;

  // Every batch the service made is stored once: neither lost under the
  // readers' database lock nor counted twice.
  const int64_t Sent = Service.ProbeBatchesSent();
  EXPECT_EQ(Service.ProbeBatchesStored(), Sent);
  EXPECT_GE(Sent, 20);
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 0"), 0);
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID DESC LIMIT 1", 1)[0][0],
            "Tarvole has stopped");
}
