// Non-unique indexes of local tables and their upkeep (see local_file_table.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/test_kill_point.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/profile_database_access.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"

namespace {

std::atomic<IndexReaderHook> indexReaderHook{nullptr};

void ReachIndexReaderStage(const char* stage) {
  if (IndexReaderHook hook = indexReaderHook.load(std::memory_order_relaxed)) hook(stage);
}

// The lock file of a filter pass that extends the index's store (see local_file_table.h).
const char kPassLockName[] = "pass.lock";

// Whether a filter pass holds the store of the index folder (its pass.lock), or may: a
// lock that cannot be asked counts as held, and the reader then scans, which is always
// right.
bool PassMayHoldStore(const sstring& indexDirectory) {
  return CountsAsHeld(ProbeFileLock(JoinPath(indexDirectory, kPassLockName).text));
}

// What a reader of a store records of the folder's pass.lock when it opens the store
// (under the shared index.lock, the lock free), and looks at again after each page it
// loads later: a pass advances the generation before it opens the store, so a page
// loaded while the generation still reads as recorded and the lock is free was read
// before any pass wrote one (a pass that began and ended between two loads is caught
// by the generation, seqlock style). Otherwise the load raises PagesChangedUnderReader
// and the reader answers by scanning the rows it opened the table with.
// Cost of each page load: one pread of 8 bytes and one fcntl on a descriptor kept open.
class PassWatch : public PageLoadCheck {
 public:
  PassWatch(int fd, int64_t generation, const sstring& path) : fd(fd), generation(generation), path(path) {}
  ~PassWatch() override { close(fd); }
  PassWatch(const PassWatch&) = delete;
  PassWatch& operator=(const PassWatch&) = delete;

  void AfterPageLoad(ThreadStruct* ts) override {
    int64_t now = -1;
    if (ReadLockFileGeneration(fd, &now) && now == generation && ProbeOpenLockFile(fd) == LockProbe::kFree) return;
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "A filter pass began to write the index store in " << path << " after it was opened\n";
    throw PagesChangedUnderReader{path};
  }

 private:
  int fd;
  int64_t generation;
  sstring path;
};

enum class WatchStart { kWatching, kScan };

// Records the generation of the folder's pass.lock, open as fd (taken over; -1 when it
// could not be had), for a reader about to open the store, the shared index.lock held;
// kScan when a pass holds the store or the lock file cannot be used. Every table's index
// is watched, not only the main table's (which alone a filter pass extends): the writers
// that drop, empty or rebuild a store, or swap or remove its table's folder, advance the
// generation too (RetireNonUniqueIndexStore). An index folder without a pass.lock yet
// gets one from its reader (OpenLockFileForReader), so that such a writer has a
// generation to advance; a writer that finds none knows that no reader watches.
WatchStart StartPassWatch(int fd, const sstring& indexDirectory, std::unique_ptr<PageLoadCheck>* watch) {
  if (fd < 0) return WatchStart::kScan;
  int64_t generation = 0;
  if (!ReadLockFileGeneration(fd, &generation) || ProbeOpenLockFile(fd) != LockProbe::kFree) {
    close(fd);
    return WatchStart::kScan;
  }
  *watch = std::make_unique<PassWatch>(fd, generation, indexDirectory);
  return WatchStart::kWatching;
}

const int64_t kRowByRowReportInterval = 10000;
const int64_t kSortedReportInterval = 100000;

// Numbers the sort tables of the process, so that two updates never share one.
std::atomic<int64_t> sortTableCounter{0};

const char* EntryTextLocalFileTableNonuniqueIndex(ThreadStruct* ts, ConfigNode* entry, const char* key) {
  ConfigNode* node = FindTableNode(ts, entry, key);
  return node == nullptr ? "" : node->GetStringValue(ts);
}

int64_t RowsIndexedLocalFileTableNonuniqueIndex(ThreadStruct* ts, ConfigNode* entry) {
  ConfigNode* node = FindTableNode(ts, entry, "rows_indexed");
  return node == nullptr ? 0 : static_cast<int64_t>(node->GetUInt64Value(ts));
}

// Consecutive additions to one list, handed to the store as one run: the rows of a
// table often come in runs of one value (the super items of a bottom-level item, a
// sorted column), and a run is placed with one look at its list rather than one per
// row. The lists come out as adding the values one by one makes them.
// The lists from firstNew to lastNew were just made: each one's first run goes to it as
// to a new list (written whole, its records not read). Such lists that follow one
// another (a bottom-level item table's items, each with its few super items) are written
// together: they are planned in memory as they come and written as one run of lists
// before anything else reaches the store, so the store gets the same bytes in the same
// places.
class ListRun {
 public:
  explicit ListRun(IntegerLists* store, int64_t firstNew = 0, int64_t lastNew = -1)
      : store(store), firstNew(firstNew),
        untouched(static_cast<size_t>(std::max<int64_t>(lastNew - firstNew + 1, 0)), 1) {
    values.reserve(kMaxRun);
  }
  void Add(ThreadStruct* ts, int64_t list, int64_t value) {
    if (list != current || values.size() >= kMaxRun) FlushRun(ts);
    current = list;
    values.push_back(value);
  }
  // Hands everything added so far to the store.
  void Flush(ThreadStruct* ts) {
    FlushRun(ts);
    WritePlanned(ts);
  }

 private:
  void FlushRun(ThreadStruct* ts) {
    if (values.empty()) return;
    const int64_t count = static_cast<int64_t>(values.size());
    const uint64_t slot = static_cast<uint64_t>(current - firstNew);
    bool placed = false;
    if (slot < untouched.size() && untouched[slot] != 0) {
      untouched[slot] = 0;
      if (!planned.empty() && current != plannedFirst + static_cast<int64_t>(planned.size())) WritePlanned(ts);
      IntegerLists::NewList list;
      if (store->PlanNewList(current, values.data(), count, &list)) {
        if (planned.empty()) plannedFirst = current;
        planned.push_back(list);
        placed = true;
        if (planned.size() >= kMaxPlanned) WritePlanned(ts);
      }
    }
    if (!placed) {
      WritePlanned(ts);
      store->AddItemsToList(ts, current, values.data(), count);
    }
    values.clear();
  }
  void WritePlanned(ThreadStruct* ts) {
    if (planned.empty()) return;
    store->WriteNewLists(ts, plannedFirst, planned.data(), static_cast<int64_t>(planned.size()));
    planned.clear();
  }

  static constexpr size_t kMaxRun = 4096;
  static constexpr size_t kMaxPlanned = 1024;
  IntegerLists* store;
  int64_t current = -1;
  std::vector<int64_t> values;
  int64_t firstNew;
  std::vector<uint8_t> untouched;
  // New lists planned and not yet written: plannedFirst, plannedFirst + 1, ...
  std::vector<IntegerLists::NewList> planned;
  int64_t plannedFirst = 0;
};

// The progress lines of an index update, and the debug stop at volatile.exit_index_after_rows.
class UpdateReporter {
 public:
  UpdateReporter(ThreadStruct* ts, const char* column, const char* label, int64_t startRow, int64_t rows,
                 int64_t interval, int64_t exitAfterRow)
      : ts(ts), column(column), label(label), startRow(startRow), rows(rows), interval(interval),
        exitAfterRow(exitAfterRow), nextReport(interval), lastPosition(startRow) {
    start = lastTime = MicrosecondClock();
  }

  void Update(int64_t position) {
    if (position <= nextReport) return;
    Report(position);
  }

 private:
  void Report(int64_t position) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
      int64_t now = MicrosecondClock();
      uint64_t current = now > lastTime ? static_cast<uint64_t>((position - lastPosition) * 1000000 / (now - lastTime)) : 0;
      uint64_t average = now > start ? static_cast<uint64_t>((position - startRow) * 1000000 / (now - start)) : 0;
      char percent[32];
      snprintf(percent, sizeof(percent), "%.2f",
               rows > startRow ? static_cast<double>(position - startRow) * 100.0 / static_cast<double>(rows - startRow)
                               : 100.0);
      *d << "ADD INDEX " << column << label << " performance: " << current << " current r/s; " << average
         << " avg r/s; " << position << " of " << rows << "; " << percent << "% done)\n";
      lastTime = now;
    }
    lastPosition = position;
    nextReport = position + interval;
    if (exitAfterRow >= 0 && exitAfterRow < position) {
      std::cout << "#### DEBUG EXIT AT ROW " << position << " because volatile.exit_index_after_rows=" << exitAfterRow
                << std::endl;
      exit(0);
    }
  }

  ThreadStruct* ts;
  const char* column;
  const char* label;
  int64_t startRow;
  int64_t rows;
  int64_t interval;
  int64_t exitAfterRow;
  int64_t nextReport;
  int64_t lastPosition;
  int64_t start;
  int64_t lastTime;
};

// The store of an index folder: both of its files (the lock file stays).
void DeleteStoreFiles(ThreadStruct* ts, const sstring& path) {
  DeletePath(ts, JoinPath(path, "lists.dat"), true, false, true);
  DeletePath(ts, JoinPath(path, "header.dat"), true, false, true);
  DeletePath(ts, JoinPath(path, "insertions"), true, false, true);
}

bool BuildIndicesInMemory(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* node =
      profile != nullptr ? profile->GetSubnode(ts, "database.tuning.build_indices_in_memory", false, false) : nullptr;
  return node != nullptr && node->GetBoolValue(ts);
}

}  // namespace

void SetIndexReaderHook(IndexReaderHook hook) { indexReaderHook.store(hook); }

// A reader's index folder, open as found (-1 when it was not there), closed with the
// scope. The reader reaches the folder's files through it, so that it never makes one in
// a folder deleted meanwhile (the system refuses that), and never makes the folder again.
struct IndexFolder {
  explicit IndexFolder(const sstring& path)
      : fd(open(path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error(fd < 0 ? errno : 0) {}
  ~IndexFolder() {
    if (fd >= 0) close(fd);
  }
  IndexFolder(const IndexFolder&) = delete;
  IndexFolder& operator=(const IndexFolder&) = delete;
  // Whether the folder still holds the store's lists (false once it was deleted).
  bool HoldsLists() const {
    struct stat st;
    return fd >= 0 && fstatat(fd, "lists.dat", &st, 0) == 0;
  }
  int fd;
  int error;  // why it could not be opened
};

// ---------------------------------------------------------------------------------------
// Finding an index

sstring LocalFileTable::FindNonUniqueIndex(ThreadStruct* ts, const char* columnName, ConfigNode** entry) {
  *entry = nullptr;
  sstring found;
  ConfigNode* indices = FindTableNode(ts, infoNode, "indices");
  if (indices == nullptr) return found;
  int64_t count = indices->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* candidate = indices->SubnodeAt(i);
    if (strcmp(EntryTextLocalFileTableNonuniqueIndex(ts, candidate, "field"), columnName) == 0 &&
        strcmp(EntryTextLocalFileTableNonuniqueIndex(ts, candidate, "type"), "nonunique") == 0) {
      found = candidate->GetName();
      *entry = candidate;
    }
  }
  return found;
}

int64_t LocalFileTable::GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) {
  if (FindTableNode(ts, infoNode, "indices") == nullptr) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No indices found\n";
    return 0;
  }
  ConfigNode* entry;
  sstring indexName = FindNonUniqueIndex(ts, columnName, &entry);
  if (indexName.IsEmpty()) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No matching index found\n";
    return 0;
  }
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Found non-unique index: '" << indexName << "'\n";
  ConfigNode* granularity = FindTableNode(ts, entry, "granularity");
  return granularity == nullptr ? 0 : granularity->GetInt64Value(ts);
}

bool LocalFileTable::RefreshRowsIndexed(ThreadStruct* ts, const sstring& indexName, ConfigNode* entry,
                                        std::unique_ptr<FileLock>* keepLock) {
  if (!FileExists(ts, infoPath)) return true;
  auto lock = std::make_unique<FileLock>(ts, JoinPath(directory, "info.lock"), false, false, true);
  sstring text = ReadWholeFileToString(ts, infoPath);
  if (keepLock != nullptr)
    *keepLock = std::move(lock);
  else
    lock->Release(ts);
  ConfigNode* onDisk = new_ConfigNode_named(ts, nullptr, "info");
  try {
    ParseConfigText(ts, onDisk, text.text, infoPath.text, CFG_MODE_NO_NAME_CHECK);
    ConfigNode* diskEntry = FindTableNode(ts, FindTableNode(ts, onDisk, "indices"), indexName.text);
    if (diskEntry != nullptr) {
      uint64_t rows = static_cast<uint64_t>(RowsIndexedLocalFileTableNonuniqueIndex(ts, diskEntry));
      SetTableUInt64Node(ts, entry, "rows_indexed", rows);
    }
    delete_ConfigNode(ts, onDisk);
    return diskEntry != nullptr;
  } catch (...) {
    delete_ConfigNode(ts, onDisk);
    throw;
  }
}

int LocalFileTable::OpenLockFileForReader(ThreadStruct* ts, int folder, const char* lockName,
                                          const sstring& indexName, ConfigNode* entry) {
  int fd = OpenLockFileAt(folder, lockName, false);
  if (fd >= 0 || errno != ENOENT) return fd;
  // Made only while info.cfg records the index, under the shared info.lock: DROP INDEX
  // records the removal (under the exclusive lock) before it deletes the folder, so a
  // file made here is in the folder when the drop lists it.
  std::unique_ptr<FileLock> recorded;
  if (!RefreshRowsIndexed(ts, indexName, entry, &recorded)) return -1;
  return OpenLockFileAt(folder, lockName, true);
}

std::unique_ptr<IndexFolder> LocalFileTable::OpenIndexFolderForCatchUp(ThreadStruct* ts, const sstring& indexName,
                                                                       ConfigNode* entry, const sstring& path) {
  auto folder = std::make_unique<IndexFolder>(path);
  if (folder->fd >= 0 || folder->error != ENOENT) return folder;
  // A folder found gone: made only while info.cfg records the index (see
  // OpenLockFileForReader), and only its own and the table's indices folder, never the
  // table's folder (gone, the table was dropped or replaced).
  std::unique_ptr<FileLock> recorded;
  if (!RefreshRowsIndexed(ts, indexName, entry, &recorded)) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Non-unique index " << indexName << " of " << name << " was dropped since the table was opened\n";
    return folder;
  }
  const int permissions = PermissionsPreference(ts, "database_directory_permissions");
  sstring indices = JoinPath(directory, "indices");
  if (!MakeDirectory(ts, indices, false, permissions) && errno == ENOENT) return folder;
  MakeDirectory(ts, path, true, permissions);
  folder = std::make_unique<IndexFolder>(path);
  return folder;
}

IntegerLists* LocalFileTable::GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                bool requireZeroGranularity, bool isReadOnly) {
  return OpenNonUniqueIndex(ts, columnName, requireZeroGranularity, isReadOnly, nullptr);
}

IntegerLists* LocalFileTable::GetNonUniqueIndexHeld(ThreadStruct* ts, const char* columnName,
                                                    std::unique_ptr<FileLock>* held) {
  held->reset();
  return OpenNonUniqueIndex(ts, columnName, false, true, held);
}

IntegerLists* LocalFileTable::OpenNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                 bool requireZeroGranularity, bool isReadOnly,
                                                 std::unique_ptr<FileLock>* held) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Looking for non-unique index " << columnName << " on " << directory << "\n";
  if (onlyInMemory || FindTableNode(ts, infoNode, "indices") == nullptr) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No indices found\n";
    return nullptr;
  }
  ConfigNode* entry;
  sstring indexName = FindNonUniqueIndex(ts, columnName, &entry);
  if (indexName.IsEmpty()) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No matching index found\n";
    return nullptr;
  }
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Found non-unique index: '" << indexName << "'\n";
  sstring path = GetIndexDirectory(ts, indexName);
  int64_t granularity = GetNonUniqueIndexGranularity(ts, columnName);

  bool rebuild = requireZeroGranularity && granularity != 0;
  if (rebuild) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "But, the index we found is not zero-granularity, and we need that; rebuilding as zero-granularity index\n";
  }
  bool storeMissing = !FileExists(ts, JoinPath(path, "lists.dat"));
  bool stale = RowsIndexedLocalFileTableNonuniqueIndex(ts, entry) != GetNumRows();
  if (rebuild || stale || storeMissing) {
    if (ts->subprocessNumber != 0)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: subprocess ") + DecimalText(ts->subprocessNumber) +
                                  " can't use non-unique index " + indexName + " on " + directory +
                                  ", because it's out of date; the main process should have caught it up by now");
    // A table opened read-only cannot record what a catch-up adds: the caller scans instead.
    if (readOnly) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "Non-unique index " << indexName << " is out of date, and " << name << " is open read-only\n";
      return nullptr;
    }
    bool heldByPass = false;
    // A held reader takes the store up again below, loading only the pages it reads.
    IntegerLists* caughtUp =
        CatchUpNonUniqueIndex(ts, indexName, entry, columnName, rebuild, isReadOnly && held == nullptr, &heldByPass);
    // The rows past rows_indexed are a filter pass's to list (it has not recorded them
    // yet): the caller scans.
    if (heldByPass) return nullptr;
    if (rebuild) granularity = 0;
    if (caughtUp != nullptr) return caughtUp;
  }

  // The folder was there at the look above. Found gone now, it was dropped since: the
  // reader scans, and makes no folder (one holding only its lock files, which no writer
  // could delete without racing a CREATE INDEX of that name).
  IndexFolder folder(path);
  ReachIndexReaderStage("store_found");
  auto owned = std::make_unique<FileLock>(ts, JoinPath(path, "index.lock"), false, false, false);
  FileLock& lock = *owned;
  if (folder.fd >= 0) lock.fileHandle = OpenLockFileForReader(ts, folder.fd, "index.lock", indexName, entry);
  if (lock.fileHandle < 0 || !lock.AcquireOpened(ts)) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Non-unique index " << indexName << " of " << name << " was removed as it was opened; not reading it\n";
    return nullptr;
  }
  // A filter pass that holds the store writes its pages before its rows reach the table
  // (so the index still reads as current): the caller scans rather than read a store
  // half written. A pass that takes pass.lock after this look waits for index.lock
  // before it opens the store, and advances the lock's generation first: pages this
  // reader loads after that are refused (see PassWatch).
  std::unique_ptr<PageLoadCheck> watch;
  if (StartPassWatch(OpenLockFileForReader(ts, folder.fd, kPassLockName, indexName, entry), path, &watch) ==
      WatchStart::kScan) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Non-unique index " << indexName << " of " << name << " is open in a filter pass; not reading it\n";
    lock.Release(ts);
    return nullptr;
  }
  const bool watched = watch != nullptr;
  IntegerLists* store = nullptr;
  try {
    store = new IntegerLists(ts, path.text, isReadOnly, false, granularity, held != nullptr);
  } catch (const sstring&) {
    // Deleted after the lock was taken (DROP INDEX takes no index.lock): a scan answers.
    if (folder.HoldsLists()) throw;
    ts->ClearError();
    lock.Release(ts);
    return nullptr;
  }
  if (watched) store->CheckPageLoads(std::move(watch));
  if (held != nullptr)
    *held = std::move(owned);
  else
    lock.Release(ts);
  if (watched) TestKillPoint("index_opened");
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Got non-unique index " << static_cast<const void*>(store) << " (pathname=" << path << "\n";
  return store;
}

bool LocalFileTable::ReadNonUniqueIndexCounts(ThreadStruct* ts, const char* columnName, int64_t* lists,
                                              int64_t* firstListEntries) {
  *lists = 0;
  *firstListEntries = 0;
  if (onlyInMemory) return false;
  ConfigNode* entry;
  sstring indexName = FindNonUniqueIndex(ts, columnName, &entry);
  if (indexName.IsEmpty() || RowsIndexedLocalFileTableNonuniqueIndex(ts, entry) != GetNumRows()) return false;
  sstring path = GetIndexDirectory(ts, indexName);
  // Through the folder as found, and only a lock file that is there: a folder dropped
  // meanwhile answers "not known" (rather than a lock file looked for at its path until
  // the wait gives up).
  IndexFolder folder(path);
  if (!folder.HoldsLists()) return false;
  FileLock lock(ts, JoinPath(path, "index.lock"), false, false, false);
  lock.fileHandle = OpenLockFileAt(folder.fd, "index.lock", false);
  if (lock.fileHandle < 0 || !lock.AcquireOpened(ts)) return false;
  bool known = IntegerLists::ReadClosedStoreCounts(path, lists, firstListEntries);
  lock.Release(ts);
  return known;
}

// ---------------------------------------------------------------------------------------
// Building and catching up

IntegerLists* LocalFileTable::CatchUpNonUniqueIndex(ThreadStruct* ts, const sstring& indexName, ConfigNode* entry,
                                                    const char* columnName, bool fromScratch, bool keepForReading,
                                                    bool* heldByPass) {
  sstring path = GetIndexDirectory(ts, indexName);
  // A reader whose information still names an index that DROP INDEX removed since: the
  // removal records itself in info.cfg before it deletes the folder, so a folder found
  // gone with the entry gone on disk is a dropped index, not one to make anew (see
  // OpenIndexFolderForCatchUp). The caller scans.
  // One process catches an index up at a time; the others wait and then find the work
  // done (or only the rows appended since).
  FileLock lock(ts, JoinPath(path, "index.lock"), true, false, false);
  std::unique_ptr<IndexFolder> folder;
  if (heldByPass == nullptr) {
    MakeDirectoryPath(ts, path.text, PermissionsPreference(ts, "database_directory_permissions"));
    lock.Acquire(ts);
  } else {
    folder = OpenIndexFolderForCatchUp(ts, indexName, entry, path);
    ReachIndexReaderStage("catch_up_folder_found");
    if (folder->fd >= 0) lock.fileHandle = OpenLockFileForReader(ts, folder->fd, "index.lock", indexName, entry);
    if (lock.fileHandle < 0 || !lock.AcquireOpened(ts)) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "Non-unique index " << indexName << " of " << name << " was dropped as it was to be caught up\n";
      *heldByPass = true;
      return nullptr;
    }
  }
  // A pass takes its pass.lock before it waits for index.lock, so a pass that holds it now
  // either opened its store after the last catch-up ended or waits for this one: only in
  // the first case is the store its to write. A lock that cannot be asked counts as held
  // (the reader then scans, which is always right).
  if (heldByPass != nullptr && PassMayHoldStore(path)) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Non-unique index " << indexName << " of " << name
         << " is behind the table while a filter pass extends it; not catching it up\n";
    lock.Release(ts);
    *heldByPass = true;
    return nullptr;
  }
  const bool recorded = RefreshRowsIndexed(ts, indexName, entry);
  int64_t startRow = RowsIndexedLocalFileTableNonuniqueIndex(ts, entry);
  int64_t rows = GetNumRows();
  bool storeExists = FileExists(ts, JoinPath(path, "lists.dat"));
  // Dropped since the table was opened: the removal is recorded before the folder goes,
  // so a folder still there is about to go. Caught up, the index's entry would be written
  // back to info.cfg with the rows.
  if (heldByPass != nullptr && !recorded) {
    lock.Release(ts);
    *heldByPass = true;
    return nullptr;
  }
  ReachIndexReaderStage("catch_up_recorded");
  // Entries of rows that are gone (or a store that is gone) cannot be caught up: the
  // index starts again from row 0.
  bool fromRowZero = fromScratch || startRow > rows || startRow < 0 || (!storeExists && startRow > 0);
  if (!fromRowZero && startRow == rows && storeExists) {
    lock.Release(ts);
    return nullptr;
  }
  // A reader that opened the store earlier (and let go of index.lock) may still load its
  // pages: it refuses those it loads from now on.
  std::unique_ptr<FileLock> retired = RetireNonUniqueIndexStore(ts, path);
  if (fromRowZero) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Rebuilding non-unique index " << indexName << " of " << name << " from row 0\n";
    DeleteStoreFiles(ts, path);
    startRow = 0;
  }
  // Held for good, the store's pages are read while the lock is held (small files whole at
  // the opening). Closed before the lock goes, it is this process's alone while open: it
  // reads only the pages that the caught-up rows' entries reach.
  IntegerLists* store = new IntegerLists(ts, path.text, false, false, 0, !keepForReading);
  try {
    if (startRow == 0 && BuildIndicesInMemory(ts)) store->SetBuffersInMemory(ts, true);
    UpdateNonUniqueIndex(ts, store, indexName.text, columnName, startRow);
    // Either way the store on disk is closed (and complete) before the lock goes.
    if (keepForReading) {
      store->CloseForWriting(ts);
    } else {
      store->Close(ts);
      delete store;
      store = nullptr;
    }
  } catch (...) {
    delete store;
    throw;
  }
  retired.reset();
  // A store kept for reading loads its larger files' pages later, after the lock goes:
  // its reader watches for a pass as one that opens a current store does, from the
  // generation its own catch-up left. A pass that took pass.lock since waits for
  // index.lock to open the store: the caller scans.
  if (store != nullptr && heldByPass != nullptr) {
    std::unique_ptr<PageLoadCheck> watch;
    if (StartPassWatch(OpenLockFileForReader(ts, folder->fd, kPassLockName, indexName, entry), path, &watch) ==
        WatchStart::kScan) {
      delete store;
      lock.Release(ts);
      *heldByPass = true;
      return nullptr;
    }
    if (watch != nullptr) store->CheckPageLoads(std::move(watch));
  }
  lock.Release(ts);
  return store;
}

// How long an index statement or a table rebuild waits for a pass or a reader holding an
// index's lock before it gives up having changed nothing (ten minutes; tests shorten it).
static int64_t IndexStatementWaitMilliseconds(ThreadStruct* ts) {
  return VolatileIntegerSwitch(ts, "index_statement_wait_milliseconds", 600000);
}

namespace {

// The folder named name in the folder open as parent, made when missing (one made
// meanwhile by another counts as found) and opened; -1 with errno set when it cannot be
// (ENOENT: parent was deleted, and a deleted folder takes no new entry). *made tells
// whether this call made it.
int MakeAndOpenFolderAt(int parent, const char* name, int permissions, bool* made) {
  *made = mkdirat(parent, name, static_cast<mode_t>(permissions)) == 0;
  if (!*made && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && *made) SetExactModeOfNewFile(fd, permissions);
  return fd;
}

// Whether path names the folder open as fd.
bool NamesFolder(const sstring& path, int fd) {
  struct stat opened;
  struct stat named;
  return fd >= 0 && fstat(fd, &opened) == 0 && stat(path.text, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// What a pass made on its way to an index's pass.lock: taken away again when the table
// turns out to be gone, so that a folder a drop is deleting is left as the drop leaves
// it. Lock files in a folder found there are left (a drop deletes them with it).
struct PassFolders {
  int table = -1;  // not owned
  int indices = -1;
  int index = -1;
  bool madeIndices = false;
  bool madeIndex = false;
  sstring indexName;
  ~PassFolders() {
    if (index >= 0) close(index);
    if (indices >= 0) close(indices);
  }
  void Undo() {
    if (madeIndex && indices >= 0) {
      if (index >= 0)
        for (const char* file : {kPassLockName, "index.lock"}) unlinkat(index, file, 0);
      unlinkat(indices, indexName.text, AT_REMOVEDIR);
    }
    if (madeIndices) unlinkat(table, "indices", AT_REMOVEDIR);
  }
};

}  // namespace

PassTableFolder::PassTableFolder(const sstring& tableName, const sstring& directory)
    : tableName(tableName), directory(directory), fd(open(directory.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

PassTableFolder::~PassTableFolder() {
  if (fd >= 0) close(fd);
}

bool PassTableFolder::IsCurrent() const { return NamesFolder(directory, fd); }

void PassTableFolder::RequireCurrent(ThreadStruct* ts) const {
  if (IsCurrent()) return;
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Table " << tableName << " was dropped or made anew since a filter pass opened it\n";
  SetErrorParameter(ts, 1, tableName);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
}

std::unique_ptr<FileLock> LocalFileTable::HoldNonUniqueIndexForPass(ThreadStruct* ts, const PassTableFolder& table,
                                                                    const sstring& indexName) {
  if (!IsFolderName(indexName)) {
    SetErrorParameter(ts, 1, indexName);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_INDEX_NAME");
  }
  const sstring indices = JoinPath(table.directory, "indices");
  const sstring indexDirectory = JoinPath(indices, indexName);
  const int permissions = PermissionsPreference(ts, "database_directory_permissions");
  // An index folder removed between its making and the lock (DROP INDEX, which takes the
  // lock first) is made again, as the pass always did; a table gone is not.
  for (int attempt = 1;; attempt++) {
    table.RequireCurrent(ts);
    PassFolders folders;
    folders.table = table.fd;
    folders.indexName = indexName;
    // Only the folders below the table's: in a folder deleted since it was checked, the
    // system makes nothing.
    auto failed = [&](const sstring& path) {
      const int error = errno;
      folders.Undo();
      if (error == ENOENT) table.RequireCurrent(ts);
      SetErrorParameter(ts, 1, path);
      SetErrorParameter(ts, 2, ErrnoText(error));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_CREATE_DIRECTORY");
    };
    folders.indices = MakeAndOpenFolderAt(table.fd, "indices", permissions, &folders.madeIndices);
    if (folders.indices < 0) failed(indices);
    folders.index = MakeAndOpenFolderAt(folders.indices, indexName.text, permissions, &folders.madeIndex);
    if (folders.index < 0) failed(indexDirectory);
    auto held = std::make_unique<FileLock>(ts, JoinPath(indexDirectory, kPassLockName), true, false, false);
    held->fileHandle = OpenLockFileAt(folders.index, kPassLockName, true);
    if (held->fileHandle < 0) failed(held->path);
    // Granted, the lock counts only while its path names the file locked (else the lock
    // is let go): held, it keeps DROP TABLE, CREATE TABLE and DROP INDEX (which take it
    // before they remove anything) away, so the paths the pass writes its store by lead
    // into this table's folder for as long as the pass holds it.
    bool locked = held->AcquireOpened(ts);
    if (locked && table.IsCurrent()) {
      // A catch-up that began before the pass.lock was taken ends before the store opens.
      FileLock wait(ts, JoinPath(indexDirectory, "index.lock"), true, false, false);
      wait.fileHandle = OpenLockFileAt(folders.index, "index.lock", true);
      if (wait.fileHandle < 0) failed(wait.path);
      wait.Acquire(ts);
      wait.Release(ts);
      // Before the store's first page is written: a reader that opened the store earlier
      // finds the new generation after its next page load (a reader opening it now finds
      // the lock held). Not synced: only readers alive now look at it.
      AdvanceLockFileGeneration(ts, *held);
      TestKillPoint("pass_generation");
      return held;
    }
    if (locked) held->Release(ts);
    held.reset();
    folders.Undo();
    table.RequireCurrent(ts);
    if (attempt == 3) {
      SetErrorParameter(ts, 1, indexDirectory);
      SetErrorParameter(ts, 2, sstring("removed again and again as it was made"));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_CREATE_DIRECTORY");
    }
  }
}

std::unique_ptr<FileLock> LocalFileTable::RetireNonUniqueIndexStore(ThreadStruct* ts, const sstring& indexDirectory) {
  sstring lockPath = JoinPath(indexDirectory, kPassLockName);
  int fd = OpenLockFile(lockPath.text, false);
  // No pass.lock (or no index folder there): no reader watches this store (a reader of
  // any table's store makes the file before it opens the store).
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return nullptr;
  auto lock = std::make_unique<FileLock>(ts, lockPath, true, false, false);
  if (fd >= 0) lock->fileHandle = fd;
  // Without waiting: a pass that holds the lock may itself wait for the index.lock that
  // this writer holds. While a pass holds it readers scan anyway, and the advance below
  // (not under the lock then) only makes the generation differ from what every watching
  // reader recorded, which is all they compare.
  bool held = lock->TryAcquire(ts);
  AdvanceLockFileGeneration(ts, *lock);
  TestKillPoint("index_retired");
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Readers of the index store in " << indexDirectory << " are told it is about to change\n";
  if (!held) lock.reset();
  return lock;
}

std::unique_ptr<FileLock> LocalFileTable::HoldIndexAgainstPasses(ThreadStruct* ts, const sstring& tableName,
                                                                 const sstring& indexName) {
  // A name that cannot be a folder's is refused by the statement itself.
  sstring table = LowerCaseTableName(tableName);
  for (const sstring& part : {table, indexName})
    if (part.IsEmpty() || part == "." || part == ".." || static_cast<int64_t>(strlen(part.text)) != part.length ||
        part.ContainsChar('/') || part.ContainsChar('\\'))
      return nullptr;
  sstring path = JoinPath(
      JoinPath(JoinPath(JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), table), "indices"), indexName),
      kPassLockName);
  auto held = std::make_unique<FileLock>(ts, path, true, false, false);
  held->fileHandle = OpenLockFile(path.text, false);
  if (held->fileHandle < 0) return nullptr;
  // A folder deleted meanwhile has no pass left in it.
  if (!held->AcquireOpenedWithin(ts, IndexStatementWaitMilliseconds(ts)))
    return nullptr;
  return held;
}

// Also for a statement that removes the table's folder (DROP TABLE, CREATE TABLE over its
// name): a pass that reopened a store's files by path after the removal would write them
// into a folder of a table that is gone, or into the new table's store of that name.
std::vector<std::unique_ptr<FileLock>> LocalFileTable::HoldIndexesOfTableAgainstPasses(ThreadStruct* ts,
                                                                                       const sstring& tableName) {
  std::vector<std::unique_ptr<FileLock>> held;
  sstring table = LowerCaseTableName(tableName);
  if (table.IsEmpty() || table == "." || table == ".." || static_cast<int64_t>(strlen(table.text)) != table.length ||
      table.ContainsChar('/') || table.ContainsChar('\\'))
    return held;
  sstring indices = JoinPath(JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), table), "indices");
  std::vector<sstring> folders;
  if (!ReadDirectoryNames(ts, indices, &folders)) return held;
  std::sort(folders.begin(), folders.end(),
            [](const sstring& a, const sstring& b) { return strcmp(a.text, b.text) < 0; });
  for (const sstring& folder : folders)
    if (std::unique_ptr<FileLock> lock = HoldIndexAgainstPasses(ts, table, folder)) held.push_back(std::move(lock));
  return held;
}

std::vector<std::unique_ptr<FileLock>> LocalFileTable::RetireIndexStoresOfTable(ThreadStruct* ts,
                                                                                const sstring& tableDirectory) {
  std::vector<std::unique_ptr<FileLock>> held;
  sstring indices = JoinPath(tableDirectory, "indices");
  std::vector<sstring> folders;
  if (!ReadDirectoryNames(ts, indices, &folders)) return held;
  for (const sstring& folder : folders)
    if (std::unique_ptr<FileLock> lock = RetireNonUniqueIndexStore(ts, JoinPath(indices, folder)))
      held.push_back(std::move(lock));
  return held;
}

void LocalFileTable::AddNonUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "LocalFileTable::AddNonUniqueIndex(); table=" << name << "; tableFieldName=" << columnName << "\n";
  if (readOnly) RaiseReadOnly(ts, infoPath);
  sstring path = GetIndexDirectory(ts, indexName);
  RequireColumn(ts, columnName);
  // Only this index's entry: a reader's count recorded for another index since this
  // object read the information stays (written whole, the older count would come back,
  // and that index's next catch-up would add rows its store already lists).
  SaveIndexChange(ts, [&](ConfigNode* info) {
    ConfigNode* entry = EnsureTableNode(ts, EnsureTableNode(ts, info, "indices"), indexName);
    SetTableTextNode(ts, entry, "field", columnName);
    SetTableTextNode(ts, entry, "type", "nonunique");
    // Lists of an earlier index of this name would keep rows a build from row 0 does not add.
    if (ConfigNode* granularity = FindTableNode(ts, entry, "granularity")) entry->DeleteNode(ts, granularity);
    SetTableUInt64Node(ts, entry, "rows_indexed", 0);
    return true;
  });
  ConfigNode* entry = FindTableNode(ts, FindTableNode(ts, infoNode, "indices"), indexName);
  CatchUpNonUniqueIndex(ts, sstring(indexName), entry, columnName, true, false);
}

void LocalFileTable::CreateEmptyNonUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName,
                                               int64_t granularity, bool save) {
  if (readOnly) RaiseReadOnly(ts, infoPath);
  sstring path = GetIndexDirectory(ts, indexName);
  {
    std::unique_ptr<FileLock> retired = RetireNonUniqueIndexStore(ts, path);
    DeletePath(ts, path, true, false, true);
  }
  SetEmptyNonUniqueIndexEntry(ts, infoNode, indexName, columnName, granularity);
  infoModified = true;
  if (save) WriteInfoNode(ts);
}

void LocalFileTable::SetEmptyNonUniqueIndexEntry(ThreadStruct* ts, ConfigNode* info, const char* indexName,
                                                 const char* columnName, int64_t granularity) {
  ConfigNode* entry = EnsureTableNode(ts, EnsureTableNode(ts, info, "indices"), indexName);
  SetTableTextNode(ts, entry, "field", columnName);
  SetTableTextNode(ts, entry, "type", "nonunique");
  SetTableUInt64Node(ts, entry, "rows_indexed", 0);
  SetTableIntNode(ts, entry, "granularity", granularity);
}

void LocalFileTable::UpdateNonUniqueIndex(ThreadStruct* ts, IntegerLists* store, const char* indexName,
                                          const char* columnName, int64_t startRow) {
  // Item columns of the main table hold dense item numbers: sorting the (value, row)
  // pairs first fills the lists one after another.
  int32_t columnNumber = GetColumnNumber(ts, columnName);
  bool sorted = columnNumber >= 0 && columns[static_cast<size_t>(columnNumber)].type == TABLE_COLUMN_DATABASE_ITEMNUM &&
                GetProfileDatabaseFieldNum(ts, columnName) >= 0 && name == LowerCaseTableName(MainTableSQLName(ts));
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Updating non-unique index '" << columnName << "' on " << name << ", starting from row " << startRow << "\n";
  if (columnNumber < 0)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Unknown index column ") + columnName + " in " + name + "\n");
  uint32_t column = static_cast<uint32_t>(columnNumber);

  int64_t rows = GetNumRows();
  ProgressMeter* meter = ts->progressMeter;
  if (meter != nullptr) meter->SetCurrentStepMaximum(static_cast<double>(rows - startRow));
  int64_t exitAfterRow = VolatileIntegerSwitch(ts, "exit_index_after_rows", -1);

  if (!sorted) {
    UpdateReporter report(ts, columnName, "", startRow, rows, kRowByRowReportInterval, exitAfterRow);
    // The cells are read a block of rows at a time. The lists they name are made first,
    // all at once: a list made for a value makes every list below it too, so the store
    // ends with the lists it would have, without making them one at a time as the
    // values reach them.
    constexpr int64_t kBlockRows = 4096;
    std::vector<int64_t> cells(static_cast<size_t>(std::min(std::max<int64_t>(rows - startRow, 0), kBlockRows)));
    int64_t largestList = -1;
    for (int64_t r = startRow; r < rows; r += kBlockRows) {
      const int64_t count = std::min(kBlockRows, rows - r);
      GetIntCellsOfRows(ts, r, count, &column, 1, cells.data());
      for (int64_t k = 0; k < count; k++)
        largestList = std::max(largestList, NonUniqueIndexListOf(cells[static_cast<size_t>(k)]));
    }
    const int64_t firstNew = store->GetNumLists();
    if (largestList >= 0) store->EnsureListExists(ts, largestList);
    ListRun run(store, firstNew, largestList);
    for (int64_t r = startRow; r < rows; r += kBlockRows) {
      const int64_t count = std::min(kBlockRows, rows - r);
      GetIntCellsOfRows(ts, r, count, &column, 1, cells.data());
      for (int64_t k = 0; k < count; k++) {
        const int64_t row = r + k;
        if (meter != nullptr) meter->SetPosition(static_cast<double>(row - startRow));
        report.Update(row);
        run.Add(ts, NonUniqueIndexListOf(cells[static_cast<size_t>(k)]), row + 1);
      }
    }
    run.Flush(ts);
  } else {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Sorting the values of " << columnName << " before adding them to the index\n";
    sstring sortName = sstring("indextmp_") + DecimalText(CurrentProcessId()) + "_" +
                       DecimalText(sortTableCounter.fetch_add(1));
    LocalFileTable* pairs = create_two_column_table(ts, sortName, "value", "int", "rownum", "int64", false);
    pairs->temporary = true;
    try {
      UpdateReporter build(ts, columnName, " [BUILD TMP TABLE]", startRow, rows, kSortedReportInterval, exitAfterRow);
      int64_t i = 0;
      for (int64_t r = startRow; r < rows; r++, i++) {
        if (meter != nullptr) meter->SetPosition(static_cast<double>(r - startRow));
        build.Update(r);
        pairs->SetIntCell(ts, i, 0, NonUniqueIndexListOf(GetIntCell(ts, r, column, false)));
        pairs->SetIntCell(ts, i, 1, r);
      }
      SortColumn byValue;
      byValue.column = 0;
      byValue.kind = SORT_COMPARISON_INTEGER;
      SortColumn byRow;
      byRow.column = 1;
      byRow.kind = SORT_COMPARISON_INTEGER;
      if (pairs->GetNumRows() > 0) pairs->Sort(ts, {byValue, byRow});
      UpdateReporter add(ts, columnName, " [INDEX FROM SORT]", 0, pairs->GetNumRows(), kSortedReportInterval,
                         exitAfterRow);
      int64_t count = pairs->GetNumRows();
      ListRun run(store);
      for (int64_t k = 0; k < count; k++) {
        add.Update(k);
        int64_t value = pairs->GetIntCell(ts, k, 0, false);
        int64_t row = pairs->GetIntCell(ts, k, 1, false);
        if (row >= rows)
          RAISE_TABLE_MESSAGE(ts, sstring("Internal: found value_rownum ") + DecimalText(row) +
                                      " in sorted table while updating index (value=" + DecimalText(value) +
                                      "), but the table only has " + DecimalText(rows) + " rows");
        run.Add(ts, value, row + 1);
      }
      run.Flush(ts);
    } catch (...) {
      RunQuietly(ts, [&] { release_table(ts, pairs); });
      throw;
    }
    release_table(ts, pairs);
  }
  // The lists reach their files before the entry says they are there.
  store->Flush(ts);
  RecordCaughtUpRows(ts, indexName, static_cast<uint64_t>(rows));
}

// ---------------------------------------------------------------------------------------
// Removing an index

bool LocalFileTable::RemoveIndex(ThreadStruct* ts, const char* indexName) {
  if (readOnly) RaiseReadOnly(ts, infoPath);
  sstring path = GetIndexDirectory(ts, indexName);
  bool existed = FileExists(ts, path);
  // The entry goes first: a reader whose information still names the index and finds
  // its folder gone then reads info.cfg again and scans, rather than build the store of
  // a dropped index anew (see CatchUpNonUniqueIndex). Killed in between, the folder is
  // left unrecorded, and the next index of that name replaces it.
  // Only this index's entry goes from info.cfg as the file holds it now: the counts
  // readers recorded for other indexes since this object read the information stay.
  if (FindTableNode(ts, FindTableNode(ts, infoNode, "indices"), indexName) != nullptr) {
    SaveIndexChange(ts, [&](ConfigNode* info) {
      ConfigNode* indices = FindTableNode(ts, info, "indices");
      ConfigNode* entry = FindTableNode(ts, indices, indexName);
      if (entry == nullptr) return false;
      indices->DeleteNode(ts, entry);
      return true;
    });
    existed = true;
    TestKillPoint("index_unrecorded");
  }
  // The folder goes under the exclusive index.lock, taken once the removal is recorded:
  // a catch-up that found the index still recorded (under that lock) ends in the folder
  // it found, rather than build its store into one made anew. Lock order: this waits
  // holding only the statement's table write lock, which no holder of index.lock waits
  // for (a catch-up or an opening reader waits for info.lock, free here; a filter pass
  // holds index.lock only to wait for it; the cross-reference merge for the end of its
  // look-ups). A holder in this very process (OFD locks exclude each other there too)
  // would never let go while this waits: the wait is bounded, and past it the statement
  // fails with the removal recorded and the folder left, as a kill at index_unrecorded
  // leaves them; the next DROP INDEX of the name, or CREATE INDEX, ends it. A lock file
  // that is not there has no holder, and is not made.
  FileLock removing(ts, JoinPath(path, "index.lock"), true, false, false);
  removing.fileHandle = OpenLockFile(removing.path.text, false);
  if (removing.fileHandle >= 0)
    removing.AcquireOpenedWithin(ts, IndexStatementWaitMilliseconds(ts));
  std::unique_ptr<FileLock> retired = RetireNonUniqueIndexStore(ts, path);
  DeletePath(ts, path, true, false, true);
  return existed;
}
