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
// This header holds what the reader (Common/XMLReader.h) and the writer
// (Common/XMLWriter.h) share: the commands and the node cursor; the texts
// and numbers of the document are in Common/XMLText.h. A document object is
// used by one thread at a time; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <string>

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
