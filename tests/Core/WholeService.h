#pragma once
// The base of the fixtures that run the whole program, TrvCore, in network
// namespaces of their own (support/ServiceProcess.h): a test is skipped where
// namespaces cannot be made (not root) or the program is not built, and
// libcurl is set up once for the clients the tests use.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/NetNs.h"

#ifdef TRV_CORE_PROGRAM
inline const char *const CoreProgram = TRV_CORE_PROGRAM;
#else
inline const char *const CoreProgram = nullptr;
#endif

class TWholeServiceTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    if (std::string Why = NetNsUnavailableReason(); !Why.empty())
      GTEST_SKIP() << Why;
    if (!CoreProgram)
      GTEST_SKIP() << "TrvCore is not built";
  }
};
