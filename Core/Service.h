#pragma once
// TTrvService: the service class. Its start event reads the configuration
// file and creates the main object; its stop and shutdown events free it.
// Failures of either are written to the system log (identifier "TrvService",
// level error), which stands for the service event log.
//
// RunService is the platform's service framework: systemd starts the
// program without a switch and in the foreground; SIGTERM (which systemd
// also sends at shutdown) and SIGINT are the stop event.

#include <functional>
#include <memory>
#include <string>

// Owner of the object that the start event creates and the stop event frees:
// the main object in the program, a stand-in in tests. The deleter comes
// with the object, so this module needs the main object by name only, and a
// test program links without the whole service.
using TMainObject = std::unique_ptr<void, void (*)(void *)>;

template <class T> TMainObject MakeMainObject() {
  return TMainObject(new T(), [](void *Object) { delete static_cast<T *>(Object); });
}

// Writes one error event; the text is complete (message and details).
using TEventLogWriter = std::function<void(const std::string &Text)>;

// The event-log writer of the service: syslog, identifier "TrvService",
// level error.
void WriteServiceEventLog(const std::string &Text);
// WriteServiceEventLog, and the same line on the standard error, where a
// foreground run shows it. Any thread.
void ReportServiceError(const std::string &Text);

// One instance per process. The events run one at a time on the thread that
// runs the service (RunService's thread); nothing else touches the object.
class TTrvService {
public:
  using TMainFactory = std::function<TMainObject()>;

  // Factory creates the main object (MakeMainObject<TMainClass> in the
  // program); EventLog receives the error events.
  explicit TTrvService(TMainFactory Factory, TEventLogWriter EventLog = WriteServiceEventLog);
  // Frees the main object if a stop event never came.
  ~TTrvService();
  TTrvService(const TTrvService &) = delete;
  TTrvService &operator=(const TTrvService &) = delete;

  // The service name, also the system log's identifier: the class name
  // without its leading "T".
  static const char *ServiceName() { return "TrvService"; }

  // Reads the parameters, then creates the main object into FMain. On any
  // error: writes "Unexpected startup error occurred. Error message: "
  // followed by the error's message and " (data folder: <folder>)", the
  // database's folder that this start chose, to the event log and clears
  // Started; FMain stays empty.
  void ServiceStart(bool &Started);
  // Frees FMain and clears it; nothing to do when it is empty. An error
  // while freeing is written as "Unexpected shutdown error occurred. Error
  // message: ..."; Stopped keeps its value (true) either way.
  void ServiceStop(bool &Stopped);
  // The computer shuts down: the same steps as ServiceStop.
  void ServiceShutdown(bool &Stopped);

  // True while the main object exists.
  bool HasMain() const { return FMain != nullptr; }

private:
  // Loads the configuration file ($TRV_CONFIG or the system-wide one) into
  // ServiceConfig, whose LocalOnly the HTTP server reads when it is
  // created. A malformed file (a LocalOnly that is not an integer among
  // others) raises, which fails the start.
  void ReadParameters();
  void LogError(const char *Text, const std::string &Message);

  TMainFactory FFactory;
  TEventLogWriter FEventLog;
  TMainObject FMain{nullptr, nullptr};
};

// Runs the service in the foreground until SIGTERM or SIGINT. Bounds the
// process's malloc arenas to two and blocks both signals for every thread of
// the process, so it must be called before any thread starts; then runs the start event, tells systemd the service is up,
// waits for a stop signal and runs the stop event. Error events are also
// printed on stderr. Returns the process's exit code: 0 after a stop, 1 when
// the start failed.
int RunService(TTrvService::TMainFactory Factory);
