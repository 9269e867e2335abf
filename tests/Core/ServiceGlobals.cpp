/*
 * Creates the database on Tarvole.DB in the temporary folder, adds the logger and the settings as
 * Parts asks, and frees all of them in the destructor, with the database last.
 */
#include "Core/ServiceGlobals.h"

#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/Settings.h"
#include "Core/Speed.h"
#include "Core/Types.h"
#include "Core/Uptime.h"

// FDir is declared before FFileName, so the folder exists by the time the file name is taken from
// it.
TServiceGlobals::TServiceGlobals(TParts Parts) : FFileName(FDir.File("Tarvole.DB")) {
  Database = TDatabase::Create(FFileName);
  if (Parts != DatabaseOnly)
    Logger = std::make_unique<TLogger>();
  // WithLogger gives the logger alone, and WithSettings gives both.
  if (Parts == WithSettings)
    Settings = std::make_unique<TSettings>();
}

TServiceGlobals::~TServiceGlobals() {
  FreeAndNil(SpeedTest);
  FreeAndNil(UptimeMonitor);
  FreeAndNil(Logger);
  FreeAndNil(Settings);
  FreeAndNil(Database);
}

std::string TServiceGlobals::Scalar(const std::string &SQL) {
  TDBLock Guard(*Database);
  TQueryGuard Query(*Database, SQL);
  return Database->Next() ? Database->GetFieldAsString(0) : std::string();
}
