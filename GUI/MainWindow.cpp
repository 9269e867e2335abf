/*
 * Builds the main window's controls and holds the device list's helpers, the find filter, the
 * columns menu and the rules that enable each action. Every action is made by NewAction, and the
 * menus and toolbar buttons share those same QAction objects, so one setEnabled call covers all of
 * a command's entry points. The device tree shows a filter proxy over a sort proxy over the row
 * model; the list-order helpers walk the sort proxy, while selection and NodeIndex go through the
 * filter. Each trigger reruns UpdateActions before and after its handler. Destruction saves the
 * settings once, through FormDestroy, before the rows and their devices are freed.
 */
#include "GUI/MainWindow.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "Common/SysUtils.h"
#include "GUI/Images.h"
#include "GUI/StarDelegate.h"

namespace {
// Passed to Assert so that a failed check names this module.
constexpr const char *ModuleName = "GUI.MainWindow";
// The window's design size in pixels, given to resize when the window is created.
constexpr int DesignWidth = 784;
constexpr int DesignHeight = 531;
} // namespace

// With StartTimer false, tmMain stays stopped and Tick runs only when called directly.
TfmTarvole::TfmTarvole(QWidget *Parent, bool StartTimer) : QMainWindow(Parent) {
  setObjectName("fmTarvole");
  FormCreate();
  if (StartTimer)
    tmMain->start();
}

TfmTarvole::~TfmTarvole() {
  // Runs first so that SaveSettings still sees every row; FDestroyed makes a second call do
  // nothing.
  FormDestroy();
  // The rows go before the widgets that show them; each frees its device,
  // which ends the device's worker.
  stMainView->setModel(nullptr);
  stMainViewModel->Clear();
}

void TfmTarvole::closeEvent(QCloseEvent *Event) {
  // Accepted at once; the saving and the freeing happen in the destructor.
  Event->accept();
}

// Category is kept as a dynamic property of the action; a negative Image gives the action no icon.
QAction *TfmTarvole::NewAction(const char *Caption, const char *Category, int Image,
                               void (TfmTarvole::*Execute)()) {
  auto *Action = new QAction(QString(Caption), this);
  Action->setProperty("Category", QString(Category));
  if (Image >= 0)
    Action->setIcon(ImageIcon(static_cast<TImageName>(Image)));
  // The lambda keeps the raw Action pointer; the action is a child of this window, so it lives as
  // long as the connection.
  connect(Action, &QAction::triggered, this, [this, Action, Execute] {
    // The update rule runs before the action executes.
    UpdateActions();
    // A trigger whose rule now disables the action does nothing, for example a click that arrives
    // after a device changed state since the last update.
    if (!Action->isEnabled())
      return;
    TDialogMessage::RunShowingErrors([this, Execute] { (this->*Execute)(); });
    // Runs again so that the enabling reflects whatever the handler changed, such as a device
    // removed or reconnected.
    UpdateActions();
  });
  return Action;
}

void TfmTarvole::FormCreate() {
  resize(DesignWidth, DesignHeight);
  QFont Font("Segoe UI", 9);
  setFont(Font);

  // alMain: the actions, with the images of ilToolbar.
  acConnect = NewAction("Connect to...", "", imBall, &TfmTarvole::acConnectExecute);
  acConnect->setToolTip("Connect to a remote computer");
  acConnect->setStatusTip("Connect to a remote computer");
  acDeviceSettings =
      NewAction("Settings...", "Device", imRadio, &TfmTarvole::acDeviceSettingsExecute);
  acAlerts = NewAction("Alerts", "Device", imBell, &TfmTarvole::acAlertsExecute);
  acRunNow = NewAction("Run now", "Device", imRun, &TfmTarvole::acRunNowExecute);
  // Image -1: these actions appear only in menus and carry no icon.
  acReset = NewAction("Reset", "Device", -1, &TfmTarvole::acResetExecute);
  acDeviceReconnect = NewAction("Reconnect", "Device", -1, &TfmTarvole::acDeviceReconnectExecute);
  acDeviceRename = NewAction("Rename...", "Device", -1, &TfmTarvole::acDeviceRenameExecute);
  acDeviceRemove = NewAction("Remove", "Device", -1, &TfmTarvole::acDeviceRemoveExecute);
  acPreferences = NewAction("Preferences...", "", -1, &TfmTarvole::acPreferencesExecute);
  acExportPingData = NewAction("Ping Data", "Export", -1, &TfmTarvole::acExportPingDataExecute);
  acExportSpeedData = NewAction("Speed Data", "Export", -1, &TfmTarvole::acExportSpeedDataExecute);
  acExportDowntimeData =
      NewAction("Downtime Data", "Export", -1, &TfmTarvole::acExportDowntimeDataExecute);
  acAbout = NewAction("About", "Help", -1, &TfmTarvole::acAboutExecute);
  acUserManual = NewAction("Online Manual", "Help", -1, &TfmTarvole::acUserManualExecute);
  acWebSite = NewAction("Web-site", "Help", -1, &TfmTarvole::acWebSiteExecute);
  acContactUs = NewAction("Contact us", "Help", -1, &TfmTarvole::acContactUsExecute);
  acExit = NewAction("Exit", "", -1, &TfmTarvole::acExitExecute);

  // mmMain.
  mmiFile = menuBar()->addMenu("File");
  mmiFile->setObjectName("mmiFile");
  // The mmi and pmi members alias the ac actions, so a menu entry follows its action's text and
  // enabled state.
  mmiSettings = acPreferences;
  mmiFile->addAction(mmiSettings);
  mmiConnectTo = acConnect;
  mmiFile->addAction(mmiConnectTo);
  mmiFile->addSeparator();
  mmiExitApp = acExit;
  mmiFile->addAction(mmiExitApp);
  mmiView = menuBar()->addMenu("View");
  mmiView->setObjectName("mmiView");
  mmiColumns = mmiView->addMenu("Columns");
  mmiColumns->setObjectName("mmiColumns");
  mmiHelp = menuBar()->addMenu("Help");
  mmiHelp->setObjectName("mmiHelp");
  mmiAbout = acAbout;
  mmiHelp->addAction(mmiAbout);
  mmiUserManual = acUserManual;
  mmiHelp->addAction(mmiUserManual);
  mmiHelp->addSeparator();
  pmiWebSite = acWebSite;
  mmiHelp->addAction(pmiWebSite);
  pmiContactUs = acContactUs;
  mmiHelp->addAction(pmiContactUs);

  // pmDevice and pmExport.
  pmDevice = new QMenu(this);
  pmDevice->setObjectName("pmDevice");
  pmiDeviceSettings = acDeviceSettings;
  pmDevice->addAction(pmiDeviceSettings);
  pmDevice->addSeparator();
  pmiDeviceReconnect = acDeviceReconnect;
  pmDevice->addAction(pmiDeviceReconnect);
  pmiDeviceRename = acDeviceRename;
  pmDevice->addAction(pmiDeviceRename);
  pmiDeviceRemove = acDeviceRemove;
  pmDevice->addAction(pmiDeviceRemove);
  pmiReset = acReset;
  pmDevice->addAction(pmiReset);
  pmExport = new QMenu(this);
  pmExport->setObjectName("pmExport");
  pmiPingData = acExportPingData;
  pmExport->addAction(pmiPingData);
  pmiSpeedData = acExportSpeedData;
  pmExport->addAction(pmiSpeedData);
  pmiDowntimeData = acExportDowntimeData;
  pmExport->addAction(pmiDowntimeData);

  // tbMain: buttons with captions, the size of the system's icons.
  tbMain = addToolBar("tbMain");
  tbMain->setObjectName("tbMain");
  tbMain->setMovable(false);
  tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // The toolbar's icons take the style's large icon size, so ImageIcon draws them at whichever
  // size that metric gives.
  const int IconSize = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
  tbMain->setIconSize(QSize(IconSize, IconSize));
  auto AddButton = [this](QAction *Action, const char *Name) {
    auto *Button = new QToolButton(tbMain);
    Button->setObjectName(Name);
    // setDefaultAction ties the button's caption, icon, tooltip and enabled state to the action.
    Button->setDefaultAction(Action);
    Button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tbMain->addWidget(Button);
    return Button;
  };
  tbConnect = AddButton(acConnect, "tbConnect");
  tbDeviceSettings = AddButton(acDeviceSettings, "tbDeviceSettings");
  tbAlerts = AddButton(acAlerts, "tbAlerts");
  tbRunNow = AddButton(acRunNow, "tbRunNow");
  // tbExport has no action of its own; InstantPopup opens pmExport on any click, and the three
  // export actions are enabled one by one.
  tbExport = new QToolButton(tbMain);
  tbExport->setObjectName("tbExport");
  tbExport->setText("Export");
  tbExport->setToolTip("Export data to a file");
  tbExport->setIcon(ImageIcon(imExport));
  tbExport->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tbExport->setMenu(pmExport);
  tbExport->setPopupMode(QToolButton::InstantPopup);
  tbMain->addWidget(tbExport);

  auto *Central = new QWidget(this);
  auto *Layout = new QVBoxLayout(Central);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  setCentralWidget(Central);

  // pnTopControls: edFind and cmbPeriod side by side.
  pnTopControls = new QWidget(Central);
  pnTopControls->setObjectName("pnTopControls");
  auto *TopLayout = new QHBoxLayout(pnTopControls);
  TopLayout->setContentsMargins(12, 12, 12, 12);
  TopLayout->setSpacing(12);
  edFind = new QLineEdit(pnTopControls);
  edFind->setObjectName("edFind");
  edFind->setFixedWidth(148);
  edFind->setPlaceholderText("Find...");
  TopLayout->addWidget(edFind);
  cmbPeriod = new QComboBox(pnTopControls);
  cmbPeriod->setObjectName("cmbPeriod");
  cmbPeriod->setFixedWidth(204);
  cmbPeriod->setEditable(false);
  TopLayout->addWidget(cmbPeriod);
  TopLayout->addStretch(1);
  Layout->addWidget(pnTopControls);

  // spMainView: the list above, the pages below; the user drags the divider
  // and the list keeps its height when the window changes size.
  spMainView = new QSplitter(Qt::Vertical, Central);
  spMainView->setObjectName("spMainView");
  spMainView->setChildrenCollapsible(false);
  Layout->addWidget(spMainView, 1);
  // Records the list pane's height after a drag; value(0, FListHeight) keeps the old height if
  // sizes() comes back empty.
  connect(spMainView, &QSplitter::splitterMoved, this,
          [this] { FListHeight = spMainView->sizes().value(0, FListHeight); });

  // stMainView over its model, the sort proxy and the filter proxy.
  stMainView = new QTreeView(spMainView);
  stMainView->setObjectName("stMainView");
  // The chain is view, filter, sort, model: the filter is built over a reference to the sort
  // proxy, and only the filter is set on the view.
  stMainViewModel = new TDeviceListModel(this);
  stMainViewSort = new TDeviceSortModel(this);
  stMainViewSort->setSourceModel(stMainViewModel);
  stMainViewFilter = new TDeviceFilterModel(*stMainViewSort, this);
  stMainView->setModel(stMainViewFilter);
  stMainViewStars = new TStarDelegate(stMainView);
  const int SmallIcon = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  // Rows are 1.25 times the small icon size, rounded up: a 16-pixel icon gives rows 20 pixels
  // high.
  stMainViewStars->RowHeight = static_cast<int>(std::ceil(SmallIcon * 1.25));
  stMainView->setItemDelegate(stMainViewStars);
  stMainView->setIconSize(QSize(SmallIcon, SmallIcon));
  stMainView->setRootIsDecorated(false);
  stMainView->setItemsExpandable(false);
  stMainView->setUniformRowHeights(true);
  stMainView->setIndentation(14);
  stMainView->setSelectionBehavior(QAbstractItemView::SelectRows);
  stMainView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  stMainView->setAllColumnsShowFocus(true);
  // Cells are never edited in place; renaming goes through acDeviceRename.
  stMainView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  stMainView->setContextMenuPolicy(Qt::CustomContextMenu);
  stMainView->header()->setSectionsMovable(true);
  stMainView->header()->setSectionResizeMode(QHeaderView::Interactive);
  stMainView->header()->setStretchLastSection(false);
  stMainView->header()->setSortIndicatorShown(true);
  stMainView->setSortingEnabled(true);
  // No sort column until the user clicks a header.
  stMainView->header()->setSortIndicator(-1, Qt::AscendingOrder);
  // Sorting by column -1 makes the sort proxy keep the model's insertion order.
  stMainViewSort->sort(-1);
  // Widths are both applied and stored, so FColumnWidths has a value for a column that starts
  // hidden.
  for (int I = 0; I < DeviceColumnCount; ++I) {
    stMainView->setColumnWidth(I, DeviceColumnWidths[I]);
    FColumnWidths[static_cast<size_t>(I)] = DeviceColumnWidths[I];
  }
  connect(stMainView->header(), &QHeaderView::sectionResized, this,
          [this](int Logical, int, int NewSize) {
            // A width of 0 is ignored, because hiding a column reports it; this keeps the last
            // visible width.
            if (NewSize > 0 && Logical >= 0 && Logical < DeviceColumnCount)
              FColumnWidths[static_cast<size_t>(Logical)] = NewSize;
          });
  connect(stMainView, &QTreeView::customContextMenuRequested, this,
          &TfmTarvole::stMainViewGetPopupMenu);
  // A double click on a row, and one on the empty space below the rows (the
  // view reports only the former).
  connect(stMainView, &QTreeView::doubleClicked, this, [this] { stMainViewDblClick(); });
  // The viewport, not the view, receives the mouse events, so the filter is installed there.
  stMainView->viewport()->installEventFilter(this);
  connect(stMainView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // Shows the newly selected device's data, then re-evaluates the actions for the new selection.
    stMainViewChange();
    UpdateActions();
  });
  connect(edFind, &QLineEdit::textChanged, this, [this] { edFindChange(); });

  // pcCharts with its three pages.
  pcCharts = new QTabWidget(spMainView);
  pcCharts->setObjectName("pcCharts");
  tsSpeed = new QWidget(pcCharts);
  tsSpeed->setObjectName("tsSpeed");
  tsSpeed->setLayout(new QVBoxLayout);
  tsSpeed->layout()->setContentsMargins(0, 0, 0, 0);
  pcCharts->addTab(tsSpeed, "Speed");
  tsPing = new QWidget(pcCharts);
  tsPing->setObjectName("tsPing");
  tsPing->setLayout(new QVBoxLayout);
  tsPing->layout()->setContentsMargins(0, 0, 0, 0);
  pcCharts->addTab(tsPing, "Ping");
  tsDowntime = new QWidget(pcCharts);
  tsDowntime->setObjectName("tsDowntime");
  tsDowntime->setLayout(new QVBoxLayout);
  tsDowntime->layout()->setContentsMargins(0, 0, 0, 0);
  pcCharts->addTab(tsDowntime, "Downtime");
  spMainView->addWidget(stMainView);
  spMainView->addWidget(pcCharts);
  // Stretch factor 0 keeps the list's height when the window is resized; the pages absorb the
  // change.
  spMainView->setStretchFactor(0, 0);
  spMainView->setStretchFactor(1, 1);
  SetListHeight(DesignListHeight);

  tmMain = new QTimer(this);
  tmMain->setObjectName("tmMain");
  tmMain->setInterval(1000);
  connect(tmMain, &QTimer::timeout, this, [this] {
    // An exception from Tick is shown as an error, not let out of the timer's slot; the timer
    // keeps running.
    try {
      Tick();
    } catch (const std::exception &E) {
      TDialogMessage::Error(E.what());
    }
  });

  setWindowTitle("Tarvole");
  // The columns menu and the data views exist before LoadSettings runs, and the chart colours are
  // applied only once CreateDataViews has made the charts.
  BuildColumnsMenu();
  CreateDataViews();
  LoadSettings();
  ApplyChartColors();
  ApplyStyleColors();
  UpdateActions();
  // Typing goes to the find box first, not to the toolbar's first button.
  edFind->setFocus();
}

void TfmTarvole::SetListHeight(int Height) {
  FListHeight = Height;
  // The pages take what the list leaves; their share here only has to be
  // more than nothing.
  spMainView->setSizes({Height, std::max(1, spMainView->height() - Height)});
}

void TfmTarvole::FormDestroy() {
  if (FDestroyed)
    return;
  FDestroyed = true;
  // Stopped first, so that no later tick polls devices or touches the views being emptied.
  tmMain->stop();
  FPingDict.clear();
  FDownDict.clear();
  FSpeedDict.clear();
  SaveSettings();
}

// ---------------------------------------------------------------------------
// Device list

PDeviceNode TfmTarvole::AddDeviceNode(const std::string &Host, const std::string &Nick,
                                      const std::string &Password,
                                      const std::string &FoundAddress) {
  auto Node = std::make_unique<TDeviceNodeData>();
  // Kind 0 marks a device row; the helpers below check it before using Device.
  Node->Kind = 0;
  Node->Device = NewThread<TNodeDevice>(Host, Password, FoundAddress);
  Node->Device->SetNick(Nick);
  // Each change the device reports repaints its row and re-evaluates the actions.
  Node->Device->SetOnChange([this](TNodeDevice &Device) { DeviceChanged(Device); });
  const PDeviceNode Result = stMainViewModel->Append(std::move(Node));
  // Automatic sorting: the new row takes its place in the list order.
  stMainViewSort->sort(stMainViewSort->sortColumn(), stMainViewSort->sortOrder());
  UpdateActions();
  return Result;
}

void TfmTarvole::DeviceChanged(TNodeDevice &Device) {
  stMainViewModel->DeviceRowChanged(Device);
  UpdateActions();
}

TNodeDevice &TfmTarvole::GetNodeDevice(PDeviceNode Node) const {
  // Throws EAssertionFailed for a null node, a non-device kind or a missing device.
  Assert(Node && Node->Kind == 0 && Node->Device, ModuleName, __LINE__);
  return *Node->Device;
}

std::vector<PDeviceNode> TfmTarvole::GetAllNodes() const {
  std::vector<PDeviceNode> Nodes;
  // Walks the sort proxy, not the filter, so rows hidden by the find box are included.
  for (int Row = 0; Row < stMainViewSort->rowCount(); ++Row)
    Nodes.push_back(IndexNode(stMainViewSort->index(Row, 0)));
  return Nodes;
}

std::vector<PDeviceNode> TfmTarvole::GetDeviceNodes(TDeviceState State) const {
  std::vector<PDeviceNode> Nodes;
  for (PDeviceNode Node : GetAllNodes())
    if (Node->Kind == 0 && Node->Device->State() == State)
      Nodes.push_back(Node);
  return Nodes;
}

std::vector<PDeviceNode> TfmTarvole::GetSelectedNodes() const {
  QModelIndexList Rows = stMainView->selectionModel()->selectedRows();
  // selectedRows comes in the order the rows were selected; sorting by row gives the top-to-bottom
  // order shown.
  std::sort(Rows.begin(), Rows.end(),
            [](const QModelIndex &A, const QModelIndex &B) { return A.row() < B.row(); });
  std::vector<PDeviceNode> Nodes;
  for (const QModelIndex &Index : Rows)
    if (PDeviceNode Node = IndexNode(Index))
      Nodes.push_back(Node);
  return Nodes;
}

bool TfmTarvole::GetSelection(TObjectSelection<TDeviceSelected> &Selection) const {
  // Selection must start empty, so the result lists only this call's devices.
  Assert(Selection.Count() == 0, ModuleName, __LINE__);
  for (PDeviceNode Node : GetSelectedNodes())
    Selection.Add(std::make_unique<TDeviceSelected>(&GetNodeDevice(Node)));
  return Selection.Count() > 0;
}

bool TfmTarvole::AllSelectedDevicesMatch(
    const std::function<bool(const TNodeDevice &)> &Test) const {
  const std::vector<PDeviceNode> Nodes = GetSelectedNodes();
  int Count = 0;
  for (PDeviceNode Node : Nodes)
    if (Node->Kind == 0 && Test(*Node->Device))
      ++Count;
  // An empty selection gives false even though both counts are 0; a non-device row in the
  // selection also makes the result false.
  return !Nodes.empty() && Count == static_cast<int>(Nodes.size());
}

std::string TfmTarvole::GetCellText(PDeviceNode Node, int Column) const {
  return DeviceCellText(*Node, Column);
}

QModelIndex TfmTarvole::NodeIndex(PDeviceNode Node) const {
  const int Row = stMainViewModel->RowOf(Node);
  // RowOf gives a negative row for a node the model does not hold.
  if (Row < 0)
    return QModelIndex();
  // Maps model, then sort, then filter; the result is invalid when the find box hides the row.
  return stMainViewFilter->mapFromSource(
      stMainViewSort->mapFromSource(stMainViewModel->index(Row, 0)));
}

void TfmTarvole::SelectNodes(const std::vector<PDeviceNode> &Nodes) {
  QItemSelection Selection;
  for (PDeviceNode Node : Nodes) {
    const QModelIndex Index = NodeIndex(Node);
    if (Index.isValid())
      Selection.select(Index, Index.siblingAtColumn(DeviceColumnCount - 1));
  }
  // ClearAndSelect replaces the old selection; nodes that are not shown are left out.
  stMainView->selectionModel()->select(Selection, QItemSelectionModel::ClearAndSelect |
                                                      QItemSelectionModel::Rows);
  if (!Nodes.empty() && NodeIndex(Nodes.front()).isValid())
    stMainView->selectionModel()->setCurrentIndex(NodeIndex(Nodes.front()),
                                                  QItemSelectionModel::NoUpdate);
}

// ---------------------------------------------------------------------------
// Find filter

void TfmTarvole::edFindChange() {
  ApplyFindFilterToAll();
}

void TfmTarvole::ApplyFindFilterToAll() {
  // Repainting is switched off for the loop; the catch switches it back on before rethrowing, so
  // an error never leaves the list frozen.
  stMainView->setUpdatesEnabled(false);
  try {
    for (PDeviceNode Node : GetAllNodes())
      if (Node->Kind == 0)
        ApplyFindFilter(Node);
    // Runs once, after every row's Filtered flag is set, not once per row.
    stMainViewFilter->Refilter();
  } catch (...) {
    stMainView->setUpdatesEnabled(true);
    throw;
  }
  stMainView->setUpdatesEnabled(true);
}

void TfmTarvole::ApplyFindFilter(PDeviceNode Node) {
  const QString Text = edFind->text();
  // Empty text shows every row; otherwise a row stays shown when its name contains the text in any
  // case, so "lab" keeps "Lab-Router".
  if (Text.isEmpty())
    Node->Filtered = false;
  else
    Node->Filtered =
        !QString::fromStdString(GetCellText(Node, dcName)).contains(Text, Qt::CaseInsensitive);
}

// ---------------------------------------------------------------------------
// Columns menu

void TfmTarvole::BuildColumnsMenu() {
  for (int I = 0; I < DeviceColumnCount; ++I) {
    // Each item's data holds its column number, which ApplyColumnVisibility reads back; items
    // start unchecked.
    auto *Item = new QAction(QString(DeviceColumnCaptions[I]), mmiColumns);
    Item->setCheckable(true);
    Item->setChecked(false);
    Item->setData(I);
    connect(Item, &QAction::triggered, this, [this] { ColumnMenuClick(); });
    mmiColumns->addAction(Item);
  }
}

void TfmTarvole::ColumnMenuClick() {
  ApplyColumnVisibility();
}

void TfmTarvole::ApplyColumnVisibility() {
  stMainView->setUpdatesEnabled(false);
  for (QAction *Item : mmiColumns->actions())
    stMainView->setColumnHidden(Item->data().toInt(), !Item->isChecked());
  stMainView->setUpdatesEnabled(true);
}

// ---------------------------------------------------------------------------
// Double click and context menu

void TfmTarvole::stMainViewDblClick() {
  // Only a device row opens the settings; the current index is in filter coordinates.
  const PDeviceNode Node = IndexNode(stMainView->currentIndex());
  if (!Node || Node->Kind != 0)
    return;
  // Refreshes the rules first, so the check below sees the current selection and device states.
  UpdateActions();
  if (acDeviceSettings->isEnabled())
    acDeviceSettings->trigger();
}

bool TfmTarvole::eventFilter(QObject *Watched, QEvent *Event) {
  if (Watched == stMainView->viewport() && Event->type() == QEvent::MouseButtonDblClick) {
    // A left double click on the viewport with no row under the pointer is handled here and
    // consumed.
    const auto *Mouse = static_cast<QMouseEvent *>(Event);
    if (Mouse->button() == Qt::LeftButton &&
        !stMainView->indexAt(Mouse->position().toPoint()).isValid()) {
      // The first click on the empty space cleared the selection; the
      // settings are those of the focused row, which is selected again.
      const PDeviceNode Focused = IndexNode(stMainView->currentIndex());
      // Reselects the focused row unless it is already the only selection, so the settings open
      // for that row.
      if (Focused && Focused->Kind == 0 && GetSelectedNodes() != std::vector{Focused})
        SelectNodes({Focused});
      stMainViewDblClick();
      return true;
    }
  }
  return QMainWindow::eventFilter(Watched, Event);
}

void TfmTarvole::stMainViewGetPopupMenu(const QPoint &Pos) {
  // A right click outside a device row shows no menu.
  const PDeviceNode Node = IndexNode(stMainView->indexAt(Pos));
  if (!Node || Node->Kind != 0)
    return;
  UpdateActions();
  pmDevice->popup(stMainView->viewport()->mapToGlobal(Pos));
}

// ---------------------------------------------------------------------------
// Enabling

bool TfmTarvole::EnabledWhenDevicesSelected() const {
  // Enabled for any non-empty selection of devices, whatever their state.
  return AllSelectedDevicesMatch([](const TNodeDevice &) { return true; });
}

bool TfmTarvole::EnabledWhenReadyDevicesSelected() const {
  return AllSelectedDevicesMatch([](const TNodeDevice &D) { return D.State() == dsReady; });
}

bool TfmTarvole::EnabledWhenNotReadyDevicesSelected() const {
  return AllSelectedDevicesMatch([](const TNodeDevice &D) {
    // Reconnect applies only when every selected device is not connected or has a version
    // mismatch.
    return D.State() == dsNotConnected || D.State() == dsVersionMismatch;
  });
}

bool TfmTarvole::acRunNowUpdate() const {
  return AllSelectedDevicesMatch([](const TNodeDevice &D) {
    // Settings() is called through a non-const reference, so the const is cast away here.
    auto &Device = const_cast<TNodeDevice &>(D);
    // Run now needs a ready device with speed tests enabled and no test in progress, for every
    // selected device.
    return D.State() == dsReady && Device.Settings().SpeedEnabled() && D.TestState() == tsIdle;
  });
}

void TfmTarvole::UpdateActions() {
  const bool Ready = EnabledWhenReadyDevicesSelected();
  acDeviceSettings->setEnabled(Ready);
  acAlerts->setEnabled(Ready);
  acRunNow->setEnabled(acRunNowUpdate());
  acReset->setEnabled(Ready);
  acDeviceReconnect->setEnabled(EnabledWhenNotReadyDevicesSelected());
  acDeviceRename->setEnabled(Ready);
  acDeviceRemove->setEnabled(EnabledWhenDevicesSelected());
  acExportPingData->setEnabled(acExportPingDataUpdate());
  acExportSpeedData->setEnabled(acExportSpeedDataUpdate());
  acExportDowntimeData->setEnabled(acExportDowntimeDataUpdate());
  // The export button stays enabled; its menu's entries carry their own rules.
  tbExport->setEnabled(true);
}
