#pragma once
// A month of stored measurements for the benchmarks that read them back: per
// day 48 SPEED rows (one speed test every half hour), 24 UPTIME rows (one
// per hour) and one DOWNTIME row, with values that vary from row to row.

#include "Common/DateTime.h"

class TCommandWriter;
class TDatabase;

// Stores Days days of rows from FirstDay on into DB, in one transaction.
// Takes the database's lock itself.
void WriteMonthRows(TDatabase &DB, TDateTime FirstDay, int Days);

// Writes the lists of an XmlGetPeriodData reply into Writer as a service
// would: Speed tests every half hour, Ping hours of ping sums and Down
// outages, DownPerDay a day, from First on.
void WritePeriodDataRows(TCommandWriter &Writer, TDateTime First, int Speed, int Ping, int Down,
                         int DownPerDay);
