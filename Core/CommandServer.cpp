#include "Core/CommandServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "Common/HttpComm.h"
#include "Common/IPUtil.h"
#include "Common/Json.h"
#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "Common/XMLText.h"
#include "Common/XMLWriter.h"
#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Exposition.h"
#include "Core/Metrics.h"
#include "Core/PeriodRows.h"
#include "Core/ProcessFigures.h"
#include "Core/Settings.h"
#include "Core/Speed.h"

namespace {

// The one user name that consoles log in with.
const char FixedUserName[] = "rulka";
// Where Prometheus finds the service's figures.
const char MetricsPath[] = "/metrics";

// Refuses a rule that a console sent and the service could not take as it
// stands: a type that is none of the four (the rule reads the low byte of
// the number, so 258 would pass for 2), a program name with a control
// character (a NUL would cut the program's command line short, a line
// break split it), and a mail target that could never make a mail: a
// control character is refused always (a line break would reach the SMTP
// dialogue), and with the mail action on the target must be a list of
// addresses; an empty one gives no mail.
void CheckIncomingRule(const TJsonValue &Json, const TAlertItem &Rule) {
  const int32_t Type = Json.IntegerMember("type");
  if (Type < atUpload || Type > atDowntime)
    throw EConvertError(Format("The alert type %d is not known", Type));
  for (unsigned char C : Rule.Execute().FileName())
    if (C < 32 || C == 127)
      throw EConvertError("The program name must not hold control characters");
  if (Rule.SendMail().Enabled())
    ParseMailTarget(Rule.SendMail().Target());
  else
    CheckNoControlCharacters(Rule.SendMail().Target());
}

// A period command: reads "date-lo" and "date-hi", the rows of Queries in
// one reading of the database, and writes each query with Write after the
// reading has ended. A query that fails ends the reading; what was read before it
// is still answered, then the error is raised.
void AnswerPeriod(TCommandReader &Reader, TCommandWriter &Writer, std::vector<TPeriodRows> &Queries,
                  void (*Write)(TXMLWriter &, const TPeriodRows &)) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  std::exception_ptr Error;
  {
    TDBReading Reading(*Database);
    Error = ReadPeriodRows(Reading.Connection(), Queries, DateLo, DateHi);
  }
  Writer.Reserve(PeriodTextEstimate(Queries));
  for (const TPeriodRows &Query : Queries)
    Write(Writer, Query);
  if (Error)
    std::rethrow_exception(Error);
}

// The number of characters of a UTF-8 text: its bytes other than
// continuation bytes.
size_t CharacterCount(const std::string &Text) {
  return static_cast<size_t>(std::count_if(Text.begin(), Text.end(), [](char C) {
    return (static_cast<unsigned char>(C) & 0xC0) != 0x80;
  }));
}

} // namespace

THttpCommandServer::THttpCommandServer(uint16_t Port)
    : FProcessStartTime(ReadProcessStartTime()) {
  SetKeepAlive(true);
  SetPort(Port);
  // Tests shorten the request time-outs ("<first>,<next>" in seconds), so
  // that they need not wait for the defaults.
  if (const char *Timeouts = getenv("TRV_HTTP_TIMEOUTS")) {
    int First = 0, Next = 0;
    if (sscanf(Timeouts, "%d,%d", &First, &Next) == 2 && First > 0 && Next > 0)
      SetRequestTimeouts(std::chrono::seconds(First), std::chrono::seconds(Next));
  }
}

THttpCommandServer::~THttpCommandServer() {
  Stop();
}

bool THttpCommandServer::AuthorizePost(const std::string &UserName, const std::string &Password) {
  TLockGuard<TSettings> Guard(*Settings);
  return UserName == FixedUserName && Password == Settings->Password();
}

bool THttpCommandServer::AuthorizeGet(const std::string &UserName, const std::string &Password) {
  return AuthorizePost(UserName, Password);
}

bool THttpCommandServer::AdmitsGet(const std::string &Document) const {
  return Document == MetricsPath;
}

void THttpCommandServer::HandleGet(THttpRequest & /*Request*/, THttpResponse &Response) {
  Response.ContentType = ExpositionContentType;
  Response.Body = ServiceMetricsPage({AuthorizedConnections(), FProcessStartTime});
}

void THttpCommandServer::HandlePost(THttpRequest &Request, THttpResponse &Response) {
  std::string NoBody;
  TCommandReader Reader(Request.Body ? *Request.Body : NoBody);
  TCommandWriter Writer(Response.Body);
  Reader.Load();
  try {
    ProcessCommand(Reader, Writer);
    Writer.SetStatus(true);
  } catch (const std::exception &E) {
    // Messages may quote what the request sent (a date text, a JSON
    // parser's last token); what XML cannot carry would fail the whole
    // reply at Finish.
    Writer.SetStatus(false);
    Writer.SetMessage(XMLCarriableText(E.what()));
  }
  Writer.SetCommand(Reader.Command());
  try {
    Writer.Finish();
  } catch (const EStreamError &E) {
    // A text of the reply that XML cannot carry (Finish leaves the body
    // empty): the console still gets a reply, without the payload, failed
    // with the reason.
    Writer.Clear();
    Writer.SetStatus(false);
    Writer.SetMessage(XMLCarriableText(E.Message()));
    Writer.Finish();
  }
  Writer.Close();
  Reader.Close();
}

void THttpCommandServer::ProcessCommand(TCommandReader &Reader, TCommandWriter &Writer) {
  Reader.GoToRoot();
  switch (Reader.Command()) {
  case TXMLCommand::XmlSessionSetup:
    SessionSetup(Reader, Writer);
    break;
  case TXMLCommand::XmlSetSettings:
    SetSettings(Reader, Writer);
    break;
  case TXMLCommand::XmlGetPeriodInfo:
    GetPeriodInfo(Reader, Writer);
    break;
  case TXMLCommand::XmlGetPeriodData:
    GetPeriodData(Reader, Writer);
    break;
  case TXMLCommand::XmlGetAlerts:
    GetAlerts(Reader, Writer, AlertList());
    break;
  case TXMLCommand::XmlSetAlerts:
    SetAlerts(Reader, Writer, AlertList());
    break;
  case TXMLCommand::XmlTestAlert:
    TestAlert(Reader, Writer);
    break;
  case TXMLCommand::XmlGetStatus:
    GetStatus(Reader, Writer);
    break;
  case TXMLCommand::XmlRunTest:
    RunTest(Reader, Writer);
    break;
  case TXMLCommand::XmlReset:
    ResetData(Reader, Writer);
    break;
  default:
    throw EHttpException("Unimplemented command");
  }
}

void THttpCommandServer::SessionSetup(TCommandReader & /*Reader*/, TCommandWriter &Writer) {
  Writer.WriteString("version", GetAppVersion());
  // A host name may hold bytes that are not UTF-8.
  Writer.WriteString("nodename", XMLCarriableText(GetLocalComputerName()));
  TLockGuard<TSettings> Guard(*Settings);
  TNodeScope Scope(Writer);
  Writer.OpenNode("settings");
  Writer.WriteBoolean("speed", Settings->SpeedEnabled());
  Writer.WriteBoolean("uptime", Settings->UptimeEnabled());
  Writer.WriteInteger("ping", Settings->PingInterval());
  Writer.WriteInteger("interval", Settings->SpeedInterval());
}

void THttpCommandServer::SetSettings(TCommandReader &Reader, TCommandWriter & /*Writer*/) {
  TLockGuard<TSettings> Guard(*Settings);
  // All five values are read before any is taken over, so that a request
  // with one unreadable value changes nothing (above all not the password
  // that the next request must log in with).
  // The password as sent, blanks included: only an empty element means no
  // password.
  const std::string Password = Reader.ReadStringAsSent("password");
  // A longer password would not fit a Basic login's header, so no console
  // could log in again.
  if (CharacterCount(Password) > MaxPasswordLength)
    throw EConvertError(
        Format("The password is longer than %d characters", static_cast<int>(MaxPasswordLength)));
  const bool SpeedEnabled = Reader.ReadBoolean("speed");
  const bool UptimeEnabled = Reader.ReadBoolean("uptime");
  const int32_t PingInterval = Reader.ReadInteger("ping");
  const int32_t SpeedInterval = Reader.ReadInteger("interval");
  const TCommonSettings Previous = *Settings;
  Settings->SetPassword(Password);
  Settings->SetSpeedEnabled(SpeedEnabled);
  Settings->SetUptimeEnabled(UptimeEnabled);
  Settings->SetPingInterval(PingInterval);
  Settings->SetSpeedInterval(SpeedInterval);
  // Intervals outside what the tick and the monitor can work with never
  // reach them, nor CONFIG.
  Settings->ClampIntervals();
  try {
    Settings->SaveCommonParams();
  } catch (const Exception &) {
    // Settings that were not stored are not taken over either: a new
    // password live only in memory would lock the console out at the next
    // start. Keys written before the failure get their old values back
    // where the database still takes them.
    static_cast<TCommonSettings &>(*Settings) = Previous;
    try {
      Settings->SaveCommonParams();
    } catch (const Exception &) {
    }
    throw;
  }
  Settings->ApplyCommonParams();
}

void THttpCommandServer::GetPeriodInfo(TCommandReader &Reader, TCommandWriter &Writer) {
  using K = TPeriodValueKind;
  std::vector<TPeriodRows> Queries = {
      {"speed",
       "SELECT AVG(AVG_IN) AS AVG_IN, AVG(AVG_OUT) AS AVG_OUT , AVG(MAX_IN) AS MAX_IN, "
       "AVG(MAX_OUT) AS MAX_OUT, MIN(TIMESTAMP) AS MIN_TIMESTAMP, MAX(TIMESTAMP) AS "
       "MAX_TIMESTAMP FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI",
       {{"avg-in", "AVG_IN", K::Float},
        {"avg-out", "AVG_OUT", K::Float},
        {"max-in", "MAX_IN", K::Float},
        {"max-out", "MAX_OUT", K::Float},
        {"min-ts", "MIN_TIMESTAMP", K::DateTime},
        {"max-ts", "MAX_TIMESTAMP", K::DateTime}}},
      {"ping",
       "SELECT AVG(PING_TOTAL / PING_COUNT) AS PING, AVG(DIFF_TOTAL / PING_COUNT) AS JITTER, "
       "AVG(1.0 * LOST_COUNT / (PING_COUNT + LOST_COUNT)) AS LOSS, MIN(DAY) AS MIN_DAY, "
       "MAX(DAY) AS MAX_DAY FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI",
       {{"ping", "PING", K::Float},
        {"loss", "LOSS", K::Float},
        {"jitter", "JITTER", K::Float},
        {"min-day", "MIN_DAY", K::Date},
        {"max-day", "MAX_DAY", K::Date}}},
      {"downtime",
       "SELECT SUM(DURATION) AS DURATION FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI",
       {{"duration", "DURATION", K::Integer}}},
  };
  AnswerPeriod(Reader, Writer, Queries, WritePeriodRecord);
}

void THttpCommandServer::GetPeriodData(TCommandReader &Reader, TCommandWriter &Writer) {
  using K = TPeriodValueKind;
  std::vector<TPeriodRows> Queries = {
      {"speed",
       "SELECT * FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI",
       {{"ts", "TIMESTAMP", K::DateTime},
        {"avg-in", "AVG_IN", K::Integer},
        {"avg-out", "AVG_OUT", K::Integer},
        {"max-in", "MAX_IN", K::Integer},
        {"max-out", "MAX_OUT", K::Integer}}},
      {"ping",
       "SELECT * FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI",
       {{"day", "DAY", K::Date},
        {"hour", "HOUR", K::Integer},
        {"ping-best", "BEST_PING", K::Integer},
        {"ping-total", "PING_TOTAL", K::Integer},
        {"diff-total", "DIFF_TOTAL", K::Integer},
        {"ping-count", "PING_COUNT", K::Integer},
        {"lost-count", "LOST_COUNT", K::Integer}}},
      {"downtime",
       "SELECT * FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI",
       {{"day", "DAY", K::Date},
        {"started", "STARTED", K::Time},
        {"duration", "DURATION", K::Integer}}},
  };
  AnswerPeriod(Reader, Writer, Queries, WritePeriodList);
}

void THttpCommandServer::GetAlerts(TCommandReader & /*Reader*/, TCommandWriter &Writer,
                                   TAlertList &List) {
  TLockGuard<TAlertList> Guard(List);
  Writer.WriteString("json", List.AsJson());
}

void THttpCommandServer::SetAlerts(TCommandReader &Reader, TCommandWriter & /*Writer*/,
                                   TAlertList &List) {
  const std::string Json = Reader.ReadString("json");
  // The list keeps the rules read before a bad one; every rule is read and
  // checked on its own first, so that a refused request leaves the live
  // rules as they were, matching what CONFIG holds.
  ReadManagedItems(Json, [](const TJsonValue &Element) {
    TAlertItem Rule;
    Rule.ReadFields(Element);
    CheckIncomingRule(Element, Rule);
  });
  {
    TLockGuard<TAlertList> Guard(List);
    List.SetAsJson(Json);
    List.Save();
  }
  List.Updated();
}

void THttpCommandServer::TestAlert(TCommandReader &Reader, TCommandWriter &Writer) {
  const TJsonValue Json = ParseJsonFirstWins(Reader.ReadString("json"));
  if (!Json.IsObject())
    throw EConvertError("The JSON value is not an object");
  TAlertItem Rule;
  Rule.ReadFields(Json);
  CheckIncomingRule(Json, Rule);
  try {
    AlertBuffers().ExecuteAlert(Rule, TBaseBufferItemArray(), false);
    Writer.WriteBoolean("success", true);
  } catch (const std::exception &E) {
    Writer.WriteBoolean("success", false);
    // The error may name the rule's program, which the request chose.
    Writer.WriteString("message", XMLCarriableText(E.what()));
  }
}

void THttpCommandServer::GetStatus(TCommandReader & /*Reader*/, TCommandWriter &Writer) {
  TLockGuard<TSettings> Guard(*Settings);
  TNodeScope Scope(Writer);
  Writer.OpenNode("speed");
  if (!Settings->SpeedEnabled())
    return;
  Assert(SpeedTest != nullptr, "Core.Main", 463);
  Writer.WriteInteger("state", SpeedTest->TestState());
  // The settings keep the interval at 1 minute or more; the floor only
  // guards the division.
  const int32_t Interval = std::max<int32_t>(Settings->SpeedInterval(), 1) * 60;
  Writer.WriteInteger("next", Interval - TickCount() % Interval);
}

void THttpCommandServer::RunTest(TCommandReader & /*Reader*/, TCommandWriter & /*Writer*/) {
  TLockGuard<TSettings> Guard(*Settings);
  if (SpeedTest)
    SpeedTest->Run();
}

void THttpCommandServer::ResetData(TCommandReader & /*Reader*/, TCommandWriter & /*Writer*/) {
  TDBLock Lock(*Database);
  Database->ExecSQL("DELETE FROM SPEED");
  Database->Totals().ClearSpeedTests();
  Database->ExecSQL("DELETE FROM UPTIME");
  Database->Totals().ClearBatches();
  Database->ExecSQL("DELETE FROM DOWNTIME");
  Database->Totals().ClearOutages();
  Database->Vacuum();
}
