// The main window's device commands: connecting and the session set-up with
// its version check, the device actions, the status polling and the
// one-second tick.
#include "GUI/MainWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QSpinBox>

#include "GUI/AlertsList.h"
#include "GUI/Connect.h"
#include "GUI/DeviceSettings.h"
#include "GUI/ReplyValues.h"

#include "Common/SysUtils.h"
#include "Common/Types.h"

#include <algorithm>

namespace {

constexpr const char *ModuleName = "GUI.DeviceCommands";

using namespace std::placeholders;

// The reply handler that runs Method on Window.
TReplyHandler Handler(TfmTarvole *Window,
                      void (TfmTarvole::*Method)(TNodeDevice &, TCommandReader &,
                                                 const TNodeUserData &)) {
  return
      [Window, Method](TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData) {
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
  // Only compared with the rows' addresses until it is found among them.
  const auto Node = static_cast<PDeviceNode>(UserData.Data);
  if (stMainViewModel->RowOf(Node) >= 0 && Node->Kind == Kind)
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
  const std::string Version = ShownText(Reader.ReadString("version"), CellTextLength);
  const std::string NodeName = ShownText(Reader.ReadString("nodename"), CellTextLength);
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
  // This device's summary and status alone: the others have theirs, and
  // many devices connecting at once would otherwise ask each other's over
  // and over.
  RequestPeriodInfo(Node);
  RequestStatus(Device);
  // The detail of a row selected while its device was not ready waits for
  // it (a reconnection, say): the row shows it now, without reselecting.
  const std::vector<PDeviceNode> Selected = GetSelectedNodes();
  if (Selected.size() == 1 && Selected.front() == Node)
    stMainViewChange();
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

void TfmTarvole::acConnectExecute() {
  TfmConnect Dialog(nullptr);
  if (Dialog.exec() != QDialog::Accepted)
    return;
  const std::string Host = Dialog.cmbHostName->currentText().toStdString();
  const std::string Password = Dialog.lePassword->text().toStdString();
  const std::string Address = Dialog.FoundAddress();
  // A name the search found whose service the list holds already (a row
  // under that name, one stored before its address was, say, or a row that
  // reaches that address): those rows connect again, and no other row
  // joins them.
  const std::vector<PDeviceNode> Known = FoundServiceNodes(Host, Address);
  if (Known.empty()) {
    ConnectDevice(AddDeviceNode(Host, std::string(), Password, Address));
    return;
  }
  const std::string NameUrl = TGUIHttpClient::RequestUrls(Host, std::string()).front();
  for (PDeviceNode Node : Known) {
    const TNodeDevice &Device = GetNodeDevice(Node);
    // A row listed under the name takes the address; one that reaches the
    // service at its address already keeps its own.
    const bool ByName =
        TGUIHttpClient::RequestUrls(Device.Host(), std::string()).front() == NameUrl;
    ReplaceNodeDevice(Node, Device.Host(), Device.Nick(), Password,
                      ByName ? Address : Device.FoundAddress());
  }
}

std::vector<PDeviceNode> TfmTarvole::FoundServiceNodes(const std::string &Host,
                                                       const std::string &Address) const {
  std::vector<PDeviceNode> Nodes;
  if (Address.empty())
    return Nodes;
  const std::vector<std::string> Wanted = TGUIHttpClient::RequestUrls(Host, Address);
  for (PDeviceNode Node : GetAllNodes()) {
    const TNodeDevice &Device = GetNodeDevice(Node);
    const std::vector<std::string> Own =
        TGUIHttpClient::RequestUrls(Device.Host(), Device.FoundAddress());
    if (std::find_first_of(Own.begin(), Own.end(), Wanted.begin(), Wanted.end()) != Own.end())
      Nodes.push_back(Node);
  }
  return Nodes;
}

void TfmTarvole::ReplaceNodeDevice(PDeviceNode Node, std::string Host, std::string Nick,
                                   std::string Password, std::string FoundAddress) {
  // The texts are copies: they may be the old device's, which goes here.
  std::unique_ptr<TNodeDevice> Old = NewThread<TNodeDevice>(Host, Password, FoundAddress);
  Node->Device.swap(Old);
  TNodeDevice::Free(std::move(Old)); // ends the old device's worker
  Node->Device->SetNick(Nick);
  Node->Device->SetOnChange([this](TNodeDevice &D) { DeviceChanged(D); });
  ConnectDevice(Node);
}

void TfmTarvole::acDeviceSettingsExecute() {
  TObjectSelection<TDeviceSelected> Selection;
  if (!GetSelection(Selection))
    return;
  TfmDeviceSettings Dialog(this);
  const TDeviceSettings &First = Selection[0]->Device->Settings();
  Dialog.lePassword1->setText(QString::fromStdString(First.Password()));
  Dialog.lePassword2->setText(QString::fromStdString(First.Password()));
  Dialog.cbSpeed->setChecked(First.SpeedEnabled());
  Dialog.cbUptime->setChecked(First.UptimeEnabled());
  TfmDeviceSettings::ShowInterval(Dialog.udPingInterval, First.PingInterval());
  TfmDeviceSettings::ShowInterval(Dialog.udSpeedInterval, First.SpeedInterval());
  Dialog.setWindowTitle(
      QString::fromStdString(Format("%s Settings", Selection.NamesText().c_str())));
  if (Dialog.exec() != QDialog::Accepted)
    return;
  // The devices may have changed while the dialog was open (a poll that
  // failed); those no longer ready drop the command in their queue.
  for (const auto &Item : Selection) {
    TDeviceSettings &Settings = Item->Device->Settings();
    Settings.SetPassword(Dialog.lePassword1->text().toStdString());
    Settings.SetSpeedEnabled(Dialog.cbSpeed->isChecked());
    Settings.SetUptimeEnabled(Dialog.cbUptime->isChecked());
    Settings.SetPingInterval(Dialog.udPingInterval->value());
    Settings.SetSpeedInterval(Dialog.udSpeedInterval->value());
    Item->SendCommand(TXMLCommand::XmlSetSettings,
                      {"password", "speed", "uptime", "interval", "ping"},
                      {Settings.Password(), Settings.SpeedEnabled(), Settings.UptimeEnabled(),
                       Settings.SpeedInterval(), Settings.PingInterval()},
                      Handler(this, &TfmTarvole::OnSettingsSaved));
  }
}

void TfmTarvole::OnSettingsSaved(TNodeDevice &Device, TCommandReader &, const TNodeUserData &) {
  Device.ApplyPassword();
}

void TfmTarvole::acAlertsExecute() {
  auto Selection = std::make_unique<TObjectSelection<TDeviceSelected>>();
  if (!GetSelection(*Selection))
    throw EAbort("Operation aborted");
  TNodeDevice *First = (*Selection)[0]->Device;
  // The command owns the selection from here on, also when queueing fails.
  First->QueueCommand(TXMLCommand::XmlGetAlerts, {}, {},
                      Handler(this, &TfmTarvole::OnAlertsReceived),
                      TNodeUserData::Create(static_cast<TObject *>(Selection.release())));
}

void TfmTarvole::OnAlertsReceived(TNodeDevice &Device, TCommandReader &Reader,
                                  const TNodeUserData &UserData) {
  const auto *Selection = dynamic_cast<TObjectSelection<TDeviceSelected> *>(UserData.Object());
  Assert(UserData.Kind == udkObject && Selection, ModuleName, __LINE__);
  TfmAlertList Dialog(Device, this);
  Dialog.Items().SetAsJson(Reader.ReadString("json"));
  if (Dialog.exec() != QDialog::Accepted)
    return;
  const std::string Json = Dialog.Items().AsJson();
  // A device of the selection that was removed or reconnected since the
  // rules were asked for is gone, and a new device may sit at its address:
  // only the selected devices still in the list, known by their serial,
  // get the rules.
  const std::vector<PDeviceNode> Nodes = GetAllNodes();
  for (const auto &Item : *Selection) {
    const bool Present = std::any_of(Nodes.begin(), Nodes.end(), [&](PDeviceNode Node) {
      return Node->Device->Serial() == Item->Serial;
    });
    if (Present)
      Item->SendCommand(TXMLCommand::XmlSetAlerts, {"json"}, {Json}, TReplyHandler());
  }
}

void TfmTarvole::acRunNowExecute() {
  QueueOnSelection(TXMLCommand::XmlRunTest, Handler(this, &TfmTarvole::OnRunNowDone));
}

void TfmTarvole::OnRunNowDone(TNodeDevice &Device, TCommandReader &, const TNodeUserData &) {
  RequestStatus(Device);
}

void TfmTarvole::acResetExecute() {
  if (!TDialogMessage::Confirm(
          "Are you sure you want to reset the app? This will permanently delete all recorded "
          "connection speed and ping time data. This action cannot be undone."))
    return;
  QueueOnSelection(TXMLCommand::XmlReset, Handler(this, &TfmTarvole::OnResetDone));
}

void TfmTarvole::OnResetDone(TNodeDevice &Device, TCommandReader &, const TNodeUserData &) {
  if (PDeviceNode Node = stMainViewModel->NodeOf(Device))
    RequestPeriodInfo(Node);
  stMainViewChange();
}

void TfmTarvole::acDeviceReconnectExecute() {
  for (PDeviceNode Node : GetSelectedNodes()) {
    TNodeDevice &Device = GetNodeDevice(Node);
    TfmConnect Dialog(nullptr);
    Dialog.setWindowTitle(acDeviceReconnect->text());
    Dialog.cmbHostName->setEditText(QString::fromStdString(Device.Host()));
    Dialog.cmbHostName->setEnabled(false);
    Dialog.lePassword->setText(QString::fromStdString(Device.Password()));
    if (Dialog.exec() != QDialog::Accepted)
      continue;
    // The row may have gone while the dialog was open.
    if (stMainViewModel->RowOf(Node) < 0)
      continue;
    // The host is the device's own: so is where a search found it. The new
    // device starts without a nickname.
    ReplaceNodeDevice(Node, Dialog.cmbHostName->currentText().toStdString(), std::string(),
                      Dialog.lePassword->text().toStdString(), Device.FoundAddress());
  }
}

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

void TfmTarvole::acExitExecute() {
  close();
}

// ---------------------------------------------------------------------------
// Status polling and the tick

void TfmTarvole::OnStatusReceived(TNodeDevice &Device, TCommandReader &Reader,
                                  const TNodeUserData &) {
  Reader.OpenNode("speed");
  Device.SetTestState(ReadTestState(Reader, "state"));
  Device.SetNextTest(Reader.ReadInteger("next"));
}

void TfmTarvole::RequestStatus() {
  for (PDeviceNode Node : GetDeviceNodes(dsReady))
    RequestStatus(*Node->Device);
}

void TfmTarvole::RequestStatus(TNodeDevice &Device) {
  Device.QueueCommand(TXMLCommand::XmlGetStatus, {}, {},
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
  if (N % 60 == 0) {
    ReconnectDisconnected();
    RequestStatus();
  } else if (IsTestRunning()) {
    // A test's progress is followed every second on the devices that
    // report one; the others wait for the minute's poll, so one device's
    // test does not have every device asked every second.
    for (PDeviceNode Node : GetDeviceNodes(dsReady))
      if (Node->Device->TestState() != tsIdle)
        RequestStatus(*Node->Device);
  }
  if (FUpdatePending && !IsTestRunning()) {
    RequestPeriodInfo();
    stMainViewChange();
    FUpdatePending = false;
  } else if (N % 60 == 0 && PeriodIncludesToday()) {
    // Today's pings, losses and outages go on while the window is open.
    RequestPeriodInfo();
  }
  ++FTimerCount;
  UpdateActions();
}
