#include "core/sync_batch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// A helper thread that joins the batch of the thread it writes for (a load's storing
// thread) writes as that thread would: its marks wait for an all-or-nothing batch, its
// new files in the folder made anew need no rename, and what both threads write at once
// (the helper in a folder of the working directory, on another filesystem where there
// is one, so that both note a filesystem at the same time) is held by the owner's batch,
// one descriptor a filesystem, until the commit. A thread that joins nothing, or a
// batch no longer open, syncs at once.
TEST(SyncBatchTest, AThreadThatJoinsTheOwnersBatchWritesAsTheOwnerWould) {
  TestContext c;
  ScratchDir dir;
  std::string made = dir.str() + "/made";
  std::filesystem::create_directories(made);
  std::string elsewhere = (std::filesystem::current_path() / "sync-join-XXXXXX").string();
  ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
  struct stat madeStatus;
  struct stat elsewhereStatus;
  ASSERT_EQ(stat(made.c_str(), &madeStatus), 0);
  ASSERT_EQ(stat(elsewhere.c_str(), &elsewhereStatus), 0);
  const size_t filesystems = madeStatus.st_dev == elsewhereStatus.st_dev ? 1 : 2;
  EXPECT_EQ(OpenSyncBatchOfThisThread(), nullptr);
  size_t before = OpenDescriptors();
  {
    SyncBatchScope batch(SyncBatchKind::kAllOrNothing, made.c_str());
    SyncBatch* owners = OpenSyncBatchOfThisThread();
    ASSERT_NE(owners, nullptr);
    bool joinedMarksWait = false;
    bool joinedNoRename = false;
    bool aloneMarksWait = true;
    std::atomic<int> ready{0};
    std::thread helper([&] {
      TestContext h;
      {
        SyncBatchJoin join(owners);
        joinedMarksWait = RecoveryMarksWait();
        joinedNoRename = NewFilesNeedNoRename((made + "/helper").c_str());
        ready++;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < 100; i++) {
          std::string path = elsewhere + "/helper" + std::to_string(i);
          WriteWholeFile(h.ts, sstring("helper\n"), sstring(path.c_str()));
        }
      }
      aloneMarksWait = RecoveryMarksWait();
    });
    ready++;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 100; i++) {
      std::string path = made + "/owner" + std::to_string(i);
      WriteWholeFile(c.ts, sstring("owner\n"), sstring(path.c_str()));
    }
    helper.join();
    EXPECT_TRUE(joinedMarksWait);
    EXPECT_TRUE(joinedNoRename);
    EXPECT_FALSE(aloneMarksWait) << "the join ends with its scope";
    EXPECT_EQ(OpenDescriptors(), before + filesystems) << "one descriptor for each filesystem written to";
    CommitSyncBatch(c.ts, made.c_str());
    EXPECT_EQ(OpenDescriptors(), before);
  }
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring((elsewhere + "/helper99").c_str())), sstring("helper\n"));
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring((made + "/owner99").c_str())), sstring("owner\n"));
  std::error_code ignored;
  std::filesystem::remove_all(elsewhere, ignored);
  // Joining no batch changes nothing.
  bool marksWait = true;
  std::thread([&] {
    SyncBatchJoin join(nullptr);
    marksWait = RecoveryMarksWait();
  }).join();
  EXPECT_FALSE(marksWait);
}

// In a build's batch a new file of the folder the build makes anew is written under its
// own name (nothing there is read after a crash before the commit), and one it rewrites
// with as many bytes in place; any other file there is still replaced whole by a rename. Files elsewhere, an update's batch and other
// threads keep the temporary name.
TEST(SyncBatchTest, ABuildWritesNewFilesOfItsFolderInPlaceAndStillReplacesOldOnes) {
  TestContext c;
  ScratchDir dir;
  std::string folder = dir.str() + "/main";
  ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
  std::string inside = folder + "/table/header.cfg";
  EXPECT_FALSE(NewFilesNeedNoRename(inside.c_str()));
  std::string kept = folder + "/kept";
  std::string old = folder + "/old";
  WriteWholeFile(c.ts, sstring("old\n"), sstring(old.c_str()));
  ASSERT_EQ(link(old.c_str(), kept.c_str()), 0);
  {
    SyncBatchScope batch(SyncBatchKind::kAllOrNothing, (folder + "/").c_str());
    struct Case {
      std::string path;
      bool inPlace;
    };
    for (const Case& k : {Case{inside, true}, Case{folder + "/new", true}, Case{folder + "/a/../b", false},
                          Case{folder + "/..", false}, Case{folder + "/../x", false}, Case{folder + "/a/..b", true},
                          Case{folder, false}, Case{folder + "x/y", false}, Case{dir.str() + "/y", false}})
      EXPECT_EQ(NewFilesNeedNoRename(k.path.c_str()), k.inPlace) << k.path;
    bool otherThread = true;
    std::thread([&] { otherThread = NewFilesNeedNoRename(inside.c_str()); }).join();
    EXPECT_FALSE(otherThread);
    WriteFileAtomically(c.ts, "new\n", 4, (folder + "/new").c_str(), 0604, false);
    // The build's own file rewritten with as many bytes stays the same file; with another
    // length, or with a second name, it is replaced.
    auto inode = [](const std::string& p) {
      struct stat st;
      return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::string header = folder + "/header";
    WriteWholeFile(c.ts, sstring("dirty\n"), sstring(header.c_str()));
    ino_t first = inode(header);
    WriteWholeFile(c.ts, sstring("clean\n"), sstring(header.c_str()));
    EXPECT_EQ(inode(header), first);
    EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(header.c_str())), sstring("clean\n"));
    WriteWholeFile(c.ts, sstring("longer\n"), sstring(header.c_str()));
    EXPECT_NE(inode(header), first);
    EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(header.c_str())), sstring("longer\n"));
    // A new file written without a sync (a hierarchy's progress) is made under its own
    // name too, with no temporary name moved over it; rewritten, it is replaced whole.
    std::string progress = folder + "/progress";
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    WriteScratchFile(c.ts, sstring("count 1\n"), sstring(progress.c_str()));
    std::vector<std::string> seen;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        seen.push_back(std::string(event->mask & IN_MOVED_TO ? "moved " : "made ") + event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    EXPECT_EQ(seen, std::vector<std::string>{"made progress"});
    ino_t made = inode(progress);
    WriteScratchFile(c.ts, sstring("count 2\n"), sstring(progress.c_str()));
    EXPECT_NE(inode(progress), made);
    EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(progress.c_str())), sstring("count 2\n"));
    WriteWholeFile(c.ts, sstring("OLD\n"), sstring(old.c_str()));
    WriteWholeFile(c.ts, sstring("replaced\n"), sstring(old.c_str()));
    // A write that cannot open its file fails as before and leaves nothing behind.
    EXPECT_EQ(RaisedBy(c.ts, [&] { WriteWholeFile(c.ts, sstring("x"), sstring((folder + "/none/x").c_str())); }),
              "$lang_messages.ERROR_WRITE_FILE");
    CommitSyncBatch(c.ts, folder.c_str());
    EXPECT_FALSE(NewFilesNeedNoRename(inside.c_str()));
  }
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring((folder + "/new").c_str())), sstring("new\n"));
  struct stat status;
  ASSERT_EQ(stat((folder + "/new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(old.c_str())), sstring("replaced\n"));
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(kept.c_str())), sstring("old\n")) << "replaced, not overwritten";
  size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    names++;
  }
  EXPECT_EQ(names, 5u) << "no temporary file is left";
  {
    SyncBatchScope batch(SyncBatchKind::kOrdered, folder.c_str());
    EXPECT_FALSE(NewFilesNeedNoRename(inside.c_str())) << "an update's batch";
  }
  {
    SyncBatchScope batch(SyncBatchKind::kAllOrNothing);
    EXPECT_FALSE(NewFilesNeedNoRename(inside.c_str())) << "a batch that names no folder";
  }
}

// A writer that made a file's folder itself just now says the file is missing, and a new
// file of a build's folder is then made without a look first. Whatever lies there after
// all (another process's file, a link, a folder) is written as without the word: the same
// bytes, mode, link and error, and the same file kept (under its own name) or not.
TEST(SyncBatchTest, AFileSaidMissingThatIsThereAfterAllIsWrittenAsWithoutTheWord) {
  TestContext c;
  ScratchDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& elsewhere)> prepare;
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"another length, mode 0600",
       [](const std::string& path, const std::string&) {
         WriteTestFile(path, "longer old text\n");
         chmod(path.c_str(), 0600);
       }},
      {"as long, mode 0604",
       [](const std::string& path, const std::string&) {
         WriteTestFile(path, "old!\n");
         chmod(path.c_str(), 0604);
       }},
      {"a link to a file elsewhere",
       [](const std::string& path, const std::string& elsewhere) {
         WriteTestFile(elsewhere, "target\n");
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"a folder", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0750), 0); }},
  };
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    struct Outcome {
      std::string error, text, elsewhereText;
      unsigned mode = 0;
      bool link = false, keptUnderItsName = false;
      bool operator==(const Outcome&) const = default;
    };
    auto outcome = [&](bool saidMissing) {
      const std::string folder = dir.str() + "/main" + std::to_string(number++);
      EXPECT_EQ(mkdir(folder.c_str(), 0750), 0);
      const std::string path = folder + "/t/header.cfg";
      const std::string elsewhere = dir.str() + "/elsewhere" + std::to_string(number);
      EXPECT_EQ(mkdir((folder + "/t").c_str(), 0750), 0);
      if (k.prepare) k.prepare(path, elsewhere);
      Outcome o;
      SyncBatchScope batch(SyncBatchKind::kAllOrNothing, folder.c_str());
      struct stat written {};
      o.error = RaisedBy(c.ts, [&] {
        WriteWholeFileNoting(c.ts, sstring("new!\n"), sstring(path.c_str()), true, &written, saidMissing);
      });
      CommitSyncBatch(c.ts, folder.c_str());
      struct stat now {};
      o.link = lstat(path.c_str(), &now) == 0 && S_ISLNK(now.st_mode);
      if (stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
        o.text = ReadWholeFileToString(c.ts, sstring(path.c_str())).text;
        o.mode = now.st_mode & 07777;
        o.keptUnderItsName = written.st_ino != 0 && written.st_ino == now.st_ino;
      }
      if (std::filesystem::exists(elsewhere)) o.elsewhereText = ReadWholeFileToString(c.ts, sstring(elsewhere.c_str())).text;
      return o;
    };
    const Outcome looked = outcome(false);
    const Outcome said = outcome(true);
    EXPECT_TRUE(said == looked) << said.error << "|" << said.text << "|" << said.mode << "|" << said.keptUnderItsName
                                << " against " << looked.error << "|" << looked.text << "|" << looked.mode << "|"
                                << looked.keptUnderItsName;
    if (k.prepare == nullptr) {
      EXPECT_TRUE(said.keptUnderItsName);
    }
  }
}
