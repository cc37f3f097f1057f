#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/machine.h"

TEST(MutexTest, ReentrantAndReleasedByScope) {
  Mutex m;
  m.Lock();
  m.Lock();
  m.Unlock();
  m.Unlock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
  try {
    MutexLockHolder hold(m);
    throw std::runtime_error("leave by exception");
  } catch (const std::runtime_error&) {
  }
  // Another thread can take it: the holder released it.
  bool taken = false;
  std::thread t([&] {
    taken = m.TryLock();
    if (taken) m.Unlock();
  });
  t.join();
  EXPECT_TRUE(taken);
}

struct SharedCounter {
  Mutex lock;
  int64_t value = 0;
  std::atomic<int> finished{0};
  std::atomic<int> sawArgument{0};
};

static void AddMany(void* arg) {
  SharedCounter* shared = static_cast<SharedCounter*>(arg);
  shared->sawArgument++;
  for (int i = 0; i < 10000; i++) {
    MutexLockHolder hold(shared->lock);
    int64_t v = shared->value;
    shared->value = v + 1;
  }
  shared->finished++;
}

TEST(MutexTest, StartThreadRunsWithTheArgumentUnderOneLock) {
  SharedCounter shared;
  for (int i = 0; i < 4; i++) {
    EXPECT_NE(StartThread(nullptr, AddMany, 0, &shared), 0u);
  }
  for (int wait = 0; wait < 6000 && shared.finished.load() < 4; wait++)
    platform::SleepMilliseconds(5);
  ASSERT_EQ(shared.finished.load(), 4);
  EXPECT_EQ(shared.sawArgument.load(), 4);
  EXPECT_EQ(shared.value, 40000);
}

TEST(MutexTest, NoLockingFlagMakesLockANoOp) {
  Mutex m;
  m.noLocking = true;
  m.Lock();
  bool taken = false;
  std::thread t([&] { taken = m.TryLock(); });
  t.join();
  EXPECT_TRUE(taken);
  m.Unlock();
}
