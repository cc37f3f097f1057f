// Running test code on a thread started the way the server starts its workers, so that
// what the code needs is shown to fit the stack such a thread gets.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/mutex.h"

inline void RunOnWorkerThread(const std::function<void()>& f) {
  struct Job {
    std::function<void()> f;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } job{f, {}, {}, false};
  uint32_t id = StartThread(
      nullptr,
      [](void* argument) {
        Job* j = static_cast<Job*>(argument);
        j->f();
        std::lock_guard<std::mutex> lock(j->m);
        j->done = true;
        j->cv.notify_one();
      },
      0, &job);
  ASSERT_NE(id, 0u);
  std::unique_lock<std::mutex> lock(job.m);
  job.cv.wait(lock, [&] { return job.done; });
}
