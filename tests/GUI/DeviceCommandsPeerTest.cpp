// Device commands against a service of the test's own on loopback, whose
// settings and timing a real TrvCore would not give: intervals outside the
// settings dialog's usual ranges, passwords of blanks on the wire, and an
// alert-rule reply held until the device it was meant for is gone and a new
// one sits at its address.
#include "GUI/MainWindow.h"

#include "GUI/AlertsList.h"
#include "GUI/DeviceSettings.h"
#include "GUI/LoopbackPeer.h"
#include "GUI/ModalCtlWide.h"
#include "MainWindowKit.h"
#include "ModalAnswer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <QAction>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "Common/SysUtils.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "support/CommandReplies.h"

// A command by its name in a test's message.
static void PrintTo(TXMLCommand Command, std::ostream *Out) { *Out << XMLCommandName(Command); }

namespace {

// A service that answers every command well: the session set-up with its
// version and the intervals given, the status idle (an upload while
// Testing is set), a period without data,
// the rules "[]"; other commands with success alone. While Hold is set, a rules request is
// answered only once it is cleared (or after 20 seconds).
class TPeerService {
public:
  TPeerService(int PingInterval, int SpeedInterval)
      : FPeer([this, PingInterval, SpeedInterval](const TPeerRequest &Request) {
          std::string Body = Request.Body;
          TCommandReader Reader(Body);
          Reader.Load();
          std::string Stream;
          TCommandWriter Writer(Stream);
          Writer.NewDocument();
          switch (Reader.Command()) {
          case TXMLCommand::XmlSessionSetup:
            WriteSessionSetup(Writer, GetAppVersion(), "peer",
                              {true, PingInterval, true, SpeedInterval});
            break;
          case TXMLCommand::XmlGetStatus:
            Writer.OpenNode("speed");
            Writer.WriteInteger("state", Testing ? 1 : 0);
            Writer.WriteInteger("next", 60);
            Writer.GoToRoot();
            break;
          case TXMLCommand::XmlGetPeriodData:
            for (const char *Kind : {"speed", "ping", "downtime"}) {
              Writer.OpenNode(Kind);
              Writer.GoToRoot();
            }
            break;
          case TXMLCommand::XmlGetAlerts:
            for (int I = 0; I < 2000 && Hold; ++I)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Writer.WriteString("json", "[]");
            break;
          default:
            break;
          }
          Writer.SetCommand(Reader.Command());
          Writer.SetStatus(true);
          Writer.Finish();
          return HttpAnswer(200, "OK", Stream);
        }) {}
  ~TPeerService() { Hold = false; }

  std::string Host() const { return FPeer.Host(); }
  // How often the device that logs in with Password asked for each command.
  std::map<TXMLCommand, int> AskedBy(const std::string &Password) const {
    const std::string Login =
        "Authorization: Basic " +
        QByteArray::fromStdString("rulka:" + Password).toBase64().toStdString() + "\r\n";
    std::map<TXMLCommand, int> Asked;
    for (TPeerRequest &Request : FPeer.Requests())
      if ((Request.Head + "\r\n").find(Login) != std::string::npos) {
        TCommandReader Reader(Request.Body);
        Reader.Load();
        ++Asked[Reader.Command()];
      }
    return Asked;
  }
  // The requests of Command received so far, in order.
  std::vector<TPeerRequest> Requests(TXMLCommand Command) const {
    std::vector<TPeerRequest> Result;
    for (const TPeerRequest &Request : FPeer.Requests())
      if (Request.Body.find(std::string("<command>") + XMLCommandName(Command) + "</command>") !=
          std::string::npos)
        Result.push_back(Request);
    return Result;
  }

  std::atomic<bool> Hold{false};
  // While set, the status says an upload is in progress.
  std::atomic<bool> Testing{false};

private:
  TLoopbackPeer FPeer;
};

// The shown window, with a device connected and ready.
struct TPeerWindow : TWindow {
  PDeviceNode Connect(const std::string &Host, const std::string &Password) {
    PDeviceNode Node = Add(Host, Password);
    EXPECT_TRUE(WaitState(Node, dsReady)) << Node->Device->LastError();
    return Node;
  }
};

// Waits until every command queued so far on the devices of Nodes has been
// answered: each device answers in queue order, so a command queued last
// is answered after them. Its own reply ends in a silent abort, which
// repaints nothing; the service sees it as a rules request.
void Drain(const std::vector<PDeviceNode> &Nodes) {
  auto Answered = std::make_shared<size_t>(0);
  for (PDeviceNode Node : Nodes)
    Node->Device->QueueCommand(
        TXMLCommand::XmlGetAlerts, {}, {},
        [Answered](TNodeDevice &, TCommandReader &, const TNodeUserData &) {
          ++*Answered;
          throw EAbort("Operation aborted");
        },
        NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return *Answered == Nodes.size(); }));
}

// The rows and columns of every dataChanged of Model, as first row, last
// row, first column, last column.
struct TChangedCells {
  std::vector<std::array<int, 4>> Ranges;
  explicit TChangedCells(QAbstractItemModel *Model) {
    QObject::connect(Model, &QAbstractItemModel::dataChanged, &FContext,
                     [this](const QModelIndex &TopLeft, const QModelIndex &BottomRight) {
                       Ranges.push_back(
                           {TopLeft.row(), BottomRight.row(), TopLeft.column(), BottomRight.column()});
                     });
  }

private:
  QObject FContext;
};

void ClickOK(QWidget *Dialog) {
  auto *Frame = Dialog->findChild<TfmModalCtlWide *>();
  ASSERT_NE(Frame, nullptr);
  Frame->btnOK->click();
}

} // namespace

// A service probing every 2 seconds with speed tests every minute (set in
// its configuration or by another console) shows those values, and a
// change of the password alone sends them back as they were. The password
// travels exactly as typed, blanks and tabs too, and the later requests
// log in with it.
TEST(DeviceCommandsPeer, SettingsKeepWhatTheUserLeftAndPasswordsAsTyped) {
  TPeerService Service(2, 1);
  TPeerWindow W;
  PDeviceNode Node = W.Connect(Service.Host(), "old");
  size_t Sent = 0;
  for (const std::string Password : {"   ", "\t", "x"}) {
    SCOPED_TRACE(Password);
    W.Window.SelectNodes({Node});
    int Shown[2] = {0, 0};
    OnNextModal([&](QWidget *Modal) {
      auto *Dialog = dynamic_cast<TfmDeviceSettings *>(Modal);
      ASSERT_NE(Dialog, nullptr);
      Shown[0] = Dialog->udPingInterval->value();
      Shown[1] = Dialog->udSpeedInterval->value();
      Dialog->lePassword1->setText(QString::fromStdString(Password));
      Dialog->lePassword2->setText(QString::fromStdString(Password));
      ClickOK(Dialog);
    });
    W.Window.acDeviceSettings->trigger();
    EXPECT_EQ(Shown[0], 2);
    EXPECT_EQ(Shown[1], 1);
    ASSERT_TRUE(ServeUntil([&] { return Node->Device->Password() == Password; }))
        << Node->Device->LastError();
    const std::vector<TPeerRequest> Requests = Service.Requests(TXMLCommand::XmlSetSettings);
    ASSERT_EQ(Requests.size(), ++Sent);
    const std::string &Body = Requests.back().Body;
    EXPECT_NE(Body.find("<password>" + Password + "</password>"), std::string::npos) << Body;
    EXPECT_NE(Body.find("<ping>2</ping>"), std::string::npos) << Body;
    EXPECT_NE(Body.find("<interval>1</interval>"), std::string::npos) << Body;

    // The next request logs in with the new password.
    W.Window.RequestStatus();
    ASSERT_TRUE(ServeUntil([&] {
      return Service.Requests(TXMLCommand::XmlGetStatus).back().Head.find(
                 "Authorization: Basic " +
                 QByteArray::fromStdString("rulka:" + Password).toBase64().toStdString()) !=
             std::string::npos;
    }));
    EXPECT_EQ(Node->Device->State(), dsReady);
  }
}

// The rules of the first selected device come back after the second one
// was removed and a new device made at its address: the new device is not
// in the selection and gets nothing; the first device gets the rules.
TEST(DeviceCommandsPeer, AlertRulesNeverReachADeviceMadeInARemovedOnesPlace) {
  TPeerService First(10, 30), Second(10, 30);
  TPeerWindow W;
  PDeviceNode A = W.Connect(First.Host(), "");
  PDeviceNode B = W.Connect(Second.Host(), "");
  const TNodeDevice *RemovedAddress = B->Device.get();
  W.Window.SelectNodes({A, B});
  First.Hold = true;
  W.Window.acAlerts->trigger();
  ASSERT_TRUE(ServeUntil([&] { return !First.Requests(TXMLCommand::XmlGetAlerts).empty(); }));

  // While the rules are on their way: B goes, and new devices come until
  // one sits where B was (the allocator hands freed memory out again).
  W.Window.stMainViewModel->Remove(B);
  std::vector<PDeviceNode> Made;
  PDeviceNode InPlace = nullptr;
  for (int I = 0; I < 64 && !InPlace; ++I) {
    Made.push_back(W.Window.AddDeviceNode(Second.Host(), "", ""));
    if (Made.back()->Device.get() == RemovedAddress)
      InPlace = Made.back();
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer never hands freed memory out again: any new device.
  if (!InPlace)
    InPlace = Made.front();
#endif
  ASSERT_NE(InPlace, nullptr) << "no new device at the removed one's address";
  W.Window.ConnectDevice(InPlace);
  ASSERT_TRUE(ServeUntil([&] { return InPlace->Device->State() == dsReady; }));

  bool Listed = false;
  OnNextModal([&](QWidget *Modal) {
    auto *List = qobject_cast<TfmAlertList *>(Modal);
    ASSERT_NE(List, nullptr);
    Listed = true;
    ClickOK(List);
  });
  First.Hold = false;
  ASSERT_TRUE(ServeUntil([&] { return Listed && !QApplication::activeModalWidget(); }));
  EXPECT_TRUE(ServeUntil([&] { return !First.Requests(TXMLCommand::XmlSetAlerts).empty(); }));
  // Anything meant for the new device has reached the peer by the time the
  // reply to a later status request is back.
  W.Window.RequestStatus();
  const size_t Polls = Second.Requests(TXMLCommand::XmlGetStatus).size();
  ServeUntil([&] { return Second.Requests(TXMLCommand::XmlGetStatus).size() > Polls; });
  EXPECT_TRUE(Second.Requests(TXMLCommand::XmlSetAlerts).empty());
}

// Several devices at one service. Each session reply asks for its own
// device's summary and status, not for every ready device's, so devices
// connecting together ask once each; the replies that follow an action on
// one device (connecting it again, running a test, a reset) ask that device
// alone and repaint its row alone, in the list's model and in what the view
// is shown; and while one device tests, the tick polls that device alone.
TEST(DeviceCommandsPeer, RepliesAndTestPollsAskTheirOwnDeviceAndRepaintItsOwnRow) {
  TPeerService Service(10, 30);
  TPeerWindow W;
  std::vector<PDeviceNode> Nodes;
  std::vector<std::string> Passwords;
  for (int I = 0; I < 4; ++I) {
    Passwords.push_back("d" + std::to_string(I));
    Nodes.push_back(W.Add(Service.Host(), Passwords.back()));
  }
  for (PDeviceNode Node : Nodes)
    ASSERT_TRUE(W.WaitState(Node, dsReady)) << Node->Device->LastError();
  Drain(Nodes);
  using C = TXMLCommand;
  const auto Asked = [&](size_t I) {
    std::map<C, int> Counts = Service.AskedBy(Passwords[I]);
    Counts.erase(C::XmlGetAlerts); // Drain's
    return Counts;
  };
  for (size_t I = 0; I < Nodes.size(); ++I)
    EXPECT_EQ(Asked(I), (std::map<C, int>{
                            {C::XmlSessionSetup, 1}, {C::XmlGetStatus, 1}, {C::XmlGetPeriodInfo, 1}}))
        << "device " << I;

  struct TCase {
    const char *Name;
    bool Select;
    std::function<void(PDeviceNode)> Act;
    std::map<C, int> Asked; // by the device acted on
  };
  const TCase Cases[] = {
      {"connect again", false,
       [&](PDeviceNode Node) {
         W.Window.ConnectDevice(Node);
         EXPECT_TRUE(W.WaitState(Node, dsReady)) << Node->Device->LastError();
       },
       {{C::XmlSessionSetup, 1}, {C::XmlGetStatus, 1}, {C::XmlGetPeriodInfo, 1}}},
      {"run now", true, [&](PDeviceNode) { W.Window.acRunNow->trigger(); },
       {{C::XmlRunTest, 1}, {C::XmlGetStatus, 1}}},
      {"reset", true,
       [&](PDeviceNode) {
         WhenModal<QMessageBox>([](QMessageBox *Box) { Box->button(QMessageBox::Ok)->click(); });
         W.Window.acReset->trigger();
       },
       {{C::XmlReset, 1}, {C::XmlGetPeriodInfo, 1}, {C::XmlGetPeriodData, 1}}},
      {"a tick while its test runs", true,
       [&](PDeviceNode Node) {
         Service.Testing = true;
         W.Window.acRunNow->trigger();
         EXPECT_TRUE(ServeUntil([&] { return Node->Device->TestState() == tsUpload; }));
         Service.Testing = false;
         W.Window.FTimerCount = 1; // not the minute's poll
         W.Window.Tick();
       },
       {{C::XmlRunTest, 1}, {C::XmlGetStatus, 2}}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Target = 2;
    W.Window.SelectNodes(Case.Select ? std::vector<PDeviceNode>{Nodes[Target]}
                                     : std::vector<PDeviceNode>{});
    Drain(Nodes);
    std::vector<std::map<C, int>> Before;
    for (size_t I = 0; I < Nodes.size(); ++I)
      Before.push_back(Asked(I));
    TChangedCells Model(W.Window.stMainViewModel);
    TChangedCells Shown(W.Window.stMainView->model());
    const auto AskedSince = [&](size_t I) {
      std::map<C, int> New = Asked(I);
      for (const auto &[Command, Count] : Before[I])
        if ((New[Command] -= Count) == 0)
          New.erase(Command);
      return New;
    };
    Case.Act(Nodes[Target]);
    // Once the device acted on has asked for everything, the handlers that
    // queued it have run; whatever else they queued is answered before
    // Drain's commands.
    ASSERT_TRUE(ServeUntil([&] {
      std::map<C, int> New = AskedSince(Target);
      return std::all_of(Case.Asked.begin(), Case.Asked.end(),
                         [&](const auto &Expected) { return New[Expected.first] >= Expected.second; });
    })) << Nodes[Target]->Device->LastError();
    Drain(Nodes);
    ASSERT_EQ(Nodes[Target]->Device->State(), dsReady) << Nodes[Target]->Device->LastError();

    const std::map<C, int> None;
    for (size_t I = 0; I < Nodes.size(); ++I)
      EXPECT_EQ(AskedSince(I), I == Target ? Case.Asked : None) << "device " << I;
    const int Row = W.Window.stMainViewModel->RowOf(Nodes[Target]);
    const int ShownRow = W.Window.NodeIndex(Nodes[Target]).row();
    EXPECT_FALSE(Model.Ranges.empty());
    for (const auto &Range : Model.Ranges)
      EXPECT_EQ(Range, (std::array<int, 4>{Row, Row, 0, DeviceColumnCount - 1}));
    for (const auto &Range : Shown.Ranges)
      EXPECT_EQ(Range, (std::array<int, 4>{ShownRow, ShownRow, 0, DeviceColumnCount - 1}));
  }
}
