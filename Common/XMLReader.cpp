#include "Common/XMLReader.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Common/SysUtils.h"
#include "Common/XMLText.h"

namespace {

const char *const RootName = "root";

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

// Calls Visit for every text node (plain or CDATA) below Top, in document
// order.
template <class TVisit> void ForEachTextBelow(pugi::xml_node Top, TVisit Visit) {
  ForEachNodeBelow(Top, [&Visit](pugi::xml_node Node) {
    if (Node.type() == pugi::node_pcdata || Node.type() == pugi::node_cdata)
      Visit(Node);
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

// What the document being loaded on this thread may still take (see
// TXMLReader::SetBounds). pugixml allocates every tree through the two
// functions below; without a budget they are malloc and free, as
// pugixml's own.
struct TTreeBudget {
  size_t Limit;                   // bytes; 0: none
  const std::atomic<bool> *Abort; // none: nullptr
  size_t Used = 0;
  bool Refused = false; // an allocation was refused: the parse has failed
};

thread_local TTreeBudget *LoadBudget = nullptr;

void *TreeAllocate(size_t Size) {
  TTreeBudget *Budget = LoadBudget;
  if (!Budget)
    return std::malloc(Size);
  // The parser asks for a page every few hundred nodes: a refusal ends
  // the parse there, with "out of memory".
  if ((Budget->Abort && Budget->Abort->load(std::memory_order_relaxed)) ||
      (Budget->Limit && Size > Budget->Limit - std::min(Budget->Used, Budget->Limit))) {
    Budget->Refused = true;
    return nullptr;
  }
  void *Block = std::malloc(Size);
  if (Block)
    Budget->Used += malloc_usable_size(Block);
  return Block;
}

void TreeDeallocate(void *Block) {
  if (TTreeBudget *Budget = LoadBudget; Budget && Block) {
    const size_t Size = malloc_usable_size(Block);
    Budget->Used = Budget->Used > Size ? Budget->Used - Size : 0;
  }
  std::free(Block);
}

// Before any document exists.
[[maybe_unused]] const bool TreeAllocatorSet =
    (pugi::set_memory_management_functions(TreeAllocate, TreeDeallocate), true);

// Makes Budget this thread's budget for as long as it lives.
class TBudgetScope {
public:
  explicit TBudgetScope(TTreeBudget *Budget) : FOuter(LoadBudget) { LoadBudget = Budget; }
  ~TBudgetScope() { LoadBudget = FOuter; }
  TBudgetScope(const TBudgetScope &) = delete;
  TBudgetScope &operator=(const TBudgetScope &) = delete;

private:
  TTreeBudget *FOuter;
};

} // namespace

// TXMLReader

TXMLReader::TXMLReader(std::string &Stream) : TXMLBaseIO(Stream) { NewDocument(); }

void TXMLReader::NewDocument() {
  FDocument.reset();
  FNodeStack.clear();
  FRoot = FDocument.append_child(RootName);
  FCurrent = FRoot;
}

void TXMLReader::GoToRoot() { FCurrent = FRoot; }

void TXMLReader::PushNode() { FNodeStack.push_back(FCurrent); }

void TXMLReader::PopNode() {
  Assert(!FNodeStack.empty(), __FILE__, __LINE__);
  FCurrent = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLReader::SetBounds(size_t TreeLimit, const std::atomic<bool> *Abort) {
  FTreeLimit = TreeLimit;
  FAbort = Abort;
}

void TXMLReader::CheckAbort() const {
  if (FAbort && FAbort->load(std::memory_order_relaxed))
    throw EAbort("Operation aborted");
}

void TXMLReader::Load() {
  NewDocument();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  if (FStream.empty())
    throw EStreamError("XML stream is empty");
  // A reader without bounds parses as pugixml does by itself.
  TTreeBudget Budget{FTreeLimit, FAbort};
  const bool Bounded = FTreeLimit != 0 || FAbort != nullptr;
  TBudgetScope Scope(Bounded ? &Budget : LoadBudget);
  // What the budget refused is the reason of any failure that follows.
  const auto CheckBudget = [&] {
    if (!Budget.Refused)
      return;
    CheckAbort();
    throw EStreamError(Format("The document takes more than %u MB once read",
                              static_cast<unsigned>(FTreeLimit >> 20)));
  };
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
    CheckBudget();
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
    if (std::memchr(FStream.data(), '&', FStream.size())) {
      ReplaceReferencesAt(Element);
      CheckBudget();
    }
    FNodeStack.clear();
    FRoot = Element;
    FCurrent = Element;
  } catch (...) {
    // The empty document is made without the budget, which may refuse
    // everything by now.
    TBudgetScope Unbounded(nullptr);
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

void TXMLReader::ForEachChild(const std::function<void()> &Visit) {
  const pugi::xml_node Parent = FCurrent;
  try {
    for (pugi::xml_node Child = Parent.first_child(); Child; Child = Child.next_sibling()) {
      if (IsBlankText(Child))
        continue;
      CheckAbort();
      FCurrent = Child;
      Visit();
    }
  } catch (...) {
    FCurrent = Parent;
    throw;
  }
  FCurrent = Parent;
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
