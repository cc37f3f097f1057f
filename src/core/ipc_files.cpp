#include "core/ipc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "platform/machine.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

std::atomic<int64_t> masterProcessId{0};
std::atomic<bool> isMasterProcess{false};
std::atomic<int64_t> parentProcessId{0};
std::atomic<uint64_t> temporaryNameCounterIpcFiles{0};

Mutex& MasterLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

// Held for the life of the process once it is the master; the system drops the lock
// when the process ends.
FileLock* masterProcessLock = nullptr;
// Set when the master lock file cannot be made; guarded by MasterLock().
bool masterLockUnavailable = false;

std::ostream* IPCDebug(ThreadStruct* ts) {
  return ts != nullptr ? ts->DebugLine(DebugCategoryOfLetter('c')) : nullptr;
}

bool InCgiMode(ThreadStruct* ts) {
  return GetProcessCgiMode() || (ts != nullptr && ts->gs != nullptr && ts->gs->cgiMode);
}

sstring IPCFolder() { return JoinPath(get_log_analysis_info_directory(), "IPC"); }

void DeleteEmergencySpace() {
  unlink(JoinPath(get_log_analysis_info_directory(), "EmergencySpace").text);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the bytes and closes the descriptor. False with errno set by the first step that
// failed; the descriptor is closed either way.
bool WriteAllAndClose(int fd, const std::string& bytes) {
  bool ok = WriteAll(fd, bytes);
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

// One attempt: appends, or writes a temporary file beside the target and renames it
// over the target, so a reader sees the old or the new content, never part of it. A
// file made here gets exactly the permissions given. False with errno set on failure;
// nothing half-written is left behind.
bool TryWriteIPC(const sstring& path, const std::string& bytes, bool append, int permissions) {
  if (append) {
    int fd = OpenCreatingWithExactMode(path.text, O_WRONLY | O_APPEND, permissions);
    if (fd < 0) return false;
    return WriteAllAndClose(fd, bytes);
  }
  sstring folder = IPCFolder();
  std::string temp = std::string(folder.text) + "/.ipc-" + std::to_string(platform::ProcessId()) + "-" +
                     std::to_string(temporaryNameCounterIpcFiles.fetch_add(1)) + ".tmp";
  int fd = OpenCreatingWithExactMode(temp.c_str(), O_WRONLY | O_TRUNC, permissions);
  if (fd < 0) return false;
  bool ok = WriteAllAndClose(fd, bytes);
  int err = errno;
  if (ok && rename(temp.c_str(), path.text) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) unlink(temp.c_str());
  errno = err;
  return ok;
}

}  // namespace

void SetMasterProcessId(int64_t pid) { masterProcessId.store(pid); }
int64_t GetMasterProcessId() { return masterProcessId.load(); }
bool IsMasterProcess() { return isMasterProcess.load(); }
void SetParentProcessId(int64_t pid) { parentProcessId.store(pid); }
int64_t GetParentProcessId() { return parentProcessId.load(); }

sstring IPCFilePath(const sstring& name) { return JoinPath(IPCFolder(), name); }

bool MakeIPCFolder(ThreadStruct* ts) {
  // Request texts with their cookies pass through here: only the service account enters,
  // whatever mode the other folders of the data directory get.
  return MakeDirectory(ts, IPCFolder(), false, 0700);
}

bool IPCFileExistsNamed(ThreadStruct* ts, const sstring& name) {
  return FileExists(ts, IPCFilePath(name));
}

bool IsIPCFileLocked(ThreadStruct* ts, const sstring& name) {
  MakeIPCFolder(ts);
  return IsFileLocked(ts, IPCFilePath(name).text);
}

void DeleteIPCFile(ThreadStruct* ts, const sstring& name) {
  sstring path = IPCFilePath(name);
  DeleteFileWithRetry(ts, path, false);
  if (std::ostream* d = IPCDebug(ts)) *d << "Deleted IPC file: " << path << "\n";
}

sstring ReadIPCFile(ThreadStruct* ts, const sstring& name) {
  sstring path = IPCFilePath(name);
  sstring text = ReadWholeFileToString(ts, path);
  if (std::ostream* d = IPCDebug(ts))
    *d << "Read " << text.length << " bytes from IPC file: " << path << "\n";
  return text;
}

bool WriteIPCFile(ThreadStruct* ts, const sstring& name, const sstring& text, bool append,
                  bool quiet, bool newline) {
  std::string bytes(text.text, strlen(text.text));
  if (newline) bytes.push_back('\n');
  return WriteIPCFileBytes(ts, name, bytes, append, quiet);
}

namespace {

bool WriteIPCBytesWithMode(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool append, bool quiet,
                           int permissions);

}  // namespace

bool WriteIPCFileBytes(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool append,
                       bool quiet) {
  if (ts->gs == nullptr || ts->gs->preferences == nullptr) return false;
  return WriteIPCBytesWithMode(ts, name, bytes, append, quiet, PermissionsPreference(ts, "default_permissions"));
}

bool WriteIPCPrivateFile(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool quiet) {
  if (ts->gs == nullptr || ts->gs->preferences == nullptr) return false;
  return WriteIPCBytesWithMode(ts, name, bytes, false, quiet, 0600);
}

namespace {

bool WriteIPCBytesWithMode(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool append, bool quiet,
                           int permissions) {
  sstring path = IPCFilePath(name);
  // The folder is made when a write finds it missing, not looked for before each write
  // (a build writes its status there at every step).
  bool written = TryWriteIPC(path, bytes, append, permissions);
  if (!written && errno == ENOENT && MakeIPCFolder(ts)) written = TryWriteIPC(path, bytes, append, permissions);
  if (!written) {
    // Perhaps the disk is full: give up the reserve and write the whole text again.
    DeleteEmergencySpace();
    if (!TryWriteIPC(path, bytes, append, permissions)) {
      if (quiet) return false;
      SetErrorParameter(ts, 1, path);
      SetErrorParameter(ts, 2, sstring(strerror(errno)));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
    }
  }
  if (std::ostream* d = IPCDebug(ts))
    *d << "Wrote " << bytes.size() << " bytes to IPC file: " << path << "\n";
  return true;
}

}  // namespace

void WriteIPCFileLine(ThreadStruct* ts, const sstring& name, const sstring& text) {
  WriteIPCFile(ts, name, text, false, false, true);
}

void WaitForIPCFile(ThreadStruct* ts, const sstring& name) {
  int64_t timeoutSeconds = 60;
  sstring configured;
  if (LookupConfigValue(ts, "preferences.miscellaneous.ipc_timeout", configured)) {
    int64_t n = parse_signed_decimal(configured.text);
    // Held to what a count of milliseconds can hold: a larger value waits as long.
    if (n > 0) timeoutSeconds = n < INT64_MAX / 1000 ? n : INT64_MAX / 1000;
  }
  sstring path = IPCFilePath(name);
  if (!FileExists(ts, path)) {
    int64_t interval = 10;
    int64_t waited = 0;
    for (;;) {
      if (std::ostream* d = IPCDebug(ts))
        *d << "Waiting " << interval << "ms for IPC file to appear: " << name << "\n";
      SleepMilliseconds(static_cast<uint64_t>(interval));
      waited += interval;
      if (interval < 250) interval++;
      if (waited > timeoutSeconds * 1000) {
        if (std::ostream* d = IPCDebug(ts))
          *d << "Timeout waiting for " << name << " to appear; throwing error\n";
        RAISE_MESSAGE(ts, EscapeForMessage(sstring("Timeout while waiting for IPC file to appear (") +
                                                  name + ")")
                              .text);
      }
      if (FileExists(ts, path)) break;
    }
  }
  if (std::ostream* d = IPCDebug(ts)) *d << "Found IPC file: " << name << "\n";
}

int64_t BecomeMasterProcess(ThreadStruct* ts) {
  if (InCgiMode(ts)) return 0;
  // Once only: two threads asking at once must not both lock the master file (the
  // second would wait for ever on its own process's lock).
  MutexLockHolder hold(MasterLock());
  int64_t known = masterProcessId.load();
  if (known != 0) return known;
  if (masterLockUnavailable) return 0;
  int64_t pid = CurrentProcessId();
  MakeIPCFolder(ts);
  sstring lockPath = IPCFilePath(sstring("MasterProcessLock.") + DecimalText(pid));
  // In a data directory that cannot be written there is no IPC folder to coordinate
  // through: the process is then nobody's master and its children get 0, as in CGI
  // mode, rather than every action that starts a child failing.
  // The file is opened once: the lock is then taken through that descriptor.
  FileLock* lock = new FileLock(ts, lockPath, true, false, false);
  if (!lock->TryOpen()) {
    int error = errno;
    delete lock;
    masterLockUnavailable = true;
    if (std::ostream* d = IPCDebug(ts))
      *d << "Cannot create the master process lock " << lockPath << " (" << ErrnoText(error) << "); running without a master\n";
    return 0;
  }
  try {
    lock->Acquire(ts);
  } catch (...) {
    delete lock;
    throw;
  }
  masterProcessLock = lock;
  masterProcessId.store(pid);
  isMasterProcess.store(true);
  AppendToMessagesLog(sstring("We are master process; creating and locking ") + lockPath);
  return pid;
}

void ForgetMasterProcess() {
  MutexLockHolder hold(MasterLock());
  delete masterProcessLock;  // releases the lock
  masterProcessLock = nullptr;
  isMasterProcess.store(false);
  masterProcessId.store(0);
}

void RegisterTaskInIPC(ThreadStruct* ts) {
  if (ts->taskProcessId != 0 || ts->gs == nullptr || ts->gs->preferences == nullptr) return;
  // No seeding of rand() here: nothing secret is drawn from it anywhere in the system.
  int64_t pid = CurrentProcessId();
  ts->taskProcessId = pid;
  sstring prefix(TaskIdPrefix(ts, pid));
  WriteIPCFileLine(ts, prefix + "StartTime", DecimalText(static_cast<int64_t>(time(nullptr))));
  WriteIPCFileLine(ts, prefix + "PID", DecimalText(pid));
  WriteIPCFileLine(ts, prefix + "MasterPID", DecimalText(BecomeMasterProcess(ts)));
  WriteIPCFileLine(ts, prefix + "ParentPID", DecimalText(GetParentProcessId()));

  sstring user;
  if (ts->gs->volatileRoot != nullptr) {
    ConfigNode* node = ts->gs->volatileRoot->GetSubnode(ts, "authenticated_user", false, false, false, false);
    if (node != nullptr) user = node->GetStringValue(ts);
  }
  if (!user.IsEmpty()) WriteIPCFileLine(ts, prefix + "Username", user);
  if (ts->gs->currentProfile != nullptr)
    WriteIPCFileLine(ts, prefix + "Config", sstring(ts->gs->currentProfile->GetName()));

  // The lock file comes into sight already locked: it is made and locked under a name of
  // its own, then linked to its name. A task list read meanwhile would otherwise see the
  // task with its lock free, as a task that has ended (and a cleanup would remove its
  // files). When the file is there already (left by an ended process of the same id, or
  // held by another context of this process), one attempt on it without waiting: held by
  // another context, the task runs without a lock of its own.
  sstring lockPath = IPCFilePath(prefix + "Lock");
  sstring pendingPath = lockPath + ".pending";
  FileLock* lock = new FileLock(ts, pendingPath, true, false, false);
  bool held = lock->TryAcquire(ts) && link(pendingPath.text, lockPath.text) == 0;
  unlink(pendingPath.text);
  if (held) {
    lock->path = lockPath;
  } else {
    delete lock;
    lock = new FileLock(ts, lockPath, true, false, false);
    held = lock->TryAcquire(ts);
  }
  if (held) {
    ts->taskLock = lock;
  } else {
    delete lock;
  }
}

namespace {

sstring TaskTemporaryFolder() {
  return JoinPath(TemporaryFilesDirectory(), sstring("Task") + DecimalText(CurrentProcessId()));
}

}  // namespace

void MakeTaskTemporaryFolder(ThreadStruct* ts) {
  sstring folder = TaskTemporaryFolder();
  if (IsDirectory(ts, folder)) return;
  MakeDirectory(ts, TemporaryFilesDirectory(), false,
                PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  MakeDirectoryWithVedIvuzidarInfoPermissions(ts, folder);
}

sstring TaskTemporaryFilePath(ThreadStruct* ts, const sstring& name, bool makeFolder) {
  if (name.IsEmpty() || name.ContainsChar('/') || name == ".." || name == ".") {
    RAISE_MESSAGE(ts, EscapeForMessage(sstring("Internal: invalid temporary file name '") + name + "'").text);
  }
  if (makeFolder) MakeTaskTemporaryFolder(ts);
  return JoinPath(TaskTemporaryFolder(), name);
}

void CheckMasterProcessAlive() {
  if (GetProcessCgiMode()) return;
  int64_t master = masterProcessId.load();
  if (master == 0 || isMasterProcess.load()) return;
  if (IsMasterProcessAlive(master)) return;
  const char* debug = getenv("QUORLIN_DEBUG");
  if (debug != nullptr && strcmp(debug, "1") == 0) {
    printf("Master process (%lld) does not exist; exiting [WE ARE %lld]\n", static_cast<long long>(master),
           static_cast<long long>(CurrentProcessId()));
    fflush(stdout);
  }
  exit(0);
}

bool IsMasterProcessAlive(int64_t master) {
  sstring path = IPCFilePath(sstring("MasterProcessLock.") + DecimalText(master));
  // A lock file that cannot be looked at is no proof that the master has gone.
  return CountsAsHeld(ProbeFileLock(path.text));
}
