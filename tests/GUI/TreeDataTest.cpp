// The device connection: the queue rules, reply handlers on the UI thread in
// order, the error path, destruction while an exchange or a hand-over is
// under way, against a real TrvCore in a namespace of the test's own and
// against a loopback peer for replies a service never gives; the period
// summary's derived values and the selection's names text.
#include "GUI/TreeData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "LoopbackPeer.h"
#include "SessionReply.h"
#include "SuiteServices.h"
#include "support/ServiceProcess.h"

namespace {

using TClock = std::chrono::steady_clock;

// Runs the UI thread's event loop until Done says true or Seconds have
// passed; Done's last answer.
bool ServeUntil(const std::function<bool()> &Done, int Seconds = 10) {
  const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
  while (!Done()) {
    if (TClock::now() > Deadline)
      return Done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Serves the event loop for a while, for things that must not happen.
void ServeFor(int Milliseconds) {
  ServeUntil([End = TClock::now() + std::chrono::milliseconds(Milliseconds)] { return TClock::now() > End; });
}

bool OnUiThread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Owned user data that reports when it is freed.
class TFreeProbe : public TObject {
public:
  explicit TFreeProbe(std::shared_ptr<std::atomic<bool>> Freed) : FFreed(std::move(Freed)) {}
  ~TFreeProbe() override { *FFreed = true; }

private:
  std::shared_ptr<std::atomic<bool>> FFreed;
};

struct TProbe {
  std::shared_ptr<std::atomic<bool>> Freed = std::make_shared<std::atomic<bool>>(false);
  TNodeUserData Data() const { return TNodeUserData::Create(new TFreeProbe(Freed)); }
};

// A device with a log of what its handlers and change notifications saw.
struct TLoggedDevice {
  std::unique_ptr<TNodeDevice> Device;
  std::vector<std::string> Log;
  bool AllOnUiThread = true;

  TLoggedDevice(const std::string &Host, const std::string &Password)
      : Device(NewThread<TNodeDevice>(Host, Password)) {
    Device->SetOnChange([this](TNodeDevice &) {
      AllOnUiThread = AllOnUiThread && OnUiThread();
      Log.push_back("change");
    });
  }
  // A handler that logs Name and then runs More.
  TReplyHandler Handler(const std::string &Name, std::function<void(TCommandReader &)> More = {}) {
    return [this, Name, More](TNodeDevice &, TCommandReader &Reader, const TNodeUserData &) {
      AllOnUiThread = AllOnUiThread && OnUiThread();
      Log.push_back(Name);
      if (More)
        More(Reader);
    };
  }
  // Queues the session set-up as the console does.
  void StartConnect() {
    Device->SetState(dsConnecting);
    Device->QueueCommand(TXMLCommand::XmlSessionSetup, {}, {}, SessionReply, NoUserData);
  }
  // Queues the session set-up and serves until its reply or error is handled.
  void Connect() {
    StartConnect();
    ServeUntil([&] { return Device->State() != dsConnecting; });
  }
};

// Replies as a service of the console's own version would give them.
TPeerAnswer ServiceLikeAnswer(const TPeerRequest &) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  Writer.WriteString("version", GetAppVersion());
  Writer.WriteString("nodename", "peer");
  Writer.OpenNode("settings");
  Writer.WriteBoolean("uptime", true);
  Writer.WriteInteger("ping", 5);
  Writer.SetStatus(true);
  Writer.Finish();
  return HttpAnswer(200, "OK", Stream);
}

} // namespace

// ---------------------------------------------------------------------------
// Against a real service

class GuiNodeDevice : public TSuiteServices<GuiNodeDevice> {
public:
  static std::vector<TServiceOptions> ServiceOptions() {
    TServiceOptions Options;
    Options.Password = "pa55";
    Options.HostName = "tarvole-lab";
    return {Options};
  }
};

TEST_F(GuiNodeDevice, SessionSetUpThenHandlersRunInOrderOnTheUiThread) {
  TLoggedDevice D(Service->Address(), "pa55");
  EXPECT_EQ(D.Device->ToString(), Service->Address() + ": Not connected (none)");
  D.Device->SetState(dsConnecting);
  EXPECT_EQ(D.Device->ToString(), Service->Address());
  D.Device->QueueCommand(TXMLCommand::XmlSessionSetup, {}, {},
                         [&](TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &Data) {
                           D.Log.push_back("session");
                           SessionReply(Device, Reader, Data);
                         },
                         NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return D.Device->State() != dsConnecting; }));
  ASSERT_EQ(D.Device->State(), dsReady) << D.Device->LastError();
  EXPECT_EQ(D.Device->Name(), "tarvole-lab");
  EXPECT_EQ(D.Device->ToString(), "tarvole-lab");
  EXPECT_TRUE(D.Device->Settings().UptimeEnabled());
  EXPECT_EQ(D.Device->Settings().PingInterval(), 1);
  D.Device->SetNick("Lab");
  EXPECT_EQ(D.Device->ToString(), "Lab");

  // Three commands queued in a row: each handler, then the change
  // notification, before the next reply.
  D.Log.clear();
  int32_t Downtime = -1;
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("status"), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {},
                         D.Handler("alerts", [](TCommandReader &R) { EXPECT_EQ(R.ReadString("json"), "[]"); }),
                         NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetPeriodInfo, {"date-lo", "date-hi"},
                         {TVarDate{EncodeDate(2020, 1, 1)}, TVarDate{Date()}},
                         D.Handler("period",
                                   [&](TCommandReader &R) {
                                     R.OpenNode("downtime");
                                     Downtime = R.ReadInteger("duration");
                                   }),
                         NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return D.Log.size() == 6; }));
  EXPECT_EQ(D.Log, (std::vector<std::string>{"status", "change", "alerts", "change", "period", "change"}));
  EXPECT_TRUE(D.AllOnUiThread);
  EXPECT_EQ(Downtime, 0);
  EXPECT_EQ(D.Device->State(), dsReady);
}

TEST_F(GuiNodeDevice, WrongPasswordMarksTheDeviceNotConnected) {
  TLoggedDevice D(Service->Address(), "wrong");
  D.Connect();
  EXPECT_EQ(D.Device->State(), dsNotConnected);
  EXPECT_EQ(D.Device->LastError(), "incorrect password");
  EXPECT_EQ(D.Device->ToString(), Service->Address() + ": Not connected (incorrect password)");
  EXPECT_EQ(D.Log, std::vector<std::string>{"change"});
  // The settings reply hands a new password to the client.
  D.Device->Settings().SetPassword("pa55");
  D.Device->ApplyPassword();
  D.Connect();
  EXPECT_EQ(D.Device->State(), dsReady) << D.Device->LastError();
}

TEST_F(GuiNodeDevice, FailingSecondOfThreeDropsTheThird) {
  TLoggedDevice D(Service->Address(), "pa55");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady);
  D.Log.clear();
  TProbe Third;
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("first"), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlInvalidCommand, {}, {}, D.Handler("second"), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {}, D.Handler("third"), Third.Data());
  ASSERT_TRUE(ServeUntil([&] { return D.Device->State() == dsNotConnected; }));
  ServeFor(200);
  EXPECT_EQ(D.Log, (std::vector<std::string>{"first", "change", "change"}));
  EXPECT_EQ(D.Device->LastError(), "unimplemented command"); // the reply's status "0" message
  EXPECT_TRUE(*Third.Freed);
}

TEST_F(GuiNodeDevice, HandlerErrorsAndTheSilentAbort) {
  TLoggedDevice D(Service->Address(), "pa55");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady);
  D.Log.clear();
  // A silent abort skips the change notification of its own reply only.
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {},
                         D.Handler("aborts", [](TCommandReader &) { throw EAbort("Operation aborted"); }),
                         NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("next"), NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return D.Log.size() == 3; }));
  EXPECT_EQ(D.Log, (std::vector<std::string>{"aborts", "next", "change"}));
  EXPECT_EQ(D.Device->State(), dsReady);
  // Any other error of a handler fails the exchange, lines joined, lower case.
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {},
                         D.Handler("fails", [](TCommandReader &) { throw Exception("Node Gone\r\nReply Dropped"); }),
                         NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return D.Device->State() == dsNotConnected; }));
  EXPECT_EQ(D.Device->LastError(), "node gone: reply dropped");
}

TEST_F(GuiNodeDevice, ServiceThatStopsAnsweringCannotHoldTheDeviceRemoval) {
  TLoggedDevice D(Service->Address(), "pa55");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady);
  D.Log.clear();
  // The service's process is stopped: the kept connection takes the request
  // and nothing answers.
  Service->Freeze();
  struct TResume {
    const TServiceProcess &Service;
    ~TResume() { Service.Thaw(); }
  } Resume{*Service};
  TProbe Queued;
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("status"), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {}, D.Handler("alerts"), Queued.Data());
  ServeFor(300);
  EXPECT_EQ(D.Device->State(), dsReady); // no time-out of its own
  const auto Start = TClock::now();
  D.Device.reset();
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(5));
  ServeFor(100);
  EXPECT_TRUE(D.Log.empty());
  EXPECT_TRUE(*Queued.Freed);
}

TEST(GuiNodeDeviceOwnService, ServiceStoppedWhileCommandsAreQueued) {
  if (!NetNsUnavailableReason().empty())
    GTEST_SKIP() << NetNsUnavailableReason();
  TServiceProcess Service(TRV_CORE_PROGRAM);
  Service.Start();
  TLoggedDevice D(Service.Address(), "");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady) << D.Device->LastError();
  D.Log.clear();
  TProbe Third;
  // The first handler stops the service; the second command then finds no
  // service and the third is never sent.
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {},
                         D.Handler("first", [&](TCommandReader &) { Service.Stop(); }), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("second"), NoUserData);
  D.Device->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {}, D.Handler("third"), Third.Data());
  ASSERT_TRUE(ServeUntil([&] { return D.Device->State() == dsNotConnected; }, 20));
  EXPECT_EQ(D.Log, (std::vector<std::string>{"first", "change", "change"}));
  EXPECT_TRUE(*Third.Freed);
  const std::string Error = D.Device->LastError();
  EXPECT_FALSE(Error.empty());
  EXPECT_EQ(Error, DeviceErrorText(Error)) << "one line, lower case";
  // While not connected, nothing but the session set-up is taken.
  TProbe Dropped;
  D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("dropped"), Dropped.Data());
  EXPECT_TRUE(*Dropped.Freed);
}

// ---------------------------------------------------------------------------
// A host name that does not resolve, looked up in a namespace of the test's
// own: only loopback, the test's hosts file and resolver address, nothing
// handed to a daemon of the host; every query stays inside.

namespace {

// The name server at 127.0.0.1:53 of the namespace the calling thread is in.
// It answers only when told: it keeps the queries that reach it, and
// AnswerNoSuchName answers each kept one "no such name".
class TQuietNameServer {
public:
  TQuietNameServer() : FSocket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(53);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0)
      throw std::runtime_error(std::string("cannot listen on 127.0.0.1:53: ") + strerror(errno));
  }
  ~TQuietNameServer() { close(FSocket); }
  TQuietNameServer(const TQuietNameServer &) = delete;
  TQuietNameServer &operator=(const TQuietNameServer &) = delete;

  // Whether a query for Name (dotted) has come.
  bool Asked(const std::string &Name) {
    Receive();
    std::string Wire;
    for (size_t Start = 0; Start <= Name.size();) {
      const size_t Dot = std::min(Name.find('.', Start), Name.size());
      Wire += static_cast<char>(Dot - Start) + Name.substr(Start, Dot - Start);
      Start = Dot + 1;
    }
    Wire += '\0';
    for (const TQuery &Query : FQueries)
      if (Query.Bytes.find(Wire) == 12)
        return true;
    return false;
  }
  // Answers every query that came and has no answer yet: no such name.
  void AnswerNoSuchName() {
    Receive();
    for (; FAnswered < FQueries.size(); ++FAnswered) {
      const TQuery &Query = FQueries[FAnswered];
      // The question section: the name's labels up to the empty one, then
      // type and class.
      size_t End = 12;
      while (End < Query.Bytes.size() && Query.Bytes[End] != 0)
        End += 1 + static_cast<unsigned char>(Query.Bytes[End]);
      End += 5;
      if (End > Query.Bytes.size())
        continue;
      std::string Answer = Query.Bytes.substr(0, End);
      Answer[2] = static_cast<char>(0x80 | (Query.Bytes[2] & 0x79)); // a response; opcode, RD
      Answer[3] = static_cast<char>(0x83);                           // RA, "no such name"
      Answer.replace(4, 8, std::string("\0\1\0\0\0\0\0\0", 8)); // the question alone
      sendto(FSocket, Answer.data(), Answer.size(), 0,
             reinterpret_cast<const sockaddr *>(&Query.From), sizeof(Query.From));
    }
  }

private:
  struct TQuery {
    std::string Bytes;
    sockaddr_in From;
  };
  void Receive() {
    char Buffer[1500];
    TQuery Query;
    socklen_t Length = sizeof(Query.From);
    ssize_t Size;
    while ((Size = recvfrom(FSocket, Buffer, sizeof(Buffer), 0,
                            reinterpret_cast<sockaddr *>(&Query.From), &Length)) >= 12) {
      Query.Bytes.assign(Buffer, static_cast<size_t>(Size));
      FQueries.push_back(Query);
      Length = sizeof(Query.From);
    }
  }

  int FSocket;
  std::vector<TQuery> FQueries;
  size_t FAnswered = 0;
};

} // namespace

TEST(GuiNodeDeviceOwnResolver, HostNameThatDoesNotResolveMarksTheDeviceNotConnected) {
  if (!NetNsUnavailableReason().empty())
    GTEST_SKIP() << NetNsUnavailableReason();
  // The device's worker and its lookups are born in the namespace and with
  // its lookup files. The resolver would wait 30 s for an answer.
  TNetNs Ns;
  TThreadInNetNs InNs(Ns);
  std::unique_ptr<TThreadLookupFiles> Files;
  try {
    Files = std::make_unique<TThreadLookupFiles>("127.0.0.1 localhost\n::1 localhost\n",
                                                 "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  } catch (const std::runtime_error &E) {
    GTEST_SKIP() << "name lookups cannot be kept inside the namespace: " << E.what();
  }
  const std::string Host = "tarvole-lab.invalid";
  const std::string Expected = "could not resolve host: " + Host;
  const auto ExpectNotResolved = [&](const TLoggedDevice &D) {
    EXPECT_EQ(D.Device->State(), dsNotConnected);
    EXPECT_EQ(D.Device->LastError(), Expected);
    EXPECT_EQ(D.Device->ToString(), Host + ": Not connected (" + Expected + ")");
    EXPECT_EQ(D.Log, (std::vector<std::string>{"change"}));
    EXPECT_TRUE(D.AllOnUiThread);
  };
  {
    SCOPED_TRACE("the resolver answers no such name");
    TQuietNameServer Server;
    TLoggedDevice D(Host, "");
    D.StartConnect();
    // The UI thread serves its events while the lookup waits for the
    // answer, which only the UI thread gives.
    ASSERT_TRUE(ServeUntil([&] { return Server.Asked(Host); }));
    ServeFor(100);
    EXPECT_EQ(D.Device->State(), dsConnecting);
    ASSERT_TRUE(ServeUntil([&] {
      Server.AnswerNoSuchName();
      return D.Device->State() != dsConnecting;
    }));
    ExpectNotResolved(D);
  }
  {
    SCOPED_TRACE("nothing listens at the resolver's address");
    TLoggedDevice D(Host, "");
    D.Connect();
    ExpectNotResolved(D);
  }
  {
    SCOPED_TRACE("freed while the lookup waits for an answer that never comes");
    TQuietNameServer Server;
    TLoggedDevice D(Host, "");
    D.StartConnect();
    ASSERT_TRUE(ServeUntil([&] { return Server.Asked(Host); }));
    const auto Start = TClock::now();
    D.Device.reset();
    EXPECT_LT(TClock::now() - Start, std::chrono::seconds(5));
    ServeFor(100);
    EXPECT_TRUE(D.Log.empty());
  }
}

// ---------------------------------------------------------------------------
// Against a loopback peer

TEST(GuiNodeDevicePeer, CommandsAreDroppedUntilTheDeviceIsReady) {
  TLoopbackPeer Peer(ServiceLikeAnswer);
  TLoggedDevice D(Peer.Host(), "");
  for (TDeviceState State : {dsNotConnected, dsConnecting, dsVersionMismatch}) {
    D.Device->SetState(State);
    TProbe Owned;
    D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("dropped"), Owned.Data());
    EXPECT_TRUE(*Owned.Freed) << int(State); // at once, on the caller's thread
    auto Text = TNodeUserData::CreateText("text data");
    D.Device->QueueCommand(TXMLCommand::XmlRunTest, {}, {}, D.Handler("dropped"), Text);
  }
  ServeFor(200);
  EXPECT_EQ(Peer.RequestCount(), 0);
  EXPECT_TRUE(D.Log.empty());
  // The session set-up is taken in any state.
  D.Device->SetState(dsNotConnected);
  D.Connect();
  EXPECT_EQ(D.Device->State(), dsReady);
  EXPECT_EQ(Peer.RequestCount(), 1);
  EXPECT_EQ(D.Device->Name(), "peer");
}

TEST(GuiNodeDevicePeer, EachHandlerRunsBeforeTheNextCommandIsSent) {
  TLoopbackPeer Peer(ServiceLikeAnswer);
  TLoggedDevice D(Peer.Host(), "");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady);
  std::vector<int> SeenByPeer;
  std::vector<std::string> TextsSeen;
  for (int I = 0; I < 5; ++I)
    D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {"i"}, {int32_t(I)},
                           [&](TNodeDevice &, TCommandReader &, const TNodeUserData &Data) {
                             SeenByPeer.push_back(Peer.RequestCount());
                             TextsSeen.push_back(Data.Text());
                           },
                           TNodeUserData::CreateText("item " + std::to_string(I)));
  ASSERT_TRUE(ServeUntil([&] { return SeenByPeer.size() == 5; }));
  EXPECT_EQ(SeenByPeer, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(TextsSeen, (std::vector<std::string>{"item 0", "item 1", "item 2", "item 3", "item 4"}));
  const auto Requests = Peer.Requests();
  for (int I = 0; I < 5; ++I)
    EXPECT_NE(Requests[I + 1].Body.find("<i>" + std::to_string(I) + "</i>"), std::string::npos);
  EXPECT_EQ(Peer.Accepted(), 1); // one kept connection
}

TEST(GuiNodeDevicePeer, BadRepliesMarkTheDeviceNotConnected) {
  std::string Failed;
  {
    TCommandWriter Writer(Failed);
    Writer.NewDocument();
    Writer.SetStatus(false);
    Writer.SetMessage("Database is locked\r\nTry Again");
    Writer.Finish();
  }
  std::string Good = ServiceLikeAnswer({}).Bytes;
  const std::string GoodBody = Good.substr(Good.find("\r\n\r\n") + 4);
  struct {
    const char *Name;
    TPeerAnswer Answer;
    std::string LastError; // "" for any one-line lower-case text
  } Cases[] = {
      {"not a command document", HttpAnswer(200, "OK", "<html><body>Welcome</body></html>"), "invalid root node"},
      {"no status", HttpAnswer(200, "OK", "\xEF\xBB\xBF<root><command>XmlGetStatus</command></root>"), ""},
      {"truncated document", HttpAnswer(200, "OK", GoodBody.substr(0, GoodBody.size() - 20)), ""},
      {"body cut short", {Good.substr(0, Good.size() - 20), true}, ""},
      {"status 0", HttpAnswer(200, "OK", Failed), "database is locked: try again"},
      {"server error", HttpAnswer(500, "Internal Server Error", "No"), "http/1.1 500 internal server error"},
      {"forbidden", HttpAnswer(403, "Forbidden", "Forbidden"), "incorrect password"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::atomic<bool> Ready{false};
    TLoopbackPeer Peer([&](const TPeerRequest &Request) {
      return Ready ? Case.Answer : ServiceLikeAnswer(Request);
    });
    TLoggedDevice D(Peer.Host(), "");
    D.Connect();
    ASSERT_EQ(D.Device->State(), dsReady);
    Ready = true;
    D.Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("handled"), NoUserData);
    ASSERT_TRUE(ServeUntil([&] { return D.Device->State() == dsNotConnected; }));
    EXPECT_EQ(D.Log, (std::vector<std::string>{"change", "change"}));
    const std::string Error = D.Device->LastError();
    if (Case.LastError.empty()) {
      EXPECT_FALSE(Error.empty());
      EXPECT_EQ(Error, DeviceErrorText(Error));
    } else {
      EXPECT_EQ(Error, Case.LastError);
    }
    // The console goes on: the device connects again.
    Ready = false;
    D.Connect();
    EXPECT_EQ(D.Device->State(), dsReady);
  }
}

TEST(GuiNodeDevicePeer, DestroyingWhileAnExchangeRunsReturnsAndRunsNoHandler) {
  TLoopbackPeer Peer([](const TPeerRequest &) { return TPeerAnswer{}; }); // accepts, never answers
  TLoggedDevice D(Peer.Host(), "");
  D.Device->SetState(dsConnecting);
  D.Device->QueueCommand(TXMLCommand::XmlSessionSetup, {}, {}, D.Handler("session"), NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return Peer.RequestCount() == 1; }));
  const auto Start = TClock::now();
  D.Device.reset();
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(5));
  ServeFor(100);
  EXPECT_TRUE(D.Log.empty());
  EXPECT_TRUE(PollUntil([&] { return Peer.ClosedByClient() == 1; }, 5));
}

TEST(GuiNodeDevicePeer, DestroyingWhileTheWorkerWaitsForAHandOverDoesNotDeadlock) {
  TLoopbackPeer Peer(ServiceLikeAnswer);
  for (bool Error : {false, true}) {
    SCOPED_TRACE(Error ? "error hand-over" : "reply hand-over");
    TLoggedDevice D(Error ? "127.0.0.1:1" : Peer.Host(), "");
    D.Device->SetState(dsConnecting);
    D.Device->QueueCommand(TXMLCommand::XmlSessionSetup, {}, {}, D.Handler("session"), NoUserData);
    // The UI thread serves nothing meanwhile, so the worker is left waiting
    // for its hand-over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto Start = TClock::now();
    D.Device.reset();
    EXPECT_LT(TClock::now() - Start, std::chrono::seconds(5));
    ServeFor(100); // the cancelled hand-over's call comes and does nothing
    EXPECT_TRUE(D.Log.empty());
  }
}

// ---------------------------------------------------------------------------
// Plain values

TEST(GuiNodeDeviceText, ToStringByState) {
  auto Device = NewThread<TNodeDevice>("fd00::5", "");
  EXPECT_EQ(Device->ToString(), "fd00::5: Not connected (none)");
  Device->SetState(dsConnecting);
  EXPECT_EQ(Device->ToString(), "fd00::5");
  Device->SetState(dsVersionMismatch);
  EXPECT_EQ(Device->ToString(), "fd00::5: Version mismatch");
  Device->SetState(dsReady);
  EXPECT_EQ(Device->ToString(), "fd00::5");
  Device->SetNick("Office");
  EXPECT_EQ(Device->ToString(), "Office");
  Device->SetState(static_cast<TDeviceState>(4));
  EXPECT_THROW(Device->ToString(), EAssertionFailed);
  EXPECT_EQ(DeviceErrorText("Couldn't Connect\r\nTo Server\r\nNow"), "couldn't connect: to server: now");
}

TEST(GuiPeriodInfo, DerivedValues) {
  struct {
    int32_t Downtime;
    TDate MinDay, MaxDay;
    int32_t PerDay;
  } Cases[] = {
      {100, 0, 0, 100},
      {100, EncodeDate(2026, 5, 1), EncodeDate(2026, 5, 1), 100},
      {100, EncodeDate(2026, 5, 1), EncodeDate(2026, 5, 4), 25},
      {7, EncodeDate(2026, 5, 1), EncodeDate(2026, 5, 2), 3},
      {7, EncodeDate(2026, 2, 28), EncodeDate(2026, 3, 1), 3},
  };
  for (const auto &Case : Cases) {
    TPeriodInfo Info;
    Info.Downtime = Case.Downtime;
    Info.MinDay = Case.MinDay;
    Info.MaxDay = Case.MaxDay;
    EXPECT_EQ(Info.GetDowntimePerDay(), Case.PerDay) << Case.Downtime << " " << Case.MaxDay - Case.MinDay;
  }
  TPeriodInfo Info;
  EXPECT_EQ(Info.GetDowntimePerDay(), 0);
  Info.Loss = 0.125;
  EXPECT_DOUBLE_EQ(Info.GetLossPercent(), 12.5);
}

TEST(GuiSelection, NamesTextSortsWithoutCaseAndKeepsTheFirstOfEqualNames) {
  auto Office = NewThread<TNodeDevice>("office", "");
  auto Lab = NewThread<TNodeDevice>("Lab", "");
  auto LabAgain = NewThread<TNodeDevice>("LAB", "");
  auto Attic = NewThread<TNodeDevice>("attic", "");
  for (TNodeDevice *Device : {Office.get(), Lab.get(), LabAgain.get(), Attic.get()})
    Device->SetState(dsReady);
  TObjectSelection<TDeviceSelected> Selection;
  EXPECT_EQ(Selection.NamesText(), "");
  Selection.Add(std::make_unique<TDeviceSelected>(Office.get()));
  EXPECT_EQ(Selection.NamesText(), "office");
  Selection.Add(std::make_unique<TDeviceSelected>(Lab.get()));
  Selection.Add(std::make_unique<TDeviceSelected>(LabAgain.get()));
  Selection.Add(std::make_unique<TDeviceSelected>(Attic.get()));
  EXPECT_EQ(Selection.NamesText(), "attic, Lab, office");
  EXPECT_EQ(Selection[1]->GetUserData().Data, Lab.get());
  EXPECT_EQ(Selection[1]->GetUserData().Kind, udkPointer);
}

TEST(GuiSelection, OwnedSelectionIsFreedWithItsCommandNotTheDevices) {
  TLoopbackPeer Peer(ServiceLikeAnswer);
  TLoggedDevice D(Peer.Host(), "");
  D.Connect();
  ASSERT_EQ(D.Device->State(), dsReady);
  // A selection of devices travels as owned user data; the handler reads it.
  auto Selection = std::make_unique<TObjectSelection<TDeviceSelected>>();
  Selection->Add(std::make_unique<TDeviceSelected>(D.Device.get()));
  std::string Seen;
  D.Device->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {},
                         [&](TNodeDevice &, TCommandReader &, const TNodeUserData &Data) {
                           Seen = static_cast<TObjectSelection<TDeviceSelected> *>(Data.Object())->NamesText();
                         },
                         TNodeUserData::Create(Selection.release()));
  ASSERT_TRUE(ServeUntil([&] { return !Seen.empty(); }));
  EXPECT_EQ(Seen, "peer");
  // The selected device itself goes on.
  D.Log.clear();
  TDeviceSelected(D.Device.get()).SendCommand(TXMLCommand::XmlGetStatus, {}, {}, D.Handler("sent"));
  ASSERT_TRUE(ServeUntil([&] { return D.Log.size() == 2; }));
  EXPECT_EQ(D.Log, (std::vector<std::string>{"sent", "change"}));
}
