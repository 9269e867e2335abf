// The device list without services: the rating, the cell texts, the star
// geometry, the row images and the order of the columns' keys.
#include "GUI/DeviceListModel.h"
#include "GUI/StarDelegate.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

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
  for (const TCase &C : Cases)
    EXPECT_EQ(CalcRating(C.Info), C.Rating) << C.Name;
}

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

  QImage Image(108, 17, QImage::Format_ARGB32_Premultiplied);
  Image.fill(Qt::white);
  {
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
  EXPECT_EQ(DeviceImageIndex(dsReady), tiPcOn);
  EXPECT_EQ(DeviceImageIndex(dsConnecting), tiHourglass);
  EXPECT_EQ(DeviceImageIndex(dsNotConnected), tiPcOff);
  EXPECT_EQ(DeviceImageIndex(dsVersionMismatch), tiPcOff);
  EXPECT_THROW(DeviceImageIndex(static_cast<TDeviceState>(9)), EAssertionFailed);
}
