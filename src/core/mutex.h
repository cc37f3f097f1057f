// Mutex: every lock of the system. Re-entrant for the owning thread; a flag can make
// locking a no-operation. MutexLockHolder holds one for the length of a scope, so the
// lock is released also when an error is thrown through the scope.
//
// Locks are taken on the hottest paths (every access of a paged buffer), so the common
// cases stay inline: taking a free lock is one compare-and-swap, taking it again on the
// thread that holds it is a compare with the owner and a count, with no atomic
// read-modify-write, and only a thread that finds the lock held by another thread
// sleeps (on the lock word, woken by the last unlock of the owner).
#pragma once

#include <atomic>
#include <cstdint>

class ThreadStruct;

// A value that tells the calling thread from every other live thread (never 0).
inline uintptr_t CurrentThreadTag() {
  static thread_local char tag;
  return reinterpret_cast<uintptr_t>(&tag);
}

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() {
    if (noLocking) return;
    const uintptr_t me = CurrentThreadTag();
    // Only this thread ever stores its own tag, so seeing it means this thread holds the
    // lock, and nobody else touches the count meanwhile.
    if (owner.load(std::memory_order_relaxed) == me) {
      depth++;
      return;
    }
    int expected = kFree;
    if (!state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      LockContended();
    owner.store(me, std::memory_order_relaxed);
    depth = 1;
  }

  bool TryLock() {
    if (noLocking) return true;
    const uintptr_t me = CurrentThreadTag();
    if (owner.load(std::memory_order_relaxed) == me) {
      depth++;
      return true;
    }
    int expected = kFree;
    if (!state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return false;
    owner.store(me, std::memory_order_relaxed);
    depth = 1;
    return true;
  }

  // An unlock by a thread that does not hold the lock does nothing.
  void Unlock() {
    if (noLocking) return;
    if (owner.load(std::memory_order_relaxed) != CurrentThreadTag()) return;
    if (--depth > 0) return;
    owner.store(0, std::memory_order_relaxed);
    if (state.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) WakeOneWaiter();
  }

  // Whether the calling thread holds the lock (always false while noLocking is set).
  bool HeldByCurrentThread() const {
    return !noLocking && owner.load(std::memory_order_relaxed) == CurrentThreadTag();
  }
  // How many times the calling thread holds the lock (0 when it does not).
  int64_t DepthOfCurrentThread() const { return HeldByCurrentThread() ? depth : 0; }

  bool noLocking = false;

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithWaiters = 2;

  void LockContended();
  void WakeOneWaiter();

  // kFree, kHeld, or kHeldWithWaiters (someone may sleep on it: the unlock wakes one).
  std::atomic<int> state{kFree};
  // The tag of the holding thread, 0 when free.
  std::atomic<uintptr_t> owner{0};
  // Re-entry count of the holder; touched only by the thread that holds the lock.
  int64_t depth = 0;
};

class MutexLockHolder {
 public:
  explicit MutexLockHolder(Mutex& m) : mutex(&m) { mutex->Lock(); }
  explicit MutexLockHolder(Mutex* m) : mutex(m) { mutex->Lock(); }
  MutexLockHolder(const MutexLockHolder&) = delete;
  MutexLockHolder& operator=(const MutexLockHolder&) = delete;
  ~MutexLockHolder() { mutex->Unlock(); }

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
