#include "core/mutex.h"

#include "platform/threads.h"

void Mutex::LockContended() {
  // A holder that is about to let go is worth a short spin before sleeping.
  for (int spin = 0; spin < 100; spin++) {
    int expected = kFree;
    if (state.load(std::memory_order_relaxed) == kFree &&
        state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked as having waiters from here on, so the holder's unlock wakes one; a thread
  // that takes the lock this way keeps the mark (an extra wake-up at most).
  int seen = state.exchange(kHeldWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    state.wait(kHeldWithWaiters, std::memory_order_relaxed);
    seen = state.exchange(kHeldWithWaiters, std::memory_order_acquire);
  }
}

void Mutex::WakeOneWaiter() { state.notify_one(); }

namespace {

struct ThreadStartRecord {
  ThreadStartFunction function;
  void* argument;
};

void ThreadTrampoline(void* p) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(p);
  ThreadStartFunction function = record->function;
  void* argument = record->argument;
  delete record;
  function(argument);
}

}  // namespace

uint32_t StartThread(ThreadStruct* /*ts*/, ThreadStartFunction function, int64_t /*unused*/,
                     void* argument) {
  ThreadStartRecord* record = new ThreadStartRecord{function, argument};
  uint32_t id = platform::StartDetachedThread(ThreadTrampoline, record);
  if (id == 0) delete record;
  return id;
}
