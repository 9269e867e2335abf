#include "Core/DB.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "Core/ServiceGlobals.h"
#include "Core/Types.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

std::string Schema(const std::string &FileName) {
  sqlite3 *DB = nullptr;
  sqlite3_open(FileName.c_str(), &DB);
  std::string Result;
  sqlite3_exec(
      DB, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name",
      [](void *Out, int, char **Values, char **) {
        *static_cast<std::string *>(Out) += std::string(Values[0]) + ";";
        return 0;
      },
      &Result, nullptr);
  sqlite3_close(DB);
  return Result;
}

// The permission bits of Path; -1 when it is missing.
int ModeOf(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 ? static_cast<int>(Info.st_mode & 07777) : -1;
}

// CONFIG's value of Key as one reading of DB sees it.
std::string ReadConfig(TDatabase &DB, const std::string &Key) {
  TDBReading Reading(DB);
  TSQLiteDB &Connection = Reading.Connection();
  TQueryGuard Query(Connection, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'");
  return Connection.Next() ? Connection.GetFieldAsString(0) : "none";
}

// Sets the process's umask for the object's life.
class TScopedUmask {
public:
  explicit TScopedUmask(mode_t Mask) : FOld(umask(Mask)) {}
  ~TScopedUmask() { umask(FOld); }

private:
  mode_t FOld;
};

} // namespace

TEST(DBTest, NewFileGetsTheWholeSchemaAtVersionOne) {
  TServiceGlobals G(TServiceGlobals::DatabaseOnly);
  EXPECT_EQ(Schema(G.FileName()),
            "table CONFIG;table DOWNTIME;table EVENT;table SPEED;index SPEED_DATE_INDEX;"
            "table UPTIME;index sqlite_autoindex_CONFIG_1;index sqlite_autoindex_DOWNTIME_1;"
            "index sqlite_autoindex_SPEED_1;index sqlite_autoindex_UPTIME_1;");
  TDBLock Guard(*Database);
  EXPECT_EQ(Database->Version(), 1);
  Database->ExecSQL("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL)"
                    " VALUES ('2024-03-05', 1, 5, 5, 1, 0)");
  TQueryGuard Query(*Database, "SELECT LOST_COUNT FROM UPTIME");
  ASSERT_TRUE(Database->Next());
  EXPECT_EQ(Database->GetFieldAsInt(0), 0);
}

TEST(DBTest, VersionZeroFileGainsLostCountAndReopeningChangesNothing) {
  TTempDir Dir;
  std::string File = Dir.File("old.DB");
  {
    sqlite3 *DB = nullptr;
    sqlite3_open(File.c_str(), &DB);
    sqlite3_exec(DB,
                 "CREATE TABLE UPTIME (DAY DATE NOT NULL, HOUR INTEGER NOT NULL, BEST_PING INTEGER "
                 "NOT NULL, PING_TOTAL INTEGER NOT NULL, PING_COUNT INTEGER NOT NULL, DIFF_TOTAL "
                 "INTEGER NOT NULL, PRIMARY KEY (DAY, HOUR));"
                 "INSERT INTO UPTIME VALUES ('2024-01-01', 3, 10, 30, 3, 4);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(DB);
  }
  for (int Open = 0; Open < 2; ++Open) {
    std::unique_ptr<TDatabase> DB = TDatabase::Create(File);
    TDBLock Guard(*DB);
    EXPECT_EQ(DB->Version(), 1);
    TQueryGuard Query(*DB, "SELECT PING_TOTAL, LOST_COUNT FROM UPTIME");
    ASSERT_TRUE(DB->Next());
    EXPECT_EQ(DB->GetFieldAsInt(0), 30);
    EXPECT_EQ(DB->GetFieldAsInt(1), 0);
    EXPECT_FALSE(DB->Next());
  }
}

TEST(DBTest, VersionZeroFileThatAlreadyHasLostCountFailsToOpen) {
  TTempDir Dir;
  std::string File = Dir.File("odd.DB");
  {
    sqlite3 *DB = nullptr;
    sqlite3_open(File.c_str(), &DB);
    sqlite3_exec(DB, "CREATE TABLE UPTIME (DAY DATE, HOUR INTEGER, LOST_COUNT INTEGER)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(DB);
  }
  try {
    TDatabase::Create(File);
    FAIL() << "opened";
  } catch (const ESQLiteException &E) {
    EXPECT_EQ(E.Message().rfind("SQL error or missing database: duplicate column name", 0), 0u)
        << E.Message();
  }
}

TEST(DBTest, UnopenableFileFailsWithTheFixedText) {
  TTempDir Dir;
  try {
    TDatabase::Create(Dir.File("no/such/folder/Tarvole.DB"));
    FAIL() << "opened";
  } catch (const ESQLiteException &E) {
    EXPECT_EQ(E.Message().rfind("Unable to open the database file: ", 0), 0u) << E.Message();
  }
}

TEST(DBTest, TextsThatLookLikeNumbersReadBackUnchanged) {
  TServiceGlobals G(TServiceGlobals::DatabaseOnly);
  TDBLock Guard(*Database);
  for (const char *Text : {"007", "1e3", " 12 ", "3.50", "-0", "plain"}) {
    {
      TQueryGuard Query(*Database, "INSERT OR REPLACE INTO CONFIG VALUES (?, ?)");
      Database->SetParamAsString(1, "k");
      Database->SetParamAsText(2, Text);
      Database->Exec();
    }
    TQueryGuard Query(*Database, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'k'");
    ASSERT_TRUE(Database->Next());
    EXPECT_EQ(Database->GetFieldAsString(0), Text);
  }
}

TEST(DBTest, TheServicesOwnDatabaseIsClaimedByOneInstanceAtATime) {
  TTempDir Dir;
  TScopedEnv Data("TRV_DATA_DIR", Dir.Path());
  std::unique_ptr<TDatabase> First = TDatabase::Create();
  try {
    TDatabase::Create();
    FAIL() << "a second instance opened the service's database";
  } catch (const Exception &E) {
    EXPECT_EQ(E.Message(), "The database " + TDatabase::DefaultFileName() +
                               " is in use by another instance of the service");
  }
  // Other programs open the file by its name alongside, and write it.
  {
    std::unique_ptr<TDatabase> Reader = TDatabase::Create(TDatabase::DefaultFileName());
    TDBLock Guard(*Reader);
    Reader->ExecSQL("INSERT INTO CONFIG VALUES ('k', 1)");
  }
  First.reset();
  EXPECT_NE(TDatabase::Create(), nullptr);
}

TEST(DBTest, StorageFailuresAreToldFromFailuresOfTheStatement) {
  struct TCase {
    std::string Message;
    bool Storage;
  };
  const TCase Cases[] = {
      {"Attempt to write a readonly database: attempt to write a readonly database", true},
      {"Insertion failed because database is full: database or disk is full", true},
      {"Disk I/O error occurred: disk I/O error", true},
      {"Unable to open the database file: unable to open database file", true},
      {"The database file is locked: database is locked", true},
      {"Access permission denied", true},
      {"Abort due to constraint violation: UNIQUE constraint failed: EVENT.ID", false},
      {"SQL error or missing database: no such table: EVENT", false},
      {"The database disk image is malformed: database disk image is malformed", false},
      {"Insertion failed because database is fullness", false},
      {"Database access requires locking", false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(IsStorageFailure(ESQLiteException(C.Message)), C.Storage) << C.Message;
}

// While the service has it open, a commit writes the write-ahead log alone
// (a frame appended, no journal made and removed, nothing flushed); a
// reset's VACUUM still shrinks the file at once; freed, the database leaves
// one file in the rollback-journal form it has at rest.
TEST(DBTest, OpenFileCommitsThroughItsLogAndAtRestIsOneFileAsBefore) {
  TTempDir Dir;
  const std::string File = Dir.File("Tarvole.DB");
  std::unique_ptr<TDatabase> DB = TDatabase::Create(File);
  auto Header = [&] { return ReadFileBytes(File).substr(18, 2); };
  EXPECT_EQ(Header(), std::string("\x02\x02", 2)); // the log's form while open
  const std::string Before = ReadFileBytes(File);
  {
    TDBLock Guard(*DB);
    DB->ExecSQL("INSERT INTO CONFIG VALUES ('k', 1)");
  }
  EXPECT_EQ(ReadFileBytes(File), Before) << "a commit wrote the file itself";
  EXPECT_GT(std::filesystem::file_size(File + "-wal"), 0u);
  EXPECT_FALSE(std::filesystem::exists(File + "-journal"));

  {
    TDBLock Guard(*DB);
    const std::string Text(400, 'x');
    DB->ExecSQL("BEGIN");
    for (int I = 0; I < 2000; ++I)
      DB->ExecSQL("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL) "
                  "VALUES (date('2020-01-01', '+" + std::to_string(I) + " days'), 1, 1, 1, 1, 0)");
    DB->ExecSQL("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) "
                "SELECT '" + Text + "', '2024-01-01 00:00:00', 2 FROM UPTIME");
    DB->ExecSQL("COMMIT");
    DB->ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto Full = std::filesystem::file_size(File);
  // Readings leave their connections open, and neither the reset nor the
  // return to the journal at the end waits for them.
  EXPECT_EQ(ReadConfig(*DB, "k"), "1");
  {
    // The command server's reset.
    TDBLock Guard(*DB);
    DB->ExecSQL("DELETE FROM UPTIME");
    DB->ExecSQL("DELETE FROM EVENT");
    DB->Vacuum();
  }
  EXPECT_LT(std::filesystem::file_size(File) * 10, Full);
  EXPECT_EQ(std::filesystem::file_size(File + "-wal"), 0u);
  EXPECT_EQ(ReadConfig(*DB, "k"), "1");

  DB.reset();
  EXPECT_FALSE(std::filesystem::exists(File + "-wal"));
  EXPECT_EQ(Header(), std::string("\x01\x01", 2));
  DB = TDatabase::Create(File);
  TDBLock Guard(*DB);
  DB->FetchTable("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'k'");
  EXPECT_EQ(DB->GetResultSet(1), "1");
}

// A reading runs beside the main connection's write and sees the tables as
// the last commit left them, whichever thread holds the database lock; in a
// file whose name now leads elsewhere it still reads the service's own file.
TEST(DBTest, ReadingsSeeTheLastCommitBesideAWriteAndReadTheOpenFile) {
  TTempDir Dir;
  const std::string File = Dir.File("Tarvole.DB");
  std::unique_ptr<TDatabase> DB = TDatabase::Create(File);
  {
    TDBLock Guard(*DB);
    DB->ExecSQL("INSERT INTO CONFIG VALUES ('k', 1)");
  }
  std::future<std::string> Seen;
  {
    TDBLock Guard(*DB);
    DB->ExecSQL("BEGIN IMMEDIATE");
    DB->ExecSQL("UPDATE CONFIG SET PARAM_VALUE = 2");
    Seen = std::async(std::launch::async, [&] { return ReadConfig(*DB, "k"); });
    EXPECT_EQ(Seen.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the reading waited for the writer";
    DB->ExecSQL("COMMIT");
  }
  EXPECT_EQ(Seen.get(), "1");
  EXPECT_EQ(ReadConfig(*DB, "k"), "2");

  // Another database put in the place of a file that the service has open,
  // before any reading of it.
  const std::string Opened = Dir.File("Opened.DB");
  std::unique_ptr<TDatabase> Main = TDatabase::Create(Opened);
  {
    TDBLock Guard(*Main);
    Main->ExecSQL("INSERT INTO CONFIG VALUES ('k', 4)");
    Main->ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)"); // the log empty, as after a checkpoint
  }
  const std::string Other = Dir.File("Other.DB");
  {
    std::unique_ptr<TDatabase> Stranger = TDatabase::Create(Other);
    TDBLock Guard(*Stranger);
    Stranger->ExecSQL("INSERT INTO CONFIG VALUES ('k', 3)");
  }
  std::filesystem::rename(Other, Opened);
  EXPECT_EQ(ReadConfig(*Main, "k"), "4");
}

// The database holds the console password: under the usual umask the
// folders the service creates are its own alone, and so are the database
// and every file SQLite creates beside it, in rollback and in WAL mode.
TEST(DBTest, FoldersAndFilesAreCreatedPrivateWhateverTheUmask) {
  TScopedUmask Mask(022);
  TTempDir Dir;
  const std::string Root = Dir.File("state");
  TScopedEnv Data("TRV_DATA_DIR", Root);
  std::unique_ptr<TDatabase> DB = TDatabase::Create();
  const std::string File = TDatabase::DefaultFileName();
  ASSERT_EQ(File, Root + "/Brenmoor/Tarvole/Tarvole.DB");
  for (const std::string &Folder : {Root, Root + "/Brenmoor", Root + "/Brenmoor/Tarvole"})
    EXPECT_EQ(ModeOf(Folder), 0700) << Folder;
  EXPECT_EQ(ModeOf(File), 0600);

  TDBLock Guard(*DB);
  DB->ExecSQL("INSERT INTO CONFIG VALUES ('l', 2)"); // the open file's log
  EXPECT_EQ(ModeOf(File + "-wal"), 0600);
  EXPECT_EQ(ModeOf(File + "-shm"), 0600);
  DB->ExecSQL("PRAGMA journal_mode = DELETE"); // the form at rest
  DB->ExecSQL("BEGIN IMMEDIATE");
  DB->ExecSQL("INSERT INTO CONFIG VALUES ('k', 1)");
  EXPECT_EQ(ModeOf(File + "-journal"), 0600);
  DB->ExecSQL("COMMIT");

  // A folder that exists keeps its mode (systemd's state folder has its own).
  TTempDir Other;
  const std::string Existing = Other.File("state");
  std::filesystem::create_directories(Existing + "/Brenmoor");
  chmod((Existing + "/Brenmoor").c_str(), 0755);
  TScopedEnv OtherData("TRV_DATA_DIR", Existing);
  TDatabase::GetDataFolder();
  EXPECT_EQ(ModeOf(Existing + "/Brenmoor"), 0755);
  EXPECT_EQ(ModeOf(Existing + "/Brenmoor/Tarvole"), 0700);
}
