#include "core/sync_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/file_io.h"
#include "file_test_support.h"
#include "test_support.h"

namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    n++;
  }
  return n;
}

}  // namespace

// Many files written in a batch: each is whole, the batch holds one descriptor for their
// filesystem (not one per file), and none once it is committed or abandoned.
TEST(SyncBatchTest, ABatchHoldsOneDescriptorPerFilesystemUntilItEnds) {
  TestContext c;
  ScratchDir dir;
  size_t before = OpenDescriptors();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    {
      SyncBatchScope batch(SyncBatchKind::kAllOrNothing);
      for (int i = 0; i < 40; i++) {
        std::string path = dir.str() + "/file" + std::to_string(i);
        WriteWholeFile(c.ts, sstring(("text " + std::to_string(i) + "\n").c_str()), sstring(path.c_str()));
      }
      EXPECT_EQ(OpenDescriptors(), before + 1);
      if (commit) {
        CommitSyncBatch(c.ts, dir.str().c_str());
        EXPECT_EQ(OpenDescriptors(), before);
      }
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(ReadWholeFileToString(c.ts, sstring((dir.str() + "/file39").c_str())), sstring("text 39\n"));
  }
  // A commit with no batch open syncs the folder's filesystem and keeps nothing open.
  CommitSyncBatch(c.ts, dir.str().c_str());
  EXPECT_EQ(OpenDescriptors(), before);
}

// Recovery marks wait only for a build's (all or nothing) batch, only in the thread that
// opened it: an update's marks and every other thread's writes sync at once.
TEST(SyncBatchTest, MarksWaitOnlyInTheThreadOfAnAllOrNothingBatch) {
  TestContext c;
  ScratchDir dir;
  EXPECT_FALSE(RecoveryMarksWait());
  {
    SyncBatchScope batch(SyncBatchKind::kAllOrNothing);
    EXPECT_TRUE(RecoveryMarksWait());
    bool otherThread = true;
    std::thread([&] { otherThread = RecoveryMarksWait(); }).join();
    EXPECT_FALSE(otherThread);
    CommitSyncBatch(c.ts, dir.str().c_str());
    EXPECT_FALSE(RecoveryMarksWait()) << "the commit closes the batch";
  }
  {
    SyncBatchScope batch(SyncBatchKind::kOrdered);
    EXPECT_FALSE(RecoveryMarksWait());
    // Clearing a mark syncs what the batch holds so far and leaves it open.
    WriteWholeFile(c.ts, sstring("x\n"), sstring((dir.str() + "/before_mark").c_str()));
    SyncBeforeClearingMark(c.ts, dir.str().c_str());
    {
      SyncBatchScope joined(SyncBatchKind::kAllOrNothing);
      EXPECT_FALSE(RecoveryMarksWait()) << "a nested batch joins the open one, of its kind";
    }
    size_t held = OpenDescriptors();
    WriteWholeFile(c.ts, sstring("y\n"), sstring((dir.str() + "/after_mark").c_str()));
    EXPECT_EQ(OpenDescriptors(), held) << "the batch is still open and holds the filesystem";
  }
  EXPECT_FALSE(RecoveryMarksWait());
}
