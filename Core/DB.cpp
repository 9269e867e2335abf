#include "Core/DB.h"

#include <sqlite3.h>

#include <filesystem>

#include "Core/ServiceConfig.h"

std::unique_ptr<TDatabase> Database;

namespace {

// Statement lines are joined with CR LF, each line followed by one.
std::string Lines(std::initializer_list<const char *> Parts) {
  std::string SQL;
  for (const char *Part : Parts) {
    SQL += Part;
    SQL += "\r\n";
  }
  return SQL;
}

} // namespace

std::string TDatabase::GetDataFolder() {
  std::string Folder = GetCommonAppDataFolder();
  if (Folder.empty() || Folder.back() != '/')
    Folder += '/';
  Folder += "Brenmoor/Tarvole";
  std::error_code Ignored; // a failure shows when the file cannot be opened
  std::filesystem::create_directories(Folder, Ignored);
  return Folder;
}

std::string TDatabase::DefaultFileName() { return GetDataFolder() + "/Tarvole.DB"; }

std::unique_ptr<TDatabase> TDatabase::Create(const std::string &FileName) {
  std::unique_ptr<TDatabase> DB =
      TSQLiteDB::Open<TDatabase>(FileName.empty() ? DefaultFileName() : FileName);
  DB->SetNullEmptyStrings(true);
  return DB;
}

TDatabase::TDatabase(const std::string &FileName) : TSQLiteDBEx(FileName) {}

void TDatabase::ConfigureConnection() {
  SetNullEmptyStrings(true);
  SetNullZeroDateTime(true);
  SetBusyTimeout(10000);
  ExecSQL("PRAGMA temp_store = 2");
  ExecSQL("PRAGMA foreign_keys = ON");
  ExecSQL("PRAGMA synchronous = NORMAL");
}

void TDatabase::CreateSchema() {
  TDBLock Guard(*this);
  ConfigureConnection();
  ExecSQL(Lines({"CREATE TABLE IF NOT EXISTS EVENT (", "ID INTEGER PRIMARY KEY NOT NULL,",
                 "MESSAGE_TEXT TEXT NOT NULL,", "MESSAGE_TIME TIMESTAMP NOT NULL,",
                 "MESSAGE_TYPE INTEGER NOT NULL)"}));
  ExecSQL(Lines({"CREATE TABLE IF NOT EXISTS CONFIG (", "PARAM_NAME TEXT NOT NULL PRIMARY KEY,",
                 "PARAM_VALUE VARIANT)"}));
  ExecSQL(Lines({"CREATE TABLE IF NOT EXISTS SPEED (", "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,",
                 "AVG_IN INTEGER NOT NULL, AVG_OUT INTEGER NOT NULL,",
                 "MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL)"}));
  ExecSQL(Lines({"CREATE TABLE IF NOT EXISTS UPTIME (", "DAY DATE NOT NULL,", "HOUR INTEGER NOT NULL,",
                 "BEST_PING INTEGER NOT NULL,", "PING_TOTAL INTEGER NOT NULL,",
                 "PING_COUNT INTEGER NOT NULL,", "DIFF_TOTAL INTEGER NOT NULL,",
                 "PRIMARY KEY (DAY, HOUR))"}));
  ExecSQL(Lines({"CREATE TABLE IF NOT EXISTS DOWNTIME (", "DAY DATE NOT NULL,",
                 "STARTED TIME NOT NULL,", "DURATION INTEGER NOT NULL,",
                 "PRIMARY KEY (DAY, STARTED))"}));
  ExecSQL("CREATE INDEX IF NOT EXISTS SPEED_DATE_INDEX ON SPEED(date(TIMESTAMP))");
  if (Version() == 0) {
    ExecSQL("ALTER TABLE UPTIME ADD COLUMN LOST_COUNT INTEGER NOT NULL DEFAULT 0");
    SetVersion(1);
  }
}

void TDatabase::SetParamAsText(int Index, const std::string &Value) {
  // ParamSetNull runs the access and index checks; a text then replaces
  // the NULL.
  ParamSetNull(Index);
  if (!Value.empty())
    CheckResult(sqlite3_bind_blob(StmtHandle(), Index, Value.data(), static_cast<int>(Value.size()),
                                SQLITE_TRANSIENT));
}
