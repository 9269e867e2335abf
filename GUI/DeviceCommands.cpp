// The main window's device commands: connecting and the session set-up with
// its version check, the device actions, the status polling and the
// one-second tick.
#include "GUI/MainWindow.h"

#include <QInputDialog>

#include "Common/SysUtils.h"
#include "Common/Types.h"

namespace {

constexpr const char *ModuleName = "GUI.DeviceCommands";

using namespace std::placeholders;

// The reply handler that runs Method on Window.
TReplyHandler Handler(TfmTarvole *Window,
                      void (TfmTarvole::*Method)(TNodeDevice &, TCommandReader &,
                                                 const TNodeUserData &)) {
  return [Window, Method](TNodeDevice &Device, TCommandReader &Reader,
                          const TNodeUserData &UserData) {
    (Window->*Method)(Device, Reader, UserData);
  };
}

} // namespace

void TfmTarvole::ConnectDevice(PDeviceNode Node) {
  TNodeDevice &Device = GetNodeDevice(Node);
  Device.SetState(dsConnecting);
  Device.QueueCommand(TXMLCommand::XmlSessionSetup, {}, {},
                      Handler(this, &TfmTarvole::OnSessionSetup),
                      TNodeUserData::Create(Node, udkPointer));
  DeviceChanged(Device);
}

PDeviceNode TfmTarvole::CheckReplyNode(const TNodeUserData &UserData, uint8_t Kind) const {
  Assert(UserData.Kind == udkPointer, ModuleName, __LINE__);
  for (PDeviceNode Node : GetAllNodes())
    if (Node == UserData.Data && Node->Kind == Kind)
      return Node;
  throw EAbort("Operation aborted");
}

// ---------------------------------------------------------------------------
// Session set-up

void TfmTarvole::OnSessionSetup(TNodeDevice &Device, TCommandReader &Reader,
                                const TNodeUserData &UserData) {
  const PDeviceNode Node = CheckReplyNode(UserData, 0);
  // A reconnected row holds another device now; this reply is not its.
  if (Node->Device.get() != &Device)
    throw EAbort("Operation aborted");
  const std::string Version = Reader.ReadString("version");
  const std::string NodeName = Reader.ReadString("nodename");
  const std::string OwnVersion = GetAppVersion();
  if (Version != OwnVersion) {
    Device.SetState(dsVersionMismatch);
    Device.Disconnect();
    TDialogMessage::Warning("You are trying to connect to a different version of %s.\r\n\r\n"
                            "The service version on %s is %s while the management console "
                            "version is %s.\r\n\r\n"
                            "Please update your installation to the newest version.",
                            "Tarvole", NodeName.c_str(), Version.c_str(), OwnVersion.c_str());
    return;
  }
  Device.SetName(NodeName);
  Device.SetState(dsReady);
  Reader.PushNode();
  try {
    Reader.OpenNode("settings");
    TDeviceSettings &Settings = Device.Settings();
    Settings.SetPassword(Device.Password());
    Settings.SetSpeedEnabled(Reader.ReadBoolean("speed"));
    Settings.SetPingInterval(Reader.ReadInteger("ping"));
    Settings.SetUptimeEnabled(Reader.ReadBoolean("uptime"));
    Settings.SetSpeedInterval(Reader.ReadInteger("interval"));
  } catch (...) {
    Reader.PopNode();
    throw;
  }
  Reader.PopNode();
  RequestPeriodInfo();
  RequestStatus();
}

// ---------------------------------------------------------------------------
// Actions

void TfmTarvole::QueueOnSelection(TXMLCommand Command, const TReplyHandler &Callback) {
  TObjectSelection<TDeviceSelected> Selection;
  if (!GetSelection(Selection))
    return;
  for (const auto &Item : Selection)
    Item->Device->QueueCommand(Command, {}, {}, Callback, NoUserData);
}

void TfmTarvole::acConnectExecute() {}

void TfmTarvole::acDeviceSettingsExecute() {}

void TfmTarvole::OnSettingsSaved(TNodeDevice &Device, TCommandReader &, const TNodeUserData &) {
  Device.ApplyPassword();
}

void TfmTarvole::acAlertsExecute() {}

void TfmTarvole::OnAlertsReceived(TNodeDevice &, TCommandReader &, const TNodeUserData &) {}

void TfmTarvole::acRunNowExecute() {
  QueueOnSelection(TXMLCommand::XmlRunTest, Handler(this, &TfmTarvole::OnRunNowDone));
}

void TfmTarvole::OnRunNowDone(TNodeDevice &, TCommandReader &, const TNodeUserData &) {
  RequestStatus();
}

void TfmTarvole::acResetExecute() {
  if (!TDialogMessage::Confirm(
          "Are you sure you want to reset the app? This will permanently delete all recorded "
          "connection speed and ping time data. This action cannot be undone."))
    return;
  QueueOnSelection(TXMLCommand::XmlReset, Handler(this, &TfmTarvole::OnResetDone));
}

void TfmTarvole::OnResetDone(TNodeDevice &, TCommandReader &, const TNodeUserData &) {
  RequestPeriodInfo();
  stMainViewChange();
}

void TfmTarvole::acDeviceReconnectExecute() {}

void TfmTarvole::acDeviceRemoveExecute() {
  if (!TDialogMessage::Confirm("This will remove the selected device from the list of "
                               "connected devices. You can re-add it again by clicking the "
                               "'Connect to' button."))
    return;
  for (PDeviceNode Node : GetSelectedNodes())
    stMainViewModel->Remove(Node);
  UpdateActions();
}

void TfmTarvole::acDeviceRenameExecute() {
  TObjectSelection<TDeviceSelected> Selection;
  if (!GetSelection(Selection))
    return;
  bool Ok = false;
  const QString Text =
      QInputDialog::getText(this, QString::fromStdString("Rename " + Selection.NamesText()),
                            "Rename to", QLineEdit::Normal, QString(), &Ok);
  if (!Ok)
    return;
  for (const auto &Item : Selection)
    Item->Device->SetNick(Text.toStdString());
  stMainViewModel->RowsChanged();
}

void TfmTarvole::acExitExecute() { close(); }

// ---------------------------------------------------------------------------
// Status polling and the tick

void TfmTarvole::OnStatusReceived(TNodeDevice &Device, TCommandReader &Reader,
                                  const TNodeUserData &) {
  Reader.OpenNode("speed");
  Device.SetTestState(static_cast<TTestState>(Reader.ReadInteger("state")));
  Device.SetNextTest(Reader.ReadInteger("next"));
}

void TfmTarvole::RequestStatus() {
  for (PDeviceNode Node : GetDeviceNodes(dsReady))
    Node->Device->QueueCommand(TXMLCommand::XmlGetStatus, {}, {},
                               Handler(this, &TfmTarvole::OnStatusReceived), NoUserData);
}

void TfmTarvole::ReconnectDisconnected() {
  for (PDeviceNode Node : GetDeviceNodes(dsNotConnected))
    ConnectDevice(Node);
}

bool TfmTarvole::IsTestRunning() {
  for (PDeviceNode Node : GetDeviceNodes(dsReady))
    if (Node->Device->TestState() != tsIdle) {
      FUpdatePending = true;
      return true;
    }
  return false;
}

void TfmTarvole::Tick() {
  const int32_t N = FTimerCount;
  if (N % 60 == 0)
    ReconnectDisconnected();
  if (N % 60 == 0 || IsTestRunning())
    RequestStatus();
  if (FUpdatePending && !IsTestRunning()) {
    RequestPeriodInfo();
    stMainViewChange();
    FUpdatePending = false;
  }
  ++FTimerCount;
  UpdateActions();
}
