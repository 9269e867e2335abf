#pragma once
// Module GUI.ExportFile: the file an export is written into. The export
// goes into a new file beside the one it replaces, which takes the chosen
// name only once it is complete and on the disk: an export that fails
// leaves whatever had the name as it was, and nothing of its own.
//
// - A symbolic link is followed to its target, which is replaced in the
//   target's folder; the link stays.
// - The new file takes the old one's permissions, and its owner and group
//   where the user may give them (root always; another user the group, if
//   the user is in it); a new name gets the usual 0666 less the umask.
// - Only a regular file is replaced. A name that leads to anything else (a
//   named pipe, a device, a socket, a folder) is refused before anything is
//   opened: opening a pipe that nothing reads would wait for a reader for
//   good, on the window's thread.
// - Every failure raises EOSError with the chosen name and the system's
//   reason; a folder that the user may not write names the folder.
//
// Other names of a replaced file (hard links) keep the old content.
// One thread at a time; nothing here waits for anything but the disk.

#include <memory>
#include <string>

#include "Reporting/Stream.h"

struct stat;

class TExportFile : public TOutputStream {
public:
  // Creates the new file. Raises EOSError
  // 'Cannot create file "<name>". <reason>' when the name cannot be
  // replaced: no regular file, a file the user may not write, a folder the
  // user may not write, no room.
  explicit TExportFile(const std::string &FileName);
  // Removes the new file unless Commit put it in place.
  ~TExportFile() override;
  TExportFile(const TExportFile &) = delete;
  TExportFile &operator=(const TExportFile &) = delete;

  // Raises EOSError 'Cannot write to file "<name>". <reason>' when the
  // bytes cannot be stored (a full disk).
  void Write(const void *Data, size_t Count) override;
  int64_t Position() const override { return FStream->Position(); }
  int64_t Size() const override { return FStream->Size(); }
  void Flush() override { FStream->Flush(); }

  // Stores the file on the disk, closes it and puts it in place of the old
  // one; raises as Write does when that fails, and the old file stays.
  void Commit();

private:
  // Gives the new file the owner, group and permissions of Old where the
  // user may; raises when the permissions cannot be set.
  void TakeOwnerAndMode(int Handle, const struct stat &Old);
  // Closes and removes the new file.
  void Discard();

  std::string FFileName;  // as chosen, for the messages
  std::string FTarget;    // the name replaced: FFileName with its links followed
  std::string FTemporary; // the new file's name until Commit
  std::unique_ptr<TFileStream> FStream;
  bool FCommitted = false;
};
