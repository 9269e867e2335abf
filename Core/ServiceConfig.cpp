#include "Core/ServiceConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Common/SysUtils.h"

TServiceConfig ServiceConfig = DefaultServiceConfig();

TServiceConfig DefaultServiceConfig() {
  TServiceConfig C;
  // The public anycast resolvers of three resolver services, one IPv4 and
  // one IPv6 address each, in the same service order.
  C.TargetsV4 = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  C.TargetsV6 = {"2606:4700:4700::1111", "2001:4860:4860::8888", "2620:fe::fe"};
  C.SpeedTestUrl = "https://speed.cloudflare.com/";
  return C;
}

std::string ServiceConfigPath() {
  const char *Env = getenv("TRV_CONFIG");
  if (Env && *Env)
    return Env;
  return "/etc/Brenmoor/Tarvole/TrvService.conf";
}

namespace {

std::string Trim(const std::string &S) {
  size_t B = S.find_first_not_of(" \t\r");
  if (B == std::string::npos)
    return std::string();
  size_t E = S.find_last_not_of(" \t\r");
  return S.substr(B, E - B + 1);
}

std::vector<std::string> SplitList(const std::string &S) {
  std::vector<std::string> Items;
  size_t Start = 0;
  while (Start <= S.size()) {
    size_t Comma = S.find(',', Start);
    if (Comma == std::string::npos)
      Comma = S.size();
    std::string Item = Trim(S.substr(Start, Comma - Start));
    if (!Item.empty())
      Items.push_back(Item);
    Start = Comma + 1;
  }
  return Items;
}

// True when Text is a numeric address of the family Family (AF_INET or
// AF_INET6), the form the uptime monitor takes its targets in.
bool IsNumericAddress(int Family, const std::string &Text) {
  in6_addr Buffer; // large enough for either family
  return inet_pton(Family, Text.c_str(), &Buffer) == 1;
}

// Reads the whole file into Text. False when it does not exist; raises
// EOSError with the path and the reason when it exists but cannot be read
// (no permission, a folder, a failing disk).
bool ReadConfigFile(const std::string &Path, std::string &Text) {
  auto Fail = [&](int Error) {
    throw EOSError(Format("Cannot read the configuration file %s: %s", Path.c_str(),
                          SysErrorMessage(Error).c_str()));
  };
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT)
      return false;
    Fail(errno);
  }
  struct TCloseFd {
    int Fd;
    ~TCloseFd() { close(Fd); }
  } Guard{Fd};
  struct stat Info;
  if (fstat(Fd, &Info) != 0)
    Fail(errno);
  if (S_ISDIR(Info.st_mode))
    Fail(EISDIR);
  char Buffer[4096];
  for (;;) {
    const ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N == 0)
      return true;
    if (N < 0) {
      if (errno == EINTR)
        continue;
      Fail(errno);
    }
    Text.append(Buffer, static_cast<size_t>(N));
  }
}

} // namespace

TServiceConfig LoadServiceConfig(const std::string &Path) {
  TServiceConfig C = DefaultServiceConfig();
  C.Path = Path;
  std::string Text;
  if (!ReadConfigFile(Path, Text))
    return C;
  // Editors on some systems start a UTF-8 file with a byte-order mark.
  static const char ByteOrderMark[] = "\xEF\xBB\xBF";
  if (Text.compare(0, 3, ByteOrderMark) == 0)
    Text.erase(0, 3);
  std::istringstream In(Text);
  std::string Line, Section;
  int LineNo = 0;
  while (std::getline(In, Line)) {
    ++LineNo;
    auto Fail = [&](const std::string &Why) {
      throw EConvertError(Format("%s, line %d: %s", Path.c_str(), LineNo, Why.c_str()));
    };
    std::string T = Trim(Line);
    if (T.empty() || T[0] == ';' || T[0] == '#')
      continue;
    if (T.front() == '[') {
      if (T.back() != ']')
        Fail("a section heading must end with \"]\"");
      Section = Trim(T.substr(1, T.size() - 2));
      continue;
    }
    size_t Eq = T.find('=');
    if (Eq == std::string::npos)
      Fail("expected \"key=value\"");
    std::string Key = Trim(T.substr(0, Eq)), Value = Trim(T.substr(Eq + 1));
    auto Integer = [&]() {
      int V;
      if (!TryStrToInt(Value, V))
        Fail(Format("%s: '%s' is not a valid integer value", Key.c_str(), Value.c_str()));
      return V;
    };
    // Count numeric addresses of the family Family: a host name or a
    // mistyped address would be probed as a target that never answers.
    auto Targets = [&](size_t Count, int Family) {
      std::vector<std::string> Items = SplitList(Value);
      if (Items.size() != Count)
        Fail(Format("%s: expected %zu addresses separated by commas", Key.c_str(), Count));
      for (const std::string &Item : Items)
        if (!IsNumericAddress(Family, Item))
          Fail(Format("%s: '%s' is not a numeric %s address", Key.c_str(), Item.c_str(),
                      Family == AF_INET ? "IPv4" : "IPv6"));
      return Items;
    };
    if (Section == "Parameters" && Key == "LocalOnly")
      C.LocalOnly = Integer() != 0;
    else if (Section == "Probe" && Key == "TargetsV4")
      C.TargetsV4 = Targets(3, AF_INET);
    else if (Section == "Probe" && Key == "TargetsV6")
      C.TargetsV6 = Targets(3, AF_INET6);
    else if (Section == "SpeedTest" && Key == "Url")
      C.SpeedTestUrl = Value;
    else if (Section == "SpeedTest" && Key == "CAFile")
      C.SpeedTestCAFile = Value;
    else if (Section == "Mail" && Key == "Host")
      C.MailHost = Value;
    else if (Section == "Mail" && Key == "Port") {
      C.MailPort = Integer();
      if (C.MailPort < 1 || C.MailPort > 65535)
        Fail(Format("Port: %d is not a port number (1 to 65535)", C.MailPort));
    }
    else if (Section == "Mail" && Key == "User")
      C.MailUser = Value;
    else if (Section == "Mail" && Key == "Key")
      C.MailKey = Value;
    else if (Section == "Mail" && Key == "Sender")
      C.MailSender = Value;
    else if (Section == "Mail" && Key == "CAFile")
      C.MailCAFile = Value;
    else
      Fail(Format("unknown key \"%s\" in section [%s]", Key.c_str(), Section.c_str()));
  }
  return C;
}

std::string GetCommonAppDataFolder() {
  const char *Env = getenv("TRV_DATA_DIR");
  if (Env && *Env)
    return Env;
  if (access("/var/lib", W_OK) == 0)
    return "/var/lib";
  const char *State = getenv("XDG_STATE_HOME");
  if (State && *State)
    return State;
  const char *Home = getenv("HOME");
  return std::string(Home && *Home ? Home : "/tmp") + "/.local/state";
}

std::string ServiceDataFolder() {
  std::string Folder = GetCommonAppDataFolder();
  if (Folder.empty() || Folder.back() != '/')
    Folder += '/';
  return Folder + "Brenmoor/Tarvole";
}
