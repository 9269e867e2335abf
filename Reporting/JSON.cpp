/*
 * Builds a JSON report with TJsonWriter, which keeps a stack of open containers to place commas,
 * one space of indentation per level and the matching closing brackets. TJSONReportWriter opens
 * the root object and its "tables" array. For each table it then opens an object with "id",
 * "caption", a "records" array of row objects and optionally "summary". Cell members are named
 * after the normalised headings, counted by FColCount, and EndGroup unwinds to the depth NewGroup
 * saved.
 */
#include "Reporting/JSON.h"

#include "Common/SysUtils.h"

#include <charconv>
#include <cstdint>
#include <limits>

TJsonWriter::TJsonWriter(TOutputStream &Stream, const TEncoding &Encoding)
    : TStreamWriter(Stream, Encoding) {}

TJsonWriter::~TJsonWriter() {
  try {
    CloseAll();
  } catch (...) {
    // The stream keeps a write failure for its owner's Close.
  }
}

void TJsonWriter::BeginElement() {
  if (FStack.empty())
    return;
  TContainer &Current = FStack.back();
  // Every element but the first in its container is preceded by a comma and line end; the root has
  // no container and gets none.
  if (Current.FirstElement)
    Current.FirstElement = false;
  else
    Write(",\r\n");
}

void TJsonWriter::Open(const std::string &Key, TContainerType Type) {
  BeginElement();
  // Indented by the depth before the push, so the opening line sits with its parent's members and
  // the new container's members one space further in.
  std::string Line = Indent();
  const char *Bracket = Type == ctObject ? "{" : "[";
  if (Key.empty())
    Line += Bracket;
  else
    Line.append(QuoteString(Key)).append(": ").append(Bracket);
  WriteLine(Line);
  FStack.push_back({true, Type});
}

void TJsonWriter::OpenObject(const std::string &Key) {
  Open(Key, ctObject);
}

void TJsonWriter::OpenArray(const std::string &Key) {
  if (!FStack.empty() && FStack.back().ContainerType == ctArray)
    throw Exception("Arrays can only contain objects");
  Open(Key, ctArray);
}

void TJsonWriter::CloseCurrent() {
  if (FStack.empty())
    throw Exception("No open array or object to close");
  TContainerType Type = FStack.back().ContainerType;
  FStack.pop_back();
  Write("\r\n" + Indent() + (Type == ctObject ? "}" : "]"));
}

void TJsonWriter::CloseAll() {
  while (!FStack.empty())
    CloseCurrent();
}

void TJsonWriter::WriteValue(const std::string &Key, const std::string &Value) {
  if (FStack.empty())
    throw Exception("No open container to write a value.");
  if (FStack.back().ContainerType == ctArray)
    throw Exception("Values can only be written within an object.");
  BeginElement();
  std::string Number;
  std::string Member = Indent();
  Member.append(QuoteString(Key)).append(": ");
  Member.append(TryIntegerText(Value, Number) ? Number : QuoteString(Value));
  Write(Member);
}

std::string TJsonWriter::QuoteString(std::string_view Text) {
  static const char Hex[] = "0123456789abcdef";
  std::string Result = "\"";
  for (char C : Text) {
    // The unsigned copy keeps bytes from 0x80 up, the parts of UTF-8 sequences, from passing as
    // control characters; they are copied unchanged.
    unsigned char U = static_cast<unsigned char>(C);
    switch (C) {
    case '"':
      Result += "\\\"";
      break;
    case '\\':
      Result += "\\\\";
      break;
    case '\b':
      Result += "\\b";
      break;
    case '\f':
      Result += "\\f";
      break;
    case '\n':
      Result += "\\n";
      break;
    case '\r':
      Result += "\\r";
      break;
    case '\t':
      Result += "\\t";
      break;
    default:
      if (U < 0x20) {
        Result += "\\u00";
        Result += Hex[U >> 4];
        Result += Hex[U & 0xF];
      } else {
        Result += C;
      }
    }
  }
  Result += '"';
  return Result;
}

bool TJsonWriter::TryIntegerText(std::string_view Text, std::string &Number) {
  bool Negative = false;
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
    Negative = Text[0] == '-';
    Text.remove_prefix(1);
  }
  if (Text.empty())
    return false;
  for (char C : Text)
    if (C < '0' || C > '9')
      return false;
  uint64_t Magnitude;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Magnitude);
  if (Error != std::errc() || End != Text.data() + Text.size())
    return false; // beyond 64 bits
  constexpr uint64_t MostNegative = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  // Negative texts may reach 2^63: "-9223372036854775808" becomes a number, while
  // "-9223372036854775809" stays a string.
  if (Negative && Magnitude > MostNegative)
    return false;
  // Rebuilt from the parsed value, so "+7" and "007" become 7 and "-0" becomes 0.
  Number = (Negative && Magnitude > 0 ? "-" : "") + std::to_string(Magnitude);
  return true;
}

TJSONReportWriter::TJSONReportWriter(TOutputStream &Output)
    : FJSONWriter(std::make_unique<TJsonWriter>(Output, TEncoding::UTF8())) {
  FJSONWriter->OpenObject("");
  FJSONWriter->OpenArray("tables");
}

TJSONReportWriter::~TJSONReportWriter() = default;

void TJSONReportWriter::AddHeadings(const std::vector<std::string> &Strings) {
  FHeadings.clear();
  // Taken by value so each heading is edited as a copy: "Total Size" becomes "total-size".
  for (std::string Name : Strings) {
    for (char &C : Name)
      if (C >= 'A' && C <= 'Z')
        C = static_cast<char>(C + ('a' - 'A'));
      else if (C == ' ')
        C = '-';
    FHeadings.push_back(std::move(Name));
  }
}

void TJSONReportWriter::NewGroup(const std::string &Id, const std::string &Caption) {
  FStackPos = FJSONWriter->GetStackPos();
  FJSONWriter->OpenObject("");
  if (!Id.empty())
    FJSONWriter->WriteValue("id", Id);
  if (!Caption.empty())
    FJSONWriter->WriteValue("caption", Caption);
  FJSONWriter->OpenArray("records");
}

void TJSONReportWriter::NewRow() {
  FJSONWriter->OpenObject("");
}

void TJSONReportWriter::AddValue(const std::string &Value) {
  CheckListIndex(FColCount, FHeadings.size());
  FJSONWriter->WriteValue(FHeadings[FColCount], Value);
  ++FColCount;
}

void TJSONReportWriter::EndRow() {
  FJSONWriter->CloseCurrent();
  // NewTotal leaves the count alone, so a total starts from the reset done here.
  FColCount = 0;
}

void TJSONReportWriter::EndTotal() {
  FJSONWriter->CloseCurrent();
  FColCount = 0;
}

void TJSONReportWriter::NewTotal() {
  // Closes the innermost container, which has to be "records", so the last row must be ended
  // first; "summary" then becomes a member of the table object.
  FJSONWriter->CloseCurrent();
  FJSONWriter->OpenObject("summary");
}

void TJSONReportWriter::EndGroup() {
  // With a summary the depth is 3 after EndTotal, and one close reaches the normally saved 2;
  // without one, "records" and the table object are both closed.
  while (FJSONWriter->GetStackPos() > FStackPos)
    FJSONWriter->CloseCurrent();
}

void TJSONReportWriter::Finish() {
  FJSONWriter->CloseAll();
  FJSONWriter->Stream().Flush();
}
