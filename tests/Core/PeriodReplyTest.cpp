// The period replies byte for byte: a month of varied rows in a real
// database, asked for over loopback HTTP, must come back exactly as the
// service has always written them (tests/Core/golden holds the month's
// XmlGetPeriodData reply as it was recorded from the DOM-built writer).
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "Common/SysUtils.h"
#include "Core/CommandServerStart.h"
#include "Core/DB.h"
#include "Core/ServiceGlobals.h"
#include "Core/Settings.h"
#include "support/HttpTestClient.h"
#include "support/TempDir.h"

namespace {

const std::string Bom = "\xEF\xBB\xBF";
const std::string GoldenDir = TRV_TEST_SUPPORT_DIR "/../Core/golden/";

std::string PeriodRequest(const char *Command, const char *Lo, const char *Hi) {
  return Bom + "<root><date-lo>" + Lo + "</date-lo><date-hi>" + Hi + "</date-hi><command>" +
         Command + "</command><status><value>0</value><message/></status></root>";
}

// Integers as the columns may hold them: zero, negatives, the ends of the
// 32-bit range and 64-bit values beyond it (which the reply carries as their
// low 32 bits, as SQLite's 32-bit read gives them).
const int64_t Numbers[] = {
    0,           1,         -1,         7,     2147483647, -2147483648, 5000000000,
    -5000000000, 123456789, 4294967295, 65536, 999999999,  -42,         1099511627781};

int64_t Number(int I) {
  return Numbers[static_cast<unsigned>(I) % (sizeof Numbers / sizeof *Numbers)];
}

// March 2024 (the month of the change to summer time in Europe): every hour
// of the month in UPTIME, a speed test every two hours at a moving second,
// two or three outages a day, and some stored texts that are not the
// column's usual form (a fraction of a second, a date without time, a time
// with milliseconds, a time that does not exist on a local clock that
// springs forward, a day that is no date).
void WriteVariedMonth() {
  TDBLock Lock(*Database);
  Database->ExecSQL("BEGIN");
  for (int Day = 1; Day <= 31; ++Day) {
    for (int Hour = 0; Hour < 24; ++Hour) {
      const int I = Day * 24 + Hour;
      if (Hour % 2 == 0) {
        std::string Stamp = Format("'2024-03-%02d %02d:%02d:%02d'", Day, Hour, I % 60, I * 7 % 60);
        if (Day == 31 && Hour == 2)
          Stamp = "'2024-03-31 02:30:00'";
        else if (Day == 15 && Hour == 12)
          Stamp = "'2024-03-15 12:00:00.500'";
        else if (Day == 20 && Hour == 0)
          Stamp = "'2024-03-20'";
        Database->ExecSQL(Format(
            "INSERT INTO SPEED VALUES (%s, %lld, %lld, %lld, %lld)", Stamp.c_str(),
            static_cast<long long>(Number(I)), static_cast<long long>(Number(I + 3) * 1000 + Hour),
            static_cast<long long>(Number(I + 5)), static_cast<long long>(12500000 + I * 37)));
      }
      const long long Count = Hour == 5 ? 0 : 358 + I % 3;
      Database->ExecSQL(
          Format("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
                 "LOST_COUNT) VALUES ('2024-03-%02d', %d, %lld, %lld, %lld, %lld, %lld)",
                 Day, Hour, Count == 0 ? 2147483647LL : static_cast<long long>(Number(I + 1)),
                 Count * (11 + I % 7), Count, static_cast<long long>(Number(I + 7)),
                 static_cast<long long>(I % 4 == 0 ? 0 : Number(I + 2) % 1000)));
    }
    const char *Started[] = {"00:00:00", "12:34:56.789", "23:59:59.999", "07:08:09"};
    for (int K = 0; K < 2 + Day % 2; ++K)
      Database->ExecSQL(
          Format("INSERT INTO DOWNTIME VALUES ('2024-03-%02d', '%s', %lld)", Day,
                 K == 0 ? Started[Day % 4] : Format("%02d:%02d:00", Day % 24, K * 7).c_str(),
                 static_cast<long long>(Number(Day + K))));
  }
  // A row whose day is no date text is still selected by the text compare
  // and answers the zero date.
  Database->ExecSQL("INSERT INTO UPTIME VALUES ('2024-03-1x', 1, 2, 3, 4, 5, 6)");
  Database->ExecSQL("COMMIT");
}

} // namespace

class PeriodReplyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  PeriodReplyTest() {
    Settings->SetPassword("secret");
    Server = StartCommandServer(Port);
    Client = std::make_unique<THttpTestClient>(Format("http://127.0.0.1:%u", unsigned(Port)));
    WriteVariedMonth();
  }
  ~PeriodReplyTest() override { Server.reset(); }

  // Body must equal the recorded reply in the golden file Name; a mismatch
  // shows the first difference with some context rather than two long texts.
  static void ExpectRecorded(const std::string &Body, const std::string &Name) {
    const std::string Golden = ReadFileBytes(GoldenDir + Name);
    ASSERT_FALSE(Golden.empty()) << Name;
    EXPECT_EQ(Body.size(), Golden.size()) << Name;
    size_t At = 0;
    while (At < Body.size() && At < Golden.size() && Body[At] == Golden[At])
      ++At;
    const size_t From = At > 60 ? At - 60 : 0;
    EXPECT_EQ(At, Golden.size()) << Name << ": first difference at byte " << At << ": got \""
                                 << Body.substr(From, 160) << "\", recorded \""
                                 << Golden.substr(From, 160) << "\"";
  }

  std::string Command(const std::string &Document) {
    THttpTestReply R = Client->Post(Document, "rulka:secret");
    EXPECT_EQ(R.Status, 200) << R.Error << R.Body;
    return R.Body;
  }

  TServiceGlobals Globals;
  uint16_t Port = 0;
  std::unique_ptr<THttpCommandServer> Server;
  std::unique_ptr<THttpTestClient> Client;
};

TEST_F(PeriodReplyTest, MonthOfRowsIsAnsweredByteForByteAsRecorded) {
  ExpectRecorded(Command(PeriodRequest("XmlGetPeriodData", "2024-03-01", "2024-03-31")),
                 "month-period-data.xml");
}

TEST_F(PeriodReplyTest, SummaryOfTheMonthIsAnsweredByteForByteAsRecorded) {
  EXPECT_EQ(Command(PeriodRequest("XmlGetPeriodInfo", "2024-03-01", "2024-03-31")),
            Bom + "<root><speed><avg-in>1035923063.90591</avg-in><avg-out>159342592832903</avg-out>"
                  "<max-in>156386916414.129</max-in><max-out>12514615</max-out>"
                  "<min-ts>2024-03-01T00:24:48</min-ts><max-ts>2024-03-31T22:46:22</max-ts></speed>"
                  "<ping><ping>13.9873949579832</ping><loss>0.374632941074202</loss>"
                  "<jitter>228363597.995798</jitter><min-day>2024-03-01</min-day>"
                  "<max-day>2024-03-31</max-day></ping><downtime><duration>789056505</duration>"
                  "</downtime><command>XmlGetPeriodInfo</command><status><value>1</value>"
                  "<message/></status></root>");
}

// A month is answered while a write holds the database (a probe batch, a
// reset): the reply waits for neither, and shows the rows as the last
// commit left them.
TEST_F(PeriodReplyTest, MonthIsAnsweredBesideAWriteAsTheLastCommitLeftIt) {
  std::future<std::string> Reply;
  {
    TDBLock Lock(*Database);
    Database->ExecSQL("BEGIN IMMEDIATE");
    Database->ExecSQL("DELETE FROM UPTIME");
    Reply = std::async(std::launch::async, [this] {
      return Command(PeriodRequest("XmlGetPeriodData", "2024-03-01", "2024-03-31"));
    });
    EXPECT_EQ(Reply.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the reply waited for the writer";
    Database->ExecSQL("ROLLBACK");
  }
  ExpectRecorded(Reply.get(), "month-period-data.xml");
}

// A query that fails keeps the lists read before it and ends the reply with
// the error, as it always has.
TEST_F(PeriodReplyTest, FailedQueryAnswersTheListsBeforeItByteForByte) {
  {
    TDBLock Lock(*Database);
    Database->ExecSQL("DROP TABLE DOWNTIME");
  }
  ExpectRecorded(Command(PeriodRequest("XmlGetPeriodData", "2024-03-14", "2024-03-15")),
                 "failed-period-data.xml");
}
