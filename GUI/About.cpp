/*
 * Builds the About dialog and the web addresses that it and the Help menu open. Every address is
 * the maker's host followed by a path, the version line joins the application version with the
 * pointer width, and the logo is painted at run time into a transparent pixmap. TLinkLabel turns a
 * left-button release inside a plain label into a clicked signal. TfmAbout lays its widgets out in
 * a three-column grid, styles the two link labels and fills in the texts before fixing its own
 * size.
 */
#include "GUI/About.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "Common/Types.h"

namespace {

const QString MakerHost = QStringLiteral("https://www.brenmoor.com");
constexpr int LogoSize = 51;

// The product logo: a gauge needle on a disc, drawn rather than loaded, so
// that the box needs no image file.
QPixmap Logo() {
  QPixmap Pixmap(LogoSize, LogoSize);
  Pixmap.fill(Qt::transparent);
  QPainter Painter(&Pixmap);
  Painter.setRenderHint(QPainter::Antialiasing);
  Painter.setBrush(QColor(0x9A, 0xCD, 0x32));
  Painter.setPen(QPen(QColor(0xFF, 0xA5, 0x00), 3));
  // The disc is inset 2 px on each side (a 47 px square at 2,2 in the 51 px pixmap) so that its 3
  // px outline is not cut off at the pixmap's edge.
  Painter.drawEllipse(QRectF(2, 2, LogoSize - 4, LogoSize - 4));
  Painter.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
  // The needle runs from the centre (25.5, 25.5) to (39, 12), toward the upper right, with rounded
  // ends.
  Painter.drawLine(QPointF(LogoSize / 2.0, LogoSize / 2.0), QPointF(LogoSize - 12, 12));
  return Pixmap;
}

} // namespace

QString WebSiteUrl() { return MakerHost + QStringLiteral("/"); }
QString ContactUsUrl() { return MakerHost + QStringLiteral("/support/?trv"); }
QString UserManualUrl() { return MakerHost + QStringLiteral("/products/tarvole/manual/"); }

QString WordSizeText() {
  // Decided by the build: 8-byte pointers give "64-bit" and any other size gives "32-bit".
  return sizeof(void *) == 8 ? QStringLiteral("64-bit") : QStringLiteral("32-bit");
}

QString VersionInfoText() {
  return QStringLiteral("Version ") + QString::fromStdString(GetAppVersion()) +
         QLatin1Char(' ') + WordSizeText();
}

TLinkLabel::TLinkLabel(const QString &Text, QWidget *Parent) : QLabel(Text, Parent) {}

void TLinkLabel::mouseReleaseEvent(QMouseEvent *Event) {
  // A release counts only for the left button and only inside the label, so a press that is
  // dragged off the label and released outside it emits nothing.
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
    emit clicked();
  QLabel::mouseReleaseEvent(Event);
}

TfmAbout::TfmAbout(QWidget *Parent)
    : QDialog(Parent), viLogo(new QLabel), lbProductName(new QLabel), lbVerInfo(new QLabel),
      lbWebSite(new TLinkLabel(QStringLiteral("Web-site"))),
      lbContact(new TLinkLabel(QStringLiteral("Contact us"))), lbLegal(new QLabel),
      btnOK(new QPushButton(QStringLiteral("OK"))) {
  viLogo->setPixmap(Logo());
  viLogo->setFixedSize(LogoSize, LogoSize);
  QFont Bold = lbProductName->font();
  Bold.setBold(true);
  lbProductName->setFont(Bold);
  lbLegal->setText(QStringLiteral(
      "Copyright (c) Brenmoor. All rights reserved. This program is protected by copyright law "
      "and international treaties."));
  lbLegal->setWordWrap(true);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

  auto *Grid = new QGridLayout(this);
  // The logo spans rows 0 and 1 of column 0; the legal text spans columns 0 and 1 of row 2 and
  // shares that row with OK in column 2.
  Grid->addWidget(viLogo, 0, 0, 2, 1, Qt::AlignTop | Qt::AlignLeft);
  Grid->addWidget(lbProductName, 0, 1);
  Grid->addWidget(lbVerInfo, 1, 1, Qt::AlignTop);
  Grid->addWidget(lbWebSite, 0, 2, Qt::AlignRight);
  Grid->addWidget(lbContact, 1, 2, Qt::AlignRight | Qt::AlignTop);
  Grid->addWidget(lbLegal, 2, 0, 1, 2);
  Grid->addWidget(btnOK, 2, 2, Qt::AlignRight | Qt::AlignBottom);
  // Only the middle column stretches, so the name and version take any spare width and the links
  // stay at the right edge.
  Grid->setColumnStretch(1, 1);

  StyleLinkLabels();
  ShowVersionInfo();
  setFixedSize(420, 170);
}

void TfmAbout::StyleLinkLabels() {
  for (TLinkLabel *Label : {lbWebSite, lbContact}) {
    QFont Font = Label->font();
    Font.setUnderline(true);
    Label->setFont(Font);
    QPalette Palette = Label->palette();
    Palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
    Label->setPalette(Palette);
    Label->setCursor(Qt::PointingHandCursor);
  }
}

void TfmAbout::ShowVersionInfo() {
  setWindowTitle(QStringLiteral("About %1").arg(QStringLiteral("Tarvole")));
  lbProductName->setText(QStringLiteral("Brenmoor Tarvole"));
  lbVerInfo->setText(VersionInfoText());
}
