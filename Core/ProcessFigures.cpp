#include "Core/ProcessFigures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The file's first Size - 1 bytes at most, NUL-terminated in Buffer; false
// when it cannot be read.
bool ReadSmallFile(const char *Name, char *Buffer, size_t Size) {
  const int Handle = open(Name, O_RDONLY | O_CLOEXEC);
  if (Handle < 0)
    return false;
  size_t Got = 0;
  ssize_t Read;
  while (Got + 1 < Size && (Read = read(Handle, Buffer + Got, Size - 1 - Got)) > 0)
    Got += static_cast<size_t>(Read);
  close(Handle);
  Buffer[Got] = '\0';
  return Got > 0;
}

// The fields of /proc/self/stat from the third on (the state), split at
// blanks into Fields; the program's name before them may hold blanks, so
// they start after its last ")". The number of fields found.
size_t StatFields(char *Buffer, size_t Size, const char *Fields[], size_t Wanted) {
  if (!ReadSmallFile("/proc/self/stat", Buffer, Size))
    return 0;
  char *At = strrchr(Buffer, ')');
  if (!At)
    return 0;
  size_t Count = 0;
  for (char *Save = nullptr, *Field = strtok_r(At + 1, " \n", &Save); Field && Count < Wanted;
       Field = strtok_r(nullptr, " \n", &Save))
    Fields[Count++] = Field;
  return Count;
}

// The start time's field of /proc/self/stat, counted from 3 (the state) as
// proc(5) numbers them.
constexpr size_t StartTimeField = 22 - 3;

} // namespace

TProcessFigures ReadProcessFigures() {
  TProcessFigures Figures;
  // Of every thread, the ended ones too.
  rusage Usage{};
  if (getrusage(RUSAGE_SELF, &Usage) == 0)
    Figures.CpuSeconds =
        static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
        static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
  // "size resident shared ..." in pages: far cheaper for the kernel to
  // write than /proc/self/stat.
  char Statm[256];
  if (ReadSmallFile("/proc/self/statm", Statm, sizeof Statm)) {
    char *Resident = nullptr;
    strtoll(Statm, &Resident, 10);
    Figures.ResidentBytes = strtoll(Resident, nullptr, 10) * sysconf(_SC_PAGESIZE);
  }
  if (DIR *Folder = opendir("/proc/self/fd")) {
    while (const dirent *Entry = readdir(Folder))
      if (Entry->d_name[0] != '.')
        ++Figures.OpenDescriptors;
    closedir(Folder);
    --Figures.OpenDescriptors; // the folder's own, open while it is read
  }
  return Figures;
}

double ReadProcessStartTime() {
  char Buffer[1024];
  const char *Fields[StartTimeField + 1];
  if (StatFields(Buffer, sizeof Buffer, Fields, StartTimeField + 1) != StartTimeField + 1)
    return 0;
  const double Start = strtod(Fields[StartTimeField], nullptr) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
  // The boot time: the line "btime <seconds>" of /proc/stat, after a line
  // per CPU and one per kind of interrupt.
  std::ifstream Stat("/proc/stat");
  for (std::string Line; std::getline(Stat, Line);)
    if (Line.rfind("btime ", 0) == 0)
      return strtod(Line.c_str() + 6, nullptr) + Start;
  return 0;
}
