#include "Core/Speed.h"

#include "Core/CurlLibrary.h"
#include "Core/DB.h"
#include "Core/Logger.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Core/Alerts.h"
#include "Core/ServiceConfig.h"
#include "Core/TransferBounds.h"

std::unique_ptr<TSpeedTest> SpeedTest;
TSpeedTestSchedule TSpeedTest::DefaultSchedule;

// ---------------------------------------------------------------------------
// TNullStream

int64_t TNullStream::Read(void *Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  memset(Buffer, 0, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TNullStream::Write(const void *, int64_t Count) {
  if (Count <= 0)
    return 0;
  FPosition += Count;
  if (FPosition > FSize)
    FSize = FPosition;
  return Count;
}

int64_t TNullStream::Seek(int64_t Offset, TSeekOrigin) {
  if (Offset != 0)
    throw EInvalidOperation("Seeking NULL stream");
  return FPosition;
}

// ---------------------------------------------------------------------------
// TSpeedData

TSpeedItem TSpeedTest::TSpeedData::GetSpeedItem() const {
  TSpeedItem Item;
  if (empty())
    return Item;
  int64_t Sum = 0;
  for (const auto &[Second, Bytes] : *this) {
    Item.Max = std::max(Item.Max, Bytes);
    Sum += Bytes;
  }
  Item.Avg = Sum / static_cast<int64_t>(size());
  return Item;
}

void TSpeedTest::TSpeedData::Spread(int64_t FromUs, int64_t NowUs, int64_t Count, int64_t &Last) {
  constexpr int64_t Second = 1000000; // in microseconds
  const int64_t Moved = Count - Last;
  if (Moved <= 0)
    return;
  Last = Count;
  // A reading is taken at every whole second, so what falls before a
  // boundary is the few milliseconds' worth between the previous reading
  // and the boundary.
  int64_t Left = Moved;
  for (int64_t Key = FromUs / Second;; ++Key) {
    const int64_t End = (Key + 1) * Second;
    if (NowUs < End) {
      (*this)[Key] += Left;
      return;
    }
    const int64_t Share = Moved * (End - std::max(FromUs, Key * Second)) / (NowUs - FromUs);
    if (Share > 0)
      (*this)[Key] += Share;
    Left -= Share;
  }
}

void TSpeedTest::TSpeedData::Rescale(int64_t Total) {
  int64_t Units = 0;
  for (const auto &[Second, Count] : *this)
    Units += Count;
  if (Units <= 0)
    return;
  // Each bucket gets its part of the running sum, so the rounding of one
  // never adds up with the next and the last ends exactly at Total. The
  // product of two counts may pass 64 bits; the 64-bit mantissa of long
  // double holds it.
  int64_t Seen = 0, Given = 0;
  for (auto It = begin(); It != end();) {
    Seen += It->second;
    const auto Upto = static_cast<int64_t>(static_cast<long double>(Seen) * Total / Units);
    It->second = Upto - Given;
    Given = Upto;
    It = It->second > 0 ? std::next(It) : erase(It);
  }
}

// ---------------------------------------------------------------------------
// The HTTP client

namespace {

struct TCurlDeleter {
  void operator()(CURL *Handle) const { Curl().EasyCleanup(Handle); }
  void operator()(curl_slist *List) const { Curl().SlistFreeAll(List); }
};
using TCurl = std::unique_ptr<CURL, TCurlDeleter>;
using TCurlList = std::unique_ptr<curl_slist, TCurlDeleter>;

// A multi handle (the driver of transfers, and the owner of their open
// connections between them); CURLM is void, hence a deleter of its own.
struct TCurlMultiDeleter {
  void operator()(CURLM *Handle) const { Curl().MultiCleanup(Handle); }
};
using TCurlMulti = std::unique_ptr<CURLM, TCurlMultiDeleter>;

// A client added to a multi handle for one transfer.
class TMultiTransfer {
public:
  TMultiTransfer(CURLM *Multi, CURL *Client) : FMulti(Multi), FClient(Client) {
    CURLMcode Code = Curl().MultiAddHandle(Multi, Client);
    if (Code != CURLM_OK)
      throw Exception(Curl().MultiStrerror(Code));
  }
  ~TMultiTransfer() { Curl().MultiRemoveHandle(FMulti, FClient); }
  TMultiTransfer(const TMultiTransfer &) = delete;
  TMultiTransfer &operator=(const TMultiTransfer &) = delete;

private:
  CURLM *FMulti;
  CURL *FClient;
};

void Check(CURLcode Code) {
  if (Code != CURLE_OK)
    throw Exception(Curl().EasyStrerror(Code));
}

// The upload body: Stream's bytes up to its size.
size_t ReadBody(char *Buffer, size_t Size, size_t Count, void *Data) {
  auto *Stream = static_cast<TNullStream *>(Data);
  int64_t Left = std::max<int64_t>(Stream->Size() - Stream->Position(), 0);
  return static_cast<size_t>(Stream->Read(Buffer, std::min<int64_t>(Size * Count, Left)));
}

// The download body, into Stream.
// The reply to an upload carries nothing the test needs; without a
// receiver libcurl would copy it to the service's standard output.
size_t DiscardBody(char * /*Buffer*/, size_t Size, size_t Count, void * /*Data*/) {
  return Size * Count;
}

size_t WriteBody(char *Buffer, size_t Size, size_t Count, void *Data) {
  return static_cast<size_t>(static_cast<TNullStream *>(Data)->Write(Buffer, Size * Count));
}

// The root address of the speed-test service, ending in "/".
std::string RootUrl() {
  std::string Url = ServiceConfig.SpeedTestUrl;
  if (Url.empty() || Url.back() != '/')
    Url += '/';
  return Url;
}

// The system's millisecond tick count: the time since boot.
int64_t TickCount64() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the system tells of a TCP connection; each count only where its
// Have... is true (a kernel older than the count does not give it).
struct TTcpCounts {
  bool Established = false;
  // The bytes of data the peer has acknowledged. Segments the peer
  // acknowledged selectively (received beyond a lost one) count as well:
  // they crossed the line when their acknowledgement came, not when the
  // lost one's repair acknowledges them all at once a round trip later.
  bool HaveAcked = false;
  int64_t Acked = 0;
  // The segments carrying data that arrived, in order or not, repeated
  // ones too (each took its time on the line); a batch the network card
  // merged counts as the segments it was made of. Wraps at 2^32.
  bool HaveSegmentsIn = false;
  uint32_t SegmentsIn = 0;
};

// The counts of Socket; false when the system cannot tell (not a TCP
// socket).
bool ReadTcpCounts(int Socket, TTcpCounts &Counts) {
  tcp_info Info{};
  socklen_t Length = sizeof(Info);
  if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
    return false;
  auto Has = [&](size_t Offset, size_t Size) { return Length >= Offset + Size; };
  constexpr uint8_t TcpEstablished = 1; // the kernel's TCP_ESTABLISHED
  Counts.Established = Has(0, sizeof(Info.tcpi_state)) && Info.tcpi_state == TcpEstablished;
  Counts.HaveAcked =
      Has(offsetof(tcp_info, tcpi_bytes_acked), sizeof(Info.tcpi_bytes_acked));
  if (Counts.HaveAcked)
    Counts.Acked = static_cast<int64_t>(Info.tcpi_bytes_acked) +
                   static_cast<int64_t>(Info.tcpi_sacked) * Info.tcpi_snd_mss;
  Counts.HaveSegmentsIn =
      Has(offsetof(tcp_info, tcpi_data_segs_in), sizeof(Info.tcpi_data_segs_in));
  if (Counts.HaveSegmentsIn)
    Counts.SegmentsIn = Info.tcpi_data_segs_in;
  return true;
}

// Runs the transfer set up on Client to its end through Multi, waking at
// every whole second after Origin (which Reading may move) as well as
// whenever the client has work, and calls Reading after each round;
// Reading's true aborts the transfer. Gives the transfer's result.
template <class F>
CURLcode PerformTransfer(CURLM *Multi, CURL *Client,
                         const std::chrono::steady_clock::time_point &Origin, F Reading) {
  TMultiTransfer Transfer(Multi, Client);
  for (;;) {
    int Running = 0;
    CURLMcode Code = Curl().MultiPerform(Multi, &Running);
    if (Code != CURLM_OK)
      throw Exception(Curl().MultiStrerror(Code));
    if (Running == 0)
      break;
    if (Reading())
      return CURLE_ABORTED_BY_CALLBACK;
    auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - Origin)
                       .count();
    Code = Curl().MultiPoll(Multi, nullptr, 0, static_cast<int>(1000 - Elapsed % 1000), nullptr);
    if (Code != CURLM_OK)
      throw Exception(Curl().MultiStrerror(Code));
  }
  CURLcode Result = CURLE_OK;
  int Left = 0;
  while (CURLMsg *Message = Curl().MultiInfoRead(Multi, &Left))
    if (Message->msg == CURLMSG_DONE && Message->easy_handle == Client)
      Result = Message->data.result;
  return Result;
}

// How long a transfer of a test's plan may last. The first transfer of a
// direction lasts what the line makes it: up to 30 times the time that ends
// a direction (so 2 MiB on a line of some 50 kbit/s). A later one is only
// made because the one before, half its size, ended sooner than that time,
// so it may last 6 times that time, three times what the line just showed.
// Each may need a connection of its own first.
int64_t TransferLimitMs(const TSpeedTestSchedule &Schedule, const TTransferBounds &Bounds,
                        bool First) {
  return (First ? 30 : 6) * Schedule.MinTransferMs + int64_t(Bounds.ConnectSeconds) * 1000;
}

// How long a whole test may last: both directions, each with every
// transfer of the plan at its limit and the pauses between them, and the
// transfer process's start and end.
int64_t TestLimitMs(const TSpeedTestSchedule &Schedule, const TTransferBounds &Bounds) {
  int64_t Transfers = 1;
  for (int64_t Size = std::clamp(Schedule.MinSize * 2, Schedule.MinSize, Schedule.MaxSize);
       Size < Schedule.MaxSize && Transfers < 64; ++Transfers)
    Size = std::clamp(Size * 2, Schedule.MinSize, Schedule.MaxSize);
  const int64_t Direction =
      TransferLimitMs(Schedule, Bounds, true) +
      (Transfers - 1) * (TransferLimitMs(Schedule, Bounds, false) + Schedule.PauseMs);
  return 2 * Direction + TransferProcessMarginMs;
}

// The measuring of one test's transfers, in the transfer process: the
// readings of each transfer and the connections they are taken from.
class TSpeedMeasure {
public:
  TSpeedMeasure(const TSpeedTestSchedule &Schedule, const TTransferBounds &Bounds,
                std::string Root, std::string CAFile)
      : FSchedule(Schedule), FBounds(Bounds), FRoot(std::move(Root)), FCAFile(std::move(CAFile)) {}
  // One direction; false when it failed. Raises ETransferTimeout when a
  // transfer passed one of the bounds.
  bool TestDirection(bool Upload, TSpeedItem &Result);

private:
  using TSpeedData = TSpeedTest::TSpeedData;
  // Adds what Count (cumulative) moved past Last to the buckets of the
  // seconds of the current reading (FFromUs to FNowUs), spread evenly over
  // that time; Last := Count when it is larger.
  void AddTransferred(int64_t Count, int64_t &Last);
  // Readings of the current transfer (cumulative: bytes acknowledged by the
  // peer, bytes received). A download's reading also takes the segments
  // that arrived so far.
  void DoSendData(int64_t Count);
  void DoReceiveData(int64_t Count);
  // The data segments that arrived on the connection in use during the
  // current transfer; false when the system cannot tell.
  bool ArrivedSegments(int64_t &Segments) const;
  // Takes one reading of the current direction from the client's own
  // counts of the transfer's body (handed to the socket, received). The
  // first reading at which the body moves sets the origin of the seconds.
  void Sample(int64_t Sent, int64_t Received);
  // What the peer has acknowledged of the current transfer on the
  // connection in use; Sent when the system cannot tell.
  int64_t AcknowledgedBytes(int64_t Sent) const;
  static int ProgressCallback(void *Self, int64_t DownTotal, int64_t DownNow, int64_t UpTotal,
                              int64_t UpNow);
  // The client's socket hooks, which keep FConnections up to date.
  void SocketOpened(int Socket);
  int CloseSocket(int Socket);
  int64_t ElapsedMs() const;
  int64_t ElapsedUs() const;

  const TSpeedTestSchedule FSchedule;
  const TTransferBounds FBounds;
  const std::string FRoot;   // the service's root address, ending in "/"
  const std::string FCAFile; // empty: the system's authorities
  bool FUpload = true;       // the direction of the current transfer
  int64_t FReadCount = 0;    // received so far in the current download transfer
  int64_t FWriteCount = 0;   // sent so far in the current upload transfer
  TSpeedData FSpeedData;
  // A download's data segments per second, and how many arrived so far;
  // FArrivalsKnown turns false at the first reading the system cannot give.
  TSpeedData FArrivals;
  int64_t FArrivedCount = 0;
  bool FArrivalsKnown = true;
  // Where the seconds of the current transfer count from: the first reading
  // at which its body moved (FBodyMoving), its start until then. The
  // connection's set-up and the request's round trip before that carry
  // nothing of the line's rate, and counted in they would leave the first
  // second as incomplete as the last.
  std::chrono::steady_clock::time_point FStopwatch;
  bool FBodyMoving = false;
  int64_t FReadBase = 0; // a download's bytes received before the body's start
  int64_t FSampleUs = 0; // stopwatch reading of the previous count
  // The current reading's span: the previous reading and this one.
  int64_t FFromUs = 0, FNowUs = 0;
  // The sockets the direction's client has open, each with its counts of
  // acknowledged bytes and of data segments received when the current
  // transfer began (0 for a connection opened during it).
  struct TConnection {
    int Socket;
    int64_t AckedBase;
    uint32_t SegmentsBase;
  };
  std::vector<TConnection> FConnections;
};

} // namespace

// ---------------------------------------------------------------------------
// TSpeedTest

TSpeedTest::TSpeedTest() : TWaitableThread(false), FSchedule(DefaultSchedule) {}

void TSpeedTest::SignalShutdown() {
  TestAbort();
  TWaitableThread::SignalShutdown();
}

void TSpeedTest::Run() {
  if (FTestState.load() != tsIdle) {
    FExecute.SetEvent(); // taken when the running test ends
    return;
  }
  FTaken.ResetEvent();
  FExecute.SetEvent();
  FTaken.WaitFor(RunTakenWaitMs);
}

void TSpeedTest::ProtectedExecute() {
  // Whatever way a test ends, the object is idle and unaborted afterwards.
  struct TIdleGuard {
    TSpeedTest &Test;
    ~TIdleGuard() {
      Test.FTestAbort.store(false);
      Test.FTestState.store(tsIdle);
    }
  };
  TIdleGuard Idle{*this};
  while (!Terminated()) {
    int Signalled = TEvent::WaitForAny({&FShutdown, &FExecute});
    if (Signalled == 0)
      break;
    if (Signalled != 1)
      continue;
    TIdleGuard TestEnd{*this};
    FTestState.store(tsUpload); // the first phase
    FTaken.SetEvent();
    TSpeedItem Upload, Download;
    if (RunTest(Upload, Download)) {
      if (FOnSuccess)
        StoreResult(Upload, Download);
      AlertBuffers().AddSuccessfulSpeedTest(Upload, Download);
    } else {
      FFailures.fetch_add(1);
      AlertBuffers().AddFailedSpeedTest();
    }
    // What the test's bookkeeping freed goes back to the system now, not
    // when some later work happens to trim the heap.
    malloc_trim(0);
  }
}

bool TSpeedTest::RunTest(TSpeedItem &Upload, TSpeedItem &Download) {
  const TTransferBounds Bounds = TransferBounds();
  const nlohmann::json Request = {
      {"root", RootUrl()},
      {"cafile", ServiceConfig.SpeedTestCAFile},
      {"schedule",
       {FSchedule.MinTransferMs, FSchedule.MinSize, FSchedule.MaxSize, FSchedule.PauseMs}},
      {"bounds", TransferBoundsJson(Bounds)}};
  bool Uploaded = false, Downloaded = false;
  // The figures of a direction the child measured: the highest and the
  // average rate, which no real measurement gives otherwise than both
  // above 0 and the average at most the highest.
  auto Item = [](const nlohmann::json &Figures) {
    if (!Figures.is_array() || Figures.size() != 2)
      throw EUnexpectedReport("a direction's figures");
    const TSpeedItem Result{Figures[0].get<int64_t>(), Figures[1].get<int64_t>()};
    if (Result.Avg <= 0 || Result.Max < Result.Avg)
      throw EUnexpectedReport("a direction's figures");
    return Result;
  };
  try {
    RunTransferProcess(
        "speed", Request, TestLimitMs(FSchedule, Bounds),
        [&](const nlohmann::json &Report) {
          // The upload's figures, then the download's, each once.
          if (Report.size() != 1)
            throw EUnexpectedReport("a report of several parts");
          if (!Uploaded && Report.contains("upload")) {
            Upload = Item(Report["upload"]);
            Uploaded = true;
            FTestState.store(tsDownload);
          } else if (Uploaded && !Downloaded && Report.contains("download")) {
            Download = Item(Report["download"]);
            Downloaded = true;
          } else {
            throw EUnexpectedReport("a report out of turn");
          }
        },
        [this] { return FTestAbort.load(); });
  } catch (const EAbort &) {
    return false;
  } catch (const std::exception &E) {
    // A transfer process that could not start, failed, passed a bound or
    // broke the rules measured nothing; the log says why.
    TLogger::ErrorFmt("Speed test failed: %s", E.what());
    return false;
  }
  return Uploaded && Downloaded;
}

void TSpeedTest::StoreResult(const TSpeedItem &Upload, const TSpeedItem &Download) {
  // A database that refuses writes (read-only, full) loses this row but
  // must not end the thread: that would make the service exit and restart
  // once per test while the disk stays full. Logged once per run of refusals.
  try {
    FOnSuccess(Upload, Download);
  } catch (const ESQLiteException &E) {
    if (!IsStorageFailure(E))
      throw;
    if (!FStoreRefused)
      TLogger::ErrorFmt("Storing speed results failed: %s", E.Message().c_str());
    FStoreRefused = true;
    return;
  }
  FStoreRefused = false;
}

int64_t TSpeedMeasure::ElapsedMs() const {
  return ElapsedUs() / 1000;
}

int64_t TSpeedMeasure::ElapsedUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               FStopwatch)
      .count();
}

void TSpeedMeasure::AddTransferred(int64_t Count, int64_t &Last) {
  // Readings come at least once a second, also while nothing moves; only
  // moved bytes make a second count. A count that went back (a peer that
  // takes back a selective acknowledgement) counts again only past Last.
  FSpeedData.Spread(FFromUs, FNowUs, Count, Last);
}

void TSpeedMeasure::DoSendData(int64_t Count) {
  AddTransferred(Count, FWriteCount);
}

void TSpeedMeasure::DoReceiveData(int64_t Count) {
  AddTransferred(Count, FReadCount);
  int64_t Segments = 0;
  if (FArrivalsKnown && ArrivedSegments(Segments))
    FArrivals.Spread(FFromUs, FNowUs, Segments, FArrivedCount);
  else
    FArrivalsKnown = false;
}

void TSpeedMeasure::Sample(int64_t Sent, int64_t Received) {
  if (!FBodyMoving) {
    if ((FUpload ? Sent : Received) <= 0)
      return;
    // What moved before this reading (the handshake, the headers, the
    // first of the body) stays out of the seconds.
    FBodyMoving = true;
    FStopwatch = std::chrono::steady_clock::now();
    FSampleUs = 0;
    if (FUpload) {
      FWriteCount = AcknowledgedBytes(Sent);
    } else {
      FReadCount = FReadBase = Received;
      FArrivalsKnown = ArrivedSegments(FArrivedCount);
    }
    return;
  }
  FNowUs = ElapsedUs();
  FFromUs = std::min(FSampleUs, FNowUs);
  FSampleUs = FNowUs;
  if (FUpload)
    DoSendData(AcknowledgedBytes(Sent));
  else
    DoReceiveData(Received);
}

int64_t TSpeedMeasure::AcknowledgedBytes(int64_t Sent) const {
  // The connection in use is the established one; one still being tried
  // (one per address of the host) has nothing acknowledged. Without a
  // connection to ask, what was handed to the socket.
  if (FConnections.empty())
    return Sent;
  int64_t Best = 0;
  for (const TConnection &Connection : FConnections) {
    TTcpCounts Counts;
    if (!ReadTcpCounts(Connection.Socket, Counts) || !Counts.HaveAcked)
      return Sent;
    if (Counts.Established)
      Best = std::max(Best, Counts.Acked - Connection.AckedBase);
  }
  return Best;
}

bool TSpeedMeasure::ArrivedSegments(int64_t &Segments) const {
  // As for the acknowledged bytes: the connection in use is the
  // established one. Before the client opens one, nothing has arrived.
  Segments = 0;
  for (const TConnection &Connection : FConnections) {
    TTcpCounts Counts;
    if (!ReadTcpCounts(Connection.Socket, Counts) || !Counts.HaveSegmentsIn)
      return false;
    if (Counts.Established)
      Segments = std::max<int64_t>(Segments, uint32_t(Counts.SegmentsIn - Connection.SegmentsBase));
  }
  return true;
}

static_assert(std::is_same_v<curl_off_t, int64_t>, "progress callback signature");

int TSpeedMeasure::ProgressCallback(void *Self, int64_t, int64_t DownNow, int64_t, int64_t UpNow) {
  // No exception may cross the library's frames: one ends the transfer.
  try {
    static_cast<TSpeedMeasure *>(Self)->Sample(UpNow, DownNow);
    return 0;
  } catch (...) {
    return 1;
  }
}

void TSpeedMeasure::SocketOpened(int Socket) {
  // A new connection: everything acknowledged or received on it belongs to
  // the transfer that opened it.
  FConnections.push_back({Socket, 0, 0});
}

int TSpeedMeasure::CloseSocket(int Socket) {
  std::erase_if(FConnections, [&](const TConnection &C) { return C.Socket == Socket; });
  return close(Socket);
}

bool TSpeedMeasure::TestDirection(bool Upload, TSpeedItem &Result) {
  FUpload = Upload;
  Result = TSpeedItem();
  try {
    const TCurlLibrary &Lib = Curl();
    const std::string &Root = FRoot;
    // One client for the whole direction, so that its transfers share one
    // connection; the multi handle keeps it between them and lets the
    // transfer wake at each whole second. Freed before the client, and so
    // are the connections, while this object still follows them.
    FConnections.clear();
    TCurl Client(Lib.EasyInit());
    if (!Client)
      return false;
    CURL *C = Client.get();
    TCurlMulti Multi(Lib.MultiInit());
    if (!Multi)
      return false;
    Check(Lib.EasySetopt(C, CURLOPT_NOSIGNAL, 1L));
    Check(Lib.EasySetopt(C, CURLOPT_NOPROGRESS, 0L));
    Check(Lib.EasySetopt(C, CURLOPT_XFERINFOFUNCTION, &ProgressCallback));
    Check(Lib.EasySetopt(C, CURLOPT_XFERINFODATA, this));
    curl_sockopt_callback Opened = [](void *Self, curl_socket_t Socket, curlsocktype) {
      static_cast<TSpeedMeasure *>(Self)->SocketOpened(Socket);
      return static_cast<int>(CURL_SOCKOPT_OK);
    };
    curl_closesocket_callback Closing = [](void *Self, curl_socket_t Socket) {
      return static_cast<TSpeedMeasure *>(Self)->CloseSocket(Socket);
    };
    Check(Lib.EasySetopt(C, CURLOPT_SOCKOPTFUNCTION, Opened));
    Check(Lib.EasySetopt(C, CURLOPT_SOCKOPTDATA, this));
    Check(Lib.EasySetopt(C, CURLOPT_CLOSESOCKETFUNCTION, Closing));
    Check(Lib.EasySetopt(C, CURLOPT_CLOSESOCKETDATA, this));
    Check(Lib.EasySetopt(C, CURLOPT_REFERER, Root.c_str()));
    if (!FCAFile.empty())
      Check(Lib.EasySetopt(C, CURLOPT_CAINFO, FCAFile.c_str()));
    BoundCurlTransfer(C, FBounds);
    // The body goes at once: no "Expect: 100-continue" round before it.
    TCurlList Headers(Lib.SlistAppend(nullptr, "Expect:"));
    if (Upload) {
      Check(Lib.EasySetopt(C, CURLOPT_POST, 1L));
      Check(Lib.EasySetopt(C, CURLOPT_READFUNCTION, &ReadBody));
      Check(Lib.EasySetopt(C, CURLOPT_WRITEFUNCTION, &DiscardBody));
      Check(Lib.EasySetopt(C, CURLOPT_HTTPHEADER, Headers.get()));
    } else {
      Check(Lib.EasySetopt(C, CURLOPT_HTTPGET, 1L));
      Check(Lib.EasySetopt(C, CURLOPT_WRITEFUNCTION, &WriteBody));
    }

    int64_t Size = FSchedule.MinSize;
    const int64_t First = std::clamp(Size * 2, FSchedule.MinSize, FSchedule.MaxSize);
    for (;;) {
      auto Stream = std::make_unique<TNullStream>();
      Size = std::clamp(Size * 2, FSchedule.MinSize, FSchedule.MaxSize);
      Stream->SetSize(Size);
      FStopwatch = std::chrono::steady_clock::now();
      FBodyMoving = false;
      FSampleUs = FReadBase = 0;
      (Upload ? FWriteCount : FReadCount) = 0;
      FSpeedData.clear();
      FArrivals.clear();
      FArrivedCount = 0;
      FArrivalsKnown = true;
      // What a kept connection had acknowledged or received before belongs
      // to earlier transfers.
      for (TConnection &Connection : FConnections) {
        TTcpCounts Counts;
        const bool Known = ReadTcpCounts(Connection.Socket, Counts);
        Connection.AckedBase = Known ? Counts.Acked : 0;
        Connection.SegmentsBase = Known ? Counts.SegmentsIn : 0;
      }

      std::string Url;
      if (Upload) {
        Url = Root + "__up?measId=" + std::to_string(TickCount64());
        Check(Lib.EasySetopt(C, CURLOPT_READDATA, Stream.get()));
        Check(Lib.EasySetopt(C, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Size)));
      } else {
        Url = Root + "__down?measId=" + std::to_string(TickCount64()) +
              "&bytes=" + std::to_string(Size);
        Check(Lib.EasySetopt(C, CURLOPT_WRITEDATA, Stream.get()));
      }
      Check(Lib.EasySetopt(C, CURLOPT_URL, Url.c_str()));
      const int64_t LimitMs = TransferLimitMs(FSchedule, FBounds, Size == First);
      Check(Lib.EasySetopt(C, CURLOPT_TIMEOUT_MS, static_cast<long>(LimitMs)));
      // A reading at every whole second and one at the end, when the last
      // bytes are acknowledged and the reply has come.
      auto Reading = [&] {
        curl_off_t Sent = 0, Received = 0;
        Lib.EasyGetinfo(C, CURLINFO_SIZE_UPLOAD_T, &Sent);
        Lib.EasyGetinfo(C, CURLINFO_SIZE_DOWNLOAD_T, &Received);
        Sample(Sent, Received);
        return false;
      };
      const auto Began = FStopwatch; // the transfer's start, before its body moves
      CURLcode Code = PerformTransfer(Multi.get(), C, FStopwatch, Reading);
      Reading();
      int64_t Elapsed = ElapsedMs();
      // A download's seconds are those in which its segments arrived, with
      // the bytes the client received.
      if (!Upload && FArrivalsKnown && FArrivedCount > 0 && FReadCount > FReadBase) {
        FArrivals.Rescale(FReadCount - FReadBase);
        FSpeedData.swap(FArrivals);
      }
      // The second in which the transfer ended is incomplete.
      FSpeedData.erase(Elapsed / 1000);

      // An error, and a reply that is not a success (a refused or
      // rate-limited transfer measured nothing), fail the direction; a
      // bound that ended it fails the test with its reason.
      if (Code == CURLE_OPERATION_TIMEDOUT)
        throw ETransferTimeout(TimedOutText(
            C, FBounds, Upload ? "upload" : "download", Root,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  Began)
                .count(),
            LimitMs));
      if (Code != CURLE_OK)
        return false;
      long Status = 0;
      Check(Lib.EasyGetinfo(C, CURLINFO_RESPONSE_CODE, &Status));
      if (Status < 200 || Status > 299)
        return false;

      if (Elapsed >= FSchedule.MinTransferMs || Size == FSchedule.MaxSize) {
        Result = FSpeedData.GetSpeedItem();
        return Result.Max > 0 && Result.Avg > 0;
      }
      // A download that delivered more than it asked for fails.
      if (Stream->Size() < 0 || Stream->Size() != Size)
        return false;
      Stream.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(FSchedule.PauseMs));
    }
  } catch (const ETransferTimeout &) {
    throw;
  } catch (const std::exception &) {
    // Connection, TLS and HTTP errors end the direction as a failure.
    return false;
  }
}

void SpeedTransfer(const nlohmann::json &Request, const TTransferReport &Report) {
  const nlohmann::json &S = Request.at("schedule");
  const TSpeedTestSchedule Schedule{S.at(0).get<int64_t>(), S.at(1).get<int64_t>(),
                                    S.at(2).get<int64_t>(), S.at(3).get<uint32_t>()};
  TSpeedMeasure Measure(Schedule, TransferBoundsFrom(Request.at("bounds")),
                        Request.at("root").get<std::string>(),
                        Request.at("cafile").get<std::string>());
  TSpeedItem Upload, Download;
  if (!Measure.TestDirection(true, Upload))
    return;
  Report({{"upload", {Upload.Max, Upload.Avg}}});
  if (Measure.TestDirection(false, Download))
    Report({{"download", {Download.Max, Download.Avg}}});
}
