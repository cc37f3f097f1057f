/*
 * Keeps a per-column map on disk from an integer value to the row that holds it, so that a join
 * can find a row without scanning the table. The map is itself a one-column local table in which
 * the value is the row position and the cell holds the found row plus one. LocalFileTable records
 * each index under "indices" in infoNode with its type, field and rows_indexed count. Opening an
 * index compares that count with the current row count, builds what is missing, then checks the
 * value table and rebuilds it once if it is invalid. Build must finish before the count is saved,
 * because the count is what later opens rely on.
 */
#include "tables/local_file_table_index.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/table_support.h"

namespace {

// Counted in rows scanned, not in time or in pairs found.
const int64_t kBuildReportInterval = 100000;

// Numbers the build tables of the process, so that two builds never share one.
std::atomic<int64_t> buildTableCounter{0};

// A missing count reads as 0, so an entry saved before its build finished is built from row 0. A
// stored count too large for int64_t comes out negative, which OpenUniqueIndex treats as a reason
// to rebuild.
int64_t RowsIndexed(ThreadStruct* ts, ConfigNode* entry) {
  ConfigNode* node = FindTableNode(ts, entry, "rows_indexed");
  return node == nullptr ? 0 : static_cast<int64_t>(node->GetUInt64Value(ts));
}

// Returns an empty string rather than null for a missing node, so callers can pass the result
// straight to strcmp.
const char* EntryText(ThreadStruct* ts, ConfigNode* entry, const char* key) {
  ConfigNode* node = FindTableNode(ts, entry, key);
  return node == nullptr ? "" : node->GetStringValue(ts);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The unique index object

LocalFileTableUniqueIndex::LocalFileTableUniqueIndex(ThreadStruct* ts, LocalFileTable* indexedTable,
                                                     const sstring& name, uint32_t columnNumber, bool isReadOnly)
    : LocalFileTableIndex(indexedTable, name, columnNumber, isReadOnly),
      threadStruct(ts),
      pathname(indexedTable->GetIndexDirectory(ts, name)) {
  sstring valueTableName = sstring("unique_") + indexedTable->GetColumnName(columnNumber);
  ConfigNode* header = nullptr;
  // The header is described only when the folder has none yet. Otherwise header stays null and the
  // value table is opened with the header it already has.
  if (!FileExists(ts, JoinPath(pathname, "header.cfg"))) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Creating header for new index table\n";
    header = new_ConfigNode_named(ts, nullptr, "header");
    ConfigNode* column = EnsureTableNode(ts, header, "row_number");
    SetTableTextNode(ts, column, "field_name", "row_number");
    SetTableTextNode(ts, column, "table_field_type", "int");
  }
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Creating local file table unique index table\n";
  // The header node belongs to this constructor and is freed on both paths. If opening throws, the
  // destructor does not run for the half-built object, so the catch block has to free it.
  try {
    valueTable = NewLocalFileTableFromSstring(ts, header, valueTableName, true, isReadOnly, pathname.text, false, 0);
  } catch (...) {
    if (header != nullptr) delete_ConfigNode(ts, header);
    throw;
  }
  if (header != nullptr) delete_ConfigNode(ts, header);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Done creating local file table unique index table\n";
}

// Covers the paths where Close was not reached, such as a failed build. Errors are only reported,
// since a destructor must not throw, least of all while another exception is unwinding. After
// Close the pointer is null and nothing is left to do.
LocalFileTableUniqueIndex::~LocalFileTableUniqueIndex() {
  if (valueTable == nullptr) return;
  ThreadStruct* ts = threadStruct;
  LocalFileTable* table = valueTable;
  valueTable = nullptr;
  if (!RunQuietly(ts, [&] { release_table(ts, table); }) && ts->outputStream != nullptr)
    *ts->outputStream << "Error while closing unique index table " << pathname << "\n";
}

// Unlike the destructor, this lets a failed release reach the caller. The pointer is cleared
// first, so deleting the object afterwards does not release the table a second time, even if the
// release threw. Valid, Lookup and Build use valueTable unchecked and must not be called after
// this.
void LocalFileTableUniqueIndex::Close(ThreadStruct* ts) {
  LocalFileTable* table = valueTable;
  valueTable = nullptr;
  release_table(ts, table);
}

bool LocalFileTableUniqueIndex::Valid(ThreadStruct* ts) { return valueTable->Valid(ts); }

// Returns the row number plus one, or 0 when the value has no row. If row 3 holds value 7, cell 7
// of the value table holds 4 and Lookup(7) returns 4; the caller subtracts one to get the row.
int64_t LocalFileTableUniqueIndex::Lookup(ThreadStruct* ts, int64_t value) {
  // Negative values are beyond the table too, as unsigned numbers.
  if (static_cast<uint64_t>(value) >= static_cast<uint64_t>(valueTable->GetNumRows())) return 0;
  // The value is used directly as the row position, so the cost is one cell read whatever the
  // table's size.
  int64_t entry = valueTable->GetIntCell(ts, value, 0, false);
  // An entry never names a row the table no longer has.
  if (entry <= 0 || entry > table->GetNumRows()) return 0;
  return entry;
}

// Adds the rows from startRow to the end of the table and leaves existing entries alone unless a
// new row has the same value. Entries for rows before startRow must already be right. Since added
// rows have higher numbers, the last row still wins across several partial builds.
void LocalFileTableUniqueIndex::Build(ThreadStruct* ts, int64_t startRow) {
  if (startRow < table->GetNumRows()) {
    // The process id keeps names apart between processes, and the counter keeps them apart within
    // one.
    sstring buildName = sstring("right_value_to_row_num_map_") + DecimalText(CurrentProcessId()) + "_" +
                        DecimalText(buildTableCounter.fetch_add(1));
    LocalFileTable* build = create_two_int_column_table(ts, buildName, "join_value", "row_number", false);
    build->temporary = true;
    try {
      // Phase 1: the (value, row) pairs of the new rows.
      int64_t start = MicrosecondClock();
      int64_t lastReportTime = start;
      int64_t lastReportRow = startRow;
      int64_t nextReport = kBuildReportInterval;
      int64_t pairs = 0;
      for (int64_t r = startRow; r < table->GetNumRows(); r++) {
        if (r > nextReport) {
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
            int64_t now = MicrosecondClock();
            int64_t rows = table->GetNumRows();
            char percent[32];
            snprintf(percent, sizeof(percent), "%.2f", static_cast<double>(r) * 100.0 / static_cast<double>(rows));
            *d << "UNIQUE INDEX BUILD PHASE 1 performance: "
               << (now > lastReportTime ? static_cast<uint64_t>((r - lastReportRow) * 1000000 / (now - lastReportTime)) : 0)
               << " current r/s; " << (now > start ? static_cast<uint64_t>(r * 1000000 / (now - start)) : 0)
               << " avg r/s (" << r << " of " << rows << " rows; " << percent << "% done)\n";
            lastReportTime = now;
          }
          lastReportRow = r;
          nextReport = r + kBuildReportInterval;
        }
        // The value is read once and decides alone whether the row takes part; skipped rows leave
        // no gap in the build table, because pairs advances only for stored ones.
        int64_t value = table->GetIntCell(ts, r, column, false);
        // NULL and negative values have no entry in the value table.
        if (value == kTableNullInt || value < 0) continue;
        build->SetIntCell(ts, pairs, 0, value);
        build->SetIntCell(ts, pairs, 1, r);
        pairs++;
      }

      // Phase 2: by value, and among equal values by row, so that the last row wins.
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Sorting rightValueToRowNumMapTable\n";
      SortColumn byValue;
      byValue.column = 0;
      SortColumn byRow;
      byRow.column = 1;
      // Rows 5, 6 and 7 with values 9, 2 and 9 give the pairs (9,5), (2,6), (9,7), sorted to
      // (2,6), (9,5), (9,7). Phase 3 then sets cell 2 to 7, and cell 9 first to 6 and then to 8,
      // so value 9 leads to row 7.
      build->Sort(ts, {byValue, byRow});
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "DONE UNIQUE INDEX BUILD PHASE 2 (Sorting rightValueToRowNumMapTable)\n";

      // Phase 3: the value table grows from front to back.
      for (int64_t i = 0; i < pairs; i++) {
        int64_t value = build->GetIntCell(ts, i, 0, false);
        int64_t row = build->GetIntCell(ts, i, 1, false);
        // The added one keeps row 0 apart from "no entry", which Lookup recognises by a cell of 0
        // or less.
        valueTable->SetIntCell(ts, value, 0, row + 1);
      }
    } catch (...) {
      // Released quietly so that an error here cannot replace the one being rethrown.
      RunQuietly(ts, [&] { release_table(ts, build); });
      throw;
    }
    // Stands outside the try block: if this release throws, the catch block does not release the
    // same table again.
    release_table(ts, build);
  }
  // Runs even when there were no new rows, so an index on an empty table also gets its header
  // written.
  valueTable->WriteHeader(ts);
}

// ---------------------------------------------------------------------------------------
// Index entries of a local table

bool IsFolderName(const sstring& name) {
  // The name becomes one folder under "indices", and that folder is later deleted whole, so
  // separators and dot names must not lead elsewhere. The length comparison refuses an embedded
  // zero byte: "ab", a zero and "cd" has length 5 but strlen 2, and would be cut short as a path.
  return !name.IsEmpty() && !(name == ".") && !(name == "..") && !name.ContainsChar('/') &&
         !name.ContainsChar('\\') && static_cast<int64_t>(strlen(name.text)) == name.length;
}

// Index paths in these methods come from here, so the name check runs before a folder is created,
// opened or deleted. The result is the table's directory, then "indices", then the index name.
sstring LocalFileTable::GetIndexDirectory(ThreadStruct* ts, const sstring& indexName) {
  if (onlyInMemory)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: table ") + name + " lives in memory only and can have no index");
  if (!IsFolderName(indexName)) {
    SetErrorParameter(ts, 1, indexName);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_INDEX_NAME");
  }
  return JoinPath(JoinPath(directory, "indices"), indexName);
}

// Turns the negative "not found" result into an error, so callers can use the unsigned column
// number without a check.
uint32_t LocalFileTable::RequireColumn(ThreadStruct* ts, const char* columnName) {
  int32_t column = GetColumnNumber(ts, columnName);
  if (column >= 0) return static_cast<uint32_t>(column);
  SetErrorParameter(ts, 1, sstring(columnName));
  SetErrorParameter(ts, 2, name);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
}

// Returns the index name and points entry at its node inside infoNode, which stays the owner.
// Without a match the name is empty and entry is null. The loop does not stop at a match, so with
// several unique indexes on one field the last one is used.
sstring LocalFileTable::FindUniqueIndex(ThreadStruct* ts, const char* columnName, ConfigNode** entry) {
  *entry = nullptr;
  sstring found;
  ConfigNode* indices = FindTableNode(ts, infoNode, "indices");
  if (indices == nullptr) return found;
  int64_t count = indices->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* candidate = indices->SubnodeAt(i);
    if (strcmp(EntryText(ts, candidate, "field"), columnName) == 0 &&
        strcmp(EntryText(ts, candidate, "type"), "unique") == 0) {
      found = candidate->GetName();
      *entry = candidate;
    }
  }
  return found;
}

// Checks for the entry, its folder and its data file, in that order. It does not compare row
// counts or validate the table, so true does not mean that the index is up to date;
// OpenUniqueIndex settles that.
bool LocalFileTable::UniqueIndexExists(ThreadStruct* ts, const char* columnName) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Checking if unique index exists using LocalFileTable::UniqueIndexExists(); columnName=" << columnName
       << "; table=" << directory << "\n";
  ConfigNode* entry;
  sstring indexName = FindUniqueIndex(ts, columnName, &entry);
  // The in-memory case must leave here, because GetIndexDirectory raises an error for such a
  // table.
  if (indexName.IsEmpty() || onlyInMemory) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "No unique index found for " << columnName << " in " << name << "; no index entry\n";
    return false;
  }
  sstring path = GetIndexDirectory(ts, indexName);
  if (!FileExists(ts, path)) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "No unique index found for " << columnName << " in " << name << "; no table at " << path << "\n";
    return false;
  }
  sstring data = JoinPath(path, "data.tbl");
  if (!FileExists(ts, data)) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "No unique index found for " << columnName << " in " << name << "; no table file at " << data << "\n";
    return false;
  }
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Unique index exists for '" << columnName << "' in " << name << "\n";
  return true;
}

void LocalFileTable::AddUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "LocalFileTable::AddUniqueIndex(); table=" << name << "; tableFieldName=" << columnName << "\n";
  // The read-only, name and column checks come before the first change, so a refused call leaves
  // both the entry and the folder as they were.
  if (readOnly) RaiseReadOnly(ts, infoPath);
  sstring path = GetIndexDirectory(ts, indexName);
  uint32_t column = RequireColumn(ts, columnName);
  // The entry as it is saved once the index is built (until then it is only here: a
  // close after a failed build saves it without a count, and the next look builds it
  // again from row 0).
  auto record = [&](ConfigNode* info, bool counted) {
    // Works on whichever information node it is given: first on infoNode without a count, later on
    // the one SaveIndexChange passes in, with the count.
    ConfigNode* entry = EnsureTableNode(ts, EnsureTableNode(ts, info, "indices"), indexName);
    SetTableTextNode(ts, entry, "type", "unique");
    SetTableTextNode(ts, entry, "field", columnName);
    if (counted) SetTableUInt64Node(ts, entry, "rows_indexed", static_cast<uint64_t>(GetNumRows()));
    return true;
  };
  // Remembers whether other changes were waiting to be saved. The flag is forced on during the
  // build and put back only once the build succeeds, so a failure leaves the uncounted entry
  // marked for saving.
  bool pendingBefore = infoModified;
  record(infoNode, false);
  infoModified = true;
  // A folder left under this name holds entries of an earlier build, which a build from
  // row 0 would not all overwrite.
  DeletePath(ts, path, true, false, true);

  LocalFileTableUniqueIndex* index = new LocalFileTableUniqueIndex(ts, this, indexName, column, false);
  bool valid;
  try {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Building index...\n";
    index->Build(ts, 0);
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "DONE Building index...\n";
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Added unique index '" << indexName << "' on field '" << columnName << "' of table '" << name << "'\n";
    // Only this index's entry: this object's information may be older than the file
    // (a reader making the index on demand opened the table long before), and written
    // whole it would undo other indexes' counts, drops and entries made since.
    infoModified = pendingBefore;
    SaveIndexChange(ts, [&](ConfigNode* info) { return record(info, true); });
    // Must come before Close, which clears the table that Valid asks.
    valid = index->Valid(ts);
    index->Close(ts);
  } catch (...) {
    delete index;
    throw;
  }
  delete index;
  if (!valid)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal Error: Index ") + columnName + " on table " + name +
                                " is invalid, even though we just built it.");
}

// The caller owns the returned index and must delete it. With createIfMissing false, a missing
// index gives null rather than an error.
LocalFileTableUniqueIndex* LocalFileTable::GetUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                          bool createIfMissing) {
  return OpenUniqueIndex(ts, columnName, createIfMissing, false);
}

// Finds or creates the entry, catches up on rows, then opens the value table read-only and checks
// it. afterRepair is true only in the call made after a damaged index was deleted, and limits the
// repair to one attempt.
LocalFileTableUniqueIndex* LocalFileTable::OpenUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                           bool createIfMissing, bool afterRepair) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Looking for unique index on " << columnName << " on " << directory << "\n";
  if (FindTableNode(ts, infoNode, "indices") == nullptr && !createIfMissing) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No indices found\n";
    return nullptr;
  }
  uint32_t column = RequireColumn(ts, columnName);
  ConfigNode* entry;
  sstring indexName = FindUniqueIndex(ts, columnName, &entry);
  if (indexName.IsEmpty()) {
    if (!createIfMissing) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No matching index found\n";
      return nullptr;
    }
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "No matching index found; creating one\n";
    AddUniqueIndex(ts, columnName, columnName);
    // createIfMissing is now false, so this second pass cannot start creating the index again.
    return OpenUniqueIndex(ts, columnName, false, afterRepair);
  }
  sstring path = GetIndexDirectory(ts, indexName);

  // Up to date when it covers exactly the rows the table has (and the table has rows).
  int64_t rowsIndexed = RowsIndexed(ts, entry);
  int64_t rows = GetNumRows();
  // With 100 rows indexed and 130 in the table, Build adds rows 100 to 129. With 130 indexed and
  // 100 left, the folder is deleted and the build starts at 0. An empty table also comes this way,
  // so that its value table exists before it is opened below.
  if (rowsIndexed != rows || rows == 0) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Matching index found, but numRowsIndexed=" << rowsIndexed << " and GetNumRows()=" << rows
         << "; this needs to be updated\n";
    // A subprocess may use an index but not bring it up to date, so it stops before anything is
    // written.
    if (ts->subprocessNumber != 0)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: subprocess ") + DecimalText(ts->subprocessNumber) +
                                  " can't use unique index for " + indexName + " on " + directory +
                                  ", because it's out of date; the main process should have created this by now");
    int64_t startRow = rowsIndexed;
    if (rowsIndexed > rows || rowsIndexed < 0) {
      // The table lost rows since the index was built: entries may name rows that are
      // gone or that now hold other values. Start again from row 0.
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "Table has fewer rows than index " << indexName << " covers; rebuilding it\n";
      DeletePath(ts, path, true, false, true);
      startRow = 0;
    }
    LocalFileTableUniqueIndex* index = new LocalFileTableUniqueIndex(ts, this, indexName, column, false);
    try {
      index->Build(ts, startRow);
      index->Close(ts);
    } catch (...) {
      // The recorded count has not moved yet, so the next open repeats the build from the same
      // starting point.
      delete index;
      throw;
    }
    delete index;
    // Only this index's count: this object's information may be older than the file.
    RecordCaughtUpRows(ts, indexName.text, static_cast<uint64_t>(GetNumRows()));
  }

  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "matchingIndexName=" << indexName << "\n";
  sstring lockPath = JoinPath(path, "index.lock");
  // The lock file lies inside the index folder, so the folder has to exist first.
  MakeParentDirectory(ts, lockPath, 0);
  FileLock lock(ts, lockPath, false, false, true);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
    *d << "Found unique index " << indexName << "\n";
  }
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Creating table to hold index\n";
  // A value table without its header has lost its column: the same repair as an
  // invalid one (opening it read-only could not make a header).
  LocalFileTableUniqueIndex* index = nullptr;
  if (FileExists(ts, JoinPath(path, "header.cfg")))
    index = new LocalFileTableUniqueIndex(ts, this, indexName, column, true);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Done creating table to hold index\n";
  bool valid = false;
  try {
    // A null index, meaning that the header was missing, counts as invalid and goes on to the
    // repair.
    valid = index != nullptr && index->Valid(ts);
  } catch (...) {
    delete index;
    throw;
  }
  if (valid) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Got unique index " << static_cast<const void*>(index) << "\n";
    lock.Release(ts);
    return index;
  }

  // Repair: delete the damaged index and build it again from row 0.
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Index " << indexName << " exists, but is invalid; deleting it\n";
  // Closes the damaged value table before its files are deleted; index may be null here, which
  // delete accepts.
  delete index;
  if (ts->subprocessNumber != 0)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Index ") + indexName +
                                " exists, but is invalid; the main process should have detected and repaired this.");
  if (afterRepair)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal Error: Index ") + columnName + " on table " + name +
                                " is invalid, even though we just built it.");
  DeletePath(ts, path, true, false, true);
  // A count of 0 sends the nested call below through the catch-up build from row 0. With the old
  // count left in place, the deleted index would look up to date.
  RecordCaughtUpRows(ts, indexName.text, 0);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Deleted invalid index " << indexName << "; calling GetUniqueIndex() again to get a new one\n";
  LocalFileTableUniqueIndex* rebuilt = OpenUniqueIndex(ts, columnName, true, true);
  lock.Release(ts);
  return rebuilt;
}

// Empties the indexes but keeps their entries, so the names and fields survive and the next open
// builds each unique index again from row 0.
void LocalFileTable::ClearAllIndexData(ThreadStruct* ts) {
  ConfigNode* indices = FindTableNode(ts, infoNode, "indices");
  if (indices == nullptr) return;
  int64_t count = indices->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* entry = indices->SubnodeAt(i);
    sstring type = EntryText(ts, entry, "type");
    if (!(type == "unique") && !(type == "nonunique"))
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: unknown index type '") + type +
                                  "' in LocalFileTable::ClearAllIndexData()");
    sstring path = GetIndexDirectory(ts, entry->GetName());
    // Held until the end of this pass of the loop, so it outlasts the deletion of the folder.
    std::unique_ptr<FileLock> retired = RetireNonUniqueIndexStore(ts, path);
    DeletePath(ts, path, true, false, true);
    SetTableUInt64Node(ts, entry, "rows_indexed", 0);
  }
  // Set after the loop, so a single write covers the reset counts of all entries.
  infoModified = true;
  WriteInfoNode(ts);
}
