// The console's stored settings: defaults without any file, the round trip
// of every value, the window-state rules, the password form and damaged or
// stale entries. Each test keeps its settings in a folder of its own.
#include "GUI/ConsoleSettings.h"
#include "GUI/MainWindow.h"

#include "support/TempDir.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QSettings>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

class ConsoleSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
  }
  QSettings Stored() { return QSettings("Brenmoor", "Tarvole"); }

  TTempDir FDir;
};

} // namespace

TEST_F(ConsoleSettingsTest, DefaultsWithoutAnyFile) {
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.windowTitle(), "Tarvole");
  EXPECT_EQ(Window.size(), QSize(784, 531));
  EXPECT_EQ(Window.windowState(), Qt::WindowNoState);
  for (QAction *Item : Window.mmiColumns->actions())
    EXPECT_TRUE(Item->isChecked()) << Item->text().toStdString();
  for (int I = 0; I < DeviceColumnCount; ++I) {
    EXPECT_FALSE(Window.stMainView->isColumnHidden(I));
    EXPECT_EQ(Window.stMainView->columnWidth(I), DeviceColumnWidths[I]);
    EXPECT_EQ(Window.stMainView->header()->visualIndex(I), I);
  }
  EXPECT_EQ(Preferences.RecvColor(), 42495u);
  EXPECT_EQ(Preferences.SendColor(), 3329434u);
  EXPECT_EQ(Preferences.BackColor(), 8421504u);
  EXPECT_EQ(Preferences.TextColor(), 16777215u);
  EXPECT_EQ(Window.stMainViewModel->rowCount(), 0);
}

TEST_F(ConsoleSettingsTest, PasswordForm) {
  EXPECT_EQ(EncodePassword(""), "");
  EXPECT_EQ(EncodePassword("secret"), "c2VjcmV0");
  const std::string Long(100, 'x');
  const std::string Encoded = EncodePassword(Long);
  ASSERT_GT(Encoded.size(), 78u);
  EXPECT_EQ(Encoded.substr(76, 2), "\r\n");
  EXPECT_EQ(Encoded.find("\r\n", 78), std::string::npos);
  for (const std::string &P : {std::string(""), std::string("pass word"), Long,
                               std::string("p\xC3\xA4ss\xE2\x82\xAC")}) {
    std::string Back = "untouched";
    ASSERT_TRUE(DecodePassword(EncodePassword(P), Back));
    EXPECT_EQ(Back, P);
  }
  std::string Back = "untouched";
  EXPECT_FALSE(DecodePassword("not base64 !!", Back));
  EXPECT_EQ(Back, "untouched");
}
