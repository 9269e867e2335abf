#pragma once
// Module GUI.Types: the small pieces every part of the console shares: the
// message boxes, the host-name test, opening a document or web address, the
// chart colours, a device's settings record, the desktop's dark preference
// with the dark style, and the command-line switch test.
//
// Everything here is for the UI thread unless its comment says otherwise.

#include "Common/Settings.h"
#include "Common/SysUtils.h"

#include <cstdint>
#include <functional>
#include <string>

#include <QString>
#include <QStringList>

class QApplication;

// True when the dark style was applied at start; false until the main
// routine sets it. The downtime list's duration bars read it.
extern bool DarkStyleActive;

// The chart colours, each a 32-bit colour value 0x00BBGGRR (red in the low
// byte): upload series, download series, chart text, chart background.
class TPreferences {
public:
  uint32_t SendColor() const { return FSendColor; }
  void SetSendColor(uint32_t Value) { FSendColor = Value; }
  uint32_t RecvColor() const { return FRecvColor; }
  void SetRecvColor(uint32_t Value) { FRecvColor = Value; }
  uint32_t TextColor() const { return FTextColor; }
  void SetTextColor(uint32_t Value) { FTextColor = Value; }
  uint32_t BackColor() const { return FBackColor; }
  void SetBackColor(uint32_t Value) { FBackColor = Value; }

private:
  uint32_t FSendColor = 0;
  uint32_t FRecvColor = 0;
  uint32_t FTextColor = 0;
  uint32_t FBackColor = 0;
};

// The one instance, all four colours 0 until the main window loads them; it
// lives for the whole program.
extern TPreferences Preferences;

// A device's copy of its service's settings. A new one is empty, 0 and false
// throughout until the reply to the session set-up fills it.
class TDeviceSettings : public TCommonSettings {};

// The console's message boxes. Each is application-modal over the active
// window and returns when the user has closed it. Error boxes carry no
// caption of their own; the other three carry "Brenmoor Tarvole". While a
// box is open IsDialogShown is true (a plain flag, UI thread only).
//
// Called from another thread, Error, Success and Warning hand the box to
// the UI thread and return at once without waiting for it; Confirm needs an
// answer and may only be called on the UI thread (it raises
// EAssertionFailed elsewhere).
class TDialogMessage {
public:
  static constexpr const char *Caption = "Brenmoor Tarvole";

  // OK and Cancel with the question icon; true when OK was chosen.
  static bool Confirm(const std::string &Message);
  // OK with the critical (error) icon.
  static void Error(const std::string &Message);
  // OK with the information icon.
  static void Success(const std::string &Message);
  // OK with the warning icon.
  static void Warning(const std::string &Message);

  // The forms with a printf format ("%s", "%d", "%u") and its arguments:
  // the text is formatted first, then shown as above.
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  static void Error(const char *Fmt, TArgs... Args) {
    Error(Format(Fmt, Args...));
  }
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  static void Warning(const char *Fmt, TArgs... Args) {
    Warning(Format(Fmt, Args...));
  }

  static bool IsDialogShown() { return FDialogShown; }

  // Runs Action for a signal handler, which no exception may leave: EAbort
  // ends it silently, any other exception is shown with Error. UI thread.
  static void RunShowingErrors(const std::function<void()> &Action);

private:
  static bool FDialogShown;
};

// Host-name and address tests for texts the user types.
class TValidator {
public:
  // True when Text (UTF-8) is not empty, begins and ends with a letter or a
  // digit, and holds nothing but "-", ".", "0"-"9", "A"-"Z", "a"-"z". The
  // dot-separated labels are not tested one by one and there is no length
  // limit: "a..b" and "a.-b" pass, "-a", "a.", "a_b" and "a b" fail.
  static bool IsValidHostName(const std::string &Text);
  static bool IsValidIPv4Addr(const std::string &Text);
  static bool IsValidIPv6Addr(const std::string &Text);
};

// Opens a web address or a file with the desktop's default application
// (xdg-open, found on the PATH) and returns at once: the UI thread never
// waits for the opener. When the opener cannot be started or ends with a
// failure, the error box shows "Cannot open \"<target>\"" then. UI thread.
void ShellOpen(const QString &Target);

// The desktop's dark preference, read from the environment and from
// configuration files only (no other program is run, nothing can hang):
// 1. GTK_THEME, when set, decides alone: a theme variant ":dark" or a theme
//    name ending in "-dark" means dark, anything else light.
// 2. Otherwise the first of $XDG_CONFIG_HOME/gtk-4.0/settings.ini and
//    $XDG_CONFIG_HOME/gtk-3.0/settings.ini ($XDG_CONFIG_HOME defaulting to
//    $HOME/.config) whose [Settings] group holds
//    "gtk-application-prefer-dark-theme" decides: true, 1 or yes means dark.
// 3. Otherwise light.
bool IsDarkThemeActive();

// Applies the dark style to App: the Fusion style with a dark palette.
// True when it was applied.
bool TrySetDarkStyle(QApplication &App);

// True when Args, after the program name in Args[0], holds Switch behind
// one of "-" or "/", compared without regard to case ("-AUTO", "/auto"). The
// bare word does not count.
bool FindCmdLineSwitch(const QStringList &Args, const QString &Switch);
