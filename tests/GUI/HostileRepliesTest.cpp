// The main window against a hostile "service" of the test's own on
// loopback: it answers the session set-up as a service would and then
// misbehaves. Texts it sends are shown cut, stripped and plain; numbers and
// states beyond what the console knows make the device not connected, as
// any malformed reply does, and leave it alone afterwards.
#include "GUI/MainWindow.h"

#include "GUI/ReplyValues.h"
#include "LoopbackPeer.h"
#include "MainWindowKit.h"
#include "ModalAnswer.h"

#include <QApplication>
#include <QLineSeries>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "support/CommandReplies.h"

namespace {

std::string Reply(TXMLCommand Command, bool Status, const std::string &Message,
                  const std::function<void(TCommandWriter &)> &Payload) {
  return CommandReply(Command, Payload, Status, Message);
}

bool Asks(const TPeerRequest &Request, TXMLCommand Command) {
  return Request.Body.find(std::string("<command>") + XMLCommandName(Command) + "<") !=
         std::string::npos;
}

// Characters that must never reach the screen as they are.
bool HoldsHiddenCharacters(const QString &Text) {
  for (QChar C : Text)
    if ((C.unicode() < 0x20 && C != u'\r' && C != u'\n') ||
        (C.unicode() >= 0x7F && C.unicode() <= 0x9F) || C.unicode() == 0x202E ||
        C.unicode() == 0x2066 || C.unicode() == 0x200F)
      return true;
  return false;
}

} // namespace

TEST(HostileReplies, VersionAndNameOfAnyLengthAreShownCutAndPlain) {
  const std::string Link = "<a href=\"http://203.0.113.9/\">Fix now</a>";
  const std::string Version = Link + "\u202E\u009B2J" + std::string(25 << 20, 'v');
  std::string Name = "evil\u2066name";
  for (int I = 0; I < 200000; ++I)
    Name += "\r\n";
  Name += "tail";
  const std::string Session = SessionSetupReply(Version, Name);
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Session); });
  TWindow W;
  struct {
    bool Seen = false;
    Qt::TextFormat Format = Qt::AutoText;
    QString Text;
  } Box;
  WhenModal<QMessageBox>([&Box](QMessageBox *Shown) {
    Box.Seen = true;
    Box.Format = Shown->textFormat();
    Box.Text = Shown->text();
    Shown->close();
  });
  QElapsedTimer Timer;
  Timer.start();
  PDeviceNode Node = W.Add(Peer.Host(), "");
  ASSERT_TRUE(W.WaitState(Node, dsVersionMismatch, 60000));
  ASSERT_TRUE(ServeUntil([&] { return Box.Seen; }, 60000));
  EXPECT_EQ(Box.Format, Qt::PlainText);
  EXPECT_LE(Box.Text.size(), static_cast<qsizetype>(BoxTextLength));
  EXPECT_TRUE(Box.Text.contains(QString::fromStdString(Link))) << "markup shown as text";
  EXPECT_FALSE(HoldsHiddenCharacters(Box.Text));
  EXPECT_TRUE(Box.Text.contains("The service version on evilname tail is <a href="))
      << Box.Text.left(300).toStdString();
}

// A name made of "line" and line separators, with invisible format
// characters after it, shows in the version box as the same name with
// spaces: one text, one height, not a line per separator.
TEST(HostileReplies, SeparatorsInANameDoNotGrowTheVersionBox) {
  std::string Separated, Spaced;
  for (int I = 0; I < 40; ++I) {
    Separated += "line\u2028";
    Spaced += "line ";
  }
  Separated += "\u2029\u200B\u2060\uFFF9\U000E0041";
  struct {
    std::string Name;
    QString Text;
    int Height = 0;
  } Boxes[] = {{Separated}, {Spaced}};
  for (auto &Box : Boxes) {
    const std::string Session = SessionSetupReply("0.0.1", Box.Name);
    TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Session); });
    TWindow W;
    bool Seen = false;
    WhenModal<QMessageBox>([&](QMessageBox *Shown) {
      Seen = true;
      Box.Text = Shown->text();
      Box.Height = Shown->height();
      Shown->close();
    });
    PDeviceNode Node = W.Add(Peer.Host(), "");
    ASSERT_TRUE(W.WaitState(Node, dsVersionMismatch, 60000));
    ASSERT_TRUE(ServeUntil([&] { return Seen; }, 60000));
  }
  EXPECT_TRUE(Boxes[0].Text.contains("line line line")) << Boxes[0].Text.toStdString();
  EXPECT_EQ(Boxes[0].Text.toStdString(), Boxes[1].Text.toStdString());
  EXPECT_EQ(Boxes[0].Height, Boxes[1].Height);
}

TEST(HostileReplies, FailedReplyMessageOfAnyLengthIsCutInTheList) {
  std::string Message = "denied\u202E";
  for (int I = 0; I < 200000; ++I)
    Message += "\r\nline " + std::to_string(I);
  const std::string Session = SessionSetupReply(GetAppVersion(), "node");
  const std::string Failed =
      Reply(TXMLCommand::XmlGetStatus, false, Message, [](TCommandWriter &) {});
  TLoopbackPeer Peer([&](const TPeerRequest &Request) {
    return HttpAnswer(200, "OK", Asks(Request, TXMLCommand::XmlSessionSetup) ? Session : Failed);
  });
  TWindow W;
  PDeviceNode Node = W.Add(Peer.Host(), "");
  ASSERT_TRUE(W.WaitState(Node, dsNotConnected));
  const QString Cell = QString::fromStdString(W.Window.GetCellText(Node, dcName));
  EXPECT_TRUE(Cell.startsWith("node: Not connected (denied: line 0: line 1")) << Cell.toStdString();
  EXPECT_LE(Cell.size(), static_cast<qsizetype>(CellTextLength + 40));
  EXPECT_FALSE(HoldsHiddenCharacters(Cell));
}

// A status of an unknown state, or a summary number beyond its field, is a
// bad reply: the device is not connected with the reason, and no status is
// asked for afterwards.
TEST(HostileReplies, UnknownStatesAndNumbersBeyondTheirFieldAreBadReplies) {
  struct {
    TXMLCommand Command;
    std::function<void(TCommandWriter &)> Payload;
    const char *Error;
  } Cases[] = {
      {TXMLCommand::XmlGetStatus,
       [](TCommandWriter &W) {
         TNodeScope Speed(W);
         W.OpenNode("speed");
         W.WriteInteger("state", 7);
         W.WriteInteger("next", 60);
       },
       "7 is not a known speed-test state"},
      {TXMLCommand::XmlGetPeriodInfo,
       [](TCommandWriter &W) {
         TNodeScope Ping(W);
         W.OpenNode("ping");
         W.WriteFloat("ping", 1E300);
       },
       "\"1e300\" is out of range for \"ping\""},
      {TXMLCommand::XmlGetPeriodInfo,
       [](TCommandWriter &W) {
         TNodeScope Speed(W);
         W.OpenNode("speed");
         W.WriteFloat("max-out", std::numeric_limits<double>::infinity());
       },
       "\"inf\" is out of range for \"max-out\""},
  };
  for (const auto &Case : Cases) {
    const std::string Session = SessionSetupReply(GetAppVersion(), "node");
    const std::string Bad = Reply(Case.Command, true, "", Case.Payload);
    const std::string Empty = Reply(TXMLCommand::XmlGetStatus, true, "", [](TCommandWriter &) {});
    TLoopbackPeer Peer([&](const TPeerRequest &Request) {
      return HttpAnswer(200, "OK",
                        Asks(Request, TXMLCommand::XmlSessionSetup) ? Session
                        : Asks(Request, Case.Command)              ? Bad
                                                                   : Empty);
    });
    TWindow W;
    PDeviceNode Node = W.Add(Peer.Host(), "");
    ASSERT_TRUE(W.WaitState(Node, dsNotConnected)) << Case.Error;
    EXPECT_EQ(Node->Device->LastError(), Case.Error);
    const int Requests = Peer.RequestCount();
    for (int Tick = 1; Tick < 10; ++Tick) { // not the tick that reconnects
      W.Window.FTimerCount = Tick;
      W.Window.Tick();
    }
    ServeUntil([] { return false; }, 200);
    EXPECT_EQ(Peer.RequestCount(), Requests) << Case.Error;
  }
}

// A reply within the size limit whose tree would take more memory than the
// client allows (tiny elements, 4 bytes a node) is refused with a clear
// error before it is built, and the window shows no made-up rows.
TEST(HostileReplies, ATreeBeyondItsMemoryBoundIsRefusedWithAClearError) {
  const std::string Session = SessionSetupReply(GetAppVersion(), "node");
  const std::string Status = Reply(TXMLCommand::XmlGetStatus, true, "", [](TCommandWriter &W) {
    TNodeScope Speed(W);
    W.OpenNode("speed");
    W.WriteInteger("state", 0);
    W.WriteInteger("next", 0);
  });
  std::string Tiny = "\xEF\xBB\xBF<root><speed>";
  Tiny.reserve(size_t{60} << 20);
  while (Tiny.size() < (size_t{60} << 20))
    Tiny += "<a/>";
  Tiny += "</speed><ping/><downtime/><command>XmlGetPeriodData</command><status><value>1"
          "</value><message/></status></root>";
  TLoopbackPeer Peer([&](const TPeerRequest &Request) {
    return HttpAnswer(200, "OK",
                      Asks(Request, TXMLCommand::XmlSessionSetup)    ? Session
                      : Asks(Request, TXMLCommand::XmlGetPeriodData) ? Tiny
                                                                     : Status);
  });
  TWindow W;
  PDeviceNode Node = W.Add(Peer.Host(), "");
  ASSERT_TRUE(W.WaitState(Node, dsReady));
  W.Window.SelectNodes({Node});
  ASSERT_TRUE(W.WaitState(Node, dsNotConnected, 60000));
  EXPECT_EQ(Node->Device->LastError(), "the document takes more than 256 mb once read");
  EXPECT_EQ(W.Window.srUpload->count(), 0);
}

// A reply beyond the size limit, announced or endless, ends the exchange
// with a clear error; the memory of a large reply is given back once it has
// been handled.
TEST(HostileReplies, RepliesBeyondTheSizeLimitEndTheExchangeAndLargeOnesAreGivenBack) {
  const std::string Session = SessionSetupReply(GetAppVersion(), "node");
  // A reply of 20 MB that is well-formed: one long message.
  const std::string Large = Reply(TXMLCommand::XmlGetStatus, true, std::string(20 << 20, 'm'),
                                  [](TCommandWriter &) {});
  const std::string Small = Reply(TXMLCommand::XmlGetStatus, true, "", [](TCommandWriter &) {});
  const std::string Chunk(64 << 10, 'x');
  struct {
    const char *Name;
    TPeerAnswer Answer;
  } Cases[] = {
      {"until the connection closes",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<root>", false, Chunk}},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
        "10000\r\n" + Chunk + "\r\n"}},
      {"announced", {"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", false, Chunk}},
  };
  for (const auto &Case : Cases) {
    TLoopbackPeer Peer([&](const TPeerRequest &Request) {
      if (Asks(Request, TXMLCommand::XmlSessionSetup))
        return HttpAnswer(200, "OK", Session);
      if (Asks(Request, TXMLCommand::XmlGetPeriodData))
        return Case.Answer;
      if (Asks(Request, TXMLCommand::XmlGetPeriodInfo))
        return HttpAnswer(200, "OK", Large);
      return HttpAnswer(200, "OK", Small);
    });
    std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
    const auto Connect = [&] {
      Device->QueueCommand(
          TXMLCommand::XmlSessionSetup, {}, {},
          [](TNodeDevice &D, TCommandReader &, const TNodeUserData &) { D.SetState(dsReady); },
          NoUserData);
      return ServeUntil([&] { return Device->State() == dsReady; });
    };
    ASSERT_TRUE(Connect()) << Case.Name;
    Device->QueueCommand(TXMLCommand::XmlGetPeriodData, {}, {}, TReplyHandler(), NoUserData);
    ASSERT_TRUE(ServeUntil([&] { return Device->State() == dsNotConnected; }, 60000)) << Case.Name;
    EXPECT_EQ(Device->LastError(), "the reply is larger than 64 mb") << Case.Name;

    // A large reply, then a small one: while the small one is handled, the
    // buffer holds no more than it.
    ASSERT_TRUE(Connect()) << Case.Name;
    size_t LargeCapacity = 0, Capacity = 0;
    bool Done = false;
    Device->QueueCommand(
        TXMLCommand::XmlGetPeriodInfo, {}, {},
        [&](TNodeDevice &D, TCommandReader &, const TNodeUserData &) {
          LargeCapacity = D.HttpClient().Response().capacity();
        },
        NoUserData);
    Device->QueueCommand(
        TXMLCommand::XmlGetStatus, {}, {},
        [&](TNodeDevice &D, TCommandReader &, const TNodeUserData &) {
          Capacity = D.HttpClient().Response().capacity();
          Done = true;
        },
        NoUserData);
    ASSERT_TRUE(ServeUntil([&] { return Done; }, 30000)) << Case.Name;
    EXPECT_GE(LargeCapacity, size_t{20} << 20);
    EXPECT_LT(Capacity, size_t{64} << 10) << Case.Name;
  }
}
