#include "GUI/RegionalText.h"

#include <charconv>

#include <QLocale>

#include "Common/Locale.h"

QDateTime ToQDateTime(TDateTime Value) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  DecodeDate(Value, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
  return QDateTime(QDate(Year, Month, Day), QTime(Hour, Min, Sec, MSec));
}

TDateTime FromQDateTime(const QDateTime &Value) {
  const QDate D = Value.date();
  const QTime T = Value.time();
  return EncodeDateTime(D.year(), D.month(), D.day(), T.hour(), T.minute(), T.second(), T.msec());
}

qint64 ToChartTime(TDateTime Value) { return ToQDateTime(Value).toMSecsSinceEpoch(); }

TDateTime FromChartTime(qint64 MSecs) {
  return FromQDateTime(QDateTime::fromMSecsSinceEpoch(MSecs));
}

// A date and a time of day without a zone: a local QDateTime would look up
// the zone's rules for every text, which costs more than the text.
QString FormatShortDateTime(TDateTime Value) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  DecodeDate(Value, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
  const QLocale Locale = QLocale::system();
  return Locale.toString(QDate(Year, Month, Day), QLocale::ShortFormat) + QLatin1Char(' ') +
         Locale.toString(QTime(Hour, Min, Sec, MSec), QLocale::ShortFormat);
}

std::string FormatShortDateTimeText(TDateTime Value) {
  return FormatShortDateTime(Value).toStdString();
}

QString ChartAxisDateTimeFormat() {
  return QStringLiteral("dd MMM\n") + QLocale::system().timeFormat(QLocale::ShortFormat);
}

// to_chars ignores the process locale, which QApplication sets from the
// environment; the separator is then the regional one.
std::string FormatFixed(double Value, int Decimals) {
  char Buffer[400];
  const std::to_chars_result R =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::fixed, Decimals);
  std::string Text(Buffer, R.ptr);
  const size_t Point = Text.find('.');
  if (Point != std::string::npos)
    Text.replace(Point, 1, FormatSettings.DecimalSeparator);
  return Text;
}
