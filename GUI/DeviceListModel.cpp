/*
 * Turns each owned device row into table cells, tooltips, icons and a rating from 1 to 5, and
 * serves them to Qt views through a chain of two proxies. TDeviceListModel keeps rows as
 * unique_ptrs, so each record's address stays fixed. That address is handed out through NodeRole,
 * and IndexNode reads it back from an index of any of the three models. TDeviceSortModel orders
 * rows through CompareNodes on top of the list model. TDeviceFilterModel sits on the sort model,
 * hides flagged rows and passes header sorts down to it.
 */
#include "GUI/DeviceListModel.h"

#include <algorithm>
#include <cmath>

#include <QLocale>

#include "Common/Formatter.h"
#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "GUI/FormatDuration.h"
#include "GUI/Images.h"
#include "GUI/PeriodItems.h"

const char *const DeviceColumnCaptions[DeviceColumnCount] = {
    "Name", "Upload", "Download", "Ping", "Jitter", "Loss", "Downtime", "Status", "Rating"};
const int DeviceColumnWidths[DeviceColumnCount] = {100, 80, 80, 60, 80, 50, 80, 120, 100};
// The service's summary of the rates is AVG(MAX_OUT) and AVG(MAX_IN) over
// the period's tests, MAX_* being a test's fastest second.
const char *const DeviceColumnToolTips[DeviceColumnCount] = {
    "",
    "Upload: the average over the period's speed tests of each test's best second "
    "(the highest upload rate in one second of the test)",
    "Download: the average over the period's speed tests of each test's best second "
    "(the highest download rate in one second of the test)",
    "", "", "", "", "", ""};

namespace {

constexpr const char *ModuleName = "GUI.DeviceListModel";

// Mbit/s of a byte rate, rounded halves to even.
double Mbits(int64_t BytesPerSecond) {
  // Bytes are multiplied by 8 and divided by 10^6, so 12,500,000 B/s gives exactly 100 Mbit/s.
  return RoundHalfEven(static_cast<double>(BytesPerSecond) * 8 / 1000000);
}

// The score of Value on a ladder: 5 when Value <= Limits[0], 4 when
// <= Limits[1], and so on down to 2; 1 above the last limit (and for a value
// that is not a number).
int Score(double Value, const double (&Limits)[4]) {
  // Limits are given rising, and the first limit not exceeded picks the score: with {19, 49, 99,
  // 150}, a value of 50 passes 19 and 49 and stops at 99 with 3.
  for (int I = 0; I < 4; ++I)
    if (Value <= Limits[I])
      return 5 - I;
  return 1;
}

// The same ladder from the top: 5 from Limits[0] on, 4 from Limits[1], and
// so on; 1 below the last limit.
int ScoreFromTop(double Value, const double (&Limits)[4]) {
  // Limits here are given falling: with {20, 10, 5, 1}, 7 Mbit/s misses 20 and 10, reaches 5 and
  // scores 3.
  for (int I = 0; I < 4; ++I)
    if (Value >= Limits[I])
      return 5 - I;
  return 1;
}

int PingScore(double Ping) {
  // Rounding comes before the ladder: 49.5 becomes 50 (the even neighbour) and scores 3, where 49
  // would get 4. A negative ping scores 1, and 0 scores 5.
  const double R = RoundHalfEven(Ping);
  return R < 0 ? 1 : Score(R, {19, 49, 99, 150});
}

int JitterScore(double Jitter) {
  const double R = RoundHalfEven(Jitter);
  // 19.5 and 20.5 both round to 20 and score 3, while 19 scores 4.
  return R < 0 ? 1 : Score(R, {9, 19, 29, 49});
}

// A rate of 0 or less is no data and scores 5.
int DownloadScore(int64_t Download) {
  // 12,500,000 B/s is 100 Mbit/s and scores 5; 2,500,000 B/s is 20 Mbit/s and scores 3.
  return Download <= 0 ? 5 : ScoreFromTop(Mbits(Download), {100, 50, 20, 5});
}

int UploadScore(int64_t Upload) {
  return Upload <= 0 ? 5 : ScoreFromTop(Mbits(Upload), {20, 10, 5, 1});
}

int LossScore(double Percent) {
  // 0.05 passes 0.01 but fits under 0.1, so it scores 4.
  return Score(Percent, {0.01, 0.1, 0.5, 1.0});
}

int DowntimeScore(int32_t PerDay) {
  // 300 still scores 4, and 301 drops to 3.
  return Score(PerDay, {30, 300, 900, 3600});
}

int CompareFloat(double A, double B) {
  // The tolerance scales with the smaller magnitude but never goes below 1e-12, so values near
  // zero such as 0 and 5e-13 count as equal.
  const double Tolerance = std::max(std::min(std::fabs(A), std::fabs(B)) * 1e-12, 1e-12);
  if (std::fabs(A - B) <= Tolerance)
    return 0;
  return A < B ? -1 : 1;
}

template <class T> int CompareValues(T A, T B) {
  // Only operator< is used, so equal values give 0.
  return A < B ? -1 : (B < A ? 1 : 0);
}

const TNodeDevice &CheckedDevice(const TDeviceNodeData &Node) {
  // The assertion catches a non-device kind or an empty device pointer before the dereference
  // below.
  Assert(Node.Kind == 0 && Node.Device, ModuleName, __LINE__);
  return *Node.Device;
}

} // namespace

int CalcRating(const TPeriodInfo &Info) {
  // Each score is 1 to 5 and the lowest one wins: a ping of 20 (score 4) with every other value at
  // its best rates 4.
  return std::min({PingScore(Info.Ping), JitterScore(Info.Jitter), DownloadScore(Info.Download),
                   UploadScore(Info.Upload), LossScore(Info.GetLossPercent()),
                   DowntimeScore(Info.GetDowntimePerDay())});
}

std::string DeviceStatusText(int32_t TestState, int32_t NextTest) {
  // An idle device with 90 seconds left shows ceil(1.5) = 2, giving "Next test: 2m".
  if (NextTest == 0)
    return std::string();
  switch (TestState) {
  case tsIdle:
    return Format("Next test: %dm", static_cast<int>(std::ceil(NextTest / 60.0)));
  case tsUpload:
    return "Uploading...";
  case tsDownload:
    return "Downloading...";
  default:
    return std::string();
  }
}

std::string DeviceCellText(const TDeviceNodeData &Node, int Column) {
  // CheckedDevice asserts first, so an invalid node never reaches the accessors below.
  TNodeDevice &Device = const_cast<TNodeDevice &>(CheckedDevice(Node));
  const TPeriodInfo &Info = Device.PeriodInfo();
  switch (Column) {
  case dcName:
    return Device.ToString();
  case dcUpload:
    return Info.Upload > 0 ? Formatter.FormatRate(static_cast<uint64_t>(Info.Upload), 0)
                           : std::string();
  case dcDownload:
    return Info.Download > 0 ? Formatter.FormatRate(static_cast<uint64_t>(Info.Download), 0)
                             : std::string();
  case dcPing:
    // The cell rounds up, so 12.1 ms shows as 13 ms, while the rating rounds the same ping half to
    // even.
    return Info.Ping > 0 ? FormatMs(static_cast<int32_t>(std::ceil(Info.Ping))) : std::string();
  case dcJitter:
    return Info.Jitter > 0 ? FormatMs(static_cast<int32_t>(std::ceil(Info.Jitter))) : std::string();
  case dcLoss:
    // Only the raw Loss value decides whether the cell shows. The text is GetLossPercent with two
    // decimals in the system locale's number format, so the decimal separator follows the user's
    // locale.
    return Info.Loss > 0
               ? (QLocale::system().toString(Info.GetLossPercent(), 'f', 2) + "%").toStdString()
               : std::string();
  case dcDowntime:
    return Info.Downtime > 0 ? FormatDuration(Info.Downtime) : std::string();
  case dcStatus:
    // What a device that is not ready last said about its tests is stale.
    return Device.State() == dsReady ? DeviceStatusText(Device.TestState(), Device.NextTest())
                                     : std::string();
  // Rating, and any column outside the enum, get no text here.
  default:
    return std::string();
  }
}

namespace {

// The first two lines of a row's tooltip.
std::string NameAndState(const TNodeDevice &Device) {
  switch (Device.State()) {
  case dsReady:
    // A ready device's first line is its ToString, the same text as its Name cell; the other
    // states show only Name.
    return Device.ToString() + "\nConnected";
  case dsConnecting:
    return Device.Name() + "\nConnecting...";
  case dsNotConnected:
    return Device.Name() + "\nNot connected (" + Device.LastError() + ")";
  case dsVersionMismatch:
    return Device.Name() + "\nVersion mismatch";
  }
  // Reached only for a state value that is none of the four cases above.
  Assert(false, ModuleName, __LINE__);
  return std::string();
}

} // namespace

std::string DeviceToolTip(const TDeviceNodeData &Node) {
  const TNodeDevice &Device = CheckedDevice(Node);
  std::string Tip = NameAndState(Device);
  // The third line appears only when an address was found. AddressHost receives both the host and
  // that address.
  if (!Device.FoundAddress().empty())
    Tip += "\n" + Device.Host() + " at " +
           TGUIHttpClient::AddressHost(Device.Host(), Device.FoundAddress());
  return Tip;
}

int DeviceImageIndex(TDeviceState State) {
  switch (State) {
  case dsReady:
    return tiPcOn;
  case dsConnecting:
    return tiHourglass;
  case dsNotConnected:
  case dsVersionMismatch:
    return tiPcOff;
  }
  Assert(false, ModuleName, __LINE__);
  return tiPcOff;
}

// ---------------------------------------------------------------------------

TDeviceListModel::~TDeviceListModel() = default;

int TDeviceListModel::rowCount(const QModelIndex &Parent) const {
  // Flat table: only the invisible root has children.
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDeviceListModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : DeviceColumnCount;
}

QVariant TDeviceListModel::data(const QModelIndex &Index, int Role) const {
  // Out-of-range indexes get an empty QVariant instead of reaching FRows.
  if (!Index.isValid() || Index.row() < 0 || Index.row() >= rowCount() || Index.column() < 0 ||
      Index.column() >= DeviceColumnCount)
    return QVariant();
  const TDeviceNodeData &Row = *FRows[static_cast<size_t>(Index.row())];
  switch (Role) {
  case Qt::DisplayRole:
    return QString::fromStdString(DeviceCellText(Row, Index.column()));
  case Qt::ToolTipRole:
    return QString::fromStdString(DeviceToolTip(Row));
  case Qt::DecorationRole:
    if (Index.column() == dcName) {
      // The icons are built once, on first use. Their order must follow TTreeImage (tiPcOn 0,
      // tiPcOff 1, tiHourglass 2), because DeviceImageIndex's result indexes this array directly.
      static const QIcon Icons[3] = {ImageIcon(imPcOn), ImageIcon(imPcOff), ImageIcon(imHourglass)};
      return Icons[DeviceImageIndex(CheckedDevice(Row).State())];
    }
    return QVariant();
  case NodeRole:
    // The record's address goes out as an integer, and IndexNode turns it back. It stays valid
    // while the row is in FRows, because moving the unique_ptrs in the vector does not move the
    // records.
    return QVariant::fromValue(reinterpret_cast<quintptr>(&Row));
  default:
    return QVariant();
  }
}

QVariant TDeviceListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Section < 0 || Section >= DeviceColumnCount)
    return QVariant();
  if (Role == Qt::DisplayRole)
    return QString(DeviceColumnCaptions[Section]);
  // Columns whose tooltip string is empty give no header tooltip.
  if (Role == Qt::ToolTipRole && DeviceColumnToolTips[Section][0] != '\0')
    return QString(DeviceColumnToolTips[Section]);
  return QVariant();
}

PDeviceNode TDeviceListModel::Append(std::unique_ptr<TDeviceNodeData> Node) {
  // The new row's index is the count before the push, e.g. 3 when three rows exist.
  const int Row = rowCount();
  beginInsertRows(QModelIndex(), Row, Row);
  FRows.push_back(std::move(Node));
  endInsertRows();
  // The pointer is read from the vector, since Node is empty after the move.
  return FRows.back().get();
}

int TDeviceListModel::RowOf(PDeviceNode Node) const {
  // Linear search by address, and Clear pays it once per row.
  for (size_t I = 0; I < FRows.size(); ++I)
    if (FRows[I].get() == Node)
      return static_cast<int>(I);
  return -1;
}

PDeviceNode TDeviceListModel::NodeOf(const TNodeDevice &Device) const {
  for (const auto &Row : FRows)
    if (Row->Device.get() == &Device)
      return Row.get();
  return nullptr;
}

void TDeviceListModel::Remove(PDeviceNode Node) {
  const int Row = RowOf(Node);
  if (Row < 0)
    return;
  // The row leaves the model first, then the device is freed (which joins
  // its worker), so no view asks for a half-freed row.
  beginRemoveRows(QModelIndex(), Row, Row);
  std::unique_ptr<TDeviceNodeData> Taken = std::move(FRows[static_cast<size_t>(Row)]);
  FRows.erase(FRows.begin() + Row);
  endRemoveRows();
  Taken.reset();
}

void TDeviceListModel::RowsChanged() {
  // With no rows, the bottom-right index would be row -1, so nothing is emitted.
  if (!FRows.empty())
    emit dataChanged(index(0, 0), index(rowCount() - 1, DeviceColumnCount - 1));
}

void TDeviceListModel::DeviceRowChanged(const TNodeDevice &Device) {
  // Only the first row owning Device is reported.
  for (size_t I = 0; I < FRows.size(); ++I)
    if (FRows[I]->Device.get() == &Device) {
      const int Row = static_cast<int>(I);
      emit dataChanged(index(Row, 0), index(Row, DeviceColumnCount - 1));
      return;
    }
}

void TDeviceListModel::Clear() {
  // Taking the last row each time keeps every erase at the vector's end, and each removal sends
  // its own begin and end signals.
  while (!FRows.empty())
    Remove(FRows.back().get());
}

// ---------------------------------------------------------------------------

TDeviceSortModel::TDeviceSortModel(QObject *Parent) : QSortFilterProxyModel(Parent) {
  // With dynamic sorting off, dataChanged from the list model does not reorder rows; only sort()
  // calls do.
  setDynamicSortFilter(false);
}

int TDeviceSortModel::CompareNodes(const TDeviceNodeData &A, const TDeviceNodeData &B, int Column) {
  // A negative column (Qt's unsorted state) and any non-device row compare as equal.
  if (Column < 0 || A.Kind != 0 || B.Kind != 0 || !A.Device || !B.Device)
    return 0;
  TNodeDevice &DA = *A.Device;
  TNodeDevice &DB = *B.Device;
  const TPeriodInfo &IA = DA.PeriodInfo();
  const TPeriodInfo &IB = DB.PeriodInfo();
  switch (Column) {
  case dcName: {
    const int R = LogicalCompare(DA.ToString(), DB.ToString());
    // LogicalCompare's sign is folded to -1, 0 or 1 to match the other columns.
    return R < 0 ? -1 : (R > 0 ? 1 : 0);
  }
  case dcUpload:
    return CompareValues(IA.Upload, IB.Upload);
  case dcDownload:
    return CompareValues(IA.Download, IB.Download);
  case dcPing:
    return CompareFloat(IA.Ping, IB.Ping);
  case dcJitter:
    return CompareFloat(IA.Jitter, IB.Jitter);
  case dcLoss:
    return CompareFloat(IA.Loss, IB.Loss);
  case dcDowntime:
    return CompareValues(IA.Downtime, IB.Downtime);
  case dcRating:
    // Both ratings are recomputed for every comparison the sort makes.
    return CompareValues(CalcRating(IA), CalcRating(IB));
  default:
    return 0;
  }
}

PDeviceNode IndexNode(const QModelIndex &Index) {
  if (!Index.isValid())
    return nullptr;
  // QSortFilterProxyModel forwards data() to the mapped source index, so NodeRole reaches the list
  // model from either proxy.
  return reinterpret_cast<PDeviceNode>(Index.data(TDeviceListModel::NodeRole).value<quintptr>());
}

bool TDeviceSortModel::lessThan(const QModelIndex &Left, const QModelIndex &Right) const {
  const PDeviceNode A = IndexNode(Left);
  const PDeviceNode B = IndexNode(Right);
  if (!A || !B)
    return false;
  // Left's column picks the key. A missing node makes neither row less.
  return CompareNodes(*A, *B, Left.column()) < 0;
}

TDeviceFilterModel::TDeviceFilterModel(TDeviceSortModel &SortModel, QObject *Parent)
    : QSortFilterProxyModel(Parent), FSortModel(SortModel) {
  setDynamicSortFilter(false);
  setSourceModel(&SortModel);
}

void TDeviceFilterModel::sort(int Column, Qt::SortOrder Order) {
  // Sorting happens below the filter, so hidden rows keep their sorted places when shown again;
  // this model never reorders on its own.
  FSortModel.sort(Column, Order);
}

bool TDeviceFilterModel::filterAcceptsRow(int SourceRow, const QModelIndex &SourceParent) const {
  // Column 0 is enough because every cell of a row carries the same node. A row without a node
  // stays visible.
  const PDeviceNode Node = IndexNode(sourceModel()->index(SourceRow, 0, SourceParent));
  return !Node || !Node->Filtered;
}
