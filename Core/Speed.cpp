#include "Core/Speed.h"

#include "Core/DB.h"
#include "Core/Logger.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "Core/Alerts.h"
#include "Core/ServiceConfig.h"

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

// ---------------------------------------------------------------------------
// The HTTP client

namespace {

struct TCurlDeleter {
  void operator()(CURL *Handle) const { curl_easy_cleanup(Handle); }
  void operator()(curl_slist *List) const { curl_slist_free_all(List); }
};
using TCurl = std::unique_ptr<CURL, TCurlDeleter>;
using TCurlList = std::unique_ptr<curl_slist, TCurlDeleter>;

// libcurl's process-wide set-up, once, before the first handle.
void InitCurl() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Exception("Cannot initialize the HTTP client library");
  });
}

void Check(CURLcode Code) {
  if (Code != CURLE_OK)
    throw Exception(curl_easy_strerror(Code));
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

} // namespace

// ---------------------------------------------------------------------------
// TSpeedTest

TSpeedTest::TSpeedTest() : TWaitableThread(false), FSchedule(DefaultSchedule) {}

void TSpeedTest::SignalShutdown() {
  TestAbort();
  TWaitableThread::SignalShutdown();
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
    TSpeedItem Upload, Download;
    if (TestUpload(Upload) && TestDownload(Download)) {
      if (FOnSuccess)
        StoreResult(Upload, Download);
      AlertBuffers().AddSuccessfulSpeedTest(Upload, Download);
    } else {
      AlertBuffers().AddFailedSpeedTest();
    }
  }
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

int64_t TSpeedTest::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               FStopwatch)
      .count();
}

void TSpeedTest::AddTransferred(int64_t Count, int64_t &Last) {
  // The client also reports while nothing moves (at least once a second);
  // only reports of moved bytes make a second count.
  if (Count == Last)
    return;
  FSpeedData[ElapsedMs() / 1000] += Count - Last;
  Last = Count;
}

bool TSpeedTest::DoSendData(int64_t Count) {
  AddTransferred(Count, FWriteCount);
  return FTestAbort.load();
}

bool TSpeedTest::DoReceiveData(int64_t Count) {
  AddTransferred(Count, FReadCount);
  return FTestAbort.load();
}

static_assert(std::is_same_v<curl_off_t, int64_t>, "progress callback signature");

int TSpeedTest::ProgressCallback(void *Self, int64_t, int64_t DownNow, int64_t, int64_t UpNow) {
  // No exception may cross the library's frames: one ends the transfer.
  try {
    auto *Test = static_cast<TSpeedTest *>(Self);
    bool Abort = Test->FTestState.load() == tsUpload ? Test->DoSendData(UpNow)
                                                     : Test->DoReceiveData(DownNow);
    return Abort ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

bool TSpeedTest::TestDirection(TTestState Direction, TSpeedItem &Result) {
  const bool Upload = Direction == tsUpload;
  FTestState.store(Direction);
  Result = TSpeedItem();
  try {
    InitCurl();
    const std::string Root = RootUrl();
    // One client for the whole direction, so that its transfers share one
    // connection.
    TCurl Curl(curl_easy_init());
    if (!Curl)
      return false;
    CURL *C = Curl.get();
    Check(curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L));
    Check(curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, &ProgressCallback));
    Check(curl_easy_setopt(C, CURLOPT_XFERINFODATA, this));
    Check(curl_easy_setopt(C, CURLOPT_REFERER, Root.c_str()));
    if (!ServiceConfig.SpeedTestCAFile.empty())
      Check(curl_easy_setopt(C, CURLOPT_CAINFO, ServiceConfig.SpeedTestCAFile.c_str()));
    // The body goes at once: no "Expect: 100-continue" round before it.
    TCurlList Headers(curl_slist_append(nullptr, "Expect:"));
    if (Upload) {
      Check(curl_easy_setopt(C, CURLOPT_POST, 1L));
      Check(curl_easy_setopt(C, CURLOPT_READFUNCTION, &ReadBody));
      Check(curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &DiscardBody));
      Check(curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers.get()));
    } else {
      Check(curl_easy_setopt(C, CURLOPT_HTTPGET, 1L));
      Check(curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &WriteBody));
    }

    int64_t Size = FSchedule.MinSize;
    for (;;) {
      auto Stream = std::make_unique<TNullStream>();
      Size = std::clamp(Size * 2, FSchedule.MinSize, FSchedule.MaxSize);
      Stream->SetSize(Size);
      FStopwatch = std::chrono::steady_clock::now();
      (Upload ? FWriteCount : FReadCount) = 0;
      FSpeedData.clear();

      std::string Url;
      if (Upload) {
        Url = Root + "__up?measId=" + std::to_string(TickCount64());
        Check(curl_easy_setopt(C, CURLOPT_READDATA, Stream.get()));
        Check(curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Size)));
      } else {
        Url = Root + "__down?measId=" + std::to_string(TickCount64()) +
              "&bytes=" + std::to_string(Size);
        Check(curl_easy_setopt(C, CURLOPT_WRITEDATA, Stream.get()));
      }
      Check(curl_easy_setopt(C, CURLOPT_URL, Url.c_str()));
      CURLcode Code = curl_easy_perform(C);
      int64_t Elapsed = ElapsedMs();
      // The second in which the transfer ended is incomplete.
      FSpeedData.erase(Elapsed / 1000);

      // An abort ends the transfer like its end would; any other error, and
      // a reply that is not a success (a refused or rate-limited transfer
      // measured nothing), fail the direction.
      if (Code != CURLE_OK && Code != CURLE_ABORTED_BY_CALLBACK)
        return false;
      long Status = 0;
      Check(curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status));
      if (Status < 200 || Status > 299)
        return false;

      if (Elapsed >= FSchedule.MinTransferMs || Size == FSchedule.MaxSize) {
        Result = FSpeedData.GetSpeedItem();
        return Result.Max > 0 && Result.Avg > 0;
      }
      // A download that delivered more than it asked for fails.
      if (FTestAbort.load() || Stream->Size() < 0 || Stream->Size() != Size)
        return false;
      Stream.reset();
      if (FShutdown.WaitFor(FSchedule.PauseMs) == wrSignaled)
        return false;
    }
  } catch (const std::exception &) {
    // Connection, TLS and HTTP errors end the direction as a failure.
    return false;
  }
}
