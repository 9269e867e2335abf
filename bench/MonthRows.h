#pragma once
// A month of stored measurements for the benchmarks that read them back: per
// day 48 SPEED rows (one speed test every half hour), 24 UPTIME rows (one
// per hour) and one DOWNTIME row, with values that vary from row to row.

#include "Common/DateTime.h"

class TDatabase;

// Stores Days days of rows from FirstDay on into DB, in one transaction.
// Takes the database's lock itself.
void WriteMonthRows(TDatabase &DB, TDateTime FirstDay, int Days);
