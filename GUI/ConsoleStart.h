#pragma once
// Module GUI.ConsoleStart: how the console's main window starts and ends
// with the program.
//
// - Started with the switch "auto" (with a login), the window starts
//   minimised, so that it sits on the task bar and can be opened from
//   there.
// - The program ends when the main window closes, and only then: a message
//   box that closes while the window is minimised or hidden (the version
//   warning, an error) does not end it.
// - SIGTERM, SIGINT and SIGHUP (a desktop session that ends, Ctrl+C in a
//   terminal) close the main window as its close button does, so the
//   window is destroyed after the loop and the settings are saved.
//
// UI thread, but for the signal handlers, which only write to a pipe.

class QWidget;

// Installs the handlers of the three signals, which note each signal in a
// pipe of the program's own for the window to read. Call it first in main,
// so that a signal that comes while the program starts is noted too;
// further calls do nothing.
void CatchCloseSignals();

// Shows Window (minimised when AutoStart), makes the program end once it
// has closed rather than when the last window closes, and closes it when
// a noted signal is read. Calls CatchCloseSignals. Window must outlive the
// application's event loop.
void StartMainWindow(QWidget &Window, bool AutoStart);
