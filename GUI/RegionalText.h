#pragma once
// Module GUI.RegionalText: the console's date, time and number texts in the
// user's regional settings, and the conversions between TDateTime and Qt's
// date-times. Every console text that shows a date or a decimal number goes
// through here. UI thread (QLocale::system() is read on each call).

#include <string>

#include <QDateTime>
#include <QString>

#include "Common/DateTime.h"

// TDateTime (local time) and QDateTime (local time) into each other; the
// milliseconds are kept.
QDateTime ToQDateTime(TDateTime Value);
TDateTime FromQDateTime(const QDateTime &Value);
// Milliseconds since the epoch, the X values of the charts, and back.
qint64 ToChartTime(TDateTime Value);
TDateTime FromChartTime(qint64 MSecs);

// "ddddd t": the locale's short date, a blank, the locale's short time.
QString FormatShortDateTime(TDateTime Value);
std::string FormatShortDateTimeText(TDateTime Value);

// The chart's bottom-axis format "dd mmm", a line break, the locale's short
// time, as a QDateTimeAxis format string.
QString ChartAxisDateTimeFormat();

// A number with Decimals decimals and the regional decimal separator
// (FormatSettings.DecimalSeparator, the one rate texts use).
std::string FormatFixed(double Value, int Decimals);
