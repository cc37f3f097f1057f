/*
 * Runs a service as an ordinary foreground process, turns signals into service control codes, and
 * installs or removes the systemd unit through command-line switches. ServiceMain sets up the
 * signal handlers, calls Initialize and then Run, and restores the old handlers at the end. A
 * signal is just recorded in file-wide atomics and announced by a byte in a pipe. The loop in Run
 * has to call WaitForControl, which empties the pipe and passes recorded requests to Handler and
 * from there to the On... hooks. The atomics and the saved signal actions belong to the process,
 * so one object at a time can run as the service.
 */
#include "service/nt_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/service_files.h"
#include "service/systemd_unit.h"

namespace {

CNTService* currentService = nullptr;

// What the signal handler records. Lock-free atomics, so that the handler may touch them.
std::atomic<bool> stopRequested{false};
// Counted rather than flagged, so that several signals caught before the next dispatch get one
// Handler call apiece.
std::atomic<int> userControlsRequested{0};
// Write end of the wake-up pipe; -1 while there is none, which makes the signal handler skip the
// write.
std::atomic<int> wakeWriteFd{-1};

// savedActions is indexed in step with this array, so both loops that restore actions depend on
// its order.
const int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGCHLD};
constexpr size_t kControlSignalCount = sizeof(kControlSignals) / sizeof(kControlSignals[0]);
struct sigaction savedActions[kControlSignalCount];

// May interrupt the service at any instruction, so it keeps to lock-free atomics and write(),
// which is async-signal-safe. Tracing, allocating or calling a hook from here could deadlock; that
// work waits for DispatchPendingControls.
extern "C" void ServiceSignalHandler(int signalNumber) {
  int savedErrno = errno;
  if (signalNumber == SIGTERM || signalNumber == SIGINT)
    stopRequested.store(true);
  else if (signalNumber == SIGUSR1)
    userControlsRequested.fetch_add(1);
  // SIGCHLD only wakes the service, which then looks at its children.
  int fd = wakeWriteFd.load();
  if (fd >= 0) {
    char byte = 0;
    ssize_t ignored = write(fd, &byte, 1);  // a full pipe already holds a wake-up
    (void)ignored;
  }
  // The interrupted code may be between a failed call and its look at errno, which the write above
  // could have changed.
  errno = savedErrno;
}

const char* EventText(int eventId) {
  switch (eventId) {
    case kEventInstalled: return "The service was installed";
    case kEventRemoved: return "The service was removed";
    case kEventRemoveFailed: return "The service could not be removed";
    case kEventHandlerFailed: return "The service could not set up its control handler";
    case kEventInitFailed: return "The service failed to initialise";
    case kEventRunning: return "The service is running";
    case kEventBadControl: return "The service received a control request it does not handle";
    case kEventStopped: return "The service handled a stop request";
    default: return "Service event";
  }
}

}  // namespace

CNTService* CurrentService() { return currentService; }

CNTService::CNTService(const char* serviceName) {
  serviceName_ = serviceName != nullptr ? serviceName : "";
  // Cut before anything uses it, so the unit's file name, the syslog identity and the trace prefix
  // agree: a name of 70 bytes is known everywhere by its first 63.
  if (serviceName_.size() > 63) serviceName_.resize(63);
  currentService = this;
}

CNTService::~CNTService() {
  TraceServiceMessage("CNTService::~CNTService()");
  // Has to happen before serviceName_ is destroyed, since syslog still holds a pointer into it.
  if (eventSourceOpen_) closelog();
  // A later object may have taken the place over; its registration is left alone.
  if (currentService == this) currentService = nullptr;
}

std::string CNTService::ServiceExecutablePath() const {
  std::string path = ReadOwnExecutablePath();
  if (!path.empty()) return path;
  // Without /proc, the path the program was started by, when it names a folder.
  if (programPath_ == nullptr || strchr(programPath_, '/') == nullptr) return std::string();
  if (programPath_[0] == '/') return programPath_;
  // With a null buffer glibc allocates the result, hence the free below. The relative path is
  // joined to the working folder of this moment, so a chdir since the start would give a different
  // answer.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string absolute = JoinServicePath(cwd, programPath_);
  free(cwd);
  return absolute;
}

// Returns 1 when argv[1] was a known switch, even if the action failed, and 0 when the caller
// should carry on. Failure shows in status_.exitCode instead. It also keeps the argv[0] pointer
// for ServiceExecutablePath, so argv must outlive the object's use of it.
int CNTService::ProcessServiceSwitches(int argc, char** argv) {
  programPath_ = argc > 0 ? argv[0] : nullptr;
  if (argc < 2) return 0;
  const char* name = serviceName_.c_str();
  const char* sw = argv[1];
  if (strcasecmp(sw, "-v") == 0) {
    printf("%s Version %d.%d\n", name, majorVersion_, minorVersion_);
    printf("The service is %s installed\n", ServiceIsRegistered() ? "currently" : "not");
  } else if (strcasecmp(sw, "-i") == 0) {
    if (ServiceIsRegistered()) {
      printf("%s is already installed\n", name);
    } else if (!UnitFolderIsOverridden() && geteuid() != 0) {
      // Only root writes the system's unit folder: show what to do instead.
      std::string user, message, text;
      std::string executable = ServiceExecutablePath();
      // The order matters: the unit text needs the user that the first call chooses, and the short
      // circuit leaves the message of whichever step failed.
      if (!ChooseServiceUser(user, message) ||
          !BuildUnitText(serviceName_, executable, FolderOfPath(executable), user, text, message)) {
        printf("%s failed to install. Error %d\n%s\n", name, EINVAL, message.c_str());
      } else {
        printf("Installing %s needs root. As root, save this text as %s:\n\n%s\nthen run:\n"
               "  systemctl daemon-reload\n  systemctl enable --now %s\n",
               name, UnitFilePath(serviceName_).c_str(), text.c_str(), UnitFileName(serviceName_).c_str());
      }
      // Set even when the instructions were printed, because nothing has been installed yet and a
      // calling script must be able to tell.
      status_.exitCode = 1;
    } else if (RegisterWithServiceManager()) {
      printf("%s installed\n", name);
      if (!UnitFolderIsOverridden())
        printf("Start it with: systemctl daemon-reload && systemctl enable --now %s\n",
               UnitFileName(serviceName_).c_str());
    } else {
      printf("%s failed to install. Error %d\n", name, lastError_);
      if (!lastErrorMessage_.empty()) printf("%s\n", lastErrorMessage_.c_str());
      status_.exitCode = 1;
    }
  } else if (strcasecmp(sw, "-u") == 0) {
    if (!ServiceIsRegistered()) {
      printf("%s is not installed\n", name);
    } else if (RemoveFromServiceManager()) {
      printf("%s removed. (You must delete the file (%s) yourself.)\n", name, ServiceExecutablePath().c_str());
      if (!UnitFolderIsOverridden()) printf("Run \"systemctl daemon-reload\" so that systemd forgets it.\n");
    } else {
      printf("Could not remove %s. Error %d\n%s\n", name, lastError_, ErrorText(lastError_).c_str());
      status_.exitCode = 1;
    }
  } else {
    return 0;
  }
  fflush(stdout);
  return 1;
}

bool CNTService::ServiceIsRegistered() {
  struct stat st;
  // lstat does not follow links, so a unit file that is a dangling link still counts as
  // registered. A failure for another reason, such as a folder that may not be searched, reads as
  // not registered.
  return lstat(UnitFilePath(serviceName_).c_str(), &st) == 0;
}

bool CNTService::RegisterWithServiceManager() {
  lastError_ = 0;
  lastErrorMessage_.clear();
  std::string executable = ServiceExecutablePath();
  std::string user, text;
  if (!ChooseServiceUser(user, lastErrorMessage_) ||
      !BuildUnitText(serviceName_, executable, FolderOfPath(executable), user, text, lastErrorMessage_)) {
    // One code stands for a failure in either step; lastErrorMessage_ carries the detail.
    lastError_ = EINVAL;
    return false;
  }
  std::string path = UnitFilePath(serviceName_);
  if (!WriteFileReplacing(path, text, 0644)) {
    // Taken before the message is built, as the string work could change errno.
    lastError_ = errno;
    lastErrorMessage_ = "cannot write " + path + ": " + ErrorText(lastError_);
    return false;
  }
  ReportServiceEvent(ServiceEventType::kInformation, kEventInstalled, serviceName_.c_str());
  return true;
}

bool CNTService::RemoveFromServiceManager() {
  lastError_ = 0;
  std::string path = UnitFilePath(serviceName_);
  if (unlink(path.c_str()) != 0) {
    // Saved before the event is reported, since syslog may overwrite errno and the caller prints
    // lastError_.
    lastError_ = errno;
    ReportServiceEvent(ServiceEventType::kError, kEventRemoveFailed, serviceName_.c_str());
    return false;
  }
  // The link "systemctl enable" made would otherwise point at nothing.
  std::string link = UnitEnableLinkPath(serviceName_);
  struct stat st;
  // Removes a symbolic link but leaves a regular file of that name in place. The result is ignored
  // because the unit itself is already gone.
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  ReportServiceEvent(ServiceEventType::kInformation, kEventRemoved, serviceName_.c_str());
  return true;
}

// Blocks until the service has ended. The result is true even after a failed start, so the outcome
// has to be read from status_.exitCode.
bool CNTService::RunServiceDispatcher() {
  TraceServiceMessage("Running the service in the foreground");
  ServiceMain(0, nullptr);
  TraceServiceMessage("Returned from the service");
  return true;
}

void CNTService::ServiceMain(int argc, char** argv) {
  TraceServiceMessage("Entering CNTService::ServiceMain()");
  status_.currentState = ServiceState::kStartPending;
  // Comes before Initialize so that a stop signal during OnInit is recorded rather than ending the
  // process; it is acted on at the first WaitForControl in Run.
  if (!InstallControlHandler()) {
    int error = errno;
    status_.exitCode = error != 0 ? static_cast<uint32_t>(error) : 1;
    ReportServiceEvent(ServiceEventType::kError, kEventHandlerFailed);
    return;
  }
  if (Initialize()) {
    // Must precede Run, whose loop ends as soon as running_ is false.
    running_.store(true);
    status_.exitCode = 0;
    status_.checkPoint = 0;
    status_.waitHint = 0;
    Run();
  }
  // Also reached when Initialize failed: Run is skipped, the exit code it set is kept, and the
  // signal actions are still restored.
  SetStatus(ServiceState::kStopped);
  RemoveControlHandler();
  TraceServiceMessage("Leaving CNTService::ServiceMain()");
}

bool CNTService::Initialize() {
  TraceServiceMessage("Entering CNTService::Initialize()");
  SetStatus(ServiceState::kStartPending);
  // Cleared so that a value left by some earlier call is not reported as the reason OnInit failed.
  errno = 0;
  bool ok = OnInit();
  int error = errno;
  status_.checkPoint = 0;
  status_.waitHint = 0;
  if (!ok) {
    // A failure always leaves a failing exit code, whatever errno said.
    status_.exitCode = error != 0 ? static_cast<uint32_t>(error) : 1;
    ReportServiceEvent(ServiceEventType::kError, kEventInitFailed);
    SetStatus(ServiceState::kStopped);
    return false;
  }
  // A clean start is a clean exit code, so that systemd's Restart=on-failure does not
  // mistake a normal stop for a failure.
  status_.exitCode = 0;
  ReportServiceEvent(ServiceEventType::kInformation, kEventRunning);
  SetStatus(ServiceState::kRunning);
  TraceServiceMessage("Leaving CNTService::Initialize()");
  return true;
}

void CNTService::SetStatus(ServiceState state) {
  TraceServiceMessage("CNTService::SetStatus(%ld, %lu)", statusHandle_, static_cast<unsigned long>(state));
  status_.currentState = state;
}

// Called from DispatchPendingControls in the service's own flow, not from the signal handler, so
// hooks may block, allocate and log.
void CNTService::Handler(uint32_t controlCode) {
  TraceServiceMessage("CNTService::Handler(%lu)", static_cast<unsigned long>(controlCode));
  switch (controlCode) {
    case kServiceControlStop:
      SetStatus(ServiceState::kStopPending);
      // Runs while running_ is still true and the state is stop pending. An override may therefore
      // take its time, as CMyService does while waiting for its program; Run's loop ends after it
      // returns.
      OnStop();
      running_.store(false);
      ReportServiceEvent(ServiceEventType::kInformation, kEventStopped);
      break;
    case kServiceControlPause: OnPause(); break;
    case kServiceControlContinue: OnContinue(); break;
    case kServiceControlInterrogate: OnInterrogate(); break;
    case kServiceControlShutdown: OnShutdown(); break;
    default:
      // Codes from kServiceControlUserFirst upwards belong to the derived class, and a false
      // result means it does not know the code. SIGUSR1 arrives here as exactly
      // kServiceControlUserFirst.
      if (controlCode >= kServiceControlUserFirst) {
        if (!OnUserControl(controlCode)) ReportServiceEvent(ServiceEventType::kError, kEventBadControl);
      } else {
        ReportServiceEvent(ServiceEventType::kError, kEventBadControl);
      }
      break;
  }
  TraceServiceMessage("Updating status (%ld, %lu)", statusHandle_,
                      static_cast<unsigned long>(status_.currentState));
}

void CNTService::ReportServiceEvent(ServiceEventType type, int eventId, const char* s1, const char* s2,
                                    const char* s3) {
  if (!eventSourceOpen_) {
    // syslog keeps the identity pointer; the name lives as long as the object.
    openlog(serviceName_.c_str(), LOG_PID, LOG_DAEMON);
    eventSourceOpen_ = true;
  }
  std::string text = "Event " + std::to_string(eventId) + ": " + EventText(eventId);
  // Null arguments are skipped; the rest follow in brackets, as in "The service was installed
  // (ServiceName)".
  for (const char* s : {s1, s2, s3})
    if (s != nullptr) text += std::string(" (") + s + ")";
  // Passed through "%s" so that a percent sign in a name or argument is not read as a format.
  syslog(type == ServiceEventType::kError ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

// The write behind this can change errno, so a caller that needs the value must save it or pass it
// as an argument.
void CNTService::TraceServiceMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWriteTrace(format, args);
  va_end(args);
}

void CNTService::FormatAndWriteTrace(const char* format, va_list args) {
  // kMaxTraceLineBytes counts the line end; the buffer holds one more byte for the NUL
  // that the formatting functions write.
  char line[kMaxTraceLineBytes + 1];
  const size_t textRoom = kMaxTraceLineBytes - 1;
  int n = snprintf(line, textRoom + 1, "[%s](%lu): ", serviceName_.c_str(), static_cast<unsigned long>(gettid()));
  // snprintf returns the length the text would have had, so it is clamped to what fits. If the
  // limit were 100, textRoom would be 99: a prefix of 30 leaves 69 bytes, a message of 200 is cut
  // to 69, and the line end becomes byte 100.
  size_t length = n < 0 ? 0 : (static_cast<size_t>(n) > textRoom ? textRoom : static_cast<size_t>(n));
  if (length < textRoom) {
    n = vsnprintf(line + length, textRoom - length + 1, format, args);
    if (n > 0) length += static_cast<size_t>(n) > textRoom - length ? textRoom - length : static_cast<size_t>(n);
  }
  // Overwrites the terminating NUL; from here on the line is known by its length alone.
  line[length++] = '\n';
  size_t written = 0;
  // write may take part of the line, so the loop goes on from where it stopped. Errors other than
  // an interruption drop the rest, as there is nowhere left to report them.
  while (written < length) {
    ssize_t w = write(STDERR_FILENO, line + written, length - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<size_t>(w);
  }
}

// Default loop. An override must likewise keep calling WaitForControl while the service runs, or
// recorded signals stay undelivered. The 5000 ms is an upper limit, since a signal ends the wait
// early.
void CNTService::Run() {
  TraceServiceMessage("Entering CNTService::Run()");
  while (running_.load()) {
    TraceServiceMessage("Sleeping...");
    WaitForControl(5000);
  }
  TraceServiceMessage("Leaving CNTService::Run()");
}

bool CNTService::OnInit() {
  TraceServiceMessage("CNTService::OnInit()");
  return true;
}

void CNTService::OnStop() { TraceServiceMessage("CNTService::OnStop()"); }
void CNTService::OnInterrogate() { TraceServiceMessage("CNTService::OnInterrogate()"); }
void CNTService::OnPause() { TraceServiceMessage("CNTService::OnPause()"); }
void CNTService::OnContinue() { TraceServiceMessage("CNTService::OnContinue()"); }
void CNTService::OnShutdown() { TraceServiceMessage("CNTService::OnShutdown()"); }

bool CNTService::OnUserControl(uint32_t controlCode) {
  TraceServiceMessage("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(controlCode));
  return false;
}

bool CNTService::InstallControlHandler() {
  int fds[2];
  // Non-blocking at both ends: the signal handler must not hang on a full pipe, and the draining
  // read must stop when the pipe is empty. Close-on-exec keeps the pipe out of programs the
  // service starts.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stopRequested.store(false);
  userControlsRequested.store(0);
  // Published before the first sigaction, so that a signal arriving right after it already finds
  // the pipe.
  wakeWriteFd.store(fds[1]);
  statusHandle_ = fds[0];
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ServiceSignalHandler;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kControlSignalCount; ++i) {
    // SA_NOCLDSTOP limits the SIGCHLD wake-ups to children that ended, leaving out those merely
    // stopped or continued.
    action.sa_flags = SA_RESTART | (kControlSignals[i] == SIGCHLD ? SA_NOCLDSTOP : 0);
    if (sigaction(kControlSignals[i], &action, &savedActions[i]) != 0) {
      // Kept across the rollback, whose own calls could overwrite it; ServiceMain turns errno into
      // the exit code.
      int error = errno;
      for (size_t j = 0; j < i; ++j) sigaction(kControlSignals[j], &savedActions[j], nullptr);
      wakeWriteFd.store(-1);
      close(fds[0]);
      close(fds[1]);
      statusHandle_ = -1;
      errno = error;
      return false;
    }
  }
  return true;
}

void CNTService::RemoveControlHandler() {
  if (statusHandle_ < 0) return;
  // The old actions come back before the pipe is closed. The other way round, a late signal could
  // write into a closed descriptor, or one already reused for another file.
  for (size_t i = 0; i < kControlSignalCount; ++i) sigaction(kControlSignals[i], &savedActions[i], nullptr);
  int writeFd = wakeWriteFd.exchange(-1);
  if (writeFd >= 0) close(writeFd);
  close(static_cast<int>(statusHandle_));
  statusHandle_ = -1;
  stopRequested.store(false);
  userControlsRequested.store(0);
}

bool CNTService::DispatchPendingControls() {
  bool handled = false;
  // Reads and clears in one step, so a stop recorded just afterwards is kept for the next
  // dispatch. Several stops before this point become one Handler call.
  if (stopRequested.exchange(false)) {
    Handler(kServiceControlStop);
    handled = true;
  }
  while (userControlsRequested.load() > 0) {
    // Taken off one by one instead of reset to zero: with two requests waiting and a third
    // arriving during the first Handler call, all three are handled.
    userControlsRequested.fetch_sub(1);
    Handler(kServiceControlUserFirst);
    handled = true;
  }
  return handled;
}

// Waits without dispatching anything. OnStop relies on this: it can wait for a child inside
// Handler without a second stop signal entering Handler again.
void CNTService::WaitForWakeUp(int milliseconds) {
  if (statusHandle_ < 0) {
    // Without a pipe, a poll on no descriptors serves as a plain sleep.
    poll(nullptr, 0, milliseconds);
    return;
  }
  struct pollfd p;
  p.fd = static_cast<int>(statusHandle_);
  p.events = POLLIN;
  p.revents = 0;
  // A signal that interrupts poll gives -1, and its byte stays in the pipe. The next wait then
  // returns at once and drains it, so callers must accept a wake-up with nothing to do.
  if (poll(&p, 1, milliseconds) > 0) {
    char buffer[64];
    // The bytes carry no information, so they are all discarded: 100 of them take reads of 64 and
    // 36, and the next read fails because the pipe is empty.
    while (read(p.fd, buffer, sizeof(buffer)) > 0) {
    }
  }
}

// May return well before the time is up, and a stop may have been handled inside it, so the caller
// should check the running state again before doing more work.
void CNTService::WaitForControl(int milliseconds) {
  // Requests recorded before the wait are handled at once; one that arrives after this
  // point leaves a byte in the pipe, so the poll below returns for it.
  if (DispatchPendingControls()) return;
  WaitForWakeUp(milliseconds);
  DispatchPendingControls();
}
