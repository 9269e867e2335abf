#pragma once
// The streams that report files are written into.
//
// A report writer only appends: it needs to write bytes, to know where the
// stream stands (a byte-order mark goes only at the very start) and whether
// the stream already holds data. Every failure to store bytes raises, so a
// full disk is never taken for a finished file.

#include <cstddef>
#include <cstdint>
#include <string>

class TOutputStream {
public:
  virtual ~TOutputStream() = default;
  // Appends Count bytes; raises when they cannot be stored.
  virtual void Write(const void *Data, size_t Count) = 0;
  // Bytes written since the stream began, which is where the next byte goes.
  virtual int64_t Position() const = 0;
  // Bytes the stream holds.
  virtual int64_t Size() const = 0;
  // Hands buffered bytes on to their destination; raises when that fails.
  virtual void Flush() = 0;
};

// A file created (or emptied, when it exists) for writing, behind a buffer of
// its own, so that the many small writes of a report cost no system call
// each. A write that the system refuses or cuts short (a full disk) raises
// EOSError naming the file and the system's reason, then and on every later
// write, flush or close: the failure sticks, so it still reaches whoever
// closes the file.
//
// The owner ends with Close, which raises when the last bytes cannot be
// stored; the destructor closes a file that is still open but can only drop
// such a failure. One thread at a time.
class TFileStream : public TOutputStream {
public:
  // Raises EOSError 'Cannot create file "<name>". <reason>'.
  explicit TFileStream(const std::string &FileName);
  // Takes over Handle, a file open for writing and empty, which it closes;
  // FileName is the name its messages give.
  TFileStream(const std::string &FileName, int Handle);
  ~TFileStream() override;
  TFileStream(const TFileStream &) = delete;
  TFileStream &operator=(const TFileStream &) = delete;

  void Write(const void *Data, size_t Count) override;
  int64_t Position() const override { return FPosition; }
  // The file was emptied when it was opened and is only appended to.
  int64_t Size() const override { return FPosition; }
  void Flush() override;
  // Flushes and has the system store what the file holds on its disk;
  // raises, as a write does, when the disk refuses it.
  void Sync();
  // Flushes and closes the file; raises when either fails. Further calls do
  // nothing.
  void Close();

  const std::string &FileName() const { return FFileName; }

private:
  static constexpr size_t BufferSize = 64 * 1024;

  void WriteThrough(const char *Data, size_t Count);
  [[noreturn]] void RaiseWriteError() const;

  std::string FFileName;
  int FHandle = -1;
  std::string FBuffer; // bytes accepted but not yet handed to the system
  int64_t FPosition = 0;
  int FError = 0; // errno of the first failed write or close, 0 while none
};
