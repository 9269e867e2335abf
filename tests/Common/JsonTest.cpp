/*
 * Tests of the JSON helpers. ParseJsonFirstWins turns a text into a TJsonValue tree that keeps
 * each number's text and, when a member name repeats, only the first value. Its member accessors
 * raise EConvertError with messages that name the failing member. JsonAsciiText writes an
 * nlohmann::ordered_json as compact text with only the characters outside printable ASCII escaped.
 * Each test parses a literal and checks kinds, texts, order and the exact error messages.
 */
#include "Common/Json.h"

#include "Common/SysUtils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

class JsonTest : public ::testing::Test {};

// "a" appears twice and "x" twice inside "b": each keeps its first value and its first position.
// "A" is a third, separate member because names are compared case-sensitively.
TEST_F(JsonTest, ObjectKeepsTheFirstOfDuplicateMembers) {
  TJsonValue Root = ParseJsonFirstWins(R"({"a":1,"b":{"x":true,"x":false},"a":2,"A":3})");
  ASSERT_TRUE(Root.IsObject());
  ASSERT_EQ(Root.Members().size(), 3u);
  EXPECT_EQ(Root.Members()[0].first, "a");
  EXPECT_EQ(Root.Members()[1].first, "b");
  EXPECT_EQ(Root.Members()[2].first, "A");
  EXPECT_EQ(Root.IntegerMember("a"), 1);
  EXPECT_EQ(Root.IntegerMember("A"), 3);
  EXPECT_TRUE(Root.ObjectMember("b").BooleanMember("x"));
  // An absent member gives nullptr from Find rather than an exception, unlike the typed accessors.
  EXPECT_EQ(Root.Find("c"), nullptr);
}

TEST_F(JsonTest, ValuesKeepTheirKindAndText) {
  TJsonValue Root = ParseJsonFirstWins(
      R"([null, false, -0, 3e0, 2.50, 123456789012345678901234, "t\u00e9\n", [], {}])");
  ASSERT_TRUE(Root.IsArray());
  const std::vector<TJsonValue> &I = Root.Items();
  ASSERT_EQ(I.size(), 9u);
  EXPECT_EQ(I[0].Kind(), TJsonValue::jkNull);
  EXPECT_EQ(I[1].Kind(), TJsonValue::jkBoolean);
  EXPECT_FALSE(I[1].AsBoolean());
  // The number texts come back as written ("3e0" and "2.50" are not normalised), except that "-0"
  // reads back as "0".
  const char *Numbers[] = {"0", "3e0", "2.50", "123456789012345678901234"};
  for (int N = 0; N < 4; ++N) {
    EXPECT_EQ(I[2 + N].Kind(), TJsonValue::jkNumber);
    EXPECT_EQ(I[2 + N].Text(), Numbers[N]);
  }
  EXPECT_EQ(I[6].Kind(), TJsonValue::jkString);
  EXPECT_EQ(I[6].Text(), "t\xc3\xa9\n");
  EXPECT_TRUE(I[7].IsArray());
  EXPECT_TRUE(I[8].IsObject());
}

// JSON sets no range on numbers; the tree keeps their texts, so one beyond
// what a double holds is a number like any other, wherever it stands.
TEST_F(JsonTest, NumbersBeyondTheDoubleRangeKeepTheirText) {
  TJsonValue Root =
      ParseJsonFirstWins(R"({"big":1e400,"s":"1e400 \" 2e999","n":[-1.5E+999,7,1e-400,2],"k":3})");
  ASSERT_TRUE(Root.IsObject());
  // 1e400 exceeds a double's range, yet it loads and keeps its text; Find returns a pointer here
  // because the member exists.
  EXPECT_EQ(Root.Find("big")->Text(), "1e400");
  // The same texts inside a string stay part of the string, including the escaped quote.
  EXPECT_EQ(Root.StringMember("s"), "1e400 \" 2e999");
  const std::vector<TJsonValue> &N = Root.Find("n")->Items();
  ASSERT_EQ(N.size(), 4u);
  EXPECT_EQ(N[0].Text(), "-1.5E+999");
  EXPECT_EQ(N[1].Text(), "7");
  EXPECT_EQ(N[2].Text(), "1e-400");
  EXPECT_EQ(N[3].Text(), "2");
  EXPECT_EQ(Root.IntegerMember("k"), 3);
  // A bare number is a whole document too.
  EXPECT_EQ(ParseJsonFirstWins("1e400").Text(), "1e400");
  // Asking for the out-of-range number as an integer fails with a conversion message that quotes
  // the number's text.
  try {
    Root.IntegerMember("big");
    ADD_FAILURE();
  } catch (const EConvertError &E) {
    EXPECT_EQ(E.Message(), "'1e400' is not a valid integer value");
  }
}

// Below 32 and above 127 escaped, everything else as it is; bytes that are
// not UTF-8 become U+FFFD.
TEST_F(JsonTest, AsciiTextEscapesBelow32AndAbove127Only) {
  // Value is the raw byte string and Json is the exact text JsonAsciiText must produce for it.
  struct TCase {
    std::string Value, Json;
  } Cases[] = {
      {"plain ~ text", R"("plain ~ text")"},
      {"\x7F", "\"\x7F\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\x01\x1F\t\r\n", R"("\u0001\u001f\t\r\n")"},
      {"\xC2\x80\xC3\xAB\xE2\x82\xAC\xEF\xBF\xBF", R"("\u0080\u00eb\u20ac\uffff")"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", R"("\ud83d\ude00\udbff\udfff")"},
      {"a\xFFz", R"("a\ufffdz")"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(JsonAsciiText(nlohmann::ordered_json(C.Value)), C.Json) << C.Value;
  // Object keys follow the same rule as values: 0x7F in the key stays raw, while the two-byte
  // character in the array is escaped. The output holds no spaces.
  nlohmann::ordered_json Object = {{"k\x7F", {1, "\xC3\xAB"}}};
  EXPECT_EQ(JsonAsciiText(Object), "{\"k\x7F\":[1,\"\\u00eb\"]}");
}

// Only plain integer texts within the signed 32-bit range are accepted. "3.0" and "3E2" are
// refused even though their values are whole, and 2147483648 is one past INT32_MAX.
TEST_F(JsonTest, IntegerMembersAcceptOnly32BitIntegers) {
  struct Case {
    const char *Number;
    const char *Error; // "" when it reads
    int Value;
  } Cases[] = {
      {"0", "", 0},
      {"-2147483648", "", INT32_MIN},
      {"2147483647", "", INT32_MAX},
      {"2147483648", "'2147483648' is not a valid integer value", 0},
      {"3.0", "'3.0' is not a valid integer value", 0},
      {"3E2", "'3E2' is not a valid integer value", 0},
      {"99999999999999999999", "'99999999999999999999' is not a valid integer value", 0},
  };
  for (const Case &C : Cases) {
    // Each number is wrapped as the member "n" of an object. If a case that should fail reads
    // instead, the EXPECT_STREQ on its non-empty Error reports it.
    TJsonValue Root = ParseJsonFirstWins(std::string("{\"n\":") + C.Number + "}");
    try {
      EXPECT_EQ(Root.IntegerMember("n"), C.Value) << C.Number;
      EXPECT_STREQ(C.Error, "") << C.Number;
    } catch (const EConvertError &E) {
      EXPECT_EQ(E.Message(), C.Error);
    }
  }
}

// The message path joins the names of the enclosing objects with dots. The array at the top adds
// nothing to it, so "v" inside outer.inner reads as "outer.inner.v". The value "1" is a string,
// hence "is not a number".
TEST_F(JsonTest, MemberErrorsNameTheMemberAndItsObjects) {
  TJsonValue Root = ParseJsonFirstWins(R"([{"outer":{"inner":{"v":"1"}}}])");
  const TJsonValue &Inner = Root.Items()[0].ObjectMember("outer").ObjectMember("inner");
  try {
    Inner.IntegerMember("v");
    ADD_FAILURE();
  } catch (const EConvertError &E) {
    EXPECT_EQ(E.Message(), "JSON member \"outer.inner.v\" is not a number");
  }
  try {
    Inner.StringMember("w");
    ADD_FAILURE();
  } catch (const EConvertError &E) {
    EXPECT_EQ(E.Message(), "JSON member \"outer.inner.w\" is missing");
  }
  // A member of something that is not an object is missing.
  EXPECT_THROW(Root.StringMember("x"), EConvertError);
}

TEST_F(JsonTest, BrokenTextsFail) {
  // The texts cover an empty text, an unclosed object, a trailing comma, two values, single-quoted
  // names, a byte that is not UTF-8, numbers followed by junk, a leading zero, two numbers in an
  // array, and 300 unclosed arrays.
  const std::string Deep(300, '[');
  const char *Texts[] = {"",         "{",        "{\"a\":1,}", "[1] [2]",       "{'a':1}",
                         "\"\xff\"", "[1e400x]", "[01e400]",   "[1e400 1e400]", Deep.c_str()};
  for (const char *Text : Texts) {
    try {
      ParseJsonFirstWins(Text);
      ADD_FAILURE() << Text;
    } catch (const EConvertError &E) {
      // rfind from position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(E.Message().rfind("Invalid JSON text: ", 0), 0u) << E.Message();
    }
  }
  // 256 nested arrays parse, while one more level is refused, so the depth limit lies exactly
  // between the two.
  std::string Nested = std::string(256, '[') + std::string(256, ']');
  EXPECT_NO_THROW(ParseJsonFirstWins(Nested));
  EXPECT_THROW(ParseJsonFirstWins("[" + Nested + "]"), EConvertError);
}

} // namespace
