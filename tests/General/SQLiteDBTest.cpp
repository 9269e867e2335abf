/*
 * Tests the SQLite wrapper through its single statement slot: OpenQuery (or a TQueryGuard that
 * frees on scope exit), then parameter setters, Next or Exec, field getters and FreeQuery, plus
 * the one-shot ExecSQL and FetchTable calls. The fixture opens a new database in a temp dir
 * through TSQLiteDB::Open with a schema text, and TTestDB counts its live objects and schema runs
 * so construction and its undoing can be checked. AssertionLine and SQLiteError turn a raised
 * exception into a value the tests compare, either the failed assertion's line or the SQLite
 * message. The last group covers TSQLiteDBEx, where each statement call needs a held, counted
 * lock.
 */
#include "General/SQLiteDB.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <sqlite3.h>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "support/TempDir.h"

namespace {

// A database whose schema step runs the text it was given.
class TTestDB : public TSQLiteDB {
public:
  // Objects of TTestDB alive in the whole program; the failing-schema test compares it before and
  // after Open to show a failed construction destroys what it built.
  static inline int Live = 0;
  // Times CreateSchema ran on this object; opening a new file must make it exactly 1.
  int SchemaRuns = 0;

  // Undoes the constructor's increment, so Live returns to its earlier value even for an object
  // destroyed during a failed Open.
  ~TTestDB() override { --Live; }
  using TSQLiteDB::CheckResult;
  using TSQLiteDB::DBHandle;
  using TSQLiteDB::StmtHandle;

protected:
  // The tests build it only through TSQLiteDB::Open<TTestDB>, which passes the file name and
  // schema text on.
  TTestDB(const std::string &FileName, std::string Schema)
      : TSQLiteDB(FileName), FSchema(std::move(Schema)) {
    ++Live;
  }
  // Runs the stored text unchanged, so a broken schema makes Open fail with SQLite's own error for
  // it.
  void CreateSchema() override {
    ++SchemaRuns;
    ExecSQL(FSchema);
  }

private:
  // Schema SQL taken at construction and run by CreateSchema.
  std::string FSchema;
};

// A locked database whose schema step takes the lock like every user.
class TTestDBEx : public TSQLiteDBEx {
protected:
  explicit TTestDBEx(const std::string &FileName) : TSQLiteDBEx(FileName) {}
  // TSQLiteDBEx refuses statements without a held lock, so the schema step has to take one like
  // any other caller.
  void CreateSchema() override {
    TDBLock Lock(*this);
    ExecSQL("CREATE TABLE IF NOT EXISTS T (V INTEGER)");
  }
};

// K is the rowid alias and V has no declared type, so typeof(V) shows the storage class each
// setter chose.
const char *const Schema = "CREATE TABLE IF NOT EXISTS T (K INTEGER PRIMARY KEY, V)";

// Runs Action and returns the line of the assertion it failed, or 0.
int AssertionLine(const std::function<void()> &Action) {
  // Any other exception type passes through; returning 0 lets a test tell "no assertion" from a
  // wrong one.
  try {
    Action();
  } catch (const EAssertionFailed &E) {
    // Guards against an assertion from another module passing for the wrapper's own.
    EXPECT_EQ(E.Module(), "General.SQLiteDB");
    return E.Line();
  }
  return 0;
}

// Runs Action and returns the message of the ESQLiteException it raised.
std::string SQLiteError(const std::function<void()> &Action) {
  // A run that raises nothing gives a marker text, so the comparison fails with a readable message
  // instead of an empty string.
  try {
    Action();
  } catch (const ESQLiteException &E) {
    EXPECT_STREQ(E.ClassName(), "ESQLiteException");
    return E.Message();
  }
  return "(nothing raised)";
}

} // namespace

// Members initialise in declaration order: Dir first, then Path inside it, then DB opened on Path,
// so each test starts on a new empty database.
class SQLiteDBTest : public ::testing::Test {
protected:
  TTempDir Dir;
  std::string Path = Dir.File("test.db");
  std::unique_ptr<TTestDB> DB = TSQLiteDB::Open<TTestDB>(Path, std::string(Schema));

  // Stores V in a new row of T and returns the row's key.
  template <class TBind> int64_t Store(TBind Bind) {
    // The guard opens the statement and frees it at scope end; Bind must run inside so parameter 1
    // exists. The returned rowid is K, since K is INTEGER PRIMARY KEY.
    TQueryGuard Query(*DB, "INSERT INTO T (V) VALUES (?)");
    Bind();
    DB->Exec();
    return DB->LastInsertRowId();
  }
  // typeof(V) and V as text of row Key, "null" for NULL.
  std::string Stored(int64_t Key) {
    // FetchTable holds column names first, then row values; with two columns, slots 0 and 1 are
    // names and 2 and 3 the row's typeof and value. A NULL V reads as "", giving "null:".
    DB->FetchTable(
        Format("SELECT typeof(V), V FROM T WHERE K = %lld", static_cast<long long>(Key)));
    return DB->GetResultSet(2) + ":" + DB->GetResultSet(3);
  }
  // Reads the first column of the one-row query with Read.
  template <class TRead> auto ReadOne(const std::string &SQL, TRead Read) {
    TQueryGuard Query(*DB, SQL);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void, and this one returns Read's value.
    EXPECT_TRUE(DB->Next()) << SQL;
    return Read();
  }
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(SQLiteDBTest, OpenCreatesTheFileAndRunsTheSchemaOnce) {
  // The fresh file must not exist before, so creation and the single schema run are both due to
  // this Open.
  std::string Fresh = Dir.File("fresh.db");
  ASSERT_FALSE(std::filesystem::exists(Fresh));
  auto Other = TSQLiteDB::Open<TTestDB>(Fresh, std::string(Schema));
  EXPECT_TRUE(std::filesystem::exists(Fresh));
  EXPECT_EQ(Other->FileName(), Fresh);
  EXPECT_EQ(Other->SchemaRuns, 1);
  EXPECT_FALSE(Other->InTransaction());
  // The table made by the schema is usable right after Open.
  Other->ExecSQL("INSERT INTO T (V) VALUES (1)");
}

// Checks that the message starts with the result-code text, and that Live is back where it was, so
// the half-built object was destroyed.
TEST_F(SQLiteDBTest, FailingSchemaUndoesTheConstruction) {
  int LiveBefore = TTestDB::Live;
  std::string Message = SQLiteError(
      [&] { TSQLiteDB::Open<TTestDB>(Dir.File("bad.db"), std::string("CREATE TABLE (")); });
  EXPECT_EQ(Message.rfind("SQL error or missing database: ", 0), 0u) << Message;
  EXPECT_EQ(TTestDB::Live, LiveBefore);
}

// The message joins the wrapper's text for the result code and SQLite's own message with ": ".
TEST_F(SQLiteDBTest, UnopenableFileRaisesTheOpenText) {
  EXPECT_EQ(SQLiteError([&] {
              TSQLiteDB::Open<TTestDB>(Dir.File("missing/folder/x.db"), std::string(Schema));
            }),
            "Unable to open the database file: unable to open database file");
}

// ---------------------------------------------------------------------------
// Parameters

TEST_F(SQLiteDBTest, TypedValuesRoundTrip) {
  // 9000000000123 does not fit in 32 bits, so it exercises the 64-bit path; RowsAffected is still
  // 1 after Store's guard freed the statement.
  int64_t Key = Store([&] { DB->SetParamAsInt64(1, 9000000000123LL); });
  EXPECT_EQ(DB->RowsAffected(), 1);
  EXPECT_EQ(Stored(Key), "integer:9000000000123");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsInt(1, -7); })), "integer:-7");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsBool(1, true); })), "integer:1");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsDouble(1, 2.5); })), "real:2.5");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsString(1, "Grüße"); })), "text:Grüße");
  EXPECT_EQ(Stored(Store([&] { DB->ParamSetNull(1); })), "null:");

  // The same stored integer read through other getters: as a double, as true, and as its decimal
  // text.
  TQueryGuard Query(*DB, "SELECT V, V FROM T WHERE K = " + std::to_string(Key));
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldAsInt64(0), 9000000000123LL);
  EXPECT_DOUBLE_EQ(DB->GetFieldAsDouble(1), 9000000000123.0);
  EXPECT_TRUE(DB->GetFieldAsBool(0));
  EXPECT_EQ(DB->GetFieldAsString(1), "9000000000123");
  EXPECT_FALSE(DB->Next());
}

// Each case turns both null switches to NullOn, then binds: empty text becomes NULL only when on,
// a single blank does not; zero dates and times are kept as day-zero text when off, and with it on
// values within 1E-12 of zero become NULL while one second (1/SecsPerDay) stays.
TEST_F(SQLiteDBTest, NullRulesForEmptyStringsAndZeroDates) {
  struct Case {
    const char *Name;
    bool NullOn;
    std::function<void(TSQLiteDB &)> Bind;
    const char *Expected;
  } Cases[] = {
      {"empty string, off", false, [](TSQLiteDB &D) { D.SetParamAsString(1, ""); }, "text:"},
      {"empty string, on", true, [](TSQLiteDB &D) { D.SetParamAsString(1, ""); }, "null:"},
      {"blank string, on", true, [](TSQLiteDB &D) { D.SetParamAsString(1, " "); }, "text: "},
      {"zero date, off", false, [](TSQLiteDB &D) { D.SetParamAsDate(1, 0); }, "text:1899-12-30"},
      {"zero date, on", true, [](TSQLiteDB &D) { D.SetParamAsDate(1, 0); }, "null:"},
      {"zero time, off", false, [](TSQLiteDB &D) { D.SetParamAsTime(1, 0); }, "text:00:00:00"},
      {"tiny time, on", true, [](TSQLiteDB &D) { D.SetParamAsTime(1, -1E-12); }, "null:"},
      {"zero date-time, off", false, [](TSQLiteDB &D) { D.SetParamAsDateTime(1, 0); },
       "text:1899-12-30 00:00:00"},
      {"tiny date-time, on", true, [](TSQLiteDB &D) { D.SetParamAsDateTime(1, 1E-12); }, "null:"},
      {"one second, on", true, [](TSQLiteDB &D) { D.SetParamAsDateTime(1, 1 / SecsPerDay); },
       "text:1899-12-30 00:00:01"},
  };
  // Both switches are set on every pass, so no case inherits the last one's setting.
  for (const Case &C : Cases) {
    DB->SetNullEmptyStrings(C.NullOn);
    DB->SetNullZeroDateTime(C.NullOn);
    EXPECT_EQ(Stored(Store([&] { C.Bind(*DB); })), C.Expected) << C.Name;
  }
}

// Each setter keeps only its part of 2024-03-05 14:07:09: the date text, the time text, or both
// joined by a space.
TEST_F(SQLiteDBTest, DateAndTimeBindOnlyTheirPart) {
  TDateTime Value = EncodeDateTime(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsDate(1, Value); })), "text:2024-03-05");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsTime(1, Value); })), "text:14:07:09");
  EXPECT_EQ(Stored(Store([&] { DB->SetParamAsDateTime(1, Value); })), "text:2024-03-05 14:07:09");
}

// The second Exec changes only :Key, so rows 42 and 43 get the same text from the values still
// bound from the first.
TEST_F(SQLiteDBTest, ParametersByName) {
  TDateTime Value = EncodeDateTime(2024, 3, 5, 14, 7, 9);
  {
    TQueryGuard Query(*DB,
                      "INSERT INTO T (K, V) VALUES (:Key, :When || '|' || :Day || '|' || :At)");
    DB->SetParamByNameAsInt64("Key", 42);
    DB->SetParamByNameAsDateTime("When", Value);
    DB->SetParamByNameAsDate("Day", Value);
    DB->SetParamByNameAsTime("At", Value);
    DB->Exec();
    DB->SetParamByNameAsInt("Key", 43);
    DB->Exec(); // the other values stay bound
  }
  EXPECT_EQ(Stored(42), "text:2024-03-05 14:07:09|2024-03-05|14:07:09");
  EXPECT_EQ(Stored(43), Stored(42));
}

// ---------------------------------------------------------------------------
// Fields

TEST_F(SQLiteDBTest, NullFieldsReadAsDefaults) {
  // A NULL field reads as the type's zero or empty text through every getter; the alias N is found
  // as "n" since column names ignore case.
  TQueryGuard Query(*DB, "SELECT NULL AS N");
  ASSERT_TRUE(DB->Next());
  EXPECT_TRUE(DB->GetFieldIsNull(0));
  EXPECT_EQ(DB->GetFieldAsString(0), "");
  EXPECT_EQ(DB->GetFieldAsInt(0), 0);
  EXPECT_EQ(DB->GetFieldAsInt64(0), 0);
  EXPECT_EQ(DB->GetFieldAsDouble(0), 0.0);
  EXPECT_FALSE(DB->GetFieldAsBool(0));
  EXPECT_EQ(DB->GetFieldAsDate(0), 0);
  EXPECT_EQ(DB->GetFieldAsTime(0), 0);
  EXPECT_EQ(DB->GetFieldAsDateTime(0), 0);
  EXPECT_TRUE(DB->GetFieldByNameIsNull("n"));
}

// Dates parse with '-' or '/' and two-digit month and day; one-digit parts, fractional seconds,
// month 13 and non-dates all read as 0. The date getter drops the time, so its expectations end in
// 00:00:00.
TEST_F(SQLiteDBTest, DateAndTimeTextsReadLeniently) {
  struct Case {
    const char *Text;
    const char *AsDate;     // DateTimeToSQL of GetFieldAsDate, "" for 0
    const char *AsDateTime; // DateTimeToSQL of GetFieldAsDateTime, "" for 0
  } Cases[] = {
      {"2024-03-05 14:07:09", "2024-03-05 00:00:00", "2024-03-05 14:07:09"},
      {"2024-03-05", "2024-03-05 00:00:00", "2024-03-05 00:00:00"},
      {"2024/03/05", "2024-03-05 00:00:00", "2024-03-05 00:00:00"},
      {"2024-3-5", "", ""},
      {"2024-03-05 14:07:09.250", "", ""},
      {"2024-13-05", "", ""},
      {"not a date", "", ""},
  };
  // Maps a failed parse (0) to "" so it compares against the empty expectations.
  auto Text = [](TDateTime V) { return V == 0 ? std::string() : DateTimeToSQL(V); };
  for (const Case &C : Cases) {
    TQueryGuard Query(*DB, "SELECT ? AS D");
    DB->SetParamAsString(1, C.Text);
    ASSERT_TRUE(DB->Next());
    EXPECT_EQ(Text(DB->GetFieldAsDate(0)), C.AsDate) << C.Text;
    EXPECT_EQ(Text(DB->GetFieldByNameAsDate("d")), C.AsDate) << C.Text;
    EXPECT_EQ(Text(DB->GetFieldAsDateTime(0)), C.AsDateTime) << C.Text;
    EXPECT_EQ(Text(DB->GetFieldByNameAsDateTime("D")), C.AsDateTime) << C.Text;
  }

  // Unlike the date-time texts above, a time text may carry milliseconds.
  TTime Time = ReadOne("SELECT '14:07:09.250'", [&] { return DB->GetFieldAsTime(0); });
  int H, N, S, Ms;
  DecodeTime(Time, H, N, S, Ms);
  // Packs hours, minutes and seconds into one number: 14, 7, 9 give 140709.
  EXPECT_EQ(H * 10000 + N * 100 + S, 140709);
  EXPECT_EQ(Ms, 250);
  EXPECT_EQ(ReadOne("SELECT '14:07:09' AS T", [&] { return DB->GetFieldByNameAsTime("t"); }),
            EncodeTime(14, 7, 9, 0));
  // Minute 60 is out of range, so the time reads as 0.
  EXPECT_EQ(ReadOne("SELECT '14:60:00'", [&] { return DB->GetFieldAsTime(0); }), 0);
}

// Columns keeps the aliases as written, while every by-name getter matches them in any case.
TEST_F(SQLiteDBTest, ByNameGettersIgnoreCase) {
  DB->ExecSQL("INSERT INTO T (K, V) VALUES (5, 'five')");
  TQueryGuard Query(*DB, "SELECT K AS Number, V AS Word, 2.5 AS Ratio FROM T");
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->Columns(), (std::vector<std::string>{"Number", "Word", "Ratio"}));
  EXPECT_EQ(DB->GetFieldByNameAsInt("NUMBER"), 5);
  EXPECT_EQ(DB->GetFieldByNameAsString("word"), "five");
  EXPECT_DOUBLE_EQ(DB->GetFieldByNameAsDouble("rAtIo"), 2.5);
  EXPECT_FALSE(DB->GetFieldByNameIsNull("Word"));
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(SQLiteDBTest, FailingStepInNextRaisesAtFreeQuery) {
  // The third value is INT64_MIN, whose abs overflows; it is written as a subtraction because
  // 9223372036854775808 does not fit in a signed 64-bit literal.
  DB->ExecSQL("INSERT INTO T (V) VALUES (1), (2), (-9223372036854775807 - 1)");
  int Rows = 0;
  // Next ends the loop on the failing step instead of raising, so two rows count; the overflow is
  // raised when the guard frees the statement.
  std::string Message = SQLiteError([&] {
    TQueryGuard Query(*DB, "SELECT abs(V) FROM T ORDER BY K");
    while (DB->Next())
      ++Rows;
  });
  EXPECT_EQ(Rows, 2);
  EXPECT_EQ(Message, "SQL error or missing database: integer overflow");
  // The slot is empty after the raising free, and the table still holds all 3 rows.
  EXPECT_TRUE(DB->Columns().empty());
  EXPECT_EQ(ReadOne("SELECT count(*) FROM T", [&] { return DB->GetFieldAsInt(0); }), 3);
}

TEST_F(SQLiteDBTest, FailedExecKeepsTheStatementAndFreeQueryRepeatsTheError) {
  // A failed Exec leaves the statement in the slot; FreeQuery raises the same error again and
  // still empties the slot, so a second FreeQuery meets the closed-slot assertion.
  const std::string Duplicate = "Abort due to constraint violation: UNIQUE constraint failed: T.K";
  DB->OpenQuery("INSERT INTO T (K) VALUES (?)");
  DB->SetParamAsInt(1, 1);
  DB->Exec();
  EXPECT_EQ(SQLiteError([&] { DB->Exec(); }), Duplicate);
  EXPECT_EQ(SQLiteError([&] { DB->FreeQuery(); }), Duplicate);
  EXPECT_EQ(AssertionLine([&] { DB->FreeQuery(); }), 366); // the slot is empty
  DB->OpenQuery("SELECT 1");
  DB->FreeQuery();
}

// When an exception already leaves the guard's scope, the guard frees the statement without
// replacing it with its own error, and the slot is usable afterwards.
TEST_F(SQLiteDBTest, GuardLetsTheFirstErrorWin) {
  DB->ExecSQL("INSERT INTO T (V) VALUES (-9223372036854775807 - 1)");
  try {
    TQueryGuard Query(*DB, "SELECT abs(V) FROM T");
    DB->Next(); // fails; FreeQuery would raise the overflow
    throw EAbort("first");
  } catch (const EAbort &E) {
    EXPECT_EQ(E.Message(), "first");
  }
  EXPECT_TRUE(DB->Columns().empty());
  DB->OpenQuery("SELECT 1");
  DB->FreeQuery();
}

// OpenQuery prepares only the first statement of the text, giving 1 row; ExecSQL runs both,
// bringing the count to 3.
TEST_F(SQLiteDBTest, OpenQueryPreparesOnlyTheFirstStatement) {
  const std::string Two = "INSERT INTO T (V) VALUES ('a'); INSERT INTO T (V) VALUES ('b');";
  {
    TQueryGuard Query(*DB, Two);
    DB->Exec();
  }
  EXPECT_EQ(ReadOne("SELECT count(*) FROM T", [&] { return DB->GetFieldAsInt(0); }), 1);
  DB->ExecSQL(Two);
  EXPECT_EQ(ReadOne("SELECT count(*) FROM T", [&] { return DB->GetFieldAsInt(0); }), 3);
}

// Reset rewinds the open statement to its first row; ExecSQL and the version calls run while it
// stays open.
TEST_F(SQLiteDBTest, ResetRewindsAndOneShotStatementsRunBesideTheOpenOne) {
  DB->ExecSQL("INSERT INTO T (V) VALUES (10), (20)");
  TQueryGuard Query(*DB, "SELECT V FROM T ORDER BY K");
  ASSERT_TRUE(DB->Next());
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldAsInt(0), 20);
  DB->Reset();
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldAsInt(0), 10);
  DB->ExecSQL("CREATE TABLE Other (X)");
  DB->SetVersion(3);
  EXPECT_EQ(DB->Version(), 3);
}

// With no statement open, every call that needs one fails the same assertion. With one open, a
// second OpenQuery, a parameter index outside 1..count, a parameter name not matched exactly
// (names are case-sensitive, unlike column names), or a column outside 0..count-1 or unknown name
// each fails its own.
TEST_F(SQLiteDBTest, ContractViolationsRaiseAssertionsWithTheirLines) {
  struct Case {
    const char *Name;
    std::function<void(TSQLiteDB &)> Action;
    int Line;
  } Closed[] = {
      {"Next", [](TSQLiteDB &D) { D.Next(); }, 366},
      {"Exec", [](TSQLiteDB &D) { D.Exec(); }, 366},
      {"Reset", [](TSQLiteDB &D) { D.Reset(); }, 366},
      {"FreeQuery", [](TSQLiteDB &D) { D.FreeQuery(); }, 366},
      {"setter", [](TSQLiteDB &D) { D.SetParamAsInt(1, 1); }, 366},
      {"by-name setter", [](TSQLiteDB &D) { D.SetParamByNameAsInt("A", 1); }, 366},
      {"getter", [](TSQLiteDB &D) { D.GetFieldAsInt(0); }, 366},
      {"by-name getter", [](TSQLiteDB &D) { D.GetFieldByNameAsInt("X"); }, 366},
  };
  // The fixture's database has no statement open at this point.
  for (const Case &C : Closed)
    EXPECT_EQ(AssertionLine([&] { C.Action(*DB); }), C.Line) << "closed: " << C.Name;

  Case Open[] = {
      {"OpenQuery again", [](TSQLiteDB &D) { D.OpenQuery("SELECT 2"); }, 652},
      {"parameter 0", [](TSQLiteDB &D) { D.SetParamAsInt(0, 1); }, 351},
      {"parameter above count", [](TSQLiteDB &D) { D.SetParamAsString(2, "x"); }, 351},
      {"unknown parameter name", [](TSQLiteDB &D) { D.SetParamByNameAsInt("B", 1); }, 351},
      {"parameter name in other case", [](TSQLiteDB &D) { D.SetParamByNameAsInt("a", 1); }, 351},
      {"column -1", [](TSQLiteDB &D) { D.GetFieldAsInt(-1); }, 678},
      {"column = count", [](TSQLiteDB &D) { D.GetFieldAsString(1); }, 678},
      {"unknown column name", [](TSQLiteDB &D) { D.GetFieldByNameAsString("Y"); }, 678},
  };
  // One parameter and one column, so parameter 0 and 2 and columns -1 and 1 lie just outside their
  // ranges.
  TQueryGuard Query(*DB, "SELECT :A AS X");
  for (const Case &C : Open)
    EXPECT_EQ(AssertionLine([&] { C.Action(*DB); }), C.Line) << "open: " << C.Name;
  // The statement that was open is still the one in the slot.
  DB->SetParamByNameAsInt("A", 7);
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldByNameAsInt("x"), 7);
}

// Names come first, then each row's values in order, NULL as ""; two columns and two rows give six
// slots, and a seventh asserts.
TEST_F(SQLiteDBTest, FetchTableHoldsNamesThenRows) {
  DB->ExecSQL("INSERT INTO T (K, V) VALUES (1, 'one'), (2, NULL)");
  DB->FetchTable("SELECT K, V FROM T ORDER BY K");
  const char *Expected[] = {"K", "V", "1", "one", "2", ""};
  for (int I = 0; I < 6; ++I)
    EXPECT_EQ(DB->GetResultSet(I), Expected[I]) << I;
  EXPECT_NE(AssertionLine([&] { DB->GetResultSet(6); }), 0);
  // A query without rows keeps no column names either, so even slot 0 asserts.
  DB->FetchTable("SELECT K FROM T WHERE K > 5");
  EXPECT_NE(AssertionLine([&] { DB->GetResultSet(0); }), 0);
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(SQLiteDBTest, ResultCodeTexts) {
  // Codes with a known text give it; others, including an extended code such as 2067, give
  // "Unknown DB error" with the number.
  struct Case {
    int Code;
    const char *Text;
  } Cases[] = {
      {0, "Successful result"},
      {1, "SQL error or missing database"},
      {5, "The database file is locked"},
      {9, "Operation terminated by sqlite_interrupt()"},
      {12, "(Internal Only) Table or record not found"},
      {19, "Abort due to constraint violation"},
      {23, "Authorization denied"},
      {24, "Unknown DB error (24)"},
      {25, "Unknown DB error (25)"},
      {100, "sqlite_step() has another row ready"},
      {101, "sqlite_step() has finished executing"},
      {2067, "Unknown DB error (2067)"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(TSQLiteDB::ErrorCodeToText(C.Code), C.Text) << C.Code;
}

// Index 99 is out of range on a one-parameter statement; CheckResult adds SQLite's message after
// the code text.
TEST_F(SQLiteDBTest, ResultCode25CarriesSQLiteMessage) {
  TQueryGuard Query(*DB, "SELECT ?");
  std::string Message =
      SQLiteError([&] { DB->CheckResult(sqlite3_bind_int(DB->StmtHandle(), 99, 1)); });
  EXPECT_EQ(Message, "Unknown DB error (25): column index out of range");
}

// Each one-shot call reports SQLite's message for its own failure.
TEST_F(SQLiteDBTest, OneShotErrorsCarryTheMessageOfTheirCall) {
  EXPECT_EQ(SQLiteError([&] { DB->ExecSQL("SELECT * FROM Missing"); }),
            "SQL error or missing database: no such table: Missing");
  EXPECT_EQ(SQLiteError([&] { DB->FetchTable("SELEC 1"); }),
            "SQL error or missing database: near \"SELEC\": syntax error");
  EXPECT_EQ(SQLiteError([&] { DB->OpenQuery("SELECT * FROM Missing"); }),
            "SQL error or missing database: no such table: Missing");
  DB->OpenQuery("SELECT 1"); // the failed OpenQuery left the slot empty
  DB->FreeQuery();
}

// ---------------------------------------------------------------------------
// Collations, functions, version

TEST_F(SQLiteDBTest, LocaleFunctionsAndCollations) {
  // Both helpers read the first column of a one-row query.
  auto Text = [&](const std::string &SQL) {
    return ReadOne(SQL, [&] { return DB->GetFieldAsString(0); });
  };
  auto Int = [&](const std::string &SQL) {
    return ReadOne(SQL, [&] { return DB->GetFieldAsInt(0); });
  };
  // The case functions map non-ASCII letters too; ß has no single upper-case form and stays.
  EXPECT_EQ(Text("SELECT uupper('Grüße, élan 1')"), "GRÜßE, ÉLAN 1");
  EXPECT_EQ(Text("SELECT ulower('ÄÖÜ ÉA')"), "äöü éa");
  // uupper of NULL yields empty text, not NULL, so the concatenation stays non-NULL.
  EXPECT_EQ(Text("SELECT typeof(uupper(NULL)) || '|' || uupper(NULL) || '|'"), "text||");
  EXPECT_EQ(Text("SELECT ulower(x'41ff42')"), "a\xff"
                                              "b");
  // USERNOCASE ignores case across non-ASCII letters; USER does not.
  EXPECT_EQ(Int("SELECT 'Äpfel' = 'äPFEL' COLLATE USERNOCASE"), 1);
  EXPECT_EQ(Int("SELECT 'Äpfel' = 'äPFEL' COLLATE USER"), 0);
  EXPECT_EQ(Int("SELECT 'b' > 'a' COLLATE USER"), 1);
  // In byte order 'B' (66) sorts before 'a' (97), so a true result shows USERNOCASE orders by
  // letter, not by byte.
  EXPECT_EQ(Int("SELECT 'B' > 'a' COLLATE USERNOCASE"), 1);
}

// The version lives in the file: after closing and reopening the same path it still reads 1.
TEST_F(SQLiteDBTest, VersionReadsAndWritesUserVersion) {
  EXPECT_EQ(DB->Version(), 0);
  DB->SetVersion(1);
  EXPECT_EQ(DB->Version(), 1);
  DB.reset();
  DB = TSQLiteDB::Open<TTestDB>(Path, std::string(Schema));
  EXPECT_EQ(DB->Version(), 1);
}

// A kept statement is prepared once and taken up again by every OpenQuery of
// its text, each time as a new one would be: no parameter left bound from
// the last use, a failure reported by its FreeQuery, and nothing of it in
// the way of the next use.
TEST_F(SQLiteDBTest, KeptStatementIsPreparedOnceAndStartsAfreshEachTime) {
  // Statements walks sqlite3_next_stmt to count every statement prepared on the connection, so a
  // kept one still counts after FreeQuery.
  const std::string Insert = "INSERT INTO T (K, V) VALUES (?, ?)";
  auto Statements = [&] {
    int Count = 0;
    for (sqlite3_stmt *S = sqlite3_next_stmt(DB->DBHandle(), nullptr); S;
         S = sqlite3_next_stmt(DB->DBHandle(), S))
      ++Count;
    return Count;
  };
  DB->OpenQuery(Insert, true);
  sqlite3_stmt *const First = DB->StmtHandle();
  DB->SetParamAsInt(1, 1);
  DB->SetParamAsString(2, "one");
  DB->Exec();
  DB->FreeQuery();
  EXPECT_EQ(Statements(), 1);
  EXPECT_TRUE(DB->Columns().empty());

  DB->OpenQuery(Insert, true);
  // The same handle proves the kept statement was reused rather than prepared again.
  EXPECT_EQ(DB->StmtHandle(), First);
  DB->SetParamAsInt(1, 2); // V not bound this time
  DB->Exec();
  DB->FreeQuery();
  // V was not bound on this use, so it stored NULL rather than the earlier "one".
  EXPECT_EQ(Stored(2), "null:");

  DB->OpenQuery(Insert, true);
  DB->SetParamAsInt(1, 1);
  const std::string Duplicate = "Abort due to constraint violation: UNIQUE constraint failed: T.K";
  EXPECT_EQ(SQLiteError([&] { DB->Exec(); }), Duplicate);
  // As with an unkept statement, the failure repeats at FreeQuery, and the next OpenQuery of the
  // same text works.
  EXPECT_EQ(SQLiteError([&] { DB->FreeQuery(); }), Duplicate);
  DB->OpenQuery(Insert, true);
  DB->SetParamAsInt(1, 3);
  DB->Exec();
  DB->FreeQuery();
  EXPECT_EQ(Stored(3), "null:");

  // Other statements come and go beside it; reading through a kept one
  // gives its columns each time.
  EXPECT_EQ(ReadOne("SELECT count(*) FROM T", [&] { return DB->GetFieldAsInt(0); }), 3);
  for (int Pass = 0; Pass < 2; ++Pass) {
    TQueryGuard Query(*DB, "SELECT V AS Value FROM T WHERE K = 1", true);
    ASSERT_EQ(DB->Columns(), std::vector<std::string>{"Value"});
    ASSERT_TRUE(DB->Next());
    EXPECT_EQ(DB->GetFieldByNameAsString("value"), "one");
  }
  // Two kept statements remain, the insert and the select; ReadOne's unkept one is gone.
  EXPECT_EQ(Statements(), 2);

  // Freed with its kept statements (one of them in the slot), the
  // connection closes: the file opens again and can be rebuilt.
  DB->OpenQuery(Insert, true);
  DB.reset();
  DB = TSQLiteDB::Open<TTestDB>(Path, std::string(Schema));
  DB->Vacuum();
  // Row 1 written through the kept statement survived the close and the rebuild.
  EXPECT_EQ(Stored(1), "text:one");
}

// The statement left in the slot must not keep the connection from closing; the reopened file can
// be vacuumed.
TEST_F(SQLiteDBTest, DestroyingWithAnOpenStatementClosesCleanly) {
  DB->OpenQuery("SELECT * FROM T");
  DB.reset();
  DB = TSQLiteDB::Open<TTestDB>(Path, std::string(Schema));
  DB->Vacuum();
}

// ---------------------------------------------------------------------------
// TSQLiteDBEx

class SQLiteDBExTest : public ::testing::Test {
protected:
  TTempDir Dir;
  // Open with only the file name; TTestDBEx's schema step takes the lock itself.
  std::unique_ptr<TTestDBEx> DB = TSQLiteDB::Open<TTestDBEx>(Dir.File("locked.db"));

  // The message of the refusal of Action, "" when it ran.
  std::string Refusal(const std::function<void()> &Action) {
    // Returns "" when Action ran, so tests can check both refusal and permission with one helper.
    try {
      Action();
    } catch (const ESQLiteException &E) {
      return E.Message();
    }
    return "";
  }
};

// Statement calls and the version and rowid readers refuse without a lock; SetBusyTimeout and
// reading the fetched table do not need one. Leaving the TDBLock scope removes access again.
TEST_F(SQLiteDBExTest, StatementsRequireTheLock) {
  const std::string Required = "Database access requires locking";
  EXPECT_EQ(Refusal([&] { DB->OpenQuery("SELECT 1"); }), Required);
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("INSERT INTO T VALUES (1)"); }), Required);
  EXPECT_EQ(Refusal([&] { DB->Version(); }), Required);
  EXPECT_EQ(Refusal([&] { DB->LastInsertRowId(); }), Required);
  DB->SetBusyTimeout(10000);
  {
    TDBLock Lock(*DB);
    DB->ExecSQL("INSERT INTO T VALUES (1)");
    DB->FetchTable("SELECT V FROM T");
  }
  EXPECT_EQ(DB->GetResultSet(1), "1"); // needs no lock
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("INSERT INTO T VALUES (2)"); }), Required);
}

// The lock check comes before anything else: Next and FreeQuery are refused without touching the
// open statement, a second OpenQuery under the lock asserts, and the first statement still yields
// 5.
TEST_F(SQLiteDBExTest, RefusalLeavesTheOpenStatementAlone) {
  DB->Lock();
  DB->OpenQuery("SELECT 5");
  DB->Unlock();
  EXPECT_EQ(Refusal([&] { DB->Next(); }), "Database access requires locking");
  EXPECT_EQ(Refusal([&] { DB->FreeQuery(); }), "Database access requires locking");
  TDBLock Lock(*DB);
  EXPECT_EQ(AssertionLine([&] { DB->OpenQuery("SELECT 6"); }), 652);
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldAsInt(0), 5);
  DB->FreeQuery();
}

// Locks nest: after two Locks one Unlock keeps access, and only the second takes it away.
TEST_F(SQLiteDBExTest, NestedLocksCount) {
  DB->Lock();
  DB->Lock();
  DB->Unlock();
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("INSERT INTO T VALUES (1)"); }), "");
  DB->Unlock();
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("INSERT INTO T VALUES (1)"); }),
            "Database access requires locking");
}

// An Unlock with nothing locked leaves the count below zero, which statements report as
// unbalanced.
TEST_F(SQLiteDBExTest, SurplusUnlockIsReportedAsUnbalanced) {
  DB->Unlock();
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("SELECT 1"); }), "Database locking is not balanced");
  DB->Lock(); // the count is back at 0
  EXPECT_EQ(Refusal([&] { DB->ExecSQL("SELECT 1"); }), "Database access requires locking");
  DB->Unlock();
}

// The other thread's TDBLock waits until this thread has undone both of its Locks, not just the
// first; the sleeps give it time to enter if it could.
TEST_F(SQLiteDBExTest, SecondThreadWaitsForTheLastUnlock) {
  DB->Lock();
  DB->Lock();
  std::atomic<bool> Entered{false};
  std::thread Other([&] {
    TDBLock Lock(*DB);
    Entered = true;
    DB->ExecSQL("INSERT INTO T VALUES (2)");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Entered);
  DB->Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Entered);
  DB->Unlock();
  Other.join();
  EXPECT_TRUE(Entered);
  TDBLock Lock(*DB);
  DB->FetchTable("SELECT count(*) FROM T");
  // Only the other thread's insert ran, so count(*) is 1 in the row slot after the name.
  EXPECT_EQ(DB->GetResultSet(1), "1");
}
