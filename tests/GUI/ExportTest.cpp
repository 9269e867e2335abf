// The three exports: the writer chosen by the file type, the table, the row
// order, the values for people and the raw ones, the dialog, failures that
// must never pass for a written file and say why, names that are no file to
// replace, and the owner, group and permissions a replaced file keeps.
#include "GUI/Export.h"
#include "GUI/ConsoleStart.h"
#include "GUI/MainWindow.h"

#include "Common/Locale.h"
#include "Common/SysUtils.h"
#include "DialogTestKit.h"
#include "GUI/RegionalText.h"
#include "ModalAnswer.h"
#include "Reporting/HTML.h"
#include "WriterBytes.h"
#include "bench/UiThread.h"
#include "support/NetNs.h"
#include "support/TempDir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using TRows = TTextRows;

class ExportTest : public testing::Test {
protected:
  void SetUp() override { FSaved = FormatSettings; }
  void TearDown() override { FormatSettings = FSaved; }

  // Exports through WriteExportFile and gives the file's bytes.
  std::string Exported(int FileType, const TExportTable &Table, const TRowWriter &Rows) {
    const std::string File = Dir.File("export");
    WriteExportFile(File, FileType, Table, Rows);
    return ReadFileBytes(File);
  }

  TTempDir Dir;
  TFormatSettings FSaved;
};

TPingItem Ping(int Day, int Hour, int32_t Best, int32_t Total, int32_t Count, int32_t Diff,
               int32_t Lost) {
  TPingItem Item;
  Item.FDay = EncodeDate(2024, 3, Day);
  Item.FHour = Hour;
  Item.FPingBest = Best;
  Item.FPingTotal = Total;
  Item.FPingCount = Count;
  Item.FDiffTotal = Diff;
  Item.FLostCount = Lost;
  return Item;
}

// The names in a folder.
std::set<std::string> FolderNames(const std::string &Folder) {
  std::set<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder))
    Names.insert(Entry.path().filename().string());
  return Names;
}

// A tmpfs of Options (its size) mounted on Folder, in a mount namespace that
// the calling thread alone enters for the object's life: nothing else sees
// it, and nothing stays mounted when the test ends, whatever happened.
// Reason says why there is none (a user who may not mount).
class TThreadTmpfs {
public:
  TThreadTmpfs(const std::string &Folder, const char *Options) {
    FHome = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    FDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FHome < 0 || FDirectory < 0)
      Reason = std::string("cannot open the thread's mount namespace: ") + strerror(errno);
    else if (unshare(CLONE_NEWNS) != 0)
      Reason = std::string("cannot unshare the mount namespace: ") + strerror(errno);
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
             mount("trv-export", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Options) != 0)
      Reason = std::string("cannot mount a tmpfs: ") + strerror(errno);
  }
  ~TThreadTmpfs() {
    // Going back changes the working folder to the namespace's root.
    if (FHome >= 0 && setns(FHome, CLONE_NEWNS) == 0 && FDirectory >= 0 && fchdir(FDirectory) != 0)
      perror("cannot return to the working folder");
    for (int Handle : {FHome, FDirectory})
      if (Handle >= 0)
        close(Handle);
  }
  TThreadTmpfs(const TThreadTmpfs &) = delete;
  TThreadTmpfs &operator=(const TThreadTmpfs &) = delete;

  std::string Reason;

private:
  int FHome = -1;      // the mount namespace to go back to
  int FDirectory = -1; // the working folder to go back to
};

std::string At(int Day, int Hour, int Min = 0) {
  return FormatShortDateTimeText(EncodeDateTime(2024, 3, Day, Hour, Min, 0));
}

// Count downtime rows of the default item: some 40 KB of CSV for 2000.
TDownDict DowntimeRows(int Count) {
  TDownDict Rows;
  for (int I = 0; I < Count; ++I)
    Rows[I] = std::make_unique<TDownItem>();
  return Rows;
}

// Fills the disk that File is on with File, up to Room bytes left free.
bool FillDisk(const std::string &File, off_t Room = 0) {
  FILE *Out = fopen(File.c_str(), "wb");
  if (Out == nullptr)
    return false;
  const std::string Block(4096, 'f');
  while (fwrite(Block.data(), 1, Block.size(), Out) == Block.size() && fflush(Out) == 0) {
  }
  fclose(Out);
  const off_t Size = static_cast<off_t>(std::filesystem::file_size(File));
  return Room == 0 || truncate(File.c_str(), std::max<off_t>(Size - Room, 0)) == 0;
}

// Answers the next export's save dialog with Path, as a user does, then
// Yes when Qt asks whether to replace the file of that name and OK in the
// error box that follows, if one does. The caller reads the box from the
// result and disarms it once the export is over, so that an export that
// showed no box leaves no answer behind for the next one.
std::shared_ptr<TAnsweredBox> AnswerSaveDialog(const std::string &Path) {
  auto Box = std::make_shared<TAnsweredBox>();
  WhenModal<QFileDialog>([Path, Box](QFileDialog *Dialog) {
    WhenModal<QMessageBox>([Box](QMessageBox *Prompt) {
      AnswerNextBox(Box);
      Prompt->button(QMessageBox::Yes)->click();
    });
    AcceptFile(Dialog, QString::fromStdString(Path));
  });
  return Box;
}

// The unprivileged user, and its group.
constexpr uid_t Nobody = 65534;

// A folder Name in Dir that nobody owns, with Dir open to nobody.
std::string NobodysFolder(const TTempDir &Dir, const std::string &Name) {
  const std::string Folder = Dir.File(Name);
  std::filesystem::create_directory(Folder);
  EXPECT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  EXPECT_EQ(chown(Folder.c_str(), Nobody, Nobody), 0);
  return Folder;
}

// Exports Rows as CSV to Name in a child process that runs as the user of
// that id (0: as this process does, root then); the error's message, empty
// when the export was written.
std::string ExportAs(uid_t User, const std::string &Name, const TRowWriter &Rows) {
  return RunInChild([&]() -> std::string {
    if (User != 0 && (setgroups(0, nullptr) != 0 || setgid(User) != 0 || setuid(User) != 0))
      return "cannot become the user";
    try {
      WriteExportFile(Name, eftCSV, DowntimeExportTable, Rows);
      return "";
    } catch (const std::exception &E) {
      return E.what();
    }
  });
}

struct stat StatOf(const std::string &Path) {
  struct stat Info {};
  EXPECT_EQ(stat(Path.c_str(), &Info), 0) << Path;
  return Info;
}

} // namespace

// Ping rows come out by day and hour whatever the dictionary's order; means
// of 12.5 and 13.5 round to 12 and 14; a loss of 2.5 % has the regional
// separator; each format's file is exactly its writer's bytes.
TEST_F(ExportTest, PingRowsInEveryFormat) {
  FormatSettings.DecimalSeparator = ",";
  TPingDict Dict;
  Dict[0] = std::make_unique<TPingItem>(Ping(11, 5, 9, 135, 10, 0, 0)); // 13.5 ms
  Dict[1] = std::make_unique<TPingItem>(Ping(10, 23, 7, 125, 10, 45, 0)); // 12.5 ms, jitter 5
  Dict[2] = std::make_unique<TPingItem>(Ping(10, 2, 3, 195, 39, 0, 1));   // 2.5 % lost
  const TRows Human = {{At(10, 2), "3ms", "5ms", "0ms", "2,50%"},
                       {At(10, 23), "7ms", "12ms", "5ms", "0,00%"},
                       {At(11, 5), "9ms", "14ms", "0ms", "0,00%"}};
  const TRows Raw = {{At(10, 2), "3", "5", "0", "2,50"},
                     {At(10, 23), "7", "12", "5", "0,00"},
                     {At(11, 5), "9", "14", "0", "0,00"}};
  for (int Type = eftCSV; Type <= eftJSON; ++Type) {
    const bool People = Type == eftHTML || Type == eftText;
    const std::string Bytes =
        Exported(Type, PingExportTable, [&](TReportWriter &W) { ExportPingData(W, Dict); });
    EXPECT_EQ(Bytes, WriterBytes(Type, PingExportTable, People ? Human : Raw)) << Type;
  }
  EXPECT_EQ(HTMLTitle, "Ping Data");
  EXPECT_EQ(Dict.at(0)->FDay, EncodeDate(2024, 3, 11)); // the dictionary is untouched
}

// A speed of 0 is an empty cell for people and 0 raw.
TEST_F(ExportTest, SpeedAndDowntimeRows) {
  TSpeedDict Speed;
  TSpeedItem Item;
  Item.FTimeStamp = EncodeDateTime(2024, 3, 10, 12, 30, 0);
  Item.FAvgIn = 0;
  Item.FAvgOut = 125000;
  Item.FMaxIn = 1250000;
  Item.FMaxOut = 2500000000LL; // beyond 32 bits
  Speed[0] = std::make_unique<TSpeedItem>(Item);
  const TRows Human = {{At(10, 12, 30), "", "1 Mbit", "10 Mbit", "20 Gbit"}};
  const TRows Raw = {{At(10, 12, 30), "0", "125000", "1250000", "2500000000"}};
  EXPECT_EQ(Exported(eftText, SpeedExportTable, [&](TReportWriter &W) { ExportSpeedData(W, Speed); }),
            WriterBytes(eftText, SpeedExportTable, Human));
  EXPECT_EQ(Exported(eftXML, SpeedExportTable, [&](TReportWriter &W) { ExportSpeedData(W, Speed); }),
            WriterBytes(eftXML, SpeedExportTable, Raw));

  TDownDict Down;
  const int32_t Durations[] = {95, 31536000, 0};
  for (int I = 0; I < 3; ++I) {
    TDownItem Row;
    Row.FDay = EncodeDate(2024, 3, 12 - I);
    Row.FTime = EncodeTime(8, 0, 0, 0);
    Row.FDuration = Durations[I];
    Down[I] = std::make_unique<TDownItem>(Row);
  }
  EXPECT_EQ(Exported(eftHTML, DowntimeExportTable, [&](TReportWriter &W) { ExportDowntime(W, Down); }),
            WriterBytes(eftHTML, DowntimeExportTable,
                        {{At(10, 8), "0 sec"}, {At(11, 8), "8760 hr"}, {At(12, 8), "1 min 35 sec"}}));
  EXPECT_EQ(Exported(eftCSV, DowntimeExportTable, [&](TReportWriter &W) { ExportDowntime(W, Down); }),
            WriterBytes(eftCSV, DowntimeExportTable,
                        {{At(10, 8), "0"}, {At(11, 8), "31536000"}, {At(12, 8), "95"}}));
}

// A path that cannot be created, a device, a full disk, a row that fails:
// each raises, the full disk is never taken for a written file, and a
// failed export leaves what was there before as it was (a device such as
// /dev/full too, which is no file to replace) and no file of its own behind.
TEST_F(ExportTest, FailedWritesRaiseAndKeepWhatWasThere) {
  const TDownDict Down = DowntimeRows(2000);
  const TRowWriter Rows = [&](TReportWriter &W) { ExportDowntime(W, Down); };
  EXPECT_THROW(WriteExportFile(Dir.File("missing/x.csv"), eftCSV, DowntimeExportTable, Rows),
               EOSError);
  for (int Type = eftCSV; Type <= eftJSON; ++Type)
    EXPECT_THROW(WriteExportFile("/dev/full", Type, DowntimeExportTable, Rows), EOSError) << Type;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

  // A row that fails half-way, into a new file and over an existing one.
  const std::string File = Dir.File("half.json");
  for (bool Existed : {false, true}) {
    if (Existed)
      WriteFileBytes(File, "earlier export");
    EXPECT_THROW(WriteExportFile(File, eftJSON, DowntimeExportTable,
                                 [](TReportWriter &W) {
                                   W.NewRow();
                                   throw EConvertError("bad row");
                                 }),
                 EConvertError);
    EXPECT_EQ(std::filesystem::exists(File), Existed);
    if (Existed) {
      EXPECT_EQ(ReadFileBytes(File), "earlier export");
    }
  }

  // A disk that fills up after the first 4 KiB (a file size limit): nothing
  // is left of the export, also when the name is a link to the file.
  const std::string Target = Dir.File("full.csv");
  const std::string Link = Dir.File("link.csv");
  std::filesystem::create_symlink(Target, Link);
  for (const std::string &Name : {Target, Link}) {
    rlimit Saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
    rlimit Small = Saved;
    Small.rlim_cur = 4096;
    const auto Handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    EXPECT_THROW(WriteExportFile(Name, eftCSV, DowntimeExportTable, Rows), EOSError) << Name;
    setrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, Handler);
    EXPECT_FALSE(std::filesystem::exists(Target)) << Name;
  }
  EXPECT_EQ(FolderNames(Dir.Path()), (std::set<std::string>{"half.json", "link.csv"}));
  // With room, the same rows export, through the link to its target.
  WriteExportFile(Link, eftCSV, DowntimeExportTable, Rows);
  EXPECT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_GT(ReadFileBytes(Target).size(), 4096u);
}

// On a full disk (a small tmpfs of the test's own): a file the export was
// to replace, and the target of a link chosen as the name, keep their bytes
// and their permissions, the link stays a link and no part of the export is
// left behind. Once there is room, the export replaces the file with its
// permissions kept and writes through the link to its target.
TEST_F(ExportTest, FullDiskKeepsTheFileAndTheLinksTarget) {
  const std::string Disk = Dir.File("disk");
  std::filesystem::create_directory(Disk);
  TThreadTmpfs Mount(Disk, "size=256k");
  if (!Mount.Reason.empty())
    GTEST_SKIP() << "no tmpfs of the test's own: " << Mount.Reason;
  const std::string Earlier(5000, 'e'), TargetBytes(3000, 't');
  const std::string File = Disk + "/report.csv";
  const std::string Target = Disk + "/elsewhere/target.csv";
  const std::string Link = Disk + "/link.csv";
  WriteFileBytes(File, Earlier);
  ASSERT_EQ(chmod(File.c_str(), 0640), 0);
  std::filesystem::create_directory(Disk + "/elsewhere");
  WriteFileBytes(Target, TargetBytes);
  std::filesystem::create_symlink(Target, Link);
  // The rest of the disk filled up.
  const std::string Filler = Disk + "/filler";
  ASSERT_TRUE(FillDisk(Filler));

  const TDownDict Down = DowntimeRows(2000);
  const TRowWriter Rows = [&](TReportWriter &W) { ExportDowntime(W, Down); };
  const auto Mode = [](const std::string &Path) {
    struct stat Info {};
    EXPECT_EQ(stat(Path.c_str(), &Info), 0) << Path;
    return Info.st_mode & 07777;
  };
  for (const std::string &Name : {File, Link})
    for (int Type = eftCSV; Type <= eftJSON; ++Type) {
      EXPECT_THROW(WriteExportFile(Name, Type, DowntimeExportTable, Rows), EOSError)
          << Name << " " << Type;
      try {
        WriteExportFile(Name, Type, DowntimeExportTable, Rows);
      } catch (const EOSError &Error) {
        EXPECT_EQ(Error.Message(),
                  "Cannot write to file \"" + Name + "\". No space left on device");
      }
    }
  EXPECT_EQ(ReadFileBytes(File), Earlier);
  EXPECT_EQ(Mode(File), 0640u);
  EXPECT_EQ(ReadFileBytes(Target), TargetBytes);
  EXPECT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_EQ(std::filesystem::read_symlink(Link), Target);
  EXPECT_EQ(FolderNames(Disk), (std::set<std::string>{"elsewhere", "filler", "link.csv", "report.csv"}));
  EXPECT_EQ(FolderNames(Disk + "/elsewhere"), std::set<std::string>{"target.csv"});

  std::filesystem::remove(Filler);
  const std::string Written = WriterBytes(
      eftCSV, DowntimeExportTable,
      TRows(Down.size(), {FormatShortDateTimeText(TDownItem().GetStart()), "0"}));
  for (const std::string &Name : {File, Link})
    WriteExportFile(Name, eftCSV, DowntimeExportTable, Rows);
  EXPECT_EQ(ReadFileBytes(File), Written);
  EXPECT_EQ(Mode(File), 0640u);
  EXPECT_EQ(ReadFileBytes(Target), Written);
  EXPECT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_EQ(FolderNames(Disk), (std::set<std::string>{"elsewhere", "link.csv", "report.csv"}));
}

// The dialog: its title, filter and preselected type; the chosen type, not
// the name's extension, picks the writer; Cancel writes nothing; an error
// reaches the error box and the export is not done.
TEST_F(ExportTest, DialogChoosesFileAndType) {
  TSpeedDict Speed;
  Speed[0] = std::make_unique<TSpeedItem>();
  const TRowWriter Rows = [&](TReportWriter &W) { ExportSpeedData(W, Speed); };
  const std::string File = Dir.File("speed.csv");
  QString Title, Filter;
  QStringList Filters;
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    Title = Dialog->windowTitle();
    Filters = Dialog->nameFilters();
    Filter = Dialog->selectedNameFilter();
    Dialog->selectNameFilter("JSON files (*.json)");
    AcceptFile(Dialog, QString::fromStdString(File));
  });
  EXPECT_TRUE(ExportData(nullptr, SpeedExportTable, Rows));
  EXPECT_EQ(Title, "Speed Data");
  EXPECT_EQ(Filters, ExportNameFilters());
  EXPECT_EQ(Filter, "CSV files (*.csv)");
  const nlohmann::json Json = nlohmann::json::parse(ReadFileBytes(File));
  EXPECT_FALSE(Json.empty());

  WhenModal<QFileDialog>([&](QFileDialog *Dialog) { Dialog->reject(); });
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));

  // A name typed without an extension gets the chosen type's, a name with
  // one keeps it.
  const struct {
    const char *Typed, *Filter, *Written;
  } Names[] = {
      {"report", "HTML files (*.htm)", "report.htm"},
      {"plain", "Text files (*.txt)", "plain.txt"},
      {"data", "CSV files (*.csv)", "data.csv"},
      {"kept.csv", "XML files (*.xml)", "kept.csv"},
  };
  for (const auto &Name : Names) {
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
      Dialog->selectNameFilter(Name.Filter);
      AcceptFile(Dialog, QString::fromStdString(Dir.File(Name.Typed)));
    });
    EXPECT_TRUE(ExportData(nullptr, SpeedExportTable, Rows)) << Name.Typed;
    EXPECT_TRUE(std::filesystem::exists(Dir.File(Name.Written))) << Name.Written;
    if (std::string(Name.Typed) != Name.Written) {
      EXPECT_FALSE(std::filesystem::exists(Dir.File(Name.Typed))) << Name.Typed;
    }
  }
  EXPECT_NE(ReadFileBytes(Dir.File("report.htm")).find("<html"), std::string::npos);

  // A file that exists is replaced only after the prompt: No keeps it.
  WriteFileBytes(File, "keep");
  bool Prompted = false;
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    WhenModal<QMessageBox>([&, Dialog](QMessageBox *Box) {
      Prompted = true;
      Box->button(QMessageBox::No)->click();
      Dialog->reject();
    });
    AcceptFile(Dialog, QString::fromStdString(File));
  });
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));
  EXPECT_TRUE(Prompted);
  EXPECT_EQ(ReadFileBytes(File), "keep");

  // A name that leads to a device (/dev/full): once the replace prompt is
  // confirmed, the error box says why it cannot be written and the export
  // is not done.
  const std::string Full = Dir.File("full.csv");
  std::filesystem::create_symlink("/dev/full", Full);
  const auto Box = AnswerSaveDialog(Full);
  EXPECT_FALSE(ExportData(nullptr, SpeedExportTable, Rows));
  Box->Armed = false;
  const QString Shown = Box->Text;
  EXPECT_TRUE(Shown.contains(QString::fromStdString(Full))) << Shown.toStdString();
  EXPECT_TRUE(Shown.contains("It is a device, not a regular file")) << Shown.toStdString();
}

// The window's export takes its rows when it is chosen: a reload that
// empties the detail while the save dialog is open (the tick's after a
// speed test, a reset's) changes nothing in the file.
TEST_F(ExportTest, WindowTakesTheRowsBeforeTheDialog) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.File("settings")));
  TfmTarvole Window(nullptr, false);
  for (int I = 0; I < 3; ++I) {
    TDownItem Row;
    Row.FDay = EncodeDate(2024, 3, 10 + I);
    Row.FTime = EncodeTime(8, 0, 0, 0);
    Row.FDuration = 60 * (I + 1);
    Window.FDownDict[I] = std::make_unique<TDownItem>(Row);
  }
  Window.UpdateActions();
  ASSERT_TRUE(Window.acExportDowntimeData->isEnabled());
  const std::string File = Dir.File("down.csv");
  WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
    Window.stMainViewChange(); // the detail cleared and asked for again
    EXPECT_TRUE(Window.FDownDict.empty());
    AcceptFile(Dialog, QString::fromStdString(File));
  });
  Window.acExportDowntimeData->trigger();
  EXPECT_EQ(ReadFileBytes(File),
            WriterBytes(eftCSV, DowntimeExportTable,
                        {{At(10, 8), "60"}, {At(11, 8), "120"}, {At(12, 8), "180"}}));
}

// A disk that fills up half-way through an export, in the console itself:
// the error box names the file and the system's reason, and the file the
// export was to replace keeps its bytes and permissions.
TEST_F(ExportTest, DiskFillingUpDuringTheExportIsNamedInTheBox) {
  const std::string Disk = Dir.File("disk");
  std::filesystem::create_directory(Disk);
  TThreadTmpfs Mount(Disk, "size=256k");
  if (!Mount.Reason.empty())
    GTEST_SKIP() << "no tmpfs of the test's own: " << Mount.Reason;
  const std::string Earlier(5000, 'e');
  const std::string File = Disk + "/report.csv";
  WriteFileBytes(File, Earlier);
  ASSERT_EQ(chmod(File.c_str(), 0640), 0);
  // Room for the first 16 KiB of the export's 40 KB.
  ASSERT_TRUE(FillDisk(Disk + "/filler", 16384));

  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.File("settings")));
  TfmTarvole Window(nullptr, false);
  Window.FDownDict = DowntimeRows(2000);
  Window.UpdateActions();
  const auto Box = AnswerSaveDialog(File);
  Window.acExportDowntimeData->trigger();
  Box->Armed = false;
  EXPECT_EQ(Box->Text.toStdString(),
            "Cannot write to file \"" + File + "\". No space left on device");
  EXPECT_EQ(ReadFileBytes(File), Earlier);
  EXPECT_EQ(StatOf(File).st_mode & 07777, 0640u);
  EXPECT_EQ(FolderNames(Disk), (std::set<std::string>{"filler", "report.csv"}));
}

// A named pipe that nothing reads, chosen by its name or through a link:
// the console says at once that it is no regular file and writes nothing,
// its window answers throughout, and SIGTERM still closes it. Should an
// export wait for a reader after all, one comes once the window has not
// answered for ten seconds, so that the test fails instead of hanging.
TEST_F(ExportTest, NamedPipeIsRefusedAndTheWindowStaysResponsive) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(Dir.File("settings")));
  const std::string Pipe = Dir.File("pipe.csv");
  const std::string Link = Dir.File("to-pipe.csv");
  ASSERT_EQ(mkfifo(Pipe.c_str(), 0644), 0);
  std::filesystem::create_symlink(Pipe, Link);

  using TClock = std::chrono::steady_clock;
  std::atomic<TClock::rep> Heartbeat{TClock::now().time_since_epoch().count()};
  std::atomic<bool> Done{false};
  std::atomic<int> Rescues{0};
  std::thread Reader([&] {
    while (!Done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (TClock::now() - TClock::time_point(TClock::duration(Heartbeat)) <
          std::chrono::seconds(10))
        continue;
      ++Rescues; // the UI thread is stuck: read the pipe to its end
      const int Handle = open(Pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char Buffer[4096];
      for (ssize_t Read = 1; Handle >= 0 && !Done && Read != 0;) {
        Read = read(Handle, Buffer, sizeof Buffer);
        if (Read < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Handle >= 0)
        close(Handle);
      Heartbeat = TClock::now().time_since_epoch().count();
    }
  });
  QTimer Beat;
  QObject::connect(&Beat, &QTimer::timeout,
                   [&] { Heartbeat = TClock::now().time_since_epoch().count(); });
  Beat.start(20);

  TfmTarvole Window(nullptr, false);
  Window.FDownDict = DowntimeRows(2000);
  Window.UpdateActions();
  StartMainWindow(Window, false);
  TGapProbe Probe;
  std::string Shown[2];
  double Longest = 0;
  bool Signalled = false;
  QTimer::singleShot(0, [&] {
    Probe.Start();
    for (int I = 0; I < 2; ++I) {
      const auto Box = AnswerSaveDialog(I == 0 ? Pipe : Link);
      Window.acExportDowntimeData->trigger();
      Box->Armed = false;
      Shown[I] = Box->Text.toStdString();
    }
    Longest = Probe.Stop();
    Signalled = true;
    raise(SIGTERM);
  });
  // Ends a loop that nothing else ends, with a code of its own.
  QTimer Watchdog;
  Watchdog.setSingleShot(true);
  QObject::connect(&Watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  Watchdog.start(60000);
  const int Code = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(true);
  Done = true;
  Reader.join();

  EXPECT_EQ(Rescues, 0) << "an export waited for a reader of the pipe";
  for (int I = 0; I < 2; ++I)
    EXPECT_EQ(Shown[I], "Cannot create file \"" + (I == 0 ? Pipe : Link) +
                            "\". It is a named pipe, not a regular file");
  // A loaded machine may stall the thread a while; a blocked open stalls it
  // for good.
  EXPECT_LT(Longest, 5000);
  EXPECT_TRUE(Signalled);
  EXPECT_EQ(Code, 0);
  EXPECT_FALSE(Window.isVisible());
  EXPECT_TRUE(std::filesystem::is_fifo(Pipe));
  EXPECT_EQ(FolderNames(Dir.Path()),
            (std::set<std::string>{"pipe.csv", "settings", "to-pipe.csv"}));
}

// An export over a file of another owner, as root and as an unprivileged
// user (in a child process): the new file keeps the old one's owner and
// group where the user may give them, and its permissions either way.
TEST_F(ExportTest, ReplacedFileKeepsItsOwnerWhereTheUserMaySetIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can take another user's identity";
  const std::string Folder = NobodysFolder(Dir, "shared");
  const struct {
    const char *Name;
    uid_t User;         // who exports
    uid_t Owner, Group; // of the file before
    mode_t Mode;
    uid_t NewOwner, NewGroup;
  } Cases[] = {
      {"root over nobody's file", 0, Nobody, Nobody, 0640, Nobody, Nobody},
      {"root over its file in nobody's group", 0, 0, Nobody, 0604, 0, Nobody},
      {"nobody over root's file", Nobody, 0, 0, 0666, Nobody, Nobody},
  };
  const TDownDict Rows = DowntimeRows(3);
  const std::string Written =
      WriterBytes(eftCSV, DowntimeExportTable,
                  TRows(Rows.size(), {FormatShortDateTimeText(TDownItem().GetStart()), "0"}));
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string File = Folder + "/report.csv";
    WriteFileBytes(File, "earlier export");
    ASSERT_EQ(chown(File.c_str(), Case.Owner, Case.Group), 0);
    ASSERT_EQ(chmod(File.c_str(), Case.Mode), 0);
    EXPECT_EQ(ExportAs(Case.User, File, [&](TReportWriter &W) { ExportDowntime(W, Rows); }), "");
    EXPECT_EQ(ReadFileBytes(File), Written);
    const struct stat Info = StatOf(File);
    EXPECT_EQ(Info.st_uid, Case.NewOwner);
    EXPECT_EQ(Info.st_gid, Case.NewGroup);
    EXPECT_EQ(Info.st_mode & 07777, Case.Mode);
    EXPECT_EQ(FolderNames(Folder), std::set<std::string>{"report.csv"});
  }
}

// A folder the user may not write to, holding a file the user may write
// (or none of that name): the message names the folder and asks for
// another one, and the file stays as it was.
TEST_F(ExportTest, FolderThatCannotBeWrittenIsNamed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can take another user's identity";
  const std::string Folder = NobodysFolder(Dir, "closed");
  const std::string File = Folder + "/report.csv";
  WriteFileBytes(File, "earlier export");
  ASSERT_EQ(chown(File.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chmod(Folder.c_str(), 0555), 0);
  for (const std::string &Name : {File, Folder + "/new.csv"})
    EXPECT_EQ(ExportAs(Nobody, Name, [](TReportWriter &) {}),
              "Cannot create file \"" + Name + "\". The folder \"" + Folder +
                  "\" cannot be written (Permission denied); choose another folder");
  EXPECT_EQ(ReadFileBytes(File), "earlier export");
  EXPECT_EQ(FolderNames(Folder), std::set<std::string>{"report.csv"});
}
