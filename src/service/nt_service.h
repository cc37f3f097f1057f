// The service frame of QuorlinService: a foreground supervisor that systemd (or a user at
// a terminal) runs. It keeps the shape of a classic service class: switches to install,
// remove and describe the service, a status that moves from stopped through start-pending
// and running to stop-pending, a running flag, and a control handler that turns stop
// requests and user-defined control codes into calls of the virtual operations.
//
// On Linux the control requests arrive as signals: SIGTERM and SIGINT are the stop
// request, SIGUSR1 the user-defined control code 128. The signal handler only records
// the request (atomic flags and one byte into a pipe, both async-signal-safe); the
// requests are handled on the service's own thread, inside WaitForControl, so that every
// operation they start (file writes, the log) runs outside signal context.
//
// Events go to syslog (facility daemon, the service name as identity); traces go to
// standard error, one line each, at most 1,024 bytes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// The states the status moves through (the numbers of the classic service states).
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Control codes; 128 and above are user-defined.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;
constexpr uint32_t kServiceControlUserFirst = 128;

enum class ServiceEventType { kError, kInformation };

// The event ids the service reports.
constexpr int kEventInstalled = 100;
constexpr int kEventRemoved = 101;
constexpr int kEventRemoveFailed = 102;
constexpr int kEventHandlerFailed = 103;
constexpr int kEventInitFailed = 104;
constexpr int kEventRunning = 105;
constexpr int kEventBadControl = 106;
constexpr int kEventStopped = 108;

// The longest trace line, its line end included.
constexpr size_t kMaxTraceLineBytes = 1024;

struct ServiceStatus {
  ServiceState currentState = ServiceState::kStopped;
  uint32_t controlsAccepted = kServiceControlStop;
  uint32_t exitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

class CNTService {
 public:
  explicit CNTService(const char* serviceName);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // 1 when the second argument was a switch (-v, -i, -u, any letter case) that has been
  // handled and the process should end; 0 when the process should run the service.
  int ProcessServiceSwitches(int argc, char** argv);

  // Installation as a systemd unit (see systemd_unit.h for the folder and the account).
  bool ServiceIsRegistered();
  bool RegisterWithServiceManager();
  bool RemoveFromServiceManager();

  // Runs the service in the foreground until it has stopped; true when it could start.
  bool RunServiceDispatcher();
  void ServiceMain(int argc, char** argv);
  void Handler(uint32_t controlCode);
  bool Initialize();
  void SetStatus(ServiceState state);

  virtual void ReportServiceEvent(ServiceEventType type, int eventId, const char* s1 = nullptr,
                                  const char* s2 = nullptr, const char* s3 = nullptr);
  void TraceServiceMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

  virtual void Run();
  virtual bool OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual bool OnUserControl(uint32_t controlCode);

  const std::string& ServiceName() const { return serviceName_; }
  const ServiceStatus& Status() const { return status_; }
  bool IsRunning() const { return running_.load(); }
  // What the process ends with: 0 after a clean run, otherwise the failure's code.
  int ExitCode() const { return static_cast<int>(status_.exitCode); }
  const char* ProgramPath() const { return programPath_; }

  // The service's own executable, absolute ("" when it cannot be told).
  std::string ServiceExecutablePath() const;

 protected:
  // Waits until the time has passed or a control request or the end of a child process
  // wakes the service; handles the pending control requests (through Handler) before it
  // returns. A service's Run calls it in place of sleeping.
  void WaitForControl(int milliseconds);
  // Waits like WaitForControl but leaves the requests pending: for waits inside a
  // handled request (OnStop waiting for a child), which must not start another.
  void WaitForWakeUp(int milliseconds);
  // Handles the control requests that signals have recorded since the last call; true
  // when there was one.
  bool DispatchPendingControls();

  std::string serviceName_;
  int majorVersion_ = 1;
  int minorVersion_ = 0;
  // The read end of the pipe the signal handler writes to, while controls are received;
  // -1 otherwise. It stands where a status handle would.
  long statusHandle_ = -1;
  ServiceStatus status_;
  std::atomic<bool> running_{false};
  const char* programPath_ = nullptr;

 private:
  bool InstallControlHandler();
  void RemoveControlHandler();
  void FormatAndWriteTrace(const char* format, va_list args);

  bool eventSourceOpen_ = false;
  // Why the last install or removal failed: an error number and, for an install, a text.
  int lastError_ = 0;
  std::string lastErrorMessage_;
};

// The service object of the process (one at a time), or null.
CNTService* CurrentService();
