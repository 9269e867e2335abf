#include "Reporting/Stream.h"

#include "Common/SysUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TFileStream::TFileStream(const std::string &FileName) : FFileName(FileName) {
  FHandle = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (FHandle < 0)
    throw EOSError(
        Format("Cannot create file \"%s\". %s", FileName.c_str(), SysErrorMessage(errno).c_str()));
  FBuffer.reserve(BufferSize);
}

TFileStream::TFileStream(const std::string &FileName, int Handle)
    : FFileName(FileName), FHandle(Handle) {
  FBuffer.reserve(BufferSize);
}

TFileStream::~TFileStream() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; Close is the owner's way to hear of it.
  }
}

void TFileStream::RaiseWriteError() const {
  throw EOSError(Format("Cannot write to file \"%s\". %s", FFileName.c_str(),
                        SysErrorMessage(FError).c_str()));
}

void TFileStream::WriteThrough(const char *Data, size_t Count) {
  while (Count > 0) {
    ssize_t Written = ::write(FHandle, Data, Count);
    if (Written < 0 && errno == EINTR)
      continue;
    if (Written <= 0) {
      // A write that stores nothing without an error can only mean no room.
      FError = Written < 0 ? errno : ENOSPC;
      RaiseWriteError();
    }
    Data += Written;
    Count -= static_cast<size_t>(Written);
  }
}

void TFileStream::Write(const void *Data, size_t Count) {
  if (FError != 0)
    RaiseWriteError();
  if (FHandle < 0) {
    FError = EBADF;
    RaiseWriteError();
  }
  const char *Bytes = static_cast<const char *>(Data);
  if (FBuffer.size() + Count > BufferSize) {
    Flush();
    if (Count >= BufferSize) {
      WriteThrough(Bytes, Count);
      FPosition += static_cast<int64_t>(Count);
      return;
    }
  }
  FBuffer.append(Bytes, Count);
  FPosition += static_cast<int64_t>(Count);
}

void TFileStream::Flush() {
  if (FError != 0)
    RaiseWriteError();
  if (FBuffer.empty())
    return;
  std::string Pending;
  Pending.swap(FBuffer);
  FBuffer.reserve(BufferSize);
  WriteThrough(Pending.data(), Pending.size());
}

void TFileStream::Sync() {
  Flush();
  if (FHandle < 0)
    return;
  // A file system that flushes its files itself (a pipe, some devices)
  // refuses the call as such: the bytes are as far as they go.
  if (fdatasync(FHandle) != 0 && errno != EINVAL) {
    FError = errno;
    RaiseWriteError();
  }
}

void TFileStream::Close() {
  if (FHandle < 0) {
    if (FError != 0)
      RaiseWriteError();
    return;
  }
  try {
    Flush();
  } catch (...) {
    ::close(FHandle);
    FHandle = -1;
    throw;
  }
  int Result = ::close(FHandle);
  FHandle = -1;
  // Some file systems report a failed write only when the file is closed.
  if (Result != 0 && errno != EINTR) {
    FError = errno;
    RaiseWriteError();
  }
}
