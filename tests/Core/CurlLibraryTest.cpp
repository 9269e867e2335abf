// libcurl loaded where a transfer runs: a library that cannot be loaded
// fails with a text naming it and the reason, and the whole service never
// maps libcurl or the libraries it links, neither before nor after a mail
// or a speed test, whose outcome still comes back to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/SysUtils.h"
#include "Core/CurlLibrary.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ServiceProcess.h"
#include "support/SpeedPeer.h"

using ::testing::HasSubstr;

struct TUnloadableCase {
  const char *Name;
  const char *Library;
  const char *Text; // a part of the error's text
};

void PrintTo(const TUnloadableCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class CurlLibraryLoadTest : public ::testing::TestWithParam<TUnloadableCase> {};

TEST_P(CurlLibraryLoadTest, FailsWithTheLibraryAndTheReason) {
  const TUnloadableCase &Case = GetParam();
  try {
    LoadCurlLibrary(Case.Library);
    FAIL() << "loaded";
  } catch (const Exception &E) {
    EXPECT_THAT(E.Message(), HasSubstr(Case.Library));
    EXPECT_THAT(E.Message(), HasSubstr(Case.Text));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CurlLibraryLoadTest,
                         ::testing::Values(TUnloadableCase{"Missing", "libcurl-absent.so.4",
                                                           "Cannot load the HTTP client library"},
                                           // A library that loads but is not libcurl.
                                           TUnloadableCase{"NotCurl", "libz.so.1",
                                                           "has no function curl_global_init"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(CurlLibraryTest, TheBuiltInNameLoadsAndWorks) {
  const TCurlLibrary &Lib = Curl();
  EXPECT_STREQ(Lib.EasyStrerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  CURL *Handle = Lib.EasyInit();
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Lib.EasySetopt(Handle, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  Lib.EasyCleanup(Handle);
}

// ---------------------------------------------------------------------------
// The whole service

namespace {

const char Credentials[] = "rulka:curl-secret";

// Whether process Pid has mapped a file whose name begins with Soname (the
// file on disk carries the full version: libcurl-gnutls.so.4.8.0).
bool Maps(pid_t Pid, const std::string &Soname) {
  std::ifstream In(Format("/proc/%d/maps", static_cast<int>(Pid)));
  for (std::string Line; std::getline(In, Line);)
    if (Line.find("/" + Soname) != std::string::npos)
      return true;
  return false;
}

// libcurl and the libraries that only it brings into the service: OpenSSL's
// (by libssh2), SSH, Kerberos, LDAP, RTMP.
void ExpectNoCurlTree(pid_t Pid, const char *When) {
  for (const char *Library :
       {CurlLibraryName, "libcrypto.so", "libssh2.so", "libkrb5.so", "libldap", "librtmp.so"})
    EXPECT_FALSE(Maps(Pid, Library)) << Library << " is mapped " << When;
}

} // namespace

class CurlLibraryServiceTest : public TWholeServiceTest {};

TEST_F(CurlLibraryServiceTest, TheServiceMapsNoLibcurlBeforeOrAfterAMail) {
  TServiceOptions O;
  O.Password = "curl-secret";
  // The relay's port is closed: the attempt fails in libcurl.
  O.Mail = "Host=127.0.0.1\nPort=9\nSender=noreply@tarvole.test\n";
  TServiceProcess Service(CoreProgram, O);
  Service.Start();
  ExpectNoCurlTree(Service.Pid(), "before any mail");

  THttpTestClient Client(Service.Url());
  TAlertItem Rule;
  Rule.SetAlertType(atPingTime);
  Rule.SendMail().SetEnabled(true);
  Rule.SendMail().SetTarget("ops@example.test");
  nlohmann::ordered_json Json = nlohmann::ordered_json::object();
  Rule.WriteFields(Json);
  EXPECT_EQ(ReplyOutcome(Client.Post(
                CommandRequest(TXMLCommand::XmlTestAlert,
                               [&](TCommandWriter &W) { W.WriteString("json", Json.dump()); }),
                Credentials)),
            "200 1 ");

  // libcurl's own error text comes back from where the attempt ran.
  const std::string Failed =
      "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Sending e-mail failed%'";
  ASSERT_TRUE(PollUntil([&] { return !Service.Rows(Failed, 1).empty(); }, 20));
  EXPECT_THAT(Service.Rows(Failed, 1)[0][0], HasSubstr("Couldn't connect to server"));
  ExpectNoCurlTree(Service.Pid(), "after the mail");
  EXPECT_EQ(Service.Stop(), 0);
}

TEST_F(CurlLibraryServiceTest, TheServiceMapsNoLibcurlAfterASpeedTest) {
  // The service runs in the client namespace of a speed-test peer and
  // probes the peer; the first tick asks for a test. At 1 Gbit/s the
  // largest transfer lasts some 4 s, so that each direction has whole
  // seconds to measure, and the test ends in about half a minute.
  TSpeedPeerNet Net;
  Net.StartPeer();
  Net.LimitUpload(1000);
  Net.LimitDownload(1000);
  TServiceOptions O;
  Net.ServeService(O);
  TServiceProcess Service(CoreProgram, O);
  Service.Start();

  // The measured figures come back and are stored.
  ASSERT_TRUE(PollUntil([&] { return Service.Int("SELECT COUNT(*) FROM SPEED") >= 1; }, 120))
      << Service.Errors() << ::testing::PrintToString(Net.Requests());
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM SPEED WHERE MAX_IN > 0 AND AVG_IN > 0 AND "
                        "MAX_OUT > 0 AND AVG_OUT > 0"),
            1);
  ExpectNoCurlTree(Service.Pid(), "after the speed test");
  EXPECT_EQ(Service.Stop(), 0);
}
