#pragma once
// Module GUI.Charts: the speed and ping charts of the main window. A
// TChartView owns its chart, its two line series (date-time X values in
// milliseconds since the epoch, sorted by time) and its axes; it draws the
// no-data text, shows the hints under the mouse and pans the bottom axis by
// dragging within the data. The free functions are the rules the window
// relies on, testable without a chart.
//
// UI thread only.

#include <cstdint>
#include <functional>
#include <vector>

#include <QChartView>
#include <QPoint>
#include <QString>

#include "GUI/PeriodDetail.h"
#include "GUI/PeriodItems.h"

class QCategoryAxis;
class QDateTimeAxis;
class QLineSeries;
class QXYSeries;

enum TChartKind { ckSpeed, ckPing };

// The points a chart shows at first; panning moves the view over the rest.
inline constexpr int ChartPageSize = 288;

// The text both charts draw when every series is empty; its first line is
// the downtime list's empty text.
extern const char *const NoDataText;

// For M >= 0: with p the largest power of ten not above M (1 below 10), M
// when it is a multiple of p, else the next multiple of p above M.
int64_t RoundUpAxisMax(int64_t M);
// The marker size for a series of Count points: 8 up to 100, 6 up to 500,
// 4 up to 1000, 2 above.
int AdjustPointerSize(int Count);
// A left-axis label: on the speed chart FormatRate(Value, 0) ("" for 0), on
// the ping chart "" for a negative value and the decimal text otherwise.
QString ChartAxisLabel(TChartKind Kind, int64_t Value);
// A hint: the series' title, ": ", the value (FormatRate(ceil(Y), 0) on the
// speed chart, FormatMs(ceil(Y)) on the ping chart), a line break and the
// point's time as "ddddd t".
QString ChartHintText(TChartKind Kind, const QString &Title, double Y, TDateTime X);
// True when the series' smallest X is at most Min and its largest at least
// Max: the view may then move to (Min, Max). False for an empty series.
bool AllowPan(const QXYSeries &First, qreal Min, qreal Max);

// Items in chart order: the dictionary's items (keys 0 to n - 1) and Rows
// merged by time, equal times in the order dictionary, then Rows. Each chart
// series gets one point per item and the dictionary is re-keyed so that each
// key is its item's point index in both series. Each series is replaced in
// one step, so it is drawn once.
void AddSpeedItems(std::vector<TSpeedItem> Rows, QXYSeries &Upload, QXYSeries &Download,
                   TSpeedDict &Dict);
void AddPingItems(std::vector<TPingItem> Rows, QXYSeries &Ping, QXYSeries &Jitter,
                  TPingDict &Dict);
// The points both series are about to get, first and second.
using FBeforePoints = std::function<void(const QList<QPointF> &, const QList<QPointF> &)>;
// The same with items already in chart order and their points (made off
// the UI thread, GUI/PeriodDetail.h): into an empty dictionary they go as
// they are. Before, when given, runs with the points before either series
// gets them (a chart lays out every point again on a change of its axes,
// so the axes are best set while the series are empty); Between, when
// given, runs after the first series has its points and before the second
// gets them (each series costs the chart some tens of milliseconds for a
// hundred thousand points).
void AddSpeedItems(TChartItems<TSpeedItem> Items, QXYSeries &Upload, QXYSeries &Download,
                   TSpeedDict &Dict, const std::function<void()> &Between = {},
                   const FBeforePoints &Before = {});
void AddPingItems(TChartItems<TPingItem> Items, QXYSeries &Ping, QXYSeries &Jitter, TPingDict &Dict,
                  const std::function<void()> &Between = {}, const FBeforePoints &Before = {});

class TChartView : public QChartView {
  Q_OBJECT
public:
  // The chart of Kind with its series ("Upload" and "Download", or "Ping"
  // and "Jitter"), markers of size 2, the legend above the plot and the
  // axes (left axis title "Speed" or "Ping (ms)"; the ping axis starts at
  // -1).
  TChartView(TChartKind Kind, QWidget *Parent = nullptr);

  TChartKind Kind() const { return FKind; }
  // The first series is the one panning looks at.
  QLineSeries *FirstSeries() const { return FFirst; }
  QLineSeries *SecondSeries() const { return FSecond; }
  QDateTimeAxis *BottomAxis() const { return FBottom; }
  QCategoryAxis *LeftAxis() const { return FLeft; }
  qreal LeftAxisMax() const;

  // Empties both series; the axes keep their ranges.
  void Clear();
  // True when any series holds a point.
  bool HasData() const;
  // The left-axis rule for Series: automatic range off, minimum 0, and the
  // maximum raised to RoundUpAxisMax of the series' largest Y (rounded
  // half to even) when it is below that; never lowered.
  void AdjustLeftAxis(const QXYSeries &Series);
  // Sets the series' marker size by its point count.
  static void AdjustPointerSize(QXYSeries &Series);
  // Shows the first page: the bottom axis from the first point to the
  // 288th (or the last) of the first series, or of the second when the
  // first is empty.
  void ShowFirstPage();
  // What AdjustPointerSize and AdjustLeftAxis of both series and then
  // ShowFirstPage do once the series hold First and Second, done before
  // they get them (an FBeforePoints).
  void ArrangeFor(const QList<QPointF> &First, const QList<QPointF> &Second);
  // Colours as 0x00BBGGRR: the plot's back wall, the no-data text, the first
  // and the second series (with their legend entries); the bottom axis's
  // format follows the locale.
  void ApplyColors(uint32_t BackColor, uint32_t TextColor, uint32_t FirstColor,
                   uint32_t SecondColor);
  // The style's colours: the chart's background and the legend's fill get
  // Window, the axis labels and titles Text.
  void ApplyStyleColors(const QColor &Window, const QColor &Text);

  // The hint for a mouse at Pos (view coordinates): "" anywhere but over a
  // point marker.
  QString HintAt(const QPoint &Pos) const;
  // Pans the bottom axis by Dx pixels (a drag to the right shows earlier
  // times). A step past the first or the last point of the first series
  // stops there, so the view reaches both ends exactly; false, and nothing
  // moves, when the view already stands at that end or shows all the data.
  bool PanBy(int Dx);

protected:
  void mousePressEvent(QMouseEvent *Event) override;
  void mouseMoveEvent(QMouseEvent *Event) override;
  void mouseReleaseEvent(QMouseEvent *Event) override;
  void paintEvent(QPaintEvent *Event) override;

private:
  // The step between left-axis labels: the smallest of 1, 2, 5, 10, ...
  // that leaves at most eight steps and, once the chart is laid out, lets
  // every label fit the share of the plot's height the axis gives it.
  int64_t LeftStep() const;
  // Labels the left axis from its minimum to its maximum at LeftStep.
  void RebuildLeftLabels();
  // Repaints the whole view when the series have gone from no points to
  // some or back: the scene repaints only what its items covered, and the
  // no-data text and its background cover the whole view.
  void SeriesChanged();
  // AdjustLeftAxis and ShowFirstPage for series holding Points.
  void AdjustLeftAxis(const QList<QPointF> &Points);
  void ShowFirstPage(const QList<QPointF> &Points);

  TChartKind FKind;
  QLineSeries *FFirst;
  QLineSeries *FSecond;
  QDateTimeAxis *FBottom;
  QCategoryAxis *FLeft;
  int64_t FLeftStep = 0; // the step of the labels shown
  QColor FBackColor;
  QColor FTextColor;
  bool FHadData = false; // HasData as of the last SeriesChanged
  bool FDragging = false;
  QPoint FLastPos;
};
