// Finding services on the local network: real services, each in a network
// namespace of its own under a host name of its own, joined with the
// console's namespace by one bridge, and a raw responder that answers with
// odd bytes, names in another case and answers too late, and one that
// floods the search with names; and a service found under a name cut short,
// connected from the main window, which keeps it across restarts. The
// broadcast stays inside the bridge: the console side runs in its
// namespace.
#include "GUI/Connect.h"
#include "GUI/FindServers.h"
#include "GUI/ModalCtlWide.h"

#include "Common/SysUtils.h"

#include "DialogTestKit.h"
#include "MainWindowKit.h"

#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class GuiFindServersTest : public testing::Test {
protected:
  void SetUp() override {
    const std::string Reason = NetNsUnavailableReason();
    if (!Reason.empty())
      GTEST_SKIP() << Reason;
    Console = std::make_unique<TNetNs>();
    Lan = std::make_unique<TBridge>();
    const TBridge::TPort Port = Lan->Attach(*Console);
    // The limited broadcast needs a route; this one leads onto the bridge.
    Console->Ip({"route", "add", "default", "dev", Port.Device});
  }

  // Runs FindServers in the console's namespace with Items listed; Items
  // followed by the names found. Elapsed receives the time it took,
  // Addresses the address each name found came from.
  QStringList Find(const QStringList &Items, double *ElapsedMs = nullptr,
                   QStringList *Addresses = nullptr) const {
    const std::string Joined = Console->Call([&] {
      const auto Start = std::chrono::steady_clock::now();
      const std::vector<TFoundServer> Found = FindServers(Items);
      const double Ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
      std::string Lines = std::to_string(Ms);
      for (const TFoundServer &Server : Found)
        Lines += "\n" + Server.Name.toStdString() + "\t" + Server.Address;
      return Lines;
    });
    QStringList Lines = QString::fromStdString(Joined).split('\n');
    if (ElapsedMs != nullptr)
      *ElapsedMs = Lines.first().toDouble();
    Lines.removeFirst();
    QStringList List = Items;
    for (const QString &Line : Lines) {
      List.append(Line.section('\t', 0, 0));
      if (Addresses != nullptr)
        Addresses->append(Line.section('\t', 1));
    }
    return List;
  }

#ifdef TRV_CORE_PROGRAM
  // A service on the bridge in Host (which must outlive it) under the host
  // name Name, its probes on Host's own loopback; not started.
  std::unique_ptr<TServiceProcess> BridgeService(TNetNs &Host, const std::string &Name,
                                                 const std::string &Password = "") const {
    Lan->Attach(Host);
    TServiceOptions Options;
    Options.Namespace = &Host;
    Options.HostName = Name;
    Options.Password = Password;
    Options.TargetsV4 = "127.0.0.1,127.0.0.2,127.0.0.3";
    Options.TargetsV6 = "::1,::1,::1";
    Options.PingInterval = 60;
    return std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, Options);
  }
#endif

#ifdef TRV_CORE_PROGRAM
  // Puts the test's thread, and so the console threads it starts (the
  // search's and the devices'), into the console's namespace with lookup
  // files of its own: no name of the bridge resolves there, and nothing
  // listens at the resolver's address, so a lookup fails at once. The
  // reason when lookups cannot be kept there, else "".
  std::string KeepLookupsInConsole() {
    InConsole = std::make_unique<TThreadInNetNs>(*Console);
    std::string Why;
    LookupFiles = LocalhostLookupFiles(Why);
    return Why;
  }

  // Closes a dialog left open (by an answer that failed) after 30 s, so
  // that the test ends.
  class TModalWatchdog {
  public:
    TModalWatchdog() {
      FTimer.setSingleShot(true);
      QObject::connect(&FTimer, &QTimer::timeout, [] {
        if (QWidget *Modal = QApplication::activeModalWidget())
          Modal->close();
      });
      FTimer.start(30000);
    }

  private:
    QTimer FTimer;
  };

  // Connect to... from Window as the user does: opens the host list (a
  // search), picks Name among the names found, types Password and confirms.
  // The names the list held.
  static QStringList ConnectToFound(TfmTarvole &Window, const QString &Name,
                                    const QString &Password) {
    TModalWatchdog Watchdog;
    QStringList Listed;
    OnNextModal([&](QWidget *Modal) {
      auto *Dialog = dynamic_cast<TfmConnect *>(Modal);
      ASSERT_NE(Dialog, nullptr);
      Dialog->cmbHostName->showPopup();
      ServeUntil([&] { return !Dialog->Searching() && Dialog->cmbHostName->view()->isVisible(); });
      Dialog->cmbHostName->hidePopup();
      for (int I = 0; I < Dialog->cmbHostName->count(); ++I)
        Listed.append(Dialog->cmbHostName->itemText(I));
      Dialog->cmbHostName->setCurrentIndex(Dialog->cmbHostName->findText(Name));
      Dialog->lePassword->setText(Password);
      Dialog->fmModalCtlWide->btnOK->click();
    });
    Window.acConnect->trigger();
    return Listed;
  }
#endif

  std::unique_ptr<TNetNs> Console;
  std::unique_ptr<TBridge> Lan; // after Console: goes first
  // After both: the thread leaves the namespace before it goes.
  std::unique_ptr<TThreadInNetNs> InConsole;
  std::unique_ptr<TThreadLookupFiles> LookupFiles;
};

QStringList Sorted(QStringList List) {
  List.sort(Qt::CaseInsensitive);
  return List;
}

} // namespace

#ifdef TRV_CORE_PROGRAM
TEST_F(GuiFindServersTest, ServicesOnTheBridgeAreListedByTheirDistinctNames) {
  const char *const Names[] = {"alpha", "bravo-2", "Charlie-3"};
  std::vector<std::unique_ptr<TNetNs>> Hosts;
  std::vector<std::unique_ptr<TServiceProcess>> Services;
  for (const char *Name : Names) {
    Hosts.push_back(std::make_unique<TNetNs>());
    Services.push_back(BridgeService(*Hosts.back(), Name));
  }
  for (auto &Service : Services)
    Service->Start();

  EXPECT_EQ(Sorted(Find({})), (QStringList{"alpha", "bravo-2", "Charlie-3"}));
  // Entries stay; names listed in another case and names found twice come
  // once.
  const QStringList Again = Find({"BRAVO-2", "other"});
  EXPECT_EQ(Again.mid(0, 2), (QStringList{"BRAVO-2", "other"}));
  EXPECT_EQ(Sorted(Again.mid(2)), (QStringList{"alpha", "Charlie-3"}));
  EXPECT_EQ(Find(Find({})).size(), 3);
}
#endif

TEST_F(GuiFindServersTest, AnswersWithOddBytesInOtherCaseOrTooLateAreHandled) {
  // Answers, after the request, at the given delay: nothing at all, bytes
  // outside ASCII and control characters, one name in two cases, a name the
  // list holds already, one within the window and one too late.
  const char *Script = R"(
import socket, struct, sys, time
IP_PKTINFO = getattr(socket, 'IP_PKTINFO', 8)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(('0.0.0.0', 8703))
open(sys.argv[1], 'w').close()
data, anc, flags, peer = s.recvmsg(2048, 256)
dst = '?'
for level, kind, value in anc:
    if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
        dst = socket.inet_ntoa(value[8:12])
with open(sys.argv[2], 'wb') as log:
    log.write(data + b'\n' + dst.encode())
for delay, answer in [(0, b''), (0, b'odd\xff\x80name'), (0, b'ctl\x01\x00x'),
                      (0, b'dup'), (0, b'DUP'), (0, b'known'), (0.3, b'slow'),
                      (1.5, b'late')]:
    time.sleep(delay)
    s.sendto(answer, peer)
)";
  TNetNs Responder;
  Lan->Attach(Responder);
  TTempDir Dir;
  TNetNsProcess Peer(Responder, {"/usr/bin/python3", "-c", Script, Dir.File("ready"), Dir.File("log")});
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(Dir.File("ready")); }, 10));

  double ElapsedMs = 0;
  const QStringList Found = Find({"KNOWN"}, &ElapsedMs);
  EXPECT_EQ(Found, (QStringList{"KNOWN", "odd??name", "ctl??x", "dup", "slow"}));
  EXPECT_GE(ElapsedMs, 500);
  // The request: "Tarvole", no terminator, to the limited broadcast address.
  EXPECT_EQ(ReadFileBytes(Dir.File("log")), "Tarvole\n255.255.255.255");
}

TEST_F(GuiFindServersTest, NobodyAnsweringLeavesTheListAsItWas) {
  double ElapsedMs = 0;
  EXPECT_EQ(Find({"one", "two"}, &ElapsedMs), (QStringList{"one", "two"}));
  EXPECT_GE(ElapsedMs, 500);
}

TEST_F(GuiFindServersTest, NoRouteForTheBroadcastIsAnError) {
  TNetNs Isolated; // only its loopback: the broadcast has nowhere to go
  const std::string Error = Isolated.Call([] {
    try {
      FindServers({"kept"});
    } catch (const EOSError &E) {
      return E.Message();
    }
    return std::string("no error");
  });
  EXPECT_EQ(Error, "Cannot find services: Network is unreachable");
}

TEST_F(GuiFindServersTest, AFloodOfNamesGivesEachNameOnceUpToTheListsLimit) {
  // Answers every search with Count names, each followed by the same name
  // in capitals, as fast as the search takes them in: it keeps what waits
  // in the search's socket (read from the console namespace's UDP table)
  // below a third of what the socket holds, so that none is dropped and
  // the names need no more of the search's half second than reading them,
  // however slowly either side runs on a loaded machine. A search is known
  // by the port it asks from: its further requests (one per broadcast
  // address) get no answer of their own, and a new search's request ends
  // the answers to the one before, which has closed its socket by then.
  const char *Script = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 8703))
open(sys.argv[1], 'w').close()
count = int(sys.argv[2])
table = sys.argv[3]
def newer(current):
    found = None
    s.setblocking(False)
    try:
        while True:
            data, peer = s.recvfrom(2048)
            if peer != current:
                found = peer
    except BlockingIOError:
        pass
    s.setblocking(True)
    return found
def waiting(port):
    # The bytes waiting in the search's socket; None once it is closed.
    with open(table) as lines:
        for line in lines.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(':')[1], 16) == port:
                return int(fields[4].split(':')[1], 16)
    return None
current, peer = None, None
while True:
    while peer is None or peer == current:
        data, peer = s.recvfrom(2048)
    current, peer = peer, None
    for i in range(count):
        s.sendto(b'name-%04d' % i, current)
        s.sendto(b'NAME-%04d' % i, current)
        if i % 10 == 9:
            peer = newer(current)
            queued = waiting(current[1])
            while peer is None and queued is not None and queued > 65536:
                time.sleep(0.0005)
                peer = newer(current)
                queued = waiting(current[1])
            if peer is not None or queued is None:
                break
    if peer is None:
        peer = newer(current)
)";
  TNetNs Responder;
  Lan->Attach(Responder);
  TTempDir Dir;
  // A process of the console's namespace, whose UDP table is that namespace's.
  TNetNsProcess Sleeper(*Console, {"sleep", "600"});
  TNetNsProcess Peer(Responder, {"/usr/bin/python3", "-c", Script, Dir.File("ready"), "3000",
                                 "/proc/" + std::to_string(Sleeper.Pid()) + "/net/udp"});
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(Dir.File("ready")); }, 10));

  // Names listed already, one of them among the answers in another case,
  // leave that much less room.
  for (const int Listed : {1, 400, MaxFoundServers}) {
    SCOPED_TRACE(Listed);
    QStringList Known{"Name-0005"};
    for (int I = 1; I < Listed; ++I)
      Known.append(QString("other-%1").arg(I));
    const QStringList Found = Find(Known).mid(Listed);
    ASSERT_EQ(Found.size(), MaxFoundServers - Listed);
    // In the order they came, each once, none listed before.
    int Last = -1;
    for (const QString &Name : Found) {
      ASSERT_TRUE(Name.startsWith("name-")) << Name.toStdString();
      const int Number = Name.mid(5).toInt();
      EXPECT_GT(Number, Last);
      EXPECT_NE(Number, 5);
      Last = Number;
    }
  }
}

#ifdef TRV_CORE_PROGRAM
TEST_F(GuiFindServersTest, ALanWithoutADefaultRouteIsSearchedThroughItsBroadcastAddress) {
  Console->Ip({"route", "del", "default"});
  TNetNs Host;
  const auto Service = BridgeService(Host, "no-gateway");
  Service->Start();

  QStringList Addresses;
  EXPECT_EQ(Find({"kept"}, nullptr, &Addresses), (QStringList{"kept", "no-gateway"}));
  // The bridge's second port, after the console's.
  EXPECT_EQ(Addresses, QStringList{QString::fromStdString(Lan->Prefix() + "2")});
}

TEST_F(GuiFindServersTest, AServiceListedUnderACutNameIsReachedAtTheAddressItAnsweredFrom) {
  // The service's computer name is longer than its answer carries; no
  // name of the bridge resolves in the console's namespace.
  TNetNs Host;
  const auto Service = BridgeService(Host, "kitchen-desktop-2", "pa55");
  Service->Start();
  if (const std::string Why = KeepLookupsInConsole(); !Why.empty())
    GTEST_SKIP() << Why;
  TWindow W;
  EXPECT_EQ(ConnectToFound(W.Window, "kitchen-desktop", "pa55"), QStringList{"kitchen-desktop"});
  ASSERT_EQ(W.Window.GetAllNodes().size(), 1u);
  const PDeviceNode Node = W.Window.GetAllNodes()[0];
  ASSERT_TRUE(ServeUntil([&] { return Node->Device->State() != dsConnecting; }));
  EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
  // The row keeps the name the user picked.
  EXPECT_EQ(Node->Device->Host(), "kitchen-desktop");
  EXPECT_EQ(Node->Device->ToString(), "kitchen-desktop");

  // Lost, and reconnected once the service is back: the row's new device
  // goes to the same address.
  Service->Stop();
  W.Window.Tick(); // asks for the status
  ASSERT_TRUE(ServeUntil([&] { return Node->Device->State() == dsNotConnected; }));
  Service->Start();
  W.Window.SelectNodes({Node});
  TModalWatchdog Watchdog;
  OnNextModal([](QWidget *Modal) {
    auto *Dialog = dynamic_cast<TfmConnect *>(Modal);
    ASSERT_NE(Dialog, nullptr);
    Dialog->fmModalCtlWide->btnOK->click();
  });
  TNodeDevice *Old = Node->Device.get();
  W.Window.acDeviceReconnect->trigger();
  ASSERT_NE(Node->Device.get(), Old);
  ASSERT_TRUE(ServeUntil([&] { return Node->Device->State() != dsConnecting; }));
  EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
}

TEST_F(GuiFindServersTest, AFoundServiceKeepsWorkingAfterTheConsoleRestarts) {
  // As above: a name that resolves nowhere in the console's namespace.
  TNetNs Host;
  const auto Service = BridgeService(Host, "kitchen-desktop-2", "pa55");
  Service->Start();
  if (const std::string Why = KeepLookupsInConsole(); !Why.empty())
    GTEST_SKIP() << Why;
  const std::string Address = Lan->Prefix() + "2"; // the bridge's port after the console's
  const std::string Tip = "kitchen-desktop\nConnected\nkitchen-desktop at " + Address;
  // Windows one after the other on one settings file, each shown and
  // closed as the user does.
  const TSettingsFolder Settings;
  const auto Stored = [](const char *Key) {
    return QSettings("Brenmoor", "Tarvole").value(Key).toString().toStdString();
  };
  struct TShown {
    TfmTarvole Window{nullptr, false};
    TShown() { Window.show(); }
    // The one row, once its connection has come to an end.
    PDeviceNode Settled() {
      EXPECT_EQ(Window.GetAllNodes().size(), 1u);
      const PDeviceNode Node = Window.GetAllNodes().at(0);
      EXPECT_TRUE(ServeUntil([&] { return Node->Device->State() != dsConnecting; }));
      return Node;
    }
    std::string ToolTip(PDeviceNode Node) {
      return Window.NodeIndex(Node).data(Qt::ToolTipRole).toString().toStdString();
    }
  };

  {
    TShown W;
    ConnectToFound(W.Window, "kitchen-desktop", "pa55");
    const PDeviceNode Node = W.Settled();
    EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
    EXPECT_EQ(W.ToolTip(Node), Tip);
  }
  EXPECT_EQ(Stored("Auto/Name0"), "kitchen-desktop");
  EXPECT_EQ(Stored("Auto/Address0"), Address);

  // The next start connects the row at the address; picking the name again
  // adds no second row.
  {
    TShown W;
    PDeviceNode Node = W.Settled();
    EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
    EXPECT_EQ(W.ToolTip(Node), Tip);
    ConnectToFound(W.Window, "kitchen-desktop", "pa55");
    Node = W.Settled();
    EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
  }

  // A row stored without its address cannot resolve its name; picking the
  // name again gets that row back, and from then on it keeps the address.
  {
    QSettings File("Brenmoor", "Tarvole");
    File.remove("Auto/Address0");
  }
  {
    TShown W;
    PDeviceNode Node = W.Settled();
    EXPECT_EQ(Node->Device->State(), dsNotConnected);
    EXPECT_EQ(Node->Device->LastError(), "could not resolve host: kitchen-desktop");
    Node->Device->SetNick("Kitchen");
    ConnectToFound(W.Window, "kitchen-desktop", "pa55");
    Node = W.Settled();
    EXPECT_EQ(Node->Device->State(), dsReady) << Node->Device->LastError();
    EXPECT_EQ(W.ToolTip(Node), "Kitchen\nConnected\nkitchen-desktop at " + Address);
  }
  EXPECT_EQ(Stored("Auto/Address0"), Address);
  EXPECT_EQ(Stored("Auto/Nick0"), "Kitchen");
}
#endif
