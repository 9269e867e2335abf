#include "GUI/TreeData.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include <QCollator>
#include <QCoreApplication>
#include <QMetaObject>
#include <QLocale>
#include <QString>

#include "GUI/ReplyValues.h"

namespace {

const char ModuleName[] = "GUI.TreeData";

} // namespace

// ---------------------------------------------------------------------------
// TNodeUserData

TNodeUserData TNodeUserData::CreateText(const std::string &Text) {
  char *Buffer = new char[Text.size() + 1];
  std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
  return {Buffer, udkText};
}

void TNodeUserData::Release() {
  switch (Kind) {
  case udkText:
    delete[] static_cast<char *>(Data);
    break;
  case udkObject:
    delete static_cast<TObject *>(Data);
    break;
  default:
    break;
  }
  *this = NoUserData;
}

// ---------------------------------------------------------------------------
// TPeriodInfo

int32_t TPeriodInfo::GetDowntimePerDay() const {
  // Whole days, with the half millisecond that keeps a day computed as
  // 0.99999999 from counting as none.
  const int64_t Days = static_cast<int64_t>(std::fabs(MaxDay - MinDay) + 0.5 / MSecsPerDay);
  return static_cast<int32_t>(Downtime / (Days + 1));
}

std::string DeviceErrorText(const std::string &Message) {
  // Error texts may quote a service (a failed reply's message) or the
  // network: cut and stripped before anything else looks at them.
  const QString Text = QString::fromStdString(ShownText(Message, CellTextLength, ": "));
  return QLocale().toLower(Text).toStdString();
}

// ---------------------------------------------------------------------------
// TNodeDevice

TNodeDevice::TCommandItem::TCommandItem(TXMLCommand Command, std::vector<std::string> Names,
                                        std::vector<TVariant> Values, TReplyHandler Callback,
                                        TNodeUserData UserData)
    : Command(Command), Names(std::move(Names)), Values(std::move(Values)),
      Callback(std::move(Callback)), UserData(UserData) {}

namespace {

std::atomic<uint64_t> LastDeviceSerial{0};

// A worker's stack: one exchange at a time (libcurl and a reply read whose
// walks are iterative) needs far less than the default 8 MiB, and a 32-bit
// console keeps thousands of devices only with small stacks.
constexpr size_t DeviceStackSize = 512 * 1024;

} // namespace

TNodeDevice::TNodeDevice(const std::string &Host, const std::string &Password,
                         const std::string &FoundAddress)
    : TWaitableThread(false), FSerial(++LastDeviceSerial), FName(Host), FHost(Host),
      FPassword(Password) {
  SetStackSize(DeviceStackSize);
  FHttpClient.SetHost(FHost);
  FHttpClient.SetPassword(FPassword);
  FHttpClient.SetFoundAddress(FoundAddress);
}

TNodeDevice::~TNodeDevice() {
  // The worker has been joined (TFinalThread); what is still queued goes
  // with FCommands, owned user data included, without its handlers.
  TLockGuard<TLockableObjectQueue<TCommandItem>> Guard(FCommands);
  FCommands.Clear();
}

void TNodeDevice::QueueCommand(TXMLCommand Command, const std::vector<std::string> &Names,
                               const std::vector<TVariant> &Values, TReplyHandler Callback,
                               TNodeUserData UserData, TReplyPreparer Prepare) {
  if (FState != dsReady && Command != TXMLCommand::XmlSessionSetup) {
    UserData.Release();
    return;
  }
  auto Item = std::make_unique<TCommandItem>(Command, Names, Values, std::move(Callback), UserData);
  Item->Prepare = std::move(Prepare);
  {
    TLockGuard<TLockableObjectQueue<TCommandItem>> Guard(FCommands);
    FCommands.Enqueue(std::move(Item));
  }
  FCommandEvent.SetEvent();
}

void TNodeDevice::ApplyPassword() {
  FPassword = FSettings.Password();
  FHttpClient.SetPassword(FPassword);
}

void TNodeDevice::Disconnect() {
  FHttpClient.Disconnect();
}

std::string TNodeDevice::ToString() const {
  switch (FState) {
  case dsNotConnected:
    return Format("%s: %s (%s)", FName.c_str(), "Not connected", FLastError.c_str());
  case dsConnecting:
    return FName;
  case dsVersionMismatch:
    return Format("%s: %s", FName.c_str(), "Version mismatch");
  case dsReady:
    return FNick.empty() ? FName : FNick;
  }
  throw EAssertionFailed(ModuleName, __LINE__);
}

void TNodeDevice::Free(std::unique_ptr<TNodeDevice> Device) {
  if (!Device || !Device->InHandler()) {
    Device.reset(); // ends its worker now
    return;
  }
  TNodeDevice &Self = *Device;
  Self.FOnChange = nullptr;
  {
    TLockGuard<TLockableObjectQueue<TCommandItem>> Guard(Self.FCommands);
    Self.FCommands.Clear();
  }
  Self.FFreeWhenIdle = std::move(Device);
}

void TNodeDevice::RunHandler(const std::function<void()> &Body) {
  struct TDepth {
    int &Depth;
    explicit TDepth(int &D) : Depth(D) { ++Depth; }
    ~TDepth() { --Depth; }
  };
  {
    TDepth Depth(FHandlerDepth);
    Body();
  }
  if (FHandlerDepth == 0 && FFreeWhenIdle) {
    // Not here, inside the hand-over's call: from the event loop, once the
    // call has returned.
    TNodeDevice *Self = FFreeWhenIdle.release();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [Self] { delete Self; }, Qt::QueuedConnection);
  }
}

void TNodeDevice::SignalShutdown() {
  // Destroyed inside its own handler, the device would be used again once
  // the handler goes on: a fault of the caller, never to be let pass.
  if (FHandlerDepth > 0)
    qFatal("%s", "A device is being freed inside its own reply handler");
  TWaitableThread::SignalShutdown();
  FHandOver.Cancel();
  FHttpClient.Abort();
}

void TNodeDevice::ProtectedExecute() {
  while (!Terminated()) {
    const int Signalled = TEvent::WaitForAny({&FShutdown, &FCommandEvent});
    if (Signalled == TEvent::WaitTimeout)
      continue;
    if (Signalled == 0)
      break;
    Assert(Signalled == 1, ModuleName, __LINE__);
    while (!Terminated()) {
      // Shared with the hand-over's work, which owns what it uses.
      std::shared_ptr<TCommandItem> Item;
      {
        TLockGuard<TLockableObjectQueue<TCommandItem>> Guard(FCommands);
        Item = FCommands.Extract();
      }
      if (!Item)
        break;
      std::string Error;
      bool Failed = false;
      try {
        FHttpClient.ExecuteCommand(Item->Command, Item->Names, Item->Values);
        if (Item->Prepare && !Terminated()) {
          Item->Prepare(FHttpClient.Reader());
          // What the handler needs of the reply has been prepared: the
          // reply's memory goes before the window takes its results.
          FHttpClient.ReleaseReply();
        }
        if (!Terminated())
          HandOverReply(Item);
      } catch (const std::exception &E) {
        Failed = true;
        Error = E.what();
      } catch (...) {
        Failed = true;
        Error = "Unknown error";
      }
      // A large reply's memory goes as soon as it has been handled.
      FHttpClient.ReleaseReply();
      if (Failed) {
        {
          TLockGuard<TLockableObjectQueue<TCommandItem>> Guard(FCommands);
          FCommands.Clear();
        }
        FHttpClient.Disconnect();
        if (!Terminated())
          HandOverError(Error);
      }
    }
  }
}

void TNodeDevice::HandOverReply(std::shared_ptr<TCommandItem> Item) {
  FHandOver.Run([this, Item] {
    RunHandler([&] {
      try {
        if (Item->Callback)
          Item->Callback(*this, FHttpClient.Reader(), Item->UserData);
        if (FOnChange)
          FOnChange(*this);
      } catch (const EAbort &) {
        // The handler dropped this reply on purpose.
      }
    });
  });
}

void TNodeDevice::HandOverError(std::string Message) {
  FHandOver.Run([this, Message] {
    RunHandler([&] {
      FLastError = DeviceErrorText(Message);
      FState = dsNotConnected;
      if (FOnChange)
        FOnChange(*this);
    });
  });
}

// ---------------------------------------------------------------------------
// Selections

std::string JoinNamesText(const std::vector<std::string> &Texts) {
  QCollator Collator;
  Collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<QString> Sorted;
  for (const std::string &Text : Texts) {
    const QString Entry = QString::fromStdString(Text);
    auto Place = std::lower_bound(Sorted.begin(), Sorted.end(), Entry,
                                  [&](const QString &A, const QString &B) {
                                    return Collator.compare(A, B) < 0;
                                  });
    if (Place != Sorted.end() && Collator.compare(*Place, Entry) == 0)
      continue;
    Sorted.insert(Place, Entry);
  }
  QStringList Parts(Sorted.begin(), Sorted.end());
  return Parts.join(QStringLiteral(", ")).toStdString();
}
