#include "General/SQLiteDB.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <iterator>
#include <langinfo.h>
#include <locale.h>
#include <string_view>

#include <sqlite3.h>

namespace {

const char *const ModuleName = "General.SQLiteDB";
// Lines named by the contract checks' assertions.
constexpr int ParamIndexLine = 351;
constexpr int QueryOpenLine = 366;
constexpr int OpenQueryLine = 652;
constexpr int ColumnIndexLine = 678;

// ---------------------------------------------------------------------------
// The user's locale for the collations and case functions

// The environment's locale, read once. Text from SQLite is always UTF-8, so
// when the environment's character set is another one (the plain "C"
// locale), the character part comes from "C.UTF-8" and the rest stays.
locale_t UserLocale() {
  static const locale_t Locale = [] {
    locale_t L = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (L == static_cast<locale_t>(0))
      L = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (L == static_cast<locale_t>(0))
      return static_cast<locale_t>(0);
    if (std::strcmp(nl_langinfo_l(CODESET, L), "UTF-8") != 0) {
      locale_t U = newlocale(LC_CTYPE_MASK, "C.UTF-8", L);
      if (U != static_cast<locale_t>(0))
        L = U;
    }
    return L;
  }();
  return Locale;
}

// Makes the user's locale the calling thread's locale while it lives, for
// the multibyte conversions, which have no form taking a locale.
class TUserLocaleScope {
public:
  TUserLocaleScope()
      : FPrevious(UserLocale() ? uselocale(UserLocale()) : static_cast<locale_t>(0)) {}
  ~TUserLocaleScope() {
    if (FPrevious != static_cast<locale_t>(0))
      uselocale(FPrevious);
  }
  TUserLocaleScope(const TUserLocaleScope &) = delete;
  TUserLocaleScope &operator=(const TUserLocaleScope &) = delete;

private:
  locale_t FPrevious;
};

// Calls Char(WideChar) for every character of the UTF-8 text and Byte(byte)
// for every byte that does not start a valid character. Runs inside a
// TUserLocaleScope.
template <class TChar, class TByte>
void DecodeUTF8(const char *Text, size_t Length, TChar Char, TByte Byte) {
  mbstate_t State{};
  size_t I = 0;
  while (I < Length) {
    wchar_t W;
    size_t N = mbrtowc(&W, Text + I, Length - I, &State);
    if (N == static_cast<size_t>(-1) || N == static_cast<size_t>(-2)) {
      State = mbstate_t{};
      Byte(Text[I]);
      N = 1;
    } else {
      if (N == 0) // an embedded zero
        N = 1;
      Char(W);
    }
    I += N;
  }
}

// The text as wide characters for comparing, optionally lower-cased. A byte
// that is not UTF-8 stands for itself in the low surrogate range, so that
// distinct texts stay distinct.
std::wstring WideForCompare(const char *Text, size_t Length, bool Fold) {
  std::wstring Result;
  Result.reserve(Length);
  DecodeUTF8(
      Text, Length,
      [&](wchar_t W) { Result += Fold ? static_cast<wchar_t>(towlower_l(W, UserLocale())) : W; },
      [&](char B) { Result += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(B)); });
  return Result;
}

int CompareWide(const std::wstring &A, const std::wstring &B) {
  return UserLocale() ? wcscoll_l(A.c_str(), B.c_str(), UserLocale())
                      : wcscmp(A.c_str(), B.c_str());
}

int CompareUser(const char *A, size_t LengthA, const char *B, size_t LengthB, bool IgnoreCase) {
  TUserLocaleScope Scope;
  return CompareWide(WideForCompare(A, LengthA, IgnoreCase),
                     WideForCompare(B, LengthB, IgnoreCase));
}

int CompareUserNoCase(const std::string &A, const std::string &B) {
  return CompareUser(A.data(), A.size(), B.data(), B.size(), true);
}

// The text with every character mapped to upper or lower case; bytes that
// are not UTF-8 pass unchanged.
std::string MapCase(const char *Text, bool Upper) {
  TUserLocaleScope Scope;
  std::string Result;
  Result.reserve(std::strlen(Text));
  mbstate_t Out{};
  DecodeUTF8(
      Text, std::strlen(Text),
      [&](wchar_t W) {
        wint_t M = Upper ? towupper_l(W, UserLocale()) : towlower_l(W, UserLocale());
        char Buffer[MB_LEN_MAX];
        size_t N = wcrtomb(Buffer, static_cast<wchar_t>(M), &Out);
        if (N == static_cast<size_t>(-1)) {
          Out = mbstate_t{};
          N = wcrtomb(Buffer, W, &Out);
        }
        if (N != static_cast<size_t>(-1))
          Result.append(Buffer, N);
      },
      [&](char B) { Result += B; });
  return Result;
}

// ---------------------------------------------------------------------------
// SQLite callbacks; they keep no state and run on the executing thread.

// Exceptions must not cross into SQLite: should memory run out, the texts
// compare by their bytes.
int Collate(int LengthA, const void *A, int LengthB, const void *B, bool IgnoreCase) {
  const char *TextA = static_cast<const char *>(A);
  const char *TextB = static_cast<const char *>(B);
  try {
    return CompareUser(TextA, LengthA, TextB, LengthB, IgnoreCase);
  } catch (...) {
    return std::string_view(TextA, LengthA).compare(std::string_view(TextB, LengthB));
  }
}

int CollateUser(void *, int LengthA, const void *A, int LengthB, const void *B) {
  return Collate(LengthA, A, LengthB, B, false);
}

int CollateUserNoCase(void *, int LengthA, const void *A, int LengthB, const void *B) {
  return Collate(LengthA, A, LengthB, B, true);
}

void SqlCase(sqlite3_context *Context, sqlite3_value *Argument, bool Upper) {
  const unsigned char *Text = sqlite3_value_text(Argument);
  try {
    std::string Result = MapCase(Text ? reinterpret_cast<const char *>(Text) : "", Upper);
    sqlite3_result_text(Context, Result.data(), static_cast<int>(Result.size()), SQLITE_TRANSIENT);
  } catch (...) {
    sqlite3_result_error_nomem(Context);
  }
}

void SqlUUpper(sqlite3_context *Context, int, sqlite3_value **Arguments) {
  SqlCase(Context, Arguments[0], true);
}

void SqlULower(sqlite3_context *Context, int, sqlite3_value **Arguments) {
  SqlCase(Context, Arguments[0], false);
}

constexpr int FunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
static_assert(FunctionFlags == 2049);

} // namespace

// ---------------------------------------------------------------------------
// TSQLiteDB

void TSQLiteDB::TCloseDB::operator()(sqlite3 *DB) const {
  // Every statement of the object is finalized before this runs, so SQLite
  // has no reason to refuse; a destructor could not report it anyway.
  sqlite3_close(DB);
}

void TSQLiteDB::TFinalizeStmt::operator()(sqlite3_stmt *Stmt) const {
  sqlite3_finalize(Stmt);
}

void TSQLiteDB::TFreeTable::operator()(char **Table) const {
  sqlite3_free_table(Table);
}

TSQLiteDB::TSQLiteDB(const std::string &FileName, bool ReadOnly) : FFileName(FileName) {
  // Before the library's first use in the process: without its allocation
  // statistics, which nothing here reads. They take one process-wide mutex
  // in every allocation and free of every connection, so connections used
  // by several threads at once would queue on it row by row. The call is
  // refused, and changes nothing, once the library has been initialized.
  static const int Configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(Configured);
  sqlite3 *DB = nullptr;
  // Without SQLite's own mutex on the connection: its users serialize every
  // use themselves (TSQLiteDBEx's lock), and the mutex taken again in every
  // call, each column read of each row among them, would only add cost.
  const int Mode = ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int Code = sqlite3_open_v2(FFileName.c_str(), &DB, Mode | SQLITE_OPEN_NOMUTEX, nullptr);
  FDBHandle.reset(DB); // also a failed open leaves a handle that must be closed
  if (!DB)
    throw ESQLiteException(ErrorCodeToText(Code));
  CheckResult(Code);
  CheckResult(sqlite3_create_collation(DB, "USER", SQLITE_UTF8, this, CollateUser));
  CheckResult(sqlite3_create_collation(DB, "USERNOCASE", SQLITE_UTF8, this, CollateUserNoCase));
  CheckResult(
      sqlite3_create_function(DB, "uupper", 1, FunctionFlags, this, SqlUUpper, nullptr, nullptr));
  CheckResult(
      sqlite3_create_function(DB, "ulower", 1, FunctionFlags, this, SqlULower, nullptr, nullptr));
}

TSQLiteDB::~TSQLiteDB() {
  FColumns.clear();
  FResultSet.reset();
  FPrepStmt.reset();
  FKept.clear();
  FDBHandle.reset();
}

std::string TSQLiteDB::ErrorCodeToText(int Code) {
  // Indexed by the primary result codes 0 to 23.
  static const char *const Texts[] = {
      "Successful result",
      "SQL error or missing database",
      "An internal logic error in SQLite",
      "Access permission denied",
      "Callback routine requested an abort",
      "The database file is locked",
      "A table in the database is locked",
      "A malloc() failed",
      "Attempt to write a readonly database",
      "Operation terminated by sqlite_interrupt()",
      "Disk I/O error occurred",
      "The database disk image is malformed",
      "(Internal Only) Table or record not found",
      "Insertion failed because database is full",
      "Unable to open the database file",
      "Database lock protocol error",
      "(Internal Only) Database table is empty",
      "The database schema changed",
      "Too much data for one row of a table",
      "Abort due to constraint violation",
      "Data type mismatch",
      "Library used incorrectly",
      "Used OS features not supported on host",
      "Authorization denied",
  };
  if (Code >= 0 && Code < static_cast<int>(std::size(Texts)))
    return Texts[Code];
  if (Code == SQLITE_ROW)
    return "sqlite_step() has another row ready";
  if (Code == SQLITE_DONE)
    return "sqlite_step() has finished executing";
  return Format("Unknown DB error (%d)", Code);
}

void TSQLiteDB::CheckResult(int Code) {
  if (Code == SQLITE_OK || Code == SQLITE_ROW || Code == SQLITE_DONE)
    return;
  throw ESQLiteException(ErrorCodeToText(Code) + ": " + sqlite3_errmsg(FDBHandle.get()));
}

// ExecSQL and FetchTable report the message their call returned.
void TSQLiteDB::RaiseCallError(int Code, char *Message) {
  std::string Text = ErrorCodeToText(Code);
  if (Message) {
    Text += ": ";
    Text += Message;
    sqlite3_free(Message);
  }
  throw ESQLiteException(Text);
}

int64_t TSQLiteDB::LastInsertRowId() {
  CheckAccess();
  return sqlite3_last_insert_rowid(FDBHandle.get());
}

int TSQLiteDB::RowsAffected() {
  CheckAccess();
  return sqlite3_changes(FDBHandle.get());
}

int TSQLiteDB::Version() {
  CheckAccess();
  FetchTable("PRAGMA user_version");
  return StrToInt(GetResultSet(1));
}

void TSQLiteDB::SetVersion(int Value) {
  CheckAccess();
  ExecSQL(Format("PRAGMA user_version = %d", Value));
}

void TSQLiteDB::SetBusyTimeout(int TimeOutMs) {
  CheckResult(sqlite3_busy_timeout(FDBHandle.get(), TimeOutMs));
}

void TSQLiteDB::ExecSQL(const std::string &SQL) {
  CheckAccess();
  CheckWrite();
  char *Message = nullptr;
  int Code = sqlite3_exec(FDBHandle.get(), SQL.c_str(), nullptr, nullptr, &Message);
  if (Code != SQLITE_OK)
    RaiseCallError(Code, Message);
  sqlite3_free(Message);
}

void TSQLiteDB::FetchTable(const std::string &SQL) {
  CheckAccess();
  FResultSet.reset();
  FResultRows = FResultColumns = 0;
  char **Table = nullptr;
  char *Message = nullptr;
  int Rows = 0, Columns = 0;
  int Code = sqlite3_get_table(FDBHandle.get(), SQL.c_str(), &Table, &Rows, &Columns, &Message);
  FResultSet.reset(Table);
  if (Code != SQLITE_OK)
    RaiseCallError(Code, Message);
  sqlite3_free(Message);
  FResultRows = Rows;
  FResultColumns = Columns;
}

std::string TSQLiteDB::GetResultSet(int Index) const {
  Assert(FResultSet && Index >= 0 && Index < (FResultRows + 1) * FResultColumns, ModuleName,
         __LINE__);
  const char *Cell = FResultSet[Index];
  return Cell ? Cell : "";
}

void TSQLiteDB::Vacuum() {
  ExecSQL("VACUUM");
  // With a write-ahead log the rebuilt pages are in the log until a
  // checkpoint; this one copies them back at once, so the file shrinks now,
  // and empties the log. Nothing to do with a rollback journal.
  ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---------------------------------------------------------------------------
// The statement slot

void TSQLiteDB::CheckQueryOpen() {
  CheckAccess();
  Assert(FPrepStmt != nullptr, ModuleName, QueryOpenLine);
}

void TSQLiteDB::CheckParamIndex(int Index) {
  CheckQueryOpen();
  Assert(Index >= 1 && Index <= sqlite3_bind_parameter_count(FPrepStmt.get()), ModuleName,
         ParamIndexLine);
}

void TSQLiteDB::CheckColumnIndex(int Index) {
  CheckQueryOpen();
  Assert(Index >= 0 && Index < static_cast<int>(FColumns.size()), ModuleName, ColumnIndexLine);
}

void TSQLiteDB::OpenQuery(const std::string &SQL, bool Keep) {
  CheckAccess();
  Assert(FPrepStmt == nullptr, ModuleName, OpenQueryLine);
  sqlite3_stmt *Stmt = nullptr;
  int Kept = -1;
  if (Keep) {
    auto Found = std::find_if(FKept.begin(), FKept.end(),
                              [&](const TKeptStmt &Item) { return Item.SQL == SQL; });
    if (Found == FKept.end())
      Found = FKept.insert(FKept.end(), TKeptStmt{SQL, nullptr});
    Kept = static_cast<int>(Found - FKept.begin());
    Stmt = Found->Stmt.release();
  }
  if (!Stmt) {
    int Code = sqlite3_prepare_v3(FDBHandle.get(), SQL.c_str(), static_cast<int>(SQL.size()) + 1,
                                  Keep ? SQLITE_PREPARE_PERSISTENT : 0, &Stmt, nullptr);
    FPrepStmt.reset(Stmt);
    CheckResult(Code);
  } else {
    FPrepStmt.reset(Stmt);
  }
  FSlotKept = Kept;
  int Count = sqlite3_column_count(Stmt);
  for (int I = 0; I < Count; ++I) {
    const char *Name = sqlite3_column_name(Stmt, I);
    FColumns.emplace_back(Name ? Name : "");
  }
}

bool TSQLiteDB::Next() {
  CheckQueryOpen();
  return sqlite3_step(FPrepStmt.get()) == SQLITE_ROW;
}

void TSQLiteDB::Exec() {
  CheckQueryOpen();
  if (!sqlite3_stmt_readonly(FPrepStmt.get()))
    CheckWrite();
  CheckResult(sqlite3_step(FPrepStmt.get()));
  CheckResult(sqlite3_reset(FPrepStmt.get()));
}

void TSQLiteDB::Reset() {
  CheckQueryOpen();
  CheckResult(sqlite3_reset(FPrepStmt.get()));
}

void TSQLiteDB::FreeQuery() {
  CheckQueryOpen();
  int Code;
  if (FSlotKept >= 0) {
    // The reset reports the last step's error, as the finalize would.
    Code = sqlite3_reset(FPrepStmt.get());
    sqlite3_clear_bindings(FPrepStmt.get());
    FKept[FSlotKept].Stmt = std::move(FPrepStmt);
    FSlotKept = -1;
  } else {
    Code = sqlite3_finalize(FPrepStmt.release());
  }
  FColumns.clear();
  CheckResult(Code);
}

// ---------------------------------------------------------------------------
// Parameters

void TSQLiteDB::SetParamAsInt(int Index, int Value) {
  CheckParamIndex(Index);
  CheckResult(sqlite3_bind_int(FPrepStmt.get(), Index, Value));
}

void TSQLiteDB::SetParamAsInt64(int Index, int64_t Value) {
  CheckParamIndex(Index);
  CheckResult(sqlite3_bind_int64(FPrepStmt.get(), Index, Value));
}

void TSQLiteDB::SetParamAsDouble(int Index, double Value) {
  CheckParamIndex(Index);
  CheckResult(sqlite3_bind_double(FPrepStmt.get(), Index, Value));
}

void TSQLiteDB::SetParamAsBool(int Index, bool Value) {
  SetParamAsInt(Index, Value ? 1 : 0);
}

void TSQLiteDB::SetParamAsString(int Index, const std::string &Value) {
  CheckParamIndex(Index);
  if (FNullEmptyStrings && Value.empty())
    CheckResult(sqlite3_bind_null(FPrepStmt.get(), Index));
  else
    CheckResult(sqlite3_bind_text(FPrepStmt.get(), Index, Value.data(),
                                  static_cast<int>(Value.size()), SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsDateText(int Index, TDateTime Value, std::string (*ToSQL)(TDateTime)) {
  CheckParamIndex(Index);
  if (FNullZeroDateTime && std::fabs(Value) <= 1E-12)
    ParamSetNull(Index);
  else
    SetParamAsString(Index, ToSQL(Value));
}

void TSQLiteDB::SetParamAsDate(int Index, TDate Value) {
  SetParamAsDateText(Index, Value, DateToSQL);
}

void TSQLiteDB::SetParamAsTime(int Index, TTime Value) {
  SetParamAsDateText(Index, Value, TimeToSQL);
}

void TSQLiteDB::SetParamAsDateTime(int Index, TDateTime Value) {
  SetParamAsDateText(Index, Value, DateTimeToSQL);
}

void TSQLiteDB::ParamSetNull(int Index) {
  CheckParamIndex(Index);
  CheckResult(sqlite3_bind_null(FPrepStmt.get(), Index));
}

// 0 when the statement has no ":ParamName", which fails the setter's check.
int TSQLiteDB::ParamIndex(const std::string &ParamName) {
  CheckQueryOpen();
  return sqlite3_bind_parameter_index(FPrepStmt.get(), (":" + ParamName).c_str());
}

void TSQLiteDB::SetParamByNameAsInt(const std::string &ParamName, int Value) {
  SetParamAsInt(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsInt64(const std::string &ParamName, int64_t Value) {
  SetParamAsInt64(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsDate(const std::string &ParamName, TDate Value) {
  SetParamAsDate(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsTime(const std::string &ParamName, TTime Value) {
  SetParamAsTime(ParamIndex(ParamName), Value);
}

void TSQLiteDB::SetParamByNameAsDateTime(const std::string &ParamName, TDateTime Value) {
  SetParamAsDateTime(ParamIndex(ParamName), Value);
}

// ---------------------------------------------------------------------------
// Fields

int TSQLiteDB::GetFieldAsInt(int Index) {
  CheckColumnIndex(Index);
  return sqlite3_column_int(FPrepStmt.get(), Index);
}

int64_t TSQLiteDB::GetFieldAsInt64(int Index) {
  CheckColumnIndex(Index);
  return sqlite3_column_int64(FPrepStmt.get(), Index);
}

double TSQLiteDB::GetFieldAsDouble(int Index) {
  CheckColumnIndex(Index);
  return sqlite3_column_double(FPrepStmt.get(), Index);
}

bool TSQLiteDB::GetFieldAsBool(int Index) {
  return GetFieldAsInt(Index) != 0;
}

std::string TSQLiteDB::GetFieldAsString(int Index) { return std::string(FieldText(Index)); }

bool TSQLiteDB::GetFieldIsNull(int Index) {
  CheckColumnIndex(Index);
  return sqlite3_column_type(FPrepStmt.get(), Index) == SQLITE_NULL;
}

std::string_view TSQLiteDB::FieldText(int Index) {
  CheckColumnIndex(Index);
  const unsigned char *Text = sqlite3_column_text(FPrepStmt.get(), Index);
  if (!Text)
    return std::string_view();
  return std::string_view(reinterpret_cast<const char *>(Text),
                          static_cast<size_t>(sqlite3_column_bytes(FPrepStmt.get(), Index)));
}

// A NULL reads as the empty text, which the lenient readers give 0 for.
TDate TSQLiteDB::GetFieldAsDate(int Index) { return DateOf(SQLToDateTime(FieldText(Index))); }

TTime TSQLiteDB::GetFieldAsTime(int Index) { return TimeOf(SQLToTime(FieldText(Index))); }

TDateTime TSQLiteDB::GetFieldAsDateTime(int Index) { return SQLToDateTime(FieldText(Index)); }

// -1 when no column has the name, which fails the getter's check.
int TSQLiteDB::FieldIndex(const std::string &FieldName) {
  CheckQueryOpen();
  for (size_t I = 0; I < FColumns.size(); ++I)
    if (CompareUserNoCase(FColumns[I], FieldName) == 0)
      return static_cast<int>(I);
  return -1;
}

int TSQLiteDB::GetFieldByNameAsInt(const std::string &FieldName) {
  return GetFieldAsInt(FieldIndex(FieldName));
}

double TSQLiteDB::GetFieldByNameAsDouble(const std::string &FieldName) {
  return GetFieldAsDouble(FieldIndex(FieldName));
}

std::string TSQLiteDB::GetFieldByNameAsString(const std::string &FieldName) {
  return GetFieldAsString(FieldIndex(FieldName));
}

TDate TSQLiteDB::GetFieldByNameAsDate(const std::string &FieldName) {
  return GetFieldAsDate(FieldIndex(FieldName));
}

TTime TSQLiteDB::GetFieldByNameAsTime(const std::string &FieldName) {
  return GetFieldAsTime(FieldIndex(FieldName));
}

TDateTime TSQLiteDB::GetFieldByNameAsDateTime(const std::string &FieldName) {
  return GetFieldAsDateTime(FieldIndex(FieldName));
}

bool TSQLiteDB::GetFieldByNameIsNull(const std::string &FieldName) {
  return GetFieldIsNull(FieldIndex(FieldName));
}

// ---------------------------------------------------------------------------
// TSQLiteDBEx and the guards

void TSQLiteDBEx::Lock() {
  FCriticalSection.lock();
  if (FOwnerDepth++ == 0)
    FOwner.store(std::this_thread::get_id());
  ++FLockCount;
}

void TSQLiteDBEx::Unlock() {
  if (FOwner.load() != std::this_thread::get_id()) {
    // Not held by this thread: leaving the section would be undefined, so
    // only the count records the surplus Unlock.
    std::lock_guard<std::recursive_mutex> Guard(FCriticalSection);
    --FLockCount;
    return;
  }
  --FLockCount;
  if (--FOwnerDepth == 0)
    FOwner.store(std::thread::id());
  FCriticalSection.unlock();
}

void TSQLiteDBEx::CheckAccess() {
  int Count = FLockCount.load();
  if (Count == 0)
    throw ESQLiteException("Database access requires locking");
  if (Count < 0)
    throw ESQLiteException("Database locking is not balanced");
}

TQueryGuard::TQueryGuard(TSQLiteDB &DB, const std::string &SQL, bool Keep)
    : FDB(DB), FUncaught(std::uncaught_exceptions()) {
  FDB.OpenQuery(SQL, Keep);
}

TQueryGuard::~TQueryGuard() noexcept(false) {
  if (std::uncaught_exceptions() == FUncaught) {
    FDB.FreeQuery();
    return;
  }
  try {
    FDB.FreeQuery();
  } catch (...) {
    // The exception that is unwinding the stack is the one to report.
  }
}
