// The speed and ping charts: the axis and marker rules, labels and hints,
// panning within the data, pages of points and the no-data text.
#include "GUI/Charts.h"

#include "GUI/ColorRef.h"
#include "GUI/MainWindow.h"
#include "GUI/RegionalText.h"

#include <QApplication>
#include <QGraphicsTextItem>
#include <QSettings>
#include <QCategoryAxis>
#include <QDateTimeAxis>
#include <QImage>
#include <QLineSeries>
#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

// A shown chart view of a fixed size, laid out.
class TShownChart {
public:
  explicit TShownChart(TChartKind Kind) : View(Kind) {
    View.resize(800, 400);
    View.ApplyColors(RgbToColorRef(0x000000), RgbToColorRef(0xAAAAAA), RgbToColorRef(0xFFF600),
                     RgbToColorRef(0xFF6F00));
    View.show();
    QApplication::processEvents();
  }
  // Lays the chart out again after its data or axes changed.
  void Settle() {
    View.chart()->resize(View.size());
    QApplication::processEvents();
  }
  // The view position of a point of Series.
  QPoint ViewPos(const QPointF &Value, QLineSeries *Series) {
    const QPointF InChart = View.chart()->mapToPosition(Value, Series);
    return View.mapFromScene(View.chart()->mapToScene(InChart));
  }
  TChartView View;
};

std::vector<TSpeedItem> SpeedRows(int Count, TDateTime First, int64_t Max) {
  std::vector<TSpeedItem> Rows;
  for (int I = 0; I < Count; ++I) {
    TSpeedItem Item;
    Item.FTimeStamp = First + I / 24.0;
    Item.FMaxOut = Max - I;
    Item.FMaxIn = Max / 2;
    Rows.push_back(Item);
  }
  return Rows;
}

QDateTime PointTime(const QLineSeries &Series, int Index) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Series.at(Index).x()));
}

// Drags the view's viewport with the left button from X to X + Dx in
// one-pixel moves, at the plot's middle height.
void Drag(TChartView &View, int X, int Dx) {
  const int Y = View.height() / 2;
  const auto Send = [&](QEvent::Type Type, int At, Qt::MouseButton Button,
                        Qt::MouseButtons Buttons) {
    const QPointF Local(At, Y);
    QMouseEvent Event(Type, Local, View.viewport()->mapToGlobal(Local), Button, Buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(View.viewport(), &Event);
  };
  Send(QEvent::MouseButtonPress, X, Qt::LeftButton, Qt::LeftButton);
  const int Sign = Dx < 0 ? -1 : 1;
  for (int I = 1; I <= Dx * Sign; ++I)
    Send(QEvent::MouseMove, X + I * Sign, Qt::NoButton, Qt::LeftButton);
  Send(QEvent::MouseButtonRelease, X + Dx, Qt::LeftButton, Qt::NoButton);
}

} // namespace

TEST(ChartsTest, AxisMaximumAndMarkerSizeRules) {
  const std::pair<int64_t, int64_t> Maxima[] = {
      {0, 0},       {7, 7},         {10, 10},         {11, 20},
      {95, 100},    {101, 200},     {1234, 2000},     {12500000, 20000000},
      {1000, 1000}, {999999, 1000000}};
  for (const auto &[M, Expected] : Maxima)
    EXPECT_EQ(RoundUpAxisMax(M), Expected) << M;
  const std::pair<int, int> Sizes[] = {{0, 8},   {100, 8}, {101, 6},  {500, 6},
                                       {501, 4}, {1000, 4}, {1001, 2}, {17520, 2}};
  for (const auto &[Count, Size] : Sizes)
    EXPECT_EQ(AdjustPointerSize(Count), Size) << Count;
}

TEST(ChartsTest, LabelsAndHints) {
  EXPECT_EQ(ChartAxisLabel(ckSpeed, 0), "");
  EXPECT_EQ(ChartAxisLabel(ckSpeed, 20000000), "160 Mbit");
  EXPECT_EQ(ChartAxisLabel(ckPing, -1), "");
  EXPECT_EQ(ChartAxisLabel(ckPing, 0), "0");
  EXPECT_EQ(ChartAxisLabel(ckPing, 250), "250");
  const TDateTime At = EncodeDateTime(2024, 3, 10, 14, 0, 0);
  EXPECT_EQ(ChartHintText(ckPing, "Ping", 23.4, At),
            QStringLiteral("Ping: 24ms\n") + FormatShortDateTime(At));
  EXPECT_EQ(ChartHintText(ckSpeed, "Upload", 1000.2, At),
            QStringLiteral("Upload: 8.01 Kbit\n") + FormatShortDateTime(At));
}

// 12,345,678 bytes per second sets 20,000,000 (160 Mbit); a slower device
// later keeps it. The ping axis hides its -1 before the first data.
TEST(ChartsTest, LeftAxisIsNeverLowered) {
  TChartView Speed(ckSpeed);
  TSpeedDict Dict;
  AddSpeedItems(SpeedRows(3, EncodeDate(2024, 3, 10), 12345678), *Speed.FirstSeries(),
                *Speed.SecondSeries(), Dict);
  Speed.AdjustLeftAxis(*Speed.FirstSeries());
  Speed.AdjustLeftAxis(*Speed.SecondSeries());
  EXPECT_EQ(Speed.LeftAxisMax(), 20000000);
  EXPECT_EQ(Speed.LeftAxis()->min(), 0);
  EXPECT_TRUE(Speed.LeftAxis()->categoriesLabels().contains("160 Mbit"));
  Speed.Clear();
  Dict.clear();
  AddSpeedItems(SpeedRows(3, EncodeDate(2024, 3, 11), 1000000), *Speed.FirstSeries(),
                *Speed.SecondSeries(), Dict);
  Speed.AdjustLeftAxis(*Speed.FirstSeries());
  EXPECT_EQ(Speed.LeftAxisMax(), 20000000);

  TChartView Ping(ckPing);
  EXPECT_EQ(Ping.LeftAxis()->min(), -1);
  const QStringList Labels = Ping.LeftAxis()->categoriesLabels();
  ASSERT_GE(Labels.size(), 2);
  EXPECT_EQ(Labels[0].trimmed(), ""); // -1
  EXPECT_EQ(Labels[1], "0");
  Ping.AdjustLeftAxis(*Ping.FirstSeries()); // an empty series: 0 to 0 at least
  EXPECT_EQ(Ping.LeftAxis()->min(), 0);
}

// Points stand in time order whatever order they came in, each dictionary
// key being its item's point index; a second batch merges in.
TEST(ChartsTest, SeriesStaySortedAndKeysFollowThePoints) {
  TChartView Ping(ckPing);
  TPingDict Dict;
  std::vector<TPingItem> Rows;
  for (int Hour : {5, 1, 3}) {
    TPingItem Item;
    Item.FDay = EncodeDate(2024, 3, 10);
    Item.FHour = Hour;
    Item.FPingTotal = Hour * 10;
    Item.FPingCount = 1;
    Rows.push_back(Item);
  }
  AddPingItems(Rows, *Ping.FirstSeries(), *Ping.SecondSeries(), Dict);
  Rows.resize(1);
  Rows[0].FHour = 2;
  Rows[0].FPingTotal = 20;
  AddPingItems(Rows, *Ping.FirstSeries(), *Ping.SecondSeries(), Dict);
  ASSERT_EQ(Ping.FirstSeries()->count(), 4);
  ASSERT_EQ(Dict.size(), 4u);
  for (int I = 0; I < 4; ++I) {
    const TPingItem &Item = *Dict.at(I);
    EXPECT_EQ(Ping.FirstSeries()->at(I).x(), ToChartTime(Item.GetTimeStamp()));
    EXPECT_EQ(Ping.FirstSeries()->at(I).y(), Item.GetMeanPing());
    EXPECT_EQ(Ping.SecondSeries()->at(I).x(), Ping.FirstSeries()->at(I).x());
  }
  EXPECT_EQ(Dict.at(0)->FHour, 1);
  EXPECT_EQ(Dict.at(1)->FHour, 2);
  EXPECT_EQ(Dict.at(3)->FHour, 5);
}

// A hint over a marker, none over the line between two markers.
TEST(ChartsTest, HintsOnlyOverMarkers) {
  TShownChart Chart(ckPing);
  TPingDict Dict;
  std::vector<TPingItem> Rows(2);
  for (int I = 0; I < 2; ++I) {
    Rows[I].FDay = EncodeDate(2024, 3, 10);
    Rows[I].FHour = 14 + I * 4;
    Rows[I].FPingTotal = I == 0 ? 234 : 100;
    Rows[I].FPingCount = 10;
  }
  AddPingItems(Rows, *Chart.View.FirstSeries(), *Chart.View.SecondSeries(), Dict);
  Chart.View.AdjustLeftAxis(*Chart.View.FirstSeries());
  TChartView::AdjustPointerSize(*Chart.View.FirstSeries());
  Chart.View.ShowFirstPage();
  Chart.Settle();
  QLineSeries *Series = Chart.View.FirstSeries();
  const QPoint First = Chart.ViewPos(Series->at(0), Series);
  EXPECT_EQ(Chart.View.HintAt(First),
            QStringLiteral("Ping: 24ms\n") + FormatShortDateTime(Dict.at(0)->GetTimeStamp()));
  const QPoint Middle = Chart.ViewPos(
      QPointF((Series->at(0).x() + Series->at(1).x()) / 2, (Series->at(0).y() + Series->at(1).y()) / 2),
      Series);
  EXPECT_EQ(Chart.View.HintAt(Middle), "");
}

// Pages of 288 points; panning only within the data.
TEST(ChartsTest, PagesAndPanningLimit) {
  TShownChart Chart(ckSpeed);
  TSpeedDict Dict;
  // Ten points, 1 to 10 January: all in view, so no drag may move it.
  std::vector<TSpeedItem> Ten;
  for (int Day = 1; Day <= 10; ++Day) {
    TSpeedItem Item;
    Item.FTimeStamp = EncodeDate(2024, 1, Day);
    Item.FMaxOut = 1000;
    Ten.push_back(Item);
  }
  AddSpeedItems(Ten, *Chart.View.FirstSeries(), *Chart.View.SecondSeries(), Dict);
  Chart.View.ShowFirstPage();
  Chart.Settle();
  EXPECT_EQ(Chart.View.BottomAxis()->min(), ToQDateTime(EncodeDate(2024, 1, 1)));
  EXPECT_EQ(Chart.View.BottomAxis()->max(), ToQDateTime(EncodeDate(2024, 1, 10)));
  EXPECT_FALSE(Chart.View.PanBy(40));  // would start before 1 January
  EXPECT_FALSE(Chart.View.PanBy(-40)); // would end after 10 January
  EXPECT_FALSE(AllowPan(*Chart.View.FirstSeries(), ToChartTime(EncodeDate(2023, 12, 31)),
                        ToChartTime(EncodeDate(2024, 1, 5))));
  EXPECT_TRUE(AllowPan(*Chart.View.FirstSeries(), ToChartTime(EncodeDate(2024, 1, 2)),
                       ToChartTime(EncodeDate(2024, 1, 5))));

  // 600 hourly points: the first page ends at the 288th; a drag to the left
  // shows later times, one back past the first point is refused.
  Chart.View.Clear();
  Dict.clear();
  AddSpeedItems(SpeedRows(600, EncodeDate(2024, 1, 1), 5000), *Chart.View.FirstSeries(),
                *Chart.View.SecondSeries(), Dict);
  Chart.View.ShowFirstPage();
  Chart.Settle();
  const QDateTime PageEnd = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(Chart.View.FirstSeries()->at(ChartPageSize - 1).x()));
  EXPECT_EQ(Chart.View.BottomAxis()->max(), PageEnd);
  EXPECT_FALSE(Chart.View.PanBy(40));
  EXPECT_TRUE(Chart.View.PanBy(-100));
  EXPECT_GT(Chart.View.BottomAxis()->min(), ToQDateTime(EncodeDate(2024, 1, 1)));
  EXPECT_TRUE(Chart.View.PanBy(50));
  // A drag far past the end stops at the last point.
  EXPECT_TRUE(Chart.View.PanBy(-100000));
  EXPECT_EQ(Chart.View.BottomAxis()->max(), PointTime(*Chart.View.FirstSeries(), 599));
  EXPECT_FALSE(Chart.View.PanBy(-1));

  // An empty first series cannot be panned.
  Chart.View.Clear();
  EXPECT_FALSE(Chart.View.PanBy(-10));
}

// Both series empty: the whole view is the background colour with the text
// in the text colour; one point is enough for normal drawing.
TEST(ChartsTest, NoDataTextOnlyWhenEverySeriesIsEmpty) {
  TShownChart Chart(ckSpeed);
  const QImage Empty = Chart.View.grab().toImage();
  EXPECT_EQ(Empty.pixelColor(2, 2), QColor(0, 0, 0));
  EXPECT_EQ(Empty.pixelColor(Empty.width() - 3, Empty.height() - 3), QColor(0, 0, 0));
  bool TextSeen = false;
  const int Y0 = Empty.height() / 2 - 30, Y1 = Empty.height() / 2 + 30;
  for (int Y = Y0; Y < Y1 && !TextSeen; ++Y)
    for (int X = 0; X < Empty.width() && !TextSeen; ++X)
      TextSeen = Empty.pixelColor(X, Y) == QColor(0xAA, 0xAA, 0xAA);
  EXPECT_TRUE(TextSeen);

  TSpeedDict Dict;
  std::vector<TSpeedItem> One = SpeedRows(1, EncodeDate(2024, 1, 1), 1000);
  AddSpeedItems(One, *Chart.View.FirstSeries(), *Chart.View.SecondSeries(), Dict);
  Chart.View.SecondSeries()->clear(); // one empty series, one with a point
  Chart.Settle();
  const QImage Drawn = Chart.View.grab().toImage();
  EXPECT_NE(Drawn.pixelColor(2, 2), QColor(0, 0, 0));
}


// Dragging with the mouse in one-pixel moves reaches the last point of a
// month exactly, and dragging back reaches the first.
TEST(ChartsTest, DragsReachBothEndsOfTheData) {
  TShownChart Chart(ckSpeed);
  TSpeedDict Dict;
  // A month of tests, not evenly spaced: every 47 minutes.
  std::vector<TSpeedItem> Rows = SpeedRows(920, EncodeDate(2024, 1, 1), 5000);
  for (size_t I = 0; I < Rows.size(); ++I)
    Rows[I].FTimeStamp = EncodeDate(2024, 1, 1) + static_cast<double>(I) * 47 / 1440;
  AddSpeedItems(Rows, *Chart.View.FirstSeries(), *Chart.View.SecondSeries(), Dict);
  Chart.View.AdjustLeftAxis(*Chart.View.FirstSeries());
  Chart.View.ShowFirstPage();
  Chart.Settle();
  QLineSeries &Series = *Chart.View.FirstSeries();
  const int Last = static_cast<int>(Series.count()) - 1;
  // The first page spans 287 gaps; the rest of the month is 632 more, some
  // 2.2 plot widths: three drags across the view, and one more that finds
  // the end already reached.
  const int Width = Chart.View.width();
  for (int I = 0; I < 4; ++I)
    Drag(Chart.View, Width - 40, -(Width - 80));
  EXPECT_EQ(Chart.View.BottomAxis()->max(), PointTime(Series, Last));
  const QPoint LastPos = Chart.ViewPos(Series.at(Last), &Series);
  EXPECT_GT(Chart.View.HintAt(LastPos).size(), 0); // the last marker is in view

  for (int I = 0; I < 4; ++I)
    Drag(Chart.View, 40, Width - 80);
  EXPECT_EQ(Chart.View.BottomAxis()->min(), PointTime(Series, 0));
  EXPECT_GT(Chart.View.BottomAxis()->max(), PointTime(Series, 0));
}

// At the window's size and larger, the left axis's labels are laid out
// whole (the chart elides a label that does not fit its share of the axis):
// for maxima that want many steps and few, on both charts.
TEST(ChartsTest, LeftAxisLabelsFitTheDefaultWindowAndLarger) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  const QSize Sizes[] = {{784, 531}, {1000, 640}, {1600, 1000}};
  const std::pair<TChartKind, int64_t> Maxima[] = {
      {ckSpeed, 7000000}, {ckSpeed, 70000000}, {ckSpeed, 12345678}, {ckSpeed, 900000},
      {ckPing, 8},        {ckPing, 40},        {ckPing, 1234}};
  for (const QSize &Size : Sizes)
    for (const auto &[Kind, Max] : Maxima) {
      TfmTarvole Window(nullptr, false);
      Window.resize(Size);
      Window.show();
      TChartView *View = Kind == ckSpeed ? Window.ctSpeed : Window.ctPing;
      Window.pcCharts->setCurrentIndex(Kind == ckSpeed ? 0 : 1);
      std::vector<QPointF> Points = {{1.7e12, static_cast<qreal>(Max)}, {1.7e12 + 3.6e6, 0}};
      for (const QPointF &Point : Points)
        View->FirstSeries()->append(Point);
      View->AdjustLeftAxis(*View->FirstSeries());
      View->ShowFirstPage();
      for (int I = 0; I < 3; ++I)
        QApplication::processEvents();
      const std::string Case = std::to_string(Size.width()) + "x" +
                               std::to_string(Size.height()) + " max " + std::to_string(Max);
      const QStringList Labels = View->LeftAxis()->categoriesLabels();
      int Shown = 0;
      for (QGraphicsItem *Item : View->scene()->items()) {
        auto *Text = dynamic_cast<QGraphicsTextItem *>(Item);
        if (Text == nullptr || !Text->isVisible())
          continue;
        const QString Plain = Text->toPlainText();
        EXPECT_FALSE(Plain.contains(QStringLiteral("...")) || Plain.contains(QChar(0x2026)))
            << Case << ": " << Plain.toStdString();
        if (!Plain.trimmed().isEmpty() && Labels.contains(Plain))
          ++Shown;
      }
      // Zero and at least one value above it on the axis.
      EXPECT_GE(Labels.size(), 2) << Case;
      EXPECT_GE(Shown, 1) << Case;
    }
}

// Axes and markers set from the points before the series get them are those
// the adjustments give once the series hold them: for many points, one, a
// series left empty, and none.
TEST(ChartsTest, ArrangedBeforeThePointsAsAfter) {
  const std::pair<int, int> Counts[] = {{600, 600}, {1, 1}, {0, 3}, {0, 0}};
  for (const auto &[FirstCount, SecondCount] : Counts) {
    TChartItems<TSpeedItem> Items =
        SpeedChartItems(SpeedRows(600, EncodeDate(2024, 1, 1), 12345678));
    Items.First.resize(FirstCount);
    Items.Second.resize(SecondCount);
    Items.Items.resize(std::max(FirstCount, SecondCount));
    TChartView After(ckPing), Before(ckPing);
    TSpeedDict AfterDict, BeforeDict;
    AddSpeedItems({{}, Items.First, Items.Second}, *After.FirstSeries(), *After.SecondSeries(),
                  AfterDict);
    for (QLineSeries *Series : {After.FirstSeries(), After.SecondSeries()}) {
      TChartView::AdjustPointerSize(*Series);
      After.AdjustLeftAxis(*Series);
    }
    After.ShowFirstPage();
    AddSpeedItems(std::move(Items), *Before.FirstSeries(), *Before.SecondSeries(), BeforeDict, {},
                  [&](const QList<QPointF> &First, const QList<QPointF> &Second) {
                    EXPECT_EQ(Before.FirstSeries()->count(), 0);
                    Before.ArrangeFor(First, Second);
                  });
    const std::string Case = std::to_string(FirstCount) + " and " + std::to_string(SecondCount);
    EXPECT_EQ(Before.FirstSeries()->points(), After.FirstSeries()->points()) << Case;
    EXPECT_EQ(Before.SecondSeries()->points(), After.SecondSeries()->points()) << Case;
    EXPECT_EQ(Before.FirstSeries()->markerSize(), After.FirstSeries()->markerSize()) << Case;
    EXPECT_EQ(Before.SecondSeries()->markerSize(), After.SecondSeries()->markerSize()) << Case;
    EXPECT_EQ(Before.LeftAxis()->min(), After.LeftAxis()->min()) << Case;
    EXPECT_EQ(Before.LeftAxisMax(), After.LeftAxisMax()) << Case;
    EXPECT_EQ(Before.LeftAxis()->categoriesLabels(), After.LeftAxis()->categoriesLabels()) << Case;
    EXPECT_EQ(Before.BottomAxis()->min(), After.BottomAxis()->min()) << Case;
    EXPECT_EQ(Before.BottomAxis()->max(), After.BottomAxis()->max()) << Case;
  }
}

// A chart page not shown yet is laid out at the shown page's size when a
// reply's points go in, so that showing it later does not lay out every
// point of both series again at once.
TEST(ChartsTest, HiddenChartTakesItsSizeBeforeThePoints) {
  TTempDir Dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.Path()));
  TfmTarvole Window(nullptr, false);
  Window.resize(1000, 700);
  Window.show();
  Window.pcCharts->setCurrentIndex(0);
  QApplication::processEvents();
  TPeriodDetail Detail;
  Detail.Speed = SpeedChartItems(SpeedRows(30, EncodeDate(2024, 1, 1), 5000));
  std::vector<TPingItem> Pings(30);
  for (size_t I = 0; I < Pings.size(); ++I) {
    Pings[I].FDay = EncodeDate(2024, 1, 1);
    Pings[I].FHour = static_cast<int32_t>(I % 24);
    Pings[I].FPingTotal = 100;
    Pings[I].FPingCount = 10;
  }
  Detail.Ping = PingChartItems(std::move(Pings));
  Window.ShowPeriodDetail(std::move(Detail));
  const QSizeF Arranged = Window.ctPing->chart()->size();
  Window.pcCharts->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_EQ(Window.ctPing->size(), Window.ctSpeed->size());
  EXPECT_EQ(Arranged, QSizeF(Window.ctPing->size()));
  EXPECT_EQ(Window.ctPing->chart()->size(), Arranged);
}
