// The device list without services: the rating, the cell texts, the star
// geometry, the row images, the tooltips and the order of the columns' keys.
#include "GUI/DeviceListModel.h"
#include "GUI/StarDelegate.h"

#include "ModalAnswer.h"

#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace {

// Builds a period summary from the given figures, with loss and downtime 0 unless given, so that
// each rating case can change one figure and leave the rest zero.
TPeriodInfo Info(double Ping, double Jitter, int64_t Upload, int64_t Download, double Loss = 0,
                 int32_t Downtime = 0) {
  TPeriodInfo I;
  I.Ping = Ping;
  I.Jitter = Jitter;
  I.Upload = Upload;
  I.Download = Download;
  I.Loss = Loss;
  I.Downtime = Downtime;
  return I;
}

} // namespace

TEST(DeviceListTest, RatingTable) {
  struct TCase {
    const char *Name;
    TPeriodInfo Info;
    int Rating;
  };
  const TCase Cases[] = {
      {"no summary", Info(0, 0, 0, 0), 5},
      {"upload 0.5 Mbit/s rounds to 0", Info(0, 0, 62500, 0), 1},
      {"upload 1.5 Mbit/s rounds to 2", Info(0, 0, 187500, 0), 2},
      {"upload 2.5 rounds to 2 (even)", Info(0, 0, 312500, 0), 2},
      {"download 99.5 rounds to 100", Info(0, 0, 0, 12437500), 5},
      {"download 99.4", Info(0, 0, 0, 12425000), 4},
      {"download 4 Mbit/s", Info(0, 0, 0, 500000), 1},
      {"ping 150.5 rounds to 150", Info(150.5, 0, 0, 0), 2},
      {"ping 150.6", Info(150.6, 0, 0, 0), 1},
      {"ping 19.5 rounds to 20", Info(19.5, 0, 0, 0), 4},
      {"ping negative", Info(-1, 0, 0, 0), 1},
      {"jitter 9.5 rounds to 10", Info(0, 9.5, 0, 0), 4},
      {"jitter 50", Info(0, 50, 0, 0), 1},
      {"loss 0.0001", Info(0, 0, 0, 0, 0.0001), 5},
      {"loss 0.00011", Info(0, 0, 0, 0, 0.00011), 4},
      {"loss 0.011", Info(0, 0, 0, 0, 0.011), 1},
      {"downtime 31 s in one day", Info(0, 0, 0, 0, 0, 31), 4},
      {"downtime 3601 s", Info(0, 0, 0, 0, 0, 3601), 1},
  };
  // The case name goes into the failure message, so a mismatch names the row of the table that
  // failed.
  for (const TCase &C : Cases)
    EXPECT_EQ(CalcRating(C.Info), C.Rating) << C.Name;
}

// The seconds to the next test round up to whole minutes: 61 s gives 2m and 60 s gives 1m. An
// upload with 0 seconds gives no text, and so does a state outside the known ones, such as 7.
TEST(DeviceListTest, StatusTexts) {
  EXPECT_EQ(DeviceStatusText(tsIdle, 61), "Next test: 2m");
  EXPECT_EQ(DeviceStatusText(tsIdle, 60), "Next test: 1m");
  EXPECT_EQ(DeviceStatusText(tsUpload, 0), "");
  EXPECT_EQ(DeviceStatusText(tsUpload, 5), "Uploading...");
  EXPECT_EQ(DeviceStatusText(tsDownload, 5), "Downloading...");
  EXPECT_EQ(DeviceStatusText(7, 5), "");
}

TEST(DeviceListTest, StarGeometry) {
  // 108 x 17: shrunk to 100 x 9, star size 12, three stars at 0, 12, 24.
  const TPeriodInfo I = Info(60, 0, 5000000, 5000000); // ping 60 ms scores 3
  // Each inset is half the shrink: (108 - 100) / 2 = 4 across and (17 - 9) / 2 = 4 down. So the
  // stars start at x 4, 16 and 28, each 12 wide, and at y 4, 9 high.
  const std::vector<QRect> Rects = StarRects(QRect(0, 0, 108, 17), I);
  ASSERT_EQ(Rects.size(), 3u);
  for (int K = 0; K < 3; ++K) {
    EXPECT_EQ(Rects[K].left(), 4 + 12 * K);
    EXPECT_EQ(Rects[K].width(), 12);
    EXPECT_EQ(Rects[K].top(), 4);
    EXPECT_EQ(Rects[K].height(), 9);
  }
  // Without a ping summary nothing is painted.
  EXPECT_TRUE(StarRects(QRect(0, 0, 108, 17), Info(0, 0, 5000000, 5000000)).empty());

  // The image starts white, so any pixel that is not white counts as painted. The first star must
  // ink 4 to 16 and the third 28 to 40. Nothing may be inked from 41 on, so a fourth star or a
  // star that runs wide fails.
  QImage Image(108, 17, QImage::Format_ARGB32_Premultiplied);
  Image.fill(Qt::white);
  {
    // The painter lives in its own scope so that painting ends before the image's pixels are read.
    QPainter P(&Image);
    TStarDelegate::PaintStars(P, QRect(0, 0, 108, 17), I);
  }
  auto Painted = [&](int X0, int X1) {
    for (int X = X0; X < X1; ++X)
      for (int Y = 0; Y < 17; ++Y)
        if (Image.pixel(X, Y) != qRgb(255, 255, 255))
          return true;
    return false;
  };
  EXPECT_TRUE(Painted(4, 16));
  EXPECT_TRUE(Painted(28, 40));
  EXPECT_FALSE(Painted(41, 108));
}

TEST(DeviceListTest, RowImages) {
  // Version mismatch shares the image of a device that is not connected. A state outside the enum
  // throws EAssertionFailed instead of mapping to some image.
  EXPECT_EQ(DeviceImageIndex(dsReady), tiPcOn);
  EXPECT_EQ(DeviceImageIndex(dsConnecting), tiHourglass);
  EXPECT_EQ(DeviceImageIndex(dsNotConnected), tiPcOff);
  EXPECT_EQ(DeviceImageIndex(dsVersionMismatch), tiPcOff);
  EXPECT_THROW(DeviceImageIndex(static_cast<TDeviceState>(9)), EAssertionFailed);
}

namespace {

// A row whose device was never connected (it would be refused at once).
std::unique_ptr<TDeviceNodeData> OfflineRow(const std::string &Host = "127.0.0.1:1") {
  auto Row = std::make_unique<TDeviceNodeData>();
  Row->Device = NewThread<TNodeDevice>(Host, "");
  return Row;
}

// Reads the tooltip role of one cell through the model's index, as a view asks for it.
QString ToolTip(const TDeviceListModel &Model, int Row, int Column) {
  return Model.index(Row, Column).data(Qt::ToolTipRole).toString();
}

} // namespace

TEST(DeviceListTest, EveryCellOfARowTipsItsWholeNameAndState) {
  TDeviceListModel Model;
  PDeviceNode Row = Model.Append(OfflineRow("beta-home-office-router:8703"));
  TNodeDevice &Device = *Row->Device;
  struct TCase {
    TDeviceState State;
    const char *Nick;
    const char *ToolTip;
  };
  // Every column gives the same tip. Its first line is the nick when one is set, otherwise the
  // host. Its second line is the state; when not connected, the last error follows in parentheses,
  // and that error is none before any attempt.
  const TCase Cases[] = {
      {dsNotConnected, "", "beta-home-office-router:8703\nNot connected (none)"},
      {dsConnecting, "", "beta-home-office-router:8703\nConnecting..."},
      {dsVersionMismatch, "", "beta-home-office-router:8703\nVersion mismatch"},
      {dsReady, "", "beta-home-office-router:8703\nConnected"},
      {dsReady, "Upstairs office line", "Upstairs office line\nConnected"},
  };
  for (const TCase &C : Cases) {
    Device.SetState(C.State);
    Device.SetNick(C.Nick);
    for (int Column = 0; Column < DeviceColumnCount; ++Column)
      EXPECT_EQ(ToolTip(Model, 0, Column).toStdString(), C.ToolTip) << "column " << Column;
  }

  // A refused connection: the error the name cell cuts off is in the tip.
  Device.SetState(dsConnecting);
  // An empty handler is enough here, because the command serves only to make the device connect.
  // The wait ends when that attempt fails and the state goes back to not connected.
  Device.QueueCommand(TXMLCommand::XmlSessionSetup, {}, {}, TReplyHandler(), NoUserData);
  ASSERT_TRUE(ServeUntil([&] { return Device.State() == dsNotConnected; }));
  ASSERT_NE(Device.LastError(), "none");
  const QString Tip = ToolTip(Model, 0, dcStatus);
  EXPECT_EQ(Tip.toStdString(),
            "beta-home-office-router:8703\nNot connected (" + Device.LastError() + ")");
  // The state line of the tip must equal the name cell's text after its first 30 characters. The
  // tip must also read as plain text, so the error it carries is never taken for markup.
  EXPECT_EQ(Tip.section('\n', 1).toStdString(), DeviceCellText(*Row, dcName).substr(30));
  EXPECT_FALSE(Qt::mightBeRichText(Tip));
}

// A device found by a search also tips its host and the address it is
// reached at when that name does not resolve, with the host's port where
// it names one other than the service's; in every state. The devices are
// never connected.
TEST(DeviceListTest, AFoundDeviceTipsItsHostAndAddress) {
  struct TCase {
    const char *Host;
    const char *Address;
    const char *Line;
  };
  // The address line adds the host's port only where it differs from 8703, and an IPv6 address is
  // put in brackets before that port.
  const TCase Cases[] = {
      {"kitchen-desktop", "127.0.0.20", "kitchen-desktop at 127.0.0.20"},
      {"kitchen-desktop:8703", "127.0.0.20", "kitchen-desktop:8703 at 127.0.0.20"},
      {"kitchen-desktop:9000", "127.0.0.20", "kitchen-desktop:9000 at 127.0.0.20:9000"},
      {"kitchen-desktop:9000", "::1", "kitchen-desktop:9000 at [::1]:9000"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Line);
    // A new model for each case keeps each device in row 0.
    TDeviceListModel Model;
    auto Row = std::make_unique<TDeviceNodeData>();
    Row->Device = NewThread<TNodeDevice>(C.Host, "", C.Address);
    TNodeDevice &Device = *Model.Append(std::move(Row))->Device;
    EXPECT_EQ(ToolTip(Model, 0, dcName).toStdString(),
              std::string(C.Host) + "\nNot connected (none)\n" + C.Line);
    // Once the device is ready and has a nick, the first line turns to the nick and the address
    // line stays; this is checked on the rating column to show that every column carries it.
    Device.SetState(dsReady);
    Device.SetNick("Kitchen");
    EXPECT_EQ(ToolTip(Model, 0, dcRating).toStdString(),
              std::string("Kitchen\nConnected\n") + C.Line);
  }
}

TEST(DeviceListTest, OnlyAReadyDeviceShowsItsSpeedTestState) {
  TDeviceListModel Model;
  PDeviceNode Row = Model.Append(OfflineRow());
  TNodeDevice &Device = *Row->Device;
  // The last status a service sent before it stopped: a download running.
  Device.SetTestState(tsDownload);
  Device.SetNextTest(300);
  // The device keeps its test state as download with the next test in 300 s, but only dsReady
  // shows it; every other state blanks the status cell.
  const std::pair<TDeviceState, const char *> Cases[] = {
      {dsReady, "Downloading..."},
      {dsNotConnected, ""},
      {dsConnecting, ""},
      {dsVersionMismatch, ""},
  };
  for (const auto &[State, Text] : Cases) {
    Device.SetState(State);
    EXPECT_EQ(Model.index(0, dcStatus).data().toString().toStdString(), Text) << State;
  }
  // Idle with 300 s to go would read Next test: 5m for a ready device, yet a device that is not
  // connected still shows nothing.
  Device.SetState(dsNotConnected);
  Device.SetTestState(tsIdle);
  EXPECT_EQ(DeviceCellText(*Row, dcStatus), "");
}

TEST(DeviceListTest, UploadAndDownloadHeadersSayWhatTheirFigureIs) {
  TDeviceListModel Model;
  // The header captions follow DeviceColumnCaptions in column order.
  for (int Column = 0; Column < DeviceColumnCount; ++Column)
    EXPECT_EQ(Model.headerData(Column, Qt::Horizontal).toString().toStdString(),
              DeviceColumnCaptions[Column]);
  EXPECT_EQ(Model.headerData(dcUpload, Qt::Horizontal).toString(), "Upload");
  EXPECT_EQ(Model.headerData(dcDownload, Qt::Horizontal).toString(), "Download");
  // Only upload and download carry a header tip that explains their figure; ping's tip role gives
  // an invalid QVariant.
  for (const auto &[Column, Direction] :
       {std::pair{dcUpload, "upload"}, std::pair{dcDownload, "download"}}) {
    const QString Tip = Model.headerData(Column, Qt::Horizontal, Qt::ToolTipRole).toString();
    EXPECT_TRUE(Tip.contains("average over the period's speed tests of each test's best second"))
        << Tip.toStdString();
    EXPECT_TRUE(Tip.contains(Direction)) << Tip.toStdString();
  }
  EXPECT_FALSE(Model.headerData(dcPing, Qt::Horizontal, Qt::ToolTipRole).isValid());
}
