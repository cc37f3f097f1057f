#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/retry_wait.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

const int64_t kOpenLimitMilliseconds = 30000;
// Lock files carry no data but a generation; they are readable and writable by the owner and its group.
const mode_t kLockFileMode = 0640;

struct flock ByteZero(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

// Unlocks byte 0 of fd; false with errno set when the system refuses.
bool UnlockByteZero(int fd) {
  struct flock fl = ByteZero(F_UNLCK);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when path still names the file open on fd. Housekeeping deletes a lock file only
// while it holds the file's lock, so a lock granted on a file that has been unlinked
// meanwhile guards nothing: the next process would open and lock a new file of the
// same name.
bool StillNamesOpenFile(int fd, const char* path) {
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The lock's debug lines (category c), when that category is on.
std::ostream* LockDebug(ThreadStruct* ts) {
  return ts != nullptr ? ts->DebugLine(DebugCategoryOfLetter('c')) : nullptr;
}

// Raises that the lock file at path cannot be used, with the system's words for error.
[[noreturn]] void RaiseCantAccessLockFile(ThreadStruct* ts, const sstring& path, const sstring& why) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, why);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_ACCESS_LOCK_FILE");
}
[[noreturn]] void RaiseCantAccessLockFile(ThreadStruct* ts, const sstring& path, int error) {
  RaiseCantAccessLockFile(ts, path, sstring(strerror(error)));
}

[[noreturn]] void ExitWithLine(const sstring& line) {
  printf("%s\n", line.text);
  fflush(stdout);
  exit(255);
}

}  // namespace

int OpenLockFile(const char* path, bool create) {
  int fd;
  do {
    fd = create ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode) : open(path, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenLockFileAt(int dirFd, const char* name, bool create) {
  int fd;
  do {
    fd = create ? openat(dirFd, name, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode)
                : openat(dirFd, name, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileLock::FileLock(ThreadStruct* ts, const sstring& lockPath, bool isExclusive,
                   bool deleteWhenReleased, bool acquireNow) {
  Init(ts, lockPath.text, isExclusive, deleteWhenReleased, acquireNow);
}

FileLock::FileLock(ThreadStruct* ts, const char* lockPath, bool isExclusive,
                   bool deleteWhenReleased, bool acquireNow) {
  Init(ts, lockPath, isExclusive, deleteWhenReleased, acquireNow);
}

void FileLock::Init(ThreadStruct* ts, const char* lockPath, bool isExclusive,
                    bool deleteWhenReleased, bool acquireNow) {
  if (std::ostream* debug = LockDebug(ts))
    *debug << "Creating file lock for " << lockPath << "; exclusive=" << (isExclusive ? 1 : 0)
           << "\n";
  exclusive = isExclusive;
  released = false;
  deleteOnRelease = deleteWhenReleased;
  path = lockPath;
  fileHandle = -1;
  if (acquireNow) Acquire(ts);
}

void FileLock::Acquire(ThreadStruct* ts) {
  if (std::ostream* debug = LockDebug(ts))
    *debug << "Acquiring file lock for " << path << "; fileHandle: " << fileHandle << "\n";
  if (fileHandle < 0) {
    RetryWaiter waiter(kOpenLimitMilliseconds);
    for (;;) {
      fileHandle = OpenLockFile(path.text);
      if (fileHandle >= 0) break;
      int error = errno;
      if (std::ostream* debug = LockDebug(ts))
        *debug << "Can't open lock file " << path << ": " << strerror(error) << "\n";
      errno = error;
      if (!waiter.WaitAfterFailure()) {
        RaiseCantAccessLockFile(ts, path, error);
      }
    }
  }
  for (;;) {
    struct flock fl = ByteZero(exclusive ? F_WRLCK : F_RDLCK);
    // A signal interrupts the wait without granting the lock; wait again. Any other
    // failure means the lock is not held, and the caller must not go on as if it were.
    while (fcntl(fileHandle, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      RaiseCantAccessLockFile(ts, path, errno);
    }
    if (StillNamesOpenFile(fileHandle, path.text)) break;
    // The file was deleted while this lock waited for it: lock the file now at the path.
    UnlockByteZero(fileHandle);
    close(fileHandle);
    fileHandle = OpenLockFile(path.text);
    if (fileHandle < 0) RaiseCantAccessLockFile(ts, path, errno);
  }
  released = false;
  if (std::ostream* debug = LockDebug(ts)) *debug << "Acquired file lock for " << path << "\n";
}

// After a grant through the open descriptor: keeps it while the path still names the
// file, else lets it go (the file was deleted meanwhile, so the lock guards nothing).
static bool KeepGrantIfStillNamed(FileLock& lock) {
  if (!StillNamesOpenFile(lock.fileHandle, lock.path.text)) {
    UnlockByteZero(lock.fileHandle);
    lock.released = true;
    return false;
  }
  lock.released = false;
  return true;
}

bool FileLock::AcquireOpened(ThreadStruct* ts) {
  struct flock fl = ByteZero(exclusive ? F_WRLCK : F_RDLCK);
  while (fcntl(fileHandle, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    RaiseCantAccessLockFile(ts, path, errno);
  }
  return KeepGrantIfStillNamed(*this);
}

bool FileLock::AcquireOpenedWithin(ThreadStruct* ts, int64_t limitMilliseconds) {
  struct flock fl = ByteZero(exclusive ? F_WRLCK : F_RDLCK);
  RetryWaiter waiter(limitMilliseconds);
  while (fcntl(fileHandle, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) RaiseCantAccessLockFile(ts, path, errno);
    if (!waiter.WaitAfterFailure())
      RaiseCantAccessLockFile(ts, path, sstring("still held after ") + DecimalText(waiter.waited) + " ms");
  }
  return KeepGrantIfStillNamed(*this);
}

bool FileLock::TryOpen() {
  if (fileHandle < 0) fileHandle = OpenLockFile(path.text);
  return fileHandle >= 0;
}

bool FileLock::TryAcquire(ThreadStruct* ts) {
  if (!TryOpen()) RaiseCantAccessLockFile(ts, path, errno);
  for (;;) {
    struct flock fl = ByteZero(exclusive ? F_WRLCK : F_RDLCK);
    while (fcntl(fileHandle, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      RaiseCantAccessLockFile(ts, path, errno);
    }
    if (StillNamesOpenFile(fileHandle, path.text)) break;
    UnlockByteZero(fileHandle);
    close(fileHandle);
    fileHandle = OpenLockFile(path.text);
    if (fileHandle < 0) RaiseCantAccessLockFile(ts, path, errno);
  }
  released = false;
  return true;
}

void FileLock::Release(ThreadStruct* ts) {
  if (fileHandle < 0) return;
  if (std::ostream* debug = LockDebug(ts)) *debug << "Releasing file lock for " << path << "\n";
  if (UnlockByteZero(fileHandle)) {
    released = true;
    if (std::ostream* debug = LockDebug(ts)) *debug << "Released file lock for " << path << "\n";
    return;
  }
  sstring error(strerror(errno));
  if (ts != nullptr) {
    SetErrorParameter(ts, 1, path);
    SetErrorParameter(ts, 2, error);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_UNLOCK_LOCKFILE");
  }
  ExitWithLine(sstring("Can't unlock lockfile ") + path + " (" + error + ") [" +
               sstring(std::to_string(__LINE__).c_str()) + "]");
}

FileLock::~FileLock() {
  if (fileHandle >= 0) {
    // A lock let go by Release needs no second unlock; its descriptor still closes.
    if (!released && !UnlockByteZero(fileHandle)) {
      ExitWithLine(sstring("Can't unlock lockfile ") + path + " (" + strerror(errno) + ") [" +
                   sstring(std::to_string(__LINE__).c_str()) + "]");
    }
    close(fileHandle);
    fileHandle = -1;
  }
  if (deleteOnRelease) unlink(path.text);
}

bool IsFileLocked(ThreadStruct* ts, const char* path) {
  int fd = OpenLockFile(path);
  if (fd < 0) {
    if (ts != nullptr) {
      RaiseCantAccessLockFile(ts, sstring(path), errno);
    }
    ExitWithLine(sstring("Can't access lock file ") + path);
  }
  // Ask whether an exclusive lock could be placed, without placing one: a shared or
  // exclusive holder on any other descriptor is reported. Closing this descriptor
  // afterwards drops nothing, since it never held a lock.
  // Without an answer, the file counts as held: callers treat "held" as "do not touch".
  bool locked = CountsAsHeld(ProbeOpenLockFile(fd));
  close(fd);
  return locked;
}

LockProbe ProbeFileLock(const char* path, bool exclusiveOnly) {
  int fd = OpenLockFile(path, false);
  if (fd < 0) return errno == ENOENT ? LockProbe::kMissing : LockProbe::kUnknown;
  LockProbe result = ProbeOpenLockFile(fd, exclusiveOnly);
  close(fd);
  return result;
}

LockProbe DeleteLockFileIfFree(const char* path, const char* guardedPath) {
  int fd = OpenLockFile(path, false);
  if (fd < 0) return errno == ENOENT ? LockProbe::kMissing : LockProbe::kUnknown;
  struct flock fl = ByteZero(F_WRLCK);
  int rc;
  while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int error = errno;
    close(fd);
    return error == EAGAIN || error == EACCES ? LockProbe::kHeld : LockProbe::kUnknown;
  }
  // Held now: nobody can take the lock until the file is gone, and whoever waited for
  // it finds, once granted, that the path no longer names the file it locked.
  if (!StillNamesOpenFile(fd, path)) {
    close(fd);
    return LockProbe::kMissing;
  }
  const char* target = guardedPath != nullptr ? guardedPath : path;
  bool deleted = unlink(target) == 0 || errno == ENOENT;
  close(fd);  // drops the lock
  return deleted ? LockProbe::kFree : LockProbe::kUnknown;
}

bool ReadLockFileGeneration(int fd, int64_t* generation) {
  unsigned char bytes[8] = {};
  ssize_t got;
  do {
    got = pread(fd, bytes, sizeof(bytes), 0);
  } while (got < 0 && errno == EINTR);
  // Written whole by one pwrite of 8 bytes at 0, the word is there or the file is empty.
  if (got != 0 && got != static_cast<ssize_t>(sizeof(bytes))) return false;
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
  *generation = static_cast<int64_t>(value);
  return true;
}

int64_t AdvanceLockFileGeneration(ThreadStruct* ts, FileLock& lock) {
  int64_t generation = 0;
  errno = 0;
  if (lock.fileHandle < 0 || !ReadLockFileGeneration(lock.fileHandle, &generation))
    RaiseCantAccessLockFile(ts, lock.path, errno != 0 ? errno : EIO);
  uint64_t next = static_cast<uint64_t>(generation) + 1;
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(next >> (8 * i));
  ssize_t put;
  do {
    put = pwrite(lock.fileHandle, bytes, sizeof(bytes), 0);
  } while (put < 0 && errno == EINTR);
  if (put != static_cast<ssize_t>(sizeof(bytes))) RaiseCantAccessLockFile(ts, lock.path, put < 0 ? errno : EIO);
  return static_cast<int64_t>(next);
}

LockProbe ProbeOpenLockFile(int fd, bool exclusiveOnly) {
  // Asking for a shared lock finds only an exclusive holder in the way.
  struct flock fl = ByteZero(exclusiveOnly ? F_RDLCK : F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return LockProbe::kUnknown;
  return fl.l_type != F_UNLCK ? LockProbe::kHeld : LockProbe::kFree;
}
