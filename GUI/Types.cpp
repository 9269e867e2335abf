#include "GUI/Types.h"

#include "Common/IPUtil.h"
#include "GUI/ReplyValues.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QStyleFactory>
#include <QThread>
#include <QUrl>

bool DarkStyleActive = false;
TPreferences Preferences;

// ---------------------------------------------------------------------------
// Message boxes

bool TDialogMessage::FDialogShown = false;

namespace {

// Sets the shown flag for the life of one box, and clears it also when
// showing fails.
class TShownFlag {
public:
  explicit TShownFlag(bool &Flag) : FFlag(Flag) { FFlag = true; }
  ~TShownFlag() { FFlag = false; }
  TShownFlag(const TShownFlag &) = delete;
  TShownFlag &operator=(const TShownFlag &) = delete;

private:
  bool &FFlag;
};

bool OnUiThread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

QMessageBox::StandardButton ShowBox(bool &Flag, QMessageBox::Icon Icon, const char *Caption,
                                    const std::string &Message,
                                    QMessageBox::StandardButtons Buttons) {
  TShownFlag Shown(Flag);
  // Plain text, cut to a length a box can lay out at once: a message may
  // quote what a service sent, and markup in it must not become a link.
  QString Text = QString::fromUtf8(Message.data(),
                                   static_cast<qsizetype>(std::min(Message.size(), BoxTextLength * 4)));
  if (Text.size() > static_cast<qsizetype>(BoxTextLength))
    Text = Text.left(static_cast<qsizetype>(BoxTextLength) - 3) + QStringLiteral("...");
  QMessageBox Box(Icon, QString::fromUtf8(Caption), Text, Buttons, QApplication::activeWindow());
  Box.setTextFormat(Qt::PlainText);
  Box.setWindowModality(Qt::ApplicationModal);
  return static_cast<QMessageBox::StandardButton>(Box.exec());
}

} // namespace

bool TDialogMessage::Confirm(const std::string &Message) {
  Assert(OnUiThread(), "GUI.Types", __LINE__);
  return ShowBox(FDialogShown, QMessageBox::Question, Caption, Message,
                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

namespace {

// Shows a box that gives no answer: at once on the UI thread, otherwise
// queued to it.
void ShowNotice(bool &Flag, QMessageBox::Icon Icon, const char *Caption,
                const std::string &Message) {
  if (OnUiThread()) {
    ShowBox(Flag, Icon, Caption, Message, QMessageBox::Ok);
    return;
  }
  if (QCoreApplication::instance() == nullptr)
    return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&Flag, Icon, Caption, Message] { ShowBox(Flag, Icon, Caption, Message, QMessageBox::Ok); },
      Qt::QueuedConnection);
}

} // namespace

void TDialogMessage::Error(const std::string &Message) {
  ShowNotice(FDialogShown, QMessageBox::Critical, "", Message);
}

void TDialogMessage::Success(const std::string &Message) {
  ShowNotice(FDialogShown, QMessageBox::Information, Caption, Message);
}

void TDialogMessage::Warning(const std::string &Message) {
  ShowNotice(FDialogShown, QMessageBox::Warning, Caption, Message);
}

void TDialogMessage::RunShowingErrors(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const EAbort &) {
  } catch (const std::exception &E) {
    Error(E.what());
  }
}

// ---------------------------------------------------------------------------
// Host names and addresses

namespace {

bool IsAsciiLetterOrDigit(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

} // namespace

bool TValidator::IsValidHostName(const std::string &Text) {
  // Only ASCII characters may occur at all, so the letter-or-digit test of
  // the first and last character reduces to ASCII letters and digits; a
  // byte of a multi-byte UTF-8 character fails the character test.
  if (Text.empty() || !IsAsciiLetterOrDigit(Text.front()) || !IsAsciiLetterOrDigit(Text.back()))
    return false;
  for (char C : Text)
    if (!IsAsciiLetterOrDigit(C) && C != '-' && C != '.')
      return false;
  return true;
}

bool TValidator::IsValidIPv4Addr(const std::string &Text) { return IsIPv4Address(Text); }

bool TValidator::IsValidIPv6Addr(const std::string &Text) { return IsIPv6Address(Text); }

// ---------------------------------------------------------------------------
// Shell

void ShellOpen(const QString &Target) {
  // xdg-open may take long: it can wait for the browser it starts, and with
  // no browser installed it tries one way after another for many seconds.
  // It runs beside the UI thread; its failure comes back as the error box.
  // The process belongs to the application, so an opener still running when
  // the console ends is ended with it (the browser it started stays).
  auto *Opener = new QProcess(QCoreApplication::instance());
  const std::string Message = Format("Cannot open \"%s\"", Target.toStdString().c_str());
  const auto Fail = [Opener, Message] {
    Opener->deleteLater();
    TDialogMessage::Error(Message);
  };
  QObject::connect(Opener, &QProcess::finished, Opener,
                   [Opener, Fail](int Code, QProcess::ExitStatus Status) {
                     if (Status == QProcess::NormalExit && Code == 0)
                       Opener->deleteLater();
                     else
                       Fail();
                   });
  QObject::connect(Opener, &QProcess::errorOccurred, Opener, [Fail](QProcess::ProcessError Error) {
    if (Error == QProcess::FailedToStart)
      Fail();
  });
  Opener->setProcessChannelMode(QProcess::ForwardedChannels);
  Opener->setStandardInputFile(QProcess::nullDevice());
  Opener->start(QStringLiteral("xdg-open"),
                {QUrl::fromUserInput(Target).toString(QUrl::FullyEncoded)});
}

// ---------------------------------------------------------------------------
// Dark preference and style

namespace {

std::string Lower(std::string Text) {
  for (char &C : Text)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return Text;
}

std::string Trim(const std::string &Text) {
  const auto First = Text.find_first_not_of(" \t\r");
  if (First == std::string::npos)
    return "";
  const auto Last = Text.find_last_not_of(" \t\r");
  return Text.substr(First, Last - First + 1);
}

bool EndsWith(const std::string &Text, const std::string &Tail) {
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// The value of Key in the group [Settings] of the GTK settings file Path;
// false when the file or the key is missing.
bool ReadGtkSetting(const std::string &Path, const std::string &Key, std::string &Value) {
  std::ifstream File(Path);
  if (!File)
    return false;
  std::string Line;
  bool InSettings = false;
  while (std::getline(File, Line)) {
    Line = Trim(Line);
    if (Line.empty() || Line[0] == '#' || Line[0] == ';')
      continue;
    if (Line[0] == '[') {
      InSettings = Line == "[Settings]";
      continue;
    }
    const auto Equals = Line.find('=');
    if (InSettings && Equals != std::string::npos && Trim(Line.substr(0, Equals)) == Key) {
      Value = Trim(Line.substr(Equals + 1));
      return true;
    }
  }
  return false;
}

std::string ConfigHome() {
  if (const char *Config = std::getenv("XDG_CONFIG_HOME"); Config != nullptr && Config[0] == '/')
    return Config;
  if (const char *Home = std::getenv("HOME"); Home != nullptr && Home[0] != '\0')
    return std::string(Home) + "/.config";
  return "";
}

} // namespace

bool IsDarkThemeActive() {
  if (const char *Theme = std::getenv("GTK_THEME"); Theme != nullptr && Theme[0] != '\0') {
    const std::string Name = Lower(Theme);
    return EndsWith(Name, ":dark") || EndsWith(Name, "-dark");
  }
  const std::string Config = ConfigHome();
  if (Config.empty())
    return false;
  for (const char *Gtk : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
    std::string Value;
    if (ReadGtkSetting(Config + Gtk, "gtk-application-prefer-dark-theme", Value)) {
      Value = Lower(Value);
      return Value == "true" || Value == "1" || Value == "yes";
    }
  }
  return false;
}

bool TrySetDarkStyle(QApplication &App) {
  QStyle *Fusion = QStyleFactory::create("Fusion");
  if (Fusion == nullptr)
    return false;
  App.setStyle(Fusion); // the application takes it over
  const QColor Window(53, 53, 53), Base(35, 35, 35), Text(230, 230, 230), Disabled(127, 127, 127);
  const QColor Highlight(42, 130, 218);
  QPalette Dark;
  Dark.setColor(QPalette::Window, Window);
  Dark.setColor(QPalette::WindowText, Text);
  Dark.setColor(QPalette::Base, Base);
  Dark.setColor(QPalette::AlternateBase, Window);
  Dark.setColor(QPalette::ToolTipBase, Window);
  Dark.setColor(QPalette::ToolTipText, Text);
  Dark.setColor(QPalette::PlaceholderText, Disabled);
  Dark.setColor(QPalette::Text, Text);
  Dark.setColor(QPalette::Button, Window);
  Dark.setColor(QPalette::ButtonText, Text);
  Dark.setColor(QPalette::BrightText, Qt::red);
  Dark.setColor(QPalette::Link, Highlight);
  Dark.setColor(QPalette::Highlight, Highlight);
  Dark.setColor(QPalette::HighlightedText, Qt::black);
  Dark.setColor(QPalette::Light, QColor(80, 80, 80));
  Dark.setColor(QPalette::Midlight, QColor(66, 66, 66));
  Dark.setColor(QPalette::Mid, QColor(45, 45, 45));
  Dark.setColor(QPalette::Dark, QColor(25, 25, 25));
  Dark.setColor(QPalette::Shadow, QColor(20, 20, 20));
  for (auto Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    Dark.setColor(QPalette::Disabled, Role, Disabled);
  Dark.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
  Dark.setColor(QPalette::Disabled, QPalette::HighlightedText, Disabled);
  App.setPalette(Dark);
  return true;
}

// ---------------------------------------------------------------------------
// Command line

bool FindCmdLineSwitch(const QStringList &Args, const QString &Switch) {
  for (qsizetype I = 1; I < Args.size(); ++I) {
    const QString &Arg = Args[I];
    if (Arg.size() == Switch.size() + 1 && (Arg[0] == u'-' || Arg[0] == u'/') &&
        Arg.mid(1).compare(Switch, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}
