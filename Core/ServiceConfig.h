#pragma once
// The service's configuration file and its data folder.
//
// The file (INI form, default /etc/Brenmoor/Tarvole/TrvService.conf, or the
// path in $TRV_CONFIG) carries the "LocalOnly" switch of section
// [Parameters] and the values that are fixed at build time elsewhere: the
// probe targets, the speed-test root address and the mail relay. A missing
// file gives the built-in defaults; a malformed line or value fails loudly
// with the file's path and line.

#include <string>
#include <vector>

struct TServiceConfig {
  // [Parameters]
  bool LocalOnly = false;
  // [Probe]: three IPv4 and three IPv6 targets, in resolver-service order.
  std::vector<std::string> TargetsV4;
  std::vector<std::string> TargetsV6;
  // [SpeedTest]
  std::string SpeedTestUrl;
  std::string SpeedTestCAFile; // empty: the system's certificate store
  // [Mail]: the relay that alert mail is submitted to.
  std::string MailHost;
  int MailPort = 587;
  std::string MailUser;
  std::string MailKey;
  std::string MailSender;
  std::string MailCAFile; // empty: the system's certificate store
};

// The built-in defaults, used for every value the file does not set.
TServiceConfig DefaultServiceConfig();

// Path of the configuration file: $TRV_CONFIG, else the system-wide file.
std::string ServiceConfigPath();

// Reads the file at Path over the defaults. A missing file is no error; a
// line that is not "[section]", "key=value", blank or a ";"/"#" comment,
// an unknown key, or a value of the wrong form raises EConvertError naming
// the path and the line.
TServiceConfig LoadServiceConfig(const std::string &Path);

// The configuration the running service uses; set by the start event before
// anything else of the service exists, read-only afterwards.
extern TServiceConfig ServiceConfig;

// The machine-wide application data folder: $TRV_DATA_DIR when set, else
// /var/lib when this process may write there, else $XDG_STATE_HOME (by
// default ~/.local/state), so that a first run without root works.
std::string GetCommonAppDataFolder();
