// A device's life against its own reply handlers: a device freed through
// TNodeDevice::Free while its handler runs a nested event loop (a modal
// box) stays until the handler has returned, then goes; freeing it any
// other way there ends the program with a message, never with a handler
// that goes on over a freed device. The same through the main window: a row
// removed while its version-mismatch box is open. A device freed while its
// worker reads a large reply stops the read at the next row.
#include "GUI/MainWindow.h"

#include "LoopbackPeer.h"
#include "ModalAnswer.h"
#include "support/TempDir.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "support/CommandReplies.h"

TEST(DeviceLifetime, FreedWhileItsHandlerRunsANestedLoopItGoesOnceTheHandlerReturns) {
  const std::string Session = SessionSetupReply(GetAppVersion(), "node");
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Session); });
  std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
  int Changes = 0;
  Device->SetOnChange([&](TNodeDevice &) { ++Changes; });
  bool HandlerEnded = false;
  bool InHandlerInTheLoop = false;
  std::string NameAfterTheLoop;
  Device->QueueCommand(
      TXMLCommand::XmlSessionSetup, {}, {},
      [&](TNodeDevice &D, TCommandReader &Reader, const TNodeUserData &) {
        D.SetName(Reader.ReadString("nodename"));
        QEventLoop Loop;
        QTimer::singleShot(0, [&] {
          InHandlerInTheLoop = Device->InHandler();
          TNodeDevice::Free(std::move(Device)); // as a removed row does
          Loop.quit();
        });
        Loop.exec();
        NameAfterTheLoop = D.Name(); // still there
        HandlerEnded = true;
      },
      NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return HandlerEnded; }));
  EXPECT_TRUE(InHandlerInTheLoop);
  EXPECT_EQ(NameAfterTheLoop, "node");
  EXPECT_EQ(Changes, 0) << "a freed device notifies nobody";
  // Then it goes: its worker ends and its connection closes.
  EXPECT_TRUE(ServeUntil([&] { return Peer.ClosedByClient() == 1; }));
}

TEST(DeviceLifetime, FreeingADeviceOtherwiseInsideItsOwnHandlerEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const std::string Session = SessionSetupReply(GetAppVersion(), "node");
        TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Session); });
        std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
        Device->QueueCommand(
            TXMLCommand::XmlSessionSetup, {}, {},
            [&](TNodeDevice &, TCommandReader &, const TNodeUserData &) { Device.reset(); },
            NoUserData);
        ServeUntil([] { return false; }, 15000);
      },
      "A device is being freed inside its own reply handler");
}

// A device freed while its worker reads a large reply row by row: the read
// stops at the next row (the removal does not wait for the rest of the
// list), and no handler runs.
TEST(DeviceLifetime, FreedWhileItsWorkerReadsAReplyTheReadStopsAtTheNextRow) {
  std::string Rows = "\xEF\xBB\xBF<root><speed>";
  for (int I = 0; I < 100000; ++I)
    Rows += "<i><n>1</n></i>";
  Rows += "</speed><command>XmlGetPeriodData</command><status><value>1</value><message/>"
          "</status></root>";
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Rows); });
  std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
  Device->SetState(dsReady);
  const TGUIHttpClient &Client = Device->HttpClient();
  std::atomic<bool> Reading{false};
  int Visited = 0;           // the worker's until it has been joined
  std::string Ended;         // likewise
  bool Handled = false;
  Device->QueueCommand(
      TXMLCommand::XmlGetPeriodData, {}, {},
      [&](TNodeDevice &, TCommandReader &, const TNodeUserData &) { Handled = true; },
      NoUserData,
      [&](TCommandReader &Reader) {
        try {
          TNodeScope List(Reader);
          Reader.OpenNode("speed");
          Reader.ForEachChild([&] {
            if (++Visited > 1)
              return;
            // The first row waits until the removal has begun.
            Reading = true;
            for (int Wait = 0; Wait < 30000 && !Client.Aborted(); ++Wait)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
          Ended = "every row read";
        } catch (const EAbort &E) {
          Ended = E.Message();
          throw;
        }
      });
  ASSERT_TRUE(ServeUntil([&] { return Reading.load(); }, 30000));
  Device.reset(); // as a removed row does; joins the worker
  EXPECT_EQ(Ended, "Operation aborted");
  EXPECT_EQ(Visited, 1);
  EXPECT_FALSE(Handled);
}

// The window's row removed from the version-mismatch box that its reply
// handler shows: the box closes, the handler ends, then the device goes.
TEST(DeviceLifetime, ARowRemovedWhileItsHandlersBoxIsOpen) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  const std::string Session = SessionSetupReply(GetAppVersion() + " other", "node");
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Session); });
  TfmTarvole Window(nullptr, false);
  Window.show();
  PDeviceNode Node = Window.AddDeviceNode(Peer.Host(), "", "");
  bool Removed = false;
  WhenModal<QMessageBox>([&](QMessageBox *Box) {
    Window.stMainViewModel->Remove(Node);
    Removed = true;
    Box->close();
  });
  Window.ConnectDevice(Node);
  ASSERT_TRUE(ServeUntil([&] { return Removed; }));
  EXPECT_EQ(Window.stMainViewModel->rowCount(), 0);
  EXPECT_TRUE(ServeUntil([&] { return Peer.ClosedByClient() == 1; }));
}
