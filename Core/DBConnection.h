#pragma once
// How a connection to the service's database is set up: the one writing
// connection (Core/DB.h) and the reading ones (Core/DBReaders.h) alike.

#include "General/SQLiteDB.h"

// The settings every connection to the service's database works with.
void ConfigureConnection(TSQLiteDB &DB);
