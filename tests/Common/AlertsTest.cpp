/*
 * Tests how TAlertItem writes and reads its JSON fields, how it describes itself as text, and how
 * TSpeedAlert turns a speed into bytes. The fixture writes an item into an ordered JSON object, so
 * a test compares member order and values as one string. It reads text through ParseJsonFirstWins
 * and returns any EConvertError as its message. Reading cases are built from the shared Guid and
 * Actions fragments, so each case differs only in the members it exercises.
 */
#include "Common/Alerts.h"

#include <gtest/gtest.h>

namespace {

class AlertsTest : public ::testing::Test {
protected:
  // ordered_json keeps members in the order WriteFields adds them, so the dumped text checks their
  // order as well as their values.
  static std::string Write(const TAlertItem &Item) {
    nlohmann::ordered_json Json = nlohmann::ordered_json::object();
    Item.WriteFields(Json);
    return Json.dump();
  }
  // Built from the item's own GUID, so an expected text can hold whatever GUID a new item was
  // given.
  static std::string GuidMember(const TAlertItem &Item) {
    return "\"guid\":\"" + GUIDToString(Item.Guid()) + "\"";
  }
  // Reads Text into a new rule; the error message, or "" when it was read.
  static std::string ReadError(const std::string &Text, TAlertItem *Into = nullptr) {
    // Takes the read when no Into is given, for cases that only check the error.
    TAlertItem Local;
    // A throw leaves *Into with whatever fields were read before it.
    try {
      (Into ? *Into : Local).ReadFields(ParseJsonFirstWins(Text));
      return std::string();
    } catch (const EConvertError &E) {
      return E.Message();
    }
  }
  // Valid members for both actions, appended after the condition members to complete a rule.
  static constexpr const char *Actions =
      R"("sendmail":{"enabled":true,"target":"a@b.c"},"execute":{"enabled":false,"filename":"x"})";
  // The braced, upper-case form that GUIDToString gives back.
  static constexpr const char *Guid = R"("guid":"{01234567-89AB-CDEF-0123-456789ABCDEF}")";
};

// A new rule is type 0 with zero speed and count, and both actions are disabled with empty texts.
TEST_F(AlertsTest, NewRuleIsWrittenEmpty) {
  TAlertItem Item;
  EXPECT_EQ(Write(Item), "{" + GuidMember(Item) +
                             R"(,"type":0,"speed":0,"count":0,)"
                             R"("sendmail":{"enabled":false,"target":""},)"
                             R"("execute":{"enabled":false,"filename":""}})");
}

// Each type writes only its own condition members: 0 writes the upload speed (its count was never
// set, so 0), 1 the download pair, 2 the ping pair, 3 only downtime, and 5 none. The item is
// reused, so the other conditions stay set but are not written.
TEST_F(AlertsTest, MembersFollowTheType) {
  TAlertItem Item;
  Item.Upload().SetSpeed(1);
  Item.Download().SetSpeed(2);
  Item.Download().SetCount(3);
  Item.PingTime().SetPingTime(4);
  Item.PingTime().SetCount(5);
  Item.Downtime().SetDowntime(6);
  struct Case {
    uint8_t Type;
    const char *Members;
  } Cases[] = {
      {0, R"("type":0,"speed":1,"count":0,)"},
      {1, R"("type":1,"speed":2,"count":3,)"},
      {2, R"("type":2,"pingtime":4,"count":5,)"},
      {3, R"("type":3,"downtime":6,)"},
      {5, R"("type":5,)"},
  };
  for (const Case &C : Cases) {
    Item.SetAlertType(static_cast<TAlertType>(C.Type));
    EXPECT_EQ(Write(Item), "{" + GuidMember(Item) + "," + C.Members +
                               R"("sendmail":{"enabled":false,"target":""},)"
                               R"("execute":{"enabled":false,"filename":""}})");
  }
}

// "tests" is plural only for counts other than 1 that are above zero; 0 and -5 take "test". A
// speed of -1 prints as 4294967295, so it is shown unsigned. Downtime ignores the count.
TEST_F(AlertsTest, Descriptions) {
  struct Case {
    TAlertType Type;
    int32_t Value, Count;
    const char *Expected;
  } Cases[] = {
      {atDownload, 50, 3, "Download speed drops below 50 Mbit in 3 tests"},
      {atDownload, 50, 1, "Download speed drops below 50 Mbit in 1 test"},
      {atUpload, 10, 0, "Upload speed drops below 10 Mbit in 0 test"},
      {atUpload, -1, 2, "Upload speed drops below 4294967295 Mbit in 2 tests"},
      {atPingTime, 200, 2, "Ping time is above 200 ms in 2 tests"},
      {atPingTime, 200, -5, "Ping time is above 200 ms in -5 test"},
      {atDowntime, 120, 0, "Downtime is more than 120 seconds"},
  };
  for (const Case &C : Cases) {
    TAlertItem Item;
    Item.SetAlertType(C.Type);
    Item.Upload().SetSpeed(C.Value);
    Item.Upload().SetCount(C.Count);
    Item.Download().SetSpeed(C.Value);
    Item.Download().SetCount(C.Count);
    Item.PingTime().SetPingTime(C.Value);
    Item.PingTime().SetCount(C.Count);
    Item.Downtime().SetDowntime(C.Value);
    EXPECT_EQ(Item.ToString(), C.Expected);
  }
}

// Only the ping condition goes out, so the upload speed of 9 reads back as 0. Quotes and non-ASCII
// text in the file name survive the trip, and writing Back gives the same text again.
TEST_F(AlertsTest, WriteAndReadBackKeepsTheRule) {
  TAlertItem Item;
  Item.SetAlertType(atPingTime);
  Item.PingTime().SetPingTime(250);
  Item.PingTime().SetCount(4);
  Item.Upload().SetSpeed(9); // not written: another type's condition
  Item.SendMail().SetEnabled(true);
  Item.SendMail().SetTarget("ops@example.org");
  Item.Execute().SetEnabled(true);
  Item.Execute().SetFileName("/usr/local/bin/alert \"ping\" ünïcode");

  TAlertItem Back;
  ASSERT_EQ(ReadError(Write(Item), &Back), "");
  EXPECT_EQ(Back.Guid(), Item.Guid());
  EXPECT_EQ(Back.AlertType(), atPingTime);
  EXPECT_EQ(Back.PingTime().PingTime(), 250);
  EXPECT_EQ(Back.PingTime().Count(), 4);
  EXPECT_EQ(Back.Upload().Speed(), 0);
  EXPECT_EQ(Back.Download().Speed(), 0);
  EXPECT_EQ(Back.Downtime().Downtime(), 0);
  EXPECT_TRUE(Back.SendMail().Enabled());
  EXPECT_EQ(Back.SendMail().Target(), "ops@example.org");
  EXPECT_TRUE(Back.Execute().Enabled());
  EXPECT_EQ(Back.Execute().FileName(), Item.Execute().FileName());
  EXPECT_EQ(Write(Back), Write(Item));
}

// Counts must be 32-bit integers written without a fraction or exponent; 3e0 fails even though it
// is whole. Nested members are named by path, as in "sendmail.enabled". A GUID without braces is
// refused.
TEST_F(AlertsTest, ReadingFailures) {
  const std::string Head = std::string("{") + Guid + ",";
  const std::string Tail = std::string(",") + Actions + "}";
  struct Case {
    std::string Text;
    const char *Error;
  } Cases[] = {
      {Head + R"("type":2,"pingtime":100)" + Tail, "JSON member \"count\" is missing"},
      {Head + R"("type":2,"pingtime":100,"count":"3")" + Tail,
       "JSON member \"count\" is not a number"},
      {Head + R"("type":2,"pingtime":100,"count":3.5)" + Tail,
       "'3.5' is not a valid integer value"},
      {Head + R"("type":2,"pingtime":100,"count":3e0)" + Tail,
       "'3e0' is not a valid integer value"},
      {Head + R"("type":0,"speed":2147483648,"count":1)" + Tail,
       "'2147483648' is not a valid integer value"},
      {Head + R"("type":0,"speed":-2147483649,"count":1)" + Tail,
       "'-2147483649' is not a valid integer value"},
      {Head + R"("type":1e400)" + Tail, "'1e400' is not a valid integer value"},
      {Head + R"("type":true)" + Tail, "JSON member \"type\" is not a number"},
      {std::string("{") + Guid + "}", "JSON member \"type\" is missing"},
      {Head + R"("type":3,"downtime":60,"sendmail":{"enabled":1,"target":""},)"
              R"("execute":{"enabled":false,"filename":""}})",
       "JSON member \"sendmail.enabled\" is not a boolean"},
      {Head + R"("type":3,"downtime":60,"sendmail":{"enabled":true,"target":""}})",
       "JSON member \"execute\" is missing"},
      {Head + R"("type":3,"downtime":60,"sendmail":[],)" + Actions + "}",
       "JSON member \"sendmail\" is not an object"},
      {R"({"guid":"01234567-89AB-CDEF-0123-456789ABCDEF","type":3,"downtime":1,)" +
           std::string(Actions) + "}",
       "'01234567-89AB-CDEF-0123-456789ABCDEF' is not a valid GUID value"},
  };
  // The case's text is printed on failure to tell the cases apart.
  for (const Case &C : Cases)
    EXPECT_EQ(ReadError(C.Text), C.Error) << C.Text;
}

// Reading stops at the first failure, but the GUID, type 1 and speed 40 read before it stay in the
// item.
TEST_F(AlertsTest, ReadingKeepsWhatCameBeforeAFailure) {
  TAlertItem Item;
  std::string Text = std::string("{") + Guid + R"(,"type":1,"speed":40})";
  EXPECT_EQ(ReadError(Text, &Item), "JSON member \"count\" is missing");
  EXPECT_EQ(GUIDToString(Item.Guid()), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(Item.AlertType(), atDownload);
  EXPECT_EQ(Item.Download().Speed(), 40);
}

// Only the type's low byte is kept: 256 gives 0, 259 gives 3, and -1 gives 255. Type 5 reads and
// writes with no condition members, but ToString throws EAssertionFailed for it.
TEST_F(AlertsTest, TypeKeepsItsLowByte) {
  struct Case {
    const char *Type;
    int Expected;
  } Cases[] = {{"5", 5}, {"256", 0}, {"259", 3}, {"-1", 255}};
  for (const Case &C : Cases) {
    TAlertItem Item;
    // No condition member: a type outside the four reads none; 256 and 259
    // need theirs.
    std::string Conditions = R"("speed":7,"count":2,"downtime":9,)";
    std::string Text =
        std::string("{") + Guid + ",\"type\":" + C.Type + "," + Conditions + Actions + "}";
    ASSERT_EQ(ReadError(Text, &Item), "") << C.Type;
    EXPECT_EQ(static_cast<int>(Item.AlertType()), C.Expected);
  }
  TAlertItem Item;
  std::string Text = std::string("{") + Guid + R"(,"type":5,)" + Actions + "}";
  ASSERT_EQ(ReadError(Text, &Item), "");
  EXPECT_EQ(Item.AlertType(), 5);
  EXPECT_EQ(Write(Item), std::string("{") + Guid + R"(,"type":5,)" + Actions + "}");
  try {
    Item.ToString();
    ADD_FAILURE() << "an unknown type has no description";
  } catch (const EAssertionFailed &E) {
    EXPECT_EQ(E.Message(), "Assertion failure (Common.Alerts, line 174)");
  }
}

// The first of duplicate members counts, so the type is 3 and the downtime is 60, not "x".
// "Downtime" differs in case and is ignored, as are unknown members, even with numbers outside the
// double range.
TEST_F(AlertsTest, FirstDuplicateMemberCountsAndOthersAreIgnored) {
  TAlertItem Item;
  std::string Text = std::string("{") + Guid +
                     R"(,"type":3,"type":0,"Downtime":5,"downtime":60,"downtime":"x",)"
                     R"("extra":[1.5,{"a":null}],"huge":1e400,"speed":-2E+999,)" +
                     Actions + "}";
  ASSERT_EQ(ReadError(Text, &Item), "");
  EXPECT_EQ(Item.AlertType(), atDowntime);
  EXPECT_EQ(Item.Downtime().Downtime(), 60);
}

// Hex digits are read in lower case, and GUIDToString writes them in upper case.
TEST_F(AlertsTest, GuidInLowerCaseReadsBack) {
  TAlertItem Item;
  std::string Text = R"({"guid":"{abcdef01-2345-6789-abcd-ef0123456789}","type":3,"downtime":1,)" +
                     std::string(Actions) + "}";
  ASSERT_EQ(ReadError(Text, &Item), "");
  EXPECT_EQ(GUIDToString(Item.Guid()), "{ABCDEF01-2345-6789-ABCD-EF0123456789}");
}

// SpeedInBytes is Mbit times 125000 (10^6 / 8), for example 2148 × 125000 = 268500000. It
// saturates: 17180 gives 2147500000, which is above INT32_MAX and so returns INT32_MAX, and -17180
// returns INT32_MIN.
TEST_F(AlertsTest, SpeedInBytes) {
  struct Case {
    int32_t Speed, Bytes;
  } Cases[] = {
      {1, 125000},
      {2148, 268500000},
      {10000, 1250000000},
      {0, 0},
      {17179, 2147375000},
      {17180, INT32_MAX}, // beyond 32 bits: the largest value, not a wrapped one
      {INT32_MAX, INT32_MAX},
      {-17180, INT32_MIN},
  };
  for (const Case &C : Cases) {
    TSpeedAlert Alert;
    Alert.SetSpeed(C.Speed);
    EXPECT_EQ(Alert.SpeedInBytes(), C.Bytes) << C.Speed;
  }
}

} // namespace
