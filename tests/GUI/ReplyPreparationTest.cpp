// A command's reply preparation runs on the device's worker, before the
// handler and off the UI thread, and hands its results to the handler (the
// reply itself is released before the handler runs); its error is an error
// of the exchange. The window takes a data reply's
// prepared rows in steps, between which its events run: a clear of the
// detail then supersedes the rest.
#include "GUI/MainWindow.h"
#include "GUI/TreeData.h"

#include <QLineSeries>
#include <QSettings>
#include <QTimer>

#include "support/TempDir.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "LoopbackPeer.h"
#include "ModalAnswer.h"

#include "Common/SysUtils.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"

namespace {

// Builds a successful status reply whose one extra field, "note", lets both the preparation and
// the handler show what they could read from it.
std::string StatusReply() {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  Writer.WriteString("note", "prepared");
  Writer.SetCommand(TXMLCommand::XmlGetStatus);
  Writer.SetStatus(true);
  Writer.Finish();
  return Stream;
}

// The application object's thread is the UI thread, so this tells whether the preparation ran on
// the device's worker.
bool OnUiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

} // namespace

TEST(ReplyPreparation, RunsOnTheWorkerBeforeTheHandlerAndItsErrorFailsTheExchange) {
  const std::string Reply = StatusReply();
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Reply); });
  // The same exchange runs twice: once with a preparation that ends normally, once with one that
  // throws after reading.
  for (bool Fails : {false, true}) {
    SCOPED_TRACE(Fails ? "a preparation that fails" : "a preparation that ends");
    std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
    Device->SetState(dsReady);
    // Shared through a shared_ptr because the preparation writes it on the worker;
    // PreparedOnUiThread starts true, so a preparation that never ran fails the last check too.
    struct TShared {
      bool PreparedOnUiThread = true;
      std::string Note;
    };
    auto Shared = std::make_shared<TShared>();
    bool Handled = false;
    std::string NoteInHandler;
    // Starts non-empty, so the later empty result shows that ReadString ran in the handler and
    // found nothing.
    std::string NoteInReader = "not read";
    Device->QueueCommand(
        TXMLCommand::XmlGetStatus, {}, {},
        [&, Shared](TNodeDevice &, TCommandReader &Reader, const TNodeUserData &) {
          Handled = true;
          NoteInHandler = Shared->Note;
          NoteInReader = Reader.ReadString("note");
        },
        NoUserData,
        [Shared, Fails](TCommandReader &Reader) {
          Shared->PreparedOnUiThread = OnUiThread();
          Shared->Note = Reader.ReadString("note");
          // The thrown message becomes the device's LastError, and the device drops to
          // dsNotConnected without running the handler.
          if (Fails)
            throw EConvertError("bad rows");
        });
    if (Fails) {
      // The handler never runs on this path, so the wait is on the device's state rather than on
      // Handled.
      ASSERT_TRUE(ServeUntil([&] { return Device->State() == dsNotConnected; }));
      EXPECT_EQ(Device->LastError(), "bad rows");
      EXPECT_FALSE(Handled);
    } else {
      ASSERT_TRUE(ServeUntil([&] { return Handled; }));
      EXPECT_EQ(NoteInHandler, "prepared");
      // The reply went before the hand-over: what the handler needs, the
      // preparation passed.
      EXPECT_EQ(NoteInReader, "");
      // A preparation that ends normally leaves the device ready for further commands.
      EXPECT_EQ(Device->State(), dsReady);
    }
    // Checked on both paths: even a preparation that throws ran off the UI thread.
    EXPECT_FALSE(Shared->PreparedOnUiThread);
  }
}

TEST(ReplyPreparation, AClearBetweenTheWindowsStepsSupersedesTheRestOfTheReply) {
  TTempDir Dir;
  // Sends the window's saved settings into the temporary directory for this test.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  std::string Stream;
  {
    TCommandWriter Writer(Stream);
    Writer.NewDocument();
    // One item row in each of the three lists, so a reply taken in full yields exactly one row per
    // series and per dictionary.
    for (const char *List : {"speed", "ping", "downtime"}) {
      TNodeScope Scope(Writer);
      Writer.OpenNode(List);
      TNodeScope Row(Writer);
      Writer.OpenNode("item");
      Writer.WriteDate("day", EncodeDate(2026, 3, 1));
      Writer.WriteDateTime("ts", EncodeDate(2026, 3, 1));
      Writer.WriteInteger("duration", 60);
      Writer.WriteInteger("ping-count", 10);
    }
    Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
    Writer.SetStatus(true);
    Writer.Finish();
  }
  TfmTarvole Window(nullptr, false);
  PDeviceNode Node = Window.AddDeviceNode("127.0.0.1:9", "", "");
  for (bool Cleared : {false, true}) {
    SCOPED_TRACE(Cleared ? "cleared between the steps" : "left alone");
    // Clears the detail first, so each pass starts from empty series and dictionaries.
    Window.stMainViewChange();
    TCommandReader Reader(Stream);
    Reader.Load();
    if (Cleared) {
      // A zero-delay timer fires only once the window runs its events between steps, so the clear
      // lands partway through the reply and the handler ends in the silent EAbort.
      QTimer::singleShot(0, &Window, [&] { Window.stMainViewChange(); });
      EXPECT_THROW(Window.OnPeriodDataReceived(Window.GetNodeDevice(Node), Reader,
                                               TNodeUserData::Create(Node, udkPointer)),
                   EAbort);
    } else {
      Window.OnPeriodDataReceived(Window.GetNodeDevice(Node), Reader,
                                  TNodeUserData::Create(Node, udkPointer));
    }
    // Left alone, one row each from the single item per list; cleared, the clear superseded the
    // rest, leaving zero.
    const size_t Rows = Cleared ? 0 : 1;
    EXPECT_EQ(static_cast<size_t>(Window.srUpload->count()), Rows);
    EXPECT_EQ(static_cast<size_t>(Window.srJitter->count()), Rows);
    EXPECT_EQ(Window.FSpeedDict.size(), Rows);
    EXPECT_EQ(Window.FPingDict.size(), Rows);
    EXPECT_EQ(Window.FDownDict.size(), Rows);
  }
}
