// Starting alert programs: shell-like word splitting without a shell, and
// what the started program inherits from the service.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Common/SysUtils.h"
#include "Core/ProcessSpawn.h"
#include "support/TempDir.h"

namespace {

// Waits up to 10 s until Path holds something; its content.
std::string WaitForFile(const std::string &Path) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string Text = ReadFileBytes(Path);
  while (Text.empty() && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Text = ReadFileBytes(Path);
  }
  return Text;
}

// The value of the field Name ("SigBlk") of a /proc status text.
std::string StatusField(const std::string &Status, const std::string &Name) {
  const size_t At = Status.find(Name + ":\t");
  if (At == std::string::npos)
    return std::string();
  const size_t Start = At + Name.size() + 2;
  return Status.substr(Start, Status.find('\n', Start) - Start);
}

} // namespace

class ProcessSpawnTest : public ::testing::Test {
protected:
  TTempDir FDir;
};

TEST_F(ProcessSpawnTest, SplitsWordsLikeAShellWithoutExpanding) {
  struct TCase {
    const char *CommandLine;
    std::vector<std::string> Words;
  };
  const TCase Cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"/usr/bin/notify", {"/usr/bin/notify"}},
      {"  prog   a\tb\nc  ", {"prog", "a", "b", "c"}},
      {"prog 'two words' \"and three words\"", {"prog", "two words", "and three words"}},
      {"prog '' \"\"", {"prog", "", ""}},
      {"prog a'b'\"c\"d", {"prog", "abcd"}},
      {"prog 'it\\'s", {"prog", "it\\s"}},
      {"prog \"a \\\"quoted\\\" \\\\ \\$HOME \\x\"", {"prog", "a \"quoted\" \\ $HOME \\x"}},
      {"prog a\\ b \\'c\\' \\\\", {"prog", "a b", "'c'", "\\"}},
      {"prog one\\\ntwo", {"prog", "onetwo"}},
      {"prog $HOME ~ * `id` $(id) ;ls |x",
       {"prog", "$HOME", "~", "*", "`id`", "$(id)", ";ls", "|x"}},
      {"prog end\\", {"prog", "end\\"}},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(SplitCommandLine(C.CommandLine), C.Words) << C.CommandLine;
}

TEST_F(ProcessSpawnTest, UnterminatedQuoteIsRefused) {
  for (const char *CommandLine : {"prog 'open", "prog \"open", "prog \"a\\\""})
    EXPECT_THROW(SplitCommandLine(CommandLine), EOSError) << CommandLine;
  EXPECT_THROW(StartProgram("prog 'open"), EOSError);
}

TEST_F(ProcessSpawnTest, ProgramThatCannotStartRaisesTheSystemError) {
  const std::string NotExecutable = FDir.File("plain.txt");
  WriteFileBytes(NotExecutable, "not a program\n");
  struct TCase {
    std::string CommandLine;
    const char *Message;
  };
  const TCase Cases[] = {
      {"", "System error 2: No such file or directory"},
      {"   ", "System error 2: No such file or directory"},
      {"/nonexistent/tarvole-alert", "System error 2: No such file or directory"},
      {"tarvole-no-such-program-on-path", "System error 2: No such file or directory"},
      {NotExecutable, "System error 13: Permission denied"},
  };
  for (const TCase &C : Cases) {
    try {
      StartProgram(C.CommandLine);
      ADD_FAILURE() << "started: " << C.CommandLine;
    } catch (const EOSError &E) {
      EXPECT_EQ(E.Message(), C.Message) << C.CommandLine;
    }
  }
}

TEST_F(ProcessSpawnTest, ChildStartsWithNoBlockedSignalsAndNoServiceDescriptors) {
  // The service blocks its stop signals in every thread and may ignore
  // SIGPIPE; it holds descriptors (database, sockets) that are not
  // close-on-exec.
  sigset_t Stop, Old;
  sigemptyset(&Stop);
  sigaddset(&Stop, SIGTERM);
  sigaddset(&Stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &Stop, &Old), 0);
  struct sigaction Ignore = {}, OldPipe;
  Ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &Ignore, &OldPipe);
  // A descriptor of the service without O_CLOEXEC, at a number that the
  // shell below does not use for itself.
  const int Inherited = 57;
  const int Opened = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(Opened, Inherited), Inherited);
  close(Opened);

  const std::string Out = FDir.File("child.txt");
  pid_t Pid = -1;
  EXPECT_NO_THROW(
      Pid = StartProgram(
          "/bin/sh -c 'cat /proc/self/status > \"$0.tmp\"; ls /proc/self/fd >> \"$0.tmp\"; "
          "readlink /proc/self/fd/0 >> \"$0.tmp\"; mv \"$0.tmp\" \"$0\"' " +
          Out));
  close(Inherited);
  sigaction(SIGPIPE, &OldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  EXPECT_GT(Pid, 0);

  // What the shell's children see, which is what the shell was given (the
  // shell itself blocks every signal for a moment around each fork).
  const std::string Text = WaitForFile(Out);
  EXPECT_EQ(StatusField(Text, "SigBlk"), "0000000000000000");
  const unsigned long long Ignored = std::stoull(StatusField(Text, "SigIgn"), nullptr, 16);
  for (int Signal : {SIGTERM, SIGINT, SIGPIPE})
    EXPECT_EQ(Ignored & (1ULL << (Signal - 1)), 0u) << "signal " << Signal << " is ignored";
  const std::string Fds = Text.substr(Text.find("\n0\n"));
  EXPECT_EQ(Fds.find("\n57\n"), std::string::npos) << Fds;
  EXPECT_EQ(Fds.substr(Fds.size() - 11), "\n/dev/null\n") << Fds;
}

TEST_F(ProcessSpawnTest, StartWhoseSetUpFailsRaisesInsteadOfStarting) {
  // No descriptor to give the child as its standard input and output: it
  // would run with the service's own instead.
  for (int Stdio : {-1, 1 << 30}) {
    pid_t Pid = -1;
    try {
      Pid = StartOwnProgram({"--gtest_list_tests", "--gtest_filter=-*"}, Stdio);
      ADD_FAILURE() << "started with descriptor " << Stdio;
    } catch (const EOSError &E) {
      EXPECT_EQ(E.Message(), "System error 9: Bad file descriptor") << Stdio;
    }
    if (Pid > 0)
      waitpid(Pid, nullptr, 0);
  }
}

TEST_F(ProcessSpawnTest, EndedChildIsReapedWithoutAnyoneWaiting) {
  const pid_t Pid = StartProgram("/bin/true");
  ASSERT_GT(Pid, 0);
  // A child that nobody reaps stays in /proc as a zombie.
  const std::string Proc = "/proc/" + std::to_string(Pid);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(Proc) && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(Proc));
}
