#pragma once
// Answers a modal window that a test is about to open: once a modal widget
// of type T is active, Answer runs with it (from the event loop of the
// window's own exec). The poll repeats every few milliseconds until the
// window is there, so it does not matter whether the timer fires before the
// window's event loop runs; it ends with the test that armed it.
//
// Every answer has a watchdog: a window still open ModalWatchdogMs after
// its answer ran (an answer that did not take, a button that did not close
// it) fails the test and is closed, so that the window's exec returns and
// the test ends in seconds instead of hanging.

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

inline constexpr int ModalWatchdogMs = 20000;

namespace ModalAnswerDetail {

// The test running now; null outside a test.
inline const testing::TestInfo *CurrentTest() {
  return testing::UnitTest::GetInstance()->current_test_info();
}

// Fails the test that answered Window, and closes it, when it is still open
// ModalWatchdogMs from now.
inline void Watch(QWidget *Window) {
  QTimer::singleShot(ModalWatchdogMs, [Guard = QPointer<QWidget>(Window), Test = CurrentTest()] {
    if (Guard == nullptr || !Guard->isVisible() || CurrentTest() != Test)
      return;
    ADD_FAILURE() << "the modal window \"" << Guard->windowTitle().toStdString() << "\" ("
                  << Guard->metaObject()->className() << ") is still open "
                  << ModalWatchdogMs / 1000 << " s after it was answered";
    if (auto *Dialog = qobject_cast<QDialog *>(Guard.data()))
      Dialog->reject();
    else
      Guard->close();
  });
}

template <class T> void Poll(std::function<void(T *)> Answer, const testing::TestInfo *Test) {
  QTimer::singleShot(5, [Answer, Test] {
    if (CurrentTest() != Test)
      return; // the test that armed it has ended
    // dynamic_cast: also for dialogs without Q_OBJECT.
    auto *Window = dynamic_cast<T *>(QApplication::activeModalWidget());
    if (Window == nullptr) {
      Poll<T>(Answer, Test);
      return;
    }
    const QPointer<QWidget> Guard(Window);
    Answer(Window);
    if (Guard != nullptr)
      Watch(Guard);
  });
}

} // namespace ModalAnswerDetail

template <class T> void WhenModal(std::function<void(T *)> Answer) {
  ModalAnswerDetail::Poll<T>(std::move(Answer), ModalAnswerDetail::CurrentTest());
}

// Answer for whatever modal widget opens next.
inline void OnNextModal(std::function<void(QWidget *)> Answer) {
  WhenModal<QWidget>(std::move(Answer));
}

// Answers a file dialog with Path as a user does: the dialog active, the
// name typed into its name field, which has the focus, then the dialog's
// own accept. (QFileDialog::selectFile leaves the name field alone while it
// has the focus, and accepting with an empty name only opens a folder: an
// answer that arrived once the dialog was active would not take.)
inline void AcceptFile(QFileDialog *Dialog, const QString &Path) {
  auto *Name = Dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  if (Name == nullptr) {
    ADD_FAILURE() << "the file dialog has no name field";
    Dialog->reject();
    return;
  }
  QApplication::setActiveWindow(Dialog);
  Name->setFocus();
  Name->setText(Path);
  static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
}

// Runs the UI thread's events until Done says true or Ms have passed; Done's
// last answer.
inline bool ServeUntil(const std::function<bool()> &Done, int Ms = 15000) {
  QElapsedTimer Timer;
  Timer.start();
  while (!Done()) {
    if (Timer.elapsed() > Ms)
      return Done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}
