#include "Core/ProcessFigures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

// The files of /proc/self that every page reads, opened once and read
// again from their start each time: a scrape then costs a system call or
// two for them rather than a path walk, an open and a close each. They stay
// open for the life of the process (close-on-exec), and count among its
// open descriptors.
class TProcFiles {
public:
  TProcFiles()
      : PageSize(sysconf(_SC_PAGESIZE)), FStatm(open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
        FDescriptors(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~TProcFiles() {
    for (int Handle : {FStatm, FDescriptors})
      if (Handle >= 0)
        close(Handle);
  }
  TProcFiles(const TProcFiles &) = delete;
  TProcFiles &operator=(const TProcFiles &) = delete;

  // The statm line, NUL-terminated in Buffer; false when it cannot be read.
  // Any thread, several at a time (pread keeps no position).
  bool ReadStatm(char *Buffer, size_t Size) const {
    const ssize_t Got = FStatm < 0 ? -1 : pread(FStatm, Buffer, Size - 1, 0);
    if (Got <= 0)
      return false;
    Buffer[Got] = '\0';
    return true;
  }

  // The process's open descriptors, this object's among them; 0 when they
  // cannot be counted. The kernel gives the folder's entry count as its
  // size (Linux 6.2 on); older kernels give 0 there, and the entries are
  // counted instead, one caller at a time, since they share the folder's
  // read position.
  int64_t CountDescriptors() const {
    if (FDescriptors < 0)
      return 0;
    struct stat Info{};
    if (fstat(FDescriptors, &Info) == 0 && Info.st_size > 0)
      return static_cast<int64_t>(Info.st_size);
    std::lock_guard<std::mutex> Guard(FReading);
    if (lseek(FDescriptors, 0, SEEK_SET) != 0)
      return 0;
    alignas(dirent64) char Entries[4096];
    int64_t Count = 0;
    for (ssize_t Got; (Got = getdents64(FDescriptors, Entries, sizeof Entries)) > 0;)
      for (ssize_t At = 0; At < Got;) {
        const auto *Entry = reinterpret_cast<const dirent64 *>(Entries + At);
        if (Entry->d_name[0] != '.')
          ++Count;
        At += Entry->d_reclen;
      }
    return Count;
  }

  const long PageSize;

private:
  const int FStatm, FDescriptors;
  mutable std::mutex FReading; // CountDescriptors's fallback
};

} // namespace

TProcessFigures ReadProcessFigures() {
  TProcessFigures Figures;
  // Of every thread, the ended ones too.
  rusage Usage{};
  if (getrusage(RUSAGE_SELF, &Usage) == 0)
    Figures.CpuSeconds =
        static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
        static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
  static const TProcFiles Files;
  // "size resident shared ..." in pages: far cheaper for the kernel to
  // write than /proc/self/stat.
  char Statm[256];
  if (Files.ReadStatm(Statm, sizeof Statm)) {
    char *Resident = nullptr;
    strtoll(Statm, &Resident, 10);
    Figures.ResidentBytes = strtoll(Resident, nullptr, 10) * Files.PageSize;
  }
  Figures.OpenDescriptors = Files.CountDescriptors();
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
