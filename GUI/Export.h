#pragma once
// Module GUI.Export: the three exports of the selected device's period
// detail (ping, speed, downtime) into a file of one of five formats. The
// save dialog chooses the file and its type; the type, not the name's
// extension, chooses the report writer of Reporting/. The file holds exactly
// what the writer gives for the rows; a write that fails is reported with
// its reason, never passes for done and never costs the file it was to
// replace.
//
// UI thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "GUI/PeriodItems.h"
#include "Reporting/Base.h"
#include "Reporting/Stream.h"

class QWidget;

// The save dialog's file types, counted from 1 in the filter's order.
enum TExportFileType : int { eftCSV = 1, eftHTML = 2, eftText = 3, eftXML = 4, eftJSON = 5 };

// The filter entries in Qt's form, in file-type order: "CSV files (*.csv)",
// "HTML files (*.htm)", "Text files (*.txt)", "XML files (*.xml)",
// "JSON files (*.json)".
QStringList ExportNameFilters();
// The file type of a filter entry; 0 for none of them.
int ExportFileTypeOf(const QString &NameFilter);

// The writer of FileType over Stream; Exception "Unknown file type"
// for another number.
std::unique_ptr<TReportWriter> CreateReportWriter(int FileType, TOutputStream &Stream);

// Writes the rows of one export.
using TRowWriter = std::function<void(TReportWriter &Writer)>;

// The table of every export: the group id, the caption (also the dialog's
// title and the HTML document's title) and the headings.
struct TExportTable {
  std::string Id;
  std::string Caption;
  std::vector<std::string> Headings;
};
extern const TExportTable PingExportTable;     // "ping", "Ping Data"
extern const TExportTable SpeedExportTable;    // "speed", "Speed Data"
extern const TExportTable DowntimeExportTable; // "downtime", "Downtime Data"

// Sets HTMLTitle to the caption, writes the table through the writer of
// FileType (NewGroup, AddHeadings, Rows, EndGroup even when the headings or
// rows fail), calls the writer's Finish, frees the writer, then puts the
// file in place. The export is written to a new file beside FileName that
// replaces it only once it is complete and on the disk (TExportFile: a
// symbolic link is written through to its target and stays a link, the
// old file's permissions, owner and group are kept, a name that leads to
// anything but a regular file is refused). Raises whatever failed (a file
// that cannot be created, a full disk, a failing row) with its reason; the
// writer is freed either way and a failure leaves what was there before
// untouched.
void WriteExportFile(const std::string &FileName, int FileType, const TExportTable &Table,
                     const TRowWriter &Rows);

// The row writers: the dictionary's items sorted by time (day plus hour,
// time stamp, day plus time of day), one row each, the values for people
// when the writer wants them and raw otherwise. The dictionary is not
// changed. EndRow runs also when a value fails.
void ExportPingData(TReportWriter &Writer, const TPingDict &Dict);
void ExportSpeedData(TReportWriter &Writer, const TSpeedDict &Dict);
void ExportDowntime(TReportWriter &Writer, const TDownDict &Dict);

// A copy of a period dictionary, for an export to write from: what the
// window holds may be reloaded while the save dialog is open.
template <class TDict> std::shared_ptr<const TDict> SnapshotOf(const TDict &Dict) {
  auto Copy = std::make_shared<TDict>();
  for (const auto &[Key, Item] : Dict)
    Copy->emplace(Key, std::make_unique<typename TDict::mapped_type::element_type>(*Item));
  return Copy;
}

// The export driver: asks for the file in a save dialog (title the caption,
// the five types with CSV chosen, the chosen type's extension appended to a
// name without one, a prompt before a file is replaced), then
// WriteExportFile. Rows must not depend on anything the dialog's event loop
// may change: callers give it a snapshot taken before. An error shows its
// message in the error box. True when the file was written and closed;
// false when the dialog was cancelled or the export failed.
bool ExportData(QWidget *Parent, const TExportTable &Table, const TRowWriter &Rows);
