/*
 * Creates a uniquely named folder with mkdtemp, removes it and its contents when the object is
 * destroyed, and reads or writes whole files as raw bytes.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TTempDir::TTempDir() {
  std::string Template = (std::filesystem::temp_directory_path() / "trv-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
  if (!mkdtemp(Template.data()))
    throw std::runtime_error("cannot create a temporary folder");
  FPath = Template;
}

TTempDir::~TTempDir() {
  // Errors are ignored so the destructor never throws.
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::string ReadFileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

void WriteFileBytes(const std::string &Path, const std::string &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}
