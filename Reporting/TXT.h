#pragma once
// Plain text with aligned columns, for people: per table a caption line, the
// headings, a line of equals signs under them and one line per row, every
// column right-aligned to its widest text. The widths are known only when
// the table is complete, so the writer holds one table's cells until
// EndGroup. UTF-8 with the byte-order mark EF BB BF.

#include "Reporting/Base.h"

#include <memory>

class TTextReportWriter : public TReportWriter {
public:
  // Output is not owned and must outlive the writer. Writes the byte-order
  // mark when Output is at position 0.
  explicit TTextReportWriter(TOutputStream &Output);
  ~TTextReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const std::string &Id, const std::string &Caption) override;
  // Lays out and writes the buffered table. Raises EAssertionFailed
  // (Reporting.TXT, line 145) before writing anything when the columns hold
  // different numbers of lines (a short row); the cells then stay buffered.
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override {}
  void NewTotal() override;
  void EndTotal() override {}
  // Adds one column per heading, after the columns already there.
  void AddHeadings(const std::vector<std::string> &Strings) override;
  // Buffers the cell; raises EListError "List index out of bounds (n)" when
  // the row already has a value for every column.
  void AddValue(const std::string &Value) override;
  bool WriteHumanReadable() override { return true; }
  // Flushes the stream. Cells of a table that was never ended are dropped.
  void Finish() override;

private:
  int32_t FValueCount = 0; // the column of the next value
  // One list per column: its heading, then one line per row.
  std::vector<std::vector<std::string>> FTextBuffer;
  std::unique_ptr<TBOMStreamWriter> FTextWriter;
};
