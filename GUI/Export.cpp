/*
 * A save dialog picks a file name and a type, and the type number, not the name's extension,
 * selects a report writer. WriteExportFile frames the caller's row callback with the writer's
 * group and headings and writes into a TExportFile. That file is committed only after the writer
 * has finished and been freed. The three row writers sort a dictionary's items by time and write
 * one row per item, formatted for people or raw as the writer asks. An export that fails with a
 * std::exception reaches ExportData, which shows its message in an error box and returns false.
 */
#include "GUI/Export.h"

#include <algorithm>
#include <memory>

#include <QFileDialog>

#include "Common/Formatter.h"
#include "Common/SysUtils.h"
#include "GUI/ExportFile.h"
#include "GUI/FormatDuration.h"
#include "GUI/RegionalText.h"
#include "GUI/Types.h"
#include "Reporting/CSV.h"
#include "Reporting/HTML.h"
#include "Reporting/JSON.h"
#include "Reporting/TXT.h"
#include "Reporting/XML.h"

const TExportTable PingExportTable = {
    "ping", "Ping Data", {"Date/Time", "Best Ping", "Avg Ping", "Avg Jitter", "Loss"}};
const TExportTable SpeedExportTable = {
    "speed",
    "Speed Data",
    {"Date/Time", "Avg Download", "Avg Upload", "Max Download", "Max Upload"}};
const TExportTable DowntimeExportTable = {"downtime", "Downtime Data", {"Date/Time", "Duration"}};

namespace {

// The dictionary's items, sorted by Key; the dictionary stays as it is.
template <class TItem, class TDict, class FKey>
std::vector<const TItem *> SortedItems(const TDict &Dict, FKey Key) {
  // The vector holds pointers into Dict, so it is valid only while Dict is left unchanged.
  std::vector<const TItem *> Items;
  Items.reserve(Dict.size());
  for (const auto &Entry : Dict)
    Items.push_back(Entry.second.get());
  // A stable sort keeps the dictionary's own order among items whose keys are equal.
  std::stable_sort(Items.begin(), Items.end(),
                   [&](const TItem *A, const TItem *B) { return Key(*A) < Key(*B); });
  return Items;
}

// One row: NewRow, the values, EndRow, EndRow also when a value fails.
template <class F> void WriteRow(TReportWriter &Writer, F Values) {
  Writer.NewRow();
  try {
    Values();
  } catch (...) {
    // A failure in EndRow is swallowed so that the first exception is the one rethrown.
    try {
      Writer.EndRow();
    } catch (...) {
    }
    throw;
  }
  Writer.EndRow();
}

std::string Rate(int64_t Value) {
  // Negative values are clamped to 0 before the cast to unsigned; otherwise -5 would wrap to a
  // huge rate.
  return Formatter.FormatRate(static_cast<uint64_t>(std::max<int64_t>(Value, 0)), 0);
}

// The extension of each file type, in file-type order.
const char *const ExportSuffixes[] = {"csv", "htm", "txt", "xml", "json"};

// The save dialog: a name typed without an extension gets the extension of
// the type chosen when the dialog is accepted (before the dialog looks for
// a file to replace under that name).
class TExportDialog : public QFileDialog {
public:
  using QFileDialog::QFileDialog;

  void accept() override {
    // Type 0 means the filter is not one of ours, and the suffix is left as it was. Otherwise Type
    // - 1 indexes ExportSuffixes in filter order, so "HTML files (*.htm)" gives 2 and then "htm".
    const int Type = ExportFileTypeOf(selectedNameFilter());
    if (Type > 0)
      setDefaultSuffix(QString::fromLatin1(ExportSuffixes[Type - 1]));
    QFileDialog::accept();
  }
};

} // namespace

QStringList ExportNameFilters() {
  return {QStringLiteral("CSV files (*.csv)"), QStringLiteral("HTML files (*.htm)"),
          QStringLiteral("Text files (*.txt)"), QStringLiteral("XML files (*.xml)"),
          QStringLiteral("JSON files (*.json)")};
}

int ExportFileTypeOf(const QString &NameFilter) {
  // indexOf gives -1 for an unknown entry, which becomes 0, and 0 to 4 for the five filters, which
  // become 1 to 5.
  return static_cast<int>(ExportNameFilters().indexOf(NameFilter)) + 1;
}

std::unique_ptr<TReportWriter> CreateReportWriter(int FileType, TOutputStream &Stream) {
  switch (FileType) {
  case eftCSV:
    return std::make_unique<TCSVReportWriter>(Stream);
  case eftHTML:
    return std::make_unique<THTMLReportWriter>(Stream);
  case eftText:
    return std::make_unique<TTextReportWriter>(Stream);
  case eftXML:
    return std::make_unique<TXMLReportWriter>(Stream);
  case eftJSON:
    return std::make_unique<TJSONReportWriter>(Stream);
  default:
    throw Exception("Unknown file type");
  }
}

void WriteExportFile(const std::string &FileName, int FileType, const TExportTable &Table,
                     const TRowWriter &Rows) {
  // HTMLTitle is shared state, and it keeps this caption after the export ends.
  HTMLTitle = Table.Caption;
  TExportFile Stream(FileName);
  {
    // Freed before the stream is closed: the writer may still write while
    // it goes.
    const std::unique_ptr<TReportWriter> Writer = CreateReportWriter(FileType, Stream);
    Writer->NewGroup(Table.Id, Table.Caption);
    try {
      Writer->AddHeadings(Table.Headings);
      Rows(*Writer);
    } catch (...) {
      // EndGroup runs even when the headings or rows fail. Its own failure is swallowed, and
      // Finish is skipped.
      try {
        Writer->EndGroup();
      } catch (...) {
      }
      throw;
    }
    Writer->EndGroup();
    Writer->Finish();
  }
  // Commit is reached only when everything above succeeded. On any exception, Stream's destructor
  // removes the unfinished file and the old file stays.
  Stream.Commit();
}

void ExportPingData(TReportWriter &Writer, const TPingDict &Dict) {
  const bool Human = Writer.WriteHumanReadable();
  for (const TPingItem *Item :
       SortedItems<TPingItem>(Dict, [](const TPingItem &I) { return I.GetTimeStamp(); }))
    WriteRow(Writer, [&] {
      // The mean values are rounded half to even once. Raw output gets the 64-bit value, and the
      // human-readable form narrows it to 32 bits for FormatMs.
      const int64_t MeanPing = static_cast<int64_t>(RoundHalfEven(Item->GetMeanPing()));
      const int64_t MeanDiff = static_cast<int64_t>(RoundHalfEven(Item->GetMeanDiff()));
      Writer.AddValue(FormatShortDateTimeText(Item->GetTimeStamp()));
      if (Human) {
        Writer.AddValue(FormatMs(Item->FPingBest));
        Writer.AddValue(FormatMs(static_cast<int32_t>(MeanPing)));
        Writer.AddValue(FormatMs(static_cast<int32_t>(MeanDiff)));
        // People get the loss to two decimals with a percent sign; raw output gets the same number
        // without the sign.
        Writer.AddValue(FormatFixed(Item->GetLoss(), 2) + "%");
      } else {
        Writer.AddValue(Item->FPingBest);
        Writer.AddValue(MeanPing);
        Writer.AddValue(MeanDiff);
        Writer.AddValue(FormatFixed(Item->GetLoss(), 2));
      }
    });
}

void ExportSpeedData(TReportWriter &Writer, const TSpeedDict &Dict) {
  const bool Human = Writer.WriteHumanReadable();
  for (const TSpeedItem *Item :
       SortedItems<TSpeedItem>(Dict, [](const TSpeedItem &I) { return I.FTimeStamp; }))
    WriteRow(Writer, [&] {
      Writer.AddValue(FormatShortDateTimeText(Item->FTimeStamp));
      // The order, average in, average out, maximum in, maximum out, matches the headings of
      // SpeedExportTable.
      for (int64_t Value : {Item->FAvgIn, Item->FAvgOut, Item->FMaxIn, Item->FMaxOut}) {
        if (Human)
          Writer.AddValue(Rate(Value));
        else
          Writer.AddValue(Value);
      }
    });
}

void ExportDowntime(TReportWriter &Writer, const TDownDict &Dict) {
  const bool Human = Writer.WriteHumanReadable();
  for (const TDownItem *Item :
       SortedItems<TDownItem>(Dict, [](const TDownItem &I) { return I.GetStart(); }))
    WriteRow(Writer, [&] {
      Writer.AddValue(FormatShortDateTimeText(Item->GetStart()));
      if (Human)
        Writer.AddValue(FormatDuration(Item->FDuration));
      else
        Writer.AddValue(Item->FDuration);
    });
}

bool ExportData(QWidget *Parent, const TExportTable &Table, const TRowWriter &Rows) {
  TExportDialog Dialog(Parent, QString::fromStdString(Table.Caption));
  Dialog.setObjectName(QStringLiteral("ExportDialog"));
  // Qt's own dialog: the same on every desktop, and one that tests can drive.
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setAcceptMode(QFileDialog::AcceptSave);
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setNameFilters(ExportNameFilters());
  // CSV is preselected and "csv" is the starting suffix. TExportDialog::accept replaces the suffix
  // when another type is chosen.
  Dialog.selectNameFilter(ExportNameFilters().front());
  Dialog.setDefaultSuffix(QStringLiteral("csv"));
  // A cancelled dialog, or one that returns no file, writes nothing.
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
    return false;
  const std::string FileName = Dialog.selectedFiles().front().toStdString();
  // The writer follows the chosen filter, not the name's extension. For example, "report.txt"
  // saved under the CSV filter is written as CSV.
  const int FileType = ExportFileTypeOf(Dialog.selectedNameFilter());
  try {
    WriteExportFile(FileName, FileType, Table, Rows);
    return true;
  } catch (const std::exception &Error) {
    TDialogMessage::Error(Error.what());
    return false;
  }
}
