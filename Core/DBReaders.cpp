#include "Core/DBReaders.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

#include "Core/DBConnection.h"

TDatabaseReader::TDatabaseReader(const std::string &FileName) : TSQLiteDB(FileName, true) {}

void TDatabaseReader::CreateSchema() { ConfigureConnection(*this); }

void TDatabaseReader::ReleaseMemory() { sqlite3_db_release_memory(DBHandle()); }

void TDatabaseReader::Begin() { ExecSQL("BEGIN"); }

bool TDatabaseReader::End() {
  if (sqlite3_get_autocommit(DBHandle()) == 0 &&
      sqlite3_exec(DBHandle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(DBHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(DBHandle()) != 0;
}

TDatabaseReaders::TDatabaseReaders(std::string File, dev_t Device, ino_t Inode, size_t Limit)
    : FFile(std::move(File)), FDevice(Device), FInode(Inode), FLimit(Limit) {}

TDatabaseReaders::~TDatabaseReaders() = default;

std::unique_ptr<TDatabaseReader> TDatabaseReaders::Take() {
  {
    std::unique_lock<std::mutex> Guard(FMutex);
    FGiven.wait(Guard, [this] { return !FIdle.empty() || FOpen < FLimit; });
    if (!FIdle.empty()) {
      std::unique_ptr<TDatabaseReader> Reader = std::move(FIdle.back());
      FIdle.pop_back();
      return Reader;
    }
    ++FOpen;
  }
  // Opened outside the pool's lock: opening reads the schema from the file.
  std::unique_ptr<TDatabaseReader> Reader = Open();
  if (!Reader)
    Give(nullptr);
  return Reader;
}

void TDatabaseReaders::Give(std::unique_ptr<TDatabaseReader> Reader) {
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    if (Reader)
      FIdle.push_back(std::move(Reader));
    else
      --FOpen;
    // The last reading has ended: the connections give their page caches
    // back, so that the service's memory between consoles' requests is
    // what it was before they came. A cache lasts only until the next
    // commit anyway (a probe batch every few seconds); the pages of a
    // month are read again from the system's file cache.
    if (FIdle.size() == FOpen)
      for (const std::unique_ptr<TDatabaseReader> &Idle : FIdle)
        Idle->ReleaseMemory();
  }
  FGiven.notify_one();
}

std::unique_ptr<TDatabaseReader> TDatabaseReaders::Open() {
  // A file put in the database's place while the service runs is not the
  // one its main connection writes: a reply must not read another file.
  // Looked at before and after the open, so that a connection is kept only
  // when it opened the main connection's file.
  if (!SameFile())
    return nullptr;
  std::unique_ptr<TDatabaseReader> Reader;
  try {
    Reader = TSQLiteDB::Open<TDatabaseReader>(FFile);
  } catch (const Exception &) {
    return nullptr;
  }
  if (!SameFile())
    return nullptr;
  return Reader;
}

bool TDatabaseReaders::SameFile() const {
  struct stat Info {};
  return stat(FFile.c_str(), &Info) == 0 && Info.st_dev == FDevice && Info.st_ino == FInode;
}
