// The console's presence marks: two lock files held while a console runs.
#include "GUI/Install.h"

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <memory>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// A name of this test run's own, so that a console running on this machine
// does not meet the test's files.
std::string TestName() { return "Brenmoor Tarvole test " + std::to_string(getpid()); }

} // namespace

TEST(GuiInstallTest, BothLockFilesAreHeldWhileTheObjectLivesAndOpenToEveryone) {
  TTempDir Runtime;
  TScopedEnv RuntimeEnv("XDG_RUNTIME_DIR", Runtime.Path());
  std::string Local, Global;
  {
    auto First = std::make_unique<TInstallMutex>(TestName());
    Local = First->LocalPath();
    Global = First->GlobalPath();
    EXPECT_EQ(Local, Runtime.File(TestName()));
    EXPECT_EQ(Global, "/tmp/Global-" + TestName());
    ASSERT_TRUE(First->LocalHeld());
    ASSERT_TRUE(First->GlobalHeld());
    EXPECT_TRUE(TInstallMutex::ConsoleHoldsLock(Local));
    EXPECT_TRUE(TInstallMutex::ConsoleHoldsLock(Global));
    struct stat Info;
    ASSERT_EQ(stat(Global.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0666u);

    // A second console shares the marks; the first one leaving keeps them.
    TInstallMutex Second(TestName());
    EXPECT_TRUE(Second.LocalHeld());
    EXPECT_TRUE(Second.GlobalHeld());
    First.reset();
    EXPECT_TRUE(TInstallMutex::ConsoleHoldsLock(Local));
    EXPECT_TRUE(TInstallMutex::ConsoleHoldsLock(Global));
  }
  EXPECT_FALSE(TInstallMutex::ConsoleHoldsLock(Local));
  EXPECT_FALSE(TInstallMutex::ConsoleHoldsLock(Global));
  unlink(Global.c_str());
  EXPECT_FALSE(TInstallMutex::ConsoleHoldsLock(Global)); // no file, no console
}

TEST(GuiInstallTest, WithoutRuntimeFolderTheLocalFileGoesToTmpPerUser) {
  for (const char *Runtime : {"", "relative/dir", "/nonexistent/runtime"}) {
    TScopedEnv RuntimeEnv("XDG_RUNTIME_DIR", Runtime);
    EXPECT_EQ(TInstallMutex::LocalPathOf("X Y"), "/tmp/X Y-" + std::to_string(getuid())) << Runtime;
  }
}

TEST(GuiInstallTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  TTempDir Runtime;
  TScopedEnv RuntimeEnv("XDG_RUNTIME_DIR", Runtime.Path());
  const std::string Target = Runtime.File("target");
  ASSERT_EQ(symlink(Target.c_str(), Runtime.File(TestName()).c_str()), 0);
  TInstallMutex Mutex(TestName());
  EXPECT_FALSE(Mutex.LocalHeld());
  EXPECT_TRUE(Mutex.GlobalHeld());
  struct stat Info;
  EXPECT_NE(stat(Target.c_str(), &Info), 0);
  unlink(Mutex.GlobalPath().c_str());
}
