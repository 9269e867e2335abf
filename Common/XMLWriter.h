#pragma once
// The command document's writers (the document's form: Common/Streaming.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/Streaming.h"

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
