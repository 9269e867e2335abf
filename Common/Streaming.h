#pragma once
// The XML command document: every command a console sends to a service, and
// every reply, is one small document of this form:
//
//   EF BB BF <root> payload elements <command>Name</command>
//            <status><value>0|1</value><message>text</message></status></root>
//
// UTF-8 with a byte-order mark, no XML declaration, no white space between
// tags, empty elements in the short form "<message/>". Typed values are child
// elements whose text is the value; line breaks inside texts travel as CR LF.
//
// The reader parses into a pugixml DOM; the writer writes the document's
// text as it goes. A document object is used by one thread at a time;
// nothing here locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Common/DateTime.h"

// The commands, sent on the wire by name. Stored in one byte.
enum class TXMLCommand : uint8_t {
  XmlInvalidCommand,
  XmlSessionSetup,
  XmlSetSettings,
  XmlGetPeriodInfo,
  XmlGetPeriodData,
  XmlGetAlerts,
  XmlSetAlerts,
  XmlTestAlert,
  XmlGetStatus,
  XmlRunTest,
  XmlReset,
};

constexpr int XMLCommandCount = 11;
// The wire names in declaration order: XMLCommandNames[int(Command)].
extern const char *const XMLCommandNames[XMLCommandCount];

// The wire name of Command.
const char *XMLCommandName(TXMLCommand Command);
// The command whose name equals Name exactly (case-sensitive);
// XmlInvalidCommand for any other text.
TXMLCommand XMLCommandFromName(const std::string &Name);

// Holds the stream and the node cursor shared by readers and writers. The
// stream is a byte buffer owned by the caller; it must outlive this object.
//
// End of life: call Close() when the document is done with. It raises
// EStreamError "Non-empty XML stack" when a PushNode was left without its
// PopNode. The destructor only releases the document and never throws, so an
// object abandoned by an exception is freed quietly.
class TXMLBaseIO {
public:
  explicit TXMLBaseIO(std::string &Stream) : FStream(Stream) {}
  virtual ~TXMLBaseIO() = default;
  TXMLBaseIO(const TXMLBaseIO &) = delete;
  TXMLBaseIO &operator=(const TXMLBaseIO &) = delete;

  // Starts an empty document holding only the element "root", which becomes
  // the current element. Positions saved by PushNode belong to the old
  // document and are dropped.
  virtual void NewDocument() = 0;
  virtual void GoToRoot() = 0;
  // Save and restore the current element; callers balance the two. PopNode
  // without a saved element is a programming error (EAssertionFailed).
  virtual void PushNode() = 0;
  virtual void PopNode() = 0;
  // The check at the end of the object's use, see above.
  void Close();

protected:
  // The number of elements saved by PushNode and not yet restored.
  virtual size_t SavedNodes() const = 0;

  std::string &FStream;
};

// Keeps a document's current element across a nested one: whatever is
// opened inside the scope, the element current before it is current again
// afterwards, also when an exception leaves the scope (PushNode when it
// begins, PopNode when it ends).
class TNodeScope {
public:
  explicit TNodeScope(TXMLBaseIO &Document) : FDocument(Document) { FDocument.PushNode(); }
  ~TNodeScope() { FDocument.PopNode(); }
  TNodeScope(const TNodeScope &) = delete;
  TNodeScope &operator=(const TNodeScope &) = delete;

private:
  TXMLBaseIO &FDocument;
};

// Writes typed child elements of the current element as it goes: each value
// is appended to the document's text at once (its text checked and escaped
// as it is written), and Finish ends the open elements and hands the whole
// document to the stream. Elements are written in the order they are
// opened, so the current element is always the last one opened or one that
// contains it: an element closed by writing into one that contains it (or
// by GoToRoot) cannot be written into again (EAssertionFailed).
class TXMLWriter : public TXMLBaseIO {
public:
  explicit TXMLWriter(std::string &Stream);

  void NewDocument() override;
  void GoToRoot() override;
  void PushNode() override;
  void PopNode() override;

  // Appends a child element Name to the current element and makes it
  // current. Two calls with one name give two sibling elements.
  void OpenNode(const std::string &Name);

  // Each appends one child element Name holding the value's text; the
  // current element stays.
  void WriteBoolean(const std::string &Name, bool Value);       // "1" or "0"
  void WriteInteger(const std::string &Name, int32_t Value);
  void WriteInt64(const std::string &Name, int64_t Value);
  void WriteCardinal(const std::string &Name, uint32_t Value);
  void WriteUInt64(const std::string &Name, uint64_t Value);
  void WriteFloat(const std::string &Name, double Value);       // see FloatToISOText
  void WriteDate(const std::string &Name, TDateTime Value);     // "yyyy-mm-dd"
  void WriteTime(const std::string &Name, TDateTime Value);     // "hh:nn:ss"
  void WriteDateTime(const std::string &Name, TDateTime Value); // "yyyy-mm-ddThh:nn:ss"
  // The text as it is, line breaks made CR LF; a text of white space only
  // becomes an empty element.
  void WriteString(const std::string &Name, const std::string &Value);
  // The same, but a text of white space only is written as it is (a
  // password of blanks, which must arrive as typed); only the empty text
  // gives an empty element.
  void WriteStringAsIs(const std::string &Name, const std::string &Value);

  // Makes room for Bytes more of the document's text at once, for a caller
  // that knows about how much it is going to write.
  void Reserve(size_t Bytes) { FBody.reserve(FBody.size() + Bytes); }

  // Empties the stream and starts a new document, so that one writer serves
  // request after request.
  void Clear();
  // Appends the document to the stream. When a text was written holding a
  // character that XML 1.0 cannot carry (NUL or another control character
  // other than tab, CR and LF, U+FFFE, U+FFFF, or bytes that are not
  // UTF-8), raises EStreamError "The text of element "name" holds ..., which
  // XML cannot carry" for it (a text with NUL first, else the first such
  // text in the document) and leaves the stream unchanged.
  virtual void Finish();

protected:
  size_t SavedNodes() const override { return FNodeStack.size(); }

private:
  struct TOpenElement {
    std::string Name;
    uint64_t Serial; // tells a reopened depth from the element saved there
  };
  struct TSavedNode {
    size_t Depth;
    uint64_t Serial;
  };

  // Makes room for a child of the current element: ends the elements
  // opened inside it and the current element's start tag.
  void BeginChild();
  // Ends the innermost open element.
  void CloseLast();
  // A child element Name holding Text, which needs no escaping and is not
  // white space only (numbers, dates and times).
  void WriteLeaf(const std::string &Name, const char *Text, size_t Size);
  // An element holding Value, or an empty one when Empty.
  void WriteText(const std::string &Name, const std::string &Value, bool Empty);
  template <class TInteger> void WriteDecimal(const std::string &Name, TInteger Value);

  std::string FBody;               // the document so far
  std::vector<TOpenElement> FOpen; // from "root" to the innermost open element
  size_t FDepth = 0;               // the current element is FOpen[FDepth]
  uint64_t FCurrentSerial = 0;
  uint64_t FNextSerial = 0;
  bool FStartTagOpen = false; // the innermost start tag still lacks its ">"
  std::vector<TSavedNode> FNodeStack;
  // The first element given a text with NUL, and the error for the first
  // other text that XML cannot carry (empty: none); Finish refuses them.
  std::string FNulTextElement;
  std::string FTextError;
};

// Parses the stream and reads typed child elements of the current element.
// White-space-only text between elements is dropped while parsing; a stream
// without byte-order mark or declaration is taken as UTF-8. A document type
// declaration is skipped, not read: the only entities are the five that XML
// predefines.
class TXMLReader : public TXMLBaseIO {
public:
  explicit TXMLReader(std::string &Stream);

  void NewDocument() override;
  void GoToRoot() override;
  void PushNode() override;
  void PopNode() override;

  // Bounds for a reader of documents from a peer it does not trust; both
  // are off until set. TreeLimit: the most memory, in bytes, that one
  // document may take once parsed (its tree and the parser's copy of its
  // text); LoadDocument refuses a document that would take more with
  // EStreamError "The document takes more than N MB once read", without
  // building more of it than that. Abort: a flag that any thread may set
  // (it must outlive the reader's loads); once it is set, LoadDocument
  // stops within a few hundred nodes and ForEachChild before the next
  // child, each raising EAbort "Operation aborted".
  void SetBounds(size_t TreeLimit, const std::atomic<bool> *Abort);

  // NewDocument, then LoadDocument.
  virtual void Load();
  // Parses the whole stream. Raises EStreamError "XML stream is empty" for an
  // empty stream; for text that is not well-formed, the parser's description
  // and offset, or what this reader found: text or a second element beside
  // the document element, an undefined entity, a "&" that starts no
  // reference, a character reference to a character XML does not allow, a
  // control character XML does not allow (below 0x20 but tab, LF and CR;
  // "Invalid control character 0x01 in the text of element "s"", or "in the
  // attribute "a" of element "s"", or "at offset N" elsewhere); and "Invalid
  // root node" unless there is one document element, "root". Bytes that are
  // not UTF-8 are read as they are.
  // After a failure the reader holds an empty document.
  void LoadDocument();

  // Makes the first child element Name of the current element current;
  // EStreamError "Node \"Name\" is not found" when there is none.
  void OpenNode(const std::string &Name);
  // As OpenNode, but returns false and stays put when there is no such child.
  bool TryOpenNode(const std::string &Name);
  // The number of child nodes of the current element (elements and texts;
  // a text of white space alone, such as "<speed> </speed>" holds, is no
  // child here, nor for SelectChild and ForEachChild).
  int ChildCount() const;
  // Makes the child node at Index (from 0) current; EStreamError
  // "Node \"Index\" is not found" when there is none.
  void SelectChild(int Index);
  // Calls Visit once for each child node of the current element (elements
  // and texts, in document order) with that child current, the way
  // SelectChild over 0 to ChildCount() - 1 would, but in time linear in the
  // number of children. Visit balances what it pushes. The element is
  // current again afterwards, also when Visit raises.
  void ForEachChild(const std::function<void()> &Visit);

  // Each converts the text of the first child element Name of the current
  // element; a missing element gives false, 0, the zero date or "". A present
  // element whose text does not convert raises EConvertError.
  bool ReadBoolean(const std::string &Name) const;
  int32_t ReadInteger(const std::string &Name) const;
  double ReadFloat(const std::string &Name) const;
  TDateTime ReadDate(const std::string &Name) const;
  TDateTime ReadTime(const std::string &Name) const;
  TDateTime ReadDateTime(const std::string &Name) const;
  // All text inside the element, line breaks as CR LF; a text of white
  // space only reads as "".
  std::string ReadString(const std::string &Name) const;
  // The same, but a text of white space only reads as it was sent (a
  // password of blanks); only an empty or missing element gives "".
  std::string ReadStringAsSent(const std::string &Name) const;

protected:
  size_t SavedNodes() const override { return FNodeStack.size(); }

  // Raises EAbort when the abort flag of SetBounds is set.
  void CheckAbort() const;

  size_t FTreeLimit = 0;                     // 0: none
  const std::atomic<bool> *FAbort = nullptr; // none
  pugi::xml_document FDocument;
  pugi::xml_node FRoot;
  pugi::xml_node FCurrent;
  std::vector<pugi::xml_node> FNodeStack;
};

// A writer that ends the document with the "command" and "status" elements.
class TCommandWriter : public TXMLWriter {
public:
  using TXMLWriter::TXMLWriter;

  TXMLCommand Command() const { return FCommand; }
  bool Status() const { return FStatus; }
  const std::string &Message() const { return FMessage; }
  void SetCommand(TXMLCommand Value) { FCommand = Value; }
  void SetStatus(bool Value) { FStatus = Value; }
  void SetMessage(const std::string &Value) { FMessage = Value; }

  // WriteCommand, WriteStatus, then saves the document. Returns to the root
  // by itself; once saved, the document takes no more values until Clear.
  void Finish() override;
  void WriteCommand();
  void WriteStatus();

private:
  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};

// A reader that reads the "command" and "status" elements when it loads.
class TCommandReader : public TXMLReader {
public:
  using TXMLReader::TXMLReader;

  bool Status() const { return FStatus; }
  TXMLCommand Command() const { return FCommand; }
  const std::string &Message() const { return FMessage; }

  // Loads the document, reads the envelope and returns to the root for the
  // payload reads. A document without "status" is refused.
  void Load() override;
  void ReadCommand();

private:
  bool FStatus = false;
  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  std::string FMessage;
};

// Text with what XML 1.0 cannot carry (see TXMLWriter::Finish) replaced by
// "?": a control character other than tab, CR and LF, U+FFFE or U+FFFF as
// one "?", and every byte that belongs to no well-formed UTF-8 sequence as
// one "?" each. A text that Finish accepts comes back unchanged. For texts
// that repeat outside input, such as an error message quoting a request's
// value, before they go into a document.
std::string XMLCarriableText(const std::string &Text);

// The float text of the document: the shortest general form with at most 15
// significant digits and "." as decimal point ("12.5", "3", "0.25"); exponent
// form ("1.5E-7", "1E15") below 0.00001 in magnitude or from 16 integer
// digits on. Not-a-number and infinities are "NAN", "INF" and "-INF".
std::string FloatToISOText(double Value);
// Reads a number with "." as decimal point (and the texts above); false for
// anything else.
bool TryISOTextToFloat(const std::string &Text, double &Value);
