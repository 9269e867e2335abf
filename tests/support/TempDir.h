#pragma once
// A folder under the system's temporary folder that lives as long as the
// object: removed with everything in it when the object goes, also when a
// test fails.

#include <string>

class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir &) = delete;
  TTempDir &operator=(const TTempDir &) = delete;

  const std::string &Path() const { return FPath; }
  // Path of a file or folder Name inside the folder.
  std::string File(const std::string &Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string &Path);
void WriteFileBytes(const std::string &Path, const std::string &Bytes);
