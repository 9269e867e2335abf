// The console's shared types: message boxes, the host-name rule, the
// command-line switch, the dark preference, the dark style and opening web
// addresses.
#include "GUI/Types.h"

#include "DialogTestKit.h"
#include "FakeOpener.h"
#include "ModalAnswer.h"

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPalette>
#include <QStyle>
#include <QTimer>
#include <gtest/gtest.h>


// Each case arms the answer for the next box before calling Show, because every box here is
// expected to be modal and would otherwise wait for a click. The checks cover the caption (errors
// have an empty one, the other kinds share one), the formatted text, the icon, the buttons, and
// that IsDialogShown is false again once Show has returned.
TEST(GuiTypesTest, MessageBoxesCarryTheirCaptionsIconsAndButtons) {
  struct TCase {
    const char *Name;
    std::function<void()> Show;
    QString Title;
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
  };
  // Only Confirm offers two buttons; every other kind shows Ok alone.
  const QMessageBox::StandardButtons OkCancel = QMessageBox::Ok | QMessageBox::Cancel;
  const TCase Cases[] = {
      {"confirm", [] { TDialogMessage::Confirm("Remove 2 devices?"); }, "Brenmoor Tarvole",
       QMessageBox::Question, OkCancel},
      {"error", [] { TDialogMessage::Error("Remove 2 devices?"); }, "", QMessageBox::Critical,
       QMessageBox::Ok},
      {"error with format", [] { TDialogMessage::Error("Remove %d %s?", 2, "devices"); }, "",
       QMessageBox::Critical, QMessageBox::Ok},
      {"success", [] { TDialogMessage::Success("Remove 2 devices?"); }, "Brenmoor Tarvole",
       QMessageBox::Information, QMessageBox::Ok},
      {"warning", [] { TDialogMessage::Warning("Remove 2 devices?"); }, "Brenmoor Tarvole",
       QMessageBox::Warning, QMessageBox::Ok},
      {"warning with format", [] { TDialogMessage::Warning("Remove %u %s?", 2u, "devices"); },
       "Brenmoor Tarvole", QMessageBox::Warning, QMessageBox::Ok},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Box = AnswerNextBox(QMessageBox::Ok);
    Case.Show();
    const TAnsweredBox &Seen = *Box;
    ASSERT_TRUE(Seen.Seen);
    EXPECT_EQ(Seen.Title, Case.Title);
    // The format cases must give the same text as the plain ones: "Remove %d %s?" with 2 and
    // "devices" gives "Remove 2 devices?", and likewise for %u with 2u.
    EXPECT_EQ(Seen.Text, "Remove 2 devices?");
    EXPECT_EQ(Seen.Icon, Case.Icon);
    EXPECT_EQ(Seen.Buttons, Case.Buttons);
    EXPECT_TRUE(Seen.Modal);
    EXPECT_TRUE(Seen.ShownFlag);
    EXPECT_FALSE(TDialogMessage::IsDialogShown());
  }
}

TEST(GuiTypesTest, ConfirmIsTrueOnlyForOk) {
  // Confirm maps the pressed button to its result: Ok gives true and Cancel gives false.
  for (auto [Button, Expected] : {std::pair{QMessageBox::Ok, true}, {QMessageBox::Cancel, false}}) {
    auto Seen = AnswerNextBox(Button);
    EXPECT_EQ(TDialogMessage::Confirm("Go on?"), Expected);
    EXPECT_TRUE(Seen->Seen);
  }
}

TEST(GuiTypesTest, ErrorFromAWorkerThreadIsShownOnTheUiThread) {
  auto Seen = AnswerNextBox();
  // The worker is joined before this thread serves any event, so Error must return on the worker
  // without waiting for its box; ServeUntil then lets the queued box appear on the UI thread.
  std::thread([] { TDialogMessage::Error("Connection lost"); }).join();
  // The box was queued to this thread's event loop.
  ASSERT_TRUE(ServeUntil([&] { return Seen->Seen; }));
  EXPECT_EQ(Seen->Text, "Connection lost");
  EXPECT_EQ(Seen->Icon, QMessageBox::Critical);
}

TEST(GuiTypesTest, HostNameRule) {
  const std::string Long(300, 'a');
  // The rule the cases pin down: the name is non-empty, uses only ASCII letters, digits, hyphens
  // and dots, and does not start or end with a hyphen or a dot. Inner positions are not checked
  // further, and even 300 characters are accepted.
  const std::pair<const char *, bool> Cases[] = {
      {"", false},
      {"a", true},
      {"7", true},
      {"host-01.lab.example", true},
      {"A1-b2.C3", true},
      {"a..b", true},        // labels are not tested one by one
      {"a.-b", true},
      {"-host", false},      // leading hyphen
      {"host-", false},
      {"host.", false},      // trailing dot
      {".host", false},
      {"my_host", false},    // underscore
      {"my host", false},    // space
      {"h\xC3\xB6st", false}, // a letter outside ASCII
      {"\xC3\xB6", false},
      {"host:80", false},
      {"[::1]", false},
      {Long.c_str(), true}, // no length limit
  };
  for (const auto &[Text, Expected] : Cases)
    EXPECT_EQ(TValidator::IsValidHostName(Text), Expected) << '"' << Text << '"';
}

TEST(GuiTypesTest, AddressTestsAreTheCommonOnes) {
  // A port suffix makes an IPv4 address invalid, and square brackets make an IPv6 address invalid.
  EXPECT_TRUE(TValidator::IsValidIPv4Addr("10.0.0.1"));
  EXPECT_FALSE(TValidator::IsValidIPv4Addr("10.0.0.1:80"));
  EXPECT_TRUE(TValidator::IsValidIPv6Addr("fd00::1"));
  EXPECT_FALSE(TValidator::IsValidIPv6Addr("[fd00::1]"));
}

TEST(GuiTypesTest, AutoSwitchIsFoundBehindDashOrSlashInAnyCase) {
  // The switch matches only after a single '-' or '/', ignoring case, and only when the whole word
  // is the switch name. Element 0 is treated as the program name and never matched.
  const std::pair<QStringList, bool> Cases[] = {
      {{"TrvGUI", "-auto"}, true},
      {{"TrvGUI", "/auto"}, true},
      {{"TrvGUI", "-AUTO"}, true},
      {{"TrvGUI", "/AuTo"}, true},
      {{"TrvGUI", "--x", "-Auto"}, true},
      {{"TrvGUI", "auto"}, false},  // the bare word
      {{"TrvGUI", "--auto"}, false},
      {{"TrvGUI", "-autostart"}, false},
      {{"TrvGUI", "\\auto"}, false},
      {{"-auto"}, false},           // the program name does not count
      {{"TrvGUI"}, false},
  };
  for (const auto &[Args, Expected] : Cases)
    EXPECT_EQ(FindCmdLineSwitch(Args, "auto"), Expected) << Args.join(' ').toStdString();
}

TEST(GuiTypesTest, DarkPreferenceFromTheDesktopSettings) {
  struct TCase {
    const char *Name;
    const char *GtkTheme; // nullptr: unset
    const char *Gtk3;     // settings.ini content, nullptr: no file
    const char *Gtk4;
    bool Dark;
  };
  // Precedence shown by the cases: a non-empty GTK_THEME decides first, dark for ":dark" or a
  // "-Dark" name and light otherwise, even against the files. Next, gtk-4.0's settings.ini decides
  // if it has the key, then gtk-3.0's. The key counts only under [Settings], tolerates spaces and
  // comment lines, and takes 1/true or 0/false.
  const TCase Cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, false},
      {"gtk3 prefers dark", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=1\n", nullptr,
       true},
      {"gtk3 prefers dark, spaced", nullptr,
       "# mine\n[Settings]\ngtk-font-name = Sans 10\n gtk-application-prefer-dark-theme = true\n",
       nullptr, true},
      {"gtk3 prefers light", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=0\n", nullptr,
       false},
      {"key in another group", nullptr, "[Other]\ngtk-application-prefer-dark-theme=1\n", nullptr,
       false},
      {"gtk4 decides before gtk3", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=1\n",
       "[Settings]\ngtk-application-prefer-dark-theme=false\n", false},
      {"gtk4 without the key", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=1\n",
       "[Settings]\ngtk-theme-name=Adwaita\n", true},
      {"GTK_THEME dark variant", "Adwaita:dark", nullptr, nullptr, true},
      {"GTK_THEME dark name", "Yaru-Dark", nullptr, nullptr, true},
      {"GTK_THEME light overrides files", "Adwaita",
       "[Settings]\ngtk-application-prefer-dark-theme=1\n", nullptr, false},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case gets a fresh home, so files from earlier cases cannot leak in, and XDG_CONFIG_HOME
    // points into it.
    TTempDir Home;
    TScopedEnv HomeEnv("HOME", Home.Path());
    TScopedEnv ConfigEnv("XDG_CONFIG_HOME", Home.File("config"));
    // For cases with no theme, the variable is set through the scoped object and then removed, so
    // the code sees no GTK_THEME at all rather than an empty one.
    TScopedEnv ThemeEnv("GTK_THEME", Case.GtkTheme != nullptr ? Case.GtkTheme : "");
    if (Case.GtkTheme == nullptr)
      unsetenv("GTK_THEME");
    // Only the settings files a case provides are written; a null pointer means that folder has no
    // file.
    for (auto [Folder, Content] : {std::pair{"gtk-3.0", Case.Gtk3}, {"gtk-4.0", Case.Gtk4}}) {
      if (Content == nullptr)
        continue;
      std::filesystem::create_directories(Home.File("config/") + Folder);
      WriteFileBytes(Home.File("config/") + Folder + "/settings.ini", Content);
    }
    EXPECT_EQ(IsDarkThemeActive(), Case.Dark);
  }
}

// With XDG_CONFIG_HOME empty, the settings are looked up under HOME/.config instead.
TEST(GuiTypesTest, ConfigHomeDefaultsToDotConfig) {
  TTempDir Home;
  TScopedEnv HomeEnv("HOME", Home.Path());
  TScopedEnv ConfigEnv("XDG_CONFIG_HOME", "");
  TScopedEnv ThemeEnv("GTK_THEME", "");
  unsetenv("GTK_THEME");
  std::filesystem::create_directories(Home.File(".config/gtk-3.0"));
  WriteFileBytes(Home.File(".config/gtk-3.0/settings.ini"),
                 "[Settings]\ngtk-application-prefer-dark-theme=true\n");
  EXPECT_TRUE(IsDarkThemeActive());
}

// The dark palette is checked by QColor lightness on its 0 to 255 scale: the window background
// must stay below 100 and its text above 180.
TEST(GuiTypesTest, DarkStyleIsFusionWithADarkPalette) {
  auto *App = qobject_cast<QApplication *>(QCoreApplication::instance());
  ASSERT_NE(App, nullptr);
  const QPalette Before = QApplication::palette();
  const QString StyleBefore = QApplication::style()->name();
  ASSERT_TRUE(TrySetDarkStyle(*App));
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100);
  EXPECT_GT(QApplication::palette().color(QPalette::WindowText).lightness(), 180);
  // Leave the light look to the other tests.
  QApplication::setStyle(StyleBefore);
  QApplication::setPalette(Before);
}

TEST(GuiTypesTest, NewRecordsAreEmpty) {
  TDeviceSettings Settings;
  EXPECT_EQ(Settings.Password(), "");
  EXPECT_EQ(Settings.PingInterval(), 0);
  EXPECT_FALSE(Settings.SpeedEnabled());
  EXPECT_EQ(Settings.SpeedInterval(), 0);
  EXPECT_FALSE(Settings.UptimeEnabled());
  TPreferences Colors;
  // The four colors are OR-ed together, so the result is 0 only if each color is 0.
  EXPECT_EQ(Colors.SendColor() | Colors.RecvColor() | Colors.TextColor() | Colors.BackColor(), 0u);
}

// The opener runs beside the UI thread: an opener that takes four seconds
// leaves no gap near that long between the UI thread's timer ticks, and its failure
// (or a PATH without any opener) still shows "Cannot open ..." afterwards.
TEST(GuiTypesTest, ShellOpenNeverBlocksTheUiThread) {
  struct TCase {
    const char *Name;
    bool Opener;
    int ExitCode;
  };
  // Three cases: a fake opener that fails with exit code 3, one that succeeds, and none at all,
  // where PATH names an empty folder so no opener can be found.
  const TCase Cases[] = {{"opener fails", true, 3}, {"opener succeeds", true, 0},
                         {"no opener", false, 0}};
  const QString Url = QStringLiteral("https://www.example.org/support/?trv");
  for (const TCase &Case : Cases) {
    // The optionals make only one of the fake opener and the empty PATH exist per case, and each
    // is released when the loop iteration ends.
    std::optional<TFakeOpener> Opener;
    std::optional<TScopedEnv> EmptyPath;
    TTempDir Empty;
    if (Case.Opener)
      Opener.emplace(4, Case.ExitCode);
    else
      EmptyPath.emplace("PATH", Empty.Path());
    QElapsedTimer Clock;
    qint64 LastTick = 0, LongestGap = 0;
    QTimer Ticker;
    Ticker.setInterval(10);
    // The ticker fires every 10 ms and records the longest gap between ticks; a ShellOpen that
    // blocked this thread on the four-second opener would leave a gap of about 4000 ms.
    QObject::connect(&Ticker, &QTimer::timeout, [&] {
      LongestGap = std::max(LongestGap, Clock.elapsed() - LastTick);
      LastTick = Clock.elapsed();
    });
    Clock.start();
    Ticker.start();
    // The box is armed before ShellOpen, so the failure message is answered instead of waiting for
    // a click.
    const auto Box = AnswerNextBox();
    ShellOpen(Url);
    const qint64 Returned = Clock.elapsed();
    const bool Failure = !Case.Opener || Case.ExitCode != 0;
    // Failure cases serve events for up to 30 s until the box appears.
    if (Failure)
      EXPECT_TRUE(ServeUntil([&] { return Box->Seen; }, 30000)) << Case.Name;
    else
      ServeUntil([] { return false; }, 6000); // past the opener's end
    Box->Armed = false;
    // Half the opener's time: a loaded machine may stall the thread a while.
    EXPECT_LT(Returned, 2000) << Case.Name;
    EXPECT_LT(LongestGap, 2000) << Case.Name;
    EXPECT_EQ(Box->Seen, Failure) << Case.Name;
    if (Failure)
      EXPECT_EQ(Box->Text, "Cannot open \"" + Url + "\"") << Case.Name;
    // The fake opener must have received exactly one URL, the one passed to ShellOpen.
    if (Opener)
      EXPECT_EQ(Opener->Urls(), std::vector<std::string>{Url.toStdString()}) << Case.Name;
  }
}
