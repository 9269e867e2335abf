// Exports a year of hourly ping rows (8,760) in every report format into a
// temporary file and prints, per format, the rows, the file's size and the
// time from creating the writer to closing the file.

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "Reporting/CSV.h"
#include "Reporting/HTML.h"
#include "Reporting/JSON.h"
#include "Reporting/TXT.h"
#include "Reporting/XML.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

// 365 days of 24 hourly rows, 8,760 in all.
constexpr int Rows = 365 * 24;

// One ping row as the export passes it: for people or raw.
void WriteRow(TReportWriter &Writer, TDateTime Hour, int Index) {
  // The values come from Index with different moduli so they vary from row to row; for example
  // Index 20 gives Best 15, Avg 21, Jitter 0 and Loss 0.20, and Avg is never below Best.
  int Best = 8 + Index % 13;
  int64_t Avg = Best + Index % 7;
  int64_t Jitter = Index % 5;
  double Loss = (Index % 400) / 100.0;
  Writer.NewRow();
  Writer.AddValue(DateTimeToSQL(Hour));
  // The human-readable form adds units to each value; the raw form writes integers, and in both
  // forms the loss is text with two decimals.
  if (Writer.WriteHumanReadable()) {
    Writer.AddValue(Format("%dms", Best));
    Writer.AddValue(Format("%dms", static_cast<int>(Avg)));
    Writer.AddValue(Format("%dms", static_cast<int>(Jitter)));
    Writer.AddValue(Format("%.2f%%", Loss));
  } else {
    Writer.AddValue(int32_t(Best));
    Writer.AddValue(Avg);
    Writer.AddValue(Jitter);
    Writer.AddValue(Format("%.2f", Loss));
  }
  Writer.EndRow();
}

// Name is shown in the table and is also used as the file's extension.
struct TFormat {
  const char *Name;
  std::function<std::unique_ptr<TReportWriter>(TOutputStream &)> Create;
};

} // namespace

int main() {
  std::string Folder = (std::filesystem::temp_directory_path() / "trv-bench-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  // This is set before any writer is created, so the HTML writer can use it as the title.
  HTMLTitle = "Ping Data";
  const TFormat Formats[] = {
      {"CSV", [](TOutputStream &S) { return std::make_unique<TCSVReportWriter>(S); }},
      {"TXT", [](TOutputStream &S) { return std::make_unique<TTextReportWriter>(S); }},
      {"HTML", [](TOutputStream &S) { return std::make_unique<THTMLReportWriter>(S); }},
      {"XML", [](TOutputStream &S) { return std::make_unique<TXMLReportWriter>(S); }},
      {"JSON", [](TOutputStream &S) { return std::make_unique<TJSONReportWriter>(S); }},
  };
  std::printf("%-6s %8s %10s %8s\n", "format", "rows", "bytes", "ms");
  int Status = 0;
  for (const TFormat &F : Formats) {
    std::string Path = Folder + "/ping." + F.Name;
    try {
      auto Start = std::chrono::steady_clock::now();
      {
        TFileStream Stream(Path);
        std::unique_ptr<TReportWriter> Writer = F.Create(Stream);
        Writer->NewGroup("ping", "Ping Data");
        Writer->AddHeadings({"Date/Time", "Best Ping", "Avg Ping", "Avg Jitter", "Loss"});
        TDateTime First = EncodeDate(2025, 1, 1);
        for (int I = 0; I < Rows; ++I)
          WriteRow(*Writer, IncSecond(First, static_cast<long long>(I) * 3600), I);
        Writer->EndGroup();
        Writer->Finish();
        Writer.reset();
        Stream.Close();
      }
      double Ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
              .count();
      // The size is read after the scope ends, when the file is complete.
      std::printf("%-6s %8d %10ju %8.1f\n", F.Name, Rows,
                  static_cast<uintmax_t>(std::filesystem::file_size(Path)), Ms);
    } catch (const std::exception &E) {
      // A failing format is reported and the loop goes on with the rest, but the exit status
      // becomes 1.
      std::printf("%-6s failed: %s\n", F.Name, E.what());
      Status = 1;
    }
  }
  std::filesystem::remove_all(Folder);
  return Status;
}
