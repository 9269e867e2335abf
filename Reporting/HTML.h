#pragma once
// One HTML document for a web browser: a fixed head with a title and a small
// style sheet, then one table element per table with a heading row, its data
// rows and an emphasised total row. UTF-8 without byte-order mark. Values
// for people; the writer checks no counts.

#include "Reporting/Base.h"

#include <memory>

// The document title. The export sets it before creating the writer, which
// reads it once, while writing the head. Empty at program start.
extern std::string HTMLTitle;

// A tag writer that writes the document head while it is created and leaves
// the html and body elements open.
class THTMLWriter : public TTagStreamWriter {
public:
  THTMLWriter(TOutputStream &Stream, const TEncoding &Encoding);
};

class THTMLReportWriter : public TReportWriter {
public:
  // Output is not owned and must outlive the writer. Writes the head now.
  explicit THTMLReportWriter(TOutputStream &Output);
  // Closes what is still open (normally the body and html elements) when
  // Finish did not; a write failure here only reaches the stream's Close.
  ~THTMLReportWriter() override;

  using TReportWriter::AddValue;
  // EndRow, EndTotal and EndGroup each close the innermost open element;
  // once nothing is open they raise EListError.
  void NewGroup(const std::string &Id, const std::string &Caption) override;
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  void NewTotal() override;
  void EndTotal() override;
  void AddHeadings(const std::vector<std::string> &Strings) override;
  void AddValue(const std::string &Value) override;
  bool WriteHumanReadable() override { return true; }
  // Closes every element still open and flushes the stream.
  void Finish() override;

private:
  std::unique_ptr<THTMLWriter> FHTMLWriter;
};
