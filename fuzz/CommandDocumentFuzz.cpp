// Fuzz target: the command document reader. Each input is one body as a
// service receives a request (or a console a reply). What must hold:
// - Load either succeeds or refuses the body with EStreamError (a typed
//   read inside ReadCommand may also give EConvertError);
// - after a load, every typed read gives a value or EConvertError, never
//   another error;
// - a walk over the whole tree with balanced PushNode/PopNode, SelectChild
//   over ChildCount and OpenNode/TryOpenNode leaves Close() quiet, and an
//   index outside the children is refused with EStreamError;
// - every value that reads is written again by TXMLWriter and reads back as
//   the same value (the writer may refuse a text that XML cannot carry with
//   EStreamError), and the envelope echoed through TCommandWriter reads
//   back as it was read;
// - no text of a loaded document holds a control character XML forbids
//   (below 0x20, but tab, LF and CR): the reader refuses such documents.
// Any other exception escapes and is reported by libFuzzer as a crash.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "Common/XMLReader.h"
#include "Common/XMLText.h"
#include "Common/XMLWriter.h"

namespace {

// Stops the run with a message when a property does not hold.
void Check(bool Condition, const char *What, const std::string &Detail = std::string()) {
  if (Condition)
    return;
  fprintf(stderr, "CommandDocumentFuzz: %s: %s\n", What, Detail.c_str());
  abort();
}

// The reader with a view of the names below its cursor, so that the walk can
// read each element by the name the document gives it.
class TFuzzReader : public TCommandReader {
public:
  using TCommandReader::TCommandReader;

  // The names of the child elements of the current element, each once, at
  // most Limit of them.
  std::vector<std::string> ChildElementNames(size_t Limit) const {
    std::vector<std::string> Names;
    for (pugi::xml_node Child = FCurrent.first_child(); Child && Names.size() < Limit;
         Child = Child.next_sibling()) {
      if (Child.type() != pugi::node_element)
        continue;
      std::string Name = Child.name();
      bool Seen = false;
      for (const std::string &N : Names)
        Seen = Seen || N == Name;
      if (!Seen)
        Names.push_back(Name);
    }
    return Names;
  }
  size_t StackDepth() const { return FNodeStack.size(); }
  bool HasChildElement(const std::string &Name) const {
    return static_cast<bool>(FCurrent.child(Name.c_str()));
  }
};

// Reads Name with Read and, when the text converts, writes the value with
// Write into a fresh document and reads it back with Read: it must read and
// be the Same. Only a string can be refused by the writer (a text that XML
// cannot carry); that ends the check.
template <class T, class TArg, class TSame>
void CheckRoundTrip(const TFuzzReader &Reader, const std::string &Name,
                    T (TXMLReader::*Read)(const std::string &) const,
                    void (TXMLWriter::*Write)(const std::string &, TArg), TSame Same,
                    const char *Kind) {
  T Value;
  try {
    Value = (Reader.*Read)(Name);
  } catch (const EConvertError &) {
    return;
  }
  std::string Stream;
  TXMLWriter Writer(Stream);
  (Writer.*Write)("v", Value);
  try {
    Writer.Finish();
  } catch (const EStreamError &) {
    return;
  }
  Writer.Close();
  TXMLReader Back(Stream);
  Back.Load();
  T Again{};
  try {
    Again = (Back.*Read)("v");
  } catch (const EConvertError &E) {
    Check(false, Kind, "does not read back: " + E.Message());
  }
  Check(Same(Value, Again), Kind, "changed on its way back: " + Reader.ReadString(Name));
}

const auto Equal = [](const auto &A, const auto &B) { return A == B; };
// A float is written with 15 significant digits, so a value read from a
// longer text may change once; from then on its text must stay the same.
const auto SameFloatText = [](double A, double B) {
  return FloatToISOText(A) == FloatToISOText(B);
};

// The texts already checked for this input: every typed read converts the
// element's text, so one text needs checking once.
using TSeenTexts = std::set<std::string>;

// Reads Name with every typed reader: a missing element gives the defaults,
// a present one round trips every value that reads.
void ReadEveryType(const TFuzzReader &Reader, const std::string &Name, TSeenTexts &Seen) {
  if (!Reader.HasChildElement(Name)) {
    Check(Reader.ReadString(Name).empty() && !Reader.ReadBoolean(Name) &&
              Reader.ReadInteger(Name) == 0 && Reader.ReadFloat(Name) == 0 &&
              Reader.ReadDate(Name) == 0 && Reader.ReadTime(Name) == 0 &&
              Reader.ReadDateTime(Name) == 0,
          "a missing element does not read as its default", Name);
    return;
  }
  const std::string Text = Reader.ReadString(Name);
  if (!Seen.insert(Text).second)
    return;
  for (unsigned char C : Text)
    Check(C >= 0x20 || C == '\t' || C == '\r' || C == '\n',
          "a text holds a control character XML forbids", Text);
  using R = TXMLReader;
  using W = TXMLWriter;
  CheckRoundTrip(Reader, Name, &R::ReadString, &W::WriteString, Equal, "string");
  CheckRoundTrip(Reader, Name, &R::ReadBoolean, &W::WriteBoolean, Equal, "boolean");
  CheckRoundTrip(Reader, Name, &R::ReadInteger, &W::WriteInteger, Equal, "integer");
  CheckRoundTrip(Reader, Name, &R::ReadFloat, &W::WriteFloat, SameFloatText, "float");
  CheckRoundTrip(Reader, Name, &R::ReadDate, &W::WriteDate, Equal, "date");
  CheckRoundTrip(Reader, Name, &R::ReadTime, &W::WriteTime, Equal, "time");
  CheckRoundTrip(Reader, Name, &R::ReadDateTime, &W::WriteDateTime, Equal, "date-time");
}

// Bounds of the walk, so that one input costs little time.
constexpr size_t MaxNamesPerElement = 8;
constexpr size_t MaxDepth = 24;
constexpr int MaxChildrenPerElement = 16;

// Walks the subtree below the current element the way list readers do:
// n := ChildCount, then per child PushNode, SelectChild, reads, PopNode.
// Budget limits the number of elements visited in the whole document.
void Walk(TFuzzReader &Reader, size_t Depth, int &Budget, TSeenTexts &Seen) {
  for (const std::string &Name : Reader.ChildElementNames(MaxNamesPerElement))
    ReadEveryType(Reader, Name, Seen);
  if (Depth >= MaxDepth)
    return;

  int Count = Reader.ChildCount();
  Check(Count >= 0, "negative child count");
  for (int Index : {Count, -1}) {
    try {
      Reader.PushNode();
      Reader.SelectChild(Index);
      Check(false, "SelectChild past the children succeeded", std::to_string(Index));
    } catch (const EStreamError &) {
      Reader.PopNode();
    }
  }
  for (int I = 0; I < Count && I < MaxChildrenPerElement && Budget > 0; ++I, --Budget) {
    size_t Before = Reader.StackDepth();
    Reader.PushNode();
    Reader.SelectChild(I);
    Walk(Reader, Depth + 1, Budget, Seen);
    Reader.PopNode();
    Check(Reader.StackDepth() == Before, "unbalanced node stack");
  }
}

// The payloads of the service's commands and of its replies, read as the
// handlers and the console read them.
void ReadPayloads(TFuzzReader &Reader, TSeenTexts &Seen) {
  static const char *const Values[] = {"password", "speed",    "uptime",  "ping",
                                       "interval", "date-lo",  "date-hi", "json",
                                       "version",  "nodename", "success", "message"};
  for (const char *Name : Values)
    ReadEveryType(Reader, Name, Seen);

  // Records: "settings", "status", "speed" of a status reply.
  for (const char *Record : {"settings", "status", "speed"}) {
    Reader.PushNode();
    if (Reader.TryOpenNode(Record))
      for (const char *Name : {"speed", "uptime", "ping", "interval", "value", "message", "state",
                               "next", "avg-in", "min-ts", "max-ts"})
        ReadEveryType(Reader, Name, Seen);
    Reader.PopNode();
  }

  // Lists of the period data.
  for (const char *List : {"speed", "ping", "downtime"}) {
    Reader.PushNode();
    try {
      Reader.OpenNode(List);
    } catch (const EStreamError &) {
      Reader.PopNode();
      continue;
    }
    int Count = Reader.ChildCount();
    for (int I = 0; I < Count && I < MaxChildrenPerElement; ++I) {
      Reader.PushNode();
      Reader.SelectChild(I);
      for (const char *Name : {"ts", "avg-in", "day", "hour", "started", "duration"})
        ReadEveryType(Reader, Name, Seen);
      Reader.PopNode();
    }
    Reader.PopNode();
  }
}

// The reply path: the envelope that was read, written by a command writer
// and read again, comes back as it was.
void EchoEnvelope(const TFuzzReader &Reader) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.SetCommand(Reader.Command());
  Writer.SetStatus(Reader.Status());
  Writer.SetMessage(Reader.Message());
  try {
    Writer.Finish();
  } catch (const EStreamError &) {
    return; // a message that XML cannot carry
  }
  TCommandReader Back(Stream);
  Back.Load();
  Check(Back.Command() == Reader.Command(), "command changed on its way back");
  Check(Back.Status() == Reader.Status(), "status changed on its way back");
  Check(Back.Message() == Reader.Message(), "message changed on its way back", Reader.Message());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Stream(reinterpret_cast<const char *>(Data), Size);
  TFuzzReader Reader(Stream);
  try {
    Reader.Load();
  } catch (const EStreamError &) {
    Reader.Close();
    return 0;
  } catch (const EConvertError &) {
    Reader.Close();
    return 0;
  }
  Check(static_cast<int>(Reader.Command()) < XMLCommandCount, "command out of range");
  Check(XMLCommandFromName(XMLCommandName(Reader.Command())) == Reader.Command(),
        "command name does not map back");

  TSeenTexts Seen;
  ReadPayloads(Reader, Seen);
  Reader.GoToRoot();
  int Budget = 200;
  Walk(Reader, 0, Budget, Seen);
  Reader.Close();

  // A reader used again (as a console's is) reads the same envelope.
  TXMLCommand Command = Reader.Command();
  bool Status = Reader.Status();
  std::string Message = Reader.Message();
  Reader.Load();
  Check(Reader.Command() == Command && Reader.Status() == Status && Reader.Message() == Message,
        "a second load read another envelope");

  EchoEnvelope(Reader);
  return 0;
}
