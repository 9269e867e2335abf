// The downtime list: texts, sorting by header, the bars and their colours,
// the empty text.
#include "GUI/DowntimeList.h"

#include "GUI/FormatDuration.h"
#include "GUI/RegionalText.h"
#include "GUI/Types.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TDownItem Down(int Day, int Hour, int32_t Duration) {
  TDownItem Item;
  Item.FDay = EncodeDate(2024, 3, Day);
  Item.FTime = EncodeTime(Hour, 15, 0, 0);
  Item.FDuration = Duration;
  return Item;
}

// The texts of one column in view order.
QStringList Column(const TDowntimeView &View, int Col) {
  QStringList Texts;
  for (int Row = 0; Row < View.model()->rowCount(); ++Row)
    Texts << View.model()->index(Row, Col).data().toString();
  return Texts;
}

// The bar's pixels in one row of a cell painted into an image.
int BarWidth(const QImage &Image, int Y, const QColor &Brush) {
  int Width = 0;
  for (int X = 0; X < Image.width(); ++X)
    if (Image.pixelColor(X, Y) == Brush)
      ++Width;
  return Width;
}

} // namespace

TEST(DowntimeListTest, RowsInReplyOrderThenSortedByClickedHeader) {
  TDowntimeView View;
  View.resize(600, 300);
  View.show();
  View.Model().AddRows({Down(12, 8, 120), Down(10, 9, 30), Down(11, 7, 31536000)});
  EXPECT_EQ(View.model()->headerData(0, Qt::Horizontal).toString(), "Date/Time");
  EXPECT_EQ(View.model()->headerData(1, Qt::Horizontal).toString(), "Duration");
  EXPECT_EQ(View.columnWidth(0), 250);
  EXPECT_EQ(View.columnWidth(1), 250);
  // No column sorted at first: reply order.
  EXPECT_EQ(Column(View, 1), (QStringList{"2 min", "30 sec", "8760 hr"}));
  EXPECT_EQ(Column(View, 0)[0], FormatShortDateTime(EncodeDateTime(2024, 3, 12, 8, 15, 0)));
  EXPECT_EQ(View.Model().MaxDuration(), 31536000);

  const int DurationX = View.header()->sectionViewportPosition(1) + 10;
  QTest::mouseClick(View.header()->viewport(), Qt::LeftButton, {}, QPoint(DurationX, 5));
  EXPECT_EQ(Column(View, 1), (QStringList{"30 sec", "2 min", "8760 hr"}));
  QTest::mouseClick(View.header()->viewport(), Qt::LeftButton, {}, QPoint(DurationX, 5));
  EXPECT_EQ(Column(View, 1), (QStringList{"8760 hr", "2 min", "30 sec"}));
  // Sorted by date; a row added later lands in its place.
  View.sortByColumn(0, Qt::AscendingOrder);
  View.Model().AddRows({Down(11, 0, 5)});
  EXPECT_EQ(Column(View, 1), (QStringList{"30 sec", "5 sec", "8760 hr", "2 min"}));

  View.Clear();
  EXPECT_EQ(View.model()->rowCount(), 0);
  EXPECT_EQ(View.Model().MaxDuration(), 0);
}

TEST(DowntimeListTest, BarWidthsAndColours) {
  // 30 and 120 seconds in a 200-pixel cell: 198 and round(49.5) = 50.
  const QRect Cell(10, 0, 200, 20);
  EXPECT_EQ(DowntimeBarRect(Cell, 120, 120), QRect(11, 1, 198, 18));
  EXPECT_EQ(DowntimeBarRect(Cell, 30, 120).width(), 50);
  EXPECT_TRUE(DowntimeBarRect(Cell, 0, 120).isEmpty());
  EXPECT_TRUE(DowntimeBarRect(Cell, -5, 120).isEmpty());
  EXPECT_TRUE(DowntimeBarRect(Cell, 1, 31536000).isEmpty()); // rounds to no width
  EXPECT_TRUE(DowntimeBarRect(Cell, 30, 0).isEmpty());

  EXPECT_EQ(DowntimeBarPen(true), QColor(0xFF, 0x45, 0x5A));
  EXPECT_EQ(DowntimeBarBrush(true), QColor(0xC8, 0x28, 0x3C));
  EXPECT_EQ(DowntimeBarPen(false), QColor(0xFF, 0x99, 0x99));
  EXPECT_EQ(DowntimeBarBrush(false), QColor(0xFF, 0x66, 0x66));
}

// The delegate paints the bar under the text in the palette's colours; a
// row of 0 seconds gets no bar.
TEST(DowntimeListTest, DelegatePaintsBarsByStyle) {
  TDowntimeModel Model;
  Model.AddRows({Down(10, 1, 30), Down(10, 2, 120), Down(10, 3, 0)});
  TDurationBarDelegate Delegate(Model);
  for (bool Dark : {false, true}) {
    const bool Saved = DarkStyleActive;
    DarkStyleActive = Dark;
    for (int Row = 0; Row < 3; ++Row) {
      QImage Image(200, 20, QImage::Format_ARGB32);
      Image.fill(Qt::white);
      QPainter Painter(&Image);
      QStyleOptionViewItem Option;
      Option.rect = Image.rect();
      Option.state = QStyle::State_Enabled;
      Delegate.paint(&Painter, Option, Model.index(Row, 1));
      Painter.end();
      const int Expected[] = {48, 196, 0}; // the bar less its one-pixel border
      // Just inside the bar's border, below the text.
      const int Width = BarWidth(Image, Image.height() - 3, DowntimeBarBrush(Dark));
      EXPECT_EQ(Width, Expected[Row]) << Dark << Row;
    }
    DarkStyleActive = Saved;
  }
}

TEST(DowntimeListTest, EmptyListShowsItsText) {
  TDowntimeView View;
  View.resize(600, 200);
  View.show();
  QApplication::processEvents();
  // Pixels of the viewport that are not its background: the text's.
  const auto Inked = [&View] {
    const QImage Image = View.viewport()->grab().toImage();
    const QColor Base = Image.pixelColor(Image.width() - 2, Image.height() - 2);
    int Count = 0;
    for (int Y = 0; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X)
        if (Image.pixelColor(X, Y) != Base)
          ++Count;
    return Count;
  };
  EXPECT_GT(Inked(), 100);
  // One short row inks less than the sentence does.
  View.Model().AddRows({Down(10, 1, 0)});
  QApplication::processEvents();
  const int WithRow = Inked();
  View.Clear();
  QApplication::processEvents();
  EXPECT_GT(Inked(), WithRow);
}
