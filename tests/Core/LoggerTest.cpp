#include "Core/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Core/DB.h"
#include "Core/ServiceGlobals.h"
#include "Core/Types.h"
#include "support/TempDir.h"

namespace {

int Terminations = 0;

class CoreLoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Terminations = 0;
    TLogger::SetTerminateProcess([] { ++Terminations; });
  }
  void TearDown() override { TLogger::SetTerminateProcess(nullptr); }

  // "text|type" per EVENT row in ID order.
  std::string Rows() {
    std::string Result;
    TDBLock Guard(*Database);
    TQueryGuard Query(*Database, "SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID");
    while (Database->Next())
      Result += Database->GetFieldAsString(0) + "|" + Database->GetFieldAsString(1) + ";";
    return Result;
  }

  // Makes every write of the database fail with SQLite's read-only error,
  // as a read-only file does, or lets writes through again.
  static void SetQueryOnly(bool On) {
    TDBLock Guard(*Database);
    Database->ExecSQL(On ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
  }

  TServiceGlobals G{TServiceGlobals::WithLogger};
};

} // namespace

TEST_F(CoreLoggerTest, EmptyFlushTakesNoDatabaseLock) {
  Database->Lock(); // a flush that needed the lock would still get it here
  std::thread Other([] { Logger->Flush(); });
  Other.join();
  Database->Unlock();
  EXPECT_EQ(Rows(), "");
}

TEST_F(CoreLoggerTest, ItemsAreStoredInQueueOrderWithTheirLevels) {
  TLogger::Info("one");
  TLogger::ErrorFmt("%s %d", "two", 2);
  TLogger::Warning("three");
  Logger->Flush();
  EXPECT_EQ(Rows(), "one|2;two 2|0;three|1;");
  EXPECT_EQ(Terminations, 0);
}

TEST_F(CoreLoggerTest, FatalItemsAreFollowedByTheRestartNoticeAndEndTheProcessOnce) {
  TLogger::FatalFmt("%s FATAL: %s", "TTimer", "boom");
  TLogger::Info("after");
  TLogger::Fatal("again");
  Logger->Flush();
  EXPECT_EQ(Rows(), "TTimer FATAL: boom|0;Internal error: service will be restarted|0;after|2;"
                    "again|0;Internal error: service will be restarted|0;");
  EXPECT_EQ(Terminations, 1);
}

TEST_F(CoreLoggerTest, TimeIsTheMomentTheItemWasQueued) {
  SetNowFunction([] { return EncodeDateTime(2024, 3, 5, 7, 8, 9, 600); });
  TLogger::Info("stamped");
  SetNowFunction([] { return EncodeDateTime(2024, 3, 5, 9, 0, 0); });
  Logger->Flush();
  SetNowFunction(nullptr);
  EXPECT_EQ(G.Scalar("SELECT MESSAGE_TIME FROM EVENT"), "2024-03-05 07:08:09");
}

TEST_F(CoreLoggerTest, FreeingTheLoggerStoresWhatIsQueued) {
  TLogger::Info("last words");
  FreeAndNil(Logger);
  EXPECT_EQ(Rows(), "last words|2;");
}

TEST_F(CoreLoggerTest, FailingInsertKeepsTheItemsBehindIt) {
  TLogger::Info("first");
  TLogger::Info("second");
  {
    TDBLock Guard(*Database);
    Database->ExecSQL("CREATE TRIGGER REFUSE BEFORE INSERT ON EVENT WHEN NEW.MESSAGE_TEXT = "
                      "'first' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(Logger->Flush(), ESQLiteException);
  Logger->Flush();
  EXPECT_EQ(Rows(), "second|2;");
}

TEST_F(CoreLoggerTest, DatabaseThatRefusesWritesKeepsEveryItemForALaterFlush) {
  TLogger::Info("one");
  TLogger::Warning("two");
  SetQueryOnly(true); // writes fail as on a read-only file
  EXPECT_NO_THROW(Logger->Flush());
  TLogger::Error("three");
  EXPECT_NO_THROW(Logger->Flush());
  EXPECT_EQ(Rows(), "");
  SetQueryOnly(false);
  Logger->Flush();
  EXPECT_EQ(Rows(), "one|2;two|1;three|0;");
  EXPECT_EQ(Terminations, 0);
}

TEST_F(CoreLoggerTest, FatalItemThatCannotBeStoredStillEndsTheProcess) {
  TLogger::Info("before");
  TLogger::FatalFmt("%s FATAL: %s", "TSpeedTest", "no room");
  SetQueryOnly(true);
  Logger->Flush();
  EXPECT_EQ(Terminations, 1);
  EXPECT_EQ(Rows(), "");
  // Nothing is lost should the process carry on.
  SetQueryOnly(false);
  Logger->Flush();
  EXPECT_EQ(Rows(), "before|2;TSpeedTest FATAL: no room|0;Internal error: service will be restarted|0;");
}

// The real end of the process, in a forked child: the fatal text and the
// restart notice reach the standard error as well as EVENT, and the process
// ends once with the failure code. An item that comes in while the process
// ends (queued here by an exit handler, as a thread that fails at that
// moment would) must not be flushed by a second ending.
TEST_F(CoreLoggerTest, FatalFlushEndsTheProcessOnceAndTellsTheStandardError) {
  TTempDir Dir;
  const std::string ErrorFile = Dir.File("stderr.txt");
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    const int Fd = open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0 || dup2(Fd, STDERR_FILENO) < 0)
      _exit(97);
    TLogger::SetTerminateProcess(nullptr); // the real ending
    std::atexit([] { TLogger::Fatal("TMailDispatcher FATAL: while ending"); });
    TLogger::FatalFmt("%s FATAL: %s", "TSpeedTest", "boom");
    Logger->Flush();
    _exit(98); // the flush did not end the process
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status);
  EXPECT_EQ(WEXITSTATUS(Status), EXIT_FAILURE);
  EXPECT_EQ(ReadFileBytes(ErrorFile),
            "TSpeedTest FATAL: boom\nInternal error: service will be restarted\n");
  EXPECT_EQ(Rows(), "TSpeedTest FATAL: boom|0;Internal error: service will be restarted|0;");
}
