#include "Common/Streaming.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Common/SysUtils.h"

const char *const XMLCommandNames[XMLCommandCount] = {
    "XmlInvalidCommand", "XmlSessionSetup", "XmlSetSettings", "XmlGetPeriodInfo",
    "XmlGetPeriodData",  "XmlGetAlerts",    "XmlSetAlerts",   "XmlTestAlert",
    "XmlGetStatus",      "XmlRunTest",      "XmlReset",
};

const char *XMLCommandName(TXMLCommand Command) {
  int Index = static_cast<int>(Command);
  Assert(Index < XMLCommandCount, __FILE__, __LINE__);
  return XMLCommandNames[Index];
}

TXMLCommand XMLCommandFromName(const std::string &Name) {
  for (int I = 0; I < XMLCommandCount; ++I)
    if (Name == XMLCommandNames[I])
      return static_cast<TXMLCommand>(I);
  return TXMLCommand::XmlInvalidCommand;
}

namespace {

const char *const RootName = "root";

bool IsWhiteSpaceOnly(const std::string &Text) {
  return Text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Every line break (CR, LF or CR LF) as CR LF.
std::string LineBreaksToCRLF(const std::string &Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (C == '\r' || C == '\n') {
      Result += "\r\n";
      if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')
        ++I;
    } else {
      Result += C;
    }
  }
  return Result;
}

// Decodes the UTF-8 sequence that starts at S[I] (I < N) into Code and
// returns its length; returns 0 when the bytes there are no well-formed
// sequence (a stray or overlong lead byte, a missing continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF), with Problem
// saying which.
size_t DecodeUTF8(const unsigned char *S, size_t N, size_t I, uint32_t &Code,
                  std::string &Problem) {
  unsigned char B = S[I];
  size_t Length;
  if (B < 0x80) {
    Code = B;
    return 1;
  }
  if (B >= 0xC2 && B <= 0xDF) {
    Code = B & 0x1F;
    Length = 2;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Code = B & 0x0F;
    Length = 3;
  } else if (B >= 0xF0 && B <= 0xF4) {
    Code = B & 0x07;
    Length = 4;
  } else {
    Problem = Format("byte 0x%02X that is not UTF-8", B);
    return 0;
  }
  if (I + Length > N) {
    Problem = "a truncated UTF-8 sequence";
    return 0;
  }
  for (size_t K = 1; K < Length; ++K) {
    if ((S[I + K] & 0xC0) != 0x80) {
      Problem = Format("byte 0x%02X that is not UTF-8", B);
      return 0;
    }
    Code = (Code << 6) | (S[I + K] & 0x3F);
  }
  static const uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < Least[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    Problem = "an invalid UTF-8 sequence";
    return 0;
  }
  return Length;
}

// Whether Code is one of the control characters XML 1.0 forbids: those below
// 0x20 but tab, LF and CR. DEL (0x7F) and the controls from 0x80 on are
// characters XML 1.0 allows.
bool IsForbiddenControl(uint32_t Code) {
  return Code < 0x20 && Code != '\t' && Code != '\r' && Code != '\n';
}

// Whether XML 1.0 can carry the code point (a well-formed one, see above).
bool IsXMLChar(uint32_t Code) {
  return !IsForbiddenControl(Code) && Code != 0xFFFE && Code != 0xFFFF;
}

// The first forbidden control character (see IsForbiddenControl) among the
// Size bytes at Text; nullptr when there is none.
const char *FindForbiddenControl(const char *Text, size_t Size) {
  const auto *Bytes = reinterpret_cast<const unsigned char *>(Text);
  // Whole blocks are tested without a branch per byte, which the compiler
  // turns into vector code: a reply of megabytes is passed over at a small
  // fraction of its parse.
  constexpr size_t Block = 64;
  size_t I = 0;
  for (; I + Block <= Size; I += Block) {
    unsigned char Found = 0;
    for (size_t K = 0; K < Block; ++K) {
      const unsigned char C = Bytes[I + K];
      Found |= static_cast<unsigned char>((C < 0x20) & (C != '\t') & (C != '\r') & (C != '\n'));
    }
    if (Found)
      break;
  }
  for (; I < Size; ++I)
    if (IsForbiddenControl(Bytes[I]))
      return Text + I;
  return nullptr;
}

// Finds the first character of Text that XML 1.0 cannot carry. Returns false
// when there is none; otherwise Problem says what it is.
bool FindInvalidXMLChar(const std::string &Text, std::string &Problem) {
  const auto *S = reinterpret_cast<const unsigned char *>(Text.data());
  size_t N = Text.size();
  for (size_t I = 0; I < N;) {
    uint32_t Code;
    size_t Length = DecodeUTF8(S, N, I, Code, Problem);
    if (Length == 0)
      return true;
    if (!IsXMLChar(Code)) {
      Problem = Format("character U+%04X", Code);
      return true;
    }
    I += Length;
  }
  return false;
}

// Calls Visit for every node below Top, in document order. The walk is
// iterative, so a deeply nested document cannot exhaust the stack.
template <class TVisit> void ForEachNodeBelow(pugi::xml_node Top, TVisit Visit) {
  pugi::xml_node Node = Top.first_child();
  while (Node) {
    Visit(Node);
    if (Node.first_child()) {
      Node = Node.first_child();
      continue;
    }
    while (Node != Top && !Node.next_sibling())
      Node = Node.parent();
    if (Node == Top)
      break;
    Node = Node.next_sibling();
  }
}

// The writer's error for a text of element Element that holds Problem.
EStreamError UnwritableText(const char *Element, const std::string &Problem) {
  return EStreamError(Format("The text of element \"%s\" holds %s, which XML cannot carry", Element,
                             Problem.c_str()));
}

// Calls Visit for every text node (plain or CDATA) below Top, in document
// order.
template <class TVisit> void ForEachTextBelow(pugi::xml_node Top, TVisit Visit) {
  ForEachNodeBelow(Top, [&Visit](pugi::xml_node Node) {
    if (Node.type() == pugi::node_pcdata || Node.type() == pugi::node_cdata)
      Visit(Node);
  });
}

// Raises EStreamError for the first text in Document that XML 1.0 cannot
// carry.
void CheckWritableTexts(const pugi::xml_document &Document) {
  ForEachTextBelow(Document, [](pugi::xml_node Text) {
    std::string Problem;
    if (FindInvalidXMLChar(Text.value(), Problem))
      throw UnwritableText(Text.parent().name(), Problem);
  });
}

void AppendUTF8(std::string &Text, uint32_t Code) {
  if (Code < 0x80) {
    Text += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Text += static_cast<char>(0xC0 | (Code >> 6));
    Text += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Text += static_cast<char>(0xE0 | (Code >> 12));
    Text += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Text += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Text += static_cast<char>(0xF0 | (Code >> 18));
    Text += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Text += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Text += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

// The code point of the character reference Digits ("#65" or "#x41", the
// text between "&" and ";"); false unless it is one of those forms and
// names a character XML 1.0 can carry (not NUL, no other control character
// but tab, CR and LF, no surrogate, not U+FFFE or U+FFFF, nothing past
// U+10FFFF).
bool CharacterReferenceCode(const std::string &Digits, uint32_t &Code) {
  bool Hex = Digits.size() > 1 && Digits[1] == 'x';
  size_t First = Hex ? 2 : 1;
  if (Digits.size() <= First)
    return false;
  uint64_t Value = 0;
  for (size_t I = First; I < Digits.size(); ++I) {
    char C = Digits[I];
    int Digit;
    if (C >= '0' && C <= '9')
      Digit = C - '0';
    else if (Hex && C >= 'a' && C <= 'f')
      Digit = C - 'a' + 10;
    else if (Hex && C >= 'A' && C <= 'F')
      Digit = C - 'A' + 10;
    else
      return false;
    Value = Value * (Hex ? 16 : 10) + Digit;
    if (Value > 0x10FFFF)
      return false; // also keeps the value from wrapping round
  }
  Code = static_cast<uint32_t>(Value);
  return !(Code >= 0xD800 && Code <= 0xDFFF) && IsXMLChar(Code);
}

// Calls Visit(Holder, Where) for every attribute of Top and of the elements
// below it (Holder a pugi::xml_attribute) and every text below Top, plain or
// CDATA (Holder a pugi::xml_node), in document order. Where() describes the
// place for a message: "the attribute "a" of element "s"" or "the text of
// element "s"".
template <class TVisit> void ForEachValueAt(pugi::xml_node Top, TVisit Visit) {
  const auto VisitNode = [&Visit](pugi::xml_node Node) {
    if (Node.type() == pugi::node_element) {
      for (pugi::xml_attribute Attribute : Node.attributes())
        Visit(Attribute, [Attribute, Node] {
          return Format("the attribute \"%s\" of element \"%s\"", Attribute.name(), Node.name());
        });
    } else if (Node.type() == pugi::node_pcdata || Node.type() == pugi::node_cdata) {
      Visit(Node, [Node] { return Format("the text of element \"%s\"", Node.parent().name()); });
    }
  };
  VisitNode(Top);
  ForEachNodeBelow(Top, VisitNode);
}

// Whether a value holder of ForEachValueAt is a CDATA section.
bool IsCData(pugi::xml_attribute) { return false; }
bool IsCData(pugi::xml_node Node) { return Node.type() == pugi::node_cdata; }

// Text as the parser left it (references not replaced) with every entity
// and character reference replaced by its character. Raises EStreamError
// for an entity other than the five XML predefines (the reader reads no
// document type declaration, so no other entity is defined), for a
// character reference XML forbids, and for a "&" that starts no reference.
// Where() describes the text's place for the message.
template <class TWhere> std::string ReplaceReferences(const char *Text, const TWhere &Where) {
  static const struct {
    const char *Name;
    char Character;
  } Predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  std::string Result;
  for (const char *P = Text; *P;) {
    if (*P != '&') {
      Result += *P++;
      continue;
    }
    // A reference runs up to the first ";", and holds no white space,
    // markup or quotes before it.
    const char *End = std::strpbrk(P + 1, "; \t\r\n<>&\"'");
    if (!End || *End != ';' || End == P + 1)
      throw EStreamError("Unescaped \"&\" in " + Where());
    std::string Name(P + 1, End);
    std::string Reference = "&" + Name + ";";
    if (Name[0] == '#') {
      uint32_t Code;
      if (!CharacterReferenceCode(Name, Code))
        throw EStreamError(
            Format("Invalid character reference \"%s\" in %s", Reference.c_str(), Where().c_str()));
      AppendUTF8(Result, Code);
    } else {
      char Character = 0;
      for (const auto &Entity : Predefined)
        if (Name == Entity.Name)
          Character = Entity.Character;
      if (Character == 0)
        throw EStreamError(
            Format("Undefined entity \"%s\" in %s", Reference.c_str(), Where().c_str()));
      Result += Character;
    }
    P = End + 1;
  }
  return Result;
}

// Replaces the references in every text and attribute value at or below Top
// (the parser was told to leave them); raises EStreamError for a bad one
// (see ReplaceReferences). CDATA sections hold no references.
void ReplaceReferencesAt(pugi::xml_node Top) {
  ForEachValueAt(Top, [](auto Holder, const auto &Where) {
    if (!IsCData(Holder) && std::strchr(Holder.value(), '&'))
      Holder.set_value(ReplaceReferences(Holder.value(), Where).c_str());
  });
}

// The reader's error for the forbidden control character Character found
// at Place ("in the text of element "s"", "at offset 12").
EStreamError ForbiddenControlError(char Character, const std::string &Place) {
  return EStreamError(Format("Invalid control character 0x%02X %s",
                             static_cast<unsigned char>(Character), Place.c_str()));
}

// Raises EStreamError, naming the character and its place, for the first
// text or attribute value at or below Top that holds a control character
// XML 1.0 forbids.
void CheckControlCharactersAt(pugi::xml_node Top) {
  ForEachValueAt(Top, [](auto Holder, const auto &Where) {
    const char *Value = Holder.value();
    if (const char *Control = FindForbiddenControl(Value, std::strlen(Value)))
      throw ForbiddenControlError(*Control, "in " + Where());
  });
}

// A text node of white space alone. The parser keeps one only where it is
// the only child of its element, so that a value of blanks reads back
// (ReadStringAsSent); everywhere else such a node counts as absent, as it
// is where the parser drops it.
bool IsBlankText(pugi::xml_node Node) {
  return Node.type() == pugi::node_pcdata && IsWhiteSpaceOnly(Node.value());
}

// All text below Element, in document order.
std::string ConcatenatedText(pugi::xml_node Element) {
  std::string Result;
  ForEachTextBelow(Element, [&Result](pugi::xml_node Text) { Result += Text.value(); });
  return Result;
}

class TStringAppender : public pugi::xml_writer {
public:
  explicit TStringAppender(std::string &Target) : FTarget(Target) {}
  void write(const void *Data, size_t Size) override {
    FTarget.append(static_cast<const char *>(Data), Size);
  }

private:
  std::string &FTarget;
};

} // namespace

std::string XMLCarriableText(const std::string &Text) {
  const auto *S = reinterpret_cast<const unsigned char *>(Text.data());
  size_t N = Text.size();
  std::string Result;
  Result.reserve(N);
  std::string Problem;
  for (size_t I = 0; I < N;) {
    uint32_t Code;
    size_t Length = DecodeUTF8(S, N, I, Code, Problem);
    if (Length > 0 && IsXMLChar(Code))
      Result.append(Text, I, Length);
    else
      Result += '?';
    I += Length > 0 ? Length : 1;
  }
  return Result;
}

std::string FloatToISOText(double Value) {
  if (std::isnan(Value))
    return "NAN";
  if (std::isinf(Value))
    return Value > 0 ? "INF" : "-INF";
  if (Value == 0)
    return "0";
  // 15 significant digits, rounded: "-d.dddddddddddddde-XX".
  char Buffer[64];
  auto [End, Error] =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::scientific, 14);
  (void)Error; // 64 characters always suffice
  std::string Scientific(Buffer, End);
  // Next to the largest double, rounding to 15 digits carries the text past
  // it, and no reader takes such a text back; there the digits are cut off
  // instead of rounded.
  double Back;
  if (!TryISOTextToFloat(Scientific, Back)) {
    End =
        std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::scientific, 16).ptr;
    std::string Long(Buffer, End);
    Scientific = Long.substr(0, Long.find('.') + 15) + Long.substr(Long.find('e'));
  }
  size_t E = Scientific.find('e');
  int Exponent = std::atoi(Scientific.c_str() + E + 1);
  std::string Digits;
  for (size_t I = 0; I < E; ++I)
    if (Scientific[I] >= '0' && Scientific[I] <= '9')
      Digits += Scientific[I];
  while (Digits.size() > 1 && Digits.back() == '0')
    Digits.pop_back();

  std::string Result = Value < 0 ? "-" : "";
  if (Exponent < -5 || Exponent >= 15) {
    Result += Digits[0];
    if (Digits.size() > 1)
      Result += "." + Digits.substr(1);
    Result += Format("E%d", Exponent);
  } else if (Exponent < 0) {
    Result += "0." + std::string(-Exponent - 1, '0') + Digits;
  } else {
    size_t IntegerDigits = Exponent + 1;
    if (Digits.size() <= IntegerDigits) {
      Result += Digits + std::string(IntegerDigits - Digits.size(), '0');
    } else {
      Result += Digits.substr(0, IntegerDigits) + "." + Digits.substr(IntegerDigits);
    }
  }
  return Result;
}

bool TryISOTextToFloat(const std::string &Text, double &Value) {
  const char *First = Text.data();
  const char *Last = First + Text.size();
  double V;
  auto [Ptr, Error] = std::from_chars(First, Last, V, std::chars_format::general);
  if (Error != std::errc() || Ptr != Last)
    return false;
  Value = V;
  return true;
}

// TXMLBaseIO

TXMLBaseIO::TXMLBaseIO(std::string &Stream) : FStream(Stream) { NewDocument(); }

TXMLBaseIO::~TXMLBaseIO() = default;

void TXMLBaseIO::NewDocument() {
  FDocument.reset();
  FNodeStack.clear();
  FNulTextElement.clear();
  FRoot = FDocument.append_child(RootName);
  FCurrent = FRoot;
}

void TXMLBaseIO::GoToRoot() { FCurrent = FRoot; }

void TXMLBaseIO::PushNode() { FNodeStack.push_back(FCurrent); }

void TXMLBaseIO::PopNode() {
  Assert(!FNodeStack.empty(), __FILE__, __LINE__);
  FCurrent = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLBaseIO::Close() {
  if (!FNodeStack.empty())
    throw EStreamError("Non-empty XML stack");
}

// TXMLWriter

void TXMLWriter::OpenNode(const std::string &Name) {
  FCurrent = FCurrent.append_child(Name.c_str());
}

void TXMLWriter::WriteString(const std::string &Name, const std::string &Value) {
  pugi::xml_node Element = FCurrent.append_child(Name.c_str());
  // The document keeps texts NUL-terminated and would cut this one short;
  // Finish refuses the document instead.
  if (FNulTextElement.empty() && Value.find('\0') != std::string::npos)
    FNulTextElement = Name;
  if (!IsWhiteSpaceOnly(Value))
    Element.append_child(pugi::node_pcdata).set_value(LineBreaksToCRLF(Value).c_str());
}

void TXMLWriter::WriteBoolean(const std::string &Name, bool Value) {
  WriteString(Name, Value ? "1" : "0");
}

void TXMLWriter::WriteInteger(const std::string &Name, int32_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TXMLWriter::WriteInt64(const std::string &Name, int64_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TXMLWriter::WriteCardinal(const std::string &Name, uint32_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TXMLWriter::WriteUInt64(const std::string &Name, uint64_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TXMLWriter::WriteFloat(const std::string &Name, double Value) {
  WriteString(Name, FloatToISOText(Value));
}

void TXMLWriter::WriteDate(const std::string &Name, TDateTime Value) {
  WriteString(Name, FormatISODate(Value));
}

void TXMLWriter::WriteTime(const std::string &Name, TDateTime Value) {
  WriteString(Name, FormatISOTime(Value));
}

void TXMLWriter::WriteDateTime(const std::string &Name, TDateTime Value) {
  WriteString(Name, FormatISODateTime(Value));
}

void TXMLWriter::Clear() {
  FStream.clear();
  NewDocument();
}

void TXMLWriter::Finish() {
  if (!FNulTextElement.empty())
    throw UnwritableText(FNulTextElement.c_str(), "character U+0000");
  CheckWritableTexts(FDocument);
  TStringAppender Appender(FStream);
  FDocument.save(Appender, "",
                 pugi::format_raw | pugi::format_write_bom | pugi::format_no_declaration,
                 pugi::encoding_utf8);
}

// TXMLReader

void TXMLReader::Load() {
  NewDocument();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  if (FStream.empty())
    throw EStreamError("XML stream is empty");
  // pugixml takes more than XML allows: as a fragment it keeps text and
  // further elements beside the document element, where they can be
  // refused, and with escapes left alone every reference can be checked
  // before it is replaced.
  pugi::xml_parse_result Result = FDocument.load_buffer(
      FStream.data(), FStream.size(),
      (pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata_single) &
          ~pugi::parse_escapes,
      pugi::encoding_auto);
  // A refused document may leave a partial tree; start over so that no
  // cursor points into it.
  try {
    // XML forbids most control characters anywhere in a document; the
    // parser takes them as they are, but for NUL, where it stops short. In
    // the encodings it reads byte for byte (UTF-8, Latin-1) such a character
    // is that byte of the stream; in UTF-16 and UTF-32 only the texts and
    // attribute values are checked.
    const bool ByteEncoded =
        Result.encoding == pugi::encoding_utf8 || Result.encoding == pugi::encoding_latin1;
    const char *Control =
        ByteEncoded ? FindForbiddenControl(FStream.data(), FStream.size()) : nullptr;
    const auto ControlAtOffset = [&] {
      return ForbiddenControlError(
          *Control, Format("at offset %lld", static_cast<long long>(Control - FStream.data())));
    };
    if (!Result) {
      if (Control && Control - FStream.data() <= Result.offset)
        throw ControlAtOffset();
      throw EStreamError(
          Format("%s at offset %lld", Result.description(), static_cast<long long>(Result.offset)));
    }
    if (Control || !ByteEncoded) {
      // Named by its place where it is in a text or an attribute value;
      // otherwise it is in a comment, a processing instruction, the document
      // type declaration or text outside the elements, or it is a NUL, at
      // which the parser stopped.
      for (pugi::xml_node Node = FDocument.first_child(); Node; Node = Node.next_sibling())
        if (Node.type() == pugi::node_element)
          CheckControlCharactersAt(Node);
      if (Control)
        throw ControlAtOffset();
    }
    pugi::xml_node Element;
    for (pugi::xml_node Node = FDocument.first_child(); Node; Node = Node.next_sibling()) {
      if (IsBlankText(Node))
        continue;
      if (Node.type() == pugi::node_pcdata || Node.type() == pugi::node_cdata)
        throw EStreamError(Format("Text outside the document element at offset %lld",
                                  static_cast<long long>(Node.offset_debug())));
      if (Node.type() != pugi::node_element)
        continue;
      if (Element)
        throw EStreamError(Format("A second document element at offset %lld",
                                  static_cast<long long>(Node.offset_debug())));
      Element = Node;
    }
    if (!Element || std::string(Element.name()) != RootName)
      throw EStreamError("Invalid root node");
    // Without a byte "&" (in every encoding the parser reads, "&" holds
    // one) there is no reference, and the walk over the tree is saved.
    if (std::memchr(FStream.data(), '&', FStream.size()))
      ReplaceReferencesAt(Element);
    FNodeStack.clear();
    FRoot = Element;
    FCurrent = Element;
  } catch (const EStreamError &) {
    NewDocument();
    throw;
  }
}

void TXMLReader::OpenNode(const std::string &Name) {
  if (!TryOpenNode(Name))
    throw EStreamError(Format("Node \"%s\" is not found", Name.c_str()));
}

bool TXMLReader::TryOpenNode(const std::string &Name) {
  pugi::xml_node Child = FCurrent.child(Name.c_str());
  if (!Child)
    return false;
  FCurrent = Child;
  return true;
}

int TXMLReader::ChildCount() const {
  int Count = 0;
  for (pugi::xml_node Child = FCurrent.first_child(); Child; Child = Child.next_sibling())
    if (!IsBlankText(Child))
      ++Count;
  return Count;
}

void TXMLReader::SelectChild(int Index) {
  pugi::xml_node Child;
  if (Index >= 0) {
    Child = FCurrent.first_child();
    while (Child && IsBlankText(Child))
      Child = Child.next_sibling();
    for (int I = 0; Child && I < Index; ++I) {
      Child = Child.next_sibling();
      while (Child && IsBlankText(Child))
        Child = Child.next_sibling();
    }
  }
  if (!Child)
    throw EStreamError(Format("Node \"%d\" is not found", Index));
  FCurrent = Child;
}

std::string TXMLReader::ReadString(const std::string &Name) const {
  pugi::xml_node Element = FCurrent.child(Name.c_str());
  if (!Element)
    return std::string();
  std::string Text = ConcatenatedText(Element);
  if (IsWhiteSpaceOnly(Text))
    return std::string();
  return LineBreaksToCRLF(Text);
}

std::string TXMLReader::ReadStringAsSent(const std::string &Name) const {
  pugi::xml_node Element = FCurrent.child(Name.c_str());
  return Element ? LineBreaksToCRLF(ConcatenatedText(Element)) : std::string();
}

bool TXMLReader::ReadBoolean(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return false;
  std::string Text = ReadString(Name);
  if (Text == "0" || Text == "1")
    return Text == "1";
  if (Text.size() == 4 && strcasecmp(Text.c_str(), "true") == 0)
    return true;
  if (Text.size() == 5 && strcasecmp(Text.c_str(), "false") == 0)
    return false;
  throw EConvertError(Format("\"%s\" is not a valid ISO boolean.", Text.c_str()));
}

int32_t TXMLReader::ReadInteger(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return 0;
  return StrToInt(ReadString(Name));
}

double TXMLReader::ReadFloat(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return 0;
  std::string Text = ReadString(Name);
  double Value;
  if (!TryISOTextToFloat(Text, Value))
    throw EConvertError(Format("\"%s\" is not a valid ISO float.", Text.c_str()));
  return Value;
}

namespace {

using TISOParser = bool (*)(const std::string &, TDateTime &);

TDateTime ParseISOText(const std::string &Text, TISOParser Parser, const char *Kind) {
  TDateTime Value;
  if (!Parser(Text, Value))
    throw EConvertError(Format("\"%s\" is not a valid ISO %s.", Text.c_str(), Kind));
  return Value;
}

} // namespace

TDateTime TXMLReader::ReadDate(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return 0;
  return ParseISOText(ReadString(Name), TryParseISODate, "date");
}

TDateTime TXMLReader::ReadTime(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return 0;
  return ParseISOText(ReadString(Name), TryParseISOTime, "time");
}

TDateTime TXMLReader::ReadDateTime(const std::string &Name) const {
  if (!FCurrent.child(Name.c_str()))
    return 0;
  return ParseISOText(ReadString(Name), TryParseISODateTime, "datetime");
}

// TCommandWriter

void TCommandWriter::Finish() {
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
  OpenNode("status");
  WriteBoolean("value", FStatus);
  WriteString("message", FMessage);
}

// TCommandReader

void TCommandReader::Load() {
  TXMLReader::Load();
  ReadCommand();
  GoToRoot();
}

void TCommandReader::ReadCommand() {
  GoToRoot();
  // Nothing of an earlier document survives a refused one.
  FStatus = false;
  FMessage.clear();
  FCommand = XMLCommandFromName(ReadString("command"));
  OpenNode("status");
  FStatus = ReadBoolean("value");
  FMessage = ReadString("message");
}
