#include "Core/Service.h"

#include "Core/HttpServer.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "Common/SysUtils.h"
#include "Core/ServiceConfig.h"
#include "Core/SystemdControl.h"

namespace {

// The malloc arenas of the service process (RunService).
const int ServiceMallocArenas = 2;

} // namespace

void WriteServiceEventLog(const std::string &Text) {
  static std::once_flag Opened;
  std::call_once(Opened, [] { openlog(TTrvService::ServiceName(), LOG_PID, LOG_DAEMON); });
  syslog(LOG_ERR, "%s", Text.c_str());
}

void ReportServiceError(const std::string &Text) {
  WriteServiceEventLog(Text);
  fprintf(stderr, "%s\n", Text.c_str());
}

TTrvService::TTrvService(TMainFactory Factory, TEventLogWriter EventLog)
    : FFactory(std::move(Factory)), FEventLog(std::move(EventLog)) {}

TTrvService::~TTrvService() {
  bool Stopped = true;
  ServiceStop(Stopped);
}

void TTrvService::LogError(const char *Text, const std::string &Message) {
  FEventLog(Text + Message);
}

void TTrvService::ReadParameters() {
  ServiceConfig = LoadServiceConfig(ServiceConfigPath());
  LocalOnly = ServiceConfig.LocalOnly;
}

void TTrvService::ServiceStart(bool &Started) {
  static const char Text[] = "Unexpected startup error occurred. Error message: ";
  std::string Message;
  try {
    ReadParameters();
    FMain = FFactory();
    return;
  } catch (const std::exception &E) {
    Message = E.what();
  } catch (...) {
    Message = "unknown error";
  }
  // The folder is chosen at run time (a user who may not write to the
  // system's folder gets one of its own), so every start-up error says
  // which one this start used.
  LogError(Text, Message + " (data folder: " + ServiceDataFolder() + ")");
  Started = false;
}

void TTrvService::ServiceStop(bool & /*Stopped*/) {
  static const char Text[] = "Unexpected shutdown error occurred. Error message: ";
  if (!FMain)
    return;
  // FMain is cleared before the object goes, so that an error while freeing
  // it still leaves nothing behind for a second stop.
  void (*Free)(void *) = FMain.get_deleter();
  void *Main = FMain.release();
  try {
    Free(Main);
  } catch (const std::exception &E) {
    LogError(Text, E.what());
  } catch (...) {
    LogError(Text, "unknown error");
  }
}

void TTrvService::ServiceShutdown(bool &Stopped) { ServiceStop(Stopped); }

int RunService(TTrvService::TMainFactory Factory) {
  // Each connection of a console runs on a thread of its own, and glibc
  // would give up to eight per core of them a malloc arena of their own,
  // which keeps its memory after the thread has gone (some 15 MB after a
  // burst of 50 consoles). Two arenas serve 50 consoles as fast, and what a
  // closed connection leaves in them goes back to the system (HttpServer).
  mallopt(M_ARENA_MAX, ServiceMallocArenas);
  sigset_t StopSignals;
  sigemptyset(&StopSignals);
  sigaddset(&StopSignals, SIGTERM);
  sigaddset(&StopSignals, SIGINT);
  // Threads inherit the mask, so the signals reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);

  TTrvService Service(std::move(Factory), ReportServiceError);
  bool Started = true;
  Service.ServiceStart(Started);
  if (!Started)
    return 1;
  NotifyServiceReady();

  int Signal = 0;
  while (sigwait(&StopSignals, &Signal) != 0) {
  }
  bool Stopped = true;
  Service.ServiceStop(Stopped);
  return 0;
}
