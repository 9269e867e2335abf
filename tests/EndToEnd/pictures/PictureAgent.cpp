// The README's pictures of measured data: a Qt plugin that the console
// program loads at start-up because its environment names it
// (QT_QPA_GENERIC_PLUGINS=trvpictures; scripts/screenshots.sh does). It
// waits until the program has connected the devices stored in its settings
// and each shows a summary, selects the device named TRV_PICTURE_DEVICE,
// chooses the period TRV_PICTURE_PERIOD (the index in the period list),
// waits for that device's charts and downtime list, saves the pictures
// named in TRV_PICTURE_SET into TRV_SCREENSHOTS and ends the program. The
// set "light" is the window, the speed chart, the ping chart and the
// downtime list; "dark" is the window alone.
//
// Nothing is checked here: the tests do that. A step that waits too long
// ends the program with status 1.
#include "GUI/Charts.h"
#include "GUI/DowntimeList.h"
#include "GUI/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGenericPlugin>
#include <QLineSeries>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

std::string Env(const char *Name, const char *Default) {
  const char *Value = std::getenv(Name);
  return Value != nullptr && *Value != 0 ? Value : Default;
}

// Runs the event loop until Done says true; false after Seconds.
bool WaitFor(const std::function<bool()> &Done, int Seconds) {
  QElapsedTimer Timer;
  Timer.start();
  while (!Done()) {
    if (Timer.elapsed() > Seconds * 1000)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

TfmTarvole *MainWindow() {
  for (QWidget *Widget : QApplication::topLevelWidgets())
    if (auto *Window = qobject_cast<TfmTarvole *>(Widget))
      return Window;
  return nullptr;
}

void Save(QWidget *Widget, const std::string &Name) {
  // Let the chart lay out and draw what the last step changed.
  WaitFor([] { return false; }, 1);
  const std::string File = Env("TRV_SCREENSHOTS", ".") + "/" + Name + ".png";
  if (!Widget->grab().save(QString::fromStdString(File)))
    std::fprintf(stderr, "pictures: cannot save %s\n", File.c_str());
  else
    std::fprintf(stderr, "pictures: saved %s\n", File.c_str());
}

void Fail(const char *Step) {
  std::fprintf(stderr, "pictures: gave up waiting for %s\n", Step);
  if (TfmTarvole *Window = MainWindow())
    for (PDeviceNode Node : Window->GetAllNodes())
      std::fprintf(stderr, "pictures: %s\n", Window->GetCellText(Node, dcName).c_str());
  QApplication::exit(1);
}

void TakePictures() {
  TfmTarvole *Window = MainWindow();
  if (Window == nullptr || !WaitFor([&] { return Window->GetAllNodes().size() > 0; }, 30))
    return Fail("the main window and its devices");
  Window->resize(1100, 760);
  Window->cmbPeriod->setCurrentIndex(std::atoi(Env("TRV_PICTURE_PERIOD", "2").c_str()));
  // Every device connected, with its summary of the period.
  if (!WaitFor(
          [&] {
            for (PDeviceNode Node : Window->GetAllNodes())
              if (Window->GetCellText(Node, dcPing).empty())
                return false;
            return true;
          },
          120))
    return Fail("the devices' summaries");
  const std::string Device = Env("TRV_PICTURE_DEVICE", "");
  for (PDeviceNode Node : Window->GetAllNodes())
    if (Window->GetCellText(Node, dcName) == Device)
      Window->SelectNodes({Node});
  if (!WaitFor([&] { return Window->srPing->count() > 0 && Window->srUpload->count() > 0; }, 60))
    return Fail("the charts");
  WaitFor([&] { return !Window->FDownDict.empty(); }, 10);
  Window->pcCharts->setCurrentWidget(Window->tsSpeed);
  if (Env("TRV_PICTURE_SET", "light") == "dark") {
    Save(Window, "main-window-dark");
  } else {
    Save(Window, "main-window-light");
    Save(Window->ctSpeed, "speed-chart");
    Window->pcCharts->setCurrentWidget(Window->tsPing);
    Save(Window->ctPing, "ping-chart");
    Window->pcCharts->setCurrentWidget(Window->tsDowntime);
    Save(Window->stDowntime, "downtime-list");
    Window->pcCharts->setCurrentWidget(Window->tsSpeed);
  }
  QApplication::exit(0);
}

} // namespace

class TPictureAgent : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "pictures.json")

public:
  QObject *create(const QString &, const QString &) override {
    auto *Agent = new QObject;
    QTimer::singleShot(0, Agent, &TakePictures);
    return Agent;
  }
};

#include "PictureAgent.moc"
