/*
 * Keeps copied downtime rows in a table model that also tracks the largest duration since the last
 * Clear, orders them through a sort proxy by start or by duration, and paints column 1 as a red
 * bar scaled against that largest duration with the duration text over it. AddRows raises the
 * largest duration and then reports a change over the whole duration column, so bars already on
 * screen are redrawn at the new scale. The delegate reads the largest duration straight from the
 * source model it was given, not through the proxy. The view creates the model, the proxy and the
 * delegate as its children and wires them together, and it paints a placeholder text while the
 * model is empty.
 */
#include "GUI/DowntimeList.h"

#include <cmath>

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>

#include "GUI/FormatDuration.h"
#include "GUI/RegionalText.h"
#include "GUI/Types.h"

const char *const DowntimeEmptyText =
    "No data available. Please select a different host or adjust the time range.";

namespace {
constexpr int ColumnWidth = 250;
}

QColor DowntimeBarPen(bool Dark) { return Dark ? QColor(0xFF, 0x45, 0x5A) : QColor(0xFF, 0x99, 0x99); }

QColor DowntimeBarBrush(bool Dark) {
  return Dark ? QColor(0xC8, 0x28, 0x3C) : QColor(0xFF, 0x66, 0x66);
}

// The bar starts at the content rectangle shrunk by one pixel, and its width is scaled by Duration
// over MaxDuration. For example, a 252-pixel cell gives 250, and 30 of 120 gives 62.5, which
// rounds to 62. A tiny share such as 1 of 1000 gives 0.25, which rounds to 0, so no bar is drawn.
QRect DowntimeBarRect(const QRect &Rect, int32_t Duration, int32_t MaxDuration) {
  if (Duration <= 0 || MaxDuration <= 0)
    return QRect();
  QRect Bar = Rect.adjusted(1, 1, -1, -1);
  const double Width =
      RoundHalfEven(static_cast<double>(Bar.width()) * Duration / static_cast<double>(MaxDuration));
  if (Width <= 0)
    return QRect();
  Bar.setWidth(static_cast<int>(Width));
  return Bar;
}

int TDowntimeModel::rowCount(const QModelIndex &Parent) const {
  // A valid parent has no children, which keeps the model a flat table.
  return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDowntimeModel::columnCount(const QModelIndex &Parent) const { return Parent.isValid() ? 0 : 2; }

QVariant TDowntimeModel::data(const QModelIndex &Index, int Role) const {
  // Rows outside the copied vector give an empty QVariant rather than reaching FRows.
  if (!Index.isValid() || Index.row() < 0 || Index.row() >= rowCount())
    return QVariant();
  const TDownItem &Item = FRows[static_cast<size_t>(Index.row())];
  if (Role == Qt::DisplayRole) {
    if (Index.column() == 0)
      return FormatShortDateTime(Item.GetStart());
    if (Index.column() == 1)
      return QString::fromStdString(FormatDuration(Item.FDuration));
  } else if (Role == SortRole) {
    if (Index.column() == 0)
      return Item.GetStart();
    if (Index.column() == 1)
      return Item.FDuration;
  }
  return QVariant();
}

QVariant TDowntimeModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
    return QVariant();
  if (Section == 0)
    return QStringLiteral("Date/Time");
  if (Section == 1)
    return QStringLiteral("Duration");
  return QVariant();
}

void TDowntimeModel::Clear() {
  beginResetModel();
  FRows.clear();
  // Resetting the maximum restarts the bar scale, so new rows are not measured against outages
  // that were cleared.
  FMaxDuration = 0;
  endResetModel();
}

void TDowntimeModel::AddRows(const std::vector<TDownItem> &Rows) {
  if (Rows.empty())
    return;
  // For example, with 3 rows present and 2 added, the insertion is announced as rows 3 to 4. The
  // empty check above avoids a range whose last row lies before its first.
  const int First = rowCount();
  beginInsertRows(QModelIndex(), First, First + static_cast<int>(Rows.size()) - 1);
  FRows.insert(FRows.end(), Rows.begin(), Rows.end());
  for (const TDownItem &Item : Rows)
    if (Item.FDuration > FMaxDuration)
      FMaxDuration = Item.FDuration;
  endInsertRows();
  // Every bar is drawn against the new scale.
  emit dataChanged(index(0, 1), index(rowCount() - 1, 1));
}

bool TDowntimeSortModel::lessThan(const QModelIndex &Left, const QModelIndex &Right) const {
  // The indexes are rows of the source model, and the view always installs a TDowntimeModel as the
  // source. Row uses at(), so a bad row raises instead of reading past the vector.
  const auto &Model = static_cast<const TDowntimeModel &>(*sourceModel());
  // Comparing different columns never says less, so such a pair counts as equal.
  if (Left.column() != Right.column())
    return false;
  const TDownItem &A = Model.Row(Left.row());
  const TDownItem &B = Model.Row(Right.row());
  if (Left.column() == 0)
    return A.GetStart() < B.GetStart();
  if (Left.column() == 1)
    return A.FDuration < B.FDuration;
  return false;
}

TDurationBarDelegate::TDurationBarDelegate(const TDowntimeModel &Model, QObject *Parent)
    : QStyledItemDelegate(Parent), FModel(Model) {}

void TDurationBarDelegate::paint(QPainter *Painter, const QStyleOptionViewItem &Option,
                                 const QModelIndex &Index) const {
  if (Index.isValid() && Index.column() == 1) {
    const QVariant Duration = Index.data(TDowntimeModel::SortRole);
    // The selection fill comes first and the bar after, so a selected row keeps its bar visible.
    if (Option.state & QStyle::State_Selected)
      Painter->fillRect(Option.rect, Option.palette.highlight());
    // The duration comes from SortRole as a number; the display text could not be scaled.
    const QRect Bar = DowntimeBarRect(Option.rect, Duration.toInt(), FModel.MaxDuration());
    if (!Bar.isEmpty()) {
      Painter->save();
      Painter->setPen(DowntimeBarPen(DarkStyleActive));
      Painter->setBrush(DowntimeBarBrush(DarkStyleActive));
      // A pen-outlined QRect covers one pixel more than its width; the bar
      // covers exactly its width.
      Painter->drawRoundedRect(Bar.adjusted(0, 0, -1, -1), 1, 1);
      Painter->restore();
    }
    // The text over the bar: the base paints no background for a row that
    // it does not take as selected, and the selected text colour is kept.
    QStyleOptionViewItem TextOption(Option);
    if (Option.state & QStyle::State_Selected) {
      TextOption.state &= ~QStyle::State_Selected;
      TextOption.palette.setColor(QPalette::Text, Option.palette.color(QPalette::HighlightedText));
    }
    QStyledItemDelegate::paint(Painter, TextOption, Index);
    return;
  }
  QStyledItemDelegate::paint(Painter, Option, Index);
}

QSize TDurationBarDelegate::sizeHint(const QStyleOptionViewItem &Option,
                                     const QModelIndex &Index) const {
  QSize Size = QStyledItemDelegate::sizeHint(Option, Index);
  const QWidget *Widget = Option.widget;
  const QStyle *Style = Widget ? Widget->style() : QApplication::style();
  const int Icon = Style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, Widget);
  // The height follows the style's small-icon size. For example, 16 gives 20, and 18 gives 22.5,
  // which is rounded up to 23.
  Size.setHeight(static_cast<int>(std::ceil(Icon * 1.25)));
  return Size;
}

TDowntimeView::TDowntimeView(QWidget *Parent)
    : QTreeView(Parent), FModel(new TDowntimeModel(this)), FSortModel(new TDowntimeSortModel(this)) {
  FSortModel->setSourceModel(FModel);
  setModel(FSortModel);
  // The delegate gets the source model rather than the proxy because the bar scale lives only
  // there.
  setItemDelegate(new TDurationBarDelegate(*FModel, this));
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  header()->setSectionsMovable(true);
  header()->setSectionResizeMode(QHeaderView::Interactive);
  header()->setStretchLastSection(false);
  header()->setSortIndicatorShown(true);
  // Section -1 marks no column as sorted, so rows keep the order AddRows gave them until a header
  // is clicked.
  header()->setSortIndicator(-1, Qt::AscendingOrder);
  setSortingEnabled(true);
  setColumnWidth(0, ColumnWidth);
  setColumnWidth(1, ColumnWidth);
}

void TDowntimeView::paintEvent(QPaintEvent *Event) {
  QTreeView::paintEvent(Event);
  // The list is drawn first; the placeholder is added on top only when the source model has no
  // rows, within an 8-pixel margin.
  if (FModel->rowCount() > 0)
    return;
  QPainter Painter(viewport());
  Painter.setPen(palette().color(QPalette::PlaceholderText));
  Painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   QString::fromUtf8(DowntimeEmptyText));
}
