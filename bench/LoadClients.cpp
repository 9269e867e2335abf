/*
 * Each client thread owns one libcurl handle and walks the shared cycle from its own offset until
 * Stop raises FStop, timing each exchange and judging the reply by its kept tail. Good replies
 * bump the atomic FReplies at once, but latencies, per-command counts and failures stay in the
 * thread's locals and are merged under FLock only when the thread ends. Figures is therefore
 * complete only after Stop has joined every client. The free functions split, print and apply the
 * CPU masks that keep the clients off the service's CPUs.
 */
#include "LoadClients.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

using TClock = std::chrono::steady_clock;

// What a good reply ends with, give or take the message and the closing
// tags after it.
const char GoodStatus[] = "<status><value>1</value>";
// The reply's last bytes that are kept for the check.
const size_t TailBytes = 256;

// Appends each chunk and, once the buffer passes 512 bytes, cuts it back to the last 256, so a
// month-long reply costs little memory while its closing status stays in view; returning Size
// tells libcurl every byte was taken.
size_t KeepTail(char *Data, size_t, size_t Size, void *Cls) {
  auto *Tail = static_cast<std::string *>(Cls);
  Tail->append(Data, Size);
  if (Tail->size() > 2 * TailBytes)
    Tail->erase(0, Tail->size() - TailBytes);
  return Size;
}

double Percentile(const std::vector<double> &Sorted, double Fraction) {
  if (Sorted.empty())
    return 0;
  // Nearest rank by rounding: with 200 sorted latencies, p99 is index 0.99 * 199 + 0.5 = 197.51,
  // so 197, and p50 is index 100.
  const size_t Index = static_cast<size_t>(Fraction * static_cast<double>(Sorted.size() - 1) + 0.5);
  return Sorted[std::min(Index, Sorted.size() - 1)];
}

} // namespace

TLoadClients::TLoadClients(std::string Url, std::string Credentials,
                           std::vector<TLoadRequest> Cycle, int Clients, const cpu_set_t *Cpus)
    : FUrl(std::move(Url) + "/"), FCredentials(std::move(Credentials)), FCycle(std::move(Cycle)),
      FClients(Clients), FPinned(Cpus != nullptr) {
  CPU_ZERO(&FCpus);
  if (Cpus)
    FCpus = *Cpus;
}

TLoadClients::~TLoadClients() {
  Stop();
}

void TLoadClients::Start() {
  for (int I = 0; I < FClients; ++I)
    FThreads.emplace_back([this, I] { RunClient(static_cast<size_t>(I)); });
}

void TLoadClients::BeginMeasuring() {
  FMeasureStart = TClock::now();
  FMeasuring = true;
}

void TLoadClients::EndMeasuring() {
  FMeasuring = false;
  FMeasureEnd = TClock::now();
}

void TLoadClients::Stop() {
  if (FMeasuring)
    EndMeasuring();
  FStop = true;
  for (std::thread &T : FThreads)
    T.join();
  FThreads.clear();
}

void TLoadClients::RunClient(size_t First) {
  // Each thread sets its own mask, so the clients stay on FCpus whatever CPUs the creating thread
  // had.
  if (FPinned)
    pthread_setaffinity_np(pthread_self(), sizeof(FCpus), &FCpus);
  CURL *Curl = curl_easy_init();
  // Without a type of its own, libcurl would send the body as a form.
  curl_slist *Headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  std::string Tail;
  curl_easy_setopt(Curl, CURLOPT_URL, FUrl.c_str());
  // An empty proxy makes libcurl ignore any proxy set in the environment and connect straight to
  // the service.
  curl_easy_setopt(Curl, CURLOPT_PROXY, "");
  curl_easy_setopt(Curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
  curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(Curl, CURLOPT_USERPWD, FCredentials.c_str());
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &KeepTail);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Tail);
  // This client's share, handed in when it ends.
  std::vector<double> Latencies;
  std::map<std::string, int64_t> PerCommand;
  int64_t Failures = 0, Connects = 0;
  std::string FirstFailure;
  for (size_t Step = First; !FStop; ++Step) {
    const TLoadRequest &Request = FCycle[Step % FCycle.size()];
    // libcurl keeps this pointer rather than a copy; the body lives in FCycle for the object's
    // life, and the explicit size spares a strlen.
    curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Request.Body.data());
    curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(Request.Body.size()));
    // Cleared per request, so a failed exchange is never judged by the previous reply's tail.
    Tail.clear();
    const auto Begin = TClock::now();
    const CURLcode Result = curl_easy_perform(Curl);
    const double Ms = std::chrono::duration<double, std::milli>(TClock::now() - Begin).count();
    long Status = 0, Opened = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    // New connections made by this transfer; 0 while the kept connection is reused, so Connects
    // counts reconnects.
    curl_easy_getinfo(Curl, CURLINFO_NUM_CONNECTS, &Opened);
    Connects += Opened;
    if (Result != CURLE_OK || Status != 200 || Tail.find(GoodStatus) == std::string::npos) {
      if (Failures++ == 0)
        FirstFailure = Request.Name + ": " +
                       (Result != CURLE_OK ? curl_easy_strerror(Result)
                                           : "HTTP " + std::to_string(Status) + " " + Tail);
      continue;
    }
    ++FReplies;
    // Checked when the reply has arrived, so an exchange begun before BeginMeasuring but finished
    // inside the window is counted.
    if (FMeasuring) {
      Latencies.push_back(Ms);
      ++PerCommand[Request.Name];
    }
  }
  curl_easy_cleanup(Curl);
  curl_slist_free_all(Headers);

  std::lock_guard<std::mutex> Guard(FLock);
  FLatenciesMs.insert(FLatenciesMs.end(), Latencies.begin(), Latencies.end());
  for (const auto &[Name, N] : PerCommand)
    FTotal.PerCommand[Name] += N;
  // FirstFailure comes from the first thread to hand in a failure, which need not be the earliest
  // failure in time.
  if (FTotal.Failures == 0 && Failures > 0)
    FTotal.FirstFailure = FirstFailure;
  FTotal.Failures += Failures;
  FTotal.Connects += Connects;
}

TCommandLoadFigures TLoadClients::Figures() const {
  TCommandLoadFigures Result = FTotal;
  std::vector<double> Sorted = FLatenciesMs;
  std::sort(Sorted.begin(), Sorted.end());
  Result.Requests = static_cast<int64_t>(Sorted.size());
  // Stays 0 when BeginMeasuring was never called, as both time points keep their default value.
  Result.Seconds = std::chrono::duration<double>(FMeasureEnd - FMeasureStart).count();
  Result.P50Ms = Percentile(Sorted, 0.5);
  Result.P99Ms = Percentile(Sorted, 0.99);
  Result.MaxMs = Sorted.empty() ? 0 : Sorted.back();
  return Result;
}

bool SplitCpus(cpu_set_t &Service, cpu_set_t &Clients) {
  cpu_set_t Allowed;
  CPU_ZERO(&Service);
  CPU_ZERO(&Clients);
  if (sched_getaffinity(0, sizeof(Allowed), &Allowed) != 0 || CPU_COUNT(&Allowed) < 2)
    return false;
  // With allowed CPUs {0,1,2,3,5}, Half is 2: the service gets {0,1} and the clients {2,3,5}.
  const int Half = CPU_COUNT(&Allowed) / 2;
  int Seen = 0;
  for (int Cpu = 0; Cpu < CPU_SETSIZE; ++Cpu)
    if (CPU_ISSET(Cpu, &Allowed))
      CPU_SET(Cpu, Seen++ < Half ? &Service : &Clients);
  return true;
}

std::string CpuListText(const cpu_set_t &Cpus) {
  std::string Text;
  for (int Cpu = 0; Cpu < CPU_SETSIZE; ++Cpu) {
    if (!CPU_ISSET(Cpu, &Cpus))
      continue;
    // Extends over consecutive set CPUs, so {0,1,2,5,7,8} prints as "0-2,5,7-8".
    int Last = Cpu;
    while (Last + 1 < CPU_SETSIZE && CPU_ISSET(Last + 1, &Cpus))
      ++Last;
    Text += (Text.empty() ? "" : ",") + std::to_string(Cpu);
    if (Last > Cpu)
      Text += "-" + std::to_string(Last);
    Cpu = Last;
  }
  return Text;
}

void PinProcess(pid_t Pid, const cpu_set_t &Cpus) {
  // Twice: a thread started while the first pass ran may have taken the
  // old mask from a thread not yet pinned.
  for (int Pass = 0; Pass < 2; ++Pass) {
    std::error_code Ignored; // a thread that has ended meanwhile
    // Each entry of /proc/<pid>/task is a thread id, and sched_setaffinity on that id pins just
    // that thread.
    for (const auto &Task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Ignored))
      sched_setaffinity(static_cast<pid_t>(std::stol(Task.path().filename().string())),
                        sizeof(Cpus), &Cpus);
  }
}
