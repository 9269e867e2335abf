#pragma once
// Module GUI.DeviceListModel: the rows of the main window's device list and
// the proxy that sorts and filters them. A row owns its device; the model
// computes every cell from the device's current fields on each request and
// caches nothing. The proxy sorts by the clicked column's key and hides rows
// whose find-filter flag is set; it does not sort or filter again on its own
// (only when told), so a poll's change of a row neither moves nor hides it.
//
// UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>
#include <QSortFilterProxyModel>

#include "GUI/TreeData.h"

// One row's data: the kind (0, a device row, is the only kind there is),
// the device the row owns, and whether the find filter hides it.
struct TDeviceNodeData {
  uint8_t Kind = 0;
  std::unique_ptr<TNodeDevice> Device;
  bool Filtered = false;

  TDeviceNodeData() = default;
  TDeviceNodeData(const TDeviceNodeData &) = delete;
  TDeviceNodeData &operator=(const TDeviceNodeData &) = delete;
  // A row that goes while its device's handler runs (a removal from the
  // handler's modal box) leaves the device to go once the handler returns.
  ~TDeviceNodeData() { TNodeDevice::Free(std::move(Device)); }
};

// A node of the device list: its data record, whose address stays the same
// for the row's whole life.
using PDeviceNode = TDeviceNodeData *;

// The columns, by their fixed index.
enum TDeviceColumn : int {
  dcName = 0,
  dcUpload = 1,
  dcDownload = 2,
  dcPing = 3,
  dcJitter = 4,
  dcLoss = 5,
  dcDowntime = 6,
  dcStatus = 7,
  dcRating = 8,
};
inline constexpr int DeviceColumnCount = 9;
// Captions, design widths and header tooltips ("" for none) by column index.
extern const char *const DeviceColumnCaptions[DeviceColumnCount];
extern const int DeviceColumnWidths[DeviceColumnCount];
extern const char *const DeviceColumnToolTips[DeviceColumnCount];

// The rating of a summary, 1 (bad) to 5 (good): the smallest of the ping,
// jitter, download, upload, loss and downtime-per-day scores, rounding
// halves to even. A summary without any data (every value 0) rates 5.
int CalcRating(const TPeriodInfo &Info);

// The texts of the list's cells: Name the device's ToString; Upload and
// Download FormatRate (empty at 0 or less); Ping and Jitter FormatMs of the
// value rounded up; Loss "%.2f%%" of the percentage; Downtime
// FormatDuration; Status the speed-test status while the device is ready
// (empty otherwise); Rating no text. A summary value of 0 or less leaves its
// cell empty. EAssertionFailed for a node whose kind is not 0.
std::string DeviceCellText(const TDeviceNodeData &Node, int Column);
// The row's tooltip, plain text: the whole name on the first line and the
// state on the second ("Connected", "Connecting...", "Not connected (<last
// error>)", "Version mismatch"); for a device found by a search, a third
// line with its host and the address it is reached at when that name does
// not resolve ("kitchen-desktop at 192.168.1.20"). EAssertionFailed for a
// node whose kind is not 0.
std::string DeviceToolTip(const TDeviceNodeData &Node);
// The speed-test status text: empty while NextTest is 0; by TestState,
// "Next test: %dm" (NextTest / 60 rounded up), "Uploading...",
// "Downloading...", or empty for another state.
std::string DeviceStatusText(int32_t TestState, int32_t NextTest);

// The row images ("pc-on", "pc-off", "hourglass") by device state;
// EAssertionFailed for a state outside TDeviceState.
enum TTreeImage : int { tiPcOn = 0, tiPcOff = 1, tiHourglass = 2 };
int DeviceImageIndex(TDeviceState State);

// The rows, by pointer in insertion order. DisplayRole gives the cell texts,
// ToolTipRole every cell's DeviceToolTip, DecorationRole column 0's image,
// NodeRole the row's PDeviceNode. The header's ToolTipRole gives
// DeviceColumnToolTips.
class TDeviceListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  static constexpr int NodeRole = Qt::UserRole + 1;
  using QAbstractTableModel::QAbstractTableModel;
  ~TDeviceListModel() override;

  int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;

  // Appends Node as the last row and takes it.
  PDeviceNode Append(std::unique_ptr<TDeviceNodeData> Node);
  // Removes Node's row and frees it (with its device); nothing when Node is
  // not a row.
  void Remove(PDeviceNode Node);
  // The row of Node, -1 when it is none of them.
  int RowOf(PDeviceNode Node) const;
  PDeviceNode Node(int Row) const { return FRows.at(static_cast<size_t>(Row)).get(); }
  // The row that owns Device, nullptr when none does.
  PDeviceNode NodeOf(const TNodeDevice &Device) const;
  // One dataChanged over every cell.
  void RowsChanged();
  // One dataChanged over the cells of Device's row alone; nothing when no
  // row owns Device.
  void DeviceRowChanged(const TNodeDevice &Device);
  // Frees every row, last first; used when the window is destroyed.
  void Clear();

private:
  std::vector<std::unique_ptr<TDeviceNodeData>> FRows;
};

// The list order: sorting by the column's key (names by LogicalCompare,
// integers by value, floating values equal within a relative 1e-12, the
// rating by CalcRating, Status never). Dynamic sorting is off: a change of a
// row's values does not move it; call sort() again after an insert. Every
// row is here, filtered or not.
class TDeviceSortModel : public QSortFilterProxyModel {
  Q_OBJECT
public:
  explicit TDeviceSortModel(QObject *Parent = nullptr);
  // -1, 0 or 1 for two rows in Column, as the list orders them ascending.
  static int CompareNodes(const TDeviceNodeData &A, const TDeviceNodeData &B, int Column);

protected:
  bool lessThan(const QModelIndex &Left, const QModelIndex &Right) const override;
};

// What the list shows: the rows of the sort model, in its order, without
// those whose Filtered flag is set. Filtering happens only on Refilter; a
// header click's sort() goes to the sort model below.
class TDeviceFilterModel : public QSortFilterProxyModel {
  Q_OBJECT
public:
  TDeviceFilterModel(TDeviceSortModel &SortModel, QObject *Parent = nullptr);
  void sort(int Column, Qt::SortOrder Order = Qt::AscendingOrder) override;
  // Applies the rows' Filtered flags.
  void Refilter() { invalidateFilter(); }

protected:
  bool filterAcceptsRow(int SourceRow, const QModelIndex &SourceParent) const override;

private:
  TDeviceSortModel &FSortModel;
};

// The row of a model index of the list, the sort model or the filter model.
PDeviceNode IndexNode(const QModelIndex &Index);
