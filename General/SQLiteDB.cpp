#include "General/SQLiteDB.h"
