// The console's own settings: QSettings("Brenmoor", "Tarvole") with the
// groups "Main" (window bounds and state, the device list's height, colour
// scheme and chart colours), "Columns" (each device-list column's
// visibility, width and position) and "Auto" (the devices to connect to at
// start: host text, nickname, password and, for a device found by a search,
// the address it answered from). Read once while the window is created, written when it is
// destroyed and after the Preferences dialog.
#include "GUI/MainWindow.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTreeView>

#include "GUI/ConsoleSettings.h"
#include "GUI/Types.h"

namespace {

// The default colours, 0x00BBGGRR.
constexpr uint32_t DefaultRecvColor = 42495;   // red 255, green 165, blue 0
constexpr uint32_t DefaultSendColor = 3329434; // red 154, green 205, blue 50
constexpr uint32_t DefaultBackColor = 8421504; // grey 128
constexpr uint32_t DefaultTextColor = 16777215;

// The setting Name as a whole number, blanks around it allowed; nothing
// when it is missing or holds anything else.
std::optional<qlonglong> ReadNumber(const QSettings &Settings, const QString &Name) {
  const QVariant Value = Settings.value(Name);
  if (!Value.isValid())
    return std::nullopt;
  bool Ok = false;
  const qlonglong Result = Value.toString().trimmed().toLongLong(&Ok);
  if (!Ok)
    return std::nullopt;
  return Result;
}

int ReadInteger(const QSettings &Settings, const QString &Name, int Default) {
  const std::optional<qlonglong> Value = ReadNumber(Settings, Name);
  if (!Value || *Value < INT_MIN || *Value > INT_MAX)
    return Default;
  return static_cast<int>(*Value);
}

bool ReadBool(const QSettings &Settings, const QString &Name, bool Default) {
  return ReadInteger(Settings, Name, Default ? 1 : 0) != 0;
}

uint32_t ReadColor(const QSettings &Settings, const QString &Name, uint32_t Default) {
  const std::optional<qlonglong> Value = ReadNumber(Settings, Name);
  if (!Value || *Value < INT32_MIN || *Value > UINT32_MAX)
    return Default;
  return static_cast<uint32_t>(*Value) & 0x00FFFFFFu;
}

// The indexes below Count of the device entries of the current group that
// are stored with a host ("Name" and a decimal index, not empty), in
// ascending order. A damaged "Count" (far beyond the entries, say) thus
// makes no rows of its own, and a save never writes back entries that were
// not loaded.
std::vector<int> StoredDeviceIndexes(const QSettings &Settings, int Count) {
  static const QRegularExpression Entry(QStringLiteral("^Name(0|[1-9]\\d{0,8})$"));
  std::vector<int> Indexes;
  for (const QString &Key : Settings.childKeys()) {
    const QRegularExpressionMatch Match = Entry.match(Key);
    if (!Match.hasMatch())
      continue;
    const int I = Match.captured(1).toInt();
    if (I < Count && !Settings.value(Key).toString().isEmpty())
      Indexes.push_back(I);
  }
  std::sort(Indexes.begin(), Indexes.end());
  return Indexes;
}

// The address at which device I of the current group was found
// ("Address" and the index): an IPv4 or IPv6 address, or "" when there is
// none (files written before devices kept one) or it holds anything else.
std::string ReadAddress(const QSettings &Settings, int I) {
  const std::string Address =
      Settings.value(QString("Address%1").arg(I)).toString().trimmed().toStdString();
  return TValidator::IsValidIPv4Addr(Address) || TValidator::IsValidIPv6Addr(Address)
             ? Address
             : std::string();
}

} // namespace

void MakeSettingsFilePrivate(const QString &FileName) {
  const std::string Path = QFileInfo(FileName).absoluteFilePath().toStdString();
  // The folders that are missing, from the innermost one outwards.
  std::vector<std::string> Missing;
  for (std::string Folder = Path.substr(0, Path.rfind('/')); !Folder.empty();
       Folder = Folder.substr(0, Folder.rfind('/'))) {
    struct stat Info;
    if (stat(Folder.c_str(), &Info) == 0)
      break;
    Missing.push_back(Folder);
  }
  for (auto Folder = Missing.rbegin(); Folder != Missing.rend(); ++Folder)
    if (mkdir(Folder->c_str(), 0700) != 0 && errno != EEXIST)
      return; // QSettings reports nothing either; it will fail the same way
  const int File = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (File >= 0) {
    close(File);
    return;
  }
  struct stat Info;
  if (lstat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) && (Info.st_mode & 07777) != 0600)
    chmod(Path.c_str(), 0600);
}

std::string EncodePassword(const std::string &Password) {
  const QByteArray Encoded =
      QByteArray(Password.data(), static_cast<qsizetype>(Password.size())).toBase64();
  std::string Text;
  for (qsizetype I = 0; I < Encoded.size(); ++I) {
    Text += Encoded[I];
    if ((I + 1) % 76 == 0)
      Text += "\r\n";
  }
  return Text;
}

bool DecodePassword(const std::string &Text, std::string &Password) {
  QByteArray Clean;
  for (char C : Text)
    if (C != '\r' && C != '\n' && C != ' ' && C != '\t')
      Clean += C;
  const auto Result =
      QByteArray::fromBase64Encoding(Clean, QByteArray::AbortOnBase64DecodingErrors);
  if (!Result)
    return false;
  Password.assign(Result.decoded.constData(), static_cast<size_t>(Result.decoded.size()));
  return true;
}

void TfmTarvole::LoadSettings() {
  QSettings Settings("Brenmoor", "Tarvole");

  // Main: bounds, then the state (a stored minimised state is not restored).
  Settings.beginGroup("Main");
  const QScreen *Screen = QGuiApplication::primaryScreen();
  const QRect ScreenRect = Screen ? Screen->geometry() : QRect(0, 0, 1024, 768);
  const int Width = ReadInteger(Settings, "Width", width());
  const int Height = ReadInteger(Settings, "Height", height());
  const int Left = ReadInteger(Settings, "Left", ScreenRect.width() / 2 - width() / 2);
  const int Top = ReadInteger(Settings, "Top", ScreenRect.height() / 2 - height() / 2);
  move(Left, Top);
  if (Width > 0 && Height > 0)
    resize(Width, Height);
  const int State = ReadInteger(Settings, "State", 0) & 0xFF;
  if (State == 2)
    setWindowState(Qt::WindowMaximized);
  else if (State != 1)
    setWindowState(Qt::WindowNoState);
  const int ListHeight = ReadInteger(Settings, "ListHeight", DesignListHeight);
  if (ListHeight > 0)
    SetListHeight(ListHeight);
  Settings.endGroup();

  // Columns: check marks and widths, then positions, then visibility.
  Settings.beginGroup("Columns");
  QHeaderView *Header = stMainView->header();
  for (QAction *Item : mmiColumns->actions()) {
    const int I = Item->data().toInt();
    Item->setChecked(ReadBool(Settings, QString("State%1").arg(I), true));
    const int W = ReadInteger(Settings, QString("Width%1").arg(I), DeviceColumnWidths[I]);
    if (W > 0)
      stMainView->setColumnWidth(I, W);
  }
  // Positions from the left: each column placed in the order of its stored
  // position, so that placing one never moves one placed before. A
  // position outside the columns is ignored.
  std::vector<std::pair<int, int>> Positions; // position, column
  for (int I = 0; I < DeviceColumnCount; ++I) {
    const int Pos = ReadInteger(Settings, QString("Pos%1").arg(I), I);
    if (Pos >= 0 && Pos < DeviceColumnCount)
      Positions.emplace_back(Pos, I);
  }
  std::stable_sort(Positions.begin(), Positions.end(),
                   [](const auto &A, const auto &B) { return A.first < B.first; });
  for (const auto &[Pos, I] : Positions)
    Header->moveSection(Header->visualIndex(I), Pos);
  Settings.endGroup();
  ApplyColumnVisibility();

  Settings.beginGroup("Main");
  FColorScheme = ReadInteger(Settings, "ColorScheme", 0);
  Preferences.SetRecvColor(ReadColor(Settings, "RecvColor", DefaultRecvColor));
  Preferences.SetSendColor(ReadColor(Settings, "SendColor", DefaultSendColor));
  Preferences.SetBackColor(ReadColor(Settings, "BackColor", DefaultBackColor));
  Preferences.SetTextColor(ReadColor(Settings, "TextColor", DefaultTextColor));
  Settings.endGroup();

  // Auto: each device stored with a host is added and connected at once.
  Settings.beginGroup("Auto");
  for (const int I : StoredDeviceIndexes(Settings, ReadInteger(Settings, "Count", 0))) {
    const std::string Host = Settings.value(QString("Name%1").arg(I)).toString().toStdString();
    const std::string Nick = Settings.value(QString("Nick%1").arg(I)).toString().toStdString();
    std::string Password;
    if (!DecodePassword(Settings.value(QString("Pass%1").arg(I)).toString().toStdString(),
                        Password))
      Password.clear();
    ConnectDevice(AddDeviceNode(Host, Nick, Password, ReadAddress(Settings, I)));
  }
  Settings.endGroup();
}

void TfmTarvole::SaveSettings() {
  QSettings Settings("Brenmoor", "Tarvole");
  MakeSettingsFilePrivate(Settings.fileName());

  Settings.beginGroup("Main");
  const Qt::WindowStates States = windowState();
  const int State = States & Qt::WindowMinimized                            ? 1
                    : States & (Qt::WindowMaximized | Qt::WindowFullScreen) ? 2
                                                                            : 0;
  Settings.setValue("State", State);
  Settings.setValue("ListHeight", FListHeight);
  if (State == 0) {
    Settings.setValue("Left", x());
    Settings.setValue("Top", y());
    Settings.setValue("Width", width());
    Settings.setValue("Height", height());
  }
  Settings.endGroup();

  Settings.beginGroup("Columns");
  QHeaderView *Header = stMainView->header();
  for (QAction *Item : mmiColumns->actions()) {
    const int I = Item->data().toInt();
    Settings.setValue(QString("State%1").arg(I), Item->isChecked() ? "1" : "0");
    Settings.setValue(QString("Width%1").arg(I), FColumnWidths[static_cast<size_t>(I)]);
    Settings.setValue(QString("Pos%1").arg(I), Header->visualIndex(I));
  }
  Settings.endGroup();

  Settings.beginGroup("Main");
  Settings.setValue("ColorScheme", FColorScheme);
  Settings.setValue("RecvColor", Preferences.RecvColor());
  Settings.setValue("SendColor", Preferences.SendColor());
  Settings.setValue("BackColor", Preferences.BackColor());
  Settings.setValue("TextColor", Preferences.TextColor());
  Settings.endGroup();

  Settings.beginGroup("Auto");
  const std::vector<PDeviceNode> Nodes = GetAllNodes();
  Settings.setValue("Count", static_cast<int>(Nodes.size()));
  for (size_t I = 0; I < Nodes.size(); ++I) {
    const TNodeDevice &Device = GetNodeDevice(Nodes[I]);
    Settings.setValue(QString("Name%1").arg(I), QString::fromStdString(Device.Host()));
    Settings.setValue(QString("Nick%1").arg(I), QString::fromStdString(Device.Nick()));
    Settings.setValue(QString("Pass%1").arg(I),
                      QString::fromStdString(EncodePassword(Device.Password())));
    // An address left from a device once stored at this index is not this
    // device's.
    if (Device.FoundAddress().empty())
      Settings.remove(QString("Address%1").arg(I));
    else
      Settings.setValue(QString("Address%1").arg(I), QString::fromStdString(Device.FoundAddress()));
  }
  Settings.endGroup();
  Settings.sync();
}
