#pragma once
// Module GUI.PeriodDetail: the rows of an XmlGetPeriodData reply made ready
// for the window off the UI thread: read from the reply, put in chart order
// and given their chart points, so that the UI thread only has to take
// them in (GUI/Charts.h). A reply of a hundred thousand rows of each kind
// then holds the UI thread for a few tens of milliseconds.
//
// Any thread; the results are plain values handed to the UI thread.

#include <exception>
#include <memory>
#include <vector>

#include <QList>
#include <QPointF>

#include "Common/XMLReader.h"
#include "GUI/PeriodItems.h"

// Items in chart order (by time; equal times in the order given) and one
// point per item for each of the chart's two series: X the item's time in
// chart milliseconds, Y the series' value.
template <class TItem> struct TChartItems {
  std::vector<std::unique_ptr<TItem>> Items;
  QList<QPointF> First, Second;
};

// Speed items: X the test's time, Y the maximum upload (First) and the
// maximum download (Second).
TChartItems<TSpeedItem> SpeedChartItems(std::vector<TSpeedItem> Rows);
// Ping items: X the hour, Y the mean ping (First) and the mean jitter
// (Second).
TChartItems<TPingItem> PingChartItems(std::vector<TPingItem> Rows);

// The whole detail of one data reply.
struct TPeriodDetail {
  TChartItems<TSpeedItem> Speed;
  TChartItems<TPingItem> Ping;
  std::vector<TDownItem> Down;
  // The reading's error, if any: the rows read before it are above, as
  // ReadSpeedRows and its kin leave them.
  std::exception_ptr Failure;
};

// Reads the reply's three lists from its root and prepares them. A read
// ended by the client's Abort (EAbort) leaves at once, with nothing
// prepared.
TPeriodDetail ReadPeriodDetail(TCommandReader &Reader);
