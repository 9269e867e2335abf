#pragma once
// Module GUI.ConsoleSettings: the password form of the console's stored
// devices. The main window's LoadSettings and SaveSettings (declared in
// GUI/MainWindow.h) keep everything else.

#include <string>

#include <QString>

// The standard Base64 text of the password's bytes (UTF-8), with CR LF after
// every 76 characters; "" for an empty password.
std::string EncodePassword(const std::string &Password);
// The password of such a text; line breaks and blanks are skipped. False,
// and Password untouched, for a text that is not Base64.
bool DecodePassword(const std::string &Text, std::string &Password);

// The settings file FileName holds every device's password, so it is
// private to its user: missing folders on its path are created 0700, the
// file itself is created 0600 when missing and set to 0600 when it exists.
// QSettings rewrites it through a new file that takes the old one's mode,
// so each rewrite stays 0600. Call it before the settings are written;
// failures are left to the write that follows.
void MakeSettingsFilePrivate(const QString &FileName);
