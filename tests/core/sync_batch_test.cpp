#include "core/sync_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// In a build's batch a new file is written under its own name (nothing reads it after a
// crash before the commit); a file already there is still replaced whole by a rename,
// and an update's batch and other threads keep the temporary name for new files too.
TEST(SyncBatchTest, ABuildWritesNewFilesInPlaceAndStillReplacesOldOnes) {
  TestContext c;
  ScratchDir dir;
  EXPECT_FALSE(NewFilesNeedNoRename());
  std::string kept = dir.str() + "/kept";
  std::string old = dir.str() + "/old";
  WriteWholeFile(c.ts, sstring("old\n"), sstring(old.c_str()));
  ASSERT_EQ(link(old.c_str(), kept.c_str()), 0);
  {
    SyncBatchScope batch(SyncBatchKind::kAllOrNothing);
    EXPECT_TRUE(NewFilesNeedNoRename());
    bool otherThread = true;
    std::thread([&] { otherThread = NewFilesNeedNoRename(); }).join();
    EXPECT_FALSE(otherThread);
    WriteFileAtomically(c.ts, "new\n", 4, (dir.str() + "/new").c_str(), 0604, false);
    WriteWholeFile(c.ts, sstring("replaced\n"), sstring(old.c_str()));
    // A write that cannot open its file fails as before and leaves nothing behind.
    EXPECT_EQ(RaisedBy(c.ts, [&] { WriteWholeFile(c.ts, sstring("x"), sstring((dir.str() + "/none/x").c_str())); }),
              "$lang_messages.ERROR_WRITE_FILE");
    CommitSyncBatch(c.ts, dir.str().c_str());
    EXPECT_FALSE(NewFilesNeedNoRename());
  }
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring((dir.str() + "/new").c_str())), sstring("new\n"));
  struct stat status;
  ASSERT_EQ(stat((dir.str() + "/new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(old.c_str())), sstring("replaced\n"));
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(kept.c_str())), sstring("old\n")) << "replaced, not overwritten";
  size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.str())) {
    (void)entry;
    names++;
  }
  EXPECT_EQ(names, 3u) << "no temporary file is left";
  {
    SyncBatchScope batch(SyncBatchKind::kOrdered);
    EXPECT_FALSE(NewFilesNeedNoRename());
  }
}
