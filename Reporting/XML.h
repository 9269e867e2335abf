#pragma once
// One XML document for other programs: a root element holding one table
// element per table, each with its caption, its records and optionally a
// summary; every cell is an element named after its column's heading. UTF-8
// without byte-order mark. Raw values.

#include "Reporting/Base.h"

#include <memory>

class TXMLReportWriter : public TReportWriter {
public:
  // Output is not owned and must outlive the writer. Writes the declaration
  // and the root start tag now.
  explicit TXMLReportWriter(TOutputStream &Output);
  // Closes what is still open (normally the root) when Finish did not; a
  // write failure here only reaches the stream's Close.
  ~TXMLReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const std::string &Id, const std::string &Caption) override;
  // Closes whatever the table still has open and the table itself, never
  // the root.
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  // Ends the records element and opens the summary.
  void NewTotal() override;
  void EndTotal() override;
  // Makes one element name per heading (ElementName); writes nothing.
  void AddHeadings(const std::vector<std::string> &Strings) override;
  // Raises EListError "List index out of bounds (n)" for a value beyond the
  // last heading, before writing anything.
  void AddValue(const std::string &Value) override;
  bool WriteHumanReadable() override { return false; }
  // Closes every element still open and flushes the stream.
  void Finish() override;

  // The element name of a heading: lower-cased (A to Z), each space a
  // hyphen; then every character that may not stand in an XML name, and the
  // colon (reserved for namespaces), becomes a hyphen; a result that is
  // empty or does not begin with a letter or "_" gets a leading "_".
  // "Avg Ping" gives "avg-ping", "Date/Time" gives "date-time".
  static std::string ElementName(const std::string &Heading);

private:
  int32_t FColCount = 0; // the column of the next value
  int32_t FStackPos = 0; // open elements before the current table
  std::vector<std::string> FHeadings;
  std::unique_ptr<TTagStreamWriter> FXMLWriter;
};
