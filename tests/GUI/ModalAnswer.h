#pragma once
// Answers a modal window that a test is about to open: once a modal widget
// of type T is active, Answer runs with it (from the event loop of the
// window's own exec). The poll repeats every few milliseconds until the
// window is there, so it does not matter whether the timer fires before the
// window's event loop runs.

#include <functional>

#include <QApplication>
#include <QTimer>
#include <QWidget>

template <class T> void WhenModal(std::function<void(T *)> Answer) {
  QTimer::singleShot(5, [Answer] {
    auto *Window = qobject_cast<T *>(QApplication::activeModalWidget());
    if (Window == nullptr) {
      WhenModal<T>(Answer);
      return;
    }
    Answer(Window);
  });
}
