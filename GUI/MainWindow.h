#pragma once
// Module GUI.MainWindow: the console's main window TfmTarvole. Its centre is
// the device list stMainView, one row per service the console watches (a
// "device"), each row owning the device's TNodeDevice; above it the toolbar,
// the find box and the period choice, below it the pages with the speed
// chart, the ping chart and the downtime list of the one selected device.
//
// One class, its methods kept in one source file per concern:
// - GUI/MainWindow.cpp: creation and destruction, the controls, menus and
//   actions, the device list's helpers, the find filter, the columns menu
//   and the rule that enables each action;
// - GUI/DeviceCommands.cpp: the device commands, their reply handlers, the
//   status polling and the one-second tick;
// - GUI/ConsoleSettings.cpp: LoadSettings and SaveSettings;
// - GUI/MainWindowViews.cpp: the period choice and data, the charts, the
//   downtime list, export, Preferences, About and the web links.
// The list's model and proxy are GUI/DeviceListModel.h, the stars
// GUI/StarDelegate.h.
//
// Everything here runs on the UI thread: the actions, the timer and the
// reply handlers, which each device's worker hands over and waits for
// (GUI/TreeData.h). A device is never freed inside one of its own reply
// handlers: removal and reconnection happen only from actions.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QModelIndex>

#include "GUI/DeviceListModel.h"
#include "GUI/PeriodItems.h"
#include "GUI/TreeData.h"

class QAction;
class QComboBox;
class QLineEdit;
class QLineSeries;
class QMenu;
class QPoint;
class QSplitter;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;
class QWidget;
class QXYSeries;

class TChartView;
class TDowntimeView;
struct TPeriodDetail;
class TReportWriter;
class TStarDelegate;

class TfmTarvole : public QMainWindow {
  Q_OBJECT
public:
  // Creates the window and runs FormCreate: builds every control, loads the
  // settings (which adds and connects the stored devices) and applies the
  // chart colours. The one-second timer starts unless StartTimer is false
  // (tests drive Tick themselves).
  explicit TfmTarvole(QWidget *Parent = nullptr, bool StartTimer = true);
  // Runs FormDestroy (which saves the settings while every row is still
  // there), then frees the rows and with them their devices.
  ~TfmTarvole() override;

  // --- Controls, top to bottom (members named as the window's design) ---
  QMenu *mmiFile;
  QAction *mmiSettings;
  QAction *mmiConnectTo;
  QAction *mmiExitApp;
  QMenu *mmiView;
  QMenu *mmiColumns;
  QMenu *mmiHelp;
  QAction *mmiAbout;
  QAction *mmiUserManual;
  QAction *pmiWebSite;
  QAction *pmiContactUs;

  QToolBar *tbMain;
  QToolButton *tbConnect;
  QToolButton *tbDeviceSettings;
  QToolButton *tbAlerts;
  QToolButton *tbRunNow;
  QToolButton *tbExport; // drops down pmExport

  QWidget *pnTopControls;
  QLineEdit *edFind;
  QComboBox *cmbPeriod;

  // Between the device list and the pages, so that the user can give the
  // list more rows; the list starts DesignListHeight high, and its height
  // is kept with the window's settings.
  QSplitter *spMainView;
  QTreeView *stMainView;
  TDeviceListModel *stMainViewModel;    // the rows, in insertion order
  TDeviceSortModel *stMainViewSort;     // the list order
  TDeviceFilterModel *stMainViewFilter; // the rows shown (the find filter)
  TStarDelegate *stMainViewStars;       // every cell; stars in column 8

  QTabWidget *pcCharts;
  QWidget *tsSpeed;
  TChartView *ctSpeed = nullptr; // made by CreateDataViews
  QLineSeries *srUpload = nullptr;
  QLineSeries *srDownload = nullptr;
  QWidget *tsPing;
  TChartView *ctPing = nullptr;
  QLineSeries *srPing = nullptr;
  QLineSeries *srJitter = nullptr;
  QWidget *tsDowntime;
  TDowntimeView *stDowntime = nullptr;

  QTimer *tmMain; // 1000 ms; runs Tick

  // alMain: the actions.
  QAction *acConnect;
  QAction *acDeviceSettings;
  QAction *acAlerts;
  QAction *acRunNow;
  QAction *acReset;
  QAction *acDeviceReconnect;
  QAction *acDeviceRename;
  QAction *acDeviceRemove;
  QAction *acPreferences;
  QAction *acExportPingData;
  QAction *acExportSpeedData;
  QAction *acExportDowntimeData;
  QAction *acAbout;
  QAction *acUserManual;
  QAction *acWebSite;
  QAction *acContactUs;
  QAction *acExit;

  QMenu *pmDevice;
  QAction *pmiDeviceSettings;
  QAction *pmiDeviceReconnect;
  QAction *pmiDeviceRename;
  QAction *pmiDeviceRemove;
  QAction *pmiReset;

  QMenu *pmExport;
  QAction *pmiPingData;
  QAction *pmiSpeedData;
  QAction *pmiDowntimeData;

  // --- Fields ---
  TPingDict FPingDict; // the selected device's period detail
  TDownDict FDownDict;
  TSpeedDict FSpeedDict;
  int32_t FTimerCount = 0;  // ticks so far
  int32_t FColorScheme = 0; // index of the chosen colour scheme
  int32_t FMaxDowntime = 0; // scale of the downtime bars
  // Generations of the detail request (one per clear) and of the period
  // choice (one per change); a reply of an older one is dropped.
  uint64_t FDetailGeneration = 0;
  uint64_t FPeriodGeneration = 0;
  bool FUpdatePending = false; // a speed test was seen running
  // The device list's height in pixels as the user left it.
  static constexpr int DesignListHeight = 146;
  int FListHeight = DesignListHeight;

  // --- Window, device list, enabling (GUI/MainWindow.cpp) ---
  void FormCreate();
  void FormDestroy();
  // Appends a row owning a new device for Host and Password (its worker
  // starts at once) with the nickname Nick, and FoundAddress where a search
  // found Host (TNodeDevice); does not connect. The list is sorted again
  // afterwards.
  PDeviceNode AddDeviceNode(const std::string &Host, const std::string &Nick,
                            const std::string &Password,
                            const std::string &FoundAddress = std::string());
  // Repaints the device's own row; every device's change notification.
  void DeviceChanged(TNodeDevice &Device);
  uint8_t GetNodeKind(PDeviceNode Node) const { return Node->Kind; }
  // The node's device; EAssertionFailed unless the node's kind is 0.
  TNodeDevice &GetNodeDevice(PDeviceNode Node) const;
  // The rows, in list order (as shown, sorted), whose device is in State.
  std::vector<PDeviceNode> GetDeviceNodes(TDeviceState State) const;
  // Every row in list order, filtered rows included.
  std::vector<PDeviceNode> GetAllNodes() const;
  // The selected rows in list order.
  std::vector<PDeviceNode> GetSelectedNodes() const;
  // Appends an entry for every selected row's device in list order;
  // Selection must be empty (EAssertionFailed). True when one was appended.
  bool GetSelection(TObjectSelection<TDeviceSelected> &Selection) const;
  // True when a row is selected and every selected row's device passes Test.
  bool AllSelectedDevicesMatch(const std::function<bool(const TNodeDevice &)> &Test) const;
  std::string GetCellText(PDeviceNode Node, int Column) const;
  // The list's index of Node in view coordinates (invalid when not shown).
  QModelIndex NodeIndex(PDeviceNode Node) const;
  void SelectNodes(const std::vector<PDeviceNode> &Nodes);
  // Gives the device list Height pixels and the pages the rest.
  void SetListHeight(int Height);

  void edFindChange();
  void ApplyFindFilterToAll();
  void ApplyFindFilter(PDeviceNode Node);
  void BuildColumnsMenu();
  void ColumnMenuClick();
  void ApplyColumnVisibility();
  void stMainViewDblClick();
  void stMainViewGetPopupMenu(const QPoint &Pos);

  // The action update rules; UpdateActions runs all of them (after every
  // change of the selection or of a device, and at each tick).
  void UpdateActions();
  bool EnabledWhenDevicesSelected() const;
  bool EnabledWhenReadyDevicesSelected() const;
  bool EnabledWhenNotReadyDevicesSelected() const;
  bool acRunNowUpdate() const;

  // --- Device commands (GUI/DeviceCommands.cpp) ---
  void ConnectDevice(PDeviceNode Node);
  // The node that UserData holds, when it is still in the list with kind
  // Kind; otherwise ends the reply handler with a silent EAbort.
  PDeviceNode CheckReplyNode(const TNodeUserData &UserData, uint8_t Kind) const;
  // Queues Command without parameters or user data on every selected device.
  void QueueOnSelection(TXMLCommand Command, const TReplyHandler &Callback);
  // Connect: a new row for the dialog's host, unless the search found that
  // name and the list holds its service (FoundServiceNodes): those rows are
  // connected again with the dialog's password, keeping their nicknames,
  // and a row listed under the name takes the address found.
  void acConnectExecute();
  // The rows whose device reaches the place a search found at Address under
  // the name Host (TGUIHttpClient::RequestUrls: by the name, or at the
  // address); none when Address is empty.
  std::vector<PDeviceNode> FoundServiceNodes(const std::string &Host,
                                             const std::string &Address) const;
  // Gives Node a new device for Host, Password and FoundAddress with the
  // nickname Nick (the old one's worker ends) and connects it. The texts may
  // be the old device's own.
  void ReplaceNodeDevice(PDeviceNode Node, std::string Host, std::string Nick, std::string Password,
                         std::string FoundAddress);
  void acDeviceSettingsExecute();
  void acAlertsExecute();
  void acRunNowExecute();
  void acResetExecute();
  void acDeviceReconnectExecute();
  void acDeviceRemoveExecute();
  void acDeviceRenameExecute();
  void acExitExecute();
  void OnSessionSetup(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  void OnSettingsSaved(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  void OnAlertsReceived(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  void OnRunNowDone(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  void OnResetDone(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  void OnStatusReceived(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData);
  // Asks every ready device for its status, or Device alone.
  void RequestStatus();
  void RequestStatus(TNodeDevice &Device);
  void ReconnectDisconnected();
  bool IsTestRunning();
  // One tick of tmMain (tmMainTimer); tests call it directly. Every 60th
  // tick reconnects, polls every ready device's status and reloads the
  // summaries of a period that includes today; the other ticks poll the
  // devices that report a speed test in progress.
  void Tick();

  // --- Console settings (GUI/ConsoleSettings.cpp) ---
  void LoadSettings();
  void SaveSettings();

  // --- Data views (GUI/MainWindowViews.cpp) ---
  // Makes ctSpeed, ctPing (with their series) and stDowntime in their pages
  // and fills cmbPeriod; called by FormCreate before LoadSettings.
  void CreateDataViews();
  bool GetPeriodRange(TDateTime &DateLo, TDateTime &DateHi) const;
  // True when the chosen period holds today's date; its summaries then
  // change while the window is open, and the tick reloads them once a
  // minute.
  bool PeriodIncludesToday() const;
  // Asks every ready device for the chosen period's summary, or Node's
  // device alone.
  void RequestPeriodInfo();
  void RequestPeriodInfo(PDeviceNode Node);
  void OnPeriodInfoReceived(TNodeDevice &Device, TCommandReader &Reader,
                            const TNodeUserData &UserData);
  void stMainViewChange();
  void OnPeriodDataReceived(TNodeDevice &Device, TCommandReader &Reader,
                            const TNodeUserData &UserData);
  // Takes a data reply's prepared rows into the charts, the dictionaries
  // and the downtime list; then raises the reading's error, if any.
  void ShowPeriodDetail(TPeriodDetail Detail);
  // Gives the chart pages that are hidden the size of the page shown, and
  // their charts the size they will have when shown.
  void SizeHiddenCharts();
  void cmbPeriodChange();
  void ApplyChartColors();
  void ApplyStyleColors();
  void AdjustPointerSize(QXYSeries &Series);
  void AdjustLeftAxis(QXYSeries &Series);
  bool acExportPingDataUpdate() const;
  bool acExportSpeedDataUpdate() const;
  bool acExportDowntimeDataUpdate() const;
  void acExportPingDataExecute();
  void acExportSpeedDataExecute();
  void acExportDowntimeDataExecute();
  void ExportData(const std::string &Id, const std::string &Caption,
                  const std::vector<std::string> &Headings,
                  const std::function<void(TReportWriter &)> &RowWriter);
  void ExportPingData(TReportWriter &Writer);
  void ExportSpeedData(TReportWriter &Writer);
  void ExportDowntime(TReportWriter &Writer);
  void acPreferencesExecute();
  void acAboutExecute();
  void acUserManualExecute();
  void acWebSiteExecute();
  void acContactUsExecute();

protected:
  void closeEvent(QCloseEvent *Event) override;
  // Takes the double clicks on the device list's empty space below its
  // rows to stMainViewDblClick.
  bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
  QAction *NewAction(const char *Caption, const char *Category, int Image,
                     void (TfmTarvole::*Execute)());
  bool FDestroyed = false; // FormDestroy ran
  // Each column's width, also while it is hidden (the header reports 0).
  std::array<int, DeviceColumnCount> FColumnWidths{};
};
