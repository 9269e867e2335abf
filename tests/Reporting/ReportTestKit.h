#pragma once
// What the report writer tests share: running a writer over a real file,
// the sample table every format is shown with, and expected texts.

#include "Common/SysUtils.h"
#include "Reporting/Base.h"
#include "Reporting/Stream.h"
#include "support/TempDir.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Creates a writer of type TWriter over a new file, runs Body on it, ends it
// with Finish (or only by destroying it when Finish is false), closes the
// file and returns the file's bytes.
template <typename TWriter>
std::string ReportBytes(const std::function<void(TWriter &)> &Body, bool Finish = true) {
  TTempDir Dir;
  std::string Path = Dir.File("report");
  {
    TFileStream Stream(Path);
    {
      TWriter Writer(Stream);
      Body(Writer);
      if (Finish)
        Writer.Finish();
    }
    Stream.Close();
  }
  return ReadFileBytes(Path);
}

// The sample table: NewGroup ("downtime", "Downtime Data"), the headings
// "Date/Time" and "Duration", two rows, optionally a total, EndGroup.
inline void WriteDowntimeSample(TReportWriter &Writer, bool WithTotal = false) {
  Writer.NewGroup("downtime", "Downtime Data");
  Writer.AddHeadings({"Date/Time", "Duration"});
  Writer.NewRow();
  Writer.AddValue("12/10/2026 4:05 PM");
  Writer.AddValue(int32_t(42));
  Writer.EndRow();
  Writer.NewRow();
  Writer.AddValue("12/10/2026 5:10 PM");
  Writer.AddValue(int64_t(7));
  Writer.EndRow();
  if (WithTotal) {
    Writer.NewTotal();
    Writer.AddValue("Total");
    Writer.AddValue("49");
    Writer.EndTotal();
  }
  Writer.EndGroup();
}

// Lines each preceded by its number of spaces and ended by CR LF.
using TIndentedLines = std::vector<std::pair<int, std::string>>;
inline std::string IndentedLines(const TIndentedLines &Lines) {
  std::string Result;
  for (const auto &[Spaces, Text] : Lines)
    Result.append(Spaces, ' ').append(Text).append("\r\n");
  return Result;
}

// The message of the exception of type E that Action raises, or a note that
// it raised none.
template <typename E> std::string MessageOf(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const E &Error) {
    return Error.Message();
  }
  return "(no exception)";
}

// A stream that keeps what it is given in memory and refuses, with an
// EOSError, every write that holds the text Refused: for the cases where a
// write fails in the middle of an element.
class TRefusingStream : public TOutputStream {
public:
  explicit TRefusingStream(std::string Refused) : FRefused(std::move(Refused)) {}
  void Write(const void *Data, size_t Count) override {
    std::string Bytes(static_cast<const char *>(Data), Count);
    if (!FRefused.empty() && Bytes.find(FRefused) != std::string::npos)
      throw EOSError("refused");
    FBytes += Bytes;
  }
  int64_t Position() const override { return static_cast<int64_t>(FBytes.size()); }
  int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }
  void Flush() override {}
  const std::string &Bytes() const { return FBytes; }

private:
  std::string FRefused;
  std::string FBytes;
};
