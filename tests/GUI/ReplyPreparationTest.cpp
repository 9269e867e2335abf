// A command's reply preparation runs on the device's worker, before the
// handler and off the UI thread, and hands its results to the handler; its
// error is an error of the exchange.
#include "GUI/TreeData.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "LoopbackPeer.h"
#include "ModalAnswer.h"

#include "Common/Streaming.h"
#include "Common/SysUtils.h"

namespace {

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

bool OnUiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

} // namespace

TEST(ReplyPreparation, RunsOnTheWorkerBeforeTheHandlerAndItsErrorFailsTheExchange) {
  const std::string Reply = StatusReply();
  TLoopbackPeer Peer([&](const TPeerRequest &) { return HttpAnswer(200, "OK", Reply); });
  for (bool Fails : {false, true}) {
    SCOPED_TRACE(Fails ? "a preparation that fails" : "a preparation that ends");
    std::unique_ptr<TNodeDevice> Device = NewThread<TNodeDevice>(Peer.Host(), "");
    Device->SetState(dsReady);
    struct TShared {
      bool PreparedOnUiThread = true;
      std::string Note;
    };
    auto Shared = std::make_shared<TShared>();
    bool Handled = false;
    std::string NoteInHandler;
    Device->QueueCommand(
        TXMLCommand::XmlGetStatus, {}, {},
        [&, Shared](TNodeDevice &, TCommandReader &, const TNodeUserData &) {
          Handled = true;
          NoteInHandler = Shared->Note;
        },
        NoUserData,
        [Shared, Fails](TCommandReader &Reader) {
          Shared->PreparedOnUiThread = OnUiThread();
          Shared->Note = Reader.ReadString("note");
          if (Fails)
            throw EConvertError("bad rows");
        });
    if (Fails) {
      ASSERT_TRUE(ServeUntil([&] { return Device->State() == dsNotConnected; }));
      EXPECT_EQ(Device->LastError(), "bad rows");
      EXPECT_FALSE(Handled);
    } else {
      ASSERT_TRUE(ServeUntil([&] { return Handled; }));
      EXPECT_EQ(NoteInHandler, "prepared");
      EXPECT_EQ(Device->State(), dsReady);
    }
    EXPECT_FALSE(Shared->PreparedOnUiThread);
  }
}
