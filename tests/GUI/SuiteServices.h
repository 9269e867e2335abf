#pragma once
// A fixture base for a suite whose cases share real TrvCore programs, one
// per entry of TSuite::ServiceOptions(), started once for the whole suite
// (each a namespace set of its own, so starting one per case would cost
// seconds). TSuite may define a static PrepareService(TServiceProcess &),
// which runs on each service after its database is made and before the
// program starts (to put rows into the database, say). Where namespaces
// cannot be had, nothing starts and every case of the suite is skipped
// with the reason; a suite that overrides SetUp calls this one first and
// returns when IsSkipped(). Cases run on the test's main thread only.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServiceProcess.h"

template <class TSuite> class TSuiteServices : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!NetNsUnavailableReason().empty())
      return;
    for (const TServiceOptions &Options : TSuite::ServiceOptions()) {
      Services.push_back(std::make_unique<TServiceProcess>(TRV_CORE_PROGRAM, Options));
      TSuite::PrepareService(*Services.back());
      Services.back()->Start();
    }
    if (!Services.empty())
      Service = Services.front().get();
  }
  static void TearDownTestSuite() {
    Service = nullptr;
    Services.clear();
  }
  void SetUp() override {
    if (Services.empty())
      GTEST_SKIP() << NetNsUnavailableReason();
  }
  // The default: the database as the options make it.
  static void PrepareService(TServiceProcess &) {}

  // The suite's services in the order of their options; Service is the
  // first. Valid from SetUpTestSuite to TearDownTestSuite.
  inline static std::vector<std::unique_ptr<TServiceProcess>> Services;
  inline static TServiceProcess *Service = nullptr;
};
