/*
 * Runs a benchmark body between libcurl's global set-up and clean-up, once network namespaces are
 * known to be available. An exception from the body turns into status 1 with its message, and the
 * clean-up still runs.
 */
#include "support/BenchRun.h"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <string>

#include "support/NetNs.h"

int RunNamespaceBench(const char *Name, const std::function<int()> &Body) {
  if (std::string Why = NetNsUnavailableReason(); !Why.empty()) {
    std::fprintf(stderr, "%s: %s\n", Name, Why.c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int Status;
  try {
    Status = Body();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s: %s\n", Name, E.what());
    Status = 1;
  }
  curl_global_cleanup();
  return Status;
}
