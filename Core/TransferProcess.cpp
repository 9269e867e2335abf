#include "Core/TransferProcess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/Email.h"
#include "Core/ProcessSpawn.h"
#include "Core/Speed.h"
#include "Core/TransferBounds.h"
#include "Core/TransferFrame.h"

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The program transfer processes run; empty: the service's own.
std::string TransferProgram;

// The first argument of a transfer child; the second names the transfer,
// the third is the service's process id.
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

// How often a live child says so.
constexpr milliseconds BeatInterval{1000};
// The longest the service waits for the child before it looks at the abort
// and the bounds again.
constexpr int StepMs = 100;
// The largest request the child takes: the service writes it, and a mail's
// text is the largest part.
constexpr uint32_t MaxRequestBytes = 16 << 20;
// What the child's error texts are cut to.
constexpr size_t MaxErrorText = 1024;

const char UnexpectedMessage[] = "The transfer process sent an unexpected message";

// ---------------------------------------------------------------------------
// The child

// The child's end of the connection, written by the transfer's thread and
// the beat's thread, a whole frame at a time.
std::mutex ChildOutput;

void ChildSend(const std::string &Frame) {
  std::lock_guard<std::mutex> Guard(ChildOutput);
  if (!WriteAll(STDOUT_FILENO, Frame, false))
    _exit(1); // the service no longer listens
}

// Raises EOSError "The transfer process cannot <What>: <reason>" unless Ok.
void Require(bool Ok, const char *What) {
  if (!Ok)
    throw EOSError(Format("The transfer process cannot %s: %s", What,
                          SysErrorMessage(errno).c_str()));
}

// A transfer talks to peers on the network over plain TCP and needs no
// privilege: whatever capabilities the service holds (the installed unit
// gives it CAP_NET_RAW for its probes) the child drops, for itself and for
// anything it could start. Raises EOSError when one step fails: the child
// must not go on with what it could not give up.
void DropPrivileges() {
  Require(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "renounce new privileges");
  Require(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0,
          "clear its ambient capabilities");
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct None[_LINUX_CAPABILITY_U32S_3] = {};
  Require(syscall(SYS_capset, &Header, None) == 0, "drop its capabilities");
}

// Reads the request the service wrote to standard input.
nlohmann::json ReadRequest() {
  TFrameReader Reader(MaxRequestBytes);
  nlohmann::json Request;
  char Buffer[4096];
  for (;;) {
    if (Reader.Next(Request) && !Request.is_null())
      return Request;
    const ssize_t N = read(STDIN_FILENO, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      throw Exception("The transfer's request is incomplete");
    Reader.Append(Buffer, static_cast<size_t>(N));
  }
}

// The child's side: it ties its end to the service's, gives up its
// privileges, then takes the request from standard input, makes the
// transfer and writes the reports to standard output, with a beat once a
// second meanwhile. Ends the process.
[[noreturn]] void RunChild(const char *Kind, pid_t Service) {
  int Status = 1;
  try {
    // Asked first and checked after: a service that ended before the
    // question was asked has left the child to another parent already.
    Require(prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0, "ask to end with the service");
    if (getppid() != Service)
      _exit(1); // nobody listens
    DropPrivileges();
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(BeatInterval);
        ChildSend(FrameBeat());
      }
    }).detach();
    const nlohmann::json Request = ReadRequest();
    const TTransferKind *Found = nullptr;
    for (const TTransferKind &K : Kinds)
      if (strcmp(K.Name, Kind) == 0)
        Found = &K;
    if (!Found)
      throw Exception(Format("Unknown transfer %s", Kind));
    Found->Run(Request, [](const nlohmann::json &Message) { ChildSend(FrameMessage(Message)); });
    Status = 0;
  } catch (const std::exception &E) {
    std::string Text = E.what();
    if (Text.size() > MaxErrorText)
      Text.resize(MaxErrorText);
    ChildSend(FrameMessage({{"error", Text}}));
  }
  _exit(Status);
}

// A program started with the transfer switch makes its transfer and ends
// before its main routine runs, and before the static objects of the
// program are built: the transfer code uses none of them (the request
// carries the settings), only what the shared libraries have set up.
__attribute__((constructor)) void TransferChildEntry(int argc, char **argv, char **) {
  if (argc == 4 && strcmp(argv[1], TransferSwitch) == 0)
    RunChild(argv[2], static_cast<pid_t>(atol(argv[3])));
}

// ---------------------------------------------------------------------------
// The service's side

// The child process of one transfer: killed and reaped on every path.
class TChild {
public:
  explicit TChild(const char *Kind) {
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      throw EOSError("Cannot start the transfer process: " + SysErrorMessage(errno));
    FSocket = Pair[0];
    try {
      // The service's end never blocks: each wait is the loop's own.
      if (fcntl(FSocket, F_SETFL, O_NONBLOCK) != 0)
        throw EOSError("Cannot start the transfer process: " + SysErrorMessage(errno));
      FPid = StartOwnProgram({TransferSwitch, Kind, std::to_string(getpid())}, Pair[1],
                             TransferProgram);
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
      int Status;
      while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
      }
    }
    close(FSocket);
  }
  TChild(const TChild &) = delete;
  TChild &operator=(const TChild &) = delete;

  int Socket() const { return FSocket; }
  // True once the child has ended, with its wait status; does not wait.
  bool Ended(int &Status) {
    const pid_t Done = waitpid(FPid, &Status, WNOHANG);
    if (Done == 0 || (Done < 0 && errno == EINTR))
      return false;
    if (Done < 0)
      Status = 0; // reaped elsewhere: its reports tell what it did
    FPid = -1;
    return true;
  }

private:
  int FSocket = -1;
  pid_t FPid = -1;
};

// Takes one message of the child: the text of an "error" into Error (the
// first one counts), anything else to OnReport.
void TakeMessage(const nlohmann::json &Message, const TTransferReport &OnReport,
                 std::string &Error) {
  if (!Message.is_object())
    throw Exception(UnexpectedMessage);
  const auto Found = Message.find("error");
  if (Found != Message.end()) {
    if (!Found->is_string() || Message.size() != 1)
      throw Exception(UnexpectedMessage);
    if (Error.empty())
      Error = Found->get<std::string>();
    return;
  }
  try {
    OnReport(Message);
  } catch (const EUnexpectedReport &) {
    throw Exception(UnexpectedMessage);
  } catch (const nlohmann::json::exception &) {
    // The library's own text names nothing a reader of the log could use.
    throw Exception(UnexpectedMessage);
  }
}

int64_t Seconds(int64_t Ms) {
  return (Ms + 999) / 1000;
}

} // namespace

void SetTransferProgram(std::string Program) {
  TransferProgram = std::move(Program);
}

void RunTransferProcess(const char *Kind, const nlohmann::json &Request, int64_t LimitMs,
                        const TTransferReport &OnReport, const std::function<bool()> &Aborted) {
  const TTransferBounds Bounds = TransferBounds();
  const milliseconds Silence(int64_t(Bounds.SilenceSeconds) * 1000);
  const TClock::time_point Deadline = TClock::now() + milliseconds(LimitMs);
  TChild Child(Kind);
  const std::string Output = FrameMessage(Request);
  size_t Sent = 0;
  TFrameReader Reader;
  std::string Error;
  TClock::time_point Heard = TClock::now(); // the last whole frame, or the start
  std::optional<TClock::time_point> Closed; // when the child closed its end
  int Status = 0;
  for (;;) {
    if (Aborted())
      throw EAbort("The transfer was aborted");
    const TClock::time_point Now = TClock::now();
    if (Now >= Deadline)
      throw Exception(Format("The transfer process did not end within %lld s",
                             static_cast<long long>(Seconds(LimitMs))));
    if (Closed) {
      // Nothing more to read: the child ends now, or it is made to.
      if (Child.Ended(Status))
        break;
      if (Now - *Closed >= Silence)
        throw Exception(
            Format("The transfer process did not end within %d s of closing its connection",
                   Bounds.SilenceSeconds));
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (Now - Heard >= Silence)
      throw Exception(Format("The transfer process sent nothing for %d s", Bounds.SilenceSeconds));

    const bool Writing = Sent < Output.size();
    pollfd Poll{Child.Socket(), static_cast<short>(POLLIN | (Writing ? POLLOUT : 0)), 0};
    if (poll(&Poll, 1, StepMs) <= 0)
      continue;
    if (Writing && (Poll.revents & POLLOUT)) {
      // The child reads all of its request before it starts.
      const ssize_t N = send(Child.Socket(), Output.data() + Sent, Output.size() - Sent,
                             MSG_NOSIGNAL);
      if (N > 0)
        Sent += static_cast<size_t>(N);
      else if (N < 0 && errno != EAGAIN && errno != EINTR)
        Sent = Output.size(); // the child is gone; reading tells the rest
      if (Sent == Output.size())
        shutdown(Child.Socket(), SHUT_WR);
    }
    if (Poll.revents & (POLLIN | POLLHUP | POLLERR)) {
      char Bytes[4096];
      const ssize_t N = read(Child.Socket(), Bytes, sizeof Bytes);
      if (N < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (N <= 0) {
        Closed = TClock::now();
        continue;
      }
      Reader.Append(Bytes, static_cast<size_t>(N));
      for (nlohmann::json Message; Reader.Next(Message);) {
        Heard = TClock::now();
        if (!Message.is_null())
          TakeMessage(Message, OnReport, Error);
      }
    }
  }
  if (!Error.empty())
    throw Exception(Error);
  if (WIFSIGNALED(Status))
    throw Exception(Format("The transfer process ended by signal %d", WTERMSIG(Status)));
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw Exception(Format("The transfer process ended with code %d", WEXITSTATUS(Status)));
}
