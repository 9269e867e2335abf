#include "Core/DBConnection.h"

void ConfigureConnection(TSQLiteDB &DB) {
  DB.SetNullEmptyStrings(true);
  DB.SetNullZeroDateTime(true);
  DB.SetBusyTimeout(10000);
  DB.ExecSQL("PRAGMA temp_store = 2");
  DB.ExecSQL("PRAGMA foreign_keys = ON");
  DB.ExecSQL("PRAGMA synchronous = NORMAL");
  // 256 KiB of page cache instead of SQLite's 2 MB: a month's rows of every
  // table fit in it, and the service's memory stays flat over the years
  // instead of growing with the file until the default limit.
  DB.ExecSQL("PRAGMA cache_size = -256");
}
