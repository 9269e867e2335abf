/*
 * TCommonLogItem stamps its MessageTime from the clock that SetNowFunction installs; the test pins
 * that clock to a fixed moment.
 */
#include "Common/Logger.h"

#include <gtest/gtest.h>

namespace {

class LoggerTest : public ::testing::Test {
protected:
  // Passing nullptr restores the default clock, so the fixed time does not leak into other tests.
  void TearDown() override { SetNowFunction(nullptr); }
};

TEST_F(LoggerTest, ItemTakesTheCurrentTime) {
  SetNowFunction([] { return EncodeDateTime(2031, 7, 8, 9, 10, 11); });
  TCommonLogItem Item("Service started", 2);
  EXPECT_EQ(Item.MessageText, "Service started");
  EXPECT_EQ(Item.MessageType, 2);
  EXPECT_EQ(DateTimeToSQL(Item.MessageTime), "2031-07-08 09:10:11");
}

} // namespace
