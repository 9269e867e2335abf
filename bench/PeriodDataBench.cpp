// XmlGetPeriodData for a month of data (720 UPTIME rows, 1,440 SPEED rows,
// 30 DOWNTIME rows) from a command server on loopback, asked by libcurl
// clients over kept connections: one client alone, then 16 at once. Prints
// requests per second and the latency percentiles per run. Each run lasts
// a few seconds and at most a bounded number of requests.

#include <curl/curl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/DateTime.h"
#include "Common/SysUtils.h"
#include "Common/XMLWriter.h"
#include "Core/CommandServer.h"
#include "Core/DB.h"
#include "Core/Logger.h"
#include "Core/Settings.h"
#include "Core/Types.h"
#include "MonthRows.h"
#include "support/Sockets.h"

namespace {

using TClock = std::chrono::steady_clock;

// Each Measure call stops its clients at the deadline or at the request limit, whichever comes
// first; both are checked only before a request, so a request in flight can finish after the
// deadline.
constexpr auto RunTime = std::chrono::seconds(4);
constexpr int MaxRequestsPerClient = 20000;
// The same range is written by WriteMonthRows and asked for by PeriodRequest; date-hi is FirstDay
// + 29, so the 30 days include both ends.
const TDateTime FirstDay = EncodeDate(2024, 3, 1);
constexpr int Days = 30;

// The body is built once and every client posts the same text.
std::string PeriodRequest() {
  std::string Text;
  TCommandWriter Writer(Text);
  Writer.WriteDate("date-lo", FirstDay);
  Writer.WriteDate("date-hi", FirstDay + Days - 1);
  Writer.SetCommand(TXMLCommand::XmlGetPeriodData);
  Writer.Finish();
  Writer.Close();
  return Text;
}

// A libcurl write callback that keeps no reply data and only adds each chunk's size to the size_t
// given by CURLOPT_WRITEDATA; returning Size tells libcurl the whole chunk was taken.
size_t CountBytes(char *, size_t, size_t Size, void *Count) {
  *static_cast<size_t *>(Count) += Size;
  return Size;
}

// Each client thread owns one of these, so it needs no lock; Measure reads them only after joining
// the threads.
struct TClientRun {
  std::vector<double> LatenciesMs;
  size_t ReplyBytes = 0;
  int Failures = 0;
  long Connects = 0;
};

// One console: requests one after the other over one kept connection until
// the deadline or the request limit.
void RunClient(const std::string &Url, const std::string &Body, TClock::time_point Deadline,
               TClientRun &Run) {
  CURL *Curl = curl_easy_init();
  // Without a type of its own, libcurl would send the body as a form.
  curl_slist *Headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  size_t Bytes = 0;
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  // An empty proxy string makes libcurl ignore proxy settings from the environment, so requests go
  // straight to loopback.
  curl_easy_setopt(Curl, CURLOPT_PROXY, "");
  curl_easy_setopt(Curl, CURLOPT_TIMEOUT, 30L);
  // libcurl keeps a pointer to Body rather than a copy, so Body must outlive the handle; it
  // belongs to main and outlives every client.
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.data());
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
  curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(Curl, CURLOPT_USERPWD, "rulka:bench");
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &CountBytes);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Bytes);
  // Reusing one easy handle lets libcurl keep the connection open between requests.
  for (int Request = 0; Request < MaxRequestsPerClient && TClock::now() < Deadline; ++Request) {
    // The callback adds to Bytes, so it must start at zero for each reply.
    Bytes = 0;
    TClock::time_point Start = TClock::now();
    CURLcode Result = curl_easy_perform(Curl);
    double Ms = std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
    long Status = 0, Connects = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    // This is the number of new connections the last transfer opened, so a kept connection adds 0
    // and only reconnects raise Run.Connects.
    curl_easy_getinfo(Curl, CURLINFO_NUM_CONNECTS, &Connects);
    Run.Connects += Connects;
    if (Result != CURLE_OK || Status != 200) {
      // Only a client's first failure is printed; failed requests add no latency sample.
      if (++Run.Failures == 1)
        std::fprintf(stderr, "request failed: %s, HTTP status %ld\n", curl_easy_strerror(Result),
                     Status);
      continue;
    }
    Run.LatenciesMs.push_back(Ms);
    // Every request is the same, so the size of the last good reply stands for all of them.
    Run.ReplyBytes = Bytes;
  }
  curl_easy_cleanup(Curl);
  curl_slist_free_all(Headers);
}

// Sorted must be ascending; the index is rounded to the nearest rank, for example 1000 samples at
// P 99 give 0.99 * 999 + 0.5 = 989.51, so index 989.
double Percentile(std::vector<double> &Sorted, double P) {
  if (Sorted.empty())
    return 0;
  size_t Index = static_cast<size_t>(P / 100.0 * static_cast<double>(Sorted.size() - 1) + 0.5);
  return Sorted[std::min(Index, Sorted.size() - 1)];
}

void Measure(const std::string &Url, const std::string &Body, int Clients) {
  // Runs is sized before the threads start and never grows, so the references the lambdas hold
  // stay valid.
  std::vector<TClientRun> Runs(static_cast<size_t>(Clients));
  std::vector<std::thread> Threads;
  TClock::time_point Start = TClock::now();
  TClock::time_point Deadline = Start + RunTime;
  for (TClientRun &Run : Runs)
    Threads.emplace_back([&] { RunClient(Url, Body, Deadline, Run); });
  for (std::thread &T : Threads)
    T.join();
  // The elapsed time is taken after the join, so it includes requests that ran past the deadline.
  double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();

  std::vector<double> All;
  int Failures = 0;
  long Connects = 0;
  size_t ReplyBytes = 0;
  for (TClientRun &Run : Runs) {
    All.insert(All.end(), Run.LatenciesMs.begin(), Run.LatenciesMs.end());
    Failures += Run.Failures;
    Connects += Run.Connects;
    // The maximum is used because a client with no successful request leaves 0.
    ReplyBytes = std::max(ReplyBytes, Run.ReplyBytes);
  }
  std::sort(All.begin(), All.end());
  // Requests per second counts only successful requests.
  std::printf("%2d connection(s): %7zu requests in %.2f s = %8.1f req/s; latency ms p50 %.2f, "
              "p99 %.2f, max %.2f; reply %zu bytes; %ld connects, %d failures\n",
              Clients, All.size(), Seconds, static_cast<double>(All.size()) / Seconds,
              Percentile(All, 50), Percentile(All, 99), All.empty() ? 0.0 : All.back(), ReplyBytes,
              Connects, Failures);
}

} // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place, which needs the string's writable buffer.
  std::string Folder = (std::filesystem::temp_directory_path() / "trv-bench-XXXXXX").string();
  if (!mkdtemp(Folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  int ExitCode = 0;
  try {
    // libcurl's global init must come before any thread creates an easy handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    LocalOnly = true;
    Database = TDatabase::Create(Folder + "/Tarvole.DB");
    Logger = std::make_unique<TLogger>();
    Settings = std::make_unique<TSettings>();
    Settings->SetPassword("bench");
    // The rows are written before the server starts, so the first request already finds them.
    WriteMonthRows(*Database, FirstDay, Days);

    const uint16_t Port = EphemeralPort();
    auto Server = std::make_unique<THttpCommandServer>(Port);
    Server->SetAllowedMethods(hmPost);
    // The server accepts only POST and requires authentication for it, which the clients send as
    // basic auth.
    Server->SetAuthMethods(hmPost);
    Server->Start();
    const std::string Url = Format("http://127.0.0.1:%u/", static_cast<unsigned>(Port));
    const std::string Body = PeriodRequest();

    std::printf("XmlGetPeriodData, one month: 1440 SPEED, 720 UPTIME, 30 DOWNTIME rows\n");
    Measure(Url, Body, 1);
    Measure(Url, Body, 16);

    // The server is stopped before the globals are freed.
    Server.reset();
    FreeAndNil(Logger);
    FreeAndNil(Settings);
    FreeAndNil(Database);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "PeriodDataBench: %s\n", E.what());
    ExitCode = 1;
  }
  std::filesystem::remove_all(Folder);
  return ExitCode;
}
