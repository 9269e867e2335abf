#pragma once
// Module GUI.ConsoleSettings: the password form of the console's stored
// devices. The main window's LoadSettings and SaveSettings (declared in
// GUI/MainWindow.h) keep everything else.

#include <string>

// The standard Base64 text of the password's bytes (UTF-8), with CR LF after
// every 76 characters; "" for an empty password.
std::string EncodePassword(const std::string &Password);
// The password of such a text; line breaks and blanks are skipped. False,
// and Password untouched, for a text that is not Base64.
bool DecodePassword(const std::string &Text, std::string &Password);
