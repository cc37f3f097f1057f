#include "core/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "file_test_support.h"
#include "test_support.h"

namespace {

// Waits up to ms for one byte on fd; returns it, or 0 when none came.
char ReadByteWithin(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  char c = 0;
  if (read(fd, &c, 1) != 1) return 0;
  return c;
}

// The identity of the file open on fd.
struct stat OpenFile(int fd) {
  struct stat file {};
  EXPECT_EQ(fstat(fd, &file), 0);
  return file;
}

// Whether fd still holds the file: a descriptor's number alone says nothing once it is
// closed, as another thread may have opened something under it.
bool StillOpen(int fd, const struct stat& file) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

}  // namespace

TEST(FileLockTest, MissingLockFileIsCreatedAndStaysAndProbeLeavesItFree) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/info.lock";
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
  EXPECT_TRUE(TestPathExists(path));
  {
    FileLock lock(c.ts, path.c_str(), true, false, true);
    EXPECT_GE(lock.fileHandle, 0);
    EXPECT_TRUE(FD_CLOEXEC & fcntl(lock.fileHandle, F_GETFD));
    EXPECT_TRUE(IsFileLocked(c.ts, path.c_str()));
  }
  EXPECT_TRUE(TestPathExists(path));  // lock files stay on disk
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
}

TEST(FileLockTest, SharedLocksCoexistAndAreSeenByTheProbe) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/index.lock";
  FileLock first(c.ts, sstring(path.c_str()), false, false, true);
  FileLock second(c.ts, sstring(path.c_str()), false, false, true);  // granted at once
  EXPECT_TRUE(IsFileLocked(c.ts, path.c_str()));
  first.Release(c.ts);
  EXPECT_TRUE(IsFileLocked(c.ts, path.c_str()));
  second.Release(c.ts);
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
  first.Acquire(c.ts);  // the destructors unlock held locks
  second.Acquire(c.ts);
}

TEST(FileLockTest, ReleaseKeepsTheFileOpenForTheNextAcquire) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/access.lock";
  FileLock lock(c.ts, path.c_str(), true, false, false);
  EXPECT_EQ(lock.fileHandle, -1);
  lock.Release(c.ts);  // nothing held, nothing to do
  lock.Acquire(c.ts);
  int handle = lock.fileHandle;
  lock.Release(c.ts);
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
  lock.Acquire(c.ts);
  EXPECT_EQ(lock.fileHandle, handle);
  EXPECT_TRUE(IsFileLocked(c.ts, path.c_str()));
}

// The destructor lets go of a lock held again after a release, and closes the descriptor
// of one that was released last.
TEST(FileLockTest, DestructionAfterAReleaseClosesAndUnlocks) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/access.lock";
  int handle = -1;
  struct stat file {};
  {
    FileLock lock(c.ts, path.c_str(), true, false, true);
    lock.Release(c.ts);
    lock.Acquire(c.ts);
    handle = lock.fileHandle;
    file = OpenFile(handle);
  }
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
  EXPECT_FALSE(StillOpen(handle, file));
  {
    FileLock lock(c.ts, path.c_str(), false, false, true);
    lock.Release(c.ts);
    handle = lock.fileHandle;
    EXPECT_TRUE(StillOpen(handle, file));
  }
  EXPECT_FALSE(StillOpen(handle, file));
  EXPECT_FALSE(IsFileLocked(c.ts, path.c_str()));
}

TEST(FileLockTest, DeleteOnReleaseRemovesTheFile) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/temp.lock";
  { FileLock lock(c.ts, path.c_str(), true, true, true); }
  EXPECT_FALSE(TestPathExists(path));
}

// Two locks of one process exclude each other as two processes' locks do.
TEST(FileLockTest, ExclusiveLocksInOneProcessWaitForEachOther) {
  TestContext c;
  GlobalsStruct* gs = c.gs;
  ScratchDir dir;
  std::string path = dir.str() + "/lockfile.lock";
  FileLock holder(c.ts, path.c_str(), true, false, true);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    ThreadStruct ts(gs);
    FileLock lock(&ts, path.c_str(), true, false, true);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(acquired.load());
  holder.Release(c.ts);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  holder.Acquire(c.ts);
}

// The holder's own probe must not drop its lock (a per-process record lock would be
// dropped by closing the probe's descriptor), and a second process waits for the holder.
TEST(FileLockTest, TwoProcessesExcludeEachOtherAndTheHoldersProbeKeepsTheLock) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/ipc.lock";
  FileLock holder(c.ts, path.c_str(), true, false, true);
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    GlobalsStruct gs;
    ThreadStruct ts(&gs);
    char seen = IsFileLocked(&ts, path.c_str()) ? 'L' : 'F';
    (void)!write(toParent[1], &seen, 1);
    FileLock lock(&ts, path.c_str(), true, false, true);
    (void)!write(toParent[1], "A", 1);
    _exit(0);
  }
  close(toParent[1]);
  EXPECT_EQ(ReadByteWithin(toParent[0], 10000), 'L');
  // The holder probes its own lock file; the child must still be kept out.
  EXPECT_TRUE(IsFileLocked(c.ts, path.c_str()));
  EXPECT_EQ(ReadByteWithin(toParent[0], 300), 0);
  holder.Release(c.ts);
  EXPECT_EQ(ReadByteWithin(toParent[0], 10000), 'A');
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toParent[0]);
  holder.Acquire(c.ts);
}

TEST(FileLockTest, LockFileInAMissingFolder) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/no-such-folder/x.lock";
  EXPECT_EQ(RaisedBy(c.ts, [&] { IsFileLocked(c.ts, path.c_str()); }),
            "$lang_messages.ERROR_CANT_ACCESS_LOCK_FILE");
  FakeRetrySleep sleeps;
  EXPECT_EQ(RaisedBy(c.ts, [&] { FileLock lock(c.ts, path.c_str(), true, false, true); }),
            "$lang_messages.ERROR_CANT_ACCESS_LOCK_FILE");
  EXPECT_EQ(FakeRetrySleep::calls, 245);
  EXPECT_EQ(FakeRetrySleep::total, 30135);
}

// Probing and deleting never create a lock file, and a lock file is deleted only while
// nobody holds it; a file guarded by another lock file goes only while that one is free.
TEST(FileLockTest, ProbeAndDeletionOfLockFiles) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/task.lock";
  std::string guarded = dir.str() + "/task.data";
  EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kMissing);
  EXPECT_EQ(DeleteLockFileIfFree(path.c_str()), LockProbe::kMissing);
  EXPECT_FALSE(TestPathExists(path));

  FileLock holder(c.ts, path.c_str(), true, false, true);
  { std::ofstream(guarded) << "data"; }
  EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kHeld);
  EXPECT_EQ(DeleteLockFileIfFree(path.c_str()), LockProbe::kHeld);
  EXPECT_EQ(DeleteLockFileIfFree(path.c_str(), guarded.c_str()), LockProbe::kHeld);
  EXPECT_TRUE(TestPathExists(path));
  EXPECT_TRUE(TestPathExists(guarded));
  EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kHeld);  // the probes dropped nothing
  EXPECT_EQ(ProbeFileLock(path.c_str(), true), LockProbe::kHeld);

  // Shared holders count for the plain probe only: the exclusive-only one looks for a
  // writer and passes readers by.
  holder.Release(c.ts);
  {
    FileLock reader(c.ts, path.c_str(), false, false, true);
    FileLock otherReader(c.ts, path.c_str(), false, false, true);
    EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kHeld);
    EXPECT_EQ(ProbeFileLock(path.c_str(), true), LockProbe::kFree);
  }
  EXPECT_EQ(ProbeFileLock(path.c_str(), true), LockProbe::kFree);
  EXPECT_EQ(ProbeFileLock((dir.str() + "/none.lock").c_str(), true), LockProbe::kMissing);
  EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kFree);
  EXPECT_EQ(DeleteLockFileIfFree(path.c_str(), guarded.c_str()), LockProbe::kFree);
  EXPECT_FALSE(TestPathExists(guarded));
  EXPECT_TRUE(TestPathExists(path));
  EXPECT_EQ(DeleteLockFileIfFree(path.c_str()), LockProbe::kFree);
  EXPECT_FALSE(TestPathExists(path));
}

// A lock taken through a descriptor of a file that was deleted meanwhile would guard
// nothing: the next process makes and locks a new file of that name. It is taken on the
// file at the path instead.
TEST(FileLockTest, LockOnADeletedFileIsTakenOnTheFileAtThePath) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/ipc.lock";
  for (bool tryOnly : {false, true}) {
    FileLock lock(c.ts, path.c_str(), true, false, true);
    lock.Release(c.ts);  // the descriptor stays open on the file
    ASSERT_EQ(DeleteLockFileIfFree(path.c_str()), LockProbe::kFree);
    if (tryOnly)
      ASSERT_TRUE(lock.TryAcquire(c.ts));
    else
      lock.Acquire(c.ts);
    EXPECT_EQ(ProbeFileLock(path.c_str()), LockProbe::kHeld) << tryOnly;
    FileLock other(c.ts, path.c_str(), true, false, false);
    EXPECT_FALSE(other.TryAcquire(c.ts)) << tryOnly;
  }
}
