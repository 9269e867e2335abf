// The 32-bit and the 64-bit build side by side: a service of one width
// answers a client of the other (this test program is the client; the
// other width's build runs the same tests the other way round), a database
// written by one width is read and extended by the other, and what each
// width writes for the same input (command documents, the rule list, every
// export) is the same bytes. Runs when the other width's build folder
// (TRV_OTHER_WIDTH_DIR) holds its TrvCore and TrvWidthSample.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/NetNs.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"

namespace {

#ifdef TRV_OTHER_CORE_PROGRAM
const char *const OtherCoreProgram = TRV_OTHER_CORE_PROGRAM;
const char *const OtherSample = TRV_OTHER_WIDTH_SAMPLE;
#else
const char *const OtherCoreProgram = nullptr;
const char *const OtherSample = nullptr;
#endif
#ifdef TRV_WIDTH_SAMPLE
const char *const OwnSample = TRV_WIDTH_SAMPLE;
#else
const char *const OwnSample = nullptr;
#endif

const char Credentials[] = "rulka:width-secret";
const int Bits = static_cast<int>(sizeof(void *) * 8);

bool Executable(const char *Path) {
  struct stat Info;
  return Path && stat(Path, &Info) == 0 && (Info.st_mode & S_IXUSR);
}

// The reason the other width cannot be tested against, or "".
std::string OtherWidthMissing(const char *Program) {
  if (!OtherCoreProgram)
    return "no other width's build folder (TRV_OTHER_WIDTH_DIR)";
  if (!Executable(Program))
    return std::string(Program) + " is not built";
  return "";
}

// A month of stored rows in January 2025: hourly probe sums, four speed
// tests a day with rates above 4 GiB/s, one outage a day.
const char MonthRows[] = R"(
WITH RECURSIVE H(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM H WHERE N < 743)
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
SELECT date('2025-01-01', '+' || (N / 24) || ' days'), N % 24, 5 + N % 7, (N * 37) % 1000 + 105,
       N % 5 * 3, (N * 13) % 301, N % 3 FROM H;
WITH RECURSIVE H(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM H WHERE N < 123)
INSERT INTO SPEED SELECT datetime('2025-01-01 00:17:03', '+' || (N * 6) || ' hours'),
       5000000000 + N * 1234567891, N * 1023 + 1, 9000000000000000000 + N, 4294967296 + N FROM H;
WITH RECURSIVE H(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM H WHERE N < 30)
INSERT INTO DOWNTIME SELECT date('2025-01-01', '+' || N || ' days'),
       printf('%02d:%02d:%02d', N % 24, (N * 7) % 60, (N * 13) % 60), N * N * 97 + 1 FROM H;
)";

// The replies that depend only on the stored month, the stored rules and
// the request: the period's summary and rows, and the rule list.
std::vector<std::string> StoredDataReplies(THttpTestClient &Client) {
  std::vector<std::string> Replies;
  const TDateTime Lo = EncodeDate(2025, 1, 1), Hi = EncodeDate(2025, 1, 31);
  for (TXMLCommand Command : {TXMLCommand::XmlGetPeriodInfo, TXMLCommand::XmlGetPeriodData}) {
    const THttpTestReply Reply = Client.Post(PeriodRequest(Command, Lo, Hi), Credentials);
    EXPECT_EQ(ReplyOutcome(Reply), "200 1 ") << XMLCommandName(Command);
    Replies.push_back(Reply.Body);
  }
  // The rows are all in the reply, not only the same in both.
  std::string Body = Replies.back();
  TCommandReader Reader(Body);
  Reader.Load();
  Reader.OpenNode("speed");
  EXPECT_EQ(Reader.ChildCount(), 124);
  const THttpTestReply Reply = Client.Post(CommandRequest(TXMLCommand::XmlGetAlerts), Credentials);
  EXPECT_EQ(ReplyOutcome(Reply), "200 1 ");
  Replies.push_back(Reply.Body);
  return Replies;
}

std::string SampleRules(const std::string &Folder) { return ReadFileBytes(Folder + "/alerts.json"); }

} // namespace

class CrossWidthTest : public TWholeServiceTest {
protected:
  void SetUp() override {
    TWholeServiceTest::SetUp();
    if (IsSkipped())
      return;
    if (std::string Why = OtherWidthMissing(OtherCoreProgram); !Why.empty())
      GTEST_SKIP() << Why;
  }
};

// One width's service stores rules and probe rows, the other's takes over
// the same database: the rows and rules are there, it adds its own, and it
// answers this width's client with the same bytes for the stored month.
// Both orders: this width first, and the other width first.
class CrossWidthDatabaseTest : public CrossWidthTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CrossWidthDatabaseTest, ReadAndExtendedByTheOtherWidth) {
  const bool OwnFirst = GetParam();
  const std::string First = OwnFirst ? CoreProgram : OtherCoreProgram;
  const std::string Second = OwnFirst ? OtherCoreProgram : CoreProgram;
  TServiceOptions Options;
  Options.Password = "width-secret";
  TServiceProcess Service(First, Options);
  Service.Exec(MonthRows);

  // The first width: this client sets the rules, probes are stored.
  Service.Start();
  THttpTestClient Client(Service.Url());
  TTempDir Samples;
  ASSERT_EQ(RunCommand({OwnSample ? OwnSample : "false", Samples.Path()}), 0);
  const std::string Rules = SampleRules(Samples.Path());
  ASSERT_EQ(ReplyOutcome(Client.Post(CommandRequest(TXMLCommand::XmlSetAlerts,
                                                    [&](TCommandWriter &W) {
                                                      W.WriteString("json", Rules);
                                                    }),
                                     Credentials)),
            "200 1 ");
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 2; }, 20)) << Service.Errors();
  const std::vector<std::string> FirstReplies = StoredDataReplies(Client);
  ASSERT_EQ(Service.Stop(), 0);
  const int64_t StoredByFirst = Service.ProbeBatchesStored();
  const std::string StoredRules =
      Service.Rows("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'", 1).at(0).at(0);
  EXPECT_EQ(StoredRules, Rules);

  // The second width on the same database.
  Service.SetProgram(Second);
  Service.Start();
  THttpTestClient SecondClient(Service.Url());
  EXPECT_EQ(StoredDataReplies(SecondClient), FirstReplies);
  ASSERT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= StoredByFirst + 2; }, 20))
      << Service.Errors();
  // It stores the rules again in the same form.
  ASSERT_EQ(ReplyOutcome(SecondClient.Post(CommandRequest(TXMLCommand::XmlSetAlerts,
                                                          [&](TCommandWriter &W) {
                                                            W.WriteString("json", StoredRules);
                                                          }),
                                           Credentials)),
            "200 1 ");
  ASSERT_EQ(Service.Stop(), 0);
  EXPECT_EQ(Service.Rows("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'", 1),
            (std::vector<std::vector<std::string>>{{Rules}}));
  EXPECT_EQ(Service.Rows("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID", 1),
            (std::vector<std::vector<std::string>>{{"Tarvole has started"},
                                                   {"Tarvole has stopped"},
                                                   {"Tarvole has started"},
                                                   {"Tarvole has stopped"}}));
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM SPEED"), 124);
  EXPECT_EQ(Service.Int("SELECT COUNT(*) FROM DOWNTIME"), 31);
  EXPECT_EQ(Service.Rows("PRAGMA integrity_check", 1),
            (std::vector<std::vector<std::string>>{{"ok"}}));
}

INSTANTIATE_TEST_SUITE_P(Widths, CrossWidthDatabaseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return std::string(Info.param ? "ThisWidthFirst" : "OtherWidthFirst");
                         });

// Each file the sample program writes is the same bytes from both widths.
TEST(CrossWidthFilesTest, DocumentsRulesAndExportsAreByteIdentical) {
  if (std::string Why = OtherWidthMissing(OtherSample); !Why.empty())
    GTEST_SKIP() << Why;
  ASSERT_TRUE(Executable(OwnSample));
  TTempDir Own, Other;
  ASSERT_EQ(RunCommand({OwnSample, Own.Path()}), 0);
  ASSERT_EQ(RunCommand({OtherSample, Other.Path()}), 0);
  std::vector<std::string> Names = {"command.xml", "alerts.json"};
  for (const char *Id : {"ping", "speed", "downtime"})
    for (const char *Ext : {"csv", "htm", "txt", "xml", "json"})
      Names.push_back(std::string(Id) + "." + Ext);
  for (const std::string &Name : Names) {
    const std::string Bytes = ReadFileBytes(Own.File(Name));
    EXPECT_FALSE(Bytes.empty()) << Name;
    EXPECT_EQ(Bytes, ReadFileBytes(Other.File(Name))) << Name << " differs from the "
                                                     << (Bits == 64 ? 32 : 64) << "-bit build's";
  }
}
