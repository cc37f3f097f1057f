#include "service/my_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <vector>

#include "service/service_files.h"

extern char** environ;

namespace {

// A first line longer than any path is cut here rather than read without end.
constexpr size_t kMaxLocationLineBytes = 65536;

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

bool ServiceLog::Open(const std::string& path) {
  Close();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  file_ = fdopen(fd, "w");
  if (file_ == nullptr) {
    close(fd);
    return false;
  }
  return true;
}

void ServiceLog::Close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

void ServiceLog::Line(const char* format, ...) {
  if (file_ == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fputc('\n', file_);
  fflush(file_);
}

std::string FindServiceDataFolder(const std::string& installFolder, ServiceLog& log) {
  std::string folder = JoinServicePath(installFolder, kDataFolderName);
  std::string locationPath = JoinServicePath(installFolder, kDataFolderLocationFileName);
  // The program itself takes a writable data folder beside it before any pointer file;
  // the service looks in the same order, or its stop request would land in a folder the
  // program never watches.
  if (PathExists(folder) && access(folder.c_str(), W_OK | X_OK) == 0) {
    log.Line("%s is writable; using it", folder.c_str());
    log.Line("Final location of VedIvuzidarInfo: %s", folder.c_str());
    return folder;
  }
  log.Line("vedIvuzidarInfoDirLocPathname: %s", locationPath.c_str());
  if (PathExists(locationPath)) {
    log.Line("vedIvuzidarInfoDirLocPathname exists; reading it");
    std::ifstream in(locationPath, std::ios::binary);
    if (in) {
      // The first line, its line end kept so that the trimming below shows in the log.
      std::string line;
      char c;
      while (line.size() < kMaxLocationLineBytes && in.get(c)) {
        line.push_back(c);
        if (c == '\n') break;
      }
      log.Line("Read contents of VedIvuzidarInfoDirLoc: %s", line.c_str());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
        log.Line("Trimmed CR or LF: %s", line.c_str());
      }
      if (line.empty()) {
        log.Line("VedIvuzidarInfoDirLoc names no folder; keeping %s", folder.c_str());
      } else {
        // A location written on Windows uses "\"; a relative one is taken from the
        // service's folder, as the program takes it from its own (the same) folder.
        for (char& ch : line)
          if (ch == '\\') ch = '/';
        folder = line[0] == '/' ? line : JoinServicePath(installFolder, line);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      }
    } else {
      log.Line("Can't read VedIvuzidarInfoDirLoc: %s", ErrorText(errno).c_str());
    }
  }
  log.Line("Final location of VedIvuzidarInfo: %s", folder.c_str());
  return folder;
}

CMyService::CMyService() : CNTService(kServiceName) {}

CMyService::~CMyService() = default;

bool CMyService::OnInit() { return true; }

void CMyService::Run() {
  std::string servicePath = ServiceExecutablePath();
  std::string installFolder = FolderOfPath(servicePath);
  if (!servicePath.empty()) executablePathname_ = JoinServicePath(installFolder, kProgramFileName);
  std::string logPath = servicePath.empty() ? std::string(kFallbackServiceLogFileName)
                                            : JoinServicePath(installFolder, kServiceLogFileName);
  if (!log_.Open(logPath))
    TraceServiceMessage("Can't open the service log %s: %s", logPath.c_str(), ErrorText(errno).c_str());

  log_.Line("Starting log");
  if (servicePath.empty()) {
    log_.Line("serviceExecutablePathname: NULL");
  } else {
    log_.Line("serviceExecutablePathname: %s", servicePath.c_str());
    log_.Line("installDirectoryS: %s", installFolder.c_str());
  }
  log_.Line("Building executable name");
  log_.Line("executablePathname: %s", executablePathname_.c_str());

  dataFolder_ = FindServiceDataFolder(installFolder, log_);
  std::string ipcFolder = JoinServicePath(dataFolder_, "IPC");
  terminatePath_ = JoinServicePath(ipcFolder, "Terminate");
  restartPath_ = JoinServicePath(ipcFolder, "Restart");
  log_.Line("terminateFilePathname: %s", terminatePath_.c_str());
  log_.Line("restartFilePathname: %s", restartPath_.c_str());
  pidText_ = std::to_string(static_cast<long>(getpid()));
  log_.Line("pid: %s", pidText_.c_str());

  struct stat st;
  int statResult = stat(executablePathname_.c_str(), &st);
  log_.Line("statret: %d", statResult);
  if (statResult == 0) log_.Line("st_size: %lld", static_cast<long long>(st.st_size));

  // A stop request that nobody consumed would end the new program at its first look.
  if (unlink(terminatePath_.c_str()) == 0) log_.Line("Deleted leftover terminate file %s", terminatePath_.c_str());

  commandLineText_ = "\"" + executablePathname_ + "\" -mpi " + pidText_;
  log_.Line("Running command line %s", commandLineText_.c_str());
  StartProgram(false);

  while (IsRunning()) {
    WaitForControl(1000);
    if (!IsRunning()) break;
    ReapChildren();
    if (PathExists(restartPath_)) {
      // Removed whether or not the start succeeds, so that one request gives one start.
      unlink(restartPath_.c_str());
      restartPending_ = true;
      if (ProgramIsRunning())
        log_.Line("Restart requested; waiting for the running program (%ld) to end first",
                  static_cast<long>(programPid_));
    }
    // Two instances would compete for the same port and files: the new one starts only
    // once the old one has ended.
    if (restartPending_ && !ProgramIsRunning()) {
      restartPending_ = false;
      StartProgram(true);
    }
  }
  log_.Close();
}

bool CMyService::StartProgram(bool restart) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: a Ctrl-C at the service's terminal reaches the service, which asks
  // the program to end, rather than the program itself.
  sigset_t noSignals, ownSignals;
  sigemptyset(&noSignals);
  sigemptyset(&ownSignals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD, SIGHUP}) sigaddset(&ownSignals, s);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &ownSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = executablePathname_;
  std::string mpi = "-mpi";
  std::string pid = pidText_;
  char* argv[] = {program.data(), mpi.data(), pid.data(), nullptr};
  pid_t child = -1;
  int error = program.empty() ? ENOENT : posix_spawn(&child, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);

  if (error == 0) {
    programPid_ = child;
    log_.Line(restart ? "Successfully restarted command line \"%s\"" : "Successfully started command line \"%s\"",
              commandLineText_.c_str());
    return true;
  }
  log_.Line(restart ? "Can't restart command line %s" : "Can't start command line %s", commandLineText_.c_str());
  log_.Line("error; %s", ErrorText(error).c_str());
  TraceServiceMessage("Can't start %s: %s", executablePathname_.c_str(), ErrorText(error).c_str());
  return false;
}

void CMyService::ReapChildren() {
  while (true) {
    int status = 0;
    pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended <= 0) return;
    if (ended == programPid_) {
      log_.Line("Program %ld ended with %s", static_cast<long>(ended), ExitText(status).c_str());
      programPid_ = -1;
    }
  }
}

void CMyService::WriteTerminateFile() {
  // The program makes IPC on demand; a stop that comes first still has to be written.
  std::string ipcFolder = FolderOfPath(terminatePath_);
  if (!ipcFolder.empty()) mkdir(ipcFolder.c_str(), 0700);
  int fd = open(terminatePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  bool ok = fd >= 0;
  if (ok) {
    static const char kDie[] = "DIE\n";
    ok = write(fd, kDie, sizeof(kDie) - 1) == static_cast<ssize_t>(sizeof(kDie) - 1);
    int error = errno;
    if (close(fd) != 0) ok = false;
    errno = error;
  }
  if (!ok) log_.Line("Can't write terminate file %s: %s", terminatePath_.c_str(), ErrorText(errno).c_str());
}

void CMyService::OnStop() {
  WriteTerminateFile();
  ReapChildren();
  if (ProgramIsRunning()) {
    // The program ends at its next look at the terminate file (about once a second).
    // The service waits for it, so that the service's end means the program's end.
    log_.Line("Waiting for the program (%ld) to end", static_cast<long>(programPid_));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kProgramStopWaitSeconds);
    while (ProgramIsRunning()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      WaitForWakeUp(static_cast<int>(left.count() < 1000 ? left.count() : 1000));
      ReapChildren();
    }
    if (ProgramIsRunning())
      log_.Line("The program (%ld) did not end within %d seconds", static_cast<long>(programPid_),
                kProgramStopWaitSeconds);
  }
  log_.Line("Service stopped");
}

bool CMyService::OnUserControl(uint32_t controlCode) {
  if (controlCode != kServiceControlUserFirst) return false;
  TraceServiceMessage("Saving current status");
  std::string path = JoinServicePath(dataFolder_, kStatusFileName);
  TraceServiceMessage("Writing status file: %s", path.c_str());
  TraceServiceMessage("Saving 'Current' as %ld", static_cast<long>(statusValue_));
  std::string text = "Current=" + std::to_string(statusValue_) + "\n";
  // The request still counts as handled when the file cannot be written.
  if (!WriteFileReplacing(path, text, 0640))
    TraceServiceMessage("Failed to write the status file (%s)", ErrorText(errno).c_str());
  return true;
}
