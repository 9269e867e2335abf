#pragma once
// The service's configuration file and its data folder.
//
// The file (INI form, default /etc/Brenmoor/Tarvole/TrvService.conf, or the
// path in $TRV_CONFIG) carries the "LocalOnly" switch of section
// [Parameters] and the values that are fixed at build time elsewhere: the
// probe targets, the speed-test root address and the mail relay. A missing
// file gives the built-in defaults; a file that exists but cannot be read
// fails with its path and the reason, a malformed line or value with the
// file's path and line.

#include <string>
#include <vector>

struct TServiceConfig {
  // The file the values were read from, or looked for when it is missing;
  // empty for the built-in defaults alone.
  std::string Path;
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

// A key the file takes: its section and its name.
struct TServiceConfigKey {
  const char *Section;
  const char *Key;
};

// Every key the file takes, section by section; any other key fails the
// load (LoadServiceConfig).
const std::vector<TServiceConfigKey> &ServiceConfigKeys();

// The built-in defaults, used for every value the file does not set.
TServiceConfig DefaultServiceConfig();

// Path of the configuration file: $TRV_CONFIG, else the system-wide file.
std::string ServiceConfigPath();

// Reads the file at Path over the defaults; a UTF-8 byte-order mark at its
// start is skipped. A missing file (ENOENT) is no error; a file that exists
// but cannot be read (no permission, a folder) raises EOSError with the path
// and the system's reason. A line that is not "[section]", "key=value",
// blank or a ";"/"#" comment, an unknown key, or a value of the wrong form
// (a LocalOnly that is not an integer, a probe target that is not a numeric
// address of its family, a mail port outside 1 to 65535) raises
// EConvertError naming the path, the line and the value.
TServiceConfig LoadServiceConfig(const std::string &Path);

// The configuration the running service uses; set by the start event before
// anything else of the service exists, read-only afterwards.
extern TServiceConfig ServiceConfig;

// The machine-wide application data folder: $TRV_DATA_DIR when set, else
// /var/lib when this process may write there, else $XDG_STATE_HOME (by
// default ~/.local/state), so that a first run without root works.
std::string GetCommonAppDataFolder();

// The folder of the service's database: "Brenmoor/Tarvole" below
// GetCommonAppDataFolder. Only names it; nothing is created.
std::string ServiceDataFolder();
