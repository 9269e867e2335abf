/*
 * Puts a service under console-like command traffic and checks every reply. Start makes one
 * TClientFigures per client and one thread per client. Each thread runs RunClient: it cycles
 * through Mix from its own offset, posts requests built in advance, and writes latencies, counts,
 * connects and its first failure only into its own figures. FStop ends every loop and Stop joins
 * the threads, after which Figures merges the per-client figures. The free functions build request
 * documents and sum up replies for other tests.
 */
#include "support/CommandLoad.h"

#include <algorithm>
#include <chrono>

#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "support/HttpTestClient.h"

namespace {

using TClock = std::chrono::steady_clock;

// The commands in the order a client cycles through them: a console's
// status polls dominate, its period views and rules come now and then.
const TXMLCommand Mix[] = {
    TXMLCommand::XmlSessionSetup,  TXMLCommand::XmlGetStatus,     TXMLCommand::XmlGetPeriodInfo,
    TXMLCommand::XmlGetStatus,     TXMLCommand::XmlGetPeriodData, TXMLCommand::XmlGetStatus,
    TXMLCommand::XmlGetAlerts,     TXMLCommand::XmlGetStatus,     TXMLCommand::XmlGetPeriodInfo,
    TXMLCommand::XmlGetPeriodData,
};

// The period commands ask for Date() - 30 through Date(); every other command is sent as a bare
// request.
std::string Request(TXMLCommand Command) {
  if (Command == TXMLCommand::XmlGetPeriodInfo || Command == TXMLCommand::XmlGetPeriodData)
    // The last month, today included, as the console's month view asks.
    return PeriodRequest(Command, Date() - 30, Date());
  return CommandRequest(Command);
}

// Empty when the reply to Command is whole and successful, else what is wrong.
std::string CheckReply(TXMLCommand Command, const THttpTestReply &Reply) {
  // A reply that is not HTTP 200 is reported with its status, error text and body.
  if (Reply.Status != 200)
    return "HTTP " + std::to_string(Reply.Status) + " " + Reply.Error + " " + Reply.Body;
  std::string Body = Reply.Body;
  TCommandReader Reader(Body);
  // Any exception from loading or reading becomes a fault string, so it cannot escape the client
  // thread, where an uncaught exception would end the process.
  try {
    Reader.Load();
    if (Reader.Command() != Command)
      return std::string("reply names ") + XMLCommandName(Reader.Command());
    if (!Reader.Status())
      return "status 0: " + Reader.Message();
    switch (Command) {
    case TXMLCommand::XmlSessionSetup:
      // A session set-up reply must carry this build's version and a settings node.
      if (Reader.ReadString("version") != GetAppVersion() || !Reader.TryOpenNode("settings"))
        return "no version or settings";
      break;
    case TXMLCommand::XmlGetStatus:
      if (!Reader.TryOpenNode("speed"))
        return "no speed";
      break;
    case TXMLCommand::XmlGetPeriodInfo:
    case TXMLCommand::XmlGetPeriodData:
      // GoToRoot comes before each lookup, so each node is searched from the root and not inside
      // the node found before it.
      for (const char *Name : {"speed", "ping", "downtime"}) {
        Reader.GoToRoot();
        if (!Reader.TryOpenNode(Name))
          return std::string("no ") + Name;
      }
      // The service probes all the time, so the range ends with its rows
      // (yesterday's, for the moment after midnight).
      Reader.GoToRoot();
      Reader.OpenNode("ping");
      // Period data needs at least one ping row. Period info needs a ping max-day no older than
      // yesterday, which allows for a request sent just after midnight.
      if (Command == TXMLCommand::XmlGetPeriodData ? Reader.ChildCount() == 0
                                                   : Reader.ReadDate("max-day") < Date() - 1)
        return "no probe results";
      break;
    case TXMLCommand::XmlGetAlerts:
      // rfind with position 0 tests whether the string starts with "[", meaning the json value is
      // a list.
      if (Reader.ReadString("json").rfind("[", 0) != 0)
        return "no rule list";
      break;
    // Any other command gets only the common checks: HTTP status, the command named, and status 1.
    default:
      break;
    }
  } catch (const std::exception &E) {
    return std::string("unreadable reply: ") + E.what();
  }
  return std::string();
}

// Nearest-rank percentile, rounded: the index is Fraction × (n − 1) + 0.5, truncated. For n = 10
// and 0.5 that is 4.5 + 0.5 = 5, so Sorted[5]; for n = 101 and 0.99 it is 99.5, so Sorted[99]. The
// min keeps a Fraction above 1 in range, and an empty list gives 0.
double Percentile(const std::vector<double> &Sorted, double Fraction) {
  if (Sorted.empty())
    return 0;
  size_t Index = static_cast<size_t>(Fraction * static_cast<double>(Sorted.size() - 1) + 0.5);
  return Sorted[std::min(Index, Sorted.size() - 1)];
}

} // namespace

// A copy of Mix is built once, on the first call, and then shared.
const std::vector<TXMLCommand> &ConsoleCommandMix() {
  static const std::vector<TXMLCommand> Commands(std::begin(Mix), std::end(Mix));
  return Commands;
}

std::string ConsoleRequest(TXMLCommand Command) {
  return Request(Command);
}

// Payload may be empty. The command and a status of true are set after the payload is written.
std::string CommandRequest(TXMLCommand Command,
                           const std::function<void(TCommandWriter &)> &Payload) {
  std::string Body;
  TCommandWriter Writer(Body);
  Writer.NewDocument();
  if (Payload)
    Payload(Writer);
  Writer.SetCommand(Command);
  Writer.SetStatus(true);
  Writer.Finish();
  Writer.Close();
  return Body;
}

std::string PeriodRequest(TXMLCommand Command, TDateTime DateLo, TDateTime DateHi) {
  return CommandRequest(Command, [&](TCommandWriter &Writer) {
    Writer.WriteDate("date-lo", DateLo);
    Writer.WriteDate("date-hi", DateHi);
  });
}

// Only the status line and message are summed up here; the command the reply names is not checked.
std::string ReplyOutcome(const THttpTestReply &Reply) {
  if (Reply.Status != 200)
    return std::to_string(Reply.Status) + " " + Reply.Error;
  std::string Body = Reply.Body;
  TCommandReader Reader(Body);
  try {
    Reader.Load();
  } catch (const std::exception &E) {
    return std::string("200 unreadable: ") + E.what();
  }
  return "200 " + std::string(Reader.Status() ? "1" : "0") + " " + Reader.Message();
}

// Only stores the settings; no thread runs before Start.
TCommandLoad::TCommandLoad(std::string Url, std::string Credentials, int Clients, int PauseMs)
    : FUrl(std::move(Url)), FCredentials(std::move(Credentials)), FClients(Clients),
      FPauseMs(PauseMs) {}

// Stop joins any running threads; destroying a std::thread that can still be joined would end the
// process.
TCommandLoad::~TCommandLoad() {
  Stop();
}

// FFigures is sized before the first thread starts and is not resized while threads run, so the
// element each thread writes stays where it is.
void TCommandLoad::Start() {
  FFigures.assign(static_cast<size_t>(FClients), TClientFigures());
  FStart = TClock::now();
  for (int I = 0; I < FClients; ++I)
    FThreads.emplace_back([this, I] { RunClient(I, FFigures[static_cast<size_t>(I)]); });
}

// FStop is raised first, so each loop ends after its current exchange. Without threads (no Start,
// or a second Stop) it returns early and FEnd is left as it was.
void TCommandLoad::Stop() {
  FStop = true;
  if (FThreads.empty())
    return;
  for (std::thread &T : FThreads)
    T.join();
  FThreads.clear();
  FEnd = TClock::now();
}

// Each client has its own HTTP client and builds its request bodies once, so the loop measures
// only the exchanges.
void TCommandLoad::RunClient(int Index, TClientFigures &Figures) {
  THttpTestClient Client(FUrl);
  std::vector<std::string> Requests;
  for (TXMLCommand Command : Mix)
    Requests.push_back(Request(Command));
  const size_t Count = std::size(Mix);
  // Each client starts at another place of the cycle.
  for (size_t Step = static_cast<size_t>(Index); !FStop; ++Step) {
    const TXMLCommand Command = Mix[Step % Count];
    const auto Begin = TClock::now();
    const THttpTestReply Reply = Client.Post(Requests[Step % Count], FCredentials);
    // The latency covers the whole Post, including any connect it made.
    Figures.LatenciesMs.push_back(
        std::chrono::duration<double, std::milli>(TClock::now() - Begin).count());
    ++Figures.PerCommand[XMLCommandName(Command)];
    Figures.Connects += Reply.Connects;
    ++FRequests;
    const std::string Fault = CheckReply(Command, Reply);
    // The post-increment compares the old count, so only the first failure's text is kept.
    if (!Fault.empty() && Figures.Failures++ == 0)
      Figures.FirstFailure = std::string(XMLCommandName(Command)) + ": " + Fault;
    if (FPauseMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(FPauseMs));
  }
}

// Reads every client's figures without a lock, so it is valid only once Stop has joined the
// threads. Requests is the number of latencies, which counts failed exchanges as well.
TCommandLoadFigures TCommandLoad::Figures() const {
  TCommandLoadFigures Result;
  std::vector<double> Latencies;
  for (const TClientFigures &F : FFigures) {
    Latencies.insert(Latencies.end(), F.LatenciesMs.begin(), F.LatenciesMs.end());
    for (const auto &[Name, N] : F.PerCommand)
      Result.PerCommand[Name] += N;
    // The first failure is taken from the first failing client in index order, not the earliest in
    // time.
    if (F.Failures > 0 && Result.Failures == 0)
      Result.FirstFailure = F.FirstFailure;
    Result.Failures += F.Failures;
    Result.Connects += F.Connects;
  }
  std::sort(Latencies.begin(), Latencies.end());
  Result.Requests = static_cast<int64_t>(Latencies.size());
  Result.Seconds = std::chrono::duration<double>(FEnd - FStart).count();
  Result.P50Ms = Percentile(Latencies, 0.5);
  Result.P99Ms = Percentile(Latencies, 0.99);
  Result.MaxMs = Latencies.empty() ? 0 : Latencies.back();
  return Result;
}
