#include "Core/ServiceConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Common/SysUtils.h"
#include "support/NetNs.h"
#include "support/TempDir.h"

class ServiceConfigTest : public ::testing::Test {
protected:
  TTempDir Dir;
  std::string Path = Dir.File("TrvService.conf");
};

TEST_F(ServiceConfigTest, MissingFileGivesDefaults) {
  TServiceConfig C = LoadServiceConfig(Dir.File("absent.conf"));
  EXPECT_FALSE(C.LocalOnly);
  EXPECT_EQ(C.TargetsV4.size(), 3u);
  EXPECT_EQ(C.TargetsV6.size(), 3u);
  EXPECT_EQ(C.MailPort, 587);
  EXPECT_FALSE(C.SpeedTestUrl.empty());
  EXPECT_TRUE(C.SpeedTestCAFile.empty());
}

TEST_F(ServiceConfigTest, ReadsEverySection) {
  WriteFileBytes(Path, "; test peers\n"
                       "[Parameters]\nLocalOnly=1\n\n"
                       "[Probe]\nTargetsV4 = 10.9.0.2, 10.9.0.3,10.9.0.4\n"
                       "TargetsV6=fd09::2,fd09::3,fd09::4\n"
                       "[SpeedTest]\nUrl=https://127.0.0.1:8443/\nCAFile=/tmp/speed-ca.pem\n"
                       "[Mail]\nHost=127.0.0.1\nPort=2525\nUser=u\nKey=k\nSender=n@x\nCAFile=/tmp/ca.pem\n");
  TServiceConfig C = LoadServiceConfig(Path);
  EXPECT_TRUE(C.LocalOnly);
  EXPECT_EQ(C.TargetsV4, (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4"}));
  EXPECT_EQ(C.TargetsV6[2], "fd09::4");
  EXPECT_EQ(C.SpeedTestUrl, "https://127.0.0.1:8443/");
  EXPECT_EQ(C.SpeedTestCAFile, "/tmp/speed-ca.pem");
  EXPECT_EQ(C.MailHost, "127.0.0.1");
  EXPECT_EQ(C.MailPort, 2525);
  EXPECT_EQ(C.MailCAFile, "/tmp/ca.pem");
}

TEST_F(ServiceConfigTest, MalformedFilesFailWithPathAndLine) {
  struct Case {
    const char *Text;
    const char *Needle;
  } Cases[] = {
      {"[Parameters]\nLocalOnly=yes\n", "line 2: LocalOnly: 'yes' is not a valid integer value"},
      {"[Parameters]\nLocalOnly\n", "line 2: expected \"key=value\""},
      {"[Probe]\nTargetsV4=10.0.0.1\n", "line 2: TargetsV4: expected 3 addresses"},
      {"[Parameters\n", "line 1: a section heading"},
      {"[Mail]\nRelay=x\n", "unknown key \"Relay\" in section [Mail]"},
      // Probe targets are numeric addresses of their own family: a name or
      // a mistyped address would be probed as a target that never answers.
      {"[Probe]\nTargetsV4=localhost,10.0.0.2,10.0.0.3\n",
       "line 2: TargetsV4: 'localhost' is not a numeric IPv4 address"},
      {"[Probe]\nTargetsV4=10.0.0.1, 999.1.1.1 ,10.0.0.3\n",
       "line 2: TargetsV4: '999.1.1.1' is not a numeric IPv4 address"},
      {"; v4\n[Probe]\nTargetsV4=10.0.0.1,10.0.0.2,fd09::2\n",
       "line 3: TargetsV4: 'fd09::2' is not a numeric IPv4 address"},
      {"[Probe]\nTargetsV6=fd09::2,10.9.0.3,fd09::4\n",
       "line 2: TargetsV6: '10.9.0.3' is not a numeric IPv6 address"},
      {"[Probe]\nTargetsV6=fd09::2,fd09::3,ip6-localhost\n",
       "line 2: TargetsV6: 'ip6-localhost' is not a numeric IPv6 address"},
      {"[Mail]\nPort=0\n", "line 2: Port: 0 is not a port number (1 to 65535)"},
      {"[Mail]\nPort=65536\n", "line 2: Port: 65536 is not a port number (1 to 65535)"},
      {"[Mail]\nPort=-587\n", "line 2: Port: -587 is not a port number (1 to 65535)"},
      // The byte-order mark is not a line of its own.
      {"\xEF\xBB\xBF[Mail]\nPort=x\n", "line 2: Port: 'x' is not a valid integer value"},
  };
  for (const Case &C : Cases) {
    WriteFileBytes(Path, C.Text);
    try {
      LoadServiceConfig(Path);
      ADD_FAILURE() << "accepted: " << C.Text;
    } catch (const EConvertError &E) {
      EXPECT_NE(E.Message().find(Path), std::string::npos) << E.Message();
      EXPECT_NE(E.Message().find(C.Needle), std::string::npos) << E.Message();
    }
  }
}

TEST_F(ServiceConfigTest, ByteOrderMarkAndEveryPortNumberAreAccepted) {
  // As a Windows editor saves it: a UTF-8 byte-order mark and CR LF.
  WriteFileBytes(Path, "\xEF\xBB\xBF[Parameters]\r\nLocalOnly=1\r\n[Mail]\r\nPort=1\r\n");
  TServiceConfig C = LoadServiceConfig(Path);
  EXPECT_TRUE(C.LocalOnly);
  EXPECT_EQ(C.MailPort, 1);
  WriteFileBytes(Path, "[Mail]\nPort=65535\n");
  EXPECT_EQ(LoadServiceConfig(Path).MailPort, 65535);
}

// A file that exists but cannot be read is an error with the path and the
// system's reason, never the defaults: they would listen on every address
// and probe the public targets the administrator meant to replace.
TEST_F(ServiceConfigTest, FileThatCannotBeReadFailsWithPathAndReason) {
  struct TCase {
    const char *Name;
    std::string Path;
    bool AsNobody; // read as the unprivileged user, in a child process
    const char *Reason;
  };
  const std::string Folder = Dir.File("folder.conf");
  std::filesystem::create_directories(Folder);
  WriteFileBytes(Path, "[Parameters]\nLocalOnly=1\n");
  ASSERT_EQ(chmod(Path.c_str(), 0600), 0); // root's own
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const TCase Cases[] = {
      {"a folder", Folder, false, "Is a directory"},
      {"below a file", Path + "/x.conf", false, "Not a directory"},
      {"no permission", Path, true, "Permission denied"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.AsNobody && geteuid() != 0)
      continue; // only root can take another user's identity
    const std::string Message = RunInChild([&]() -> std::string {
      if (C.AsNobody && (setgid(65534) != 0 || setuid(65534) != 0))
        return "cannot become nobody";
      try {
        LoadServiceConfig(C.Path);
        return "read";
      } catch (const EOSError &E) {
        return E.Message();
      }
    });
    EXPECT_EQ(Message, "Cannot read the configuration file " + C.Path + ": " + C.Reason);
  }
}

// The README's configuration section names every key the file takes, each
// in the item of its section: an unknown key stops the start, so a key
// missing there is one nobody writing the file can know of.
TEST_F(ServiceConfigTest, ReadmeListsEveryKeyInItsSection) {
  const std::string Readme = ReadFileBytes(std::string(TRV_TEST_SUPPORT_DIR) + "/../../README.md");
  const size_t From = Readme.find("\n- Configuration:");
  ASSERT_NE(From, std::string::npos);
  const std::string Configuration = Readme.substr(From, Readme.find("\n- ", From + 1) - From);
  for (const TServiceConfigKey &Key : ServiceConfigKeys()) {
    SCOPED_TRACE(std::string("[") + Key.Section + "] " + Key.Key);
    const size_t Item = Configuration.find(std::string("\n  - `[") + Key.Section + "]`");
    ASSERT_NE(Item, std::string::npos) << Configuration;
    const size_t End =
        std::min(Configuration.find("\n  - ", Item + 1), Configuration.find("\n\n", Item));
    EXPECT_NE(Configuration.substr(Item, End - Item).find(std::string("`") + Key.Key + "`"),
              std::string::npos)
        << Configuration.substr(Item, End - Item);
  }
}
