#pragma once
// Module GUI.Install: the console's presence marks. While a console runs it
// holds two lock files named after InstallMutexName, so that an installer
// or updater can tell that a console is open: one for the user's session in
// the user's runtime folder, and one machine-wide under /tmp (the
// "Global\" name), which every user's console shares.
//
// A lock file is opened (created when missing, readable and writable by
// every user) and held with a shared flock(2) lock; any number of consoles
// may hold it at once. Presence is tested by trying an exclusive lock
// without waiting (ConsoleHoldsLock). The files stay when the consoles end;
// only the locks go.

#include "Common/SysUtils.h"

#include <string>

// "Brenmoor Tarvole": the maker's name, one space, the product name.
extern const char *const InstallMutexName;

class TInstallMutex {
public:
  // Opens and locks both files. A file that cannot be opened or locked is
  // skipped silently (its handle stays empty); the console runs without that
  // mark.
  explicit TInstallMutex(std::string Name);
  // Closing both files gives up the locks.
  ~TInstallMutex() = default;
  TInstallMutex(const TInstallMutex &) = delete;
  TInstallMutex &operator=(const TInstallMutex &) = delete;

  const std::string &Name() const { return FName; }
  // The two lock files' paths.
  const std::string &LocalPath() const { return FLocalPath; }
  const std::string &GlobalPath() const { return FGlobalPath; }
  // True when the file is open and locked.
  bool LocalHeld() const { return FLocal.Valid(); }
  bool GlobalHeld() const { return FGlobal.Valid(); }

  // Where the lock files of Name live: $XDG_RUNTIME_DIR/<Name> when that is
  // an absolute path of an existing folder, otherwise /tmp/<Name>-<user id>;
  // and /tmp/Global-<Name> for every user.
  static std::string LocalPathOf(const std::string &Name);
  static std::string GlobalPathOf(const std::string &Name);

  // True when some process holds a lock on the file Path (a console is
  // present); false when nobody does or the file does not exist.
  static bool ConsoleHoldsLock(const std::string &Path);

private:
  std::string FName, FLocalPath, FGlobalPath;
  TUniqueFd FLocal, FGlobal; // open and locked, or -1
};
