// The three exports: the writer chosen by the file type, the table, the row
// order, the values for people and the raw ones, the dialog, and failures
// that must never pass for a written file.
#include "GUI/Export.h"
#include "GUI/MainWindow.h"

#include "Common/Locale.h"
#include "Common/SysUtils.h"
#include "GUI/RegionalText.h"
#include "ModalAnswer.h"
#include "WriterBytes.h"
#include "Reporting/HTML.h"
#include "support/TempDir.h"

#include <filesystem>

#include <csignal>
#include <sys/resource.h>

#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using TRows = TTextRows;

class ExportTest : public testing::Test {
protected:
  void SetUp() override { FSaved = FormatSettings; }
  void TearDown() override { FormatSettings = FSaved; }

  // Exports through WriteExportFile and gives the file's bytes.
  std::string Exported(int FileType, const TExportTable &Table, const TRowWriter &Rows) {
    const std::string File = Dir.File("export");
    WriteExportFile(File, FileType, Table, Rows);
    return ReadFileBytes(File);
  }

  TTempDir Dir;
  TFormatSettings FSaved;
};

TPingItem Ping(int Day, int Hour, int32_t Best, int32_t Total, int32_t Count, int32_t Diff,
               int32_t Lost) {
  TPingItem Item;
  Item.FDay = EncodeDate(2024, 3, Day);
  Item.FHour = Hour;
  Item.FPingBest = Best;
  Item.FPingTotal = Total;
  Item.FPingCount = Count;
  Item.FDiffTotal = Diff;
  Item.FLostCount = Lost;
  return Item;
}

std::string At(int Day, int Hour, int Min = 0) {
  return FormatShortDateTimeText(EncodeDateTime(2024, 3, Day, Hour, Min, 0));
}

} // namespace

// Ping rows come out by day and hour whatever the dictionary's order; means
// of 12.5 and 13.5 round to 12 and 14; a loss of 2.5 % has the regional
// separator; each format's file is exactly its writer's bytes.
TEST_F(ExportTest, PingRowsInEveryFormat) {
  FormatSettings.DecimalSeparator = ",";
  TPingDict Dict;
  Dict[0] = std::make_unique<TPingItem>(Ping(11, 5, 9, 135, 10, 0, 0)); // 13.5 ms
  Dict[1] = std::make_unique<TPingItem>(Ping(10, 23, 7, 125, 10, 45, 0)); // 12.5 ms, jitter 5
  Dict[2] = std::make_unique<TPingItem>(Ping(10, 2, 3, 195, 39, 0, 1));   // 2.5 % lost
  const TRows Human = {{At(10, 2), "3ms", "5ms", "0ms", "2,50%"},
                       {At(10, 23), "7ms", "12ms", "5ms", "0,00%"},
                       {At(11, 5), "9ms", "14ms", "0ms", "0,00%"}};
  const TRows Raw = {{At(10, 2), "3", "5", "0", "2,50"},
                     {At(10, 23), "7", "12", "5", "0,00"},
                     {At(11, 5), "9", "14", "0", "0,00"}};
  for (int Type = eftCSV; Type <= eftJSON; ++Type) {
    const bool People = Type == eftHTML || Type == eftText;
    const std::string Bytes =
        Exported(Type, PingExportTable, [&](TReportWriter &W) { ExportPingData(W, Dict); });
    EXPECT_EQ(Bytes, WriterBytes(Type, PingExportTable, People ? Human : Raw)) << Type;
  }
  EXPECT_EQ(HTMLTitle, "Ping Data");
  EXPECT_EQ(Dict.at(0)->FDay, EncodeDate(2024, 3, 11)); // the dictionary is untouched
}

// A speed of 0 is an empty cell for people and 0 raw.
TEST_F(ExportTest, SpeedAndDowntimeRows) {
  TSpeedDict Speed;
  TSpeedItem Item;
  Item.FTimeStamp = EncodeDateTime(2024, 3, 10, 12, 30, 0);
  Item.FAvgIn = 0;
  Item.FAvgOut = 125000;
  Item.FMaxIn = 1250000;
  Item.FMaxOut = 2500000000LL; // beyond 32 bits
  Speed[0] = std::make_unique<TSpeedItem>(Item);
  const TRows Human = {{At(10, 12, 30), "", "1 Mbit", "10 Mbit", "20 Gbit"}};
  const TRows Raw = {{At(10, 12, 30), "0", "125000", "1250000", "2500000000"}};
  EXPECT_EQ(Exported(eftText, SpeedExportTable, [&](TReportWriter &W) { ExportSpeedData(W, Speed); }),
            WriterBytes(eftText, SpeedExportTable, Human));
  EXPECT_EQ(Exported(eftXML, SpeedExportTable, [&](TReportWriter &W) { ExportSpeedData(W, Speed); }),
            WriterBytes(eftXML, SpeedExportTable, Raw));

  TDownDict Down;
  const int32_t Durations[] = {95, 31536000, 0};
  for (int I = 0; I < 3; ++I) {
    TDownItem Row;
    Row.FDay = EncodeDate(2024, 3, 12 - I);
    Row.FTime = EncodeTime(8, 0, 0, 0);
    Row.FDuration = Durations[I];
    Down[I] = std::make_unique<TDownItem>(Row);
  }
  EXPECT_EQ(Exported(eftHTML, DowntimeExportTable, [&](TReportWriter &W) { ExportDowntime(W, Down); }),
            WriterBytes(eftHTML, DowntimeExportTable,
                        {{At(10, 8), "0 sec"}, {At(11, 8), "8760 hr"}, {At(12, 8), "1 min 35 sec"}}));
  EXPECT_EQ(Exported(eftCSV, DowntimeExportTable, [&](TReportWriter &W) { ExportDowntime(W, Down); }),
            WriterBytes(eftCSV, DowntimeExportTable,
                        {{At(10, 8), "0"}, {At(11, 8), "31536000"}, {At(12, 8), "95"}}));
}

// A path that cannot be created, a full disk, a row that fails: each raises,
// the full disk is never taken for a written file, and what a failed export
// wrote is removed again (a device such as /dev/full is left alone).
TEST_F(ExportTest, FailedWritesRaiseAndLeaveNothing) {
  TDownDict Down;
  for (int I = 0; I < 2000; ++I)
    Down[I] = std::make_unique<TDownItem>();
  const TRowWriter Rows = [&](TReportWriter &W) { ExportDowntime(W, Down); };
  EXPECT_THROW(WriteExportFile(Dir.File("missing/x.csv"), eftCSV, DowntimeExportTable, Rows),
               EOSError);
  for (int Type = eftCSV; Type <= eftJSON; ++Type)
    EXPECT_THROW(WriteExportFile("/dev/full", Type, DowntimeExportTable, Rows), EOSError) << Type;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

  // A row that fails half-way, into a new file and over an existing one.
  const std::string File = Dir.File("half.json");
  for (bool Existed : {false, true}) {
    if (Existed)
      WriteFileBytes(File, "earlier export");
    EXPECT_THROW(WriteExportFile(File, eftJSON, DowntimeExportTable,
                                 [](TReportWriter &W) {
                                   W.NewRow();
                                   throw EConvertError("bad row");
                                 }),
                 EConvertError);
    EXPECT_FALSE(std::filesystem::exists(File)) << Existed;
  }

  // A disk that fills up after the first 4 KiB (a file size limit): the
  // part written goes, also when the name is a link to the file.
  const std::string Target = Dir.File("full.csv");
  const std::string Link = Dir.File("link.csv");
  std::filesystem::create_symlink(Target, Link);
  for (const std::string &Name : {Target, Link}) {
    rlimit Saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
    rlimit Small = Saved;
    Small.rlim_cur = 4096;
    const auto Handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    EXPECT_THROW(WriteExportFile(Name, eftCSV, DowntimeExportTable, Rows), EOSError) << Name;
    setrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, Handler);
    EXPECT_FALSE(std::filesystem::exists(Target)) << Name;
  }
  // Nothing was cut short that is not gone: with room, the same rows export.
  WriteExportFile(Target, eftCSV, DowntimeExportTable, Rows);
  EXPECT_GT(ReadFileBytes(Target).size(), 4096u);
}

// The dialog: its title, filter and preselected type; the chosen type, not
// the name's extension, picks the writer; Cancel writes nothing; an error
// reaches the error box and the export is not done.
TEST_F(ExportTest, DialogChoosesFileAndType) {
  TSpeedDict Speed;
  Speed[0] = std::make_unique<TSpeedItem>();
  const TRowWriter Rows = [&](TReportWriter &W) { ExportSpeedData(W, Speed); };
  const std::string File = Dir.File("speed.csv");
  QString Title, Filter;
  QStringList Filters;
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    Title = Dialog->windowTitle();
    Filters = Dialog->nameFilters();
    Filter = Dialog->selectedNameFilter();
    Dialog->selectNameFilter("JSON files (*.json)");
    TypeFileName(Dialog, QString::fromStdString(File));
    static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
  });
  EXPECT_TRUE(ExportData(nullptr, SpeedExportTable, Rows));
  EXPECT_EQ(Title, "Speed Data");
  EXPECT_EQ(Filters, ExportNameFilters());
  EXPECT_EQ(Filter, "CSV files (*.csv)");
  const nlohmann::json Json = nlohmann::json::parse(ReadFileBytes(File));
  EXPECT_FALSE(Json.empty());

  WhenModal<QFileDialog>([&](QFileDialog *Dialog) { Dialog->reject(); });
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));

  // A name typed without an extension gets the chosen type's, a name with
  // one keeps it.
  const struct {
    const char *Typed, *Filter, *Written;
  } Names[] = {
      {"report", "HTML files (*.htm)", "report.htm"},
      {"plain", "Text files (*.txt)", "plain.txt"},
      {"data", "CSV files (*.csv)", "data.csv"},
      {"kept.csv", "XML files (*.xml)", "kept.csv"},
  };
  for (const auto &Name : Names) {
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
      Dialog->selectNameFilter(Name.Filter);
      TypeFileName(Dialog, QString::fromStdString(Dir.File(Name.Typed)));
      static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
    });
    EXPECT_TRUE(ExportData(nullptr, SpeedExportTable, Rows)) << Name.Typed;
    EXPECT_TRUE(std::filesystem::exists(Dir.File(Name.Written))) << Name.Written;
    if (std::string(Name.Typed) != Name.Written) {
      EXPECT_FALSE(std::filesystem::exists(Dir.File(Name.Typed))) << Name.Typed;
    }
  }
  EXPECT_NE(ReadFileBytes(Dir.File("report.htm")).find("<html"), std::string::npos);

  // A file that exists is replaced only after the prompt: No keeps it.
  WriteFileBytes(File, "keep");
  bool Prompted = false;
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    WhenModal<QMessageBox>([&, Dialog](QMessageBox *Box) {
      Prompted = true;
      Box->button(QMessageBox::No)->click();
      Dialog->reject();
    });
    TypeFileName(Dialog, QString::fromStdString(File));
    static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
  });
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));
  EXPECT_TRUE(Prompted);
  EXPECT_EQ(ReadFileBytes(File), "keep");

  // A full disk (a name that leads to /dev/full): once the replace prompt
  // is confirmed, the error box shows the reason and the export is not done.
  const std::string Full = Dir.File("full.csv");
  std::filesystem::create_symlink("/dev/full", Full);
  QString Shown;
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    WhenModal<QMessageBox>([&](QMessageBox *Prompt) {
      WhenModal<QMessageBox>([&](QMessageBox *Box) {
        Shown = Box->text();
        Box->button(QMessageBox::Ok)->click();
      });
      Prompt->button(QMessageBox::Yes)->click();
    });
    TypeFileName(Dialog, QString::fromStdString(Full));
    static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
  });
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));
  EXPECT_TRUE(Shown.contains(QString::fromStdString(Full))) << Shown.toStdString();
}

// The window's export takes its rows when it is chosen: a reload that
// empties the detail while the save dialog is open (the tick's after a
// speed test, a reset's) changes nothing in the file.
TEST_F(ExportTest, WindowTakesTheRowsBeforeTheDialog) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.File("settings")));
  TfmTarvole Window(nullptr, false);
  for (int I = 0; I < 3; ++I) {
    TDownItem Row;
    Row.FDay = EncodeDate(2024, 3, 10 + I);
    Row.FTime = EncodeTime(8, 0, 0, 0);
    Row.FDuration = 60 * (I + 1);
    Window.FDownDict[I] = std::make_unique<TDownItem>(Row);
  }
  Window.UpdateActions();
  ASSERT_TRUE(Window.acExportDowntimeData->isEnabled());
  const std::string File = Dir.File("down.csv");
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    Window.stMainViewChange(); // the detail cleared and asked for again
    EXPECT_TRUE(Window.FDownDict.empty());
    TypeFileName(Dialog, QString::fromStdString(File));
    static_cast<QDialog *>(Dialog)->accept(); // the file dialog's own accept
  });
  Window.acExportDowntimeData->trigger();
  EXPECT_EQ(ReadFileBytes(File),
            WriterBytes(eftCSV, DowntimeExportTable,
                        {{At(10, 8), "60"}, {At(11, 8), "120"}, {At(12, 8), "180"}}));
}
