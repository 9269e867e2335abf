#pragma once
// The bytes that a report writer gives for one table of text values, driven
// the way the export drives it: what a file written by the console must hold
// exactly.

#include <memory>
#include <string>
#include <vector>

#include "GUI/Export.h"
#include "Reporting/HTML.h"
#include "support/TempDir.h"

using TTextRows = std::vector<std::vector<std::string>>;

inline std::string WriterBytes(int FileType, const TExportTable &Table, const TTextRows &Rows) {
  TTempDir Dir;
  const std::string File = Dir.File("expected");
  HTMLTitle = Table.Caption;
  TFileStream Stream(File);
  {
    std::unique_ptr<TReportWriter> Writer = CreateReportWriter(FileType, Stream);
    Writer->NewGroup(Table.Id, Table.Caption);
    Writer->AddHeadings(Table.Headings);
    for (const auto &Row : Rows) {
      Writer->NewRow();
      for (const std::string &Value : Row)
        Writer->AddValue(Value);
      Writer->EndRow();
    }
    Writer->EndGroup();
    Writer->Finish();
  }
  Stream.Close();
  return ReadFileBytes(File);
}
