// What speed tests leave in the whole service: TrvCore runs in the client
// namespace of the tests' HTTPS speed-test peer (tests/support/SpeedPeer.h),
// behind links limited to 2,000 Mbit/s each way (or the rate given), so that
// a test with the service's own schedule takes some 15 s. The console's
// command starts one test after another (50, or the number given).
//
// Prints the service's resident memory (VmRSS, and its anonymous and file
// parts, from /proc/<pid>/status) and what its shared objects hold of it
// (from /proc/<pid>/smaps), and whether libcurl or a library only it brings
// is mapped: before the first test, 60 s after the first, after each test,
// and 60 s after the last. Exits with 1 when a test failed or stored no row.
//
// Goal: the libcurl tree is never mapped in the service. In the quick mode
// the memory settles for 10 s instead of 60 s.
//
// Usage: SpeedMemoryBench [tests (50)] [Mbit/s (2000)] [TrvCore]
// Needs root for the namespaces; every packet stays inside them.


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Common/XMLReader.h"
#include "Goals.h"
#include "support/BenchRun.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"

namespace {

using TClock = std::chrono::steady_clock;

const char Credentials[] = "rulka:speed-memory";
const int SettleSeconds = BenchQuick() ? 10 : 60;

// The service's memory in kB, and whether the libcurl tree is mapped.
struct TMemory {
  long Rss = 0, RssAnon = 0, RssFile = 0;
  long Libraries = 0; // Rss of the shared objects
  bool Curl = false;  // libcurl or a library only it brings
};

TMemory Measure(pid_t Pid) {
  TMemory M;
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);) {
    std::istringstream In(Line);
    std::string Key;
    long Kb = 0;
    In >> Key >> Kb;
    if (Key == "VmRSS:")
      M.Rss = Kb;
    else if (Key == "RssAnon:")
      M.RssAnon = Kb;
    else if (Key == "RssFile:")
      M.RssFile = Kb;
  }
  std::ifstream Smaps("/proc/" + std::to_string(Pid) + "/smaps");
  bool Library = false;
  for (std::string Line; std::getline(Smaps, Line);) {
    if (Line.find('-') < Line.find(' ') && Line.find(':') > Line.find(' ')) {
      // A mapping: address range, permissions, offset, device, inode, path.
      Library = Line.find(".so") != std::string::npos;
      for (const char *Name : {"/libcurl", "/libcrypto.so", "/libssh2.so", "/libkrb5.so",
                               "/libldap", "/librtmp.so"})
        if (Line.find(Name) != std::string::npos)
          M.Curl = true;
    } else if (Library && Line.rfind("Rss:", 0) == 0) {
      M.Libraries += std::atol(Line.c_str() + 4);
    }
  }
  return M;
}

void Print(const std::string &When, const TMemory &M) {
  std::printf("%-28s %7ld %7ld %7ld %9ld   %s\n", When.c_str(), M.Rss, M.RssAnon, M.RssFile,
              M.Libraries, M.Curl ? "mapped" : "not mapped");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  const int Tests = argc > 1 ? std::atoi(argv[1]) : 50;
  const int Rate = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string Program = argc > 3 ? argv[3] : TRV_BINARY_DIR "/Core/TrvCore";
  return RunNamespaceBench("SpeedMemoryBench", [&] {
    int Result = 0;
    TSpeedPeerNet Net;
    Net.StartPeer();
    Net.LimitUpload(Rate);
    Net.LimitDownload(Rate);
    TServiceOptions O;
    O.Password = "speed-memory";
    O.PingInterval = 10;
    // Speed tests on, as by default: the first tick asks for one.
    Net.ServeService(O);
    TServiceProcess Service(Program, O);
    Service.Start();
    THttpTestClient Client(Service.Url());
    auto Command = [&](TXMLCommand Kind) {
      const THttpTestReply Reply = Client.Post(CommandRequest(Kind), Credentials);
      if (Reply.Status != 200)
        throw std::runtime_error("the service answered " + std::to_string(Reply.Status) + " " +
                                 Reply.Error);
      return Reply.Body;
    };
    auto TestState = [&] {
      std::string Body = Command(TXMLCommand::XmlGetStatus);
      TCommandReader Reader(Body);
      Reader.Load();
      Reader.OpenNode("speed");
      return Reader.ReadInteger("state");
    };

    std::printf("TrvCore %s, speed tests against a peer at %d Mbit/s each way\n",
                Program.c_str(), Rate);
    std::printf("%-28s %7s %7s %7s %9s   %s\n", "kB resident", "VmRSS", "anon", "file", "libraries",
                "libcurl tree");
    long First = 0, Last = 0;
    bool CurlMapped = false;
    for (int I = 1; I <= Tests; ++I) {
      if (I > 1)
        Command(TXMLCommand::XmlRunTest);
      const auto Start = TClock::now();
      if (!PollUntil([&] { return Service.Int("SELECT COUNT(*) FROM SPEED") >= I; }, 300) ||
          !PollUntil([&] { return TestState() == 0; }, 30)) {
        std::printf("test %d stored no result: %s\n", I, Service.Errors().c_str());
        return 1;
      }
      const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
      const TMemory M = Measure(Service.Pid());
      CurlMapped = CurlMapped || M.Curl;
      Print("after test " + std::to_string(I) + " (" + std::to_string(int(Seconds)) + " s)", M);
      if (I == 1) {
        std::this_thread::sleep_for(std::chrono::seconds(SettleSeconds));
        const TMemory Settled = Measure(Service.Pid());
        Print(std::to_string(SettleSeconds) + " s after the first test", Settled);
        CurlMapped = CurlMapped || Settled.Curl;
        First = Settled.Rss;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(SettleSeconds));
    const TMemory Settled = Measure(Service.Pid());
    Print(std::to_string(SettleSeconds) + " s after test " + std::to_string(Tests), Settled);
    CurlMapped = CurlMapped || Settled.Curl;
    Last = Settled.Rss;
    std::printf("growth from the first test's settled figure to the last's: %ld kB\n",
                Last - First);
    Service.Stop();
    TBenchGoals Goals;
    Goals.Check(!CurlMapped, "the libcurl tree never mapped in the service after %d tests (%s)",
                Tests, CurlMapped ? "mapped" : "not mapped");
    return Goals.ExitStatus(Result);
  });
}
