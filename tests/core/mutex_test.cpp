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

TEST(MutexTest, ReentryIsCountedAndOnlyTheLastUnlockLetsGo) {
  Mutex m;
  EXPECT_FALSE(m.HeldByCurrentThread());
  const int kDepth = 50;
  for (int i = 1; i <= kDepth; i++) {
    if (i % 2 == 0)
      m.Lock();
    else
      ASSERT_TRUE(m.TryLock());
    EXPECT_EQ(m.DepthOfCurrentThread(), i);
  }
  auto takenElsewhere = [&m] {
    bool taken = false;
    std::thread t([&] {
      EXPECT_FALSE(m.HeldByCurrentThread());
      EXPECT_EQ(m.DepthOfCurrentThread(), 0);
      // Another thread cannot let go of it either.
      m.Unlock();
      taken = m.TryLock();
      if (taken) m.Unlock();
    });
    t.join();
    return taken;
  };
  for (int i = kDepth; i >= 1; i--) {
    EXPECT_FALSE(takenElsewhere()) << "free at depth " << i;
    EXPECT_TRUE(m.HeldByCurrentThread());
    m.Unlock();
  }
  EXPECT_FALSE(m.HeldByCurrentThread());
  EXPECT_EQ(m.DepthOfCurrentThread(), 0);
  EXPECT_TRUE(takenElsewhere());
  // An unlock too many changes nothing.
  m.Unlock();
  EXPECT_TRUE(m.TryLock());
  EXPECT_EQ(m.DepthOfCurrentThread(), 1);
  m.Unlock();
}

TEST(MutexTest, NoLockingFlagLeavesEveryThreadIn) {
  Mutex m;
  m.noLocking = true;
  m.Lock();
  m.Lock();
  EXPECT_FALSE(m.HeldByCurrentThread());
  bool inside = false;
  std::thread t([&] {
    m.Lock();  // would wait for ever if the lock were taken
    inside = true;
    m.Unlock();
  });
  t.join();
  EXPECT_TRUE(inside);
  m.Unlock();
  m.Unlock();
  // With the flag clear again, the lock works as a lock.
  m.noLocking = false;
  m.Lock();
  bool taken = true;
  std::thread u([&] { taken = m.TryLock(); });
  u.join();
  EXPECT_FALSE(taken);
  m.Unlock();
}

// Two threads that each take the lock, re-enter it and change a plain counter: no
// increment may be lost, and a thread that has to wait is woken when the other lets go.
TEST(MutexTest, TwoThreadsContendWithoutLosingAnUpdate) {
  Mutex m;
  int64_t counter = 0;
  const int kRounds = 100000;
  auto work = [&] {
    for (int i = 0; i < kRounds; i++) {
      MutexLockHolder outer(m);
      int64_t v = counter;
      {
        MutexLockHolder inner(m);
        counter = v + 1;
      }
      if (i % 1000 == 0) std::this_thread::yield();  // let the other one queue up
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2 * kRounds);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

TEST(MutexTest, AWaitingThreadSleepsUntilTheOwnerLetsGo) {
  Mutex m;
  m.Lock();
  m.Lock();
  std::atomic<bool> entered{false};
  std::thread t([&] {
    MutexLockHolder hold(m);
    entered = true;
  });
  // Long enough for the waiter to give up spinning and sleep on the lock.
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(entered.load());
  m.Unlock();
  platform::SleepMilliseconds(20);
  EXPECT_FALSE(entered.load());  // still held once
  m.Unlock();
  t.join();
  EXPECT_TRUE(entered.load());
}
