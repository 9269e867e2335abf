#pragma once
// TDatabase: the service's one database, the SQLite file
// <data folder>/Brenmoor/Tarvole/Tarvole.DB with the tables EVENT, CONFIG,
// SPEED, UPTIME and DOWNTIME. Every empty text and zero date parameter is
// stored as NULL. Created first and freed last by the service's main object;
// every user takes its lock (TDBLock) around its statements.

#include <initializer_list>
#include <memory>
#include <string>

#include "Core/MeasureTotals.h"
#include "General/SQLiteDB.h"

class TDatabaseReader;
class TDatabaseReaders;

class TDatabase : public TSQLiteDBEx {
public:
  // The folder of the database file; missing folders on its path are
  // created open to their owner alone (0700).
  static std::string GetDataFolder();
  static std::string DefaultFileName();

  // Opens the service's database file, or FileName where one is given, and
  // turns its write-ahead log on (a file that cannot be written keeps its
  // journal). With the log and synchronous=NORMAL a commit writes one frame
  // and flushes nothing; the log is flushed and copied back into the file
  // at its checkpoints (every thousand pages or so). A crash or a power cut
  // may lose the last commits before a checkpoint, never the file's
  // integrity. Freeing the object turns the rollback journal on again, so
  // a file at rest keeps the form it always had. While the log is on,
  // readings (TDBReading) go through a few read-only connections of their
  // own (Core/DBReaders.h), closed before the journal comes back.
  //
  // A file that is missing is created readable and writable by its owner
  // alone (0600), whatever the umask; the journal and WAL files that SQLite
  // creates beside it take that mode from it.
  //
  // Without a file name the running service opens its own database, and
  // claims it for this process (an advisory lock held until the object
  // goes): a second instance started while one runs fails here, before it
  // has written anything into the first one's database, with "The database
  // <file> is in use by another instance of the service". Other programs
  // may still read and write the file alongside. A file the service could
  // open but not write (another owner, read-only, in a read-only folder or
  // mount) fails here too, with "The database <file> cannot be written:
  // <reason>", so that a start never reports success while every later row
  // would be lost. The service's own database file that exists, and its
  // journal, WAL and index, are made 0600 first when this process owns them
  // and others may read or write them (ModeNote says which); those of
  // another owner keep their mode.
  static std::unique_ptr<TDatabase> Create(const std::string &FileName = std::string());
  ~TDatabase() override;

  // Binds a text so that it reads back unchanged: CONFIG's value column has
  // numeric affinity, which would turn a text such as "007" into the number
  // 7, so the text travels as a blob of its UTF-8 bytes. The empty text is
  // bound as NULL. Needs an open statement.
  void SetParamAsText(int Index, const std::string &Value);

  // The text to log when Create made the service's database files private
  // (their names and former modes), else empty: Create runs before the
  // logger does.
  const std::string &ModeNote() const { return FModeNote; }
  // The text to tell at start (the log and standard error) when the
  // service's own database belongs to another user and other users may
  // read or write it: its file, owner and mode, and what to do. Such a file
  // is left as it is. Else empty.
  const std::string &ExposureNote() const { return FExposureNote; }

  // What the measurement tables hold in sum (Core/MeasureTotals.h), read
  // when the file opens; each statement that stores measurements adds its
  // row, the reset empties it with the tables. Guarded by the lock.
  TMeasureTotals &Totals() { return FTotals; }

protected:
  explicit TDatabase(const std::string &FileName);
  void CreateSchema() override;
  // Refuses a write with SQLite's read-only error ("Attempt to write a
  // readonly database") while the file's permissions deny this process
  // writing. SQLite itself would go on writing through its open log, so a
  // file made read-only while the service runs would never stop its writes.
  void CheckWrite() override;

private:
  friend class TDBReading;
  void UseWriteAheadLog();
  // Takes the instance lock on the open file; raises when another process
  // holds it.
  void ClaimForService();
  // Raises EOSError naming the file and the reason unless a write to it
  // would succeed; writes nothing that stays.
  void CheckWritable();

  std::string FModeNote;
  std::string FExposureNote;
  TMeasureTotals FTotals;
  int FClaim = -1; // descriptor that holds the instance lock, or -1
  bool FCheckWrites = false; // CheckWrite looks at the file's permissions
  bool FWriteAheadLog = false; // this object turned the log on
  // The reading connections while the log is on, else null.
  std::unique_ptr<TDatabaseReaders> FReaders;
};

// One reading of the database by the calling thread: the statements run
// between construction and destruction see the tables at one moment, as a
// reply that reads several of them must. While the write-ahead log is on
// it reads through a connection of its own and holds no lock, so readings
// run beside each other and beside the writes of the main connection (and
// see none of a write transaction that is still open). Otherwise, or when a
// reading connection cannot be opened, it holds the database lock and reads
// through the main connection. A reading may not write.
class TDBReading {
public:
  explicit TDBReading(TDatabase &DB);
  ~TDBReading();
  TDBReading(const TDBReading &) = delete;
  TDBReading &operator=(const TDBReading &) = delete;

  TSQLiteDB &Connection();

private:
  TDatabase &FDB;
  std::unique_ptr<TDatabaseReader> FReader;
};

// True when E says the database could not be written for a reason outside
// the statement itself: the file or its folder is read-only, the disk is
// full or failing, or another program held its lock past the busy time-out.
// Such a failure passes once the storage is put right; a statement that
// failed for its own content would fail again.
bool IsStorageFailure(const Exception &E);

extern std::unique_ptr<TDatabase> Database;

// A statement of several lines: each line followed by CR LF, the last too.
std::string SQLLines(std::initializer_list<const char *> Lines);
