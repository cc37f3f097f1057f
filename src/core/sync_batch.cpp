#include "core/sync_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/fstring.h"
#include "core/utilities.h"
#include "platform/machine.h"

// A thread's batch. Its own thread and the threads that joined it (JoinSyncBatch) use
// it, each under the lock; only its own thread opens and closes it.
struct SyncBatch {
  std::mutex lock;
  int depth = 0;
  SyncBatchKind kind = SyncBatchKind::kAllOrNothing;
  // The folder an all-or-nothing batch builds anew (empty when not given).
  std::string remade;
  // One descriptor on each filesystem written to, opened at the first deferred write
  // there: syncfs reports the write errors met since its descriptor was opened.
  std::vector<std::pair<dev_t, int>> filesystems;

  bool Known(dev_t device) const {
    for (const auto& known : filesystems)
      if (known.first == device) return true;
    return false;
  }

  // Keeps own, a descriptor on the device's filesystem; false when own is none (the
  // write then syncs at once).
  bool Note(dev_t device, int own) {
    if (own < 0) return false;
    filesystems.emplace_back(device, own);
    return true;
  }

  // Syncs every filesystem noted; the first error (errno), or 0.
  int SyncAll() {
    int error = 0;
    for (const auto& known : filesystems)
      if (syncfs(known.second) != 0 && error == 0) error = errno;
    return error;
  }

  void Close() {
    for (const auto& known : filesystems) close(known.second);
    filesystems.clear();
    remade.clear();
    depth = 0;
  }
};

namespace {

using Batch = SyncBatch;

// The batch of another thread that this one writes for (a load's storing thread), or
// null.
thread_local SyncBatch* joinedBatch = nullptr;

// The thread's own batch, or the one it joined: writes of other threads (a server's
// other tasks) sync at once.
Batch& TheBatch() {
  thread_local Batch batch;
  return joinedBatch != nullptr ? *joinedBatch : batch;
}

using Hold = std::lock_guard<std::mutex>;

void RaiseSyncError(ThreadStruct* ts, const char* folder, int error) {
  SetErrorParameter(ts, 1, sstring(folder));
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
}

// Note the filesystem of a written file or folder when a batch is open.
bool DeferredFile(int fd, struct stat* seen) {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  struct stat status;
  if (batch.depth == 0 || fstat(fd, &status) != 0) return false;
  if (seen != nullptr) *seen = status;
  return batch.Known(status.st_dev) || batch.Note(status.st_dev, fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool DeferredPath(const char* path) {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  struct stat status;
  if (batch.depth == 0 || stat(path, &status) != 0) return false;
  return batch.Known(status.st_dev) || batch.Note(status.st_dev, open(path, O_RDONLY | O_CLOEXEC));
}

// False when the system refused the sync (a path that does not open is left to the
// caller's next step).
bool SyncPathNow(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return true;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

void BeginSyncBatch(SyncBatchKind kind, const char* remadeFolder) {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  if (batch.depth++ != 0) return;
  batch.kind = kind;
  if (kind == SyncBatchKind::kAllOrNothing && remadeFolder != nullptr) batch.remade = remadeFolder;
  while (batch.remade.size() > 1 && batch.remade.back() == '/') batch.remade.pop_back();
}

void CommitSyncBatch(ThreadStruct* ts, const char* folder) {
  Batch& batch = TheBatch();
  std::unique_lock<std::mutex> hold(batch.lock);
  // The folder's filesystem too: its caller may have written there without syncs (an
  // update's information saves, the names its dictionaries' links made), also when no
  // batch is open.
  struct stat status;
  if (stat(folder, &status) == 0 && !batch.Known(status.st_dev))
    batch.Note(status.st_dev, open(folder, O_RDONLY | O_CLOEXEC));
  int error = batch.SyncAll();
  batch.Close();
  hold.unlock();
  if (error != 0) RaiseSyncError(ts, folder, error);
}

void AbandonSyncBatch() {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  if (batch.depth > 0 && --batch.depth == 0) batch.Close();
}

bool SyncFileOrDefer(int fd, struct stat* seen) { return DeferredFile(fd, seen) || fsync(fd) == 0; }

bool SyncPathOrDefer(const char* path) { return DeferredPath(path) || SyncPathNow(path, O_RDONLY); }

// Whether an open batch will sync the filesystem of this device at its commit.
static bool BatchCoversDevice(dev_t device) {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  return batch.depth > 0 && batch.Known(device);
}

bool SyncPathOrDeferOn(const char* path, unsigned long long device) {
  return BatchCoversDevice(static_cast<dev_t>(device)) || SyncPathOrDefer(path);
}

void SyncFolderOrDefer(const char* folder) {
  if (!DeferredPath(folder)) SyncFolderNow(folder);
}

void SyncFolderOfNewFileOrDefer(const char* folder, const struct stat& file) {
  if (file.st_ino != 0 && BatchCoversDevice(file.st_dev)) return;
  SyncFolderOrDefer(folder);
}

void StartWriteBackWithBatch(int fd) {
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !BatchCoversDevice(status.st_dev)) return;
  platform::StartWritingBack(fd);
}

void SyncFolderNow(const char* folder) { SyncPathNow(folder, O_RDONLY | O_DIRECTORY); }

bool NewFilesNeedNoRename(const char* path) {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  if (batch.depth == 0 || batch.kind != SyncBatchKind::kAllOrNothing || batch.remade.empty()) return false;
  // Below the folder by name, and staying there: no step back up.
  const std::string& folder = batch.remade;
  if (strncmp(path, folder.c_str(), folder.size()) != 0 || path[folder.size()] != '/') return false;
  for (const char* step = strstr(path + folder.size(), "/.."); step != nullptr; step = strstr(step + 1, "/.."))
    if (step[3] == '/' || step[3] == 0) return false;
  return true;
}

bool RecoveryMarksWait() {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  return batch.depth > 0 && batch.kind == SyncBatchKind::kAllOrNothing;
}

void SyncBeforeClearingMark(ThreadStruct* ts, const char* folder) {
  Batch& batch = TheBatch();
  std::unique_lock<std::mutex> hold(batch.lock);
  if (batch.depth == 0 || batch.kind != SyncBatchKind::kOrdered) return;
  int error = batch.SyncAll();
  hold.unlock();
  if (error != 0) RaiseSyncError(ts, folder, error);
}

SyncBatch* OpenSyncBatchOfThisThread() {
  Batch& batch = TheBatch();
  Hold hold(batch.lock);
  return batch.depth > 0 ? &batch : nullptr;
}

SyncBatchJoin::SyncBatchJoin(SyncBatch* batch) : saved(joinedBatch) {
  if (batch != nullptr) joinedBatch = batch;
}

SyncBatchJoin::~SyncBatchJoin() { joinedBatch = saved; }
