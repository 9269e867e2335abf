// The main window's data views: the period choice and the period data, the
// speed and ping charts, the downtime list, export, Preferences, About and
// the web links. The data views fill these methods; until then they do
// nothing, request nothing and enable nothing.
#include "GUI/MainWindow.h"

// --- Period choice and period data ---

void TfmTarvole::CreateDataViews() {}

bool TfmTarvole::GetPeriodRange(TDateTime &, TDateTime &) const { return false; }

void TfmTarvole::RequestPeriodInfo() {}

void TfmTarvole::OnPeriodInfoReceived(TNodeDevice &, TCommandReader &, const TNodeUserData &) {}

void TfmTarvole::stMainViewChange() {}

void TfmTarvole::OnPeriodDataReceived(TNodeDevice &, TCommandReader &, const TNodeUserData &) {}

void TfmTarvole::cmbPeriodChange() {}

// --- Charts ---

void TfmTarvole::ApplyChartColors() {}

void TfmTarvole::ApplyStyleColors() {}

void TfmTarvole::AdjustPointerSize(QXYSeries &) {}

void TfmTarvole::AdjustLeftAxis(QXYSeries &) {}

// --- Export ---

bool TfmTarvole::acExportPingDataUpdate() const { return !FPingDict.empty(); }

bool TfmTarvole::acExportSpeedDataUpdate() const { return !FSpeedDict.empty(); }

bool TfmTarvole::acExportDowntimeDataUpdate() const { return !FDownDict.empty(); }

void TfmTarvole::acExportPingDataExecute() {}

void TfmTarvole::acExportSpeedDataExecute() {}

void TfmTarvole::acExportDowntimeDataExecute() {}

void TfmTarvole::ExportData(const std::string &, const std::string &,
                            const std::vector<std::string> &,
                            const std::function<void(TReportWriter &)> &) {}

void TfmTarvole::ExportPingData(TReportWriter &) {}

void TfmTarvole::ExportSpeedData(TReportWriter &) {}

void TfmTarvole::ExportDowntime(TReportWriter &) {}

// --- Preferences, About, web links ---

void TfmTarvole::acPreferencesExecute() {}

void TfmTarvole::acAboutExecute() {}

void TfmTarvole::acUserManualExecute() {}

void TfmTarvole::acWebSiteExecute() {}

void TfmTarvole::acContactUsExecute() {}
