#pragma once
// The UI thread of the console benchmarks: serving its events while the
// console works, and the longest time it did not answer. Header only: each
// benchmark is one program.

#include <algorithm>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

// Serves the UI thread's events until Done or Ms have passed.
inline bool Serve(const std::function<bool()> &Done, int Ms) {
  QElapsedTimer Timer;
  Timer.start();
  while (!Done() && Timer.elapsed() < Ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return Done();
}

// The longest gap between two ticks of a 5 ms timer on the UI thread: the
// longest time the window did not answer, as a user feels it.
class TGapProbe {
public:
  TGapProbe() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const double Now = FClock.nsecsElapsed() / 1e6;
      FLongest = std::max(FLongest, Now - FLast);
      FLast = Now;
    });
  }
  void Start() {
    FClock.start();
    FLast = 0;
    FLongest = 0;
    FTimer.start();
  }
  double Stop() {
    FTimer.stop();
    return std::max(FLongest, FClock.nsecsElapsed() / 1e6 - FLast);
  }
  // The longest gap so far, and a new start for the next one.
  double Lap() {
    const double Longest = FLongest;
    FLongest = 0;
    return Longest;
  }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  double FLast = 0;
  double FLongest = 0;
};
