#pragma once
// One JSON document for other programs: a root object whose array "tables"
// holds one object per table with its "id", "caption", array "records" of
// row objects and optionally a "summary" object; every cell is a member
// named after its column's heading. Integer texts become numbers, all other
// texts strings. UTF-8 without byte-order mark, no line end at the end.

#include "Reporting/Base.h"

#include <memory>

enum TContainerType { ctObject, ctArray };

struct TContainer {
  bool FirstElement; // true until the container's first element is begun
  TContainerType ContainerType;
};

// Writes JSON objects, arrays and members with indentation (one space per
// open container), the commas between elements and the closing brackets,
// keeping the stack of open containers. Errors are Exception with fixed
// texts, raised before anything is written. Destroying it closes what is
// still open, dropping any failure: call CloseAll first to hear of one.
class TJsonWriter : public TStreamWriter {
public:
  TJsonWriter(TOutputStream &Stream, const TEncoding &Encoding);
  ~TJsonWriter() override;

  // The number of open containers.
  int GetStackPos() const { return static_cast<int>(FStack.size()); }
  // Begins an object as the next element of the current container, or as
  // the root when none is open. An empty Key writes none; whether a key
  // belongs there is the caller's business.
  void OpenObject(const std::string &Key);
  // Begins an array likewise; raises "Arrays can only contain objects"
  // inside an array.
  void OpenArray(const std::string &Key);
  // Ends the innermost container; raises "No open array or object to
  // close" when none is open.
  void CloseCurrent();
  void CloseAll();
  // One member of the innermost object: an integer text that fits 64 bits
  // (signed, else unsigned) as a number, any other text as a string. Raises
  // "No open container to write a value." or "Values can only be written
  // within an object.".
  void WriteValue(const std::string &Key, const std::string &Value);

  // Text as a JSON string, escaped as RFC 8259 requires.
  static std::string QuoteString(std::string_view Text);
  // The plain decimal form of an integer text (optional sign, digits) that
  // fits a signed or else an unsigned 64-bit integer; false for anything else.
  static bool TryIntegerText(std::string_view Text, std::string &Number);

private:
  void Open(const std::string &Key, TContainerType Type);
  void BeginElement();
  std::string Indent() const { return std::string(FStack.size(), ' '); }

  std::vector<TContainer> FStack; // innermost last
};

class TJSONReportWriter : public TReportWriter {
public:
  // Output is not owned and must outlive the writer. Opens the root object
  // and the "tables" array now.
  explicit TJSONReportWriter(TOutputStream &Output);
  // Closes what is still open (normally "tables" and the root) when Finish
  // did not; a write failure here only reaches the stream's Close.
  ~TJSONReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const std::string &Id, const std::string &Caption) override;
  // Closes whatever the table still has open and the table's object, never
  // the "tables" array.
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  // Ends the "records" array and opens the "summary" object.
  void NewTotal() override;
  void EndTotal() override;
  // One member name per heading: lower-cased (A to Z), each space a hyphen.
  void AddHeadings(const std::vector<std::string> &Strings) override;
  // Raises EListError "List index out of bounds (n)" for a value beyond the
  // last heading, before writing anything.
  void AddValue(const std::string &Value) override;
  bool WriteHumanReadable() override { return false; }
  // Closes every container still open and flushes the stream.
  void Finish() override;

private:
  int32_t FColCount = 0; // the column of the next value
  int32_t FStackPos = 0; // open containers before the current table
  std::vector<std::string> FHeadings;
  std::unique_ptr<TJsonWriter> FJSONWriter;
};
