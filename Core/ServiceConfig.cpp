#include "Core/ServiceConfig.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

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

} // namespace

TServiceConfig LoadServiceConfig(const std::string &Path) {
  TServiceConfig C = DefaultServiceConfig();
  std::ifstream In(Path);
  if (!In)
    return C;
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
    auto Targets = [&](size_t Count) {
      std::vector<std::string> Items = SplitList(Value);
      if (Items.size() != Count)
        Fail(Format("%s: expected %zu addresses separated by commas", Key.c_str(), Count));
      return Items;
    };
    if (Section == "Parameters" && Key == "LocalOnly")
      C.LocalOnly = Integer() != 0;
    else if (Section == "Probe" && Key == "TargetsV4")
      C.TargetsV4 = Targets(3);
    else if (Section == "Probe" && Key == "TargetsV6")
      C.TargetsV6 = Targets(3);
    else if (Section == "SpeedTest" && Key == "Url")
      C.SpeedTestUrl = Value;
    else if (Section == "SpeedTest" && Key == "CAFile")
      C.SpeedTestCAFile = Value;
    else if (Section == "Mail" && Key == "Host")
      C.MailHost = Value;
    else if (Section == "Mail" && Key == "Port")
      C.MailPort = Integer();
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
