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
// The classes sit on a pugixml DOM. A document object is used by one thread
// at a time; nothing here locks.

#include <cstdint>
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

// Holds the stream, the document and the node cursor shared by readers and
// writers. The stream is a byte buffer owned by the caller; it must outlive
// this object.
//
// End of life: call Close() when the document is done with. It raises
// EStreamError "Non-empty XML stack" when a PushNode was left without its
// PopNode. The destructor only releases the document and never throws, so an
// object abandoned by an exception is freed quietly.
class TXMLBaseIO {
public:
  explicit TXMLBaseIO(std::string &Stream);
  virtual ~TXMLBaseIO();
  TXMLBaseIO(const TXMLBaseIO &) = delete;
  TXMLBaseIO &operator=(const TXMLBaseIO &) = delete;

  // Starts an empty document holding only the element "root", which becomes
  // the current element. Positions saved by PushNode belong to the old
  // document and are dropped.
  void NewDocument();
  void GoToRoot();
  // Save and restore the current element; callers balance the two. PopNode
  // without a saved element is a programming error (EAssertionFailed).
  void PushNode();
  void PopNode();
  // The check at the end of the object's use, see above.
  void Close();

protected:
  std::string &FStream;
  pugi::xml_document FDocument;
  pugi::xml_node FRoot;
  pugi::xml_node FCurrent;
  std::vector<pugi::xml_node> FNodeStack;
  // The first element a writer was given a text holding a NUL byte for
  // (empty: none), which the document cannot hold and Finish refuses.
  std::string FNulTextElement;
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

// Appends typed child elements to the current element and saves the whole
// document into the stream.
class TXMLWriter : public TXMLBaseIO {
public:
  using TXMLBaseIO::TXMLBaseIO;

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

  // Empties the stream and starts a new document, so that one writer serves
  // request after request.
  void Clear();
  // Appends the saved document to the stream. A text holding a character
  // that XML 1.0 cannot carry (NUL or another control character other than
  // tab, CR and LF, U+FFFE, U+FFFF, or bytes that are not UTF-8) raises
  // EStreamError "The text of element "name" holds ..., which XML cannot
  // carry" and leaves the stream unchanged.
  virtual void Finish();
};

// Parses the stream and reads typed child elements of the current element.
// White-space-only text between elements is dropped while parsing; a stream
// without byte-order mark or declaration is taken as UTF-8. A document type
// declaration is skipped, not read: the only entities are the five that XML
// predefines.
class TXMLReader : public TXMLBaseIO {
public:
  using TXMLBaseIO::TXMLBaseIO;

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
  // The number of child nodes of the current element (elements and texts).
  int ChildCount() const;
  // Makes the child node at Index (from 0) current; EStreamError
  // "Node \"Index\" is not found" when there is none.
  void SelectChild(int Index);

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
  // by itself; afterwards the current element is "status".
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
