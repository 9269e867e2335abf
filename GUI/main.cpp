// TrvGUI: the console's main routine.
#include "GUI/Install.h"
#include "GUI/Types.h"

#include <memory>

#include <QApplication>
#include <QMainWindow>

namespace {

// The main window. A plain window stands in until the console's own main
// window takes its place here.
std::unique_ptr<QMainWindow> CreateMainWindow() {
  auto Window = std::make_unique<QMainWindow>();
  Window->setWindowTitle("Tarvole");
  Window->resize(800, 500);
  return Window;
}

} // namespace

int main(int argc, char *argv[]) {
  // The console's presence marks, held until the program ends.
  TInstallMutex InstallMutex(InstallMutexName);

  QApplication App(argc, argv);
  DarkStyleActive = IsDarkThemeActive() && TrySetDarkStyle(App);
  const bool ShowMainWindow = !FindCmdLineSwitch(QApplication::arguments(), "auto");
  QApplication::setApplicationName("Tarvole");

  std::unique_ptr<QMainWindow> fmTarvole = CreateMainWindow();
  if (ShowMainWindow)
    fmTarvole->show();
  return QApplication::exec();
}
