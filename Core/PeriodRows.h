#pragma once
// The rows of the period commands (XmlGetPeriodData, XmlGetPeriodInfo) taken
// out of the database as plain values within one reading (TDBReading), so
// that the reply is written after the reading has ended: the reading covers
// the queries alone, and all of a reply's queries read the tables at one
// moment.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Common/DateTime.h"

class TSQLiteDB;
class TXMLWriter;

// How a column is read and written: an Integer as the database's 32-bit
// read gives it, a Float as a double, the others as TDateTime read
// leniently from the stored text.
enum class TPeriodValueKind : uint8_t { Integer, Float, Date, Time, DateTime };

struct TPeriodField {
  std::string Element; // the value's element in the reply
  const char *Column;  // the result column it is read from
  TPeriodValueKind Kind;
};

// One query's result: its element name, its fields, and what was read.
struct TPeriodRows {
  TPeriodRows(const char *AElement, const char *ASQL, std::vector<TPeriodField> AFields)
      : Element(AElement), SQL(ASQL), Fields(std::move(AFields)) {}

  const char *Element;
  const char *SQL; // with the parameters :DATE_LO and :DATE_HI
  std::vector<TPeriodField> Fields;
  // The query ran up to its rows (it was prepared and bound).
  bool Begun = false;
  // Rows that were begun, and their values row after row, Fields.size()
  // each; an error while reading leaves the last row short.
  size_t Rows = 0;
  std::vector<double> Values;
};

// Runs each query of Queries in turn on DB with the period bound (a zero
// date as NULL), reading its rows into it, until one raises. DB is the
// connection of a reading that the caller holds. The error is returned, not
// raised, so that the caller can end the reading and still write what was
// read before it.
std::exception_ptr ReadPeriodRows(TSQLiteDB &DB, std::vector<TPeriodRows> &Queries,
                                  TDateTime DateLo, TDateTime DateHi);

// About how many bytes of the reply's text Queries will take once read: room
// that the writer can make at once instead of growing as it goes.
size_t PeriodTextEstimate(const std::vector<TPeriodRows> &Queries);

// A begun query as a list: its element holding one "item" per row with the
// row's values (as far as they were read). Nothing for a query that was not
// begun.
void WritePeriodList(TXMLWriter &Writer, const TPeriodRows &Query);
// A query's first row as a record: its element holding the row's values.
// Nothing when no row came.
void WritePeriodRecord(TXMLWriter &Writer, const TPeriodRows &Query);
