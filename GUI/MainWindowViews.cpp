// The main window's data views: the period choice and the period data, the
// speed and ping charts, the downtime list, export, Preferences, About and
// the web links. The rules they follow live in GUI/PeriodData.h,
// GUI/Charts.h, GUI/DowntimeList.h and GUI/Export.h; here they meet the
// window's controls and fields.
//
// Superseded replies. Every clear of the detail (stMainViewChange) and every
// change of the period starts a new generation; a reply handler of an older
// generation drops its reply (EAbort, which the device takes quietly). So
// the window never shows one device's or period's data under another's
// choice, and data never lands twice.
#include "GUI/MainWindow.h"

#include <malloc.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLayout>
#include <QLineSeries>

#include "Common/SysUtils.h"
#include "GUI/About.h"
#include "GUI/Charts.h"
#include "GUI/DowntimeList.h"
#include "GUI/Export.h"
#include "GUI/PeriodData.h"
#include "GUI/PeriodDetail.h"
#include "GUI/Preferences.h"

namespace {

const std::vector<std::string> PeriodParamNames = {"date-lo", "date-hi"};

// From this many rows on, a cleared detail's memory is given back to the
// system at once (a few milliseconds' walk over the free memory).
constexpr size_t LargeDetailRows = 10000;

} // namespace

// --- Period choice and period data ---

void TfmTarvole::CreateDataViews() {
  ctSpeed = new TChartView(ckSpeed, tsSpeed);
  ctSpeed->setObjectName("ctSpeed");
  srUpload = ctSpeed->FirstSeries();
  srDownload = ctSpeed->SecondSeries();
  tsSpeed->layout()->addWidget(ctSpeed);
  ctPing = new TChartView(ckPing, tsPing);
  ctPing->setObjectName("ctPing");
  srPing = ctPing->FirstSeries();
  srJitter = ctPing->SecondSeries();
  tsPing->layout()->addWidget(ctPing);
  stDowntime = new TDowntimeView(tsDowntime);
  stDowntime->setObjectName("stDowntime");
  tsDowntime->layout()->addWidget(stDowntime);

  for (const char *Name : PeriodEntryNames)
    cmbPeriod->addItem(QString::fromLatin1(Name));
  cmbPeriod->setCurrentIndex(peToday);
  connect(cmbPeriod, &QComboBox::currentIndexChanged, this, [this] {
    try {
      cmbPeriodChange();
    } catch (const std::exception &E) {
      TDialogMessage::Error(E.what());
    }
  });
}

bool TfmTarvole::GetPeriodRange(TDateTime &DateLo, TDateTime &DateHi) const {
  return ::GetPeriodRange(cmbPeriod->currentIndex(), Date(), DateLo, DateHi);
}

bool TfmTarvole::PeriodIncludesToday() const {
  TDateTime DateLo, DateHi;
  return GetPeriodRange(DateLo, DateHi) && PeriodIncludes(DateLo, DateHi, Date());
}

void TfmTarvole::RequestPeriodInfo() {
  for (PDeviceNode Node : GetDeviceNodes(dsReady))
    RequestPeriodInfo(Node);
}

void TfmTarvole::RequestPeriodInfo(PDeviceNode Node) {
  TDateTime DateLo, DateHi;
  if (!GetPeriodRange(DateLo, DateHi))
    return;
  const uint64_t Generation = FPeriodGeneration;
  GetNodeDevice(Node).QueueCommand(
      TXMLCommand::XmlGetPeriodInfo, PeriodParamNames, {TVarDate{DateLo}, TVarDate{DateHi}},
      [this, Generation](TNodeDevice &Device, TCommandReader &Reader,
                         const TNodeUserData &UserData) {
        if (Generation != FPeriodGeneration)
          throw EAbort("Superseded period");
        OnPeriodInfoReceived(Device, Reader, UserData);
      },
      TNodeUserData::Create(Node, udkPointer));
}

void TfmTarvole::OnPeriodInfoReceived(TNodeDevice &Device, TCommandReader &Reader,
                                      const TNodeUserData & /*UserData*/) {
  ReadPeriodInfo(Reader, Device.PeriodInfo());
}

void TfmTarvole::stMainViewChange() {
  ++FDetailGeneration;
  const size_t ShownRows = FPingDict.size() + FDownDict.size() + FSpeedDict.size();
  srPing->clear();
  srJitter->clear();
  srUpload->clear();
  srDownload->clear();
  stDowntime->Clear();
  FPingDict.clear();
  FDownDict.clear();
  FSpeedDict.clear();
  FMaxDowntime = 0;
  // A large detail leaves its memory in many small pieces of the heap,
  // which the allocator keeps for the process unless asked to give it back.
  if (ShownRows >= LargeDetailRows)
    malloc_trim(0);

  const std::vector<PDeviceNode> Nodes = GetSelectedNodes();
  TDateTime DateLo, DateHi;
  if (Nodes.size() != 1 || GetNodeKind(Nodes.front()) != 0 || !GetPeriodRange(DateLo, DateHi))
    return;
  TNodeDevice &Device = GetNodeDevice(Nodes.front());
  if (Device.State() != dsReady)
    return;
  const uint64_t Generation = FDetailGeneration;
  // The rows are read and put in chart order on the device's worker; the
  // handler only takes them in.
  auto Detail = std::make_shared<TPeriodDetail>();
  Device.QueueCommand(
      TXMLCommand::XmlGetPeriodData, PeriodParamNames, {TVarDate{DateLo}, TVarDate{DateHi}},
      [this, Generation, Detail](TNodeDevice &, TCommandReader &, const TNodeUserData &) {
        if (Generation != FDetailGeneration)
          throw EAbort("Superseded period data");
        ShowPeriodDetail(std::move(*Detail));
      },
      TNodeUserData::Create(Nodes.front(), udkPointer),
      [Detail](TCommandReader &Reader) { *Detail = ReadPeriodDetail(Reader); });
}

void TfmTarvole::OnPeriodDataReceived(TNodeDevice & /*Device*/, TCommandReader &Reader,
                                      const TNodeUserData & /*UserData*/) {
  ShowPeriodDetail(ReadPeriodDetail(Reader));
}

void TfmTarvole::ShowPeriodDetail(TPeriodDetail Detail) {
  // Each chart series takes its points in a step of its own, and the
  // window's timers and paints run between the steps (user input waits), so
  // that a large reply does not hold the window all at once. A clear of the
  // detail meanwhile supersedes the rest.
  const uint64_t Generation = FDetailGeneration;
  const auto Between = [&] {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (Generation != FDetailGeneration)
      throw EAbort("Superseded period data");
  };
  // Each chart gets its axes and marker sizes before its points, and a
  // chart page not shown yet gets its size first too, so that each series
  // lays out its points once, in its own step: a change of either later
  // (showing the page for the first time is one) would lay out every point
  // of both series again at once.
  SizeHiddenCharts();
  const auto Arrange = [](TChartView *Chart) {
    return [Chart](const QList<QPointF> &First, const QList<QPointF> &Second) {
      Chart->ArrangeFor(First, Second);
    };
  };
  // The rows read before a failure are shown and stored; then the failure
  // goes on to the device, which disconnects.
  AddSpeedItems(std::move(Detail.Speed), *srUpload, *srDownload, FSpeedDict, Between,
                Arrange(ctSpeed));
  Between();
  AddPingItems(std::move(Detail.Ping), *srPing, *srJitter, FPingDict, Between, Arrange(ctPing));
  Between();
  // The list keeps copies; the dictionary's keys continue after the rows it
  // holds, so that no item is replaced.
  int32_t Key = static_cast<int32_t>(FDownDict.size());
  FDownDict.reserve(FDownDict.size() + Detail.Down.size());
  for (const TDownItem &Item : Detail.Down) {
    FDownDict[Key++] = std::make_unique<TDownItem>(Item);
    FMaxDowntime = std::max(FMaxDowntime, Item.FDuration);
  }
  stDowntime->Model().AddRows(Detail.Down);

  ctSpeed->viewport()->update();
  ctPing->viewport()->update();
  UpdateActions();
  if (Detail.Failure)
    std::rethrow_exception(Detail.Failure);
}

void TfmTarvole::SizeHiddenCharts() {
  // A page not shown yet has the size it was made with until it is shown;
  // the pages have no margins, so each takes the shown page's rectangle.
  const QWidget *Shown = pcCharts->currentWidget();
  for (TChartView *Chart : {ctSpeed, ctPing}) {
    QWidget *Page = Chart->parentWidget();
    if (Page == Shown || Page->isVisible())
      continue;
    Page->setGeometry(Shown->geometry());
    Page->layout()->activate();
    // The view passes its size on to its chart when it is shown; with the
    // same size then, the chart has nothing left to lay out.
    Chart->chart()->resize(Chart->size());
  }
}

void TfmTarvole::cmbPeriodChange() {
  ++FPeriodGeneration;
  RequestPeriodInfo();
  stMainViewChange();
}

// --- Charts ---

void TfmTarvole::ApplyChartColors() {
  for (TChartView *Chart : {ctSpeed, ctPing})
    Chart->ApplyColors(Preferences.BackColor(), Preferences.TextColor(), Preferences.SendColor(),
                       Preferences.RecvColor());
}

void TfmTarvole::ApplyStyleColors() {
  if (!DarkStyleActive)
    return;
  const QColor Window = palette().color(QPalette::Window);
  const QColor Text = palette().color(QPalette::WindowText);
  for (TChartView *Chart : {ctSpeed, ctPing})
    Chart->ApplyStyleColors(Window, Text);
}

void TfmTarvole::AdjustPointerSize(QXYSeries &Series) { TChartView::AdjustPointerSize(Series); }

void TfmTarvole::AdjustLeftAxis(QXYSeries &Series) {
  TChartView *Chart = (&Series == srUpload || &Series == srDownload) ? ctSpeed : ctPing;
  Chart->AdjustLeftAxis(Series);
}

// --- Export ---

bool TfmTarvole::acExportPingDataUpdate() const { return !FPingDict.empty(); }

bool TfmTarvole::acExportSpeedDataUpdate() const { return !FSpeedDict.empty(); }

bool TfmTarvole::acExportDowntimeDataUpdate() const { return !FDownDict.empty(); }

// Each export writes the rows as they are when it is chosen: a reload while
// the save dialog is open (the tick's after a speed test, a reset's) must
// not empty or change them.
void TfmTarvole::acExportPingDataExecute() {
  ExportData(PingExportTable.Id, acExportPingData->text().toStdString(), PingExportTable.Headings,
             [Rows = SnapshotOf(FPingDict)](TReportWriter &Writer) {
               ::ExportPingData(Writer, *Rows);
             });
}

void TfmTarvole::acExportSpeedDataExecute() {
  ExportData(SpeedExportTable.Id, acExportSpeedData->text().toStdString(),
             SpeedExportTable.Headings, [Rows = SnapshotOf(FSpeedDict)](TReportWriter &Writer) {
               ::ExportSpeedData(Writer, *Rows);
             });
}

void TfmTarvole::acExportDowntimeDataExecute() {
  ExportData(DowntimeExportTable.Id, acExportDowntimeData->text().toStdString(),
             DowntimeExportTable.Headings, [Rows = SnapshotOf(FDownDict)](TReportWriter &Writer) {
               ::ExportDowntime(Writer, *Rows);
             });
}

void TfmTarvole::ExportData(const std::string &Id, const std::string &Caption,
                            const std::vector<std::string> &Headings,
                            const std::function<void(TReportWriter &)> &RowWriter) {
  ::ExportData(this, TExportTable{Id, Caption, Headings}, RowWriter);
}

void TfmTarvole::ExportPingData(TReportWriter &Writer) { ::ExportPingData(Writer, FPingDict); }

void TfmTarvole::ExportSpeedData(TReportWriter &Writer) { ::ExportSpeedData(Writer, FSpeedDict); }

void TfmTarvole::ExportDowntime(TReportWriter &Writer) { ::ExportDowntime(Writer, FDownDict); }

// --- Preferences, About, web links ---

void TfmTarvole::acPreferencesExecute() {
  TfmPreferences Dialog(this);
  const bool Known = FColorScheme >= 0 && FColorScheme < Dialog.cmbColorScheme->count();
  Dialog.cmbColorScheme->setCurrentIndex(Known ? FColorScheme : -1);
  Dialog.cbRecvColor->SetColor(Preferences.RecvColor());
  Dialog.cbSendColor->SetColor(Preferences.SendColor());
  Dialog.cbBackColor->SetColor(Preferences.BackColor());
  Dialog.cbTextColor->SetColor(Preferences.TextColor());
  if (Dialog.exec() == QDialog::Accepted) {
    FColorScheme = Dialog.cmbColorScheme->currentIndex();
    Preferences.SetRecvColor(Dialog.cbRecvColor->Color());
    Preferences.SetSendColor(Dialog.cbSendColor->Color());
    Preferences.SetBackColor(Dialog.cbBackColor->Color());
    Preferences.SetTextColor(Dialog.cbTextColor->Color());
  }
  SaveSettings();
  ApplyChartColors();
}

void TfmTarvole::acAboutExecute() {
  TfmAbout About(this);
  connect(About.lbWebSite, &TLinkLabel::clicked, acWebSite, &QAction::trigger);
  connect(About.lbContact, &TLinkLabel::clicked, acContactUs, &QAction::trigger);
  About.exec();
}

void TfmTarvole::acUserManualExecute() { ShellOpen(UserManualUrl()); }

void TfmTarvole::acWebSiteExecute() { ShellOpen(WebSiteUrl()); }

void TfmTarvole::acContactUsExecute() { ShellOpen(ContactUsUrl()); }
