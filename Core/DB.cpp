#include "Core/DB.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "Core/DBConnection.h"
#include "Core/DBReaders.h"
#include "Core/ServiceConfig.h"

std::unique_ptr<TDatabase> Database;

std::string SQLLines(std::initializer_list<const char *> Lines) {
  std::string SQL;
  for (const char *Line : Lines) {
    SQL += Line;
    SQL += "\r\n";
  }
  return SQL;
}

namespace {

// Creates the folder Folder with every missing parent, each one that is
// created open to its owner alone (0700, whatever the umask): the database
// holds the console password. Folders that exist keep their mode (systemd's
// state folder has its own). A failure shows when the file cannot be opened.
void CreatePrivateFolders(const std::filesystem::path &Folder) {
  std::filesystem::path Path;
  for (const std::filesystem::path &Part : Folder) {
    Path /= Part;
    if (mkdir(Path.c_str(), 0700) == 0)
      chmod(Path.c_str(), 0700);
  }
}

// Creates File empty and readable and writable by its owner alone (0600,
// whatever the umask), unless it exists. SQLite gives the files it creates
// beside a database (the rollback journal, the WAL and its shared-memory
// index) the mode of the database file, so they are private too. A failure
// shows when SQLite opens the file.
void CreatePrivateFile(const std::string &File) {
  if (File.empty() || File[0] == ':' || File.rfind("file:", 0) == 0)
    return; // an in-memory database or a URI
  const int Handle = open(File.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Handle < 0)
    return;
  fchmod(Handle, 0600);
  close(Handle);
}

// The files SQLite keeps beside a database: its write-ahead log and the
// log's shared-memory index, or its rollback journal.
const char *const CompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Makes File readable and writable by its owner alone (0600) when this
// process owns it and others may read or write it: a file made by an
// earlier build, by hand or by a copy keeps its mode, and a database holds
// the console password. A file of another owner is left as it is. Returns
// the mode it had when it changed it, else -1. Runs before SQLite opens the
// database: closing a descriptor of the file would drop SQLite's locks.
int MakePrivate(const std::string &File) {
  const int Handle = open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (Handle < 0)
    return -1;
  struct stat Info{};
  int Was = -1;
  if (fstat(Handle, &Info) == 0 && S_ISREG(Info.st_mode) && Info.st_uid == geteuid() &&
      (Info.st_mode & 077) != 0 && fchmod(Handle, 0600) == 0)
    Was = static_cast<int>(Info.st_mode & 07777);
  close(Handle);
  return Was;
}

// Makes the database File and its companions private (MakePrivate); the
// text to log when it changed any of them, else empty.
std::string MakeDatabasePrivate(const std::string &File) {
  std::string Changed;
  auto Check = [&](const std::string &Name) {
    if (const int Was = MakePrivate(Name); Was >= 0)
      Changed += Format("%s%s (was %04o)", Changed.empty() ? "" : ", ", Name.c_str(), Was);
  };
  Check(File);
  for (const char *Suffix : CompanionSuffixes)
    Check(File + Suffix);
  if (Changed.empty())
    return {};
  return "The database files were open to other users and are now the service's alone (0600): " +
         Changed;
}

// The name of the user Uid, with its number: "ann (uid 1000)", or
// "uid 1000" for a number without an account.
std::string UserText(uid_t Uid) {
  passwd Entry{}, *Found = nullptr;
  char Buffer[1024];
  if (getpwuid_r(Uid, &Entry, Buffer, sizeof Buffer, &Found) == 0 && Found && Found->pw_name)
    return Format("%s (uid %u)", Found->pw_name, static_cast<unsigned>(Uid));
  return Format("uid %u", static_cast<unsigned>(Uid));
}

// What to tell at start when File belongs to another user and other users
// may read or write it: the service (root, say) writes the console password
// into it and leaves another owner's file as it is. Else empty.
std::string ExposedFileNote(const std::string &File) {
  struct stat Info{};
  if (stat(File.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_uid == geteuid() ||
      (Info.st_mode & 066) == 0)
    return {};
  return Format("The database %s belongs to %s and other users may read or write it (mode %04o), "
                "while it holds the console password. Make it private with \"chmod 600 %s\", or "
                "give it to the service's user, %s, which makes it private at its next start",
                File.c_str(), UserText(Info.st_uid).c_str(),
                static_cast<unsigned>(Info.st_mode & 07777), File.c_str(),
                UserText(geteuid()).c_str());
}

// The reading connections kept at most: a reading keeps a CPU busy, so more
// than there are CPUs would only queue on them, and each one holds up to a
// page cache of its own.
size_t ReaderLimit() {
  const unsigned CPUs = std::thread::hardware_concurrency();
  return std::clamp<size_t>(CPUs, 1, 4);
}

} // namespace

std::string TDatabase::GetDataFolder() {
  const std::string Folder = ServiceDataFolder();
  CreatePrivateFolders(Folder);
  return Folder;
}

std::string TDatabase::DefaultFileName() { return GetDataFolder() + "/Tarvole.DB"; }

std::unique_ptr<TDatabase> TDatabase::Create(const std::string &FileName) {
  const std::string File = FileName.empty() ? DefaultFileName() : FileName;
  CreatePrivateFile(File);
  std::string ModeNote = FileName.empty() ? MakeDatabasePrivate(File) : std::string();
  std::unique_ptr<TDatabase> DB = TSQLiteDB::Open<TDatabase>(File);
  DB->FModeNote = std::move(ModeNote);
  if (FileName.empty())
    DB->FExposureNote = ExposedFileNote(File);
  // Opening and the schema step write nothing to a file that is already up
  // to date, so a refused claim leaves the other instance's file as it was.
  if (FileName.empty()) {
    DB->ClaimForService();
    DB->CheckWritable();
  }
  DB->UseWriteAheadLog();
  DB->SetNullEmptyStrings(true);
  {
    TDBLock Lock(*DB);
    DB->FTotals = ReadMeasureTotals(*DB);
  }
  return DB;
}

TDatabase::TDatabase(const std::string &FileName) : TSQLiteDBEx(FileName) {}

TDatabase::~TDatabase() {
  // The journal mode changes only while no other connection has the file
  // open.
  FReaders.reset();
  if (FWriteAheadLog) {
    // Back to the rollback journal: the log is copied into the file and
    // removed, so that a file at rest is one file in the form it always
    // had. Without waiting: while another connection has the file open,
    // it stays in the log's mode, which the next open handles as well.
    sqlite3_busy_timeout(DBHandle(), 0);
    sqlite3_exec(DBHandle(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
  }
  if (FClaim >= 0)
    close(FClaim);
}

void TDatabase::ClaimForService() {
  // flock locks are apart from the POSIX locks that SQLite takes, so the
  // claim never stands in the way of a statement.
  FClaim = open(FileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (FClaim < 0)
    throw EOSError(Format("Cannot open the database %s: %s", FileName().c_str(),
                          SysErrorMessage(errno).c_str()));
  if (flock(FClaim, LOCK_EX | LOCK_NB) != 0) {
    const int Error = errno;
    if (Error == EWOULDBLOCK)
      throw Exception(Format("The database %s is in use by another instance of the service",
                             FileName().c_str()));
    throw EOSError(Format("Cannot lock the database %s: %s", FileName().c_str(),
                          SysErrorMessage(Error).c_str()));
  }
}

void TDatabase::CheckWritable() {
  const std::string &File = FileName();
  auto Refuse = [&](const std::string &Reason) {
    throw EOSError(Format("The database %s cannot be written: %s", File.c_str(), Reason.c_str()));
  };
  // The system's own reason first: the file (another owner, read-only), then
  // its folder, where SQLite creates the write-ahead log and its index (or a
  // file still in rollback mode its journal).
  if (faccessat(AT_FDCWD, File.c_str(), W_OK, AT_EACCESS) != 0)
    Refuse(SysErrorMessage(errno));
  const std::string Folder = std::filesystem::path(File).parent_path().string();
  if (faccessat(AT_FDCWD, Folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    Refuse(Format("its folder %s: %s", Folder.c_str(), SysErrorMessage(errno).c_str()));
  if (sqlite3_db_readonly(DBHandle(), "main") == 1)
    Refuse("the database library opened it read-only");
  // Then a write that changes nothing: the schema version is written again
  // (the file's first page and a journal) and rolled back.
  TDBLock Guard(*this);
  std::string Failure;
  try {
    const int Current = Version();
    ExecSQL("BEGIN IMMEDIATE");
    SetVersion(Current);
  } catch (const Exception &E) {
    Failure = E.Message();
  }
  // SQLite ends the transaction itself after some failures (a full disk).
  if (sqlite3_get_autocommit(DBHandle()) == 0)
    ExecSQL("ROLLBACK");
  if (!Failure.empty())
    Refuse(Failure);
}

void TDatabase::UseWriteAheadLog() {
  TDBLock Guard(*this);
  try {
    FetchTable("PRAGMA journal_mode = WAL");
    FWriteAheadLog = GetResultSet(1) == "wal";
  } catch (const ESQLiteException &) {
    // A file that cannot be written keeps its journal; its writes fail the
    // way they would have.
  }
  FCheckWrites = true;
  struct stat Info {};
  if (FWriteAheadLog && stat(FileName().c_str(), &Info) == 0)
    FReaders = std::make_unique<TDatabaseReaders>(FileName(), Info.st_dev, Info.st_ino,
                                                  ReaderLimit());
}

void TDatabase::CheckWrite() {
  if (FCheckWrites && faccessat(AT_FDCWD, FileName().c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS))
    throw ESQLiteException(TSQLiteDB::ErrorCodeToText(SQLITE_READONLY) +
                           ": attempt to write a readonly database");
}

TDBReading::TDBReading(TDatabase &DB) : FDB(DB) {
  if (DB.FReaders)
    FReader = DB.FReaders->Take();
  if (!FReader) {
    FDB.Lock();
    return;
  }
  try {
    FReader->Begin();
  } catch (...) {
    DB.FReaders->Give(nullptr);
    throw;
  }
}

TDBReading::~TDBReading() {
  if (!FReader) {
    FDB.Unlock();
    return;
  }
  // A connection that could not end its reading would hold the log's
  // checkpoints back: it is closed.
  if (!FReader->End())
    FReader.reset();
  FDB.FReaders->Give(std::move(FReader));
}

TSQLiteDB &TDBReading::Connection() {
  if (FReader)
    return *FReader;
  return FDB;
}

void TDatabase::CreateSchema() {
  TDBLock Guard(*this);
  ConfigureConnection(*this);
  ExecSQL(SQLLines({"CREATE TABLE IF NOT EXISTS EVENT (", "ID INTEGER PRIMARY KEY NOT NULL,",
                 "MESSAGE_TEXT TEXT NOT NULL,", "MESSAGE_TIME TIMESTAMP NOT NULL,",
                 "MESSAGE_TYPE INTEGER NOT NULL)"}));
  ExecSQL(SQLLines({"CREATE TABLE IF NOT EXISTS CONFIG (", "PARAM_NAME TEXT NOT NULL PRIMARY KEY,",
                 "PARAM_VALUE VARIANT)"}));
  ExecSQL(SQLLines({"CREATE TABLE IF NOT EXISTS SPEED (", "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,",
                 "AVG_IN INTEGER NOT NULL, AVG_OUT INTEGER NOT NULL,",
                 "MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL)"}));
  ExecSQL(SQLLines({"CREATE TABLE IF NOT EXISTS UPTIME (", "DAY DATE NOT NULL,", "HOUR INTEGER NOT NULL,",
                 "BEST_PING INTEGER NOT NULL,", "PING_TOTAL INTEGER NOT NULL,",
                 "PING_COUNT INTEGER NOT NULL,", "DIFF_TOTAL INTEGER NOT NULL,",
                 "PRIMARY KEY (DAY, HOUR))"}));
  ExecSQL(SQLLines({"CREATE TABLE IF NOT EXISTS DOWNTIME (", "DAY DATE NOT NULL,",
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

bool IsStorageFailure(const Exception &E) {
  const std::string &Message = E.Message();
  for (int Code : {SQLITE_PERM, SQLITE_BUSY, SQLITE_READONLY, SQLITE_IOERR, SQLITE_FULL,
                   SQLITE_CANTOPEN}) {
    // The database layer's texts: "<fixed text of the code>[: <SQLite's message>]".
    const std::string Text = TSQLiteDB::ErrorCodeToText(Code);
    if (Message.compare(0, Text.size(), Text) == 0 &&
        (Message.size() == Text.size() || Message[Text.size()] == ':'))
      return true;
  }
  return false;
}
