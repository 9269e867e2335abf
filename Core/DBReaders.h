#pragma once
// Connections that only read the service's database, beside its main
// connection. With the write-ahead log a reader sees the file as it was at
// its first statement and neither waits for the writer nor makes it wait, so
// the consoles' period replies read in parallel with each other and with the
// probe batches instead of queuing for the database lock.
//
// The pool opens its connections as they are first asked for and keeps a
// few (each one holds up to the connection's page cache), so a service that
// no console asks leaves them unopened. A connection is used by one thread
// at a time and holds no transaction between uses: a reset's VACUUM and its
// checkpoint, and the main connection's writes, never wait for an idle one.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "General/SQLiteDB.h"

// A read-only connection with the settings of the service's connections.
class TDatabaseReader : public TSQLiteDB {
public:
  // Starts one reading: every statement until End sees the same state of
  // the file.
  void Begin();
  // Ends the reading; false when the connection cannot be used again.
  bool End();
  // Frees the pages of the connection's cache.
  void ReleaseMemory();

protected:
  explicit TDatabaseReader(const std::string &FileName);
  void CreateSchema() override;
};

class TDatabaseReaders {
public:
  // Up to Limit connections to File, the file with the device and inode
  // given (the one the main connection has open).
  TDatabaseReaders(std::string File, dev_t Device, ino_t Inode, size_t Limit);
  // Closes the idle connections; every taken one must have been given back.
  ~TDatabaseReaders();
  TDatabaseReaders(const TDatabaseReaders &) = delete;
  TDatabaseReaders &operator=(const TDatabaseReaders &) = delete;

  // A connection for the calling thread alone, waiting while Limit are in
  // use; nullptr when a new one cannot be opened (SQLite refuses, or the
  // name now leads to another file than the main connection's), and the
  // caller reads through the main connection instead.
  std::unique_ptr<TDatabaseReader> Take();
  // Gives back a connection that Take gave; nullptr gives up its place.
  void Give(std::unique_ptr<TDatabaseReader> Reader);

private:
  std::unique_ptr<TDatabaseReader> Open();
  // True when the file's name leads to the main connection's file.
  bool SameFile() const;

  const std::string FFile;
  const dev_t FDevice;
  const ino_t FInode;
  const size_t FLimit;
  std::mutex FMutex;
  std::condition_variable FGiven;
  std::vector<std::unique_ptr<TDatabaseReader>> FIdle; // guarded by FMutex
  size_t FOpen = 0; // connections open, idle or taken; guarded by FMutex
};
