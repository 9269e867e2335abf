/*
 * Builds and drives the speed and ping line charts: each TChartView owns two time-sorted series, a
 * date-time bottom axis and a category left axis whose labels are rebuilt by hand. Batches of
 * items enter through AddSpeedItems or AddPingItems, which merge them with the dictionary, re-key
 * it by point index and replace each series in one step, with optional callbacks before and
 * between. Point changes reach SeriesChanged, which repaints the view when data appears or
 * vanishes, and paintEvent then draws the no-data text. Plot-height changes re-pick the left-axis
 * step; drags pan the bottom axis through PanBy and hovering shows point hints through HintAt.
 */
#include "GUI/Charts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QCategoryAxis>
#include <QDateTimeAxis>
#include <QFontMetrics>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "Common/Formatter.h"
#include "GUI/ColorRef.h"
#include "GUI/FormatDuration.h"
#include "GUI/RegionalText.h"

const char *const NoDataText =
    "No data available. Please select a different host or adjust the time range.\r\n\r\nIf you "
    "have just installed the software, it may take some time to collect initial data.";

namespace {

// The marker size series start with; AdjustPointerSize and ArrangeFor replace it once point counts
// are known.
constexpr int InitialMarkerSize = 2;
// Pen width in pixels that ApplyColors gives both series.
constexpr int LineWidth = 4;
// At most this many labelled steps on a left axis.
constexpr int MaxLeftSteps = 8;
// The chart component gives each left-axis label an equal share of the
// axis's height and elides a label whose text, with this padding above and
// below, is taller than its share.
constexpr int LeftLabelPadding = 4;

// The smallest of 1, 2, 5, 10, 20, 50, ... that divides Span into at most
// MaxSteps steps.
int64_t LeftAxisStep(int64_t Span, int MaxSteps) {
  // Tries 1, 2, 5, then 10, 20, 50 and so on: for Span 30 and MaxSteps 8, 1 and 2 give too many
  // steps (30 > 8, 30 > 16) and 5 is returned since 30 <= 40.
  int64_t Step = 1;
  for (;;) {
    for (int64_t Factor : {1, 2, 5})
      if (Span <= Step * Factor * MaxSteps)
        return Step * Factor;
    Step *= 10;
  }
}

// Ceil to a 32-bit integer, clamped to its range.
int32_t Ceil32(double Y) {
  const double C = std::ceil(Y);
  // The negated test also catches NaN, which compares false with everything and so maps to the
  // minimum.
  if (!(C > std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (C >= std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(C);
}

// Takes New into the dictionary and both series (see AddSpeedItems). Into
// an empty dictionary the items and points go as they are; otherwise the
// dictionary's items and New's are put in chart order again by Prepare,
// the dictionary's first where times are equal.
template <class TItem, class TDict, class FPrepare>
void TakeChartItems(TChartItems<TItem> New, QXYSeries &First, QXYSeries &Second, TDict &Dict,
                    FPrepare Prepare, const std::function<void()> &Between,
                    const FBeforePoints &Before) {
  // An empty dictionary means New is already in chart order, so the merge and its copies are
  // skipped.
  if (!Dict.empty()) {
    std::vector<TItem> Rows;
    Rows.reserve(Dict.size() + New.Items.size());
    // Keys are read from 0 up to the size minus one; a key missing in that range is skipped, and
    // one outside it is never read.
    for (int32_t Key = 0; Key < static_cast<int32_t>(Dict.size()); ++Key) {
      auto Found = Dict.find(Key);
      if (Found != Dict.end())
        Rows.push_back(*Found->second);
    }
    for (const auto &Item : New.Items)
      Rows.push_back(*Item);
    New = Prepare(std::move(Rows));
  }
  // After the merge New holds every item, so the old keys are dropped and each item is stored
  // under its index, which is its point index in both series.
  Dict.clear();
  Dict.reserve(New.Items.size());
  for (size_t I = 0; I < New.Items.size(); ++I)
    Dict.emplace(static_cast<int32_t>(I), std::move(New.Items[I]));
  // Before sees the new points while both series still hold their old ones, so axis changes made
  // there come before the chart has the new points to lay out.
  if (Before)
    Before(New.First, New.Second);
  First.replace(New.First);
  if (Between)
    Between();
  Second.replace(New.Second);
}

} // namespace

int64_t RoundUpAxisMax(int64_t M) {
  // Below 10 a value is its own axis maximum: 7 returns 7.
  if (M < 10)
    return M;
  int64_t P = 1;
  // Finds the largest power of ten not above M: for 348, P goes 1, 10, 100 and stops since 100 >
  // 34; 348 is not a multiple of 100, so 400 is returned, while 300 would stay 300.
  while (P <= M / 10)
    P *= 10;
  if (M % P == 0)
    return M;
  return (M / P + 1) * P;
}

int AdjustPointerSize(int Count) {
  // Thresholds are exclusive: 1000 points still get size 4, 1001 get 2.
  if (Count > 1000)
    return 2;
  if (Count > 500)
    return 4;
  if (Count > 100)
    return 6;
  return 8;
}

QString ChartAxisLabel(TChartKind Kind, int64_t Value) {
  if (Kind == ckSpeed)
    return QString::fromStdString(Formatter.FormatRate(static_cast<uint64_t>(Value), 0));
  // Negative values, such as the -1 the ping axis starts at, get an empty label.
  return Value < 0 ? QString() : QString::number(Value);
}

QString ChartHintText(TChartKind Kind, const QString &Title, double Y, TDateTime X) {
  // Y is rounded up before formatting, so 12.1 ms shows as 13.
  const int32_t Value = Ceil32(Y);
  const std::string ValueText = Kind == ckSpeed
                                    ? Formatter.FormatRate(static_cast<uint64_t>(Value), 0)
                                    : FormatMs(Value);
  return Title + QStringLiteral(": ") + QString::fromStdString(ValueText) + QLatin1Char('\n') +
         FormatShortDateTime(X);
}

bool AllowPan(const QXYSeries &First, qreal Min, qreal Max) {
  // Taking the first and last point as the extremes relies on that sort order.
  if (First.count() == 0)
    return false;
  // The points are sorted by X.
  return First.at(0).x() <= Min && First.at(First.count() - 1).x() >= Max;
}

// The rows are turned into chart items here, on the caller's thread, and then go the way of
// prepared items.
void AddSpeedItems(std::vector<TSpeedItem> Rows, QXYSeries &Upload, QXYSeries &Download,
                   TSpeedDict &Dict) {
  AddSpeedItems(SpeedChartItems(std::move(Rows)), Upload, Download, Dict);
}

void AddPingItems(std::vector<TPingItem> Rows, QXYSeries &Ping, QXYSeries &Jitter,
                  TPingDict &Dict) {
  AddPingItems(PingChartItems(std::move(Rows)), Ping, Jitter, Dict);
}

void AddSpeedItems(TChartItems<TSpeedItem> Items, QXYSeries &Upload, QXYSeries &Download,
                   TSpeedDict &Dict, const std::function<void()> &Between,
                   const FBeforePoints &Before) {
  TakeChartItems(std::move(Items), Upload, Download, Dict, &SpeedChartItems, Between, Before);
}

void AddPingItems(TChartItems<TPingItem> Items, QXYSeries &Ping, QXYSeries &Jitter, TPingDict &Dict,
                  const std::function<void()> &Between, const FBeforePoints &Before) {
  TakeChartItems(std::move(Items), Ping, Jitter, Dict, &PingChartItems, Between, Before);
}

TChartView::TChartView(TChartKind Kind, QWidget *Parent)
    : QChartView(new QChart, Parent), FKind(Kind), FFirst(new QLineSeries),
      FSecond(new QLineSeries), FBottom(new QDateTimeAxis), FLeft(new QCategoryAxis) {
  // The view owns the chart, the chart its series and axes.
  QChart *Chart = chart();
  Chart->setTitle(QString());
  Chart->legend()->setAlignment(Qt::AlignTop);
  Chart->legend()->setBackgroundVisible(false);
  // These names appear in the legend and become the title of each hint.
  FFirst->setName(Kind == ckSpeed ? QStringLiteral("Upload") : QStringLiteral("Ping"));
  FSecond->setName(Kind == ckSpeed ? QStringLiteral("Download") : QStringLiteral("Jitter"));
  for (QLineSeries *Series : {FFirst, FSecond}) {
    Series->setPointsVisible(true);
    Series->setMarkerSize(InitialMarkerSize);
    Chart->addSeries(Series);
  }
  FBottom->setTitleText(QStringLiteral("Time"));
  FBottom->setTitleVisible(false);
  FBottom->setFormat(ChartAxisDateTimeFormat());
  FLeft->setTitleText(Kind == ckSpeed ? QStringLiteral("Speed") : QStringLiteral("Ping (ms)"));
  FLeft->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  // The ping axis starts at -1, whose label is empty; AdjustLeftAxis later sets the minimum of
  // either axis to 0.
  FLeft->setRange(Kind == ckPing ? -1 : 0, 1);
  Chart->addAxis(FBottom, Qt::AlignBottom);
  Chart->addAxis(FLeft, Qt::AlignLeft);
  for (QLineSeries *Series : {FFirst, FSecond}) {
    Series->attachAxis(FBottom);
    Series->attachAxis(FLeft);
    // Every way the points change reaches SeriesChanged, so the no-data text appears or disappears
    // whatever call filled or emptied the series.
    connect(Series, &QXYSeries::pointAdded, this, &TChartView::SeriesChanged);
    connect(Series, &QXYSeries::pointRemoved, this, &TChartView::SeriesChanged);
    connect(Series, &QXYSeries::pointsRemoved, this, &TChartView::SeriesChanged);
    connect(Series, &QXYSeries::pointsReplaced, this, &TChartView::SeriesChanged);
  }
  // Labels exist before the first layout; while the plot has no positive height, LeftStep uses
  // MaxLeftSteps.
  RebuildLeftLabels();
  // The step of the left axis's labels depends on the plot's height.
  connect(Chart, &QChart::plotAreaChanged, this, [this] {
    // Rebuilding only when the step changes keeps ordinary resizes from redoing every label.
    if (LeftStep() != FLeftStep)
      RebuildLeftLabels();
  });
  setRenderHint(QPainter::Antialiasing);
  setMouseTracking(true);
  // Panning is done by hand in the mouse handlers, so the built-in rubber band is off.
  setRubberBand(QChartView::NoRubberBand);
}

qreal TChartView::LeftAxisMax() const { return FLeft->max(); }

void TChartView::Clear() {
  FFirst->clear();
  FSecond->clear();
}

bool TChartView::HasData() const { return FFirst->count() > 0 || FSecond->count() > 0; }

void TChartView::SeriesChanged() {
  // Only a change between no points and some triggers a repaint; adding points to a series that
  // already has some returns here.
  const bool Data = HasData();
  if (Data == FHadData)
    return;
  FHadData = Data;
  viewport()->update();
}

void TChartView::AdjustLeftAxis(const QXYSeries &Series) {
  AdjustLeftAxis(Series.points());
}

void TChartView::AdjustLeftAxis(const QList<QPointF> &Points) {
  // Starting at 0 means negative Y values never lower the range, and an empty list yields 0, which
  // keeps the current maximum.
  qreal Largest = 0;
  for (const QPointF &Point : Points)
    Largest = std::max(Largest, Point.y());
  const int64_t Max =
      RoundUpAxisMax(static_cast<int64_t>(RoundHalfEven(std::min<qreal>(Largest, 9.0e18))));
  const bool Raise = FLeft->max() < static_cast<qreal>(Max);
  // The minimum is always set to 0, which also lifts the ping axis off its initial -1.
  FLeft->setRange(0, Raise ? static_cast<qreal>(Max) : FLeft->max());
  RebuildLeftLabels();
}

void TChartView::AdjustPointerSize(QXYSeries &Series) {
  Series.setMarkerSize(::AdjustPointerSize(static_cast<int>(Series.count())));
}

int64_t TChartView::LeftStep() const {
  const int64_t Min = static_cast<int64_t>(std::floor(FLeft->min()));
  const int64_t Max = static_cast<int64_t>(std::ceil(FLeft->max()));
  // Labels from Min to Max take Span / Step + 1 equal shares of the height,
  // each of which must hold a line of the labels' font.
  int MaxSteps = MaxLeftSteps;
  const qreal Height = chart()->plotArea().height();
  if (Height > 0) {
    // Each label needs one font line, padding above and below and one more pixel: with a 15-pixel
    // font the slot is 24, and a 200-pixel plot gives 200 / 24 = 8 shares, so 7 steps.
    const int Slot = QFontMetrics(FLeft->labelsFont()).height() + 2 * LeftLabelPadding + 1;
    MaxSteps = std::clamp(static_cast<int>(Height / Slot) - 1, 1, MaxLeftSteps);
  }
  // With range 0 to 400 and 7 steps allowed, 50 fails (50 * 7 = 350 < 400) and the step is 100.
  return LeftAxisStep(std::max<int64_t>(Max - Min, 1), MaxSteps);
}

void TChartView::RebuildLeftLabels() {
  // Every old label goes first, since category labels are keyed by their text and the new ones may
  // reuse the same texts.
  for (const QString &Label : FLeft->categoriesLabels())
    FLeft->remove(Label);
  const int64_t Min = static_cast<int64_t>(std::floor(FLeft->min()));
  const int64_t Max = static_cast<int64_t>(std::ceil(FLeft->max()));
  const int64_t Step = LeftStep();
  // Stored so the plotAreaChanged handler can tell whether a new layout needs new labels.
  FLeftStep = Step;
  FLeft->setStartValue(static_cast<qreal>(Min));
  // Category labels must differ; empty or equal texts get trailing blanks.
  QStringList Used;
  // Labels run up from Min by Step: range -1 to 1 with step 1 gives -1, 0 and 1; when the span is
  // not a multiple of Step the last label stays below Max.
  for (int64_t Value = Min; Value <= Max; Value += Step) {
    QString Label = ChartAxisLabel(FKind, Value);
    // Two values that format to the same text get, say, "x" and "x " so both can be added.
    while (Used.contains(Label))
      Label += QLatin1Char(' ');
    Used.append(Label);
    FLeft->append(Label, static_cast<qreal>(Value));
  }
}

void TChartView::ShowFirstPage() {
  // The first series decides the page unless it is empty; PanBy likewise looks only at the first
  // series.
  ShowFirstPage(FFirst->count() > 0 ? FFirst->points() : FSecond->points());
}

void TChartView::ShowFirstPage(const QList<QPointF> &Points) {
  const qsizetype Count = Points.size();
  if (Count == 0)
    return;
  qreal Lo = Points.at(0).x();
  // With 1000 points the view runs from point 0 to point 287; with 10 points from 0 to 9.
  qreal Hi = Points.at(std::min<qsizetype>(Count, ChartPageSize) - 1).x();
  if (Hi <= Lo) {
    // One point, or one time: half an hour on each side.
    Lo -= 1800000;
    Hi += 1800000;
  }
  FBottom->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Lo)),
                    QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Hi)));
}

void TChartView::ArrangeFor(const QList<QPointF> &First, const QList<QPointF> &Second) {
  // Sizes come from the lists because the series do not hold these points yet.
  FFirst->setMarkerSize(::AdjustPointerSize(static_cast<int>(First.size())));
  FSecond->setMarkerSize(::AdjustPointerSize(static_cast<int>(Second.size())));
  // Neither call lowers the maximum, so after both it is the larger of the two rounded maxima or
  // the earlier maximum.
  AdjustLeftAxis(First);
  AdjustLeftAxis(Second);
  ShowFirstPage(First.isEmpty() ? Second : First);
}

void TChartView::ApplyColors(uint32_t BackColor, uint32_t TextColor, uint32_t FirstColor,
                             uint32_t SecondColor) {
  // Kept for paintEvent, which draws the no-data text and its background itself.
  FBackColor = FromColorRef(BackColor);
  FTextColor = FromColorRef(TextColor);
  chart()->setPlotAreaBackgroundBrush(FBackColor);
  chart()->setPlotAreaBackgroundVisible(true);
  FBottom->setFormat(ChartAxisDateTimeFormat());
  const std::pair<QLineSeries *, QColor> Colors[] = {{FFirst, FromColorRef(FirstColor)},
                                                     {FSecond, FromColorRef(SecondColor)}};
  for (const auto &[Series, Color] : Colors) {
    QPen Pen(Color);
    Pen.setWidth(LineWidth);
    Series->setPen(Pen);
    Series->setBrush(Color);
    Series->setColor(Color);
    // Legend labels take the series colour, so each name reads in its line's colour.
    for (QLegendMarker *Marker : chart()->legend()->markers(Series))
      Marker->setLabelBrush(Color);
  }
  // The no-data overlay is painted outside the scene from the stored colours, so the whole
  // viewport is repainted.
  viewport()->update();
}

void TChartView::ApplyStyleColors(const QColor &Window, const QColor &Text) {
  chart()->setBackgroundBrush(Window);
  for (QAbstractAxis *Axis : {static_cast<QAbstractAxis *>(FLeft), static_cast<QAbstractAxis *>(FBottom)}) {
    Axis->setLabelsBrush(Text);
    Axis->setTitleBrush(Text);
  }
  chart()->legend()->setBrush(Window);
}

QString TChartView::HintAt(const QPoint &Pos) const {
  const QPointF ScenePos = mapToScene(Pos);
  const QPointF ChartPos = chart()->mapFromScene(ScenePos);
  // The plot area is widened by 8 pixels each side so that markers on its border can still be
  // hovered.
  if (!chart()->plotArea().adjusted(-8, -8, 8, 8).contains(ChartPos))
    return QString();
  const qreal AxisLo = static_cast<qreal>(FBottom->min().toMSecsSinceEpoch());
  const qreal AxisHi = static_cast<qreal>(FBottom->max().toMSecsSinceEpoch());
  for (QLineSeries *Series : {FFirst, FSecond}) {
    if (!Series->isVisible())
      continue;
    const QList<QPointF> &Points = Series->points();
    // The hit box reaches half the marker plus 2 pixels each way: a size-8 marker answers within 6
    // pixels of its centre.
    const qreal Radius = Series->markerSize() / 2 + 2;
    // Only the points in view can lie under the mouse; the points are sorted.
    auto It = std::lower_bound(Points.begin(), Points.end(), AxisLo,
                               [](const QPointF &P, qreal X) { return P.x() < X; });
    // The scan stops past the axis's right end; the first series is tried before the second, so
    // where markers overlap its hint wins.
    for (; It != Points.end() && It->x() <= AxisHi; ++It) {
      const QPointF Marker = chart()->mapToPosition(*It, Series);
      if (std::abs(Marker.x() - ChartPos.x()) <= Radius &&
          std::abs(Marker.y() - ChartPos.y()) <= Radius)
        return ChartHintText(FKind, Series->name(), It->y(),
                             FromChartTime(static_cast<qint64>(It->x())));
    }
  }
  return QString();
}

bool TChartView::PanBy(int Dx) {
  const QRectF Plot = chart()->plotArea();
  if (Plot.width() <= 0 || Dx == 0)
    return false;
  if (FFirst->count() == 0)
    return false;
  const qint64 Lo = FBottom->min().toMSecsSinceEpoch();
  const qint64 Hi = FBottom->max().toMSecsSinceEpoch();
  // A step past either end of the data stops at that end, so that a drag
  // reaches the first and the last point exactly.
  const qint64 First = static_cast<qint64>(FFirst->at(0).x());
  const qint64 Last = static_cast<qint64>(FFirst->at(FFirst->count() - 1).x());
  // The pixel move is scaled by milliseconds per pixel: a 60-pixel drag to the right over a
  // 600-pixel plot showing one hour gives -360000, six minutes earlier.
  qint64 Shift = std::llround(-Dx * static_cast<qreal>(Hi - Lo) / Plot.width());
  // Both caps measure the distance from a view end to the matching data end: with the first point
  // 100000 ms before the view's start, a shift of -360000 becomes -100000, and with the view
  // already at or before the first point it becomes 0.
  Shift = std::min(Shift, std::max<qint64>(Last - Hi, 0));
  Shift = std::max(Shift, std::min<qint64>(First - Lo, 0));
  // AllowPan also refuses when the data is narrower than the view, since no shift keeps both view
  // ends inside it.
  if (Shift == 0 ||
      !AllowPan(*FFirst, static_cast<qreal>(Lo + Shift), static_cast<qreal>(Hi + Shift)))
    return false;
  FBottom->setRange(QDateTime::fromMSecsSinceEpoch(Lo + Shift),
                    QDateTime::fromMSecsSinceEpoch(Hi + Shift));
  return true;
}

void TChartView::mousePressEvent(QMouseEvent *Event) {
  if (Event->button() == Qt::LeftButton) {
    // A left press starts a drag and is not passed on, so the base view's press handling never
    // sees it.
    FDragging = true;
    FLastPos = Event->position().toPoint();
    Event->accept();
    return;
  }
  QChartView::mousePressEvent(Event);
}

void TChartView::mouseMoveEvent(QMouseEvent *Event) {
  const QPoint Pos = Event->position().toPoint();
  if (FDragging) {
    // A refused step leaves the anchor, so that the drag resumes from where
    // the view stopped.
    if (PanBy(Pos.x() - FLastPos.x()))
      FLastPos = Pos;
    Event->accept();
    return;
  }
  const QString Hint = HintAt(Pos);
  // showText puts the hint up at the cursor at once; an empty hint hides any that is shown.
  setToolTip(Hint);
  if (Hint.isEmpty())
    QToolTip::hideText();
  else
    QToolTip::showText(Event->globalPosition().toPoint(), Hint, this);
  QChartView::mouseMoveEvent(Event);
}

void TChartView::mouseReleaseEvent(QMouseEvent *Event) {
  // Only a left release that ends a drag is consumed; other releases go to the base.
  if (Event->button() == Qt::LeftButton && FDragging) {
    FDragging = false;
    Event->accept();
    return;
  }
  QChartView::mouseReleaseEvent(Event);
}

void TChartView::paintEvent(QPaintEvent *Event) {
  // The chart paints first; with no data the overlay below covers all of it.
  QChartView::paintEvent(Event);
  if (HasData())
    return;
  QPainter Painter(viewport());
  QFont Font = Painter.font();
  Font.setBold(true);
  Painter.setFont(Font);
  const QRect Client = viewport()->rect();
  // The fill spans the whole viewport, hiding the empty chart's axes and legend.
  Painter.fillRect(Client, FBackColor);
  const QString Text = QString::fromUtf8(NoDataText).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // A 100000-pixel box with no wrapping flag measures the text at its natural size, its lines
  // split only at its line breaks.
  const QRect Bounds = Painter.fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), 0, Text);
  // Half the viewport minus half the text in each direction centres the block.
  const int X = Client.width() / 2 - Bounds.width() / 2;
  const int Y = Client.height() / 2 - Bounds.height() / 2;
  Painter.setPen(FTextColor);
  Painter.drawText(QRect(X, Y, Bounds.width(), Bounds.height()), 0, Text);
}
