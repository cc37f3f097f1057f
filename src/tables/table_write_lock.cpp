#include "tables/table_write_lock.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "config/database_paths.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/table.h"

namespace {

// The locks the thread holds, by lock file, with how often each is held.
struct HeldLock {
  std::unique_ptr<FileLock> lock;
  int64_t count = 0;
  // Tells one holding from the next: a lock released and taken again gets another.
  uint64_t holding = 0;
};
thread_local std::map<std::string, HeldLock> heldLocks;
thread_local uint64_t lastHolding = 0;

// A folder a drop found missing under a held lock (NoteTableFolderMissing).
struct MissingFolderNote {
  std::string folder;
  std::string lockPath;
  uint64_t holding = 0;
};
thread_local MissingFolderNote missingFolder;

sstring LockPathOfTable(ThreadStruct* ts, const sstring& tableName) {
  return JoinPath(JoinPath(get_main_database_directory(ts), "TableLocks"), LowerCaseTableName(tableName) + ".lock");
}

// The holding of the lock at path this thread has now, 0 when it holds none.
uint64_t HoldingOf(const std::string& path) {
  auto it = heldLocks.find(path);
  return it == heldLocks.end() || it->second.count <= 0 ? 0 : it->second.holding;
}

// Pauses between attempts grow to this many milliseconds.
const uint64_t kLongestPause = 200;

}  // namespace

TableWriteLock::TableWriteLock(ThreadStruct* ts, const sstring& tableName) {
  sstring name = LowerCaseTableName(tableName);
  CheckTableName(ts, name);
  sstring folder = JoinPath(get_main_database_directory(ts), "TableLocks");
  path = JoinPath(folder, name + ".lock");
  HeldLock& held = heldLocks[path.text];
  if (held.count > 0) {
    held.count++;
    return;
  }
  try {
    auto lock = std::make_unique<FileLock>(ts, path, true, false, false);
    // The folder is nearly always there (an erase of the database takes it): it is made
    // only when the lock file cannot be created.
    if (!lock->TryOpen() && errno == ENOENT)
      MakeDirectoryPath(ts, folder.text, PermissionsPreference(ts, "database_directory_permissions"));
    uint64_t pause = 1;
    bool waiting = false;
    while (!lock->TryAcquire(ts)) {
      if (!waiting && ts->progressMeter != nullptr) {
        SetErrorParameter(ts, 1, name);
        ts->progressMeter->SetCurrentStepDescription(
            sstring(ExpandLangExpression(ts, "$lang_stats.progress.waiting_for_table")));
      }
      waiting = true;
      ProgressMeter::StopIfCancelled(ts);
      SleepMilliseconds(pause);
      if (pause < kLongestPause) pause *= 2;
    }
    held.lock = std::move(lock);
    held.count = 1;
    held.holding = ++lastHolding;
  } catch (...) {
    heldLocks.erase(path.text);
    throw;
  }
}

TableWriteLock::~TableWriteLock() {
  auto it = heldLocks.find(path.text);
  if (it == heldLocks.end() || --it->second.count > 0) return;
  // The file goes while the lock is still held: a writer waiting on it finds it gone
  // once it gets the lock, and takes the lock of the new file instead (FileLock).
  unlink(path.text);
  heldLocks.erase(it);
}

void RemoveUnheldTableLock(ThreadStruct* ts, const sstring& tableName) {
  sstring name = LowerCaseTableName(tableName);
  CheckTableName(ts, name);
  DeleteLockFileIfFree(JoinPath(JoinPath(get_main_database_directory(ts), "TableLocks"), name + ".lock").text);
}

void NoteTableFolderMissing(ThreadStruct* ts, const sstring& tableName, const sstring& folder) {
  ForgetTableFolderMissing();
  std::string lockPath = LockPathOfTable(ts, tableName).text;
  uint64_t holding = HoldingOf(lockPath);
  if (holding == 0) return;
  missingFolder.folder = folder.text;
  missingFolder.lockPath = std::move(lockPath);
  missingFolder.holding = holding;
}

void ForgetTableFolderMissing() { missingFolder = MissingFolderNote(); }

bool TakeTableFolderMissing(ThreadStruct* ts, const sstring& tableName, const sstring& folder) {
  if (missingFolder.holding == 0) return false;
  MissingFolderNote note = std::move(missingFolder);
  ForgetTableFolderMissing();
  return note.folder == folder.text && note.lockPath == LockPathOfTable(ts, tableName).text &&
         HoldingOf(note.lockPath) == note.holding;
}
