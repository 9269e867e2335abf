/*
 * Draws a rating of up to five stars in the rating column of the device list. StarRects lays out
 * one rectangle per star, and PaintStars draws a cached star image in each. paint adds the stars
 * on top of the normal cell drawing, and only for device rows.
 */
#include "GUI/StarDelegate.h"

#include <algorithm>
#include <cmath>

#include <QHash>
#include <QPainter>

#include "GUI/DeviceListModel.h"
#include "GUI/Images.h"

std::vector<QRect> StarRects(const QRect &Cell, const TPeriodInfo &Info) {
  std::vector<QRect> Rects;
  const QRect R = Cell.adjusted(4, 4, -4, -4);
  // No stars are drawn unless ping, upload and download are all positive, or if the inset cell is
  // empty.
  if (!(Info.Ping > 0 && Info.Upload > 0 && Info.Download > 0) || R.width() <= 0 || R.height() <= 0)
    return Rects;
  // Star width is the smaller of height plus 3 and a fifth of the width. For an inset 100 by 16
  // cell, S is min(19, 20) = 19, and star 2 spans lround(38) to lround(57) - 1, that is 38 to 56.
  const float S = std::min(static_cast<float>(R.height() + 3), R.width() / 5.0f);
  const int Count = std::min(CalcRating(Info), 5);
  for (int I = 0; I < Count; ++I) {
    const int Left = R.left() + static_cast<int>(std::lround(S * I));
    const int Right = R.left() + static_cast<int>(std::lround(S * I + S));
    Rects.push_back(QRect(QPoint(Left, R.top()), QPoint(Right - 1, R.bottom())));
  }
  return Rects;
}

void TStarDelegate::PaintStars(QPainter &Painter, const QRect &Cell, const TPeriodInfo &Info) {
  const std::vector<QRect> Rects = StarRects(Cell, Info);
  if (Rects.empty())
    return;
  Painter.save();
  Painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Rounding changes star widths by at most a pixel, so the first rectangle sets the size for all
  // of them.
  const int Side = std::max(1, std::min(Rects[0].width(), Rects[0].height()));
  // The artwork at one size, drawn once per size.
  static QHash<int, QImage> Stars;
  if (!Stars.contains(Side))
    Stars.insert(Side, DrawImage(imStar, Side));
  const QImage &Star = Stars[Side];
  for (const QRect &R : Rects) {
    // Scaled to fit, proportions kept: a square centred in the rectangle.
    const int S = std::min(R.width(), R.height());
    const QRect Target(R.left() + (R.width() - S) / 2, R.top() + (R.height() - S) / 2, S, S);
    Painter.drawImage(Target, Star);
  }
  Painter.restore();
}

void TStarDelegate::paint(QPainter *Painter, const QStyleOptionViewItem &Option,
                          const QModelIndex &Index) const {
  // The base cell, with its background and selection, is drawn first, and the stars are drawn over
  // it.
  QStyledItemDelegate::paint(Painter, Option, Index);
  if (Index.column() != dcRating)
    return;
  const PDeviceNode Node = IndexNode(Index);
  // Only nodes of Kind 0 that have a device get stars.
  if (!Node || Node->Kind != 0 || !Node->Device)
    return;
  PaintStars(*Painter, Option.rect, Node->Device->PeriodInfo());
}

QSize TStarDelegate::sizeHint(const QStyleOptionViewItem &Option, const QModelIndex &Index) const {
  QSize Size = QStyledItemDelegate::sizeHint(Option, Index);
  Size.setHeight(RowHeight);
  return Size;
}
