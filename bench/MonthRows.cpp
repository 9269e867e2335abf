#include "MonthRows.h"

#include "Core/DB.h"

void WriteMonthRows(TDatabase &DB, TDateTime FirstDay, int Days) {
  TDBLock Lock(DB);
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
