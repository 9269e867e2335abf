#pragma once
// A thin object layer over SQLite: one object owns one connection to one
// database file and one slot for a prepared statement.
//
// A statement is opened (OpenQuery), its parameters are bound by position
// (from 1) or by ":name", it is stepped row by row (Next) or executed (Exec),
// and it is freed (FreeQuery) before the next one is opened. Fields are read
// with typed getters by column number (from 0) or by column name. Dates and
// times are stored as text: "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss", "hh:nn:ss"
// (the forms of Common/DateTime.h). Every SQLite result code other than 0,
// 100 and 101 raises ESQLiteException "<fixed text of the code>: <SQLite's
// message>"; a broken contract (no statement open, an index out of range)
// raises EAssertionFailed for the module "General.SQLiteDB".
//
// Construction. A database class derives from TSQLiteDB (or TSQLiteDBEx),
// implements CreateSchema and gives its constructors protected access; it is
// then built only through the factory
//
//     std::unique_ptr<TMyDB> DB = TSQLiteDB::Open<TMyDB>(FileName, ...);
//
// which runs the class's constructor (the base part opens the connection and
// registers the collations and functions), then the most-derived class's
// CreateSchema on the open connection, and hands the object over only when
// both succeeded. When a step fails, the object is destroyed (the connection
// is closed) and the error propagates. CreateSchema is pure virtual, so a
// class without it cannot be instantiated at all: the "missing schema step"
// failure is a compile-time error here.
//
// Destruction finalizes a statement that is still open and closes the
// connection; it never throws. With every statement finalized first, SQLite's
// close cannot refuse, so there is no close error to report.
//
// Threads: TSQLiteDB takes no lock and must be used by one thread at a time.
// TSQLiteDBEx adds the database lock; see there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"

struct sqlite3;
struct sqlite3_stmt;

// The one error class of the database layer: SQLite errors and refused access.
TRV_EXCEPTION_CLASS(ESQLiteException, Exception);

using TSQLiteDBHandle = sqlite3 *;
using TSQLiteStmtHandle = sqlite3_stmt *;

class TSQLiteDB {
public:
  // Builds a T (a subclass of TSQLiteDB) with Args, then runs its
  // CreateSchema; see the file comment. T may keep its constructors
  // protected; it must not be final.
  template <class T, class... TArgs> static std::unique_ptr<T> Open(TArgs &&...Args);

  virtual ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB &) = delete;
  TSQLiteDB &operator=(const TSQLiteDB &) = delete;

  // The fixed English text of an SQLite result code; "Unknown DB error (%d)"
  // for a code without one.
  static std::string ErrorCodeToText(int Code);

  const std::string &FileName() const { return FFileName; }
  // Nothing in this system opens a transaction through this object: false.
  bool InTransaction() const { return FInTransaction; }
  int64_t LastInsertRowId();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int RowsAffected();
  // The database's user_version (GetVersion reads it through FetchTable).
  int Version();
  void SetVersion(int Value);
  // Column names of the open statement; the index is the column number.
  const std::vector<std::string> &Columns() const { return FColumns; }
  // Bind an empty string as NULL; bind a zero date, time or date-time
  // (magnitude at most 1E-12) as NULL. Both are off initially.
  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool Value) { FNullEmptyStrings = Value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool Value) { FNullZeroDateTime = Value; }

  // SQLite's busy time-out of the connection. Needs no access.
  void SetBusyTimeout(int TimeOutMs);

  // Statements that do not use the slot; they may run beside an open one.
  // ExecSQL runs every statement of the text and discards result rows.
  void ExecSQL(const std::string &SQL);
  // Fetches the whole result into a table: the column names (one row), then
  // the values row by row; read it with GetResultSet.
  void FetchTable(const std::string &SQL);
  // The cell Index of the last fetched table, "" for NULL. Needs no access.
  // Index must lie within the fetched table (an assertion checks it against
  // the row and column counts that FetchTable recorded).
  std::string GetResultSet(int Index) const;
  // "VACUUM", then a checkpoint of the write-ahead log (when there is one)
  // that brings the file down to its new size at once.
  void Vacuum();

  // The statement slot. OpenQuery prepares the first statement of the text
  // and fills Columns; it asserts that no statement is open. Pair every
  // OpenQuery with FreeQuery through TQueryGuard.
  //
  // Keep is for the few statements a program runs again and again (a row
  // stored every few seconds): the statement is prepared once, FreeQuery
  // resets it and clears its parameters instead of finalizing it, and the
  // next OpenQuery of the same text takes it up again as if new. Kept
  // statements are finalized when the object goes, before the connection
  // closes.
  void OpenQuery(const std::string &SQL, bool Keep = false);
  // Steps once; true exactly when a row is ready. A failing step returns
  // false without raising: the error comes back from the next Reset or from
  // FreeQuery.
  bool Next();
  // Steps once and resets; the bound values stay for the next Exec. After a
  // failed Exec the statement stays open and FreeQuery raises the error again.
  void Exec();
  void Reset();
  // Finalizes the statement (resets a kept one) and empties the slot and
  // Columns, then raises when the result is an error (the slot is empty
  // either way).
  void FreeQuery();

  void SetParamAsInt(int Index, int Value);
  void SetParamAsInt64(int Index, int64_t Value);
  void SetParamAsDouble(int Index, double Value);
  void SetParamAsBool(int Index, bool Value);
  void SetParamAsString(int Index, const std::string &Value);
  void SetParamAsDate(int Index, TDate Value);
  void SetParamAsTime(int Index, TTime Value);
  void SetParamAsDateTime(int Index, TDateTime Value);
  void ParamSetNull(int Index);
  // ParamName without its prefix: ":ParamName" is bound (case-sensitive).
  void SetParamByNameAsInt(const std::string &ParamName, int Value);
  void SetParamByNameAsInt64(const std::string &ParamName, int64_t Value);
  void SetParamByNameAsDate(const std::string &ParamName, TDate Value);
  void SetParamByNameAsTime(const std::string &ParamName, TTime Value);
  void SetParamByNameAsDateTime(const std::string &ParamName, TDateTime Value);

  // NULL reads as 0, 0.0, false, "" (and GetFieldIsNull as true). Date and
  // time texts are read leniently: a text that cannot be read gives 0.
  int GetFieldAsInt(int Index);
  int64_t GetFieldAsInt64(int Index);
  double GetFieldAsDouble(int Index);
  bool GetFieldAsBool(int Index);
  std::string GetFieldAsString(int Index);
  bool GetFieldIsNull(int Index);
  TDate GetFieldAsDate(int Index);
  TTime GetFieldAsTime(int Index);
  TDateTime GetFieldAsDateTime(int Index);
  // The first column whose name equals FieldName ignoring case (user's
  // locale); an unknown name fails the column assertion.
  int GetFieldByNameAsInt(const std::string &FieldName);
  double GetFieldByNameAsDouble(const std::string &FieldName);
  std::string GetFieldByNameAsString(const std::string &FieldName);
  TDate GetFieldByNameAsDate(const std::string &FieldName);
  TTime GetFieldByNameAsTime(const std::string &FieldName);
  TDateTime GetFieldByNameAsDateTime(const std::string &FieldName);
  bool GetFieldByNameIsNull(const std::string &FieldName);

protected:
  // Opens (creating when missing) the file and registers the collations
  // "USER" and "USERNOCASE" and the functions "uupper" and "ulower", which
  // compare and map case by the user's locale. Raises ESQLiteException.
  // ReadOnly opens an existing file for reading alone: every write through
  // the connection fails with SQLite's read-only error.
  explicit TSQLiteDB(const std::string &FileName, bool ReadOnly = false);

  // Runs first in every operation that touches the connection or the slot
  // (not in construction, destruction, SetBusyTimeout or GetResultSet);
  // refuses by raising. Empty here.
  virtual void CheckAccess() {}
  // Runs after CheckAccess before a statement that may write: ExecSQL, and
  // Exec of a statement that is not read-only. Refuses by raising. Empty
  // here.
  virtual void CheckWrite() {}
  // Creates or upgrades the schema; runs once, last in Open.
  virtual void CreateSchema() = 0;

  // Raises ESQLiteException for a failing Code with the connection's message.
  void CheckResult(int Code);
  TSQLiteDBHandle DBHandle() const { return FDBHandle.get(); }
  TSQLiteStmtHandle StmtHandle() const { return FPrepStmt.get(); }

private:
  struct TCloseDB {
    void operator()(sqlite3 *DB) const;
  };
  struct TFinalizeStmt {
    void operator()(sqlite3_stmt *Stmt) const;
  };
  struct TFreeTable {
    void operator()(char **Table) const;
  };

  void CheckQueryOpen();
  void CheckParamIndex(int Index);
  void CheckColumnIndex(int Index);
  int ParamIndex(const std::string &ParamName);
  int FieldIndex(const std::string &FieldName);
  // The text of column Index of the current row, valid until the next step
  // or column read; empty for NULL.
  std::string_view FieldText(int Index);
  // Binds ToSQL(Value), or NULL for a zero value when NullZeroDateTime is set.
  void SetParamAsDateText(int Index, TDateTime Value, std::string (*ToSQL)(TDateTime));
  void RaiseCallError(int Code, char *Message);

  struct TKeptStmt {
    std::string SQL;
    // Empty while the statement is in the slot.
    std::unique_ptr<sqlite3_stmt, TFinalizeStmt> Stmt;
  };

  // Declared first so that it is closed last, after the statements are gone.
  std::unique_ptr<sqlite3, TCloseDB> FDBHandle;
  std::vector<TKeptStmt> FKept;
  int FSlotKept = -1; // index in FKept of the statement in the slot, or -1
  std::unique_ptr<char *[], TFreeTable> FResultSet;
  int FResultRows = 0;
  int FResultColumns = 0;
  std::unique_ptr<sqlite3_stmt, TFinalizeStmt> FPrepStmt;
  std::vector<std::string> FColumns;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
};

template <class T, class... TArgs> std::unique_ptr<T> TSQLiteDB::Open(TArgs &&...Args) {
  static_assert(std::is_base_of_v<TSQLiteDB, T>, "Open builds database classes only");
  // Reaches T's protected constructors; adds nothing else.
  struct TOpened final : T {
    explicit TOpened(TArgs &&...A) : T(std::forward<TArgs>(A)...) {}
  };
  std::unique_ptr<T> Result = std::make_unique<TOpened>(std::forward<TArgs>(Args)...);
  static_cast<TSQLiteDB &>(*Result).CreateSchema();
  return Result;
}

// A database object for several threads: every operation that runs the
// access check raises ESQLiteException "Database access requires locking"
// unless the lock is held ("Database locking is not balanced" after more
// Unlock than Lock calls). The check looks at the count only, not at which
// thread holds the lock: holding it around whole statement sequences is the
// callers' duty.
//
// Lock order: the database lock is the innermost lock of the service; code
// that holds it takes no other lock (the settings lock, the alert list lock
// and the log queue lock are taken before it).
class TSQLiteDBEx : public TSQLiteDB {
public:
  // Enters the lock (re-entrant; blocks while another thread holds it) and
  // counts the nesting. Pair through TDBLock.
  void Lock();
  // Undoes one Lock of the calling thread. An Unlock by a thread that holds
  // no Lock leaves the lock alone and only lowers the count, so that the
  // next statement operation reports the imbalance.
  void Unlock();

protected:
  using TSQLiteDB::TSQLiteDB;
  void CheckAccess() override;

private:
  // Lock calls not yet matched by Unlock, over all threads. Changed only
  // while FCriticalSection is held; atomic so that the access check of a
  // thread without the lock reads it safely.
  std::atomic<int> FLockCount{0};
  std::recursive_mutex FCriticalSection;
  // The holding thread and its nesting depth (guarded by FCriticalSection;
  // FOwner is atomic because Unlock compares it before taking the lock).
  std::atomic<std::thread::id> FOwner{};
  int FOwnerDepth = 0;
};

// Holds the database lock for its lifetime.
class TDBLock {
public:
  explicit TDBLock(TSQLiteDBEx &DB) : FDB(DB) { FDB.Lock(); }
  ~TDBLock() { FDB.Unlock(); }
  TDBLock(const TDBLock &) = delete;
  TDBLock &operator=(const TDBLock &) = delete;

private:
  TSQLiteDBEx &FDB;
};

// Opens a statement in DB's slot and frees it when the guard goes. An error
// of FreeQuery (a step that failed inside Next) propagates from the
// destructor, unless the guard is being destroyed by another exception,
// which then wins. Keep the guard a local variable.
class TQueryGuard {
public:
  TQueryGuard(TSQLiteDB &DB, const std::string &SQL, bool Keep = false);
  ~TQueryGuard() noexcept(false);
  TQueryGuard(const TQueryGuard &) = delete;
  TQueryGuard &operator=(const TQueryGuard &) = delete;

private:
  TSQLiteDB &FDB;
  int FUncaught;
};
