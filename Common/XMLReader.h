#pragma once
// The command document's readers (the document's form: Common/Streaming.h):
// they parse into a pugixml DOM.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Common/DateTime.h"
#include "Common/Streaming.h"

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
