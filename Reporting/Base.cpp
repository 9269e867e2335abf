/*
 * Turns report values and markup into encoded text on an output stream. The integer overloads of
 * TReportWriter reduce numbers to decimal text for the format's own string AddValue. TStreamWriter
 * encodes each text and passes it to the stream as one write, and TBOMStreamWriter first puts the
 * encoding's byte-order mark at the start of an empty stream. TTagStreamWriter builds indented tag
 * lines on Write and WriteLine; its stack of open tags sets the indentation and is popped
 * innermost first.
 */
#include "Reporting/Base.h"

#include "Common/SysUtils.h"

void TReportWriter::AddValue(int32_t Value) {
  AddValue(std::to_string(Value));
}

void TReportWriter::AddValue(int64_t Value) {
  AddValue(std::to_string(Value));
}

TStreamWriter::TStreamWriter(TOutputStream &Stream, const TEncoding &Encoding)
    : FStream(Stream), FEncoding(Encoding) {}

void TStreamWriter::Write(std::string_view Value) {
  // A UTF-8 target takes the text's bytes unchanged with no conversion, and an empty text makes no
  // stream write.
  if (FEncoding.IsUTF8()) {
    if (!Value.empty())
      FStream.Write(Value.data(), Value.size());
    return;
  }
  std::string Bytes = FEncoding.GetBytes(Value);
  if (!Bytes.empty())
    FStream.Write(Bytes.data(), Bytes.size());
}

void TStreamWriter::WriteLine() {
  Write("\r\n");
}

void TStreamWriter::WriteLine(std::string_view Value) {
  std::string Line;
  // Building the whole line first keeps the text and CR LF in one encoding pass and one stream
  // write.
  Line.reserve(Value.size() + 2);
  Line.append(Value).append("\r\n");
  Write(Line);
}

TBOMStreamWriter::TBOMStreamWriter(TOutputStream &Stream, const TEncoding &Encoding)
    : TStreamWriter(Stream, Encoding) {
  std::string_view Preamble = Encoding.Preamble();
  // Only a stream at position 0 gets the mark, so a stream that already holds data never gets one
  // in the middle.
  if (Stream.Position() == 0 && !Preamble.empty())
    Stream.Write(Preamble.data(), Preamble.size());
}

TTagStreamWriter::TTagStreamWriter(TOutputStream &Stream, const TEncoding &Encoding)
    : TStreamWriter(Stream, Encoding) {}

TTagStreamWriter::~TTagStreamWriter() {
  try {
    CloseAllTags();
  } catch (...) {
    // The stream keeps a write failure for its owner's Close.
  }
}

void TTagStreamWriter::WriteStartTag(const std::string &Tag, const std::string &Attrs) {
  // The indent is one space per open tag. For example, with two tags open the line starts with two
  // spaces.
  std::string Line(FTags.size(), ' ');
  Line.append("<").append(Tag);
  if (!Attrs.empty())
    Line.append(" ").append(Attrs);
  Line.append(">");
  WriteLine(Line);
}

void TTagStreamWriter::OpenTag(const std::string &Tag, const std::string &Attrs) {
  WriteStartTag(Tag, Attrs);
  FTags.push_back(Tag);
}

void TTagStreamWriter::AddClosedTag(const std::string &Tag, const std::string &Attrs) {
  WriteStartTag(Tag, Attrs);
}

void TTagStreamWriter::AddText(const std::string &Tag, const std::string &Text,
                               const std::string &Attrs) {
  std::string Start(FTags.size(), ' ');
  Start.append("<").append(Tag);
  if (!Attrs.empty())
    Start.append(" ").append(Attrs);
  Start.append(">");
  Write(Start);
  try {
    Write(EscapeText(Text));
  } catch (...) {
    WriteLine("</" + Tag + ">");
    throw;
  }
  WriteLine("</" + Tag + ">");
}

void TTagStreamWriter::CloseTag() {
  if (FTags.empty())
    throw EListError("Unbalanced stack or queue operation");
  // Popping before the indent is counted gives the end tag its start tag's depth. With html and
  // body open, closing body indents by one space.
  std::string Tag = std::move(FTags.back());
  FTags.pop_back();
  std::string Line(FTags.size(), ' ');
  Line.append("</").append(Tag).append(">");
  WriteLine(Line);
}

void TTagStreamWriter::CloseAllTags() {
  while (!FTags.empty())
    CloseTag();
}

std::string TTagStreamWriter::EscapeText(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
    case '"':
      Result += "&quot;";
      break;
    case '&':
      Result += "&amp;";
      break;
    case '\'':
      Result += "&apos;";
      break;
    case '<':
      Result += "&lt;";
      break;
    case '>':
      Result += "&gt;";
      break;
    default:
      Result += C;
    }
  }
  return Result;
}

void CheckListIndex(int Index, size_t Count) {
  // The sign test comes first, so the cast to size_t never sees a negative Index.
  if (Index < 0 || static_cast<size_t>(Index) >= Count)
    throw EListError(Format("List index out of bounds (%d)", Index));
}
