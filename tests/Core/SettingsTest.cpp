/*
 * Tests how TSettings reads and writes its values in the database's CONFIG table, and how applying
 * them starts or stops the uptime monitor. The fixture member G sets up the globals Database,
 * Settings and UptimeMonitor for each test. A test can seed CONFIG rows directly through Put, then
 * call LoadCommonParams and read the results. SaveCommonParams followed by LoadCommonParams on a
 * separate TSettings checks the round trip. ApplyCommonParams is checked while the caller holds
 * the settings lock.
 */
#include "Core/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Core/DB.h"
#include "Core/ServiceConfig.h"
#include "Core/ServiceGlobals.h"
#include "Core/Uptime.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The monitor probes only loopback here.
    ServiceConfig.TargetsV4 = {"127.0.0.1"};
    ServiceConfig.TargetsV6 = {"::1"};
  }
  void TearDown() override { ServiceConfig = DefaultServiceConfig(); }

  void Put(const char *Key, const char *SQLValue) {
    TDBLock Guard(*Database);
    // SQLValue is inserted as raw SQL, so "NULL" stores SQL NULL and numbers go in unquoted. OR
    // REPLACE lets a key be put again.
    Database->ExecSQL(std::string("INSERT OR REPLACE INTO CONFIG VALUES ('") + Key + "', " +
                      SQLValue + ")");
  }

  TServiceGlobals G;
};

} // namespace

TEST_F(SettingsTest, EmptyTableAndNullValuesGiveTheDefaults) {
  // A NULL value must give the same default as a missing row.
  Put("speed.interval", "NULL");
  Settings->LoadCommonParams();
  EXPECT_EQ(Settings->Password(), "");
  EXPECT_TRUE(Settings->SpeedEnabled());
  EXPECT_EQ(Settings->SpeedInterval(), 30);
  EXPECT_TRUE(Settings->UptimeEnabled());
  EXPECT_EQ(Settings->PingInterval(), 10);
}

TEST_F(SettingsTest, SavedValuesLoadBackUnchanged) {
  struct Case {
    const char *Password;
    bool Speed, Uptime;
    int Ping, Interval;
  } Cases[] = {{"secret", false, true, 60, 120}, {"007", true, false, 10, 5}, {"", true, true, 15, 30}};
  for (const Case &C : Cases) {
    Settings->SetPassword(C.Password);
    Settings->SetSpeedEnabled(C.Speed);
    Settings->SetUptimeEnabled(C.Uptime);
    Settings->SetPingInterval(C.Ping);
    Settings->SetSpeedInterval(C.Interval);
    Settings->SaveCommonParams();
    // A fresh TSettings proves the values come back from the database, not from memory.
    TSettings Loaded;
    Loaded.LoadCommonParams();
    EXPECT_EQ(Loaded.Password(), C.Password);
    EXPECT_EQ(Loaded.SpeedEnabled(), C.Speed);
    EXPECT_EQ(Loaded.UptimeEnabled(), C.Uptime);
    EXPECT_EQ(Loaded.PingInterval(), C.Ping);
    EXPECT_EQ(Loaded.SpeedInterval(), C.Interval);
  }
  // The last case saved an empty password, which is stored as SQL NULL rather than as an empty
  // string.
  EXPECT_EQ(G.Scalar("SELECT PARAM_VALUE IS NULL FROM CONFIG WHERE PARAM_NAME = 'access.password'"),
            "1");
}

TEST_F(SettingsTest, IntervalsOutOfRangeAreKeptWithinIt) {
  struct Case {
    const char *Ping, *Speed;
    int WantPing, WantSpeed;
  } Cases[] = {{"0", "0", 1, 1},
               {"-5", "-1", 1, 1},
               {"2147483647", "2147483647", TSettings::MaxPingInterval, TSettings::MaxSpeedInterval},
               {"10", "30", 10, 30}};
  for (const Case &C : Cases) {
    Put("uptime.interval", C.Ping);
    Put("speed.interval", C.Speed);
    Settings->LoadCommonParams();
    EXPECT_EQ(Settings->PingInterval(), C.WantPing) << C.Ping;
    EXPECT_EQ(Settings->SpeedInterval(), C.WantSpeed) << C.Speed;
  }
}

TEST_F(SettingsTest, ApplyStartsAndStopsTheMonitor) {
  Settings->LoadCommonParams();
  Settings->SetUptimeEnabled(true);
  Settings->ApplyCommonParams();
  ASSERT_TRUE(UptimeMonitor);
  TUptimeMonitor *First = UptimeMonitor.get();
  Settings->ApplyCommonParams();
  EXPECT_EQ(UptimeMonitor.get(), First) << "an unchanged switch leaves the monitor alone";
  Settings->SetUptimeEnabled(false);
  Settings->ApplyCommonParams();
  EXPECT_FALSE(UptimeMonitor);
}

TEST_F(SettingsTest, FreeingTheMonitorWhileHoldingTheLockDoesNotDeadlock) {
  Settings->LoadCommonParams();
  Settings->SetPingInterval(1);
  Settings->SetUptimeEnabled(true);
  Settings->ApplyCommonParams();
  // The lock is held through the sleep, so the monitor thread, pinging each second, is waiting for
  // it when Apply frees the monitor. Waiting on that thread would never return, which the 5 s
  // bound catches.
  Settings->Lock();
  // Long enough for the monitor to finish a batch and wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto Start = std::chrono::steady_clock::now();
  Settings->SetUptimeEnabled(false);
  Settings->ApplyCommonParams();
  auto Took = std::chrono::steady_clock::now() - Start;
  Settings->Unlock();
  EXPECT_FALSE(UptimeMonitor);
  EXPECT_LT(Took, std::chrono::seconds(5));
}
