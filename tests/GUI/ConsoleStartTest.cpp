// The console's start and end: started with "auto" it sits minimised on the
// task bar, a message box that closes does not end it, and SIGTERM, SIGINT
// and SIGHUP close the window the normal way, so the program saves its
// settings and exits with 0. In the test's own loop, and as the program
// itself under umask 022 with a home of its own.
#include "GUI/ConsoleStart.h"
#include "GUI/MainWindow.h"

#include "DialogTestKit.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include "GUI/Types.h"

extern char **environ;

// Inside the application's loop: a box over the minimised window opens and
// closes and the program goes on; a SIGTERM then closes the window and ends
// the loop with 0.
TEST(ConsoleStart, BoxClosingKeepsTheProgramAndSigtermClosesTheWindow) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  TfmTarvole Window(nullptr, false);
  StartMainWindow(Window, true);
  EXPECT_TRUE(Window.isVisible());
  EXPECT_TRUE(Window.windowState() & Qt::WindowMinimized);

  bool BoxClosed = false, Signalled = false;
  QTimer::singleShot(0, [&] {
    const std::shared_ptr<TAnsweredBox> Box = AnswerNextBox();
    TDialogMessage::Error("Connection refused");
    BoxClosed = Box->Seen;
    // Still running a while later: then the signal.
    QTimer::singleShot(300, [&] {
      Signalled = true;
      raise(SIGTERM);
    });
  });
  // Ends a loop that nothing else ends, with a code of its own.
  QTimer Watchdog;
  Watchdog.setSingleShot(true);
  QObject::connect(&Watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  Watchdog.start(15000);
  const int Code = QApplication::exec();
  EXPECT_TRUE(BoxClosed);
  EXPECT_TRUE(Signalled) << "the program ended before the signal";
  EXPECT_EQ(Code, 0);
  EXPECT_FALSE(Window.isVisible());
  QApplication::setQuitOnLastWindowClosed(true);
}

namespace {

// The signal mask of the signals process Pid catches, from /proc.
unsigned long long CaughtSignals(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("SigCgt:", 0) == 0)
      return std::stoull(Line.substr(7), nullptr, 16);
  return 0;
}

mode_t ModeOf(const std::string &Path) {
  struct stat Info {};
  EXPECT_EQ(stat(Path.c_str(), &Info), 0) << Path;
  return Info.st_mode & 07777;
}

} // namespace

// The program itself on the offscreen platform, with a home of its own and
// umask 022: each close signal ends it with 0 after it saved its settings,
// privately (the file 0600, the folders it made 0700); with the switch it
// was minimised, without it shown.
TEST(ConsoleStart, ProgramSavesItsSettingsOnEachCloseSignal) {
  const struct {
    int Signal;
    const char *Switch; // nullptr: none
    int State;          // "Main/State" saved: 1 minimised, 0 normal
  } Cases[] = {
      {SIGTERM, "-auto", 1},
      {SIGINT, "/AUTO", 1},
      {SIGHUP, nullptr, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(strsignal(Case.Signal));
    TTempDir Home;
    const std::string Config = Home.File("config");
    std::vector<std::string> Environment;
    for (char **Entry = environ; *Entry; ++Entry) {
      const std::string Text = *Entry;
      if (Text.rfind("HOME=", 0) != 0 && Text.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
          Text.rfind("QT_QPA_PLATFORM=", 0) != 0)
        Environment.push_back(Text);
    }
    Environment.push_back("HOME=" + Home.Path());
    Environment.push_back("XDG_CONFIG_HOME=" + Config);
    Environment.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char *> Env;
    for (std::string &Text : Environment)
      Env.push_back(Text.data());
    Env.push_back(nullptr);
    std::vector<char *> Args{const_cast<char *>(TRV_GUI_PROGRAM)};
    if (Case.Switch)
      Args.push_back(const_cast<char *>(Case.Switch));
    Args.push_back(nullptr);

    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      umask(022);
      execve(TRV_GUI_PROGRAM, Args.data(), Env.data());
      _exit(127);
    }
    const unsigned long long Bit = 1ULL << (Case.Signal - 1);
    for (int I = 0; I < 1000 && !(CaughtSignals(Pid) & Bit); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CaughtSignals(Pid) & Bit) << "the program does not catch the signal";
    // Give the window time to come up before it is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(Pid, Case.Signal);
    int Status = 0;
    pid_t Done = 0;
    for (int I = 0; I < 2000 && Done == 0; ++I) {
      Done = waitpid(Pid, &Status, WNOHANG);
      if (Done == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Done == 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      ADD_FAILURE() << "the program did not end";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status);
    EXPECT_EQ(WEXITSTATUS(Status), 0);

    const std::string File = Config + "/Brenmoor/Tarvole.conf";
    ASSERT_EQ(access(File.c_str(), F_OK), 0) << "no settings saved";
    EXPECT_EQ(ModeOf(File), 0600u);
    EXPECT_EQ(ModeOf(Config), 0700u);
    EXPECT_EQ(ModeOf(Config + "/Brenmoor"), 0700u);
    const QSettings Saved(QString::fromStdString(File), QSettings::IniFormat);
    EXPECT_EQ(Saved.value("Main/State").toInt(), Case.State);
    EXPECT_EQ(Saved.value("Auto/Count").toInt(), 0);
  }
}
