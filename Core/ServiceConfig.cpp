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

// One "key=value" line of the file, with the ways its value is read. Each
// raises EConvertError naming the file, the line and what is wrong.
class TConfigLine {
public:
  TConfigLine(const std::string &Path, int Number, std::string Key, std::string Value)
      : FPath(Path), FNumber(Number), FKey(std::move(Key)), FValue(std::move(Value)) {}

  [[noreturn]] void Fail(const std::string &Why) const {
    throw EConvertError(Format("%s, line %d: %s", FPath.c_str(), FNumber, Why.c_str()));
  }
  const std::string &Text() const { return FValue; }
  int Integer() const {
    int V;
    if (!TryStrToInt(FValue, V))
      Fail(Format("%s: '%s' is not a valid integer value", FKey.c_str(), FValue.c_str()));
    return V;
  }
  // Count numeric addresses of the family Family: a host name or a
  // mistyped address would be probed as a target that never answers.
  std::vector<std::string> Targets(size_t Count, int Family) const {
    std::vector<std::string> Items = SplitList(FValue);
    if (Items.size() != Count)
      Fail(Format("%s: expected %zu addresses separated by commas", FKey.c_str(), Count));
    for (const std::string &Item : Items)
      if (!IsNumericAddress(Family, Item))
        Fail(Format("%s: '%s' is not a numeric %s address", FKey.c_str(), Item.c_str(),
                    Family == AF_INET ? "IPv4" : "IPv6"));
    return Items;
  }

private:
  const std::string &FPath;
  int FNumber;
  std::string FKey, FValue;
};

// Every key the file takes, and what its value sets.
struct TKeyHandler {
  TServiceConfigKey Name;
  void (*Apply)(TServiceConfig &C, const TConfigLine &Line);
};

const TKeyHandler KeyHandlers[] = {
    {{"Parameters", "LocalOnly"},
     [](TServiceConfig &C, const TConfigLine &L) { C.LocalOnly = L.Integer() != 0; }},
    {{"Probe", "TargetsV4"},
     [](TServiceConfig &C, const TConfigLine &L) { C.TargetsV4 = L.Targets(3, AF_INET); }},
    {{"Probe", "TargetsV6"},
     [](TServiceConfig &C, const TConfigLine &L) { C.TargetsV6 = L.Targets(3, AF_INET6); }},
    {{"SpeedTest", "Url"}, [](TServiceConfig &C, const TConfigLine &L) { C.SpeedTestUrl = L.Text(); }},
    {{"SpeedTest", "CAFile"},
     [](TServiceConfig &C, const TConfigLine &L) { C.SpeedTestCAFile = L.Text(); }},
    {{"Mail", "Host"}, [](TServiceConfig &C, const TConfigLine &L) { C.MailHost = L.Text(); }},
    {{"Mail", "Port"},
     [](TServiceConfig &C, const TConfigLine &L) {
       C.MailPort = L.Integer();
       if (C.MailPort < 1 || C.MailPort > 65535)
         L.Fail(Format("Port: %d is not a port number (1 to 65535)", C.MailPort));
     }},
    {{"Mail", "User"}, [](TServiceConfig &C, const TConfigLine &L) { C.MailUser = L.Text(); }},
    {{"Mail", "Key"}, [](TServiceConfig &C, const TConfigLine &L) { C.MailKey = L.Text(); }},
    {{"Mail", "Sender"}, [](TServiceConfig &C, const TConfigLine &L) { C.MailSender = L.Text(); }},
    {{"Mail", "CAFile"}, [](TServiceConfig &C, const TConfigLine &L) { C.MailCAFile = L.Text(); }},
};

} // namespace

const std::vector<TServiceConfigKey> &ServiceConfigKeys() {
  static const std::vector<TServiceConfigKey> Keys = [] {
    std::vector<TServiceConfigKey> Result;
    for (const TKeyHandler &Handler : KeyHandlers)
      Result.push_back(Handler.Name);
    return Result;
  }();
  return Keys;
}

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
    std::string T = Trim(Line);
    if (T.empty() || T[0] == ';' || T[0] == '#')
      continue;
    const size_t Eq = T.front() == '[' ? std::string::npos : T.find('=');
    const std::string Key = Eq == std::string::npos ? std::string() : Trim(T.substr(0, Eq));
    const TConfigLine Entry(Path, LineNo, Key,
                            Eq == std::string::npos ? std::string() : Trim(T.substr(Eq + 1)));
    if (T.front() == '[') {
      if (T.back() != ']')
        Entry.Fail("a section heading must end with \"]\"");
      Section = Trim(T.substr(1, T.size() - 2));
      continue;
    }
    if (Eq == std::string::npos)
      Entry.Fail("expected \"key=value\"");
    const TKeyHandler *Handler = nullptr;
    for (const TKeyHandler &Each : KeyHandlers)
      if (Section == Each.Name.Section && Key == Each.Name.Key)
        Handler = &Each;
    if (!Handler)
      Entry.Fail(Format("unknown key \"%s\" in section [%s]", Key.c_str(), Section.c_str()));
    Handler->Apply(C, Entry);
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
