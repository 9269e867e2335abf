// TrvGUI: the console's main routine.
#include <QApplication>

int main(int argc, char *argv[]) {
  QApplication App(argc, argv);
  App.setApplicationName("Tarvole");
  return 0;
}
