#pragma once
// Answers a modal window that a test is about to open: once a modal widget
// of type T is active, Answer runs with it (from the event loop of the
// window's own exec). The poll repeats every few milliseconds until the
// window is there, so it does not matter whether the timer fires before the
// window's event loop runs.

#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QThread>
#include <QTimer>
#include <QWidget>

template <class T> void WhenModal(std::function<void(T *)> Answer) {
  QTimer::singleShot(5, [Answer] {
    // dynamic_cast: also for dialogs without Q_OBJECT.
    auto *Window = dynamic_cast<T *>(QApplication::activeModalWidget());
    if (Window == nullptr) {
      WhenModal<T>(Answer);
      return;
    }
    Answer(Window);
  });
}

// Names the file in Qt's own file dialog as a user does: types its whole
// path into the name field. QFileDialog::selectFile leaves that field alone
// while it has the focus (a user may be typing there), and a dialog that a
// loaded machine has already activated has given it the focus: accept then
// finds no name and only opens the folder, and the dialog stays.
inline void TypeFileName(QFileDialog *Dialog, const QString &Path) {
  auto *Name = Dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  if (Name == nullptr) {
    Dialog->selectFile(Path);
    return;
  }
  Name->setText(Path);
}

// Answer for whatever modal widget opens next.
inline void OnNextModal(std::function<void(QWidget *)> Answer) {
  WhenModal<QWidget>(std::move(Answer));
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
