// Mutex: every lock of the system. Re-entrant for the owning thread; a flag can make
// locking a no-operation. MutexLockHolder holds one for the length of a scope, so the
// lock is released also when an error is thrown through the scope.
#pragma once

#include <cstdint>
#include <mutex>

class ThreadStruct;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() {
    if (!noLocking) criticalSection.lock();
  }
  bool TryLock() { return noLocking || criticalSection.try_lock(); }
  void Unlock() {
    if (!noLocking) criticalSection.unlock();
  }

  bool noLocking = false;

 private:
  std::recursive_mutex criticalSection;
};

class MutexLockHolder {
 public:
  explicit MutexLockHolder(Mutex& m) : mutex(&m) { mutex->Lock(); }
  explicit MutexLockHolder(Mutex* m) : mutex(m) { mutex->Lock(); }
  MutexLockHolder(const MutexLockHolder&) = delete;
  MutexLockHolder& operator=(const MutexLockHolder&) = delete;
  virtual ~MutexLockHolder() { mutex->Unlock(); }

 private:
  Mutex* mutex;
};

using ThreadStartFunction = void (*)(void* argument);

// Starts a new thread that runs function(argument). The calling context is not used by
// the new thread; a thread that needs a context builds its own. The unused value is
// kept for the callers' sake. Returns the new thread's identifier, or 0 when no thread
// could be created.
uint32_t StartThread(ThreadStruct* ts, ThreadStartFunction function, int64_t unused,
                     void* argument);
