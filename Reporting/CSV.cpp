#include "Reporting/CSV.h"

#include "Common/Locale.h"
#include "Common/SysUtils.h"

TCSVReportWriter::TCSVReportWriter(TOutputStream &Output)
    : FEncoding(FormatSettings.Codeset), FSeparator(FormatSettings.ListSeparator),
      FTextWriter(std::make_unique<TBOMStreamWriter>(Output, FEncoding)) {}

TCSVReportWriter::~TCSVReportWriter() = default;

std::string TCSVReportWriter::QuotedField(const std::string &Text) const {
  std::string Result = "\"";
  for (char C : Text) {
    if (C == '"')
      Result += '"';
    Result += C;
  }
  Result += '"';
  return Result;
}

void TCSVReportWriter::NewGroup(const std::string & /*Id*/, const std::string &Caption) {
  if (FTextWriter->Stream().Size() > 0 || !Caption.empty())
    FTextWriter->WriteLine(Caption);
}

void TCSVReportWriter::AddHeadings(const std::vector<std::string> &Strings) {
  FValueCount = 0;
  FTitleCount = static_cast<int32_t>(Strings.size());
  for (size_t I = 0; I < Strings.size(); ++I) {
    if (I > 0)
      FTextWriter->Write(FSeparator);
    FTextWriter->Write(QuotedField(Strings[I]));
  }
  FTextWriter->WriteLine();
}

void TCSVReportWriter::NewRow() {
  FValueCount = 0;
}

void TCSVReportWriter::NewTotal() {
  FValueCount = 0;
}

void TCSVReportWriter::EndRow() {
  FTextWriter->WriteLine();
}

void TCSVReportWriter::EndTotal() {
  FTextWriter->WriteLine();
}

void TCSVReportWriter::EndGroup() {
  FTextWriter->WriteLine();
}

void TCSVReportWriter::AddValue(const std::string &Value) {
  WriteCell(Value);
}

void TCSVReportWriter::WriteCell(const std::string &Value) {
  // A value is quoted when it holds a space or a quotation mark, and also
  // when it holds the separator or a line break, which would otherwise split
  // it into two fields or two rows for every reader of the file.
  bool Quote = Value.find_first_of(" \"\r\n") != std::string::npos ||
               (!FSeparator.empty() && Value.find(FSeparator) != std::string::npos);
  FTextWriter->Write(Quote ? QuotedField(Value) : Value);
  ++FValueCount;
  WriteSeparator();
}

void TCSVReportWriter::WriteSeparator() {
  Assert(FValueCount <= FTitleCount, "Reporting.CSV", 98);
  if (FValueCount < FTitleCount)
    FTextWriter->Write(FSeparator);
}

void TCSVReportWriter::Finish() {
  FTextWriter->Stream().Flush();
}
