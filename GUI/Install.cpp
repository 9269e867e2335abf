#include "GUI/Install.h"

#include "Common/SysUtils.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const InstallMutexName = "Brenmoor Tarvole";

namespace {

// Opens Path for reading and writing, creating it open to every user when it
// is missing. A file that another user created is opened as it is (it is
// never created over, so a sticky /tmp lets every user in); a symbolic
// link is never followed.
TUniqueFd OpenForEveryone(const std::string &Path) {
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    TUniqueFd File(open(Path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (File.Valid() || errno != ENOENT)
      return File;
    File.Reset(open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (File.Valid()) {
      fchmod(File.Get(), 0666); // past the umask
      return File;
    }
    if (errno != EEXIST)
      return File;
    // Another console created it meanwhile: open that one.
  }
  return TUniqueFd();
}

// Opens Path and takes a shared lock on it; empty when either fails. An
// exclusive lock held by someone testing for presence goes within moments;
// one that stays is not waited for beyond half a second.
TUniqueFd HoldShared(const std::string &Path) {
  TUniqueFd File = OpenForEveryone(Path);
  if (!File.Valid())
    return File;
  for (int Attempt = 0; Attempt < 50; ++Attempt) {
    if (flock(File.Get(), LOCK_SH | LOCK_NB) == 0)
      return File;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return TUniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return TUniqueFd();
}

bool IsFolder(const char *Path) {
  struct stat Info;
  return Path != nullptr && Path[0] == '/' && stat(Path, &Info) == 0 && S_ISDIR(Info.st_mode);
}

} // namespace

TInstallMutex::TInstallMutex(std::string Name)
    : FName(std::move(Name)), FLocalPath(LocalPathOf(FName)), FGlobalPath(GlobalPathOf(FName)),
      FLocal(HoldShared(FLocalPath)), FGlobal(HoldShared(FGlobalPath)) {}

std::string TInstallMutex::LocalPathOf(const std::string &Name) {
  const char *Runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsFolder(Runtime))
    return std::string(Runtime) + "/" + Name;
  return Format("/tmp/%s-%u", Name.c_str(), static_cast<unsigned>(getuid()));
}

std::string TInstallMutex::GlobalPathOf(const std::string &Name) { return "/tmp/Global-" + Name; }

bool TInstallMutex::ConsoleHoldsLock(const std::string &Path) {
  TUniqueFd File(open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!File.Valid())
    return false;
  if (flock(File.Get(), LOCK_EX | LOCK_NB) == 0)
    return false; // closing the file gives the lock up again
  return errno == EWOULDBLOCK;
}
