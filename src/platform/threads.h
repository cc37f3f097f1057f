// Starting threads. The system starts every thread but the main one through this.
#pragma once

#include <cstdint>

namespace platform {

using ThreadFunction = void (*)(void* argument);

// Starts a detached thread running function(argument). Returns a nonzero identifier of
// the new thread, or 0 when the thread could not be created.
uint32_t StartDetachedThread(ThreadFunction function, void* argument);

// Names the calling thread for the system's tools (ps, top, /proc/PID/task/*/comm): a
// load's helper threads are told apart by it. At most 15 bytes are kept.
void NameThisThread(const char* name);

// A thread that its starter waits for before it frees what the thread uses.
class JoinableThread {
 public:
  JoinableThread() = default;
  ~JoinableThread();  // waits for a started thread that was not waited for yet
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  // Starts function(argument); false when no thread could be created. Only once.
  bool Start(ThreadFunction function, void* argument);
  // Waits until the thread has returned; nothing when none was started or it was
  // waited for already.
  void Join();
  bool Started() const { return handle != nullptr; }

 private:
  void* handle = nullptr;
};

}  // namespace platform
