// FileLock: an exclusive (writer) or shared (reader) lock on byte 0 of a lock file.
// Processes of the system guard shared files with lock files; a lock file carries the
// lock and, for the few that need one, a generation (below), nothing else. The lock is an open-file-description
// lock (F_OFD_SETLKW), so it belongs to this object's descriptor: two FileLocks on one
// file exclude each other in one process as in two, closing some other descriptor of
// the file never drops it, and it ends with the process. The descriptor is
// close-on-exec, so a child never inherits a lock.
//
// Callers acquire only while not holding and release only while holding; a FileLock is
// destroyed while it holds its lock (the destructor unlocks).
#pragma once

#include "core/sstring.h"

class ThreadStruct;

class FileLock {
 public:
  FileLock(ThreadStruct* ts, const sstring& path, bool exclusive, bool deleteOnRelease,
           bool acquireNow);
  FileLock(ThreadStruct* ts, const char* path, bool exclusive, bool deleteOnRelease,
           bool acquireNow);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void Init(ThreadStruct* ts, const char* path, bool exclusive, bool deleteOnRelease,
            bool acquireNow);
  // Opens the lock file (created when missing) unless it is open already, then waits
  // until the lock is granted. An open that keeps failing for 30 s raises
  // ERROR_CANT_ACCESS_LOCK_FILE. The wait for the lock itself has no time-out: a holder
  // that is alive may hold it as long as its work takes (a dead holder's lock is gone).
  void Acquire(ThreadStruct* ts);
  // Opens the lock file (created when missing) unless it is open already, once, without
  // raising: false with errno set when it cannot (ENOENT: its folder is missing).
  bool TryOpen();
  // One attempt without waiting: true when the lock is now held, false when another
  // holder has it. Opening the file fails as in Acquire.
  bool TryAcquire(ThreadStruct* ts);
  // Waits for the lock through the descriptor already open (fileHandle set by the
  // caller), never by the path: false, holding nothing, when the file was deleted
  // meanwhile (Acquire would open the path anew, making the file again).
  bool AcquireOpened(ThreadStruct* ts);
  // The same with a bound: tries without waiting, sleeping between tries by the waiting
  // rule of RetryWaiter, and raises ERROR_CANT_ACCESS_LOCK_FILE once the sleeps add up to
  // limitMilliseconds with the lock still held by another (OFD locks: a holder in this
  // very process waits for nothing this caller will ever let go of).
  bool AcquireOpenedWithin(ThreadStruct* ts, int64_t limitMilliseconds);
  // Unlocks byte 0; the file stays open, so a later Acquire locks through it again.
  // ts may be null. A lock that was never opened has nothing to release.
  void Release(ThreadStruct* ts = nullptr);

  sstring path;
  int fileHandle = -1;  // -1 until the first Acquire opens the file
  bool released = false;  // let go by Release since the last acquire
  bool deleteOnRelease = false;
  bool exclusive = false;
};

// True when some holder (this process or another, any descriptor) has byte 0 of the
// lock file locked, shared or exclusive. Creates a missing lock file. Takes no lock and
// never waits. ts may be null; then a file that cannot be opened ends the process.
bool IsFileLocked(ThreadStruct* ts, const char* path);

// What a look at a lock file found, without creating it.
enum class LockProbe {
  kMissing,  // there is no such file
  kFree,     // nobody holds byte 0
  kHeld,     // some holder (this process or another) has it
  kUnknown,  // the file could not be opened or asked; count it as held
};
// Opens a lock file for reading and writing (close-on-exec), creating a missing one with
// the lock files' mode when create is set; -1 with errno set when it cannot.
int OpenLockFile(const char* path, bool create = true);
// The same for the lock file name in the folder open as dirFd: never made in a folder
// that was deleted since it was opened (the system refuses that with ENOENT).
int OpenLockFileAt(int dirFd, const char* name, bool create);
// Looks whether byte 0 of the file is locked, without creating a missing file and
// without taking a lock. Needs no context and raises nothing. With exclusiveOnly, shared
// holders (readers) do not count: kHeld only while someone holds it exclusively.
LockProbe ProbeFileLock(const char* path, bool exclusiveOnly = false);
// Whether a look found the lock held, or could not tell (which counts as held: a lock
// that cannot be asked is no proof that its holder has gone).
inline bool CountsAsHeld(LockProbe probe) { return probe == LockProbe::kHeld || probe == LockProbe::kUnknown; }
// Deletes a file that a lock file guards, only while nobody holds that lock: takes the
// lock file's exclusive lock without waiting, unlinks guardedPath (the lock file itself
// when null) while holding it, and lets go. kFree when the file was deleted (or was
// already gone), kHeld when a holder has the lock (nothing is deleted), kMissing when
// the lock file does not exist (nothing is deleted), kUnknown when the lock file could
// not be used or the deletion failed.
LockProbe DeleteLockFileIfFree(const char* path, const char* guardedPath = nullptr);

// A lock file's generation: the 8 bytes at its start, little-endian (an empty file holds
// 0). The holder of its exclusive lock advances it before it changes what the lock
// guards, so that a reader that let go of its own lock long ago, and looks again later,
// can tell that a holder came in between even when that holder has gone by then.
//
// Advances the generation through the lock's descriptor (the caller holds it
// exclusively); raises ERROR_CANT_ACCESS_LOCK_FILE when it cannot be read or written.
int64_t AdvanceLockFileGeneration(ThreadStruct* ts, FileLock& lock);
// The generation of the lock file open at fd (one read); false when it cannot be read.
bool ReadLockFileGeneration(int fd, int64_t* generation);
// Whether byte 0 of the lock file open at fd is locked by some other descriptor (one
// call); kUnknown when it cannot be asked.
LockProbe ProbeOpenLockFile(int fd, bool exclusiveOnly = false);
