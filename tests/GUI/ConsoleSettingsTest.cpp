// The console's stored settings: defaults without any file, the round trip
// of every value, the window-state rules, the password form and damaged or
// stale entries. Each test keeps its settings in a folder of its own.
#include "GUI/ConsoleSettings.h"
#include "GUI/MainWindow.h"

#include "support/TempDir.h"

#include <filesystem>
#include <set>

#include <sys/stat.h>

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QSettings>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

class ConsoleSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
  }
  QSettings Stored() { return QSettings("Brenmoor", "Tarvole"); }
  // Replaces the settings file with Text.
  void StoreFile(const std::string &Text) {
    std::filesystem::create_directories(FDir.File("Brenmoor"));
    WriteFileBytes(FDir.File("Brenmoor/Tarvole.conf"), Text);
  }

  TTempDir FDir;
};

} // namespace

TEST_F(ConsoleSettingsTest, DefaultsWithoutAnyFile) {
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.windowTitle(), "Tarvole");
  EXPECT_EQ(Window.size(), QSize(784, 531));
  EXPECT_EQ(Window.windowState(), Qt::WindowNoState);
  for (QAction *Item : Window.mmiColumns->actions())
    EXPECT_TRUE(Item->isChecked()) << Item->text().toStdString();
  for (int I = 0; I < DeviceColumnCount; ++I) {
    EXPECT_FALSE(Window.stMainView->isColumnHidden(I));
    EXPECT_EQ(Window.stMainView->columnWidth(I), DeviceColumnWidths[I]);
    EXPECT_EQ(Window.stMainView->header()->visualIndex(I), I);
  }
  EXPECT_EQ(Preferences.RecvColor(), 42495u);
  EXPECT_EQ(Preferences.SendColor(), 3329434u);
  EXPECT_EQ(Preferences.BackColor(), 8421504u);
  EXPECT_EQ(Preferences.TextColor(), 16777215u);
  EXPECT_EQ(Window.stMainViewModel->rowCount(), 0);
}

TEST_F(ConsoleSettingsTest, PasswordForm) {
  EXPECT_EQ(EncodePassword(""), "");
  EXPECT_EQ(EncodePassword("secret"), "c2VjcmV0");
  const std::string Long(100, 'x');
  const std::string Encoded = EncodePassword(Long);
  ASSERT_GT(Encoded.size(), 78u);
  EXPECT_EQ(Encoded.substr(76, 2), "\r\n");
  EXPECT_EQ(Encoded.find("\r\n", 78), std::string::npos);
  for (const std::string &P :
       {std::string(""), std::string("pass word"), Long, std::string("p\xC3\xA4ss\xE2\x82\xAC")}) {
    std::string Back = "untouched";
    ASSERT_TRUE(DecodePassword(EncodePassword(P), Back));
    EXPECT_EQ(Back, P);
  }
  std::string Back = "untouched";
  EXPECT_FALSE(DecodePassword("not base64 !!", Back));
  EXPECT_EQ(Back, "untouched");
}

namespace {

// The settings file as text.
std::string SettingsFileText(const TTempDir &Dir) {
  return ReadFileBytes(Dir.File("Brenmoor/Tarvole.conf"));
}

} // namespace

TEST_F(ConsoleSettingsTest, EveryValueRoundTrips) {
  const std::string Long(70, 'p'); // Base64 of 70 bytes is 96 characters
  const std::string Umlaut = "p\xC3\xA4ss";
  std::vector<int> SavedOrder;
  {
    TfmTarvole Window(nullptr, false);
    Window.move(10, 20);
    Window.resize(700, 400);
    QHeaderView *Header = Window.stMainView->header();
    Window.mmiColumns->actions()[dcLoss]->trigger(); // hides Loss
    Window.stMainView->setColumnWidth(dcUpload, 123);
    Header->moveSection(Header->visualIndex(dcDownload), 0);
    Header->moveSection(Header->visualIndex(dcRating), 1);
    Header->moveSection(Header->visualIndex(dcName), 8);
    Header->moveSection(Header->visualIndex(dcStatus), 4);
    for (int V = 0; V < DeviceColumnCount; ++V)
      SavedOrder.push_back(Header->logicalIndex(V));
    Window.FColorScheme = 4;
    Preferences.SetRecvColor(0x123456);
    // Hosts that refuse at once; their rows stay.
    Window.AddDeviceNode("127.0.0.1:1", "", Long);
    Window.AddDeviceNode("127.0.0.1:2", "Nick", Umlaut);
    Window.AddDeviceNode("127.0.0.1:3", "", "");
  }
  QSettings S = Stored();
  EXPECT_EQ(S.value("Main/State").toInt(), 0);
  EXPECT_EQ(S.value("Main/Left").toInt(), 10);
  EXPECT_EQ(S.value("Main/Top").toInt(), 20);
  EXPECT_EQ(S.value("Main/Width").toInt(), 700);
  EXPECT_EQ(S.value("Main/Height").toInt(), 400);
  EXPECT_EQ(S.value("Main/ColorScheme").toInt(), 4);
  EXPECT_EQ(S.value("Main/RecvColor").toInt(), 0x123456);
  EXPECT_EQ(S.value("Main/SendColor").toInt(), 3329434);
  EXPECT_EQ(S.value("Columns/State5").toString(), "0");
  EXPECT_EQ(S.value("Columns/State4").toString(), "1");
  EXPECT_EQ(S.value("Columns/Width5").toInt(), 50); // hidden, design width kept
  EXPECT_EQ(S.value("Columns/Width1").toInt(), 123);
  EXPECT_EQ(S.value("Columns/Pos2").toInt(), 0);
  EXPECT_EQ(S.value("Columns/Pos8").toInt(), 1);
  EXPECT_EQ(S.value("Columns/Pos0").toInt(), 8);
  EXPECT_EQ(S.value("Auto/Count").toInt(), 3);
  EXPECT_EQ(S.value("Auto/Name1").toString(), "127.0.0.1:2");
  EXPECT_EQ(S.value("Auto/Nick1").toString(), "Nick");
  EXPECT_EQ(S.value("Auto/Nick0").toString(), "");
  EXPECT_EQ(S.value("Auto/Pass1").toString(), "cMOkc3M=");
  EXPECT_EQ(S.value("Auto/Pass2").toString(), "");
  EXPECT_EQ(S.value("Auto/Pass0").toString().toStdString(), EncodePassword(Long));
  EXPECT_NE(S.value("Auto/Pass0").toString().indexOf("\r\n"), -1);
  EXPECT_NE(SettingsFileText(FDir).find("State5=0"), std::string::npos);

  // The next start takes everything back.
  {
    Preferences = TPreferences();
    TfmTarvole Window(nullptr, false);
    EXPECT_EQ(Window.pos(), QPoint(10, 20));
    EXPECT_EQ(Window.size(), QSize(700, 400));
    EXPECT_TRUE(Window.stMainView->isColumnHidden(dcLoss));
    EXPECT_FALSE(Window.mmiColumns->actions()[dcLoss]->isChecked());
    EXPECT_EQ(Window.stMainView->columnWidth(dcUpload), 123);
    // The whole order comes back.
    std::vector<int> Order;
    for (int V = 0; V < DeviceColumnCount; ++V)
      Order.push_back(Window.stMainView->header()->logicalIndex(V));
    EXPECT_EQ(Order, SavedOrder);
    EXPECT_EQ(Window.FColorScheme, 4);
    EXPECT_EQ(Preferences.RecvColor(), 0x123456u);
    const std::vector<PDeviceNode> Nodes = Window.GetAllNodes();
    ASSERT_EQ(Nodes.size(), 3u);
    EXPECT_EQ(Nodes[0]->Device->Password(), Long);
    EXPECT_EQ(Nodes[1]->Device->Host(), "127.0.0.1:2");
    EXPECT_EQ(Nodes[1]->Device->Nick(), "Nick");
    EXPECT_EQ(Nodes[1]->Device->Password(), Umlaut);
    EXPECT_EQ(Nodes[2]->Device->Password(), "");
    // Each was connected at once.
    for (PDeviceNode Node : Nodes)
      EXPECT_NE(Node->Device->State(), dsReady);
    EXPECT_EQ(Nodes[0]->Device->State() == dsConnecting ||
                  Nodes[0]->Device->State() == dsNotConnected,
              true);
    // Removing two of three stores one; the stale entries stay unread.
    Window.stMainViewModel->Remove(Nodes[0]);
    Window.stMainViewModel->Remove(Nodes[1]);
  }
  EXPECT_EQ(Stored().value("Auto/Count").toInt(), 1);
  EXPECT_EQ(Stored().value("Auto/Name0").toString(), "127.0.0.1:3");
  EXPECT_EQ(Stored().value("Auto/Name2").toString(), "127.0.0.1:3");
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.GetAllNodes().size(), 1u);
}

TEST_F(ConsoleSettingsTest, MaximisedAndMinimisedWindows) {
  {
    TfmTarvole Window(nullptr, false);
    Window.move(30, 40);
    Window.resize(600, 300);
  }
  {
    TfmTarvole Window(nullptr, false);
    Window.setWindowState(Qt::WindowMaximized);
  }
  EXPECT_EQ(Stored().value("Main/State").toInt(), 2);
  EXPECT_EQ(Stored().value("Main/Width").toInt(), 600);
  EXPECT_EQ(Stored().value("Main/Left").toInt(), 30);
  {
    TfmTarvole Window(nullptr, false);
    EXPECT_TRUE(Window.windowState() & Qt::WindowMaximized);
    Window.setWindowState(Qt::WindowNoState);
    EXPECT_EQ(Window.size(), QSize(600, 300));
    Window.setWindowState(Qt::WindowMinimized);
  }
  EXPECT_EQ(Stored().value("Main/State").toInt(), 1);
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.windowState(), Qt::WindowNoState);
  EXPECT_EQ(Window.pos(), QPoint(30, 40));
}

// Entries that no longer fit are ignored without harm: texts where numbers
// belong, positions and widths out of range, a state that is none of the
// three, a password that is no Base64, a count beyond the stored entries
// (which makes no row for an entry that is not there).
TEST_F(ConsoleSettingsTest, DamagedEntriesGiveDefaults) {
  StoreFile("[Main]\nLeft=abc\nTop=\nWidth=-5\nHeight=x\nState=9\nColorScheme=zz\n"
            "RecvColor=red\nSendColor=99999999999\n"
            "[Columns]\nState0=maybe\nWidth1=-40\nWidth2=120\nPos3=77\nPos4=-1\n"
            "[Auto]\nCount=2\nName0=127.0.0.1:1\nPass0=!!not base64\n");
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.size(), QSize(784, 531));
  EXPECT_EQ(Window.windowState(), Qt::WindowNoState);
  EXPECT_EQ(Window.FColorScheme, 0);
  EXPECT_EQ(Preferences.RecvColor(), 42495u);
  EXPECT_EQ(Preferences.SendColor(), 3329434u);
  EXPECT_TRUE(Window.mmiColumns->actions()[0]->isChecked());
  EXPECT_EQ(Window.stMainView->columnWidth(1), DeviceColumnWidths[1]);
  EXPECT_EQ(Window.stMainView->columnWidth(2), 120);
  for (int I = 0; I < DeviceColumnCount; ++I)
    EXPECT_EQ(Window.stMainView->header()->visualIndex(I), I);
  const std::vector<PDeviceNode> Nodes = Window.GetAllNodes();
  ASSERT_EQ(Nodes.size(), 1u);
  EXPECT_EQ(Nodes[0]->Device->Host(), "127.0.0.1:1");
  EXPECT_EQ(Nodes[0]->Device->Password(), "");
}

// The file holds every device's password: under the usual umask 022 it is
// created 0600 in folders created 0700, and a file left readable by an
// earlier run is private again after the next save.
TEST_F(ConsoleSettingsTest, FileAndFoldersArePrivate) {
  const mode_t Umask = umask(022);
  const std::string Root = FDir.File("config");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(Root));
  const auto Mode = [](const std::string &Path) {
    struct stat Info {};
    EXPECT_EQ(stat(Path.c_str(), &Info), 0) << Path;
    return Info.st_mode & 07777;
  };
  const std::string File = Root + "/Brenmoor/Tarvole.conf";
  {
    TfmTarvole Window(nullptr, false);
    Window.AddDeviceNode("127.0.0.1:1", "", "secret");
  }
  EXPECT_EQ(Mode(Root), 0700u);
  EXPECT_EQ(Mode(Root + "/Brenmoor"), 0700u);
  EXPECT_EQ(Mode(File), 0600u);
  EXPECT_NE(ReadFileBytes(File).find("Pass0=c2VjcmV0"), std::string::npos);

  chmod(File.c_str(), 0644);
  { TfmTarvole Window(nullptr, false); }
  EXPECT_EQ(Mode(File), 0600u);
  EXPECT_NE(ReadFileBytes(File).find("Pass0=c2VjcmV0"), std::string::npos);
  umask(Umask);
}

// Every stored device is loaded, however many there are, so that the save
// at the end keeps them all; a count far beyond the stored entries makes no
// rows of its own.
TEST_F(ConsoleSettingsTest, ManyStoredDevicesAllLoadAndStay) {
  constexpr int Count = 1500;
  {
    QSettings S = Stored();
    S.beginGroup("Auto");
    S.setValue("Count", Count);
    for (int I = 0; I < Count; ++I) {
      // Refused at once on loopback.
      S.setValue(QString("Name%1").arg(I), "127.0.0.1:1");
      S.setValue(QString("Nick%1").arg(I), QString("n%1").arg(I));
    }
  }
  {
    TfmTarvole Window(nullptr, false);
    EXPECT_EQ(Window.stMainViewModel->rowCount(), Count);
  }
  QSettings S = Stored();
  EXPECT_EQ(S.value("Auto/Count").toInt(), Count);
  std::set<QString> Nicks;
  for (int I = 0; I < Count; ++I)
    Nicks.insert(S.value(QString("Auto/Nick%1").arg(I)).toString());
  EXPECT_EQ(Nicks.size(), static_cast<size_t>(Count));
  EXPECT_EQ(Nicks.count(QString("n%1").arg(Count - 1)), 1u);

  S.setValue("Auto/Count", 2000000000);
  S.sync();
  TfmTarvole Window(nullptr, false);
  EXPECT_EQ(Window.stMainViewModel->rowCount(), Count);
}

// A damaged count (two thousand million with ten entries stored, some of
// them without a host, one beyond the count) loads only the entries stored
// with a host below it, in index order, and the save that follows stores
// exactly those: no entry is made up, none is written back that was not
// loaded.
TEST_F(ConsoleSettingsTest, DamagedCountLoadsOnlyStoredHosts) {
  struct {
    const char *Count;
    std::vector<std::string> Hosts; // loaded, in list order
  } Cases[] = {
      {"2000000000", {"127.0.0.1:10", "127.0.0.1:13", "127.0.0.1:15", "127.0.0.1:19"}},
      {"16", {"127.0.0.1:10", "127.0.0.1:13", "127.0.0.1:15"}},
      {"-5", {}},
      {"lots", {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Count);
    std::filesystem::remove_all(FDir.File("Brenmoor"));
    std::filesystem::create_directories(FDir.File("Brenmoor"));
    // Entries 0 to 9 with a host or without one: 0, 3, 5 and 9 hold a host
    // (9 also a stale one beyond a count of 16); the rest an empty name or
    // only a nickname and password; and one under a name no save writes.
    WriteFileBytes(FDir.File("Brenmoor/Tarvole.conf"),
                   std::string("[Auto]\nCount=") + Case.Count +
                       "\nName0=127.0.0.1:10\nNick0=zero\nName1=\nNick1=one\nPass2=c2VjcmV0\n"
                       "Name3=127.0.0.1:13\nNick4=four\nName5=127.0.0.1:15\nName6=\nNick7=seven\n"
                       "Nick8=eight\nName019=127.0.0.1:77\nName19=127.0.0.1:19\n");
    {
      TfmTarvole Window(nullptr, false);
      std::vector<std::string> Hosts;
      for (PDeviceNode Node : Window.GetAllNodes())
        Hosts.push_back(Node->Device->Host());
      EXPECT_EQ(Hosts, Case.Hosts);
      if (!Hosts.empty()) {
        EXPECT_EQ(Window.GetAllNodes()[0]->Device->Nick(), "zero");
      }
    }
    QSettings S = Stored();
    EXPECT_EQ(S.value("Auto/Count").toInt(), static_cast<int>(Case.Hosts.size()));
    for (size_t I = 0; I < Case.Hosts.size(); ++I)
      EXPECT_EQ(S.value(QString("Auto/Name%1").arg(I)).toString().toStdString(), Case.Hosts[I])
          << I;
    // A second start finds the same devices.
    TfmTarvole Window(nullptr, false);
    EXPECT_EQ(Window.GetAllNodes().size(), Case.Hosts.size());
  }
}

// A device found by a search keeps the address it answered from beside its
// host ("Address" and the index); a device without one stores none, and an
// address left at its index by an earlier device goes. A file without the
// key, or with something there that is no address, loads the device
// without one, as before devices kept it. The hosts resolve on loopback,
// so the addresses are never used.
TEST_F(ConsoleSettingsTest, FoundAddressesAreKeptBesideTheirHosts) {
  StoreFile("[Auto]\nCount=6\nName0=localhost:1\nAddress0=127.0.0.7\n"
            "Name1=localhost:2\nName2=localhost:3\nAddress2=not-an-address\n"
            "Name3=localhost:4\nAddress3=127.0.0.8:8703\nName4=localhost:5\nAddress4= ::1 \n"
            "Name5=localhost:6\nAddress5=127.0.0.9\nAddress6=127.0.0.6\n");
  const char *const Loaded[] = {"127.0.0.7", "", "", "", "::1", "127.0.0.9"};
  {
    TfmTarvole Window(nullptr, false);
    const std::vector<PDeviceNode> Nodes = Window.GetAllNodes();
    ASSERT_EQ(Nodes.size(), std::size(Loaded));
    for (size_t I = 0; I < Nodes.size(); ++I)
      EXPECT_EQ(Nodes[I]->Device->FoundAddress(), Loaded[I]) << I;
    // The row found at 127.0.0.9 goes; the one without an address takes
    // index 4, where an address was stored.
    Window.stMainViewModel->Remove(Nodes[4]);
  }
  QSettings S = Stored();
  S.beginGroup("Auto");
  EXPECT_EQ(S.value("Count").toInt(), 5);
  EXPECT_EQ(S.value("Address0").toString().toStdString(), "127.0.0.7");
  EXPECT_EQ(S.value("Address4").toString().toStdString(), "127.0.0.9");
  for (const char *Gone : {"Address1", "Address2", "Address3"})
    EXPECT_FALSE(S.contains(Gone)) << Gone;
  // Beyond the count: never read.
  EXPECT_EQ(S.value("Address6").toString().toStdString(), "127.0.0.6");
  S.endGroup();

  // A device added with the address its search found keeps it too.
  {
    TfmTarvole Window(nullptr, false);
    Window.AddDeviceNode("localhost:7", "", "", "127.0.0.5");
  }
  EXPECT_EQ(Stored().value("Auto/Name5").toString().toStdString(), "localhost:7");
  EXPECT_EQ(Stored().value("Auto/Address5").toString().toStdString(), "127.0.0.5");
  TfmTarvole Window(nullptr, false);
  ASSERT_EQ(Window.GetAllNodes().size(), 6u);
  EXPECT_EQ(Window.GetAllNodes()[5]->Device->FoundAddress(), "127.0.0.5");
}
