/*
 * Buffers each table column by column, with the heading first and then one cell per row. Only at
 * EndGroup does it measure the widest text of each column in UTF-16 units. It then writes the
 * headings, an equals underline and the right-aligned rows, and empties the buffer for the next
 * table.
 */
#include "Reporting/TXT.h"

#include "Common/SysUtils.h"

#include <algorithm>

TTextReportWriter::TTextReportWriter(TOutputStream &Output)
    : FTextWriter(std::make_unique<TBOMStreamWriter>(Output, TEncoding::UTF8())) {}

TTextReportWriter::~TTextReportWriter() = default;

void TTextReportWriter::NewGroup(const std::string & /*Id*/, const std::string &Caption) {
  // A blank or caption line separates a table from anything already written; at the very start an
  // empty caption writes nothing.
  if (FTextWriter->Stream().Size() > 0 || !Caption.empty())
    FTextWriter->WriteLine(Caption);
}

void TTextReportWriter::AddHeadings(const std::vector<std::string> &Strings) {
  for (const std::string &Heading : Strings)
    FTextBuffer.push_back({Heading});
}

void TTextReportWriter::NewRow() {
  FValueCount = 0;
}

void TTextReportWriter::NewTotal() {
  FValueCount = 0;
}

void TTextReportWriter::AddValue(const std::string &Value) {
  CheckListIndex(FValueCount, FTextBuffer.size());
  FTextBuffer[FValueCount].push_back(Value);
  ++FValueCount;
}

void TTextReportWriter::EndGroup() {
  if (FTextBuffer.empty())
    return;
  std::vector<size_t> Widths;
  size_t MinLines = FTextBuffer.front().size(), MaxLines = MinLines;
  for (const std::vector<std::string> &Column : FTextBuffer) {
    size_t Width = 0;
    for (const std::string &Line : Column)
      Width = std::max(Width, UTF16Length(Line));
    Widths.push_back(Width);
    MinLines = std::min(MinLines, Column.size());
    MaxLines = std::max(MaxLines, Column.size());
    Assert(MinLines == MaxLines, "Reporting.TXT", 145);
  }
  for (size_t I = 0; I < MaxLines; ++I) {
    for (size_t C = 0; C < FTextBuffer.size(); ++C) {
      const std::string &Text = FTextBuffer[C][I];
      // Columns after the first take one extra space as separator: with widths 4 and 3, "Name" and
      // "Sz" give "Name  Sz" and the underline "==== ===".
      size_t Field = Widths[C] + (C > 0 ? 1 : 0);
      std::string Cell(Field - UTF16Length(Text), ' ');
      FTextWriter->Write(Cell.append(Text));
    }
    if (I == 0) {
      FTextWriter->WriteLine();
      for (size_t C = 0; C < FTextBuffer.size(); ++C)
        FTextWriter->Write((C > 0 ? " " : "") + std::string(Widths[C], '='));
    }
    FTextWriter->WriteLine();
  }
  FTextBuffer.clear();
}

void TTextReportWriter::Finish() {
  FTextWriter->Stream().Flush();
}
