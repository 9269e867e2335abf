#include "Core/TransferProcess.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/SysUtils.h"
#include "Core/Email.h"
#include "Core/ProcessSpawn.h"
#include "Core/Speed.h"
#include "Core/TransferFrame.h"

namespace {

// The program transfer processes run; empty: the service's own.
std::string TransferProgram;

// The first argument of a transfer child; the second names the transfer.
const char TransferSwitch[] = "--trv-transfer";

// The transfers a child can make.
struct TTransferKind {
  const char *Name;
  void (*Run)(const nlohmann::json &Request, const TTransferReport &Report);
};
const TTransferKind Kinds[] = {
    {"speed", SpeedTransfer},
    {"smtp", SmtpTransfer},
};

// A transfer talks to peers on the network over plain TCP and needs no
// privilege: whatever capabilities the service holds (the installed unit
// gives it CAP_NET_RAW for its probes) the child drops, for itself and for
// anything it could start.
void DropPrivileges() {
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct None[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &Header, None);
}

// The child's side: the request from standard input, the transfer, the
// reports to standard output. Ends the process.
[[noreturn]] void RunChild(const char *Kind) {
  DropPrivileges();
  int Status = 1;
  auto Report = [](const nlohmann::json &Message) {
    if (!WriteAll(STDOUT_FILENO, FrameMessage(Message), false))
      _exit(1); // the service no longer listens
  };
  try {
    std::string Input;
    char Buffer[4096];
    for (;;) {
      const ssize_t N = read(STDIN_FILENO, Buffer, sizeof Buffer);
      if (N < 0 && errno == EINTR)
        continue;
      if (N <= 0)
        break;
      Input.append(Buffer, static_cast<size_t>(N));
    }
    nlohmann::json Request;
    if (!UnframeMessage(Input, Request))
      throw Exception("The transfer's request is incomplete");
    const TTransferKind *Found = nullptr;
    for (const TTransferKind &K : Kinds)
      if (strcmp(K.Name, Kind) == 0)
        Found = &K;
    if (!Found)
      throw Exception(Format("Unknown transfer %s", Kind));
    Found->Run(Request, Report);
    Status = 0;
  } catch (const std::exception &E) {
    Report({{"error", E.what()}});
  }
  _exit(Status);
}

// A program started with the transfer switch makes its transfer and ends
// before its main routine runs, and before the static objects of the
// program are built: the transfer code uses none of them (the request
// carries the settings), only what the shared libraries have set up.
__attribute__((constructor)) void TransferChildEntry(int argc, char **argv, char **) {
  if (argc == 3 && strcmp(argv[1], TransferSwitch) == 0)
    RunChild(argv[2]);
}

// The child process of one transfer: killed and reaped on every path.
class TChild {
public:
  explicit TChild(const char *Kind) {
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      throw EOSError("Cannot start the transfer process: " + SysErrorMessage(errno));
    FSocket = Pair[0];
    try {
      FPid = StartOwnProgram({TransferSwitch, Kind}, Pair[1], TransferProgram);
    } catch (...) {
      close(Pair[0]);
      close(Pair[1]);
      throw;
    }
    close(Pair[1]);
  }
  ~TChild() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      Wait();
    }
    close(FSocket);
  }
  TChild(const TChild &) = delete;
  TChild &operator=(const TChild &) = delete;

  int Socket() const { return FSocket; }
  // Waits for the child's end; its wait status.
  int Wait() {
    int Status = 0;
    while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    return Status;
  }

private:
  int FSocket = -1;
  pid_t FPid = -1;
};

} // namespace

void SetTransferProgram(std::string Program) {
  TransferProgram = std::move(Program);
}

void RunTransferProcess(const char *Kind, const nlohmann::json &Request,
                        const TTransferReport &OnReport, const std::function<bool()> &Aborted) {
  TChild Child(Kind);
  // The request is small; the child reads all of it before it starts.
  WriteAll(Child.Socket(), FrameMessage(Request), true);
  shutdown(Child.Socket(), SHUT_WR);

  std::string Error, Buffer;
  for (;;) {
    if (Aborted())
      throw EAbort("The transfer was aborted");
    pollfd Poll{Child.Socket(), POLLIN, 0};
    if (poll(&Poll, 1, 100) <= 0)
      continue;
    char Bytes[4096];
    const ssize_t N = read(Child.Socket(), Bytes, sizeof Bytes);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      break;
    Buffer.append(Bytes, static_cast<size_t>(N));
    for (nlohmann::json Message; UnframeMessage(Buffer, Message);) {
      if (Message.contains("error"))
        Error = Message["error"].get<std::string>();
      else
        OnReport(Message);
    }
  }
  const int Status = Child.Wait();
  if (!Error.empty())
    throw Exception(Error);
  if (WIFSIGNALED(Status))
    throw Exception(Format("The transfer process ended by signal %d", WTERMSIG(Status)));
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw Exception(Format("The transfer process ended with code %d", WEXITSTATUS(Status)));
}
