// Durability grouped by commit. A writer that replaces a file by a rename must have the
// new file's bytes on disk before anything that counts on them is; syncing each file
// and its folder as it is written gives that, at the price of a wait for the disk (a
// journal commit) for every file. A database build or update writes hundreds of files
// before the one write that commits them (the information saying the build is done,
// the update's commit mark), and only that write needs the others on disk first.
// Between BeginSyncBatch and CommitSyncBatch the writers leave their syncs to the batch:
// the commit syncs each filesystem they wrote to (one syncfs each, through a descriptor
// opened at the first write there, so that a write error met in the meantime is
// reported), and the commit mark is written after it, synced on its own as before.
// (Syncing the written files one by one at the commit costs a journal commit each on
// ext4, several times the one syncfs even when other programs have written to the same
// filesystem.)
//
// Two kinds of batch:
//  - all or nothing (a build): nothing the batch writes is read after a crash before the
//    commit (the next run builds again), so recovery marks wait for the commit as well;
//  - ordered (an update, which changes some tables in place): a recovery mark set during
//    the batch is synced at once, before the changes it announces can reach the disk,
//    and clearing one first syncs what the batch wrote, so that the mark never goes
//    before the changes it guarded are on disk.
// Outside a batch every write syncs at once, as it always did.
#pragma once

#include <sys/stat.h>

class ThreadStruct;

enum class SyncBatchKind { kAllOrNothing, kOrdered };

// Opens the thread's batch (one at a time; a second begin while one is open joins it).
// Only the thread's own writes wait for it; other threads' sync at once. An all-or-nothing
// batch may name the folder it makes anew (a build's database folder): nothing in it is
// read after a crash before the commit.
void BeginSyncBatch(SyncBatchKind kind, const char* remadeFolder = nullptr);
// Syncs the folder's filesystem and what the batch deferred, and closes the batch (a
// commit inside a joined batch closes the outer one too: its later writes then sync at
// once); raises ERROR_WRITE_FILE naming the folder when the system reports that a write
// did not reach the disk. Without an open batch the folder's filesystem is still synced.
void CommitSyncBatch(ThreadStruct* ts, const char* folder);
// Closes the batch without its sync (the work failed before its commit: nothing relies
// on what it wrote).
void AbandonSyncBatch();

// Closes an open batch when the scope ends without its commit.
struct SyncBatchScope {
  explicit SyncBatchScope(SyncBatchKind kind, const char* remadeFolder = nullptr) {
    BeginSyncBatch(kind, remadeFolder);
  }
  ~SyncBatchScope() { AbandonSyncBatch(); }
  SyncBatchScope(const SyncBatchScope&) = delete;
  SyncBatchScope& operator=(const SyncBatchScope&) = delete;
};

// The writers' syncs. With a batch open they note the file's filesystem and return
// true; otherwise they sync at once and return whether the system did (a path that
// does not open counts as done: the caller's next step reports it; a folder that refuses
// is no reason to fail). A batch's look at the file (its status, taken to note the
// filesystem) is copied to seen when given; seen is left as it was otherwise.
bool SyncFileOrDefer(int fd, struct stat* seen = nullptr);
bool SyncPathOrDefer(const char* path);
// The same for a file whose filesystem the caller knows (device, its st_dev, from a look
// it took anyway): nothing at all to do when the batch covers that filesystem already.
bool SyncPathOrDeferOn(const char* path, unsigned long long device);
void SyncFolderOrDefer(const char* folder);
// The same for the folder of a file just made in it, whose filesystem the batch noted
// (file: the status SyncFileOrDefer gave): a new file lies on its folder's filesystem,
// so the commit's sync of it makes the folder's new entry durable too, and the folder
// needs no look of its own. Without such a note it is SyncFolderOrDefer.
void SyncFolderOfNewFileOrDefer(const char* folder, const struct stat& file);
// Starts writing back the file's changed pages (fd, open for writing) without waiting,
// when the thread's open batch already holds a descriptor on the file's filesystem, so
// that the commit's sync finds less left to write; nothing otherwise. The order of what
// reaches the disk is not changed by it: the system may write a changed page back at any
// time after its write anyway, and the commit still waits for every page before its
// mark. A write error of these pages is reported by the commit's sync, whose descriptor
// was opened before them.
void StartWriteBackWithBatch(int fd);
// A folder synced at once, batch or not.
void SyncFolderNow(const char* folder);
// Whether a new file at path may be written under its own name rather than by way of a
// temporary one and a rename: only inside the folder an all-or-nothing batch of this
// thread makes anew, where nothing is read after a crash before the commit, which syncs
// it. Anywhere else (a file a crash would leave half-written for later runs) it may not.
bool NewFilesNeedNoRename(const char* path);
// A helper thread that writes for a thread with a batch open (a load's storing thread)
// joins that batch while it writes: its writes then wait for the owner's commit, as the
// owner's own would, and a new file in the folder being made anew needs no rename. The
// owner keeps its batch open (no commit, no abandon) until the helper has left it.
struct SyncBatch;
// The batch this thread has open (or joined), or null.
SyncBatch* OpenSyncBatchOfThisThread();
// Joins batch for the scope (nothing when batch is null).
struct SyncBatchJoin {
  explicit SyncBatchJoin(SyncBatch* batch);
  ~SyncBatchJoin();
  SyncBatchJoin(const SyncBatchJoin&) = delete;
  SyncBatchJoin& operator=(const SyncBatchJoin&) = delete;

 private:
  SyncBatch* saved;
};
// Whether a recovery mark written now may wait for the batch's commit.
bool RecoveryMarksWait();
// Before a recovery mark is cleared: an ordered batch syncs what it wrote so far (and
// stays open).
void SyncBeforeClearingMark(ThreadStruct* ts, const char* folder);
