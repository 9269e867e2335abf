#pragma once
// Module GUI.StarDelegate: the device list's rating cells. The delegate
// paints the row's selection and background as usual, then the stars of the
// device's rating. UI thread only.

#include <vector>

#include <QRect>
#include <QStyledItemDelegate>

#include "GUI/TreeData.h"

// The star rectangles for a cell: the cell shrunk by 4 on every side, star
// size s = min(h + 3, w / 5), star i from left + round(s × i) to
// left + round(s × i + s) over the shrunk height; min(CalcRating, 5) of
// them, none unless Ping, Upload and Download are all above 0.
std::vector<QRect> StarRects(const QRect &Cell, const TPeriodInfo &Info);

// The delegate of every cell of the list; only column 8 gets stars.
class TStarDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter *Painter, const QStyleOptionViewItem &Option,
             const QModelIndex &Index) const override;
  // Every row RowHeight high.
  QSize sizeHint(const QStyleOptionViewItem &Option, const QModelIndex &Index) const override;
  // Draws the stars of Info into Cell; the painter is left as it was.
  static void PaintStars(QPainter &Painter, const QRect &Cell, const TPeriodInfo &Info);

  int RowHeight = 20;
};
