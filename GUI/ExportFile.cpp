#include "GUI/ExportFile.h"

#include <cerrno>
#include <climits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/SysUtils.h"

namespace {

// Links followed before the name counts as a loop, as the kernel does.
constexpr int MaxLinks = 40;

[[noreturn]] void RaiseCreateError(const std::string &FileName, int Error) {
  throw EOSError(
      Format("Cannot create file \"%s\". %s", FileName.c_str(), SysErrorMessage(Error).c_str()));
}

std::string FolderOf(const std::string &Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos)
    return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

// Path with its symbolic links followed to what they lead to, which need
// not exist: a link to a missing file leads to the name the file gets.
std::string FollowLinks(const std::string &FileName) {
  std::string Path = FileName;
  for (int Links = 0;; ++Links) {
    struct stat Info;
    if (lstat(Path.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode))
      return Path;
    if (Links == MaxLinks)
      RaiseCreateError(FileName, ELOOP);
    std::string Target(PATH_MAX, '\0');
    const ssize_t Length = readlink(Path.c_str(), Target.data(), Target.size());
    if (Length < 0)
      RaiseCreateError(FileName, errno);
    Target.resize(static_cast<size_t>(Length));
    Path = Target.starts_with('/') ? Target : FolderOf(Path) + "/" + Target;
  }
}

// What a name that is no regular file leads to, for a message.
const char *KindOf(mode_t Mode) {
  if (S_ISFIFO(Mode))
    return "a named pipe";
  if (S_ISCHR(Mode) || S_ISBLK(Mode))
    return "a device";
  if (S_ISSOCK(Mode))
    return "a socket";
  if (S_ISDIR(Mode))
    return "a folder";
  return "something else";
}

// Creates a new file beside Target, named after it with a random ending
// (shortened to fit a file name); gives its handle and sets Name, or -1
// with errno.
int CreateBeside(const std::string &Target, std::string &Name) {
  static std::mt19937 Random{std::random_device{}()};
  static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string Folder = FolderOf(Target);
  const std::string Base = Target.substr(Target.rfind('/') + 1).substr(0, NAME_MAX - 7);
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    std::string Ending = ".";
    for (int I = 0; I < 6; ++I)
      Ending += Letters[Random() % (sizeof Letters - 1)];
    Name = Folder + "/" + Base + Ending;
    const int Handle = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Handle >= 0 || errno != EEXIST)
      return Handle;
  }
  return -1;
}

} // namespace

TExportFile::TExportFile(const std::string &FileName)
    : FFileName(FileName), FTarget(FollowLinks(FileName)) {
  struct stat Old;
  const bool Exists = stat(FTarget.c_str(), &Old) == 0;
  if (!Exists && errno != ENOENT)
    RaiseCreateError(FileName, errno);
  if (Exists && !S_ISREG(Old.st_mode))
    throw EOSError(Format("Cannot create file \"%s\". It is %s, not a regular file",
                          FileName.c_str(), KindOf(Old.st_mode)));
  // A file the user may not write is not the user's to replace.
  if (Exists && faccessat(AT_FDCWD, FTarget.c_str(), W_OK, AT_EACCESS) != 0)
    RaiseCreateError(FileName, errno);

  const int Handle = CreateBeside(FTarget, FTemporary);
  if (Handle < 0) {
    const int Error = errno;
    if (Error == EACCES || Error == EPERM || Error == EROFS)
      throw EOSError(Format("Cannot create file \"%s\". The folder \"%s\" cannot be written "
                            "(%s); choose another folder",
                            FileName.c_str(), FolderOf(FTarget).c_str(),
                            SysErrorMessage(Error).c_str()));
    RaiseCreateError(FileName, Error);
  }
  FStream = std::make_unique<TFileStream>(FileName, Handle);
  try {
    if (Exists)
      TakeOwnerAndMode(Handle, Old);
  } catch (...) {
    Discard();
    throw;
  }
}

void TExportFile::TakeOwnerAndMode(int Handle, const struct stat &Old) {
  // The owner first: a change of owner may clear permission bits. An owner
  // or group that the user may not give stays the user's own.
  const bool Owned = fchown(Handle, Old.st_uid, Old.st_gid) == 0 ||
                     fchown(Handle, static_cast<uid_t>(-1), Old.st_gid) == 0;
  static_cast<void>(Owned);
  if (fchmod(Handle, Old.st_mode & 0777) != 0)
    RaiseCreateError(FFileName, errno);
}

TExportFile::~TExportFile() {
  if (!FCommitted)
    Discard();
}

void TExportFile::Discard() {
  FStream.reset();
  unlink(FTemporary.c_str());
}

void TExportFile::Write(const void *Data, size_t Count) {
  FStream->Write(Data, Count);
}

void TExportFile::Commit() {
  FStream->Sync();
  FStream->Close();
  if (rename(FTemporary.c_str(), FTarget.c_str()) != 0)
    throw EOSError(Format("Cannot write to file \"%s\". %s", FFileName.c_str(),
                          SysErrorMessage(errno).c_str()));
  FCommitted = true;
}
