// Helpers for the tests of files, folders and locks.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/async_io_manager.h"
#include "core/errors.h"
#include "core/retry_wait.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "test_support.h"

// Runs f and returns the text of the error it raised ("" when it raised none), leaving
// the thread ready for the next error.
template <class F>
std::string RaisedBy(ThreadStruct* ts, F f) {
  return RaisedText(ts, f, "");
}

// Replaces the waiting rule's sleeps by a count for the life of the object, so a rule
// that would wait ten seconds is checked at once.
struct FakeRetrySleep {
  static inline int64_t calls = 0;
  static inline int64_t total = 0;
  FakeRetrySleep() {
    calls = 0;
    total = 0;
    SetRetrySleepFunction([](int64_t ms) {
      calls++;
      total += ms;
    });
  }
  ~FakeRetrySleep() { SetRetrySleepFunction(nullptr); }
};

inline void WriteTestFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline bool TestPathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The asynchronous writer is process-wide: a scope that uses it starts without a manager
// and ends without one, with the writer ready to be used again (a test may stop it as the
// program's end does).
struct AsyncWriterScope {
  AsyncWriterScope() { Reset(); }
  ~AsyncWriterScope() { Reset(); }
  AsyncWriterScope(const AsyncWriterScope&) = delete;
  AsyncWriterScope& operator=(const AsyncWriterScope&) = delete;
  static void Reset() {
    destroy_async_io_manager(nullptr);
    allow_async_io_after_stop();
  }
};
