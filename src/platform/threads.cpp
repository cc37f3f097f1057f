/*
 * Wraps std::thread behind a plain function pointer and turns a failed creation, which std::thread
 * reports by throwing std::system_error, into a return value. A detached thread leaves its starter
 * only a number, while a joinable one is owned through the handle until Join deletes it.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

namespace {
std::atomic<uint32_t> nextThreadIdentifier{1};
}

uint32_t StartDetachedThread(ThreadFunction function, void* argument) {
  uint32_t id = nextThreadIdentifier.fetch_add(1);
  if (id == 0) id = nextThreadIdentifier.fetch_add(1);  // 0 means "failed"
  try {
    std::thread t(function, argument);
    t.detach();
  } catch (const std::system_error&) {
    return 0;
  }
  return id;
}

void NameThisThread(const char* name) {
  // Linux refuses a name over 16 bytes, terminator included, so a longer one is cut rather than
  // lost.
  char cut[16];
  size_t n = 0;
  for (; n < sizeof(cut) - 1 && name[n] != 0; n++) cut[n] = name[n];
  cut[n] = 0;
  pthread_setname_np(pthread_self(), cut);
}

JoinableThread::~JoinableThread() { Join(); }

bool JoinableThread::Start(ThreadFunction function, void* argument) {
  if (handle != nullptr) return false;
  try {
    handle = new std::thread(function, argument);
  } catch (const std::system_error&) {
    handle = nullptr;
    return false;
  }
  return true;
}

void JoinableThread::Join() {
  std::thread* t = static_cast<std::thread*>(handle);
  if (t == nullptr) return;
  if (t->joinable()) t->join();
  delete t;
  handle = nullptr;
}

}  // namespace platform
