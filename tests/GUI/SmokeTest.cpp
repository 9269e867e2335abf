/*
 * Shows one widget and checks that Qt reports it visible.
 */
#include <QWidget>
#include <gtest/gtest.h>

TEST(GuiSmoke, WidgetShowsOnOffscreenPlatform) {
  QWidget W;
  W.show();
  EXPECT_TRUE(W.isVisible());
}
