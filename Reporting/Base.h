#pragma once
// The report writer interface and the text writers beneath the formats.
//
// The console's export drives every file format through TReportWriter alone:
// it creates a concrete writer over an open stream, feeds it tables, and
// ends it. The order of calls it keeps, per file:
//   1. create the writer over a stream positioned where the file begins (the
//      HTML, XML and JSON writers write their document head at once);
//   2. per table: NewGroup, AddHeadings (one heading per column), then per
//      data row NewRow, AddValue once per column, EndRow; optionally once,
//      after the last data row, NewTotal, AddValue per column, EndTotal; then
//      EndGroup;
//   3. Finish, which writes the closing lines of the HTML, XML and JSON
//      writers and flushes the stream, raising when anything could not be
//      stored; then close the stream (TFileStream::Close, which raises too);
//   4. free the writer, then the stream.
// A writer destroyed without Finish (an export that failed half-way) writes
// its closing lines itself but cannot report a failure; the stream keeps the
// failure for its Close. Writers run on one thread and take no locks.

#include "Reporting/Encoding.h"
#include "Reporting/Stream.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class TReportWriter {
public:
  virtual ~TReportWriter() = default;

  // Begins one table; Id is a short machine name ("speed", "ping",
  // "downtime"), Caption its title for people.
  virtual void NewGroup(const std::string &Id, const std::string &Caption) = 0;
  virtual void EndGroup() = 0;
  virtual void NewRow() = 0;
  virtual void EndRow() = 0;
  virtual void NewTotal() = 0;
  virtual void EndTotal() = 0;
  // The column headings, first column first.
  virtual void AddHeadings(const std::vector<std::string> &Strings) = 0;
  // The next cell of the current row, left to right.
  virtual void AddValue(const std::string &Value) = 0;
  // True when the format is read by people and wants values formatted as
  // text (rates, durations, percentages); false when it wants raw numbers.
  virtual bool WriteHumanReadable() = 0;
  // Writes what the format writes when the writer is freed and flushes the
  // stream; raises when the stream cannot store it. Afterwards the writer
  // writes nothing more when it is destroyed.
  virtual void Finish() = 0;

  // A number as its plain decimal text, passed on to AddValue.
  void AddValue(int32_t Value);
  void AddValue(int64_t Value);
  // Every other integer type the same way (long long, which is Qt's qint64
  // and differs from int64_t here, the unsigned types, short), so that
  // callers pass what they hold without a cast. Not bool, which is no
  // number, and not char types, which are characters.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t> &&
             !std::is_same_v<T, int32_t> && !std::is_same_v<T, int64_t>)
  void AddValue(T Value) {
    AddValue(std::to_string(Value));
  }
};

// Writes text into a stream in one encoding. Neither the stream nor the
// encoding is owned; both must outlive the writer. No buffer of its own:
// every Write is one write of the stream.
class TStreamWriter {
public:
  TStreamWriter(TOutputStream &Stream, const TEncoding &Encoding);
  virtual ~TStreamWriter() = default;
  TStreamWriter(const TStreamWriter &) = delete;
  TStreamWriter &operator=(const TStreamWriter &) = delete;

  // Value in the writer's encoding, as one write; an empty result writes
  // nothing at all.
  void Write(std::string_view Value);
  // CR LF.
  void WriteLine();
  // Value and CR LF, as one write.
  void WriteLine(std::string_view Value);

  TOutputStream &Stream() const { return FStream; }

protected:
  TOutputStream &FStream;
  const TEncoding &FEncoding;
};

// A stream writer that starts a stream with its encoding's byte-order mark
// when the stream is at position 0 (nothing for an encoding without one).
class TBOMStreamWriter : public TStreamWriter {
public:
  TBOMStreamWriter(TOutputStream &Stream, const TEncoding &Encoding);
};

// Writes indented start tags, end tags and one-line elements, and keeps the
// stack of open tags; its depth is the indentation, in spaces, of the next
// start tag. Tag names and attribute texts are written as given; element
// text is escaped. Destroying it closes the tags still open, innermost
// first, dropping any failure: call CloseAllTags first to hear of one.
class TTagStreamWriter : public TStreamWriter {
public:
  TTagStreamWriter(TOutputStream &Stream, const TEncoding &Encoding);
  ~TTagStreamWriter() override;

  // The number of open tags.
  int GetStackPos() const { return static_cast<int>(FTags.size()); }
  // Writes a start-tag line and pushes Tag. An empty Attrs means none.
  void OpenTag(const std::string &Tag, const std::string &Attrs = std::string());
  // Writes the same start-tag line and pushes nothing (an element without
  // end tag, such as HTML's meta).
  void AddClosedTag(const std::string &Tag, const std::string &Attrs = std::string());
  // A whole element on one line. The end tag is written even when writing
  // the text fails; the failure then goes on.
  void AddText(const std::string &Tag, const std::string &Text,
               const std::string &Attrs = std::string());
  // Pops the innermost tag and writes its end-tag line below its start tag.
  // Raises EListError "Unbalanced stack or queue operation" when none is
  // open, before writing anything.
  void CloseTag();
  void CloseAllTags();

  // Text with the five characters " & ' < > written as entities.
  static std::string EscapeText(std::string_view Text);

private:
  void WriteStartTag(const std::string &Tag, const std::string &Attrs);

  std::vector<std::string> FTags; // innermost last
};

// Raises EListError "List index out of bounds (<Index>)" unless Index is a
// position of a list of Count items.
void CheckListIndex(int Index, size_t Count);
