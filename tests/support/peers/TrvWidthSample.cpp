// TrvWidthSample FOLDER: writes into FOLDER what this build of the system
// makes of fixed input, so that the tests can compare the 32-bit and the
// 64-bit build byte for byte:
//   command.xml  a command document with values of every type documents carry
//   alerts.json  a rule list with a rule of every type, in the service's form
//   <id>.<ext>   each export (ping, speed, downtime) by each report writer
//                (csv, htm, txt, xml, json)
// The values sit at the edges where widths differ: 32- and 64-bit limits,
// rates above 4 GiB/s, sums and quotients of doubles, dates past 2038.
// Exit status 0 when every file was written; 1 and a message otherwise.
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "Common/Alerts.h"
#include "Common/DateTime.h"
#include "Common/Json.h"
#include "Common/XMLWriter.h"
#include "GUI/Export.h"
#include "GUI/PeriodItems.h"
#include "support/TempDir.h"

namespace {

// A rule of every type as the JSON array the service keeps and sends: the
// rules' objects in order, in plain ASCII.
std::string SampleRules() {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  const char *const Guids[] = {"{00000000-0000-0000-0000-000000000001}",
                               "{7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
                               "{80000000-0000-0000-0000-000000000000}",
                               "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFE}"};
  for (int Type = atUpload; Type <= atDowntime; ++Type) {
    TAlertItem Rule;
    Rule.SetGuid(StringToGUID(Guids[Type]));
    Rule.SetAlertType(static_cast<TAlertType>(Type));
    Rule.Upload().SetSpeed(std::numeric_limits<int32_t>::max());
    Rule.Upload().SetCount(100);
    Rule.Download().SetSpeed(std::numeric_limits<int32_t>::min());
    Rule.Download().SetCount(1);
    Rule.PingTime().SetPingTime(2500);
    Rule.PingTime().SetCount(7);
    Rule.Downtime().SetDowntime(86400 * 24);
    Rule.SendMail().SetEnabled(Type % 2 == 0);
    Rule.SendMail().SetTarget("r\xC3\xBClka@example.invalid");
    Rule.Execute().SetEnabled(Type >= atPingTime);
    Rule.Execute().SetFileName("/opt/alert \xE2\x80\x94 \"" + std::to_string(Type) + "\".sh");
    nlohmann::ordered_json Object = nlohmann::ordered_json::object();
    Rule.WriteFields(Object);
    List.push_back(std::move(Object));
  }
  return JsonAsciiText(List);
}

std::string CommandDocument(const std::string &Rules) {
  std::string Body;
  TCommandWriter Writer(Body);
  Writer.NewDocument();
  Writer.WriteInteger("int32-min", std::numeric_limits<int32_t>::min());
  Writer.WriteInteger("int32-max", std::numeric_limits<int32_t>::max());
  Writer.WriteInt64("int64-min", std::numeric_limits<int64_t>::min());
  Writer.WriteInt64("int64-max", std::numeric_limits<int64_t>::max());
  Writer.WriteCardinal("uint32-max", std::numeric_limits<uint32_t>::max());
  Writer.WriteUInt64("uint64-max", std::numeric_limits<uint64_t>::max());
  Writer.WriteBoolean("yes", true);
  Writer.OpenNode("floats");
  double Sum = 0;
  for (int I = 0; I < 10; ++I)
    Sum += 0.1;
  const int64_t Total = 9007199254740993LL; // 2^53 + 1
  const double Floats[] = {0.1, 1.0 / 3.0, Sum, -2.5e-7, 1e300, 4.9406564584124654e-324,
                           static_cast<double>(Total) / 7.0, 123456789.125, 1e300 * 10.0 / 10.0};
  for (double F : Floats)
    Writer.WriteFloat("float", F);
  Writer.GoToRoot();
  const TDateTime Past2038 = EncodeDateTime(2040, 2, 29, 13, 14, 15);
  Writer.WriteDate("date", Past2038);
  Writer.WriteTime("time", Past2038);
  Writer.WriteDateTime("date-time", Past2038);
  Writer.WriteDateTime("epoch", EncodeDateTime(1899, 12, 30, 0, 0, 0));
  Writer.WriteString("text", "Z\xC3\xBCrich\nline two\n");
  Writer.WriteString("alerts", Rules);
  Writer.SetCommand(TXMLCommand::XmlSetAlerts);
  Writer.SetStatus(true);
  Writer.SetMessage("sample");
  Writer.Finish();
  Writer.Close();
  return Body;
}

void Fill(TPingDict &Ping, TSpeedDict &Speed, TDownDict &Down) {
  const TDateTime Day = EncodeDate(2026, 12, 10);
  for (int32_t I = 0; I < 30; ++I) {
    auto P = std::make_unique<TPingItem>();
    P->FDay = Day + I / 24 + (I % 3 == 0 ? 4500 : 0); // some rows past 2038
    P->FHour = (I * 7) % 24;
    P->FPingCount = I % 5;                                   // 0 to 4 answers
    P->FPingTotal = I == 29 ? std::numeric_limits<int32_t>::max() : 25 * I + 5; // halves
    P->FPingBest = I % 11;
    P->FDiffTotal = 13 * I + 1;
    P->FLostCount = I % 4;
    Ping[I] = std::move(P);
    auto S = std::make_unique<TSpeedItem>();
    S->FTimeStamp = Day + I * 0.1 + (I % 4 == 0 ? 5000 : 0);
    S->FAvgIn = 5000000000LL + I * 1234567891LL; // above 4 GiB/s
    S->FAvgOut = I * 1023 + 1;
    S->FMaxIn = std::numeric_limits<int64_t>::max() - I;
    S->FMaxOut = (int64_t(1) << 32) + I;
    Speed[I] = std::move(S);
    auto D = std::make_unique<TDownItem>();
    D->FDay = Day + I;
    D->FTime = (I * 3671 % 86400) / 86400.0;
    D->FDuration = I == 29 ? std::numeric_limits<int32_t>::max() : I * I * 97;
    Down[I] = std::move(D);
  }
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication Application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: TrvWidthSample FOLDER\n");
    return 1;
  }
  const std::string Folder = argv[1];
  try {
    const std::string Json = SampleRules();
    WriteFileBytes(Folder + "/alerts.json", Json);
    WriteFileBytes(Folder + "/command.xml", CommandDocument(Json));
    TPingDict Ping;
    TSpeedDict Speed;
    TDownDict Down;
    Fill(Ping, Speed, Down);
    const char *const Extensions[] = {"", "csv", "htm", "txt", "xml", "json"};
    for (int Type = eftCSV; Type <= eftJSON; ++Type) {
      const std::string Ext = Extensions[Type];
      WriteExportFile(Folder + "/ping." + Ext, Type, PingExportTable,
                      [&](TReportWriter &W) { ExportPingData(W, Ping); });
      WriteExportFile(Folder + "/speed." + Ext, Type, SpeedExportTable,
                      [&](TReportWriter &W) { ExportSpeedData(W, Speed); });
      WriteExportFile(Folder + "/downtime." + Ext, Type, DowntimeExportTable,
                      [&](TReportWriter &W) { ExportDowntime(W, Down); });
    }
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "TrvWidthSample: %s\n", Error.what());
    return 1;
  }
  return 0;
}
