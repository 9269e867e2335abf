/*
 * Fills a service database with synthetic rows and writes matching synthetic lists into a command
 * reply. WriteMonthRows holds the database lock for the whole fill and reuses one prepared insert
 * per table, rebinding its parameters row by row. WritePeriodDataRows gives each list and each
 * item its own TNodeScope block.
 */
#include "MonthRows.h"

#include "Common/XMLWriter.h"
#include "Core/DB.h"

void WriteMonthRows(TDatabase &DB, TDateTime FirstDay, int Days) {
  TDBLock Lock(DB);
  // The rows of all three tables go into one transaction, committed at the end.
  DB.ExecSQL("BEGIN");
  {
    TQueryGuard Query(DB, "INSERT INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                          "MAX_OUT) VALUES (?, ?, ?, ?, ?)");
    for (int I = 0; I < Days * 48; ++I) {
      DB.SetParamAsDateTime(1, IncSecond(FirstDay, I * 1800LL + 7));
      DB.SetParamAsInt(2, 12000000 + I * 37);
      DB.SetParamAsInt(3, 4000000 + I * 11);
      DB.SetParamAsInt(4, 15000000 + I * 41);
      DB.SetParamAsInt(5, 5000000 + I * 13);
      DB.Exec();
    }
  }
  {
    TQueryGuard Query(DB, "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                          "PING_COUNT, DIFF_TOTAL, LOST_COUNT) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int I = 0; I < Days * 24; ++I) {
      // I / 24 is integer division, so rows 0 to 23 fill FirstDay's hours and row 24 starts the
      // next day at hour 0.
      DB.SetParamAsDate(1, FirstDay + I / 24);
      DB.SetParamAsInt(2, I % 24);
      DB.SetParamAsInt(3, 8 + I % 13);
      DB.SetParamAsInt(4, 360 * (11 + I % 7));
      DB.SetParamAsInt(5, 358);
      DB.SetParamAsInt(6, 360 * (I % 5));
      DB.SetParamAsInt(7, I % 3);
      DB.Exec();
    }
  }
  {
    TQueryGuard Query(DB, "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES (?, ?, ?)");
    for (int I = 0; I < Days; ++I) {
      DB.SetParamAsDate(1, FirstDay + I);
      DB.SetParamAsTime(2, EncodeTime(I % 24, 17, 3, 0));
      DB.SetParamAsInt(3, 30 + I * 7);
      DB.Exec();
    }
  }
  DB.ExecSQL("COMMIT");
}

void WritePeriodDataRows(TCommandWriter &Writer, TDateTime First, int Speed, int Ping, int Down,
                         int DownPerDay) {
  {
    TNodeScope List(Writer);
    Writer.OpenNode("speed");
    for (int I = 0; I < Speed; ++I) {
      TNodeScope Item(Writer);
      Writer.OpenNode("item");
      // The division by 48.0 is in floating point, so item 1 lies 30 min 17 s after First.
      Writer.WriteDateTime("ts", First + I / 48.0 + 17.0 / 86400);
      Writer.WriteInteger("avg-in", 9000000 + I * 101 % 3000000);
      Writer.WriteInteger("avg-out", 4000000 + I * 37 % 1000000);
      Writer.WriteInteger("max-in", 12000000 + I * 211 % 3000000);
      Writer.WriteInteger("max-out", 5000000 + I * 53 % 1000000);
    }
  }
  {
    TNodeScope List(Writer);
    Writer.OpenNode("ping");
    for (int I = 0; I < Ping; ++I) {
      TNodeScope Item(Writer);
      Writer.OpenNode("item");
      Writer.WriteDate("day", First + I / 24);
      Writer.WriteInteger("hour", I % 24);
      Writer.WriteInteger("ping-best", 8 + I % 5);
      Writer.WriteInteger("ping-total", 3600 * (12 + I % 9));
      Writer.WriteInteger("diff-total", 3600 * (I % 4));
      Writer.WriteInteger("ping-count", 3600);
      Writer.WriteInteger("lost-count", I % 7);
    }
  }
  {
    TNodeScope List(Writer);
    Writer.OpenNode("downtime");
    for (int I = 0; I < Down; ++I) {
      TNodeScope Item(Writer);
      Writer.OpenNode("item");
      // DownPerDay must be nonzero because it divides here; with 3 a day, item 4 falls on the
      // second day at 02:04.
      Writer.WriteDate("day", First + I / DownPerDay);
      Writer.WriteTime("started", EncodeTime(1 + I % DownPerDay, I % 60, 0, 0));
      Writer.WriteInteger("duration", 20 + I * 37 % 1800);
    }
  }
}
