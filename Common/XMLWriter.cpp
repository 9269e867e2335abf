// The command document's writers: the document's text
// is written as the values come, byte for byte as a DOM of the same
// elements saved raw with a byte-order mark and no declaration would be.

#include "Common/XMLWriter.h"

#include <charconv>

#include "Common/XMLText.h"

namespace {

// NewDocument starts every document with these three bytes, and the root's start tag follows them
// with no declaration.
const char Bom[] = "\xEF\xBB\xBF";
const char RootName[] = "root";

// Appends Text to Out as element content: "&", "<" and ">" as references,
// every line break (CR, LF or CR LF) as CR LF, the rest as it is. Returns
// false, with Problem naming it, at the first character that XML 1.0
// cannot carry; what was appended then is of no use.
bool AppendElementText(std::string &Out, const std::string &Text, std::string &Problem) {
  const auto *S = reinterpret_cast<const unsigned char *>(Text.data());
  const size_t N = Text.size();
  size_t Run = 0; // start of the bytes not yet appended
  for (size_t I = 0; I < N;) {
    const unsigned char C = S[I];
    // Printable ASCII other than the three escaped characters, and tab, stay in the pending run
    // and are later copied in one append.
    if ((C >= 0x20 && C < 0x80 && C != '&' && C != '<' && C != '>') || C == '\t') {
      ++I;
      continue;
    }
    // Bytes from 0x80 on must form a well-formed UTF-8 sequence of a character XML allows; they
    // too stay in the run, copied as sent.
    if (C >= 0x80) {
      uint32_t Code;
      const size_t Length = DecodeUTF8(S, N, I, Code, Problem);
      if (Length == 0)
        return false;
      if (!IsXMLChar(Code)) {
        Problem = Format("character U+%04X", Code);
        return false;
      }
      I += Length;
      continue;
    }
    // Reached for "&", "<", ">", CR, LF and the other controls below 0x20: the pending run is
    // flushed before the replacement.
    Out.append(Text, Run, I - Run);
    switch (C) {
    case '&':
      Out += "&amp;";
      break;
    case '<':
      Out += "&lt;";
      break;
    case '>':
      Out += "&gt;";
      break;
    case '\r':
    case '\n':
      Out += "\r\n";
      if (C == '\r' && I + 1 < N && S[I + 1] == '\n')
        ++I;
      break;
    default:
      Problem = Format("character U+%04X", static_cast<unsigned>(C));
      return false;
    }
    // The run restarts after the handled byte, or after the LF of a CR LF pair.
    Run = ++I;
  }
  Out.append(Text, Run, N - Run);
  return true;
}

} // namespace

// TXMLWriter

TXMLWriter::TXMLWriter(std::string &Stream) : TXMLBaseIO(Stream) {
  NewDocument();
}

void TXMLWriter::NewDocument() {
  FBody.assign(Bom);
  FBody += '<';
  FBody += RootName;
  FStartTagOpen = true;
  FOpen.clear();
  // Serials only grow, so this root's serial differs from that of every element of an earlier
  // document.
  FOpen.push_back({RootName, ++FNextSerial});
  FDepth = 0;
  FCurrentSerial = FOpen[0].Serial;
  FNodeStack.clear();
  FNulTextElement.clear();
  FTextError.clear();
}

void TXMLWriter::GoToRoot() {
  FDepth = 0;
  // After Finish FOpen is empty and serial 0 matches no element, so a later write fails the
  // assertion in BeginChild.
  FCurrentSerial = FOpen.empty() ? 0 : FOpen[0].Serial;
}

void TXMLWriter::PushNode() {
  // Saves depth and serial rather than a node; BeginChild checks on the next write that the
  // restored element is still open.
  FNodeStack.push_back({FDepth, FCurrentSerial});
}

void TXMLWriter::PopNode() {
  Assert(!FNodeStack.empty(), __FILE__, __LINE__);
  FDepth = FNodeStack.back().Depth;
  FCurrentSerial = FNodeStack.back().Serial;
  FNodeStack.pop_back();
}

void TXMLWriter::CloseLast() {
  // A start tag still lacking its ">" means the element got no content, so it closes as "<name/>".
  if (FStartTagOpen) {
    FBody += "/>";
    FStartTagOpen = false;
  } else {
    FBody += "</";
    FBody += FOpen.back().Name;
    FBody += '>';
  }
  FOpen.pop_back();
}

void TXMLWriter::BeginChild() {
  // The current element must still be open: the one saved at its depth.
  Assert(FDepth < FOpen.size() && FOpen[FDepth].Serial == FCurrentSerial, __FILE__, __LINE__);
  // After OpenNode("a"), OpenNode("b"), GoToRoot and WriteInteger("n", 1), this ends "b" and "a"
  // first, giving "<a><b/></a><n>1</n>".
  while (FOpen.size() > FDepth + 1)
    CloseLast();
  if (FStartTagOpen) {
    FBody += '>';
    FStartTagOpen = false;
  }
}

void TXMLWriter::OpenNode(const std::string &Name) {
  BeginChild();
  FBody += '<';
  FBody += Name;
  // The start tag is left without ">" so that an element that gets no child ends as "<name/>".
  FStartTagOpen = true;
  FOpen.push_back({Name, ++FNextSerial});
  FDepth = FOpen.size() - 1;
  FCurrentSerial = FOpen.back().Serial;
}

void TXMLWriter::WriteLeaf(const std::string &Name, const char *Text, size_t Size) {
  BeginChild();
  FBody += '<';
  FBody += Name;
  FBody += '>';
  FBody.append(Text, Size);
  FBody += "</";
  FBody += Name;
  FBody += '>';
}

void TXMLWriter::WriteString(const std::string &Name, const std::string &Value) {
  WriteText(Name, Value, IsWhiteSpaceOnly(Value));
}

void TXMLWriter::WriteStringAsIs(const std::string &Name, const std::string &Value) {
  WriteText(Name, Value, Value.empty());
}

void TXMLWriter::WriteText(const std::string &Name, const std::string &Value, bool Empty) {
  // A text with NUL writes nothing and keeps only the first such element's name; Finish raises for
  // it before any other text error.
  if (Value.find('\0') != std::string::npos) {
    if (FNulTextElement.empty())
      FNulTextElement = Name;
    return; // Finish refuses the document
  }
  BeginChild();
  FBody += '<';
  FBody += Name;
  // WriteString passes true for white space only, WriteStringAsIs only for the empty text.
  if (Empty) {
    FBody += "/>";
    return;
  }
  FBody += '>';
  std::string Problem;
  // The element is closed even after a failed append so the text stays balanced; only the first
  // error is kept for Finish.
  if (!AppendElementText(FBody, Value, Problem) && FTextError.empty())
    FTextError = UnwritableText(Name.c_str(), Problem).Message();
  FBody += "</";
  FBody += Name;
  FBody += '>';
}

void TXMLWriter::WriteBoolean(const std::string &Name, bool Value) {
  WriteLeaf(Name, Value ? "1" : "0", 1);
}

template <class TInteger> void TXMLWriter::WriteDecimal(const std::string &Name, TInteger Value) {
  char Buffer[24]; // any 64-bit integer
  WriteLeaf(Name, Buffer,
            static_cast<size_t>(std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr - Buffer));
}

void TXMLWriter::WriteInteger(const std::string &Name, int32_t Value) {
  WriteDecimal(Name, Value);
}

void TXMLWriter::WriteInt64(const std::string &Name, int64_t Value) {
  WriteDecimal(Name, Value);
}

void TXMLWriter::WriteCardinal(const std::string &Name, uint32_t Value) {
  WriteDecimal(Name, Value);
}

void TXMLWriter::WriteUInt64(const std::string &Name, uint64_t Value) {
  WriteDecimal(Name, Value);
}

void TXMLWriter::WriteFloat(const std::string &Name, double Value) {
  const std::string Text = FloatToISOText(Value);
  WriteLeaf(Name, Text.data(), Text.size());
}

void TXMLWriter::WriteDate(const std::string &Name, TDateTime Value) {
  char Buffer[ISOTextCapacity];
  WriteLeaf(Name, Buffer, static_cast<size_t>(WriteISODate(Buffer, Value) - Buffer));
}

void TXMLWriter::WriteTime(const std::string &Name, TDateTime Value) {
  char Buffer[ISOTextCapacity];
  WriteLeaf(Name, Buffer, static_cast<size_t>(WriteISOTime(Buffer, Value) - Buffer));
}

void TXMLWriter::WriteDateTime(const std::string &Name, TDateTime Value) {
  char Buffer[ISOTextCapacity];
  WriteLeaf(Name, Buffer, static_cast<size_t>(WriteISODateTime(Buffer, Value) - Buffer));
}

void TXMLWriter::Clear() {
  FStream.clear();
  NewDocument();
}

void TXMLWriter::Finish() {
  // Both errors are raised before anything is closed or moved, so the stream keeps what it held.
  if (!FNulTextElement.empty())
    throw UnwritableText(FNulTextElement.c_str(), "character U+0000");
  if (!FTextError.empty())
    throw EStreamError(FTextError);
  while (!FOpen.empty())
    CloseLast();
  // Swapping saves a copy into an empty stream; FBody is emptied either way, so no document is
  // open until NewDocument or Clear.
  if (FStream.empty())
    FStream.swap(FBody);
  else
    FStream += FBody;
  FBody.clear();
}

// TCommandWriter

void TCommandWriter::Finish() {
  // Command and status are written after the payload, each from the root, which closes whatever
  // elements the caller left open.
  WriteCommand();
  WriteStatus();
  TXMLWriter::Finish();
}

void TCommandWriter::WriteCommand() {
  GoToRoot();
  WriteString("command", XMLCommandName(FCommand));
}

void TCommandWriter::WriteStatus() {
  GoToRoot();
  // OpenNode leaves "status" current, so "value" and "message" become its children.
  OpenNode("status");
  WriteBoolean("value", FStatus);
  WriteString("message", FMessage);
}
