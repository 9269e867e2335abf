/*
 * Draws each named icon with QPainter onto a square, transparent image of the requested size,
 * giving every coordinate and pen width as a fraction of that size so the shapes scale. ImageIcon
 * draws each picture at several sizes and gathers them into one QIcon.
 */
#include "GUI/Images.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Ten points alternate between the outer radius (half the size) and the inner one (a fifth of it),
// 36 degrees apart, centred in the square.
QPainterPath StarPath(double Size) {
  QPainterPath Path;
  const double C = Size / 2, Outer = Size / 2, Inner = Size / 5;
  for (int I = 0; I < 10; ++I) {
    const double R = I % 2 == 0 ? Outer : Inner;
    // Angles start at -90 degrees, so the first outer point is at the top: at Size 20 it lies at
    // (10, 0).
    const double A = -M_PI / 2 + I * M_PI / 5;
    const QPointF P(C + R * std::cos(A), C + R * std::sin(A));
    if (I == 0)
      Path.moveTo(P);
    else
      Path.lineTo(P);
  }
  Path.closeSubpath();
  return Path;
}

// Draws a monitor whose screen is filled with Screen, then a grey stand and base below it.
void DrawPc(QPainter &P, double S, const QColor &Screen) {
  P.setPen(QPen(QColor(60, 60, 60), S / 16));
  P.setBrush(Screen);
  P.drawRoundedRect(QRectF(S * 0.1, S * 0.12, S * 0.8, S * 0.55), S / 16, S / 16);
  P.setBrush(QColor(90, 90, 90));
  P.drawRect(QRectF(S * 0.4, S * 0.67, S * 0.2, S * 0.12));
  P.drawRect(QRectF(S * 0.25, S * 0.79, S * 0.5, S * 0.08));
}

} // namespace

QImage DrawImage(TImageName Name, int Size) {
  // The transparent fill leaves only the drawn shapes visible; premultiplied ARGB is the format
  // QPainter draws into most directly.
  QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
  Image.fill(Qt::transparent);
  QPainter P(&Image);
  P.setRenderHint(QPainter::Antialiasing);
  const double S = Size;
  switch (Name) {
  case imBall:
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(30, 120, 220));
    P.drawEllipse(QRectF(S * 0.1, S * 0.1, S * 0.8, S * 0.8));
    P.setPen(QPen(Qt::white, S / 20));
    P.setBrush(Qt::NoBrush);
    // The narrower ellipse and the horizontal line are the ball's white seams.
    P.drawEllipse(QRectF(S * 0.3, S * 0.1, S * 0.4, S * 0.8));
    P.drawLine(QPointF(S * 0.1, S * 0.5), QPointF(S * 0.9, S * 0.5));
    break;
  case imRadio:
    P.setPen(QPen(QColor(60, 60, 60), S / 14));
    P.setBrush(QColor(200, 200, 200));
    P.drawRoundedRect(QRectF(S * 0.1, S * 0.35, S * 0.8, S * 0.5), S / 12, S / 12);
    P.drawLine(QPointF(S * 0.3, S * 0.35), QPointF(S * 0.75, S * 0.1));
    P.setBrush(QColor(30, 120, 220));
    P.drawEllipse(QRectF(S * 0.55, S * 0.45, S * 0.25, S * 0.25));
    break;
  case imBell:
    P.setPen(QPen(QColor(120, 90, 0), S / 16));
    P.setBrush(QColor(240, 190, 30));
    // The upper half (0 to 180 degrees, counted in sixteenths) of an ellipse twice as tall as it
    // is wide forms the dome, flat at 0.7 of the size, just below the rim's top edge.
    P.drawChord(QRectF(S * 0.2, S * 0.1, S * 0.6, S * 1.2), 0, 180 * 16);
    P.drawRect(QRectF(S * 0.12, S * 0.68, S * 0.76, S * 0.1));
    P.drawEllipse(QRectF(S * 0.42, S * 0.78, S * 0.16, S * 0.14));
    break;
  case imRun: {
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(40, 160, 60));
    QPolygonF T;
    T << QPointF(S * 0.25, S * 0.12) << QPointF(S * 0.85, S * 0.5) << QPointF(S * 0.25, S * 0.88);
    P.drawPolygon(T);
    break;
  }
  case imExport: {
    P.setPen(QPen(QColor(60, 60, 60), S / 16));
    P.setBrush(Qt::white);
    P.drawRect(QRectF(S * 0.15, S * 0.1, S * 0.55, S * 0.8));
    P.setPen(QPen(QColor(30, 120, 220), S / 10));
    P.drawLine(QPointF(S * 0.4, S * 0.5), QPointF(S * 0.9, S * 0.5));
    P.drawLine(QPointF(S * 0.7, S * 0.3), QPointF(S * 0.9, S * 0.5));
    P.drawLine(QPointF(S * 0.7, S * 0.7), QPointF(S * 0.9, S * 0.5));
    break;
  }
  case imPcOn:
    DrawPc(P, S, QColor(60, 170, 240));
    break;
  case imPcOff:
    DrawPc(P, S, QColor(70, 70, 70));
    P.setPen(QPen(QColor(220, 40, 40), S / 10));
    P.drawLine(QPointF(S * 0.3, S * 0.2), QPointF(S * 0.7, S * 0.6));
    P.drawLine(QPointF(S * 0.7, S * 0.2), QPointF(S * 0.3, S * 0.6));
    break;
  case imHourglass: {
    P.setPen(QPen(QColor(90, 60, 20), S / 14));
    P.setBrush(QColor(240, 210, 120));
    QPolygonF G;
    // The corners are given in crossing order, so the polygon crosses itself into the hourglass's
    // two triangles.
    G << QPointF(S * 0.25, S * 0.1) << QPointF(S * 0.75, S * 0.1) << QPointF(S * 0.25, S * 0.9)
      << QPointF(S * 0.75, S * 0.9);
    P.drawPolygon(G);
    break;
  }
  case imStar:
    // The pen width is kept at one pixel or more; at 16 pixels, 16 / 24 would be under one.
    P.setPen(QPen(QColor(170, 120, 0), std::max(1.0, S / 24)));
    P.setBrush(QColor(255, 200, 0));
    P.drawPath(StarPath(S));
    break;
  }
  return Image;
}

QIcon ImageIcon(TImageName Name) {
  QIcon Icon;
  // Each size is drawn separately, so QIcon can use the pixmap closest to the size it needs.
  for (int Size : {16, 24, 32, 48})
    Icon.addPixmap(QPixmap::fromImage(DrawImage(Name, Size)));
  return Icon;
}
