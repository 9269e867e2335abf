// The end-to-end tests' main routine: the console programs that the tests
// start run on a real X server with Qt's xcb platform, the one users get.
// It starts Xvfb on a display of its own (ReserveDisplay), runs the tests,
// and stops it.
//
// The process also gets a mount namespace of its own in which /etc/hosts is
// a file of the tests' own (its path in TRV_E2E_HOSTS), which the programs
// it starts share, so that the console reaches the services it finds by
// their computer names, as on a LAN with name resolution; nothing outside
// the process and its children sees that file.
//
// Both happen first, while the process has one thread. Listing the tests
// (CTest's discovery) needs neither. QT_QPA_PLATFORM set to anything but
// xcb also skips Xvfb (to watch a run on one's own display, set DISPLAY and
// xcb).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool Listing(int argc, char **argv) {
  for (int I = 1; I < argc; ++I)
    if (std::strncmp(argv[I], "--gtest_list_tests", 18) == 0)
      return true;
  return false;
}

[[noreturn]] void Fail(const std::string &What) {
  std::fprintf(stderr, "end-to-end set-up: %s: %s\n", What.c_str(), std::strerror(errno));
  std::exit(1);
}

// A private /etc/hosts; its path goes to TRV_E2E_HOSTS. Without the rights
// for it (not root) the tests skip on their own.
void PrivateHostsFile() {
  if (geteuid() != 0)
    return;
  char Path[] = "/tmp/trv-e2e-hosts-XXXXXX";
  const int Fd = mkstemp(Path);
  if (Fd < 0)
    Fail("cannot create the hosts file");
  const char Base[] = "127.0.0.1 localhost\n::1 localhost\n";
  if (write(Fd, Base, sizeof Base - 1) < 0)
    Fail("cannot write the hosts file");
  fchmod(Fd, 0644);
  close(Fd);
  if (unshare(CLONE_NEWNS) != 0)
    Fail("cannot create a mount namespace");
  // Nothing mounted here reaches the rest of the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    Fail("cannot make the mounts private");
  if (mount(Path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    Fail("cannot put the hosts file in place");
  // The mount holds the file; the name can go at once.
  unlink(Path);
  setenv("TRV_E2E_HOSTS", "/etc/hosts", 1);
}

// A display number for this run's X server. Xvfb itself takes any number
// whose socket it can make, replacing another server's socket of that
// number, so two test runs at once would share a display and lose it when
// the other's server ends. The number is chosen here: one whose lock (a
// file of these tests' own, under flock for the life of this process) is
// free and on which no live server answers.
int ReserveDisplay() {
  for (int Number = 90; Number < 190; ++Number) {
    const std::string Lock = "/tmp/trv-e2e-display-" + std::to_string(Number) + ".lock";
    const int Fd = open(Lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0)
      continue;
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      close(Fd);
      continue;
    }
    // Under the lock, a socket of the number is another server's, or one
    // that a killed run left behind.
    const std::string Socket = "/tmp/.X11-unix/X" + std::to_string(Number);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, Socket.c_str(), sizeof Address.sun_path - 1);
    const int Probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool Live =
        Probe >= 0 && connect(Probe, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0;
    if (Probe >= 0)
      close(Probe);
    if (Live) {
      close(Fd);
      continue;
    }
    unlink(Socket.c_str());
    return Number; // Fd stays open: the lock lasts as long as the process
  }
  errno = 0;
  Fail("no free X display among :90 to :189");
}

// Starts Xvfb and gives its process id; DISPLAY names its display.
pid_t StartXvfb() {
  const std::string Display = ":" + std::to_string(ReserveDisplay());
  int Pipe[2];
  if (pipe(Pipe) != 0)
    Fail("pipe");
  const pid_t Pid = fork();
  if (Pid < 0)
    Fail("fork");
  if (Pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives the tests
    close(Pipe[0]);
    const std::string Fd = std::to_string(Pipe[1]);
    const int Null = open("/dev/null", O_WRONLY);
    if (Null >= 0)
      dup2(Null, STDERR_FILENO);
    // -displayfd: Xvfb writes the number there once it takes connections.
    // -noreset: it would reset when the first program closes, and refuse
    // the next one while it does.
    execlp("Xvfb", "Xvfb", Display.c_str(), "-displayfd", Fd.c_str(), "-screen", "0",
           "1280x900x24", "-nolisten", "tcp", "-nolisten", "local", "-noreset",
           static_cast<char *>(nullptr));
    _exit(127);
  }
  close(Pipe[1]);
  std::string Number;
  char C;
  while (read(Pipe[0], &C, 1) == 1 && C != '\n')
    Number += C;
  close(Pipe[0]);
  if (Number.empty()) {
    int Status = 0;
    waitpid(Pid, &Status, 0);
    errno = 0;
    Fail("Xvfb did not start (is the xvfb package installed?)");
  }
  setenv("DISPLAY", (":" + Number).c_str(), 1);
  return Pid;
}

} // namespace

int main(int argc, char **argv) {
  // Asked before InitGoogleTest, which takes its own flags out of argv.
  const bool ListingOnly = Listing(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  pid_t Xvfb = -1;
  const char *Platform = std::getenv("QT_QPA_PLATFORM");
  if (!ListingOnly) {
    PrivateHostsFile();
    if (Platform == nullptr || std::strcmp(Platform, "xcb") == 0) {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      Xvfb = StartXvfb();
    }
  }
  const int Result = RUN_ALL_TESTS();
  if (Xvfb > 0) {
    kill(Xvfb, SIGTERM);
    waitpid(Xvfb, nullptr, 0);
  }
  return Result;
}
