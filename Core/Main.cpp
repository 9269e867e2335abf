/*
 * Brings the service up in the constructor and takes it down in Shutdown, in the reverse order;
 * RunStep lets every shut-down step run after one raises, and only the first error is rethrown.
 * TimerTick and NextBusyTick read Settings, SpeedTest and Logger, so FreeServers drops the timer
 * before FreeCore frees those globals.
 */
#include "Core/Main.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "Common/SysUtils.h"
#include "Core/Alerts.h"
#include "Core/DB.h"
#include "Core/Email.h"
#include "Core/Logger.h"
#include "Core/Settings.h"
#include "Core/Speed.h"
#include "Core/Uptime.h"

namespace {

const char ProductName[] = "Tarvole";

// Runs one shut-down step; keeps the first error and goes on.
template <class TStep> void RunStep(std::exception_ptr &FirstError, TStep Step) {
  // The first exception is kept and later ones are dropped, so a failing step never stops the
  // next.
  try {
    Step();
  } catch (...) {
    if (!FirstError)
      FirstError = std::current_exception();
  }
}

} // namespace

bool SpeedTestDue(int32_t TickCount, int32_t IntervalMinutes) {
  // With IntervalMinutes 5 the period is 300 ticks: counts 0, 300 and 600 are due, and 450 is not.
  return TickCount % (IntervalMinutes * 60) == 0;
}

TMainClass::TMainClass() {
  try {
    CreateDatabase();
    CreateCore();
    CreateServers();
  } catch (...) {
    // Shutdown checks what exists, so it copes with a half-built service; its own errors are
    // swallowed so that the rethrow below raises the start-up error.
    try {
      Shutdown();
    } catch (...) {
      // The start-up error is the one to report.
    }
    throw;
  }
  TLogger::InfoFmt("%s has started", ProductName);
}

TMainClass::~TMainClass() noexcept(false) { Shutdown(); }

void TMainClass::CreateDatabase() { Database = TDatabase::Create(); }

void TMainClass::CreateCore() {
  Logger = std::make_unique<TLogger>();
  if (!Database->ModeNote().empty())
    TLogger::Warning(Database->ModeNote());
  if (const std::string &Note = Database->ExposureNote(); !Note.empty()) {
    TLogger::Warning(Note);
    fprintf(stderr, "%s\n", Note.c_str());
  }
  Settings = std::make_unique<TSettings>();
  Settings->LoadCommonParams();
  Settings->ApplyCommonParams();
  MailDispatcher = NewThread<TMailDispatcher>();
  AlertList().Load();
}

void TMainClass::CreateServers() {
  FHttpServer = std::make_unique<THttpCommandServer>();
  FTimer = NewThread<TTimer>([this](TTimer &Sender, int32_t Tick) { TimerTick(Sender, Tick); },
                             [this](int32_t From) { return NextBusyTick(From); });
  // The server may answer a last request after the timer has gone.
  FHttpServer->SetTickSource(
      [Start = FTimer->StartMoment()] { return TTimer::TickCountSince(Start); });
  // POST for the commands, GET for the metrics page; both with credentials.
  FHttpServer->SetAllowedMethods(hmPost | hmGet);
  FHttpServer->SetAuthMethods(hmPost | hmGet);
  FHttpServer->Start();
}

void TMainClass::Shutdown() {
  // Queued before Logger is freed, so the logger's last flush in its destructor stores it; while
  // no logger exists, the message is dropped.
  TLogger::InfoFmt("%s has stopped", ProductName);
  std::exception_ptr FirstError;
  RunStep(FirstError, [this] { FreeServers(); });
  RunStep(FirstError, [this] { FreeCore(); });
  RunStep(FirstError, [this] { FreeDatabase(); });
  if (FirstError)
    std::rethrow_exception(FirstError);
}

void TMainClass::FreeServers() {
  FTimer.reset();
  FHttpServer.reset();
}

void TMainClass::FreeCore() {
  std::exception_ptr FirstError;
  RunStep(FirstError, [] { FreeAndNil(MailDispatcher); });
  RunStep(FirstError, [] { FreeAndNil(SpeedTest); });
  RunStep(FirstError, [] { FreeAndNil(UptimeMonitor); });
  // Freed after the mail dispatcher, speed test and uptime monitor, so anything they queue while
  // stopping is still flushed.
  RunStep(FirstError, [] { FreeAndNil(Logger); });
  RunStep(FirstError, [] {
    if (Settings)
      Assert(Settings->LockCount() == 0, "Core.Settings", 62);
    FreeAndNil(Settings);
  });
  if (FirstError)
    std::rethrow_exception(FirstError);
}

void TMainClass::FreeDatabase() { FreeAndNil(Database); }

int32_t TMainClass::NextBusyTick(int32_t From) {
  // Waiting entries make From itself the busy tick.
  if (Logger->Pending())
    return From;
  TLockGuard<TSettings> Guard(*Settings);
  if (!SpeedTest)
    return TTimer::NoTick;
  // The sum is done in 64 bits, with the interval clamped to 1 minute. From 100 with interval 5
  // gives Period 300 and Due (100 + 299) / 300 * 300 = 300, and From 300 gives 300 itself; a Due
  // beyond the 32-bit range means no tick.
  const int64_t Period = static_cast<int64_t>(std::max<int32_t>(Settings->SpeedInterval(), 1)) * 60;
  const int64_t Due = (static_cast<int64_t>(From) + Period - 1) / Period * Period;
  return Due > std::numeric_limits<int32_t>::max() ? TTimer::NoTick : static_cast<int32_t>(Due);
}

void TMainClass::TimerTick(TTimer & /*Sender*/, int32_t Tick) {
  {
    TLockGuard<TSettings> Guard(*Settings);
    const int32_t Interval = Settings->SpeedInterval();
    // The settings keep the interval at 1 minute or more.
    Assert(Interval >= 1, "Core.Main", 150);
    // The settings lock is held while the speed test runs and is released before the flush.
    if (SpeedTest && SpeedTestDue(Tick, Interval))
      SpeedTest->Run();
  }
  Logger->Flush();
}
