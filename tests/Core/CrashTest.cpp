// The service killed outright (SIGKILL, as the kernel's out-of-memory killer
// or a power cut ends it) at any moment of its work: between probe batches,
// in the middle of one's commit, while its log is flushed. The database it
// leaves is whole, holds every batch committed before, and the next start
// carries on with it.
//
// The whole program runs in network namespaces of the test's own
// (tests/support/ServiceProcess.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/WholeService.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"

using TRows = std::vector<std::vector<std::string>>;

class CrashTest : public TWholeServiceTest {};

TEST_F(CrashTest, ServiceKilledAtAnyMomentLeavesAWholeDatabaseThatTheNextStartTakesOver) {
  TServiceOptions O;
  O.PingInterval = 1;
  TServiceProcess Service(CoreProgram, O);
  int64_t Stored = 0;
  // Kills spread over a probe period of one second, a batch's six echoes
  // on a link of the test's own taking a fraction of a millisecond.
  for (int Delay : {0, 130, 290, 410, 570, 650, 830, 990}) {
    SCOPED_TRACE(Delay);
    Service.Start();
    ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() > Stored; }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
    ASSERT_EQ(kill(Service.Pid(), SIGKILL), 0);
    ASSERT_EQ(Service.Stop(), 128 + SIGKILL);
    EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
    const int64_t After = Service.ProbeBatchesStored();
    EXPECT_GT(After, Stored) << "batches committed before the kill were lost";
    Stored = After;
  }

  // Stopped cleanly, the file is one file again, in the journal mode it
  // always had at rest.
  Service.Start();
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= Stored + 2; }, 20));
  EXPECT_EQ(Service.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(Service.DatabaseFile() + "-wal"));
  // The header's file format versions, 1 for the rollback journal (2 for
  // the write-ahead log).
  const std::string Header = ReadFileBytes(Service.DatabaseFile()).substr(0, 20);
  EXPECT_EQ(Header.substr(18), std::string("\x01\x01", 2));
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1), (TRows{{"ok"}}));
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'"),
            9);
}
