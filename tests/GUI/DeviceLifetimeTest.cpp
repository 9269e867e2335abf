// A device's life against its own reply handlers: a device freed through
// TNodeDevice::Free while its handler runs a nested event loop (a modal
// box) stays until the handler has returned, then goes; freeing it any
// other way there ends the program with a message, never with a handler
// that goes on over a freed device. The same through the main window: a row
// removed while its version-mismatch box is open.
#include "GUI/MainWindow.h"

#include "LoopbackPeer.h"
#include "ModalAnswer.h"
#include "support/TempDir.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include "Common/Streaming.h"
#include "Common/Types.h"

namespace {

std::string SessionReply(const std::string &Version) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  Writer.WriteString("version", Version);
  Writer.WriteString("nodename", "node");
  Writer.OpenNode("settings");
  Writer.SetCommand(TXMLCommand::XmlSessionSetup);
  Writer.SetStatus(true);
  Writer.Finish();
  return Stream;
}

} // namespace

TEST(DeviceLifetime, FreedWhileItsHandlerRunsANestedLoopItGoesOnceTheHandlerReturns) {
  const std::string Session = SessionReply(GetAppVersion());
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
        const std::string Session = SessionReply(GetAppVersion());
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

// The window's row removed from the version-mismatch box that its reply
// handler shows: the box closes, the handler ends, then the device goes.
TEST(DeviceLifetime, ARowRemovedWhileItsHandlersBoxIsOpen) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  const std::string Session = SessionReply(GetAppVersion() + " other");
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
