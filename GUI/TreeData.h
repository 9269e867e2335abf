#pragma once
// Module GUI.TreeData: the console's object for one service ("device"),
// which is both the device's record (names, password, state, last error,
// settings, period summary, speed-test status) and a worker thread with a
// command queue; the period summary TPeriodInfo; and the selection classes
// through which one action addresses several devices.
//
// Threads. The UI thread queues commands and owns every field. The device's
// worker takes the commands one at a time, runs the blocking exchange through
// the device's TGUIHttpClient outside any lock, and hands each reply (to the
// command's handler and then OnChange) or the error back to the UI thread,
// waiting until that has run there (GUI/UiHandOver.h). So handlers may read
// and change the device freely, and one device's replies are handled in the
// order of its commands, each before the next command is sent. Only the
// queue is shared without a hand-over; it is locked to add, take or clear
// items, never during an exchange.
//
// Destruction (UI thread) is bounded: it tells the worker to terminate,
// cancels a hand-over the worker waits for (that reply or error is then
// never handled), aborts an exchange under way (a service that accepted the
// connection and never answers cannot hold it), and joins the worker. A
// device must not be destroyed while one of its own handlers runs (also not
// from an event loop that the handler runs, such as a modal box's): the
// handler would go on with a freed device. That is checked, always: it ends
// the program with a message. Owners free devices through TNodeDevice::Free,
// which waits for the handler to return.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Types.h"
#include "Common/XMLReader.h"
#include "GUI/HttpClient.h"
#include "GUI/Types.h"
#include "GUI/UiHandOver.h"
#include "GUI/WaitableThread.h"

// The root of the console's objects that queued commands may own, freed
// through this base.
class TObject {
public:
  virtual ~TObject() = default;
};

enum TDeviceState : uint8_t {
  dsNotConnected = 0,    // new, or the last exchange failed
  dsConnecting = 1,      // the session set-up is queued, its reply not yet handled
  dsVersionMismatch = 2, // the service's version differs from the console's
  dsReady = 3,           // session set up; all commands accepted
};

enum TNodeUserDataKind : uint8_t {
  udkPointer = 0, // a device-list node or a device, not owned
  udkText = 1,    // a zero-terminated text buffer from new char[], owned
  udkObject = 2,  // a TObject, owned
  udkNone = 3,    // no data
};

// The data a command carries to its reply handler. The command item owns
// kinds udkText and udkObject and frees them with itself; a handler reads
// the data and never frees it.
struct TNodeUserData {
  void *Data = nullptr;
  TNodeUserDataKind Kind = udkNone;

  static TNodeUserData Create(void *Data, TNodeUserDataKind Kind) { return {Data, Kind}; }
  // An owned object (kind udkObject); the base pointer is what is kept.
  static TNodeUserData Create(TObject *Object) { return {static_cast<void *>(Object), udkObject}; }
  // An owned copy of Text (kind udkText).
  static TNodeUserData CreateText(const std::string &Text);

  const char *Text() const { return static_cast<const char *>(Data); }
  TObject *Object() const { return static_cast<TObject *>(Data); }
  // Frees owned data (kinds udkText and udkObject) and leaves NoUserData.
  void Release();
};

inline constexpr TNodeUserData NoUserData{};

// The summary of one period for one device; all 0 at creation.
class TPeriodInfo : public TObject {
public:
  double Ping = 0;      // milliseconds, average
  double Loss = 0;      // fraction of lost probes, 0 to 1
  double Jitter = 0;    // milliseconds
  int32_t Downtime = 0; // seconds in the period
  int64_t Upload = 0;   // bytes per second, the period's highest
  int64_t Download = 0;
  TDate MaxDay = 0; // last day with ping data
  TDate MinDay = 0; // first day with ping data

  // Downtime divided by (the whole days between MinDay and MaxDay, plus 1),
  // the remainder dropped.
  int32_t GetDowntimePerDay() const;
  double GetLossPercent() const { return Loss * 100; }
};

// A device's last error as the device list shows it: made fit to be shown
// (ShownText, GUI/ReplyValues.h: a cell's length, line breaks as ": "),
// then lower-cased by the user's locale.
std::string DeviceErrorText(const std::string &Message);

class TNodeDevice;

// A command's reply handler: runs on the UI thread with the device, the
// client's reply reader (at the reply's root) and the command's user data.
// Raising EAbort drops the reply quietly (OnChange is skipped); any other
// error marks the device not connected with that error.
using TReplyHandler =
    std::function<void(TNodeDevice &Device, TCommandReader &Reader, const TNodeUserData &UserData)>;
// A command's reply preparation: runs on the device's worker with the reply
// reader (at the reply's root) before the reply is handed to the UI thread,
// for work on a large reply that need not hold the UI thread (reading rows,
// computing chart points). It passes its results to the handler through
// state the two share: once it has run, the reply is released (so a large
// reply's memory is gone before the window takes the results), and the
// handler's reader holds an empty document. An error it raises is an
// error of the exchange.
using TReplyPreparer = std::function<void(TCommandReader &Reader)>;
// The device's change notification, UI thread.
using TDeviceChangeEvent = std::function<void(TNodeDevice &Device)>;

// One service. Create devices with NewThread<TNodeDevice>(Host, Password)
// (Common/Types.h), which starts the worker once construction is complete
// and terminates and joins it when the device is freed; UI thread only.
class TNodeDevice : public TWaitableThread {
public:
  // One queued command; owns its copies of the parameters and its user data.
  class TCommandItem {
  public:
    TCommandItem(TXMLCommand Command, std::vector<std::string> Names, std::vector<TVariant> Values,
                 TReplyHandler Callback, TNodeUserData UserData);
    ~TCommandItem() { UserData.Release(); }
    TCommandItem(const TCommandItem &) = delete;
    TCommandItem &operator=(const TCommandItem &) = delete;

    TXMLCommand Command;
    std::vector<std::string> Names;
    std::vector<TVariant> Values;
    TReplyHandler Callback;
    TNodeUserData UserData;
    TReplyPreparer Prepare; // none: the handler reads the reply itself
  };

  // The device for Host (name, IPv4 or IPv6 address, optional colon and
  // port) with Password: named after its host, not connected, last error
  // "none". FoundAddress: where a search found the service named Host, for
  // when that name does not resolve (TGUIHttpClient::FoundAddress).
  TNodeDevice(const std::string &Host, const std::string &Password,
              const std::string &FoundAddress = std::string());
  ~TNodeDevice() override;

  // Frees Device now, or, while one of its handlers runs, once that has
  // returned: until then it runs no more commands and notifies nobody. UI
  // thread; the way owners free devices.
  static void Free(std::unique_ptr<TNodeDevice> Device);
  // True while one of the device's handlers (or its error hand-over) runs.
  bool InHandler() const { return FHandlerDepth > 0; }

  // Queues a command; UI thread. Unless the device is ready, every command
  // but the session set-up is dropped: nothing is queued, no handler runs,
  // and owned user data is freed at once. Otherwise the item takes the
  // copies and the user data, and the worker is woken.
  void QueueCommand(TXMLCommand Command, const std::vector<std::string> &Names,
                    const std::vector<TVariant> &Values, TReplyHandler Callback,
                    TNodeUserData UserData, TReplyPreparer Prepare = {});
  // Stores the state; the caller repaints.
  void SetState(TDeviceState Value) { FState = Value; }
  TDeviceState State() const { return FState; }
  // Takes the password from Settings() into the device and its client, so
  // that later commands carry it. Like Disconnect, for a reply handler (or
  // before the first command): the worker must not be in an exchange.
  void ApplyPassword();
  // Closes the client's connection; the next command connects again.
  void Disconnect();
  // The device list's text by state: "<name>: Not connected (<last error>)",
  // the name while connecting, "<name>: Version mismatch", and the nick (or
  // the name when it has none) when ready.
  std::string ToString() const;

  // The device's number, never given to another device of this program
  // run (addresses in memory are reused): what pending work keeps to find
  // its device again.
  uint64_t Serial() const { return FSerial; }
  const std::string &Name() const { return FName; }
  void SetName(const std::string &Value) { FName = Value; }
  const std::string &Nick() const { return FNick; }
  void SetNick(const std::string &Value) { FNick = Value; }
  const std::string &Host() const { return FHost; }
  const std::string &FoundAddress() const { return FHttpClient.FoundAddress(); }
  const std::string &Password() const { return FPassword; }
  const std::string &LastError() const { return FLastError; }
  int32_t NextTest() const { return FNextTest; }
  void SetNextTest(int32_t Value) { FNextTest = Value; }
  TTestState TestState() const { return FTestState; }
  void SetTestState(TTestState Value) { FTestState = Value; }
  TPeriodInfo &PeriodInfo() { return FPeriodInfo; }
  TDeviceSettings &Settings() { return FSettings; }
  TGUIHttpClient &HttpClient() { return FHttpClient; }
  void SetOnChange(TDeviceChangeEvent Value) { FOnChange = std::move(Value); }

protected:
  // Sets FShutdown, cancels the hand-over and aborts the exchange.
  void SignalShutdown() override;
  void ProtectedExecute() override;

private:
  void HandOverReply(std::shared_ptr<TCommandItem> Item);
  void HandOverError(std::string Message);
  // Runs Body as a handler on the UI thread (counted by InHandler); frees
  // the device afterwards when Free asked for it meanwhile.
  void RunHandler(const std::function<void()> &Body);

  const uint64_t FSerial;
  std::string FName;
  std::string FNick;
  const std::string FHost;
  std::string FPassword;
  std::string FLastError = "none";
  TEvent FCommandEvent{false, false}; // auto-reset; set once per queued command
  int32_t FNextTest = 0;
  TTestState FTestState = tsIdle;
  TPeriodInfo FPeriodInfo;
  TDeviceSettings FSettings;
  TGUIHttpClient FHttpClient;
  TDeviceChangeEvent FOnChange;
  TDeviceState FState = dsNotConnected;
  TLockableObjectQueue<TCommandItem> FCommands; // its own lock; never held during an exchange
  TUiHandOver FHandOver;
  int FHandlerDepth = 0;                      // UI thread
  std::unique_ptr<TNodeDevice> FFreeWhenIdle; // the device itself, once Free waits
};

// Selections: the main window addresses several devices at once through a
// TObjectSelection<TDeviceSelected>, filled from the selected rows.

// The base of selection entries.
class TObjectSelected : public TObject {
public:
  virtual std::string ToString() const = 0;
};

// One selected device, not owned. Work that outlives the selection's
// moment (a reply awaited) finds the device again by Serial, never by the
// pointer alone: the device may be gone and another one made in its place.
class TDeviceSelected : public TObjectSelected {
public:
  explicit TDeviceSelected(TNodeDevice *Device) : Device(Device), Serial(Device->Serial()) {}
  std::string ToString() const override { return Device->ToString(); }
  // (Device, udkPointer): lets a reply handler find its device again.
  TNodeUserData GetUserData() const { return TNodeUserData::Create(Device, udkPointer); }
  // Queues the command on Device with GetUserData.
  void SendCommand(TXMLCommand Command, const std::vector<std::string> &Names,
                   const std::vector<TVariant> &Values, TReplyHandler Callback) const {
    Device->QueueCommand(Command, Names, Values, std::move(Callback), GetUserData());
  }

  TNodeDevice *Device;
  uint64_t Serial;
};

// The texts sorted without regard to case by the user's locale, texts equal
// without regard to case kept once (the first one given), joined by ", ".
std::string JoinNamesText(const std::vector<std::string> &Texts);

// An owning list of selection entries; freeing it frees the entries, never
// what they point at.
template <class T> class TObjectSelection : public TObject {
public:
  void Add(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  int Count() const { return static_cast<int>(FItems.size()); }
  T *operator[](int Index) const { return FItems.at(Index).get(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // The entries' ToString texts as JoinNamesText joins them; "" when empty.
  std::string NamesText() const {
    std::vector<std::string> Texts;
    for (const auto &Item : FItems)
      Texts.push_back(Item->ToString());
    return JoinNamesText(Texts);
  }

private:
  std::vector<std::unique_ptr<T>> FItems;
};
