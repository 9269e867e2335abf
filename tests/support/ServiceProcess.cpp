#include "support/ServiceProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Core/DB.h"

namespace {

const char NobodyId[] = "65534";

// A field of /proc/<Pid>/status ("VmRSS"), its first number.
long ProcStatus(pid_t Pid, const std::string &Name) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Name + ":", 0) == 0)
      return std::stol(Line.substr(Name.size() + 1));
  return -1;
}

} // namespace

std::vector<std::vector<std::string>> QueryRows(const std::string &File, const std::string &SQL,
                                                int Columns) {
  // Read-only and bare: a connection of the service's own kind would
  // switch the journal mode and take write locks, which a service that is
  // opening the same file meanwhile may find in its way.
  sqlite3 *Handle = nullptr;
  const int Opened = sqlite3_open_v2(File.c_str(), &Handle, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> DB(Handle, sqlite3_close);
  if (Opened != SQLITE_OK)
    throw std::runtime_error("cannot open " + File + ": " + sqlite3_errstr(Opened));
  sqlite3_busy_timeout(DB.get(), 10000);
  sqlite3_stmt *Statement = nullptr;
  if (sqlite3_prepare_v2(DB.get(), SQL.c_str(), -1, &Statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(SQL + ": " + sqlite3_errmsg(DB.get()));
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> Query(Statement, sqlite3_finalize);
  std::vector<std::vector<std::string>> Result;
  int Step;
  while ((Step = sqlite3_step(Query.get())) == SQLITE_ROW) {
    std::vector<std::string> Row;
    for (int I = 0; I < Columns; ++I) {
      const unsigned char *Text = sqlite3_column_text(Query.get(), I);
      Row.emplace_back(Text ? reinterpret_cast<const char *>(Text) : "",
                       static_cast<size_t>(sqlite3_column_bytes(Query.get(), I)));
    }
    Result.push_back(Row);
  }
  if (Step != SQLITE_DONE)
    throw std::runtime_error(SQL + ": " + sqlite3_errmsg(DB.get()));
  return Result;
}

TServiceProcess::TServiceProcess(std::string Program, TServiceOptions Options)
    : FProgram(std::move(Program)), FOptions(std::move(Options)), FDataFolder(FDir.File("data")) {
  std::filesystem::create_directories(FDataFolder);
  if (FOptions.DataTmpfsKb > 0) {
    RunChecked({"mount", "-t", "tmpfs", "-o",
                "size=" + std::to_string(FOptions.DataTmpfsKb) + "k,mode=0755", "tmpfs",
                FDataFolder});
    FMounted = true;
  }
  try {
    std::string V4 = FOptions.TargetsV4, V6 = FOptions.TargetsV6;
    FNs = FOptions.Namespace;
    if (!FNs) {
      FServiceNs = std::make_unique<TNetNs>();
      FPeerNs = std::make_unique<TNetNs>();
      FNs = FServiceNs.get();
      for (int I = 0; I < 3; ++I)
        FProbeLinks.push_back(std::make_unique<TVethLink>(FNs, FPeerNs.get()));
      FProbeWatch = std::make_unique<TEchoResponder>(*FPeerNs, false);
      for (auto &Link : FProbeLinks) {
        V4 += (V4.empty() ? "" : ",") + Link->IPv4(TLinkEnd::B);
        V6 += (V6.empty() ? "" : ",") + Link->IPv6(TLinkEnd::B);
      }
    }
    FClientLink = std::make_unique<TVethLink>(FNs, nullptr);
    std::string Config = "[Probe]\nTargetsV4=" + V4 + "\nTargetsV6=" + V6 +
                         "\n[SpeedTest]\nUrl=" + FOptions.SpeedTestUrl + "\n";
    if (!FOptions.SpeedTestCAFile.empty())
      Config += "CAFile=" + FOptions.SpeedTestCAFile + "\n";
    WriteFileBytes(FDir.File("TrvService.conf"), Config + "[Mail]\n" + FOptions.Mail);
    if (!FOptions.FreshData)
      PrepareDatabase();
    if (FOptions.AsNobody) {
      // The user must reach the configuration file and own its data; its
      // echo requests go out through ICMP datagram sockets.
      chmod(FDir.Path().c_str(), 0755);
      RunChecked({"chown", "-R", std::string(NobodyId) + ":" + NobodyId, FDataFolder});
      FNs->SetSysctl("net.ipv4.ping_group_range", "0 2147483647");
    }
  } catch (...) {
    if (FMounted)
      RunCommand({"umount", "-l", FDataFolder});
    throw;
  }
}

TServiceProcess::~TServiceProcess() {
  FProcess.reset();
  FProbeWatch.reset();
  FClientLink.reset();
  FProbeLinks.clear();
  FPeerNs.reset();
  FServiceNs.reset(); // ends whatever still runs inside
  if (FMounted)
    RunCommand({"umount", "-l", FDataFolder});
}

void TServiceProcess::PrepareDatabase() {
  std::filesystem::create_directories(std::filesystem::path(DatabaseFile()).parent_path());
  std::unique_ptr<TDatabase> DB = TDatabase::Create(DatabaseFile());
  TDBLock Guard(*DB);
  TQueryGuard Query(*DB, "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
  DB->SetParamAsString(1, "uptime.interval");
  DB->SetParamAsInt(2, FOptions.PingInterval);
  DB->Exec();
  DB->SetParamAsString(1, "speed.enabled");
  DB->SetParamAsBool(2, FOptions.SpeedEnabled);
  DB->Exec();
  DB->SetParamAsString(1, "access.password");
  DB->SetParamAsText(2, FOptions.Password);
  DB->Exec();
}

std::string TServiceProcess::DatabaseFile() const {
  return FDataFolder + "/Brenmoor/Tarvole/Tarvole.DB";
}

std::vector<std::string> TServiceProcess::Command(bool First) const {
  // sh runs as root: it opens the error file, sets the host name, then
  // becomes the program (as nobody where asked), so that the program's
  // process id is the one "ip netns exec" started with.
  std::string Script;
  if (!FOptions.HostName.empty())
    // Through /proc rather than hostname(1), which refuses names that are
    // not plain DNS labels, such as one with a letter outside ASCII.
    Script += "printf %s \"$3\" >/proc/sys/kernel/hostname || exit 97; ";
  Script += "exec ";
  if (!First)
    Script += "timeout -s KILL 20 ";
  if (FOptions.AsNobody)
    Script +=
        std::string("setpriv --reuid=") + NobodyId + " --regid=" + NobodyId + " --clear-groups ";
  Script += "\"$0\"";
  if (First)
    Script += " 2>>\"$1\"";
  std::vector<std::string> Args{"env", "TRV_CONFIG=" + FDir.File("TrvService.conf")};
  Args.push_back("TRV_DATA_DIR=" + FDataFolder);
  if (!FOptions.HostName.empty())
    Args.insert(Args.end(), {"unshare", "--uts"});
  Args.insert(Args.end(),
              {"sh", "-c", Script, FProgram, FDir.File("stderr.txt"), "-", FOptions.HostName});
  return Args;
}

void TServiceProcess::Start() {
  // Until the program's start is stored, the test looks read-only: without
  // a database the program creates one, and the test's own connections
  // would create the schema as well; with one, a connection of the test's
  // own (as root) changes the journal mode and creates the write-ahead log
  // and its index, which a program running as another user then finds
  // owned by root for a moment and cannot open. Even a read-only
  // connection creates the log and its index when it finds the file in
  // the log's mode without them, which is so between the program's switch
  // to the log and its next statement: the test opens the database only
  // once the program has made both (and with them holds the file open,
  // so that no connection of the test's removes them either).
  const char *SQL = "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'";
  const int64_t StartsBefore = std::filesystem::exists(DatabaseFile()) ? Int(SQL) : 0;
  FProcess = std::make_unique<TNetNsProcess>(*FNs, Command(true));
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto Started = [&] {
    if (!std::filesystem::exists(DatabaseFile() + "-wal") ||
        !std::filesystem::exists(DatabaseFile() + "-shm"))
      return false;
    sqlite3 *DB = nullptr;
    int64_t Count = 0;
    if (sqlite3_open_v2(DatabaseFile().c_str(), &DB, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      sqlite3_exec(
          DB, SQL,
          [](void *Out, int, char **Values, char **) {
            *static_cast<int64_t *>(Out) = Values[0] ? std::stoll(Values[0]) : 0;
            return 0;
          },
          &Count, nullptr);
    sqlite3_close(DB);
    return Count > StartsBefore;
  };
  while (!Started()) {
    if (!Running())
      throw std::runtime_error("TrvCore ended at start: " + Errors());
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("TrvCore did not start within 30 s: " + Errors());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int TServiceProcess::Stop() {
  return FProcess ? FProcess->Stop() : -1;
}

pid_t TServiceProcess::Pid() const {
  return FProcess ? FProcess->Pid() : -1;
}

void TServiceProcess::Freeze() const {
  const pid_t P = Pid();
  if (P < 0 || kill(P, SIGSTOP) != 0)
    throw std::runtime_error("cannot stop TrvCore");
  const std::filesystem::path Tasks = "/proc/" + std::to_string(P) + "/task";
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool AllStopped = true;
    for (const auto &Task : std::filesystem::directory_iterator(Tasks)) {
      std::ifstream In(Task.path() / "stat");
      std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      // The state is the first field after the command name in parentheses.
      const auto Close = Text.rfind(')');
      if (Close == std::string::npos || Close + 2 >= Text.size() || Text[Close + 2] != 'T')
        AllStopped = false;
    }
    if (AllStopped)
      return;
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("TrvCore's threads did not all stop within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TServiceProcess::Thaw() const {
  if (Pid() >= 0)
    kill(Pid(), SIGCONT);
}

bool TServiceProcess::Running() const {
  const pid_t P = Pid();
  if (P < 0)
    return false;
  siginfo_t Info{};
  return !(waitid(P_PID, static_cast<id_t>(P), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           Info.si_pid == P);
}

int TServiceProcess::RunAnotherInstance(const std::string &DataFolder, std::string &Errors) const {
  std::vector<std::string> Args{"ip", "netns", "exec", FNs->Name()};
  for (std::string Arg : Command(false)) {
    if (Arg.rfind("TRV_DATA_DIR=", 0) == 0)
      Arg = "TRV_DATA_DIR=" + DataFolder;
    Args.push_back(Arg);
  }
  return RunCommandForErrors(Args, Errors);
}

std::string TServiceProcess::Url() const {
  return "http://" + Address() + ":8703";
}

std::string TServiceProcess::Address() const {
  return FClientLink->IPv4(TLinkEnd::A);
}

std::string TServiceProcess::AddressV6() const {
  return FClientLink->IPv6(TLinkEnd::A);
}

void TServiceProcess::SetProbeLinksUp(TLinkEnd End, bool Up) {
  for (auto &Link : FProbeLinks)
    Link->SetUp(End, Up);
}

std::string TServiceProcess::Errors() const {
  return ReadFileBytes(FDir.File("stderr.txt"));
}

std::vector<std::vector<std::string>> TServiceProcess::Rows(const std::string &SQL,
                                                            int Columns) const {
  return QueryRows(DatabaseFile(), SQL, Columns);
}

int64_t TServiceProcess::Int(const std::string &SQL) const {
  auto Result = Rows(SQL, 1);
  return Result.empty() || Result[0][0].empty() ? 0 : std::stoll(Result[0][0]);
}

void TServiceProcess::Exec(const std::string &SQL) const {
  std::unique_ptr<TDatabase> DB = TDatabase::Create(DatabaseFile());
  TDBLock Guard(*DB);
  DB->ExecSQL(SQL);
}

int64_t ProbeBatchesBegun(TEchoResponder &Watch, int64_t Targets) {
  Watch.Settle();
  return (Watch.HighestSequence + Targets - 1) / Targets;
}

int64_t TServiceProcess::ProbeBatchesSent() const {
  if (!FProbeWatch)
    throw std::logic_error("probe batches are counted only at the object's own peers");
  return ProbeBatchesBegun(*FProbeWatch, static_cast<int64_t>(2 * FProbeLinks.size()));
}

int64_t TServiceProcess::ProbeBatchesStored() const {
  return Int("SELECT SUM(PING_COUNT) + SUM(LOST_COUNT) FROM UPTIME");
}

long TServiceProcess::ResidentKb() const {
  return ProcStatus(Pid(), "VmRSS");
}

long TServiceProcess::Threads() const { return ProcStatus(Pid(), "Threads"); }

double TServiceProcess::CpuSeconds() const {
  std::ifstream In("/proc/" + std::to_string(Pid()) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The fields after the command name in parentheses; utime and stime are
  // the 12th and 13th of them.
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Field;
  double Ticks = 0;
  for (int I = 1; I <= 13 && Fields >> Field; ++I)
    if (I >= 12)
      Ticks += std::stod(Field);
  return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int TServiceProcess::Sockets() const {
  const std::string Folder = "/proc/" + std::to_string(Pid()) + "/fd";
  DIR *Dir = opendir(Folder.c_str());
  if (!Dir)
    return -1;
  int Count = 0;
  while (dirent *Entry = readdir(Dir)) {
    char Target[64];
    const ssize_t N = readlinkat(dirfd(Dir), Entry->d_name, Target, sizeof Target - 1);
    if (N > 0 && std::string(Target, static_cast<size_t>(N)).rfind("socket:", 0) == 0)
      ++Count;
  }
  closedir(Dir);
  return Count;
}
