#include "GUI/ConsoleStart.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QWidget>

namespace {

// The pipe of noted signals: the handlers write to [1], the window reads [0].
int SignalPipe[2] = {-1, -1};

extern "C" void NoteCloseSignal(int Signal) {
  const int Saved = errno;
  const char Byte = static_cast<char>(Signal);
  // A full pipe already holds a signal that closes the window.
  [[maybe_unused]] const ssize_t Written = write(SignalPipe[1], &Byte, 1);
  errno = Saved;
}

// Ends the program's loop once the watched window has closed; a close that
// the window refused leaves it visible, and the program goes on.
class TQuitAfterClose : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject *Watched, QEvent *Event) override {
    if (Event->type() == QEvent::Close) {
      auto *Window = static_cast<QWidget *>(Watched);
      QMetaObject::invokeMethod(
          this,
          [Window] {
            if (!Window->isVisible())
              QCoreApplication::quit();
          },
          Qt::QueuedConnection);
    }
    return false;
  }
};

} // namespace

void CatchCloseSignals() {
  if (SignalPipe[0] >= 0)
    return;
  if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    SignalPipe[0] = SignalPipe[1] = -1;
    return;
  }
  struct sigaction Action {};
  Action.sa_handler = NoteCloseSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (int Signal : {SIGTERM, SIGINT, SIGHUP})
    sigaction(Signal, &Action, nullptr);
}

void StartMainWindow(QWidget &Window, bool AutoStart) {
  CatchCloseSignals();
  QApplication::setQuitOnLastWindowClosed(false);
  Window.installEventFilter(new TQuitAfterClose(&Window));
  if (SignalPipe[0] >= 0) {
    auto *Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &Window);
    QObject::connect(Notifier, &QSocketNotifier::activated, &Window, [&Window] {
      char Bytes[16];
      while (read(SignalPipe[0], Bytes, sizeof(Bytes)) > 0) {
      }
      Window.close();
    });
  }
  if (AutoStart)
    Window.showMinimized();
  else
    Window.show();
}
