// The console tests' main routine: one QApplication for the whole program,
// on Qt's offscreen platform unless the environment names another one (the
// end-to-end run uses xcb under Xvfb).
//
// The tests get a configuration folder of their own (XDG_CONFIG_HOME, set
// before Qt reads it), removed at the end: what Qt keeps there, such as the
// file dialog's history in QtProject.conf, never reaches the user's.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/TempDir.h"

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::InitGoogleTest(&argc, argv);
  const TTempDir Config;
  setenv("XDG_CONFIG_HOME", Config.Path().c_str(), 1);
  QApplication App(argc, argv);
  return RUN_ALL_TESTS();
}
