#pragma once
// TDatabase: the service's one database, the SQLite file
// <data folder>/Brenmoor/Tarvole/Tarvole.DB with the tables EVENT, CONFIG,
// SPEED, UPTIME and DOWNTIME. Every empty text and zero date parameter is
// stored as NULL. Created first and freed last by the service's main object;
// every user takes its lock (TDBLock) around its statements.

#include <memory>
#include <string>

#include "General/SQLiteDB.h"

class TDatabase : public TSQLiteDBEx {
public:
  // The folder of the database file (created when missing).
  static std::string GetDataFolder();
  static std::string DefaultFileName();

  // Opens the service's database file, or FileName where one is given.
  static std::unique_ptr<TDatabase> Create(const std::string &FileName = std::string());

  // Binds a text so that it reads back unchanged: CONFIG's value column has
  // numeric affinity, which would turn a text such as "007" into the number
  // 7, so the text travels as a blob of its UTF-8 bytes. The empty text is
  // bound as NULL. Needs an open statement.
  void SetParamAsText(int Index, const std::string &Value);

protected:
  explicit TDatabase(const std::string &FileName);
  void CreateSchema() override;

private:
  void ConfigureConnection();
};

extern std::unique_ptr<TDatabase> Database;
