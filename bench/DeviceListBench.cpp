// The main window's device list with many rows, on Qt's offscreen platform:
// each row a device of a real TrvCore in a network namespace of its own,
// connected through the window's own session set-up. Once every row is
// ready, each device gets a summary of its own (varied values, so that every
// column sorts something), as the summary replies would give it. Measures:
// - one full repaint of the list with every row in view;
// - re-sorting by each column (the sort and the repaint that follows);
// - one keystroke in the find box (the filter over every row and the
//   repaint), typing "lab" and deleting it again;
// and the console's resident memory with the window and its devices.
// Prints the best, the median and the worst of several runs of each.
//
// Usage: DeviceListBench [devices]   (as root: network namespaces)
// The default is as many as this machine carries, at most 100: one per
// 150 MiB of available memory. Goal: each step under 16 ms at 100 rows.
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleServices.h"
#include "Goals.h"
#include "GUI/MainWindow.h"
#include "support/TempDir.h"

namespace {

constexpr int Runs = 20;

struct TFigure {
  std::vector<double> Ms;
  void Add(double Value) { Ms.push_back(Value); }
};

// Prints a step's figures and its goal: a median under 16 ms, a frame.
void Print(TBenchGoals &Goals, const std::string &What, TFigure F) {
  std::sort(F.Ms.begin(), F.Ms.end());
  const double Median = F.Ms[F.Ms.size() / 2];
  std::printf("%-28s best %6.2f, median %6.2f, worst %6.2f ms\n", What.c_str(), F.Ms.front(),
              Median, F.Ms.back());
  Goals.Check(Median < 16, "%s under 16 ms (median %.2f ms)", What.c_str(), Median);
}

void Key(QWidget *Widget, int KeyCode, const QString &Text) {
  QKeyEvent Press(QEvent::KeyPress, KeyCode, Qt::NoModifier, Text);
  QApplication::sendEvent(Widget, &Press);
  QKeyEvent Release(QEvent::KeyRelease, KeyCode, Qt::NoModifier, Text);
  QApplication::sendEvent(Widget, &Release);
}

} // namespace

int main(int argc, char **argv) {
  const int Count = ConsoleBenchServiceCount("DeviceListBench", argc, argv);
  if (Count == 0)
    return 1;
  QApplication App(argc, argv);
  TTempDir SettingsDir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(SettingsDir.Path()));

  std::printf("starting %d services, each in a namespace of its own\n", Count);
  std::fflush(stdout);
  TConsoleServices Console;
  if (!Console.Start(Count,
                     [](int I) { return (I % 3 == 0 ? "lab-" : "host") + std::to_string(I); }))
    return 1;
  auto &Services = Console.Services;

  const long RssBefore = SelfStatus("VmRSS");
  int Ready = 0;
  TBenchGoals Goals;
  {
    TfmTarvole Window(nullptr, false);
    // Every row in view: the list as tall as its rows.
    Window.stMainView->setFixedHeight(Count * 20 + 60);
    Window.resize(900, Count * 20 + 400);
    Window.show();
    std::vector<PDeviceNode> Nodes;
    for (int I = 0; I < Count; ++I) {
      Nodes.push_back(Window.AddDeviceNode(Services[I]->AddressV6(), "", ""));
      Window.ConnectDevice(Nodes.back());
    }
    Serve(
        [&] {
          return std::none_of(Nodes.begin(), Nodes.end(),
                              [](PDeviceNode N) { return N->Device->State() == dsConnecting; });
        },
        60);
    Ready = static_cast<int>(std::count_if(
        Nodes.begin(), Nodes.end(), [](PDeviceNode N) { return N->Device->State() == dsReady; }));
    for (int I = 0; I < Count; ++I) {
      TPeriodInfo &Info = Nodes[I]->Device->PeriodInfo();
      Info.Ping = 5 + (I * 37) % 200 + 0.25;
      Info.Jitter = (I * 13) % 60 + 0.5;
      Info.Loss = (I % 7) * 0.002;
      Info.Downtime = (I * 97) % 5000;
      Info.Upload = 100000 + (I * 7919) % 5000000;
      Info.Download = 500000 + (I * 104729) % 20000000;
      Info.MinDay = Info.MaxDay = Date();
      Nodes[I]->Device->SetNextTest(60 + I);
    }
    Window.stMainViewModel->RowsChanged();
    Serve([] { return false; }, 1);
    QWidget *Viewport = Window.stMainView->viewport();

    // The first paint draws the artwork once; it is not counted.
    auto First = TClock::now();
    Viewport->repaint();
    std::printf("first paint of the list: %.2f ms\n", MsSince(First));
    TFigure Repaint;
    for (int R = 0; R < Runs; ++R) {
      const auto Start = TClock::now();
      Viewport->repaint();
      Repaint.Add(MsSince(Start));
    }
    std::printf("devices: %d, ready: %d, rows: %d\n", Count, Ready,
                Window.stMainView->model()->rowCount());
    Print(Goals, "full repaint of the list", Repaint);

    for (int Column = 0; Column < DeviceColumnCount; ++Column) {
      TFigure Sort;
      for (int R = 0; R < Runs; ++R) {
        const auto Start = TClock::now();
        Window.stMainView->sortByColumn(Column, R % 2 ? Qt::DescendingOrder : Qt::AscendingOrder);
        Viewport->repaint();
        Sort.Add(MsSince(Start));
      }
      Print(Goals, "re-sort by " + std::string(DeviceColumnCaptions[Column]), Sort);
    }

    TFigure Find;
    const QString Word = "lab";
    for (int R = 0; R < Runs / 2; ++R) {
      for (QChar C : Word) {
        const auto Start = TClock::now();
        Key(Window.edFind, C.unicode(), QString(C));
        Viewport->repaint();
        Find.Add(MsSince(Start));
      }
      for (int K = 0; K < Word.size(); ++K) {
        const auto Start = TClock::now();
        Key(Window.edFind, Qt::Key_Backspace, QString());
        Viewport->repaint();
        Find.Add(MsSince(Start));
      }
    }
    Window.edFind->setText("lab");
    std::printf("rows shown for \"lab\": %d\n", Window.stMainView->model()->rowCount());
    Window.edFind->clear();
    Print(Goals, "find-filter keystroke", Find);

    const long Rss = SelfStatus("VmRSS");
    std::printf("console resident: %.1f MiB with the window and %d devices (%.1f MiB before)\n",
                Rss / 1024.0, Count, RssBefore / 1024.0);
    std::fflush(stdout);
  }
  return Goals.ExitStatus(Ready == Count ? 0 : 1);
}
