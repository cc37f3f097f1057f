// Column indexes of the internal_sql main table. For each indexed main-table field the
// main table carries a non-unique index "mt_<field>" (an IntegerLists store in its
// indices folder): list v holds row number + 1 of every row whose cell is v, a NULL,
// negative or too large value being listed under 0, as the table engine lists them.
//
// The indexes are filled during the database-filter pass: the filter internal_optimize
// adds every row it visits, and the pass completes the stores at its end. The lists
// name rows where the write-back puts them (DatabaseFilterContext::mainTableRowBase
// plus the row's number in the pass), not where the pass found them; an index whose
// recorded row count does not meet that base is left alone here and caught up by the
// table engine when it is next used. Lists are sets, so rows added twice (a pass that
// failed and ran again) are listed once; and since a reader compares the cells of the
// rows an index names, a list that names a row too many only costs a cell read.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/carried_error.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/int_runs.h"
#include "core/mutex.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/test_kill_point.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/column_indexes.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/storing_context.h"
#include "database/worker_thread.h"
#include "platform/threads.h"
#include "tables/integer_lists.h"
#include "tables/kept_cells.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

constexpr int kFilterDebugCategory = 27;  // "h"
constexpr int64_t kDefaultIndexGranularity = 1000;

// Rows reach the lists a block at a time: for each store, the rows of the block that go
// to one list are added to it in one run, in the order the pass visited them (so each
// list comes out as adding the rows one by one makes it, granularity included).
// The kill tests take a few rows a block (QUORLIN_TEST_INDEX_BLOCK_ROWS), so that a
// block reaches the lists while a small load stores its rows.
size_t InitialRowsPerBlock() {
  const char* rows = getenv("QUORLIN_TEST_INDEX_BLOCK_ROWS");
  long long n = rows != nullptr ? std::atoll(rows) : 0;
  return n > 0 ? static_cast<size_t>(n) : 32768;
}
std::atomic<size_t> rowsPerBlock{InitialRowsPerBlock()};

// Grouping a block by list: a table by list number (lists are item numbers, which are
// dense, and bounded) gives each list its group, -1 where the block names no such list;
// groups are numbered in the order the block first names their lists. The block is read
// as runs of rows for one list (long for a field with few values, or whose rows come in
// order), each run's group looked up once. Then a counting sort puts each group's rows
// together, in block order, a run at a time. One set of tables for each thread that
// adds blocks to lists.
struct ListGrouping {
  std::vector<int32_t> groupOfList;
  std::vector<int32_t> runGroup;
  std::vector<int32_t> runStart;
  std::vector<int64_t> groupList;
  std::vector<int32_t> groupEnd;
  std::vector<int64_t> grouped;
  // New lists planned and not yet written: plannedFirst, plannedFirst + 1, ...
  std::vector<IntegerLists::NewList> planned;
  int64_t plannedFirst = 0;
};

// The threads that add a block to the lists in a build that parses on threads: the
// stores are shared out among them (store k to thread k modulo their number), so the
// lists, the storing side's heaviest step, take no more than the rows took to store.
constexpr size_t kListAddingThreads = 2;

// The stores of one pass, by database field (null where no index is extended).
struct IndexBuilds {
  // The pass.lock of each extended store's folder, held until the builds go (after the
  // rows are recorded): a reader meanwhile scans rather than catch the store up. First,
  // so that they go after the stores.
  std::vector<std::unique_ptr<FileLock>> passLocks;
  // By database field, the pass.lock held for its store (null where none is extended):
  // the store the final record speaks for is the one in the folder that lock is in.
  std::vector<FileLock*> passLockOfField;
  std::vector<std::unique_ptr<IntegerLists>> stores;
  std::vector<int32_t> columns;
  // The fields whose stores are extended, in field order: each row visits these only;
  // their columns in the filter table, and the cells of the row being added.
  std::vector<size_t> extended;
  std::vector<uint32_t> extendedColumns;
  std::vector<int64_t> rowCells;
  // The row base the stores were opened for, and the largest pass row added + 1.
  int64_t rowBase = 0;
  int64_t rowsAdded = 0;
  // The block not yet in the lists: the listed number of each of its rows, and for each
  // extended store (k in `extended`) the list each row goes to, at blockLists[k x
  // blockCapacity + row] (list numbers fit 32 bits, which halves the block's memory and
  // lets a block hold more rows). A row's lists count once its number is in blockRows,
  // so a row that fails half way leaves nothing behind.
  std::vector<int64_t> blockRows;
  std::unique_ptr<int32_t[]> blockLists;
  size_t blockCapacity = 0;
  // The block being added to the lists, whose space the next block reuses.
  std::vector<int64_t> flushingRows;
  // The largest column of an extended store, and whether one is negative: a row checks
  // its columns one by one only when either says one may be outside the filter table.
  int32_t largestColumn = -1;
  bool negativeColumn = false;
  // The grouping tables of each thread that adds blocks (the first one's where this
  // thread adds them itself).
  ListGrouping grouping[kListAddingThreads];
  // In a build that parses on threads, a full block goes to the lists on the workers
  // while the next one fills: its rows and lists, and the space of the block before it,
  // which the next block takes. Only the workers touch the stores and the grouping
  // tables between a hand-over and the next wait, each its own stores and tables. Last,
  // so that they end first.
  std::vector<int64_t> handedRows;
  std::unique_ptr<int32_t[]> handedLists;
  std::vector<std::unique_ptr<WorkerThread>> flushers;
};

static_assert(kLargestNonUniqueIndexList <= INT32_MAX, "index list numbers are kept in 32 bits");

IndexBuilds* Builds(ThreadStruct* ts) { return static_cast<IndexBuilds*>(ts->databaseFilter.indexBuilders.get()); }

// Adds the rows to the lists of the extended stores k = first, first + step, ...: the
// list of row i is lists[k x blockCapacity + i]. The rows are left as they are.
void AddBlockToStores(ThreadStruct* ts, IndexBuilds* builds, const std::vector<int64_t>& rows, const int32_t* lists,
                      ListGrouping& grouping, size_t first, size_t step) {
  size_t count = rows.size();
  if (count > static_cast<size_t>(INT32_MAX)) RAISE_MESSAGE(ts, "Internal: index block too large");
  grouping.grouped.resize(count);
  // At most one group per run: the group tables are written in place, and only grow (a
  // vector shrunk and grown again would zero its new entries, block after block). The
  // first `groups` entries are the block's groups.
  if (grouping.groupList.size() < count) {
    grouping.groupList.resize(count);
    grouping.groupEnd.resize(count);
  }
  size_t groups = 0;
  // Rows come in ascending order (each block's rows follow the one before), so each
  // group's run ascends too, which lets the lists take long runs a stretch at a time.
  // Checked once a block rather than assumed.
  bool ascending = true;
  for (size_t i = 1; i < count; i++) ascending &= rows[i - 1] < rows[i];
  // Every entry of the table is -1 again between blocks.
  auto clearGroups = [&] {
    int32_t* groupOfList = grouping.groupOfList.data();
    size_t numbered = grouping.groupOfList.size();
    const int64_t* groupList = grouping.groupList.data();
    for (size_t g = 0; g < groups; g++)
      if (static_cast<uint64_t>(groupList[g]) < numbered) groupOfList[groupList[g]] = -1;
  };
  for (size_t k = first; k < builds->extended.size(); k += step) {
    IntegerLists* store = builds->stores[builds->extended[k]].get();
    // The store's clean-up is its owner's (the thread that opened it), which may be
    // another thread than this one: the memory manager passes the store over while its
    // rows are added.
    MutexLockHolder cleanupHold(store->memoryCleanupLock);
    const int32_t* list = lists + k * builds->blockCapacity;
    try {
      groups = 0;
      int64_t* groupList = grouping.groupList.data();
      // Each group's size, then (below) its start, then its end.
      int32_t* groupEnd = grouping.groupEnd.data();
      // At most one run per row: the run tables are written in place, sized once per block.
      grouping.runGroup.resize(count);
      grouping.runStart.resize(count + 1);
      int32_t* runGroup = grouping.runGroup.data();
      int32_t* runStart = grouping.runStart.data();
      size_t runs = 0;
      std::vector<int32_t>& groupTable = grouping.groupOfList;
      int32_t* groupOfList = groupTable.data();
      size_t numbered = groupTable.size();
      int64_t largestList = 0;
      for (size_t i = 0; i < count;) {
        int32_t value = list[i];
        const size_t end = EndOfRun(list, i + 1, count, value);
        // One test for both: the table never numbers more than the lists there can be,
        // and a negative list reads as past them.
        if (static_cast<size_t>(static_cast<uint32_t>(value)) >= numbered) [[unlikely]] {
          if (value < 0 || value > kLargestNonUniqueIndexList)
            RAISE_MESSAGE(ts, (sstring("Internal: index list ") + DecimalText(value) + " out of range").text);
          groupTable.resize(std::min(std::max(static_cast<size_t>(value) + 1, 2 * numbered),
                                     static_cast<size_t>(kLargestNonUniqueIndexList) + 1),
                            -1);
          groupOfList = groupTable.data();
          numbered = groupTable.size();
        }
        int32_t known = groupOfList[value];
        if (known < 0) {
          known = static_cast<int32_t>(groups);
          groupOfList[value] = known;
          groupList[groups] = value;
          groupEnd[groups] = 0;
          groups++;
          largestList = std::max<int64_t>(largestList, value);
        }
        groupEnd[static_cast<size_t>(known)] += static_cast<int32_t>(end - i);
        runGroup[runs] = known;
        runStart[runs] = static_cast<int32_t>(i);
        runs++;
        i = end;
      }
      runStart[runs] = static_cast<int32_t>(count);
      clearGroups();
      // Counting sort: groupEnd holds each group's start, then (after the rows are
      // placed) its end.
      int32_t start = 0;
      for (size_t g = 0; g < groups; g++) {
        int32_t size = groupEnd[g];
        groupEnd[g] = start;
        start += size;
      }
      int64_t* grouped = grouping.grouped.data();
      const int64_t* rowNumbers = rows.data();
      for (size_t r = 0; r < runs; r++) {
        int32_t& at = groupEnd[runGroup[r]];
        int32_t length = runStart[r + 1] - runStart[r];
        if (length == 1)
          grouped[at] = rowNumbers[runStart[r]];
        else
          memcpy(grouped + at, rowNumbers + runStart[r], static_cast<size_t>(length) * sizeof(int64_t));
        at += length;
      }
      IntegerLists::BufferHold hold(store);
      // The block's new lists are made together, rather than one record at a time.
      // A list made here is new to its group, the only one that names it.
      const int64_t firstNew = store->GetNumLists();
      if (largestList >= firstNew) store->EnsureListExists(ts, largestList);
      // New lists that follow one another (new items come in the order the rows first
      // name them) are planned in memory and written as one run, before anything else
      // reaches the store: the store gets the bytes, in the places, that making them one
      // by one gives.
      std::vector<IntegerLists::NewList>& planned = grouping.planned;
      planned.clear();
      auto writePlanned = [&] {
        if (planned.empty()) return;
        store->WriteNewLists(ts, grouping.plannedFirst, planned.data(), static_cast<int64_t>(planned.size()));
        planned.clear();
      };
      constexpr size_t kMostPlanned = 1024;
      int32_t begin = 0;
      for (size_t g = 0; g < groups; g++) {
        const int64_t n = groupList[g];
        const int64_t* run = grouped + begin;
        const int64_t length = groupEnd[g] - begin;
        begin = groupEnd[g];
        if (n >= firstNew) {
          if (!planned.empty() && n != grouping.plannedFirst + static_cast<int64_t>(planned.size())) writePlanned();
          IntegerLists::NewList list;
          if (store->PlanNewList(n, run, length, &list, ascending)) {
            if (planned.empty()) grouping.plannedFirst = n;
            planned.push_back(list);
            if (planned.size() >= kMostPlanned) writePlanned();
            continue;
          }
        }
        writePlanned();
        store->AddItemsToList(ts, n, run, length, ascending);
      }
      writePlanned();
    } catch (...) {
      clearGroups();
      throw;
    }
  }
}

// The crash tests that need the pass to have written pages of its stores by the time it
// stands after a block (QUORLIN_TEST_INDEX_PAGES_OUT) have every block, once in the
// lists, clean up the stores as the memory manager does over its budget: bitmaps shrunk,
// every changed page written back and dropped, the files closed. So the stores' files
// are what a pass short of memory leaves, whatever memory the process has in use.
bool InitialPagesOutAfterEachBlock() {
  const char* out = getenv("QUORLIN_TEST_INDEX_PAGES_OUT");
  return out != nullptr && *out != 0 && strcmp(out, "0") != 0;
}
const bool pagesOutAfterEachBlock = InitialPagesOutAfterEachBlock();

void PageStoresOut(ThreadStruct* ts, IndexBuilds* builds) {
  for (size_t k : builds->extended) {
    IntegerLists* store = builds->stores[k].get();
    MutexLockHolder cleanupHold(store->memoryCleanupLock);
    store->ShrinkArrayCaches(ts, false);
    for (PagingCachingBuffer* buffer : {store->headerBuffer, store->listsBuffer, store->localListInfoBuffer})
      if (buffer != nullptr) buffer->FlushOldestHalfPages(ts);
  }
}

// Killed here, the lists hold the block's rows while the index entries still say the
// rows they covered before: what a run that failed before its index records leaves.
void BlockInTheLists(ThreadStruct* ts, IndexBuilds* builds) {
  if (pagesOutAfterEachBlock) [[unlikely]]
    PageStoresOut(ts, builds);
  TestKillPoint("index_block");
}

// Adds the rows to every extended store's lists, here. The rows are emptied at the end,
// in success or failure: after a failure here they are not added twice (they would
// change nothing, lists being sets, but cost a second failure).
void AddBlockToLists(ThreadStruct* ts, IndexBuilds* builds, std::vector<int64_t>& rows, const int32_t* lists) {
  struct Done {
    std::vector<int64_t>& rows;
    ~Done() { rows.clear(); }
  } done{rows};
  AddBlockToStores(ts, builds, rows, lists, builds->grouping[0], 0, 1);
  BlockInTheLists(ts, builds);
}

// Waits for the block on the workers, if any; raises the first worker's error. The block
// is then in every store's lists.
void WaitForHandedBlock(ThreadStruct* ts, IndexBuilds* builds) {
  if (builds->flushers.empty()) return;
  bool failed = false;
  CarriedError failure;
  for (std::unique_ptr<WorkerThread>& flusher : builds->flushers) {
    CarriedError error;
    if (!flusher->Wait(&error) && !failed) {
      failed = true;
      failure = error;
    }
  }
  // The block is done with either way: a failed one is not added twice. Its point is
  // reached once (the next wait finds no rows handed).
  const bool handed = !builds->handedRows.empty();
  builds->handedRows.clear();
  if (failed) RaiseCarriedError(ts, failure, __FILE__, __LINE__);
  if (handed) BlockInTheLists(ts, builds);
}

// Adds the block to the lists, after the block handed to the worker. The block is
// emptied first.
void FlushIndexBlock(ThreadStruct* ts, IndexBuilds* builds) {
  WaitForHandedBlock(ts, builds);
  if (builds->blockRows.empty()) return;
  std::vector<int64_t>& rows = builds->flushingRows;
  rows.clear();
  rows.swap(builds->blockRows);
  AddBlockToLists(ts, builds, rows, builds->blockLists.get());
}

// The full block goes to the worker, and the next one fills the space of the block
// before it (once that one is in the lists).
void HandIndexBlockOver(ThreadStruct* ts, IndexBuilds* builds) {
  WaitForHandedBlock(ts, builds);
  builds->handedRows.clear();
  builds->handedRows.swap(builds->blockRows);
  builds->handedLists.swap(builds->blockLists);
  const size_t step = builds->flushers.size();
  for (size_t w = 0; w < step; w++)
    builds->flushers[w]->Post([builds, w, step](ThreadStruct* context) {
      AddBlockToStores(context, builds, builds->handedRows, builds->handedLists.get(), builds->grouping[w], w, step);
    });
}

// The table that keeps the indexes: the main table the rows end up in, also while an
// update filters its new rows in main_table_update (which is emptied afterwards).
sstring IndexedTableName(ThreadStruct* ts) { return sql_table_name_of(ts, sstring("main_table")); }

// The field's column name with its double quotes removed.
sstring UnquotedColumnName(ThreadStruct* ts, DatabaseFieldInfo* field) {
  const sstring& quoted = field->GetSQLColumnName(ts);
  std::string text;
  for (const char* p = quoted.text; *p != 0; p++)
    if (*p != '"') text += *p;
  return sstring(text.c_str());
}

// The granularity of the field's index, from its index_granularity: 0 keeps exact lists;
// a value that is missing, empty, not a whole number, negative or past 64 bits is the
// default (a negative reach would make the lists' gap arithmetic overflow, and digits
// past 64 bits would wrap to an arbitrary reach).
int64_t IndexGranularity(ThreadStruct* ts, DatabaseFieldInfo* field) {
  ConfigNode* node = field->cachedNode != nullptr ? field->cachedNode->FindDirectSubnode(ts, "index_granularity", 17)
                                                  : nullptr;
  if (node == nullptr) return kDefaultIndexGranularity;
  const char* text = node->GetStringValue(ts);
  const char* end = text + strlen(text);
  int64_t granularity = 0;
  std::from_chars_result read = std::from_chars(text, end, granularity);
  if (*text < '0' || *text > '9' || read.ec != std::errc() || read.ptr != end) return kDefaultIndexGranularity;
  return granularity;
}

// A main-table field that keeps an index: indexed, and not an unnormalized string.
bool KeepsColumnIndex(ThreadStruct* ts, DatabaseFieldInfo* field) {
  return field->IsMainTableField(ts) && field->IsIndexed(ts) &&
         field->GetType(ts) != DATABASE_FIELD_TYPE_UNNORMALIZED_STRING;
}

// Records the field's index empty (rows_indexed 0) under its name, column and
// granularity: saved now, or with the table's next WriteInfoNode.
void RecordEmptyColumnIndex(ThreadStruct* ts, LocalFileTable* table, DatabaseFieldInfo* field, bool save) {
  table->CreateEmptyNonUniqueIndex(ts, (sstring("mt_") + field->GetName(ts)).text, UnquotedColumnName(ts, field).text,
                                   IndexGranularity(ts, field), save);
}

// Whether the file at path is the one open as fd (false when either is gone).
bool SameOpenedFile(int fd, const sstring& path) {
  struct stat opened;
  struct stat named;
  if (fd < 0 || fstat(fd, &opened) != 0 || stat(path.text, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The rows the index entry says its lists cover; -1 when the table has no such entry.
int64_t RecordedRows(ThreadStruct* ts, LocalFileTable* table, const sstring& indexName) {
  ConfigNode* indices = table->infoNode != nullptr ? table->infoNode->FindDirectSubnode(ts, "indices", 7) : nullptr;
  ConfigNode* entry =
      indices != nullptr ? indices->FindDirectSubnode(ts, indexName.text, strlen(indexName.text)) : nullptr;
  if (entry == nullptr) return -1;
  ConfigNode* rows = entry->FindDirectSubnode(ts, "rows_indexed", 12);
  return rows != nullptr ? static_cast<int64_t>(rows->GetUInt64Value(ts)) : 0;
}

// Opens the stores of the pass: an index per indexed field (made anew when every row is
// being rebuilt, made empty when the table lacks it), extended only when it covers
// exactly the rows before the pass's first row. The index entries are recorded through
// openTable when one is given (an instance of the main table that stays open), else
// through an instance opened here for the purpose.
void OpenIndexBuilds(ThreadStruct* ts, SQLDatabase* database, LocalFileTable* openTable) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t numFields = fields->GetNumberOfFields();
  auto builds = std::make_shared<IndexBuilds>();
  builds->stores.resize(static_cast<size_t>(numFields));
  builds->columns.assign(static_cast<size_t>(numFields), -1);
  builds->rowBase = ts->databaseFilter.mainTableRowBase;
  // The table's folder as the pass found it: opened before the table when the table is
  // opened here (a build's table, open since its start, from now on). The index folders
  // are made in it alone, so that a table dropped meanwhile (DROP TABLE) gets no folder
  // back, and one made anew under its name (CREATE TABLE) none of this pass's stores.
  std::unique_ptr<PassTableFolder> folder;
  if (openTable == nullptr) {
    const sstring name = IndexedTableName(ts);
    folder = std::make_unique<PassTableFolder>(name, get_table_directory(ts, name));
  }
  LocalFileTable* table = openTable != nullptr ? openTable
                                                : NewLocalFileTableFromSstring(ts, nullptr, IndexedTableName(ts), false,
                                                                               false, nullptr, false, 0);
  auto release = [&] {
    if (openTable == nullptr) release_table(ts, table);
  };
  try {
    if (!table->onlyInMemory) {
      if (folder == nullptr || !(folder->directory == table->directory))
        folder = std::make_unique<PassTableFolder>(table->name, table->directory);
      // Gone or made anew already: nothing is recorded in a folder that is not the
      // table's.
      folder->RequireCurrent(ts);
    }
    // The indexes made empty are recorded in one save of the table's information, which
    // reaches the disk before any of their lists is written. Only their entries change,
    // in info.cfg as the file holds it then: this instance may have read the information
    // long before (a build's main table, at the pass's start), and written whole it would
    // bring back an index dropped through SQL since, or lose one made since. The counts
    // the pass goes by are then the file's too.
    const bool othersPending = table->infoModified;
    std::vector<int64_t> emptied;
    for (int64_t n = 0; n < numFields; n++) {
      if (!FieldHasColumnIndex(ts, n)) continue;
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
      sstring indexName = sstring("mt_") + field->GetName(ts);
      if (ts->rebuildingAllRows || RecordedRows(ts, table, indexName) < 0) {
        RecordEmptyColumnIndex(ts, table, field, false);
        emptied.push_back(n);
      }
    }
    // Each index's rows as the file records them, once it was read back.
    bool readBack = false;
    std::map<std::string, int64_t> onDisk;
    if (!emptied.empty())
      table->SaveOwnIndexChanges(ts, othersPending, [&](ConfigNode* info) {
        for (int64_t n : emptied) {
          DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
          LocalFileTable::SetEmptyNonUniqueIndexEntry(ts, info, (sstring("mt_") + field->GetName(ts)).text,
                                                      UnquotedColumnName(ts, field).text, IndexGranularity(ts, field));
        }
        readBack = true;
        onDisk.clear();
        if (ConfigNode* indices = info->FindDirectSubnode(ts, "indices", 7))
          for (int64_t i = 0; i < indices->NumNodes(ts); i++) {
            ConfigNode* entry = indices->SubnodeAt(i);
            ConfigNode* rows = entry->FindDirectSubnode(ts, "rows_indexed", 12);
            onDisk[entry->GetName()] = rows != nullptr ? static_cast<int64_t>(rows->GetUInt64Value(ts)) : 0;
          }
        return true;
      });
    builds->passLockOfField.assign(static_cast<size_t>(numFields), nullptr);
    struct ToExtend {
      int64_t field;
      int64_t granularity;
      sstring indexName;
      sstring directory;
    };
    std::vector<ToExtend> toExtend;
    for (int64_t n = 0; n < numFields; n++) {
      if (!FieldHasColumnIndex(ts, n)) continue;
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
      sstring indexName = sstring("mt_") + field->GetName(ts);
      int64_t granularity = IndexGranularity(ts, field);
      int64_t recorded = RecordedRows(ts, table, indexName);
      // An index the file records otherwise than this instance read it goes by the file.
      if (readBack) {
        auto found = onDisk.find(indexName.text);
        recorded = found == onDisk.end() ? -1 : found->second;
      }
      if (builds->rowBase < 0 || recorded != builds->rowBase) {
        if (std::ostream* d = ts->DebugLine(kFilterDebugCategory))
          *d << "Index " << indexName << " covers " << recorded << " rows, not " << builds->rowBase
             << "; leaving it to be caught up when it is used\n";
        continue;
      }
      toExtend.push_back({n, granularity, indexName, table->GetIndexDirectory(ts, indexName)});
    }
    // The pass.locks are taken in the order of the index names, the order in which the
    // statements that rebuild a table or its indexes take them, so that neither side can
    // hold one the other waits for while waiting for one the other holds.
    std::vector<const ToExtend*> byName;
    for (const ToExtend& e : toExtend) byName.push_back(&e);
    std::sort(byName.begin(), byName.end(),
              [](const ToExtend* a, const ToExtend* b) { return strcmp(a->indexName.text, b->indexName.text) < 0; });
    TestKillPoint("index_builds_opened");
    for (const ToExtend* e : byName) {
      builds->passLocks.push_back(LocalFileTable::HoldNonUniqueIndexForPass(ts, *folder, e->indexName));
      builds->passLockOfField[static_cast<size_t>(e->field)] = builds->passLocks.back().get();
    }
    for (const ToExtend& e : toExtend) {
      int64_t n = e.field;
      // The pass's stores change under no other process (the database's write lock is
      // held until they close, and a reader that finds the main table ahead of an index
      // meanwhile leaves the store to the pass): they read only the pages its entries
      // reach.
      builds->stores[static_cast<size_t>(n)] =
          std::make_unique<IntegerLists>(ts, e.directory.text, false, false, e.granularity, true);
      builds->columns[static_cast<size_t>(n)] = database->GetMainTableColumnNum(ts, n);
      builds->extended.push_back(static_cast<size_t>(n));
      int32_t column = builds->columns[static_cast<size_t>(n)];
      builds->extendedColumns.push_back(static_cast<uint32_t>(column));
      builds->largestColumn = std::max(builds->largestColumn, column);
      if (column < 0) builds->negativeColumn = true;
    }
  } catch (...) {
    RunQuietly(ts, release);
    throw;
  }
  release();
  // Pages of the block's space that no row reaches are never touched.
  builds->blockCapacity = rowsPerBlock.load(std::memory_order_relaxed);
  builds->blockLists.reset(new int32_t[builds->extended.size() * builds->blockCapacity]);
  builds->flushingRows.reserve(builds->blockCapacity);
  builds->blockRows.reserve(builds->blockCapacity);
  // A build that parses on threads: this thread, which merges and stores the rows, is
  // its serial path. A build on one processor keeps to one.
  if (ts->autoParsingThreads > 0 && !builds->extended.empty()) {
    builds->handedLists.reset(new int32_t[builds->extended.size() * builds->blockCapacity]);
    builds->handedRows.reserve(builds->blockCapacity);
    const size_t workers = std::min(kListAddingThreads, builds->extended.size());
    for (size_t w = 0; w < workers; w++) builds->flushers.push_back(std::make_unique<WorkerThread>("index lists"));
  }
  ts->databaseFilter.indexBuilders = builds;
}

void ReportVarcharIndex(ThreadStruct* ts, const sstring& fieldName) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_string(ts, ts->gs->volatileRoot, "warn_dbfield", fieldName.text);
  sstring key = sstring("INDEX_ON_VARCHAR_FIELD_") + fieldName;
  sstring text(ExpandLangExpression(ts, "$lang_messages.WARNING_INDEX_ON_VARCHAR_FIELD"));
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, key, text);
  } else if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('e'))) {
    *debug << "WARNING: " << text.text << "\n";
  }
}

}  // namespace

bool FieldHasColumnIndex(ThreadStruct* ts, int64_t databaseFieldNum) {
  DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum);
  if (!KeepsColumnIndex(ts, field)) return false;
  int64_t only = ts->databaseFilter.indexFieldToBuild;
  return only == -1 || only == databaseFieldNum;
}

namespace {

// The stores of the pass (opened on its first row), their columns checked against the
// filter table's.
IndexBuilds* BuildsForRow(ThreadStruct* ts, SQLDatabase* database) {
  if (Builds(ts) == nullptr) OpenIndexBuilds(ts, database, nullptr);
  IndexBuilds* builds = Builds(ts);
  Table* filterTable = ts->currentDatabaseFilterTable;
  if (builds->negativeColumn || builds->largestColumn >= filterTable->numColumns) {
    for (size_t n : builds->extended) {
      int32_t column = builds->columns[n];
      if (column < 0 || column >= filterTable->numColumns)
        RAISE_MESSAGE(ts, (sstring("Internal: the database filter table has no column ") + DecimalText(column) +
                           " for the index of database field " + DecimalText(static_cast<int64_t>(n)))
                              .text);
    }
  }
  return builds;
}

// The full block goes to the lists (on the worker when there is one).
void EndIndexBlockIfFull(ThreadStruct* ts, IndexBuilds* builds) {
  if (builds->blockRows.size() >= std::min(builds->blockCapacity, rowsPerBlock.load(std::memory_order_relaxed))) {
    if (!builds->flushers.empty())
      HandIndexBlockOver(ts, builds);
    else
      FlushIndexBlock(ts, builds);
  }
}

// Calls walk with the cell width (1, 2, 4 or else 8) as a constant, so that a walk of a
// column's kept cells has its width fixed through its loop.
template <typename Walk>
inline void WithKeptCellWidth(uint32_t width, Walk&& walk) {
  switch (width) {
    case 1: walk(std::integral_constant<uint32_t, 1>()); break;
    case 2: walk(std::integral_constant<uint32_t, 2>()); break;
    case 4: walk(std::integral_constant<uint32_t, 4>()); break;
    default: walk(std::integral_constant<uint32_t, 8>()); break;
  }
}

// Consecutive row numbers as a range, so that a block takes a run of rows in one insert,
// without zeroing their space first or testing its room once a row.
class RowNumbers {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = int64_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const int64_t*;
  using reference = int64_t;
  explicit RowNumbers(int64_t number) : number_(number) {}
  int64_t operator*() const { return number_; }
  RowNumbers& operator++() {
    number_++;
    return *this;
  }
  RowNumbers operator++(int) {
    RowNumbers was = *this;
    number_++;
    return was;
  }
  bool operator==(const RowNumbers& other) const { return number_ == other.number_; }
  bool operator!=(const RowNumbers& other) const { return number_ != other.number_; }

 private:
  int64_t number_;
};

// Where a copy of the kept cells puts each store's column (-1 when it takes none of
// them), and the copy's columns that no store reads, read on their own.
struct CopyPlan {
  std::vector<int32_t> slotOfStore;
  std::vector<uint32_t> others;
};

// The walk of AddKeptRowsToIndices. With kCopying the copy's cells are read out on the
// way; without, the walk is the lists' alone and pays nothing for a copy (a threaded
// build's storing thread, whose groups read the rows on their own thread).
template <bool kCopying>
void AddKeptRowsToBlocks(ThreadStruct* ts, IndexBuilds* builds, int64_t first, int64_t end, const int64_t* cells,
                         size_t stride, const LocalFileTable::CellLayout* layout, void (*beforeEachRow)(),
                         const KeptCellsCopy* copy, const CopyPlan* plan) {
  const size_t count = builds->extended.size();
  int64_t row = first;
  while (row < end) {
    // The rows that fit before the block is full: as many as one by one would add
    // before it goes to the lists (at least the one row that fills it).
    const size_t at = builds->blockRows.size();
    const size_t limit = std::min(builds->blockCapacity, rowsPerBlock.load(std::memory_order_relaxed));
    const size_t room = limit > at ? limit - at : 1;
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(room), end - row);
    if (at + static_cast<size_t>(n) > builds->blockCapacity) RAISE_MESSAGE(ts, "Internal: index block overrun");
    if (beforeEachRow != nullptr)
      for (int64_t i = 0; i < n; i++) beforeEachRow();
    // A few rows at a time, which stay in the processor's first cache while each
    // column of theirs is read (a column at a time keeps its width fixed in the loop).
    constexpr int64_t kTileRows = 64;
    for (int64_t tile = 0; tile < n; tile += kTileRows) {
      const size_t rows = static_cast<size_t>(std::min(kTileRows, n - tile));
      const int64_t* rowCells = cells + static_cast<size_t>(row + tile - first) * stride;
      int32_t* lists = builds->blockLists.get() + at + static_cast<size_t>(tile);
      for (size_t k = 0; k < count; k++) {
        const uint32_t column = builds->extendedColumns[k];
        int32_t* out = lists + k * builds->blockCapacity;
        if constexpr (kCopying) {
          const int32_t slot = plan->slotOfStore[k];
          if (slot >= 0) {
            const size_t copyWidth = copy->width;
            int64_t* to = copy->out + static_cast<size_t>(row + tile - first) * copyWidth + static_cast<size_t>(slot);
            WithKeptCellWidth(layout[column].width, [&](auto w) {
              ListsAndCopyOfKeptCells<decltype(w)::value>(rowCells + column, stride, rows, out, to, copyWidth);
            });
            continue;
          }
        }
        WithKeptCellWidth(layout[column].width,
                          [&](auto w) { ListsOfKeptCells<decltype(w)::value>(rowCells + column, stride, rows, out); });
      }
      if constexpr (kCopying) {
        const size_t copyWidth = copy->width;
        int64_t* copied = copy->out + static_cast<size_t>(row + tile - first) * copyWidth;
        for (uint32_t j : plan->others) {
          const uint32_t column = copy->columns[j];
          int64_t* to = copied + j;
          WithKeptCellWidth(layout[column].width, [&](auto w) {
            CopyOfKeptCells<decltype(w)::value>(rowCells + column, stride, rows, to, copyWidth);
          });
        }
      }
    }
    const int64_t listed = builds->rowBase + row + 1;
    builds->blockRows.insert(builds->blockRows.end(), RowNumbers(listed), RowNumbers(listed + n));
    row += n;
    if (row > builds->rowsAdded) builds->rowsAdded = row;
    EndIndexBlockIfFull(ts, builds);
  }
}

}  // namespace

void AddKeptRowsToIndices(ThreadStruct* ts, SQLDatabase* database, int64_t first, int64_t end, const int64_t* cells,
                          size_t stride, const LocalFileTable::CellLayout* layout, void (*beforeEachRow)(),
                          const KeptCellsCopy* copy) {
  if (end <= first) return;
  IndexBuilds* builds = BuildsForRow(ts, database);
  if (copy == nullptr || copy->width == 0) {
    AddKeptRowsToBlocks<false>(ts, builds, first, end, cells, stride, layout, beforeEachRow, nullptr, nullptr);
    return;
  }
  // A column that a store and the copy both take is read once for both.
  const size_t count = builds->extended.size();
  CopyPlan plan;
  plan.slotOfStore.assign(count, -1);
  for (size_t j = 0; j < copy->width; j++) {
    bool shared = false;
    for (size_t k = 0; k < count && !shared; k++)
      if (plan.slotOfStore[k] < 0 && builds->extendedColumns[k] == copy->columns[j]) {
        plan.slotOfStore[k] = static_cast<int32_t>(j);
        shared = true;
      }
    if (!shared) plan.others.push_back(static_cast<uint32_t>(j));
  }
  AddKeptRowsToBlocks<true>(ts, builds, first, end, cells, stride, layout, beforeEachRow, copy, &plan);
}

void SQLDatabase::AddCurrentRowToIndices(ThreadStruct* ts) {
  IndexBuilds* builds = BuildsForRow(ts, this);
  Table* filterTable = ts->currentDatabaseFilterTable;
  int64_t row = ts->currentDatabaseFilterRow;
  int64_t listed = builds->rowBase + row + 1;
  size_t count = builds->extended.size();
  builds->rowCells.resize(count);
  int64_t* cells = builds->rowCells.data();
  filterTable->GetIntCells(ts, row, builds->extendedColumns.data(), count, cells);
  size_t at = builds->blockRows.size();
  int32_t* lists = builds->blockLists.get() + at;
  for (size_t k = 0; k < count; k++)
    lists[k * builds->blockCapacity] = static_cast<int32_t>(NonUniqueIndexListOf(cells[k]));
  builds->blockRows.push_back(listed);
  if (row + 1 > builds->rowsAdded) builds->rowsAdded = row + 1;
  EndIndexBlockIfFull(ts, builds);
}

namespace {

// The most threads that close a threaded build's index stores side by side.
constexpr size_t kMostClosingThreads = 4;

// The stores of a build that parsed on threads, closed side by side: after such a load
// each store still holds every page it was given, and writing them out one store after
// another on this thread was the longest serial step between the load and the
// cross-reference groups. Each thread takes the next store not yet taken, the largest
// first (a large store taken last would close alone after the others), and closes it in a storing context of its own (StoringContext: this thread's
// sync batch joined, what it raises carried here); this thread waits for all of them.
// Nothing else touches the stores meanwhile: the list workers are done with them
// (FlushIndexBlock waited), and this thread waits or works on other files. A store is a
// set of files of its own, and no kill point lies inside a close, so the files get the
// writes the closes one after the other gave them, and all of them before the record
// below, as before.
// closed[k] says whether stores[k] closed; error is the failure of the first one in
// field order that did not (the others are closed all the same, as a store dropped
// unclosed closes itself). beside, when given, runs on this thread while the stores
// close (work that touches none of them); the threads are waited for whatever it does.
void CloseStoresSideBySide(ThreadStruct* ts, IndexBuilds* builds, const std::vector<int64_t>& fields,
                           std::vector<char>& closed, std::vector<CarriedError>& errors,
                           const std::function<void()>& beside) {
  closed.assign(fields.size(), 0);
  errors.assign(fields.size(), CarriedError());
  const size_t threads = std::min(kMostClosingThreads, fields.size());
  std::vector<std::unique_ptr<StoringContext>> contexts;
  for (size_t i = 0; i < threads; i++) contexts.push_back(std::make_unique<StoringContext>(ts));
  // The stores by the bytes they hold in their lists, largest first (ties in field order).
  std::vector<size_t> order(fields.size());
  std::vector<int64_t> held(fields.size());
  for (size_t k = 0; k < fields.size(); k++) {
    const IntegerLists& store = *builds->stores[static_cast<size_t>(fields[k])];
    order[k] = k;
    held[k] = store.poolPos + store.sumOfAllArrayCacheSizes;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return held[a] > held[b]; });
  std::atomic<size_t> next{0};
  std::vector<std::thread> closers;
  auto serve = [&](StoringContext* context) {
    platform::NameThisThread("index closing");
    for (size_t taken = next.fetch_add(1); taken < fields.size(); taken = next.fetch_add(1)) {
      const size_t k = order[taken];
      std::unique_ptr<IntegerLists>& store = builds->stores[static_cast<size_t>(fields[k])];
      closed[k] = context->Run(
          [&](ThreadStruct* c) {
            store->Close(c);
            store.reset();
          },
          &errors[k]);
    }
  };
  try {
    for (size_t i = 0; i < threads; i++) closers.emplace_back(serve, contexts[i].get());
  } catch (...) {
    // A thread that did not start: the ones running take every store.
    if (closers.empty()) throw;
  }
  try {
    if (beside) beside();
  } catch (...) {
    for (std::thread& closer : closers) closer.join();
    throw;
  }
  for (std::thread& closer : closers) closer.join();
}

}  // namespace

void SQLDatabase::CompleteIndexBuilds(ThreadStruct* ts, const std::function<void()>& beside) {
  IndexBuilds* builds = Builds(ts);
  if (builds == nullptr) return;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  LocalFileTable* table = nullptr;
  try {
    FlushIndexBlock(ts, builds);
    if (GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL)
      table = NewLocalFileTableFromSstring(ts, nullptr, IndexedTableName(ts), false, false, nullptr, false, 0);
    const bool othersPending = table != nullptr && table->infoModified;
    // The entries the record changes, with the rows each store now covers.
    std::vector<std::pair<sstring, uint64_t>> recorded;
    int64_t numFields = fields->GetNumberOfFields();
    // The stores the record covers, in field order.
    std::vector<int64_t> closing;
    for (int64_t n = 0; n < numFields; n++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
      if (!field->IsMainTableField(ts) || !field->IsIndexed(ts)) continue;
      if (field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) continue;
      if (n >= static_cast<int64_t>(builds->stores.size())) continue;
      if (builds->stores[static_cast<size_t>(n)] != nullptr) closing.push_back(n);
    }
    // After a load on parsing threads (this thread's serial path, with processors to
    // spare) the stores are closed side by side first; the loop below then finds each
    // one closed, or raises what its close raised.
    std::vector<char> closedApart;
    std::vector<CarriedError> closeErrors;
    const bool apart = ts->lastReadParsingThreads > 0 && closing.size() > 1;
    if (apart) {
      if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('Q')))
        *d << "Writing " << closing.size() << " final indexes side by side\n";
      CloseStoresSideBySide(ts, builds, closing, closedApart, closeErrors, beside);
    }
    size_t place = 0;
    for (int64_t n = 0; n < numFields; n++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
      if (!field->IsMainTableField(ts) || !field->IsIndexed(ts)) continue;
      if (field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) {
        ReportVarcharIndex(ts, field->GetName(ts));
        continue;
      }
      if (place == closing.size() || closing[place] != n) continue;
      const size_t at = place++;
      if (apart) {
        // Closed above; a failed close is raised here, in field order, as in line.
        if (!closedApart[at]) RaiseCarriedError(ts, closeErrors[at], __FILE__, __LINE__);
      } else {
        std::unique_ptr<IntegerLists>& store = builds->stores[static_cast<size_t>(n)];
        if (std::ostream* d = ts->DebugLine(kFilterDebugCategory))
          *d << "Writing final index " << field->GetName(ts) << "\n";
        // The lists reach their files before the entry says they cover the rows.
        store->Close(ts);
        store.reset();
      }
      if (table != nullptr) {
        sstring indexName = sstring("mt_") + field->GetName(ts);
        const uint64_t rows = static_cast<uint64_t>(builds->rowBase + builds->rowsAdded);
        // An index dropped (and perhaps made again) through SQL while the pass ran has
        // another folder, or none: the lists closed above are not its, and its entry
        // keeps what the statement recorded (a store made anew covers none of the pass's
        // rows; they are caught up when it is next used).
        FileLock* held = n < static_cast<int64_t>(builds->passLockOfField.size())
                             ? builds->passLockOfField[static_cast<size_t>(n)]
                             : nullptr;
        if (held != nullptr && !SameOpenedFile(held->fileHandle, held->path)) {
          if (std::ostream* d = ts->DebugLine(kFilterDebugCategory))
            *d << "Index " << indexName << " was dropped while the pass extended it; its rows are not recorded\n";
          continue;
        }
        table->SetIndexRowsIndexed(ts, indexName.text, rows, false);
        recorded.emplace_back(indexName, rows);
      }
    }
    // One save records every index whose lists were closed above. Should a list fail to
    // close, releasing the table below still records the ones closed before it. Only
    // these counts change, in info.cfg as the file holds it then: an index dropped or
    // made through SQL since this instance read it stays as the statement left it.
    if (table != nullptr && table->infoModified) {
      TestKillPoint("index_record");
      table->SaveOwnIndexChanges(ts, othersPending, [&](ConfigNode* info) {
        bool changed = false;
        ConfigNode* indices = FindTableNode(ts, info, "indices");
        for (const auto& [indexName, rows] : recorded)
          if (ConfigNode* entry = FindTableNode(ts, indices, indexName.text)) {
            SetTableUInt64Node(ts, entry, "rows_indexed", rows);
            changed = true;
          }
        return changed;
      });
    }
    if (apart)
      if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('Q')))
        *d << "Recorded the rows of the final indexes written side by side\n";
  } catch (...) {
    if (table != nullptr) RunQuietly(ts, [&] { release_table(ts, table); });
    DiscardIndexBuilds(ts);
    throw;
  }
  release_table(ts, table);
  DiscardIndexBuilds(ts);
}

void OptimizeCurrentDatabaseFilterRow(ThreadStruct* ts, SQLDatabase* database) {
  if (!ts->skipXrefBuild) database->AddCurrentRowToXrefGroups(ts);
  if (!ts->databaseFilter.skipIndexBuild && database->GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL)
    database->AddCurrentRowToIndices(ts);
}

void OpenIndexBuildsOn(ThreadStruct* ts, SQLDatabase* database, LocalFileTable* table) {
  DiscardIndexBuilds(ts);
  if (database->GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL) OpenIndexBuilds(ts, database, table);
}

size_t SetRowsPerIndexBlock(size_t rows) { return rowsPerBlock.exchange(std::max<size_t>(rows, 1)); }

void DiscardIndexBuilds(ThreadStruct* ts) {
  // The rows visited so far reach the lists, as they would one by one; the recorded
  // row counts stay as they were.
  if (IndexBuilds* builds = Builds(ts)) RunQuietly(ts, [&] { FlushIndexBlock(ts, builds); });
  ts->databaseFilter.indexBuilders.reset();
}

void WaitForIndexBuildsWorker(ThreadStruct* ts) {
  if (IndexBuilds* builds = Builds(ts)) WaitForHandedBlock(ts, builds);
}

void AbandonIndexBuilds(ThreadStruct* ts) {
  if (IndexBuilds* builds = Builds(ts)) {
    RunQuietly(ts, [&] { WaitForHandedBlock(ts, builds); });
    builds->blockRows.clear();
    for (std::unique_ptr<IntegerLists>& store : builds->stores)
      if (store != nullptr) RunQuietly(ts, [&] { store->DiscardChanges(ts); });
  }
  DiscardIndexBuilds(ts);
}

void SQLDatabase::CreateIndexes(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstRow, int64_t endRow) {
  if (GetSQLServerType(ts) != SQL_SERVER_TYPE_INTERNAL_SQL) return;
  DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum);
  const sstring& name = field->GetName(ts);
  // The store's folder is named after the field: a name that could leave the table's
  // folder is refused.
  if (name.IsEmpty() || name.ContainsChar('/') || name == "..") {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_INDEX_NAME");
  }
  LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, MainTableSQLName(ts), false, true, nullptr, false, 0);
  try {
    int32_t column = table->GetColumnNumber(ts, name.text);
    if (column < 0) {
      SetErrorParameter(ts, 1, name);
      SetErrorParameter(ts, 2, table->name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
    }
    IntegerLists store(ts, JoinPath(table->directory, name + ".index").text, false, false, 0);
    int64_t end = std::min(endRow, table->GetNumRows());
    for (int64_t r = std::max<int64_t>(firstRow, 0); r < end; r++)
      store.AddItemToList(ts, NonUniqueIndexListOf(table->GetIntCell(ts, r, static_cast<uint32_t>(column), false)), r);
    store.Close(ts);
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  release_table(ts, table);
}

void ClearMainTableIndices(ThreadStruct* ts, int64_t selectedIndexField) {
  Database* database = get_database(ts);
  if (database->GetSQLServerType(ts) != SQL_SERVER_TYPE_INTERNAL_SQL) return;
  // The same table, names and granularities as the pass that fills the indexes.
  LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, IndexedTableName(ts), false, false, nullptr, false, 0);
  try {
    DatabaseFieldsInfo* fields = get_database_fields_info(ts);
    for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
      if (!KeepsColumnIndex(ts, field) || (selectedIndexField != -1 && i != selectedIndexField)) continue;
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('Q')))
        *out << "Clearing main table index for " << field->GetName(ts).text << "\n";
      RecordEmptyColumnIndex(ts, table, field, true);
    }
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  release_table(ts, table);
}
