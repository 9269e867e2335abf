#include "Core/PeriodRows.h"

#include <strings.h>

#include <algorithm>
#include <exception>

#include "Common/XMLWriter.h"
#include "General/SQLiteDB.h"

namespace {

// The number of the open statement's column Name (ASCII letters in any
// case); -1 for none, which the typed reads refuse. Looked up once per
// statement: the by-name reads compare names in the user's locale, which
// per field of every row would cost more than the query itself.
int ColumnIndex(TSQLiteDB &DB, const char *Name) {
  const std::vector<std::string> &Columns = DB.Columns();
  for (size_t I = 0; I < Columns.size(); ++I)
    if (strcasecmp(Columns[I].c_str(), Name) == 0)
      return static_cast<int>(I);
  return -1;
}

double ReadValue(TSQLiteDB &DB, int Column, TPeriodValueKind Kind) {
  switch (Kind) {
  case TPeriodValueKind::Integer:
    return DB.GetFieldAsInt(Column);
  case TPeriodValueKind::Float:
    return DB.GetFieldAsDouble(Column);
  case TPeriodValueKind::Date:
    return DB.GetFieldAsDate(Column);
  case TPeriodValueKind::Time:
    return DB.GetFieldAsTime(Column);
  case TPeriodValueKind::DateTime:
    break;
  }
  return DB.GetFieldAsDateTime(Column);
}

void ReadQuery(TSQLiteDB &DB, TPeriodRows &Query, TDateTime DateLo, TDateTime DateHi) {
  TQueryGuard Guard(DB, Query.SQL);
  DB.SetParamByNameAsDate("DATE_LO", DateLo);
  DB.SetParamByNameAsDate("DATE_HI", DateHi);
  std::vector<int> Columns;
  for (const TPeriodField &Field : Query.Fields)
    Columns.push_back(ColumnIndex(DB, Field.Column));
  Query.Begun = true;
  while (DB.Next()) {
    ++Query.Rows;
    for (size_t I = 0; I < Columns.size(); ++I)
      Query.Values.push_back(ReadValue(DB, Columns[I], Query.Fields[I].Kind));
  }
}

void WriteValue(TXMLWriter &Writer, const TPeriodField &Field, double Value) {
  switch (Field.Kind) {
  case TPeriodValueKind::Integer:
    Writer.WriteInteger(Field.Element, static_cast<int32_t>(Value));
    break;
  case TPeriodValueKind::Float:
    Writer.WriteFloat(Field.Element, Value);
    break;
  case TPeriodValueKind::Date:
    Writer.WriteDate(Field.Element, Value);
    break;
  case TPeriodValueKind::Time:
    Writer.WriteTime(Field.Element, Value);
    break;
  case TPeriodValueKind::DateTime:
    Writer.WriteDateTime(Field.Element, Value);
    break;
  }
}

// The values of row Row, as far as they were read.
void WriteRow(TXMLWriter &Writer, const TPeriodRows &Query, size_t Row) {
  const size_t Count = Query.Fields.size();
  const size_t First = Row * Count;
  const size_t Last = std::min(First + Count, Query.Values.size());
  for (size_t I = First; I < Last; ++I)
    WriteValue(Writer, Query.Fields[I - First], Query.Values[I]);
}

} // namespace

std::exception_ptr ReadPeriodRows(TSQLiteDB &DB, std::vector<TPeriodRows> &Queries,
                                  TDateTime DateLo, TDateTime DateHi) {
  try {
    for (TPeriodRows &Query : Queries)
      ReadQuery(DB, Query, DateLo, DateHi);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

size_t PeriodTextEstimate(const std::vector<TPeriodRows> &Queries) {
  // A value's text is at most 20 characters (a date-time, a 32-bit integer,
  // a float of 15 digits with its sign, point and exponent); an item's tags
  // take 13.
  size_t Bytes = 0;
  for (const TPeriodRows &Query : Queries) {
    size_t Row = 13;
    for (const TPeriodField &Field : Query.Fields)
      Row += 2 * Field.Element.size() + 5 + 20;
    Bytes += 2 * std::char_traits<char>::length(Query.Element) + 5 + Query.Rows * Row;
  }
  return Bytes;
}

void WritePeriodList(TXMLWriter &Writer, const TPeriodRows &Query) {
  if (!Query.Begun)
    return;
  TNodeScope List(Writer);
  Writer.OpenNode(Query.Element);
  for (size_t Row = 0; Row < Query.Rows; ++Row) {
    TNodeScope Item(Writer);
    Writer.OpenNode("item");
    WriteRow(Writer, Query, Row);
  }
}

void WritePeriodRecord(TXMLWriter &Writer, const TPeriodRows &Query) {
  if (Query.Rows == 0)
    return;
  TNodeScope Record(Writer);
  Writer.OpenNode(Query.Element);
  WriteRow(Writer, Query, 0);
}
