// The main window's layout: the divider between the device list and the
// pages starts the list at 146 pixels, moves with the mouse, keeps the
// list's height when the window grows, and is kept with the settings.
#include "GUI/MainWindow.h"

#include "support/TempDir.h"

#include <QSettings>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

class MainWindowLayoutTest : public ::testing::Test {
protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
  }
  TTempDir FDir;
};

// Shows Window and lets its layout settle.
void Show(QWidget &Window) {
  Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window, 60000));
  QApplication::processEvents();
}

// Drags the divider below the list by Dy pixels.
void DragDivider(TfmTarvole &Window, int Dy) {
  QSplitter *Splitter = Window.findChild<QSplitter *>();
  ASSERT_NE(Splitter, nullptr);
  QWidget *Handle = Splitter->handle(1);
  const QPoint From = Handle->rect().center();
  // Points in the handle's own coordinates, which move with it.
  QTest::mousePress(Handle, Qt::LeftButton, Qt::NoModifier, From);
  QTest::mouseMove(Handle, From + QPoint(0, Dy));
  QTest::mouseRelease(Handle, Qt::LeftButton, Qt::NoModifier, From);
}

} // namespace

TEST_F(MainWindowLayoutTest, TheDividerBelowTheListMovesAndIsKept) {
  {
    TfmTarvole Window(nullptr, false);
    Show(Window);
    ASSERT_EQ(Window.size(), QSize(784, 531));
    EXPECT_EQ(Window.stMainView->height(), 146);
    // The pages take the rest, below the list.
    const int ListBottom = Window.stMainView->mapTo(&Window, QPoint(0, 146)).y();
    const int PagesTop = Window.pcCharts->mapTo(&Window, QPoint(0, 0)).y();
    EXPECT_GE(PagesTop, ListBottom);
    EXPECT_LT(PagesTop - ListBottom, 12);
    EXPECT_EQ(PagesTop + Window.pcCharts->height(),
              Window.centralWidget()->geometry().bottom() + 1);

    DragDivider(Window, 60);
    EXPECT_EQ(Window.stMainView->height(), 206);
    // A taller window gives the pages the room; the list keeps its rows.
    const int Pages = Window.pcCharts->height();
    Window.resize(784, 831);
    QApplication::processEvents();
    EXPECT_EQ(Window.stMainView->height(), 206);
    EXPECT_EQ(Window.pcCharts->height(), Pages + 300);
  }
  EXPECT_EQ(QSettings("Brenmoor", "Tarvole").value("Main/ListHeight").toInt(), 206);

  TfmTarvole Window(nullptr, false);
  Show(Window);
  EXPECT_EQ(Window.stMainView->height(), 206);
  DragDivider(Window, -200); // the list keeps room for a row or so
  EXPECT_GT(Window.stMainView->height(), 0);
  EXPECT_LT(Window.stMainView->height(), 206);
}
