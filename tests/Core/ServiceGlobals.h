#pragma once
// Sets up the service's process-wide database (and optionally the logger and
// the settings) on a fresh file in a temporary folder, and takes them down
// again in the service's order, also when a test fails.

#include <string>

#include "support/TempDir.h"

class TServiceGlobals {
public:
  enum TParts { DatabaseOnly, WithLogger, WithSettings };
  explicit TServiceGlobals(TParts Parts = WithSettings);
  ~TServiceGlobals();
  TServiceGlobals(const TServiceGlobals &) = delete;
  TServiceGlobals &operator=(const TServiceGlobals &) = delete;

  const std::string &FileName() const { return FFileName; }
  // Runs SQL under the database lock and returns the first column of the
  // first row as text ("" when there is no row or it is NULL).
  std::string Scalar(const std::string &SQL);

private:
  TTempDir FDir;
  std::string FFileName;
};
