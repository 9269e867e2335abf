#pragma once
// Module GUI.DowntimeList: the list of the selected device's outages. The
// model keeps a copy of every row (so that a row never points at an item
// that the window's dictionary has freed or replaced); a sort proxy sorts by
// a clicked header and keeps the rows sorted; the delegate draws the
// duration bar under the duration text; the view shows the empty-list text.
//
// UI thread only.

#include <cstdint>
#include <vector>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "GUI/PeriodItems.h"

// The empty-list text: the first line of the charts' no-data text.
extern const char *const DowntimeEmptyText;

// The bar colours, as #RRGGBB: in the dark style pen #FF455A and brush
// #C8283C, else pen #FF9999 and brush #FF6666.
QColor DowntimeBarPen(bool Dark);
QColor DowntimeBarBrush(bool Dark);
// The bar of a cell's content rectangle Rect for Duration against the
// largest MaxDuration: Rect shrunk by 1 on every side, its width then
// round(width × Duration / MaxDuration) with halves to even. Empty when
// Duration <= 0, MaxDuration <= 0 or the width comes to 0 or less.
QRect DowntimeBarRect(const QRect &Rect, int32_t Duration, int32_t MaxDuration);

// Two columns: "Date/Time" (the start as "ddddd t") and "Duration"
// (FormatDuration). Qt::DisplayRole gives the texts, SortRole the keys
// (start as a double, duration as an integer).
class TDowntimeModel : public QAbstractTableModel {
  Q_OBJECT
public:
  static constexpr int SortRole = Qt::UserRole + 1;
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;

  // Removes every row.
  void Clear();
  // Appends copies of Rows in their order, announced as one insertion, and
  // raises MaxDuration to the largest duration among them.
  void AddRows(const std::vector<TDownItem> &Rows);
  const TDownItem &Row(int Index) const { return FRows.at(static_cast<size_t>(Index)); }
  // The largest duration of the rows since the last Clear; the bar scale.
  int32_t MaxDuration() const { return FMaxDuration; }

private:
  std::vector<TDownItem> FRows;
  int32_t FMaxDuration = 0;
};

// Sorts by the model's SortRole: column 0 by start, column 1 by duration,
// any other column leaves the order.
class TDowntimeSortModel : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
  bool lessThan(const QModelIndex &Left, const QModelIndex &Right) const override;
};

// Draws the duration bar of column 1 before the text, in the colours that
// DarkStyleActive selects; the row height is the small-icon size × 1.25,
// rounded up.
class TDurationBarDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  // Model must outlive the delegate; its MaxDuration is the scale.
  TDurationBarDelegate(const TDowntimeModel &Model, QObject *Parent = nullptr);

  void paint(QPainter *Painter, const QStyleOptionViewItem &Option,
             const QModelIndex &Index) const override;
  QSize sizeHint(const QStyleOptionViewItem &Option, const QModelIndex &Index) const override;

private:
  const TDowntimeModel &FModel;
};

// The list: a flat tree view over the sort proxy with the delegate, whole
// rows selected, several at once, sorting by header clicks (no column at
// first), columns 250 pixels wide, movable and resizable. It draws
// DowntimeEmptyText while it has no rows.
class TDowntimeView : public QTreeView {
  Q_OBJECT
public:
  explicit TDowntimeView(QWidget *Parent = nullptr);

  TDowntimeModel &Model() { return *FModel; }
  TDowntimeSortModel &SortModel() { return *FSortModel; }
  // Removes every row (the dictionaries' items are not touched).
  void Clear() { FModel->Clear(); }

protected:
  void paintEvent(QPaintEvent *Event) override;

private:
  TDowntimeModel *FModel;
  TDowntimeSortModel *FSortModel;
};
