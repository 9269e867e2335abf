#include "Core/ServiceConfig.h"

#include <gtest/gtest.h>

#include "Common/SysUtils.h"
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
