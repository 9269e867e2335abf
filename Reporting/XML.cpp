/*
 * Writes an XML report. TXMLWriter emits the declaration and opens the root element.
 * TXMLReportWriter adds, per table, a table element with an optional caption and a records element
 * of record rows, which NewTotal closes and replaces with a summary. Each cell is an element named
 * by ElementName from its column heading, which decodes the heading with DecodeAt and keeps only
 * XML name characters.
 */
#include "Reporting/XML.h"

namespace {

// The document writer of this format: writes the declaration and opens the
// root element while it is created. Kept inside this file, away from the
// command document's writer of the same name.
class TXMLWriter : public TTagStreamWriter {
public:
  TXMLWriter(TOutputStream &Stream, const TEncoding &Encoding)
      : TTagStreamWriter(Stream, Encoding) {
    WriteDeclaration();
    OpenRoot();
  }

private:
  void WriteDeclaration() { WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }
  void OpenRoot() { OpenTag("root"); }
};

// The code point of the UTF-8 sequence at Text[Pos], and its length; an
// invalid byte gives 0 (no name character) and length 1.
char32_t DecodeAt(const std::string &Text, size_t Pos, size_t &Length) {
  unsigned char Lead = static_cast<unsigned char>(Text[Pos]);
  char32_t Code;
  if (Lead < 0x80) {
    Length = 1;
    return Lead;
  } else if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
    // Only the payload bits of each byte are kept: for C3 A9 the lead gives 0x03, and the loop
    // makes (0x03 << 6) | 0x29 = 0xE9.
    Code = Lead & 0x1F;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    Code = Lead & 0x0F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    Code = Lead & 0x07;
  } else {
    Length = 1;
    return 0;
  }
  if (Pos + Length > Text.size()) {
    Length = 1;
    return 0;
  }
  for (size_t I = 1; I < Length; ++I) {
    unsigned char Next = static_cast<unsigned char>(Text[Pos + I]);
    if ((Next & 0xC0) != 0x80) {
      Length = 1;
      return 0;
    }
    Code = (Code << 6) | (Next & 0x3F);
  }
  return Code;
}

// XML 1.0 NameStartChar, without the colon.
bool IsNameStartChar(char32_t C) {
  return (C >= 'A' && C <= 'Z') || C == '_' || (C >= 'a' && C <= 'z') || (C >= 0xC0 && C <= 0xD6) ||
         (C >= 0xD8 && C <= 0xF6) || (C >= 0xF8 && C <= 0x2FF) || (C >= 0x370 && C <= 0x37D) ||
         (C >= 0x37F && C <= 0x1FFF) || (C >= 0x200C && C <= 0x200D) ||
         (C >= 0x2070 && C <= 0x218F) || (C >= 0x2C00 && C <= 0x2FEF) ||
         (C >= 0x3001 && C <= 0xD7FF) || (C >= 0xF900 && C <= 0xFDCF) ||
         (C >= 0xFDF0 && C <= 0xFFFD) || (C >= 0x10000 && C <= 0xEFFFF);
}

// XML 1.0 NameChar, without the colon.
bool IsNameChar(char32_t C) {
  return IsNameStartChar(C) || C == '-' || C == '.' || (C >= '0' && C <= '9') || C == 0xB7 ||
         (C >= 0x300 && C <= 0x36F) || (C >= 0x203F && C <= 0x2040);
}

} // namespace

std::string TXMLReportWriter::ElementName(const std::string &Heading) {
  std::string Name;
  // Holds the first code after mapping, which decides whether the name needs a leading underscore.
  char32_t First = 0;
  for (size_t Pos = 0; Pos < Heading.size();) {
    size_t Length;
    char32_t Code = DecodeAt(Heading, Pos, Length);
    if (Code >= 'A' && Code <= 'Z')
      Code += 'a' - 'A';
    // The colon and any invalid byte, which decodes to 0, also become a hyphen, one per byte.
    if (!IsNameChar(Code))
      Code = '-'; // the space among others
    if (Name.empty())
      First = Code;
    if (Code < 0x80)
      Name += static_cast<char>(Code);
    else
      Name.append(Heading, Pos, Length);
    Pos += Length;
  }
  // A name starting with a digit, hyphen or dot gets an underscore: "2nd" becomes "_2nd", and an
  // empty heading becomes "_".
  return IsNameStartChar(First) ? Name : "_" + Name;
}

TXMLReportWriter::TXMLReportWriter(TOutputStream &Output)
    : FXMLWriter(std::make_unique<TXMLWriter>(Output, TEncoding::UTF8())) {}

TXMLReportWriter::~TXMLReportWriter() = default;

void TXMLReportWriter::AddHeadings(const std::vector<std::string> &Strings) {
  FHeadings.clear();
  for (const std::string &Heading : Strings)
    FHeadings.push_back(ElementName(Heading));
}

void TXMLReportWriter::NewGroup(const std::string &Id, const std::string &Caption) {
  // The depth before the table, so EndGroup closes down to it whatever the table left open.
  FStackPos = FXMLWriter->GetStackPos();
  FXMLWriter->OpenTag("table", Id.empty() ? std::string()
                                          : "id=\"" + TTagStreamWriter::EscapeText(Id) + "\"");
  if (!Caption.empty())
    FXMLWriter->AddText("caption", Caption);
  FXMLWriter->OpenTag("records");
}

void TXMLReportWriter::NewRow() {
  FXMLWriter->OpenTag("record");
}

void TXMLReportWriter::AddValue(const std::string &Value) {
  CheckListIndex(FColCount, FHeadings.size());
  FXMLWriter->AddText(FHeadings[FColCount], Value);
  ++FColCount;
}

void TXMLReportWriter::EndRow() {
  FXMLWriter->CloseTag();
  FColCount = 0;
}

void TXMLReportWriter::EndTotal() {
  FXMLWriter->CloseTag();
  FColCount = 0;
}

void TXMLReportWriter::NewTotal() {
  // Closes "records", so the last row must already be ended; "summary" is then a child of the
  // table element.
  FXMLWriter->CloseTag();
  FXMLWriter->OpenTag("summary");
}

void TXMLReportWriter::EndGroup() {
  // After EndTotal only the table is left to close; without a summary, records and table are both
  // closed.
  while (FXMLWriter->GetStackPos() > FStackPos)
    FXMLWriter->CloseTag();
}

void TXMLReportWriter::Finish() {
  // Closes the root and anything still open, then flushes without closing the stream.
  FXMLWriter->CloseAllTags();
  FXMLWriter->Stream().Flush();
}
