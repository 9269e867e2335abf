// TrvGUI: the console's main routine.
#include "GUI/ConsoleStart.h"
#include "GUI/Install.h"
#include "GUI/MainWindow.h"
#include "GUI/Types.h"

#include <memory>

#include <QApplication>

int main(int argc, char *argv[]) {
  // Before anything else, so that no close signal is lost while starting.
  CatchCloseSignals();
  // The console's presence marks, held until the program ends.
  TInstallMutex InstallMutex(InstallMutexName);

  QApplication App(argc, argv);
  DarkStyleActive = IsDarkThemeActive() && TrySetDarkStyle(App);
  const bool AutoStart = FindCmdLineSwitch(QApplication::arguments(), "auto");
  QApplication::setApplicationName("Tarvole");

  // The window saves the settings when it is destroyed, after the loop.
  auto fmTarvole = std::make_unique<TfmTarvole>();
  StartMainWindow(*fmTarvole, AutoStart);
  return QApplication::exec();
}
