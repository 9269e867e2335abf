/*
 * Reads the speed, ping and downtime rows of one reply and readies the speed and ping rows for the
 * charts. ChartItems copies each row to the heap, sorts the copies by time and gives each one a
 * point in each of two series. ReadPeriodDetail reads the three lists in a fixed order, each
 * limited by what the earlier ones left of MaxPeriodRows. An abort is rethrown; any other error is
 * kept in Failure, and the rows read before it are still prepared.
 */
#include "GUI/PeriodDetail.h"

#include <algorithm>

#include "GUI/PeriodData.h"
#include "GUI/RegionalText.h"

namespace {

// Time gives both the sort key and the X value; FirstY and SecondY give the Y values of the two
// series.
template <class TItem, class FTime, class FFirst, class FSecond>
TChartItems<TItem> ChartItems(std::vector<TItem> Rows, FTime Time, FFirst FirstY,
                              FSecond SecondY) {
  TChartItems<TItem> Result;
  Result.Items.reserve(Rows.size());
  for (TItem &Row : Rows)
    Result.Items.push_back(std::make_unique<TItem>(Row));
  // The sort is stable, so two rows with the same time keep their order in the reply.
  std::stable_sort(Result.Items.begin(), Result.Items.end(),
                   [&](const auto &A, const auto &B) { return Time(*A) < Time(*B); });
  Result.First.reserve(static_cast<qsizetype>(Rows.size()));
  Result.Second.reserve(static_cast<qsizetype>(Rows.size()));
  for (const auto &Item : Result.Items) {
    // One X serves both series, so an item's two points share the same time.
    const qreal X = static_cast<qreal>(ToChartTime(Time(*Item)));
    Result.First.append(QPointF(X, FirstY(*Item)));
    Result.Second.append(QPointF(X, SecondY(*Item)));
  }
  return Result;
}

} // namespace

TChartItems<TSpeedItem> SpeedChartItems(std::vector<TSpeedItem> Rows) {
  return ChartItems(
      std::move(Rows), [](const TSpeedItem &I) { return I.FTimeStamp; },
      [](const TSpeedItem &I) { return static_cast<qreal>(I.FMaxOut); },
      [](const TSpeedItem &I) { return static_cast<qreal>(I.FMaxIn); });
}

TChartItems<TPingItem> PingChartItems(std::vector<TPingItem> Rows) {
  return ChartItems(
      std::move(Rows), [](const TPingItem &I) { return I.GetTimeStamp(); },
      [](const TPingItem &I) { return I.GetMeanPing(); },
      [](const TPingItem &I) { return I.GetMeanDiff(); });
}

TPeriodDetail ReadPeriodDetail(TCommandReader &Reader) {
  TPeriodDetail Detail;
  std::vector<TSpeedItem> Speed;
  std::vector<TPingItem> Ping;
  try {
    // The bound holds for the three lists together.
    ReadSpeedRows(Reader, Speed);
    // Each list may read only what the earlier lists left: were the bound 1000 and 600 speed rows
    // read, ping could read 400.
    ReadPingRows(Reader, Ping, MaxPeriodRows - Speed.size());
    ReadDownRows(Reader, Detail.Down, MaxPeriodRows - Speed.size() - Ping.size());
  } catch (const EAbort &) {
    throw; // the device is going: nothing is shown
  } catch (...) {
    // The lists keep the rows read before the error.
    Detail.Failure = std::current_exception();
  }
  // This also runs after a kept failure, so the rows read up to the error are still charted.
  Detail.Speed = SpeedChartItems(std::move(Speed));
  Detail.Ping = PingChartItems(std::move(Ping));
  return Detail;
}
