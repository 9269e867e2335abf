#pragma once
// Comma-separated values for spreadsheets: per table an optional caption
// line, a line of quoted headings, one line per row, and an empty line after
// the table. Fields are separated by the user's list separator and the file
// is written in the locale's character set (FormatSettings, read when the
// writer is created); a UTF-8 locale's file begins with EF BB BF. Raw values:
// numbers come as plain decimal text.

#include "Reporting/Base.h"

#include <memory>

class TCSVReportWriter : public TReportWriter {
public:
  // Output is not owned and must outlive the writer. Raises when the
  // locale's character set cannot be written.
  explicit TCSVReportWriter(TOutputStream &Output);
  ~TCSVReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const std::string &Id, const std::string &Caption) override;
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  void NewTotal() override;
  void EndTotal() override;
  void AddHeadings(const std::vector<std::string> &Strings) override;
  // Writes the cell, then raises EAssertionFailed (Reporting.CSV, line 98)
  // when the row now holds more cells than there are headings.
  void AddValue(const std::string &Value) override;
  bool WriteHumanReadable() override { return false; }
  void Finish() override;

private:
  void WriteCell(const std::string &Value);
  void WriteSeparator();
  std::string QuotedField(const std::string &Text) const;

  int32_t FTitleCount = 0; // columns, from AddHeadings
  int32_t FValueCount = 0; // cells written in the current row
  TEncoding FEncoding;
  std::string FSeparator;
  std::unique_ptr<TBOMStreamWriter> FTextWriter;
};
