// The database-filter pass: runs the profile's database filters over the main-table rows
// that have not seen them yet (every row under force_rebuild), one partition at a time.
// Each partition reads its rows through an SQLQueryEditorTable into the table
// f_main_table_p<N>; the next partition reads that table in its own order. The main
// table changes only at the end, when the last partition table replaces its unfiltered
// rows, so a run that fails leaves it as it was. The filter internal_optimize, last in
// the last partition, feeds the column indexes and cross-reference builds, which are
// completed after the write-back (the index lists name main-table rows as they are then).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/test_kill_point.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/utilities.h"
#include "core/operation_tracker.h"
#include "core/thread_ostream.h"
#include "core/sync_batch.h"
#include "core/thread_struct.h"
#include "database/column_indexes.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_editor_table.h"
#include "database/sql_query_result.h"
#include "database/storing_context.h"
#include "database/write_database.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "platform/machine.h"
#include "platform/threads.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"

namespace {

const char* const kOptimizeFilter = "internal_optimize";
const char* const kOptimizeCall = "internal_optimize_current_database_filter_row()";
const char* const kPartitionPrefix = "f_main_table_p";

std::ostream* DebugH(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('h')); }
std::ostream* DebugQ(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('Q')); }
std::ostream* DebugE(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('e')); }

bool CommandLineFlag(ThreadStruct* ts, const char* name) {
  ConfigNode* commandLine = ts->gs->commandLine;
  if (commandLine == nullptr) return false;
  ConfigNode* node = commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr && node->GetBoolValue(ts);
}

sstring CommandLineAction(ThreadStruct* ts) {
  ConfigNode* commandLine = ts->gs->commandLine;
  if (commandLine == nullptr) return sstring();
  ConfigNode* node = commandLine->GetSubnode(ts, "action", false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

sstring FilterName(ThreadStruct* ts, ConfigNode* filters, uint64_t number) {
  return sstring(filters->SubnodeAt(static_cast<int64_t>(number))->GetName());
}

bool AllOptimize(ThreadStruct* ts, ConfigNode* filters, const DatabaseFilterPartition& partition) {
  for (uint64_t f : partition.filterNumbers)
    if (FilterName(ts, filters, f) != kOptimizeFilter) return false;
  return true;
}

// Whether internal_optimize has anything to build: an enabled cross-reference group or
// an indexed main-table field.
bool OptimizeHasWork(ThreadStruct* ts) {
  int64_t groups = get_number_of_xref_groups(ts);
  for (int64_t g = 0; g < groups; g++)
    if (!get_xref_group_info(ts, g)->disabled) return true;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (field->IsMainTableField(ts) && field->IsIndexed(ts)) return true;
  }
  return false;
}

// Whether the filter's code is only the call of internal_optimize's built-in (as
// profiles have it): it then does what the built-in does, without the interpreter.
bool IsPlainOptimizeCall(ThreadStruct* ts, ConfigNode* expression) {
  return expression != nullptr && expression->nodeType == CONFIG_NODE_STRING &&
         strcmp(expression->GetStringValue(ts), kOptimizeCall) == 0;
}

// Whether the rows are an update's, loaded into main_table_update (an update's pass
// then edits that table in place and appends its rows to main_table).
bool LoadingUpdateRows(ThreadStruct* ts) {
  return !ts->rebuildingAllRows && get_main_table_name(ts) == "main_table_update";
}

// Whether the pass after the load would be internal_optimize's built-in alone, reading
// the loaded table in place (internal_sql), with the column indexes and every
// cross-reference group to build: a forced pass over main_table (a build), or an
// update's pass over main_table_update. That is what the rows visited as they are
// stored stand for.
bool StoredRowsCanBeOptimized(ThreadStruct* ts) {
  if (ts->skipXrefBuild || ts->xrefGroupToBuild != -1 || ts->databaseFilter.skipIndexBuild ||
      ts->databaseFilter.indexFieldToBuild != -1)
    return false;
  if (ts->rebuildingAllRows ? get_main_table_name(ts) != "main_table" : !LoadingUpdateRows(ts)) return false;
  auto* database = dynamic_cast<SQLDatabase*>(get_database(ts));
  if (database == nullptr || database->GetSQLServerType(ts) != SQL_SERVER_TYPE_INTERNAL_SQL) return false;
  ConfigNode* filters = ts->gs->currentProfile->GetSubnode(ts, "database.filters", false, false, false, false);
  if (filters == nullptr || filters->NumNodes(ts) != 1 || FilterName(ts, filters, 0) != kOptimizeFilter) return false;
  ConfigNode* optimize = filters->SubnodeAt(0);
  if (!IsPlainOptimizeCall(ts, optimize->GetSubnode(ts, "expression", false, false, false, false))) return false;
  return OptimizeHasWork(ts);
}

}  // namespace

// The visit of a build's or an update's rows as its loader stores them. The loader that
// begins it owns it while it stores rows, and hands it over at its end to the request
// of the thread that asked for it, where the pass after the load takes it.
struct StoredRowsVisit {
  std::shared_ptr<StoredRowsRequest> request;
  // The loader's instance of the main table while rows are visited, the rows visited
  // (rows [0, rows) of the table; -1 once the visit has ended) and the rows stored.
  LocalFileTable* table = nullptr;
  SQLDatabase* database = nullptr;
  int64_t rows = -1;
  int64_t stored = 0;
  // Where row 0 of the table lands in main_table: 0 for a build; for an update,
  // main_table's rows when its load began (they do not change before its rows are
  // appended). Kept after the visit is taken, for the pass to check against.
  int64_t rowBase = 0;
  bool update = false;
  // The groups' aggregation of the visited rows a sweep at a time (on a thread of its
  // own when the build parses on threads), when every group can take copied rows.
  std::unique_ptr<XrefAggregationThread> xrefThread;
  // The cells the loader gave each row of the sweep (those of row rows + r from
  // r x table->numColumns on), when it gave them all: the sweep then feeds the builds
  // from them instead of reading the rows back from the table. allKept says that every
  // row stored since the sweep began came with its cells; keeping is off for a table
  // that numbers rows itself (a cell stored is then not always the one given).
  bool keeping = false;
  bool allKept = true;
  // Grown to a sweep's rows unset: only the rows stored since the sweep began are read.
  XrefAggregationThread::Cells keptCells;
};

// A thread's request for the visit of the rows its coming loads store (made by
// OptimizeRowsAsStored, kept in ts->databaseFilter.storedRowsRequest): the visit under
// way (owned by its loader), or the one a loader handed over at its end, not yet taken
// by a pass. One visit at a time.
struct StoredRowsRequest {
  bool wanted = true;
  StoredRowsVisit* active = nullptr;
  // What the builds of its visits may point into (a storing thread's context), kept
  // until the request goes (after the visit handed over: members go in reverse).
  std::vector<std::shared_ptr<void>> kept;
  StoredRowsVisitHandle handed;
};

namespace {

StoredRowsRequest* RequestOf(ThreadStruct* ts) {
  return static_cast<StoredRowsRequest*>(ts->databaseFilter.storedRowsRequest.get());
}

// The groups take the visited rows on a thread of their own when the build parses on
// threads: this thread, which merges and stores the rows, is then the build's serial
// path. A build on one processor keeps to one, and adds each sweep's rows to the groups
// as it hands them over.
bool WantXrefAggregationThread(ThreadStruct* ts) { return ts->autoParsingThreads > 0; }

// Ends the aggregation thread of the visit, if any: false when rows handed to it were
// not all added (an error, or a visit left before its last rows were waited for).
bool StopXrefAggregationThread(StoredRowsVisit& visit) {
  if (visit.xrefThread == nullptr) return true;
  bool whole = visit.xrefThread->Stop();
  visit.xrefThread.reset();
  return whole;
}

// The rows stored are visited a sweep at a time rather than one by one between the
// load's own work on each row: the builds' maps and tables stay in the processor's
// caches through a sweep (visited one by one, each row's visit finds them pushed out
// by the load's dictionaries), and the sweep's rows are the last the loader wrote,
// still in memory.
constexpr int64_t kStoredRowsPerSweep = 4096;

void DropStoredRowsBuilds(ThreadStruct* ts, StoredRowsVisit* visit);

// What a visit covered when it ended: the rows visited (-1 when it was not under way),
// whether it was an update's and where its row 0 lands in main_table.
struct VisitEnd {
  int64_t rows = -1;
  bool update = false;
  int64_t rowBase = 0;
};

// Ends the visit and hands its builds over (to the pass, which completes or drops
// them); a loader that still holds it finds it ended at its next row.
VisitEnd EndVisit(ThreadStruct* ts, StoredRowsVisit& visit) {
  VisitEnd end;
  end.update = visit.update;
  end.rowBase = visit.rowBase;
  if (visit.rows < 0) return end;
  int64_t rows = visit.rows;
  visit.rows = -1;
  visit.stored = 0;
  visit.table = nullptr;
  visit.database = nullptr;
  visit.keeping = false;
  visit.keptCells = XrefAggregationThread::Cells();
  if (visit.request != nullptr && visit.request->active == &visit) visit.request->active = nullptr;
  // Groups that miss rows cannot stand for the pass: they go, and the pass reads the
  // rows.
  if (!StopXrefAggregationThread(visit)) {
    RunQuietly(ts, [&] { DropStoredRowsBuilds(ts, nullptr); });
    return end;
  }
  end.rows = rows;
  return end;
}

// Takes the thread's visit: the one handed over by its loader, or the one under way.
VisitEnd TakeStoredRowsVisit(ThreadStruct* ts) {
  StoredRowsRequest* request = RequestOf(ts);
  if (request == nullptr) return VisitEnd();
  if (request->handed != nullptr) {
    StoredRowsVisitHandle visit = std::move(request->handed);
    return EndVisit(ts, *visit);
  }
  if (request->active != nullptr) return EndVisit(ts, *request->active);
  return VisitEnd();
}

// The builds of a visit go without being completed: the index entries it made empty
// keep no lists that count (their recorded row counts stay 0), and the segment tables
// of the groups are work tables that the next build of the group makes anew.
void DropStoredRowsBuilds(ThreadStruct* ts, StoredRowsVisit* visit) {
  if (visit != nullptr) StopXrefAggregationThread(*visit);
  AbandonIndexBuilds(ts);
  ts->xrefGroupBuilds.clear();
  ts->xrefGroupBuildsPrepared = false;
}

void RunStatement(ThreadStruct* ts, SQLConnection* connection, const sstring& statement) {
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, statement, __FILE__, __LINE__));
}

// True when rows of source can be copied into target as the bytes they are stored as: two
// tables of files whose rows are laid out alike (the same columns, each of them an
// integer or item number of the same width, place and byte order), none of the target's
// columns numbered by the table itself. Such a copy stores the cells that the
// statement's cell-by-cell copy stores.
bool RowsCopyAsStored(LocalFileTable* source, LocalFileTable* target) {
  if (source->onlyInMemory || target->onlyInMemory || source->rowSize == 0 || source->rowSize != target->rowSize ||
      source->columns.size() != target->columns.size())
    return false;
  for (size_t c = 0; c < source->columns.size(); c++) {
    const TableColumnInfo& from = source->columns[c];
    const TableColumnInfo& to = target->columns[c];
    if (from.type != to.type || (from.type != TABLE_COLUMN_INT && from.type != TABLE_COLUMN_DATABASE_ITEMNUM) ||
        from.isFloat || to.isFloat || from.offset != to.offset || from.width != to.width ||
        from.isBigEndian != to.isBigEndian || to.autoIncrement)
      return false;
  }
  return true;
}

// Appends the rows of from to into by copying its data file's bytes after into's last
// whole row (the kernel copies them; nothing passes through the tables' buffers), under
// into's write lock as the statement holds it. False, with nothing done, when the two
// tables' rows are not laid out alike.
bool AppendRowsAsStored(ThreadStruct* ts, const sstring& from, const sstring& into) {
  TableWriteLock lock(ts, into);
  LocalFileTable* source = NewLocalFileTableFromSstring(ts, nullptr, from, false, true, nullptr, false, 0);
  LocalFileTable* target = nullptr;
  bool alike = false;
  int64_t rows = 0;
  int64_t targetRows = 0;
  int64_t rowSize = 0;
  sstring sourcePath;
  sstring targetPath;
  try {
    target = NewLocalFileTableFromSstring(ts, nullptr, into, false, true, nullptr, false, 0);
    alike = RowsCopyAsStored(source, target);
    rows = source->GetNumRows();
    targetRows = target->GetNumRows();
    rowSize = static_cast<int64_t>(source->rowSize);
    sourcePath = source->dataPath;
    targetPath = target->dataPath;
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, target); });
    RunQuietly(ts, [&] { release_table(ts, source); });
    throw;
  }
  LocalFileTable* opened = target;
  target = nullptr;
  release_tables(ts, opened, source);
  if (!alike) return false;
  if (rows == 0) return true;
  // A partial row after the last whole one (an append killed in its middle) is written
  // over, as the statement's copy writes over it. The rows go in two parts, the first
  // ending inside a row: a kill between them leaves what a kill inside the copy leaves.
  const int64_t bytes = rows * rowSize;
  const int64_t at = targetRows * rowSize;
  const int64_t first = rows / 2 * rowSize + rowSize / 2;
  CopyFileBytesInto(ts, sourcePath.text, 0, first, targetPath.text, at);
  TestKillPoint("update_rows_part");
  CopyFileBytesInto(ts, sourcePath.text, first, bytes - first, targetPath.text, at + first);
  return true;
}

// The update's rows reach main_table as they are; main_table_update goes so that a later
// pass (the update's final one after a pause) does not copy them again. It is dropped
// rather than emptied, whichever pass marked its rows: emptying rebuilds the table in a
// new folder, and a load that goes on after a pause makes it anew (FinishLoad), as the
// next update does.
void AppendUpdateRowsToMainTable(ThreadStruct* ts) {
  if (std::ostream* d = DebugH(ts))
    *d << "  ...but, we still need to copy the update data from main_table_update; querying it into main_table now\n";
  SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
  sstring from = sql_table_name(ts, sstring("main_table_update"));
  sstring into = sql_table_name(ts, sstring("main_table"));
  if (!connection->TableExists(ts, from.text)) return;
  // Appended past the committed load order: an update killed from here to its commit
  // (main_table_update still there or not) has these rows deleted by the next update,
  // which reads their lines again.
  if (!connection->WorksOnLocalTableFiles(ts) || !AppendRowsAsStored(ts, from, into))
    RunStatement(ts, connection, sstring("insert into ") + into + " select * from " + from);
  connection->ClearTableNumRowsCache(ts, into);
  TestKillPoint("update_rows");
  connection->DropTable(ts, from.text);
  connection->ClearTableNumRowsCache(ts, from);
}

// Where row 0 of the pass lands in the main table after the write-back, or -1 when that
// is not known here (the table engine then catches the indexes up).
int64_t MainTableRowBase(ThreadStruct* ts, bool force) {
  if (get_main_table_name(ts) == "main_table_update") {
    SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
    sstring target = sql_table_name(ts, sstring("main_table"));
    connection->ClearTableNumRowsCache(ts, target);
    return connection->GetTableNumRows(ts, target);
  }
  return force ? 0 : -1;
}

// The rows of one partition through its filter table.
void RunRows(ThreadStruct* ts, ConfigNode* filters, const DatabaseFilterPartition& partition,
             SQLQueryEditorTable* table, int64_t expectedRows) {
  ts->databaseFilter.numRows = table->GetNumRows();
  ts->databaseFilter.firstRow = 0;
  int64_t computedColumn = table->GetColumnNumber(ts, "db_filters_computed");
  if (computedColumn < 0) RAISE_MESSAGE(ts, "Internal: no db_filters_computed column in database filter table");
  std::vector<ConfigNode*> expressions;
  for (uint64_t f : partition.filterNumbers)
    expressions.push_back(
        filters->SubnodeAt(static_cast<int64_t>(f))->GetSubnode(ts, "expression", false, true, false, false));
  // A filter whose code is only the call of internal_optimize's built-in (as profiles
  // have it) does what the built-in does, without the interpreter's work for each row.
  auto* database = dynamic_cast<SQLDatabase*>(get_database(ts));
  std::vector<bool> optimizeCall;
  for (ConfigNode* expression : expressions)
    optimizeCall.push_back(database != nullptr && IsPlainOptimizeCall(ts, expression));
  // A partition whose one filter is internal_optimize's call, editing its table in place
  // (an update's new rows where they lie), hands its rows to the cross-reference groups
  // a sweep at a time, each row's cells read once for every group, as a build does
  // with the rows it stores; the groups take them in row order, so their segments are
  // the ones the row-by-row path gives.
  std::unique_ptr<XrefAggregationThread> xrefSweeps;
  if (database != nullptr && expressions.size() == 1 && optimizeCall[0] && table->IsDirectAccess() &&
      !ts->skipXrefBuild && ts->xrefGroupBuildsPrepared)
    xrefSweeps = XrefAggregationThread::StartFor(ts, database, table, false);
  if (xrefSweeps != nullptr)
    if (std::ostream* d = DebugQ(ts)) *d << "The cross-reference groups take the filtered rows a sweep at a time\n";
  const bool indexRows = database != nullptr && !ts->databaseFilter.skipIndexBuild &&
                         database->GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL;
  int64_t sweptRows = 0;
  // Looked up once: the check runs for every row.
  int rowDebugCategory = DebugCategoryOfLetter('H');
  OperationTracker tracker(ts, sstring("Database filter"), sstring("row"), sstring("r/s"), 0, expectedRows, 10000,
                           "filtering", true, true, true);
  int64_t savedLines = static_cast<int64_t>(ts->gs->logLinesProcessed);
  struct Restore {
    ThreadStruct* ts;
    int64_t lines;
    ~Restore() { ts->gs->logLinesProcessed = lines; }
  } restore{ts, savedLines};
  for (int64_t i = 0; i < expectedRows; i++) {
    if (!table->HasRow(ts, i)) {
      if (std::ostream* d = DebugE(ts))
        *d << "### WARNING: during database filtering, the main table had " << (expectedRows - i)
           << " rows fewer than expected (expected " << expectedRows
           << " total rows).  Filtering will continue with the rows actually found.\n";
      break;
    }
    if (xrefSweeps != nullptr && i == sweptRows) {
      int64_t end = std::min(expectedRows, i + kStoredRowsPerSweep);
      while (end > i + 1 && !table->HasRow(ts, end - 1)) end--;
      xrefSweeps->Add(ts, table, i, end);
      sweptRows = end;
    }
    ts->gs->logLinesProcessed = i;
    if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(i));
    // A build stopped between two rows is remade whole by the next build; an update's
    // rows are only stopped between steps, where its write-back is not half done.
    if (ts->rebuildingAllRows && (i & 1023) == 0) ProgressMeter::StopIfCancelled(ts);
    tracker.Update(ts, i);
    if (std::ostream* d = ts->DebugLine(rowDebugCategory)) *d << "Running database filters on row " << i << "\n";
    for (size_t k = 0; k < partition.filterNumbers.size(); k++) {
      uint64_t f = partition.filterNumbers[k];
      ts->databaseFilterVariables = ts->databaseFilterVariablesByFilter[f];
      if (std::ostream* d = ts->DebugLine(rowDebugCategory))
        *d << "Computing database filter: " << FilterName(ts, filters, f).text << " for row " << i << "\n";
      ts->currentDatabaseFilterRow = i;
      if (xrefSweeps != nullptr) {
        if (indexRows) database->AddCurrentRowToIndices(ts);
      } else if (optimizeCall[k]) {
        OptimizeCurrentDatabaseFilterRow(ts, database);
      } else {
        delete_ConfigNode(ts, ts->EvaluateCode(expressions[k]));
      }
    }
    if (!ts->rebuildingAllRows) table->SetIntCell(ts, i, static_cast<uint32_t>(computedColumn), 1);
    TestKillPoint("filter_pass");
  }
}

// The hierarchy tables of the fields that the cross-reference groups join, brought up to
// date on helper threads (Database::UpdateHierarchyTables, the call each group's
// UpdateXrefTable would make), each helper taking its own fields in order, while this
// thread merges the groups' segments and writes the groups whose fields are done. Each
// group waits for its own fields, so it reads whole tables, as it did when it built them
// itself; the calls it then makes find them up to date and do nothing.
//
// What each side touches meanwhile:
//  - a helper: the dictionaries and hierarchy tables, progress files and locks of its
//    own fields (no field is on two helpers), one field at a time (no group reads a
//    field's tables before its helper is done with them), and the connection, one
//    statement at a time (its lock); it runs in a storing context (StoringContext) of
//    its own on the same globals: its row-count clears go to this thread's cache through
//    the connection, it shows no progress and sets no configuration value, and what it
//    raises is carried here (the first failure; the other helper stops at its next
//    field);
//  - this thread: the groups' builds, segment and work tables and cross-reference
//    tables, and the fields' dictionaries only once their helper is done with them.
//    After a load on parsing threads the helpers start while the index stores close
//    (SQLDatabase::CompleteIndexBuilds), and this thread then records the stores' rows
//    in the main table's information: files and nodes no helper touches.
// The crash story is the one of the calls made in line: each field's tables and then
// its progress file (replaced by rename) are written as UpdateHierarchyTables writes
// them, every write joins this thread's sync batch, and nothing after this step (the
// commit of a build, an update's copies and commit) runs before the helpers have ended.
// A kill while the threads write leaves, for each field, its tables at or past its
// progress file's count (rows past it are deleted by the next builder) and work tables
// that the next build or update makes anew, as a kill at any point of the calls in line
// does; the build's batch or the update's copies decide which database is read.
class HierarchyTablesAhead {
 public:
  // Each lane is a list of fields brought up to date in order on a thread of its own;
  // no field is in two lanes.
  HierarchyTablesAhead(ThreadStruct* ts, SQLDatabase* database, const std::vector<std::vector<int64_t>>& lanes)
      : database(database) {
    for (const auto& lane : lanes) {
      std::vector<size_t> places;
      for (int64_t f : lane) {
        places.push_back(fields.size());
        fields.push_back(f);
      }
      if (!places.empty()) workers.push_back(std::make_unique<Worker>(ts, std::move(places)));
    }
    finished.assign(fields.size(), false);
    for (auto& worker : workers) {
      Worker* w = worker.get();
      w->thread = std::thread([this, w] { Serve(*w); });
    }
  }
  ~HierarchyTablesAhead() {
    stopping.store(true, std::memory_order_relaxed);
    JoinAll();
  }
  HierarchyTablesAhead(const HierarchyTablesAhead&) = delete;
  HierarchyTablesAhead& operator=(const HierarchyTablesAhead&) = delete;

  // Whether the field's tables are up to date now (a field not listed always is);
  // raises here what a helper raised.
  bool Ready(ThreadStruct* ts, int64_t field) {
    const size_t at = Place(field);
    if (at == fields.size()) return true;
    std::unique_lock<std::mutex> hold(mutex);
    if (failed) {
      hold.unlock();
      RaiseFailure(ts);
    }
    return finished[at];
  }
  // Waits until one more field is done than `seen` (the count Done gave), or a helper
  // failed, or every field is done.
  size_t WaitForMore(size_t seen) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return doneCount > seen || failed || doneCount == fields.size(); });
    return doneCount;
  }
  size_t Done() {
    std::lock_guard<std::mutex> hold(mutex);
    return doneCount;
  }
  // For another thread, which raises nothing of the helpers' own: whether the field's
  // tables are up to date, and whether a helper failed (Finish then raises it here).
  bool Finished(int64_t field) {
    const size_t at = Place(field);
    if (at == fields.size()) return true;
    std::lock_guard<std::mutex> hold(mutex);
    return finished[at];
  }
  bool Failed() {
    std::lock_guard<std::mutex> hold(mutex);
    return failed;
  }
  // Waits for the helpers to end; raises here what one raised.
  void Finish(ThreadStruct* ts) {
    JoinAll();
    if (failed) RaiseFailure(ts);
  }

 private:
  struct Worker {
    Worker(ThreadStruct* ts, std::vector<size_t> places) : places(std::move(places)), context(ts) {}
    const std::vector<size_t> places;
    StoringContext context;
    std::thread thread;
  };

  size_t Place(int64_t field) const {
    return static_cast<size_t>(std::find(fields.begin(), fields.end(), field) - fields.begin());
  }
  void JoinAll() {
    for (auto& worker : workers)
      if (worker->thread.joinable()) worker->thread.join();
  }
  void Serve(Worker& worker) {
    platform::NameThisThread("hierarchies");
    for (size_t k = 0; k < worker.places.size() && !stopping.load(std::memory_order_relaxed); k++) {
      CarriedError error;
      const size_t at = worker.places[k];
      const int64_t field = fields[at];
      // A dictionary belongs to the thread that opened it (its deferred writes, its
      // memory): what the call opened here is closed here, as the call leaves the ones
      // it built from.
      bool ran = worker.context.Run(
          [&](ThreadStruct* c) {
            database->UpdateHierarchyTables(c, field, false);
            database->CloseItemnums(c, field);
          },
          &error);
      std::lock_guard<std::mutex> hold(mutex);
      if (!ran) {
        // The first failure is the one raised; the other lanes stop at their next field.
        if (!failed) failure = error;
        failed = true;
        stopping.store(true, std::memory_order_relaxed);
        changed.notify_all();
        return;
      }
      finished[at] = true;
      doneCount++;
      changed.notify_all();
    }
  }
  [[noreturn]] void RaiseFailure(ThreadStruct* ts) {
    JoinAll();
    RaiseCarriedError(ts, failure, __FILE__, __LINE__);
  }

  SQLDatabase* database;
  std::vector<int64_t> fields;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> finished;
  size_t doneCount = 0;
  bool failed = false;
  CarriedError failure;
  std::atomic<bool> stopping{false};
};

// The hierarchy tables go ahead on a thread of their own when the load parsed on
// threads and the back end is internal_sql (a server's connection streams one result at
// a time): this thread is the build's serial path there. A build on one processor keeps
// to one.
bool WantHierarchyTablesAhead(ThreadStruct* ts, SQLDatabase* database) {
  return ts->lastReadParsingThreads > 0 && database->GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL;
}

// The groups' segments merged and their tables written on writer threads, each group
// whole on one writer, while this thread waits and shows each group's progress step once
// it and the groups before it are written (the steps come in group order, as in line).
// A writer merges the group it takes at once (the segments need no hierarchy), waits for
// the fields the group joins to be brought up to date by their helper
// (HierarchyTablesAhead), and writes the group's tables (SQLDatabase::UpdateXrefTable).
//
// What each side touches meanwhile:
//  - a writer: the build of the group it took (its hash map and segment tables, handed
//    over whole), the group's merged, work and cross-reference tables, and the
//    hierarchy tables and dictionaries of the group's fields once their helper is done
//    with them. A group is taken only when no group before it in order that shares one
//    of its fields is still waiting or being written, so those files get their writes in
//    group order, one thread at a time. The dictionaries a writer opens it closes (a
//    dictionary belongs to the thread that opened it). The connection, one statement at
//    a time (its lock). Each writer runs in a storing context (StoringContext) of its own
//    on the same globals: its row-count clears go to this thread's cache through the
//    connection, it joins this thread's sync batch, it shows no progress and sets no
//    configuration value, and what it raises is carried here (the first failure; the
//    other writers take no further group);
//  - this thread: the progress steps and the group label's value (the label's node is
//    made before the writers start), nothing the writers touch.
// The crash story is the one of the calls made in line: each group's tables are written
// by the calls and in the order of the calls in line, their kill points (merge,
// xref_grouped, xref_appended) reached as there; only the writes of groups that share
// no field may now interleave. Every write joins this thread's sync batch, and nothing
// after this step (the commit of a build, an update's copies and commit) runs before
// the writers have ended. A kill while they write leaves each group's work and cross-reference tables as
// a kill somewhere in its own calls in line does: a build is unfinished and made again;
// an update is not committed, and the derived-tables mark has the next one make the
// cross-reference tables anew.
class XrefGroupWriters {
 public:
  XrefGroupWriters(ThreadStruct* ts, SQLDatabase* database, HierarchyTablesAhead* ahead,
                   const std::vector<int64_t>& groupNumbers, size_t threads)
      : database(database), ahead(ahead), groups(groupNumbers) {
    for (int64_t g : groups) {
      fields.emplace_back();
      AddXrefGroupHierarchyFields(ts, g, fields.back());
    }
    state.assign(groups.size(), kWaiting);
    threads = std::max<size_t>(1, std::min(threads, groups.size()));
    for (size_t i = 0; i < threads; i++) {
      workers.push_back(std::make_unique<Worker>(ts));
      // Each writer reaches the builds by group number, as the calls in line do; it
      // touches only the ones it took.
      workers.back()->context.Context()->xrefGroupBuilds = ts->xrefGroupBuilds;
    }
    active = workers.size();
    for (auto& worker : workers) {
      Worker* w = worker.get();
      w->thread = std::thread([this, w] { Serve(*w); });
    }
  }
  ~XrefGroupWriters() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
      changed.notify_all();
    }
    JoinAll();
  }
  XrefGroupWriters(const XrefGroupWriters&) = delete;
  XrefGroupWriters& operator=(const XrefGroupWriters&) = delete;

  size_t Threads() const { return workers.size(); }

  // Waits until the group at place `at` is written (true), or until it never will be:
  // a writer or a helper failed (false; Finish raises what failed).
  bool WaitFor(size_t at) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return state[at] == kWritten || failed || active == 0; });
    return state[at] == kWritten;
  }
  // Waits for the writers to end; raises here what one raised.
  void Finish(ThreadStruct* ts) {
    JoinAll();
    for (auto& worker : workers) worker->context.Context()->xrefGroupBuilds.clear();
    if (failed) RaiseCarriedError(ts, failure, __FILE__, __LINE__);
  }

 private:
  enum State { kWaiting, kTaken, kWritten, kSkipped };
  struct Worker {
    explicit Worker(ThreadStruct* ts) : context(ts) {}
    StoringContext context;
    std::thread thread;
  };

  void JoinAll() {
    for (auto& worker : workers)
      if (worker->thread.joinable()) worker->thread.join();
  }
  bool SharesField(size_t a, size_t b) const {
    for (int64_t f : fields[a])
      if (std::find(fields[b].begin(), fields[b].end(), f) != fields[b].end()) return true;
    return false;
  }
  bool FieldsReady(size_t at) const {
    for (int64_t f : fields[at])
      if (ahead != nullptr && !ahead->Finished(f)) return false;
    return true;
  }
  // Under the lock: the group a writer takes next, or groups.size() for none now. The
  // first in order whose fields are ready goes first, else the first that may be taken.
  size_t Pick() const {
    size_t first = groups.size();
    for (size_t at = 0; at < groups.size(); at++) {
      if (state[at] != kWaiting) continue;
      bool free = true;
      for (size_t before = 0; before < at && free; before++)
        free = !((state[before] == kWaiting || state[before] == kTaken) && SharesField(before, at));
      if (!free) continue;
      if (FieldsReady(at)) return at;
      if (first == groups.size()) first = at;
    }
    return first;
  }
  // Waits for the fields the group joins; false when a helper failed or the writers
  // stop.
  bool WaitForFields(size_t at) {
    if (ahead == nullptr) return true;
    for (;;) {
      const size_t seen = ahead->Done();
      if (FieldsReady(at)) return true;
      if (ahead->Failed() || stopping.load(std::memory_order_relaxed)) return false;
      ahead->WaitForMore(seen);
    }
  }
  void Serve(Worker& worker) {
    platform::NameThisThread("xref groups");
    for (;;) {
      size_t at;
      {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
          at = groups.size();
          if (!stopping && !failed && !(ahead != nullptr && ahead->Failed())) at = Pick();
          if (at != groups.size()) break;
          const bool left = !stopping && !failed &&
                            std::find(state.begin(), state.end(), kWaiting) != state.end();
          if (!left || (ahead != nullptr && ahead->Failed())) {
            active--;
            changed.notify_all();
            return;
          }
          changed.wait(hold);
        }
        state[at] = kTaken;
      }
      const int64_t g = groups[at];
      bool written = false;
      CarriedError error;
      bool ran = worker.context.Run(
          [&](ThreadStruct* ts) {
            struct CloseDictionaries {
              SQLDatabase* database;
              ThreadStruct* ts;
              const std::vector<int64_t>& fields;
              ~CloseDictionaries() {
                for (int64_t f : fields) database->CloseItemnums(ts, f);
              }
            };
            // The group's open segment table goes with it: released here, its nodes go
            // back to the pool of the thread that opened it through that pool's lock, not
            // onto that thread's own free list. Left open by a failure, it goes back.
            XrefGroupBuildInfo& build = *ts->xrefGroupBuilds.at(static_cast<size_t>(g));
            struct OpenSegment {
              XrefGroupBuildInfo& build;
              ThreadStruct* owner;
              ~OpenSegment() {
                if (build.currentTable != nullptr) build.currentTable->threadStruct = owner;
              }
            } segment{build, build.currentTable != nullptr ? build.currentTable->threadStruct : nullptr};
            if (build.currentTable != nullptr) build.currentTable->threadStruct = ts;
            database->MergeXrefSegments(ts, g);
            if (!WaitForFields(at)) return;
            CloseDictionaries close{database, ts, fields[at]};
            database->UpdateXrefTable(ts, g);
            written = true;
          },
          &error);
      std::lock_guard<std::mutex> hold(mutex);
      if (!ran && !failed) failure = error;
      if (!ran) failed = true;
      state[at] = ran && written ? kWritten : kSkipped;
      changed.notify_all();
    }
  }

  SQLDatabase* database;
  HierarchyTablesAhead* ahead;
  const std::vector<int64_t> groups;
  // By place: the fields each group joins.
  std::vector<std::vector<int64_t>> fields;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<State> state;
  size_t active = 0;
  std::atomic<bool> stopping{false};
  bool failed = false;
  CarriedError failure;
};

// The cross-reference groups being completed, and the helpers that bring their fields'
// hierarchies up to date when those go ahead on threads of their own. Started before
// the groups are written (StartXrefCompletion): after a load on parsing threads that is
// while the index stores close, so that the hierarchies do not wait for them. Dropped
// unfinished (a failure), it stops the helpers and waits for them.
struct XrefCompletion {
  bool started = false;
  std::vector<int64_t> completed;
  bool apart = false;
  std::unique_ptr<HierarchyTablesAhead> ahead;
};

// Cross-reference completion, first half: the groups to write, and their hierarchies
// sent ahead on their helpers where the build wants that.
void StartXrefCompletion(ThreadStruct* ts, XrefCompletion& completion) {
  completion.started = true;
  if (ts->xrefGroupBuilds.empty()) return;
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  if (std::ostream* d = DebugH(ts)) *d << "Writing xrefs\n";
  int64_t groups = get_number_of_xref_groups(ts);
  std::vector<int64_t>& completed = completion.completed;
  for (int64_t g = 0; g < groups; g++) {
    XrefGroupInfo* group = get_xref_group_info(ts, g);
    if (group->disabled) continue;
    if (ts->xrefGroupToBuild != -1 && ts->xrefGroupToBuild != g) continue;
    completed.push_back(g);
  }
  // The fields the groups join, each once, in the order the groups reach them.
  std::vector<int64_t> joined;
  for (int64_t g : completed) {
    std::vector<int64_t> fields;
    AddXrefGroupHierarchyFields(ts, g, fields);
    for (int64_t f : fields)
      if (std::find(joined.begin(), joined.end(), f) == joined.end()) joined.push_back(f);
  }
  // After a load on parsing threads the hierarchies and the groups are written on
  // threads of their own; otherwise in line.
  const bool apart = WantHierarchyTablesAhead(ts, database);
  completion.apart = apart;
  if (!joined.empty() && apart) {
    // Two helpers: the first group's fields (the page group's hierarchy, the longest)
    // on one, every other field on the other, so that the other groups can be written
    // while the first one's hierarchy is still being brought up to date.
    std::vector<std::vector<int64_t>> lanes(2);
    AddXrefGroupHierarchyFields(ts, completed[0], lanes[0]);
    for (int64_t f : joined)
      if (std::find(lanes[0].begin(), lanes[0].end(), f) == lanes[0].end()) lanes[1].push_back(f);
    if (std::ostream* d = DebugQ(ts))
      *d << "Updating " << joined.size() << " hierarchies on " << (lanes[1].empty() ? "a thread" : "two threads")
         << " of their own\n";
    // The fields' dictionaries this thread holds are closed (written out) here, as the
    // calls would close them first, so that the helpers open their own.
    for (int64_t f : joined) database->CloseItemnums(ts, f);
    // The helpers read the configuration tree (a file buffer it opens looks up its page
    // size under the volatile node): this thread adds no node there while they run. The
    // group label it sets for each group below is made now, and only its value changes.
    config_set_string(ts, ts->gs->volatileRoot, "xrefgrouplabel", get_xref_group_info(ts, completed[0])->label.text);
    completion.ahead = std::make_unique<HierarchyTablesAhead>(ts, database, lanes);
  }
}

// Cross-reference completion, second half: merge and write every group being built.
void CompleteXrefBuilds(ThreadStruct* ts, XrefCompletion& completion) {
  if (!completion.started) StartXrefCompletion(ts, completion);
  if (ts->xrefGroupBuilds.empty()) return;
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  const std::vector<int64_t>& completed = completion.completed;
  std::unique_ptr<HierarchyTablesAhead>& ahead = completion.ahead;
  if (completion.apart) {
    // The groups are merged and written on writer threads, as many as the parsing
    // threads less one (the helpers take two cores; this thread waits), from two to four.
    const size_t threads = static_cast<size_t>(std::clamp<int64_t>(ts->lastReadParsingThreads - 1, 2, 4));
    if (ahead == nullptr)
      config_set_string(ts, ts->gs->volatileRoot, "xrefgrouplabel", get_xref_group_info(ts, completed[0])->label.text);
    XrefGroupWriters writers(ts, database, ahead.get(), completed, threads);
    if (std::ostream* d = DebugQ(ts))
      *d << "Writing " << completed.size() << " cross-reference groups on " << writers.Threads()
         << " threads of their own\n";
    for (size_t at = 0; at < completed.size(); at++) {
      if (!writers.WaitFor(at)) break;
      const int64_t g = completed[at];
      XrefGroupInfo* group = get_xref_group_info(ts, g);
      if (std::ostream* d = DebugQ(ts)) *d << "Wrote xref " << g << " (" << group->label.text << ")\n";
      ShowXrefGroupWritten(ts, g);
    }
    writers.Finish(ts);
    if (ahead != nullptr) ahead->Finish(ts);
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
    return;
  }
  for (int64_t g : completed) {
    XrefGroupInfo* group = get_xref_group_info(ts, g);
    if (std::ostream* d = DebugQ(ts)) *d << "Merging xref " << g << " (" << group->label.text << ")\n";
    database->MergeXrefSegments(ts, g);
    if (std::ostream* d = DebugQ(ts)) *d << "Writing xref " << g << " (" << group->label.text << ")\n";
    config_set_string(ts, ts->gs->volatileRoot, "xrefgrouplabel", group->label.text);
    database->UpdateXrefTable(ts, g);
  }
  ts->xrefGroupBuilds.clear();
  ts->xrefGroupBuildsPrepared = false;
}

// Frees what a run holds when it ends, in success or failure. After a failure the index
// stores and cross-reference builds of the pass go at once: their lists keep what was
// added (they are sets, and the recorded row counts stay as they were), and a later
// pass on this thread starts from nothing.
struct PassState {
  ThreadStruct* ts;
  ConfigNode* ownFilters = nullptr;
  ConfigNode* header = nullptr;
  SQLQueryEditorTable* table = nullptr;
  ~PassState() {
    if (table != nullptr) {
      ts->currentDatabaseFilterTable = nullptr;
      delete table;
    }
    DiscardIndexBuilds(ts);
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
    ts->currentDatabaseFilterTable = nullptr;
    ts->databaseFilterVariables = nullptr;
    if (header != nullptr) delete_ConfigNode(ts, header);
    if (ownFilters != nullptr) delete_ConfigNode(ts, ownFilters);
  }
};

}  // namespace

void StoredRowsVisitEnd::operator()(StoredRowsVisit* visit) const {
  StopXrefAggregationThread(*visit);
  if (visit->request != nullptr && visit->request->active == visit) visit->request->active = nullptr;
  delete visit;
}

void OptimizeRowsAsStored(ThreadStruct* ts, bool wanted) {
  StoredRowsRequest* request = RequestOf(ts);
  if (request != nullptr) {
    if (TakeStoredRowsVisit(ts).rows >= 0) DropStoredRowsBuilds(ts, nullptr);
    // A loader that still holds a visit of this request ends it at its next row.
    request->wanted = false;
  }
  if (wanted)
    ts->databaseFilter.storedRowsRequest = std::make_shared<StoredRowsRequest>();
  else
    ts->databaseFilter.storedRowsRequest.reset();
}

void KeepWithStoredRowsRequest(ThreadStruct* ts, std::shared_ptr<void> kept) {
  StoredRowsRequest* request = RequestOf(ts);
  if (request != nullptr) request->kept.push_back(std::move(kept));
}

bool UpdateRowsFilteredAsStored(ThreadStruct* ts) {
  return RequestOf(ts) != nullptr && LoadingUpdateRows(ts) && StoredRowsCanBeOptimized(ts);
}

StoredRowsVisitHandle BeginOptimizingStoredRows(ThreadStruct* ts, LocalFileTable* table) {
  StoredRowsRequest* request = RequestOf(ts);
  if (request == nullptr || request->active != nullptr || request->handed != nullptr) return nullptr;
  if (table->GetNumRows() != 0 || !StoredRowsCanBeOptimized(ts)) return nullptr;
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  // As the pass does before its first optimized row: the mark first, then the builds;
  // row 0 of the visit is row 0 of the main table for a build, and for an update the
  // row after main_table's last, where the append puts it. The update's mark is on disk
  // before any list or work table of the visit is written (its batch syncs marks as
  // they are set) and stays until its information is committed.
  const bool update = LoadingUpdateRows(ts);
  const int64_t rowBase = update ? MainTableRowBase(ts, false) : 0;
  if (rowBase < 0) return nullptr;
  SetDerivedTablesMark(ts);
  StoredRowsVisitHandle handle(new StoredRowsVisit);
  StoredRowsVisit& visit = *handle;
  visit.request = std::static_pointer_cast<StoredRowsRequest>(ts->databaseFilter.storedRowsRequest);
  request->active = &visit;
  visit.update = update;
  visit.rowBase = rowBase;
  ts->databaseFilter.mainTableRowBase = rowBase;
  visit.table = table;
  visit.database = database;
  visit.rows = 0;
  visit.stored = 0;
  visit.keeping = table->numColumns > 0;
  for (int32_t c = 0; c < table->numColumns; c++)
    if (table->GetCellLayout()[c].autoIncrement) visit.keeping = false;
  visit.allKept = true;
  Table* savedTable = ts->currentDatabaseFilterTable;
  try {
    // The index stores open with the first row, as in the pass (a load without rows
    // records no index); the groups take their column widths from the table the rows
    // are read from.
    DiscardIndexBuilds(ts);
    ts->currentDatabaseFilterTable = table;
    database->PrepareXrefGroupBuilds(ts);
    const bool threaded = WantXrefAggregationThread(ts);
    visit.xrefThread = XrefAggregationThread::StartFor(ts, database, table, threaded);
    if (visit.xrefThread != nullptr)
      if (std::ostream* d = DebugQ(ts))
        *d << (threaded ? "The cross-reference groups take the stored rows on a thread of their own\n"
                        : "The cross-reference groups take the stored rows a sweep at a time\n");
  } catch (...) {
    ts->currentDatabaseFilterTable = savedTable;
    EndVisit(ts, visit);
    RunQuietly(ts, [&] { DropStoredRowsBuilds(ts, &visit); });
    throw;
  }
  ts->currentDatabaseFilterTable = savedTable;
  return handle;
}

namespace {

// Whether a cross-reference group takes rows one by one (AddCurrentRowToXrefGroups).
bool AnyXrefGroupFilled(ThreadStruct* ts) {
  for (const auto& build : ts->xrefGroupBuilds)
    if (build->filled) return true;
  return false;
}

// Visits the rows stored and not yet visited, in their order, as the pass would.
void SweepStoredRows(ThreadStruct* ts, StoredRowsVisit& visit) {
  Table* savedTable = ts->currentDatabaseFilterTable;
  int64_t savedRow = ts->currentDatabaseFilterRow;
  ts->currentDatabaseFilterTable = visit.table;
  try {
    const int64_t end = visit.stored;
    // An update's indexes are main_table's: opened through an instance of their own,
    // not through the update's table.
    if (visit.rows == 0 && end > 0) {
      ts->databaseFilter.mainTableRowBase = visit.rowBase;
      OpenIndexBuildsOn(ts, visit.database, visit.update ? nullptr : visit.table);
    }
    // The groups take the sweep's rows on their thread while this one builds the
    // indexes and stores the next rows.
    XrefAggregationThread* xrefThread = visit.xrefThread.get();
    // With every row's cells kept, the builds take them as the loader gave them; the
    // same calls in the same order as reading the rows back, the kill points included.
    const bool kept = visit.keeping && visit.allKept && (xrefThread != nullptr || !AnyXrefGroupFilled(ts));
    const size_t stride = static_cast<size_t>(visit.table->numColumns);
    const LocalFileTable::CellLayout* layout = visit.table->GetCellLayout();
    // Unthreaded, the groups' cells are read on the indexes' walk of the kept rows (one
    // walk of them, not two) and the groups take the rows once it is done. Rows killed
    // or failed on that walk are dropped with the visit, as they were when the groups
    // took them first: a build is then unfinished, an update uncommitted.
    int64_t* groupCells = kept && xrefThread != nullptr ? xrefThread->CellsToFill(end - visit.rows) : nullptr;
    // Threaded, the thread takes the kept cells' buffer itself (no copy); the indexes
    // read the rows where it now is, as the thread does.
    const int64_t* keptRows = visit.keptCells.data();
    if (xrefThread != nullptr && groupCells == nullptr) {
      if (kept)
        keptRows = xrefThread->AddKeptTaking(ts, visit.keptCells, stride, layout, visit.rows, end);
      else
        xrefThread->Add(ts, visit.table, visit.rows, end);
    }
    if (kept) {
      KeptCellsCopy copy;
      if (groupCells != nullptr) {
        copy.columns = xrefThread->Columns().data();
        copy.width = xrefThread->Columns().size();
        copy.out = groupCells;
      }
      // The kill point of each row, left out where no point can act.
      void (*eachRow)() = nullptr;
      if (!TestKillPointsUnarmed()) eachRow = [] { TestKillPoint("stored_row"); };
      AddKeptRowsToIndices(ts, visit.database, visit.rows, end, keptRows, stride, layout, eachRow,
                           groupCells != nullptr ? &copy : nullptr);
      if (groupCells != nullptr) xrefThread->HandOverFilled(ts);
      visit.rows = end;
    }
    visit.allKept = true;
    for (int64_t row = visit.rows; row < end; row++) {
      // Killed here, the build has stored and visited rows that nothing reads: the
      // database is unfinished, and the next run builds it again. An update has not
      // committed its load order: the next update deletes the rows past it, reads
      // their lines again and, finding the derived-tables mark, makes the indexes and
      // cross-reference tables anew.
      TestKillPoint("stored_row");
      ts->currentDatabaseFilterRow = row;
      if (xrefThread != nullptr)
        visit.database->AddCurrentRowToIndices(ts);
      else
        OptimizeCurrentDatabaseFilterRow(ts, visit.database);
      visit.rows = row + 1;
    }
  } catch (...) {
    ts->currentDatabaseFilterTable = savedTable;
    ts->currentDatabaseFilterRow = savedRow;
    EndVisit(ts, visit);
    RunQuietly(ts, [&] { DropStoredRowsBuilds(ts, &visit); });
    throw;
  }
  ts->currentDatabaseFilterTable = savedTable;
  ts->currentDatabaseFilterRow = savedRow;
}

// Whether the visit takes the table's rows from row on (looked at before each row, or
// before each sweep's rows: a sweep that raises ends the visit); when not, the visit is
// ended and dropped here.
bool VisitTakesRowsAt(ThreadStruct* ts, StoredRowsVisitHandle& handle, LocalFileTable* table, int64_t row) {
  StoredRowsVisit& visit = *handle;
  // Ended under the loader (the request was withdrawn, or a pass took the visit).
  if (visit.rows < 0 || !visit.request->wanted) {
    handle.reset();
    return false;
  }
  if (visit.table != table || visit.stored != row) {
    EndVisit(ts, visit);
    DropStoredRowsBuilds(ts, &visit);
    handle.reset();
    return false;
  }
  return true;
}

// Keeps n rows' cells (row after row, stride cells each) at the visit's next row.
void KeepCells(StoredRowsVisit& visit, size_t stride, const int64_t* cells, int64_t n) {
  const size_t sweepCells = static_cast<size_t>(kStoredRowsPerSweep) * stride;
  // A buffer handed back by the aggregation thread may be of a shorter sweep.
  if (visit.keptCells.size() < sweepCells) visit.keptCells.resize(sweepCells);
  memcpy(visit.keptCells.data() + static_cast<size_t>(visit.stored - visit.rows) * stride, cells,
         static_cast<size_t>(n) * stride * sizeof(int64_t));
}

// The visit has taken n more rows: a sweep's worth goes to the builds.
void TakeRows(ThreadStruct* ts, StoredRowsVisit& visit, int64_t n) {
  visit.stored += n;
  if (visit.stored - visit.rows >= kStoredRowsPerSweep) SweepStoredRows(ts, visit);
}

}  // namespace

bool OptimizeStoredRow(ThreadStruct* ts, StoredRowsVisitHandle& handle, LocalFileTable* table, int64_t row,
                       const int64_t* cells) {
  if (!VisitTakesRowsAt(ts, handle, table, row)) return false;
  StoredRowsVisit& visit = *handle;
  if (visit.keeping) {
    if (cells == nullptr) {
      visit.allKept = false;
    } else if (visit.allKept) {
      KeepCells(visit, static_cast<size_t>(table->numColumns), cells, 1);
    }
  }
  TakeRows(ts, visit, 1);
  return true;
}

int64_t StoredRowsPerSweep() {
  // A loader finds a sweep's end by a mask.
  static_assert((kStoredRowsPerSweep & (kStoredRowsPerSweep - 1)) == 0, "a sweep is a power of two rows");
  return kStoredRowsPerSweep;
}

bool OptimizeStoredRows(ThreadStruct* ts, StoredRowsVisitHandle& handle, LocalFileTable* table, int64_t firstRow,
                        StoredRowCells& cells, int64_t rows) {
  const size_t stride = static_cast<size_t>(table->numColumns);
  for (int64_t done = 0; done < rows;) {
    if (!VisitTakesRowsAt(ts, handle, table, firstRow + done)) return false;
    StoredRowsVisit& visit = *handle;
    // The rows up to the next sweep.
    const int64_t n = std::min(rows - done, std::max<int64_t>(1, kStoredRowsPerSweep - (visit.stored - visit.rows)));
    if (visit.keeping && visit.allKept) {
      if (done == 0 && visit.stored == visit.rows && n == kStoredRowsPerSweep &&
          cells.size() >= static_cast<size_t>(kStoredRowsPerSweep) * stride) {
        // A whole sweep's rows, from its first: the buffer itself goes over.
        visit.keptCells.swap(cells);
      } else {
        KeepCells(visit, stride, cells.data() + static_cast<size_t>(done) * stride, n);
      }
    }
    done += n;
    TakeRows(ts, visit, n);
  }
  return true;
}

void FinishOptimizingStoredRows(ThreadStruct* ts, StoredRowsVisitHandle& handle, LocalFileTable* table) {
  StoredRowsVisit& visit = *handle;
  if (visit.rows < 0 || !visit.request->wanted || visit.table != table) {
    HandOverStoredRowsVisit(std::move(handle));
    return;
  }
  SweepStoredRows(ts, visit);
  // A load that pauses here (a report waits) leaves the index stores to readers: the
  // worker's block is written first.
  try {
    WaitForIndexBuildsWorker(ts);
    if (visit.xrefThread != nullptr) visit.xrefThread->Finish(ts);
  } catch (...) {
    EndVisit(ts, visit);
    RunQuietly(ts, [&] { DropStoredRowsBuilds(ts, &visit); });
    handle.reset();
    throw;
  }
  HandOverStoredRowsVisit(std::move(handle));
}

void HandOverStoredRowsVisit(StoredRowsVisitHandle handle) {
  if (handle == nullptr) return;
  std::shared_ptr<StoredRowsRequest> request = handle->request;
  // A visit that ended, or whose request was withdrawn, has nobody to go to.
  if (handle->rows < 0 || request == nullptr || !request->wanted) return;
  request->active = nullptr;
  request->handed = std::move(handle);
}

void ApplyDatabaseFilters(ThreadStruct* ts, int64_t expectedRows) {
  GlobalsStruct* gs = ts->gs;
  // The rows the load visited as it stored them, whose builds this pass completes when
  // they are the rows it would visit itself (a forced pass of internal_optimize alone,
  // reading main_table in place); otherwise they go, and the pass reads the rows.
  // An update's visited rows stand for its pass over main_table_update, which visits
  // every row of that table (no force_rebuild there); a build's for a forced pass.
  const VisitEnd visited = TakeStoredRowsVisit(ts);
  const int64_t rowsVisitedWhenStored = visited.rows;
  const bool visitedUpdate = visited.update;
  const int64_t visitedRowBase = visited.rowBase;
  bool storedRowsVisited = rowsVisitedWhenStored >= 0 && rowsVisitedWhenStored == expectedRows &&
                           visitedUpdate == LoadingUpdateRows(ts) &&
                           (visitedUpdate || CommandLineFlag(ts, "force_rebuild")) && StoredRowsCanBeOptimized(ts);
  if (rowsVisitedWhenStored >= 0 && !storedRowsVisited) DropStoredRowsBuilds(ts, nullptr);
  ConfigNode* filters = gs->currentProfile->GetSubnode(ts, "database.filters", false, false, false, false);
  if (filters == nullptr || filters->NumNodes(ts) == 0) {
    // Nothing to filter, but an update's new rows must still reach main_table.
    if (get_main_table_name(ts) == "main_table_update") AppendUpdateRowsToMainTable(ts);
    return;
  }
  PassState state{ts};
  if (ts->databaseFilter.skipIndexBuild || ts->skipXrefBuild) {
    ConfigNode* optimize = filters->GetSubnode(ts, kOptimizeFilter, false, true, false, false);
    state.ownFilters = new_string_value_node(ts, "");
    state.ownFilters->SetName(ts, "filters");
    ConfigNode* copy = optimize->Clone(ts);
    state.ownFilters->AddSubnode(ts, copy);
    filters = state.ownFilters;
  }
  int64_t count = filters->NumNodes(ts);
  ResetDatabaseFilterVariables(ts, count);
  ts->databaseFilter.columnFields.clear();

  std::vector<DatabaseFilterPartition> partitions;
  {
    std::vector<DatabaseFilterOrderEntry> order;
    OrderDatabaseFilters(ts, filters, order);
    ChooseDatabaseFilterPartitions(ts, filters, order, partitions);
  }
  InitializeDatabaseFilterVariables(ts, filters);
  sstring selectList;
  state.header = BuildDatabaseFilterTableHeader(ts, selectList);

  bool force = CommandLineFlag(ts, "force_rebuild");
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  SQLServerType serverType = database->GetSQLConnection(ts)->GetServerType();
  int64_t runStart = platform::MonotonicMicroseconds();
  int64_t n = 0;
  sstring writeBack;
  bool directMode = false;
  // An update whose only filter is internal_optimize (it reads rows, never changes them)
  // runs it over main_table_update where the rows lie, marks them there, and appends them
  // to main_table as they are: no copy into a partition table and back.
  bool directUpdate = false;
  if (!storedRowsVisited) {
    DiscardIndexBuilds(ts);
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
  }

  for (const DatabaseFilterPartition& partition : partitions) {
    if (std::ostream* d = DebugH(ts)) *d << "Running database filters for partition " << n << "\n";
    writeBack = sql_table_name_of(ts, sstring(kPartitionPrefix) + DecimalText(n));
    if (std::ostream* d = DebugH(ts)) *d << "Filtering into table " << writeBack.text << "\n";
    ProgressMeter::StartStep(ts, sstring("applying_database_filters"), static_cast<double>(expectedRows));
    config_set_integer(ts, gs->volatileRoot, "partitionnum", n);
    if (ts->progressMeter != nullptr)
      ts->progressMeter->SetCurrentStepDescription(
          sstring(ExpandLangExpression(ts, "$lang_stats.progress.querying_database_filter_partition")));

    sstring query;
    bool makeTable = true;
    if (n > 0) {
      query = sstring("select ") + selectList + " from " +
              sql_table_name_of(ts, sstring(kPartitionPrefix) + DecimalText(n - 1));
      if (!partition.orderBy.IsEmpty()) query = query + " order by " + partition.orderBy;
      if (std::ostream* d = DebugH(ts)) *d << "Partition query: " << query.text << "\n";
    } else {
      if (std::ostream* d = DebugH(ts)) *d << "Checking if the database filters actually do anything....\n";
      bool allOptimize = AllOptimize(ts, filters, partition);
      if (partition.filterNumbers.empty() || (allOptimize && !OptimizeHasWork(ts))) {
        if (std::ostream* d = DebugH(ts))
          *d << "Database filters do nothing (no filters, or only internal_optimize with no indices or xrefs "
                "enabled); skipping filtering\n";
        writeBack = sstring();
        makeTable = false;
        if (CommandLineAction(ts) == "update_database" || get_main_table_name(ts) == "main_table_update")
          AppendUpdateRowsToMainTable(ts);
      } else {
        if (std::ostream* d = DebugH(ts)) *d << "...yes, database filters do something.\n";
        sstring mainTable = sql_table_name_of(ts, get_main_table_name(ts));
        directUpdate = serverType == SQL_SERVER_TYPE_INTERNAL_SQL && allOptimize && partitions.size() == 1 &&
                       get_main_table_name(ts) == "main_table_update";
        if (directUpdate || (serverType == SQL_SERVER_TYPE_INTERNAL_SQL && force && allOptimize &&
                             get_main_table_name(ts) == "main_table")) {
          writeBack = mainTable;
          directMode = true;
          if (std::ostream* d = DebugQ(ts))
            *d << "This partition has only read-only database filters; editing " << writeBack.text << " directly\n";
        } else {
          query = sstring("select ") + selectList + " from " + mainTable;
          if (!force) query = query + " where db_filters_computed = 0";
          if (!partition.orderBy.IsEmpty()) query = query + " order by " + partition.orderBy;
          if (std::ostream* d = DebugH(ts)) *d << "Partition query: " << query.text << "\n";
        }
      }
    }
    if (!makeTable) {
      if (std::ostream* d = DebugH(ts))
        *d << "Skipping database filtering because ts.currentDatabaseFilterTable=NULL (presumably, because "
              "database filters do nothing)\n";
      continue;
    }
    // The visited rows stand for a pass that edits main_table in place, and for no other.
    if (storedRowsVisited && !directMode) {
      DropStoredRowsBuilds(ts, nullptr);
      storedRowsVisited = false;
    }
    bool optimizeHere = false;
    for (uint64_t f : partition.filterNumbers)
      if (FilterName(ts, filters, f) == kOptimizeFilter) optimizeHere = true;
    if (optimizeHere) {
      SetDerivedTablesMark(ts);
      // The first optimized row lands at this main-table row after the write-back.
      ts->databaseFilter.mainTableRowBase = directMode && !directUpdate ? 0 : MainTableRowBase(ts, force);
      // An update's rows visited as stored were listed from main_table's rows when its
      // load began (a build's from row 0): were there others now, their entries would
      // name the wrong rows. They go (the lists keep what reached them, sets whose
      // recorded row counts did not move), and the pass reads the rows.
      if (storedRowsVisited &&
          (visitedUpdate != directUpdate || ts->databaseFilter.mainTableRowBase != visitedRowBase)) {
        DropStoredRowsBuilds(ts, nullptr);
        storedRowsVisited = false;
      }
      if (!ts->skipXrefBuild && !storedRowsVisited) {
        database->PrepareXrefGroupBuilds(ts);
        ts->xrefGroupBuildsPrepared = true;
      }
    }
    if (storedRowsVisited && directMode) {
      if (std::ostream* d = DebugQ(ts))
        *d << "The " << expectedRows << " rows were optimized as they were stored; completing their builds\n";
      n++;
      continue;
    }
    // The caller counted the main table's rows; counting again here would flush the
    // parsing servers' loader in the middle of a paused load.
    uint64_t total = static_cast<uint64_t>(expectedRows > 0 ? expectedRows : 0);
    state.table = new SQLQueryEditorTable(ts, query, writeBack, state.header, 0, total, partition.lookbackRows);
    ts->currentDatabaseFilterTable = state.table;
    int64_t rowsStart = platform::MonotonicMicroseconds();
    RunRows(ts, filters, partition, state.table, expectedRows);
    if (std::ostream* d = DebugQ(ts))
      *d << "Time to calculate rows for database filter partition " << n << ": "
         << (platform::MonotonicMicroseconds() - rowsStart) / 1000000 << "s\n";
    state.table->Finish(ts);
    ts->currentDatabaseFilterTable = nullptr;
    delete state.table;
    state.table = nullptr;
    if (n > 0)
      database->GetSQLConnection(ts)->DropTable(
          ts, sql_table_name_of(ts, sstring(kPartitionPrefix) + DecimalText(n - 1)).text);
    n++;
  }
  if (std::ostream* d = DebugQ(ts))
    *d << "Time to run database filters: " << (platform::MonotonicMicroseconds() - runStart) / 1000000 << "s\n";
  ProgressMeter::FinishStep(ts, sstring("applying_database_filters"));

  // The index lists name main-table rows as the write-back left them; a main table
  // rebuilt in a new folder has none of them, and its indexes start again from row 0.
  // The write-back may rebuild the main table under the index stores: nothing writes
  // them meanwhile.
  WaitForIndexBuildsWorker(ts);
  if (directUpdate)
    AppendUpdateRowsToMainTable(ts);
  else if (!writeBack.IsEmpty() && !CopyFilteredRowsToMainTable(ts, writeBack))
    AbandonIndexBuilds(ts);
  // A run of internal_optimize alone leaves the other filters' saved variables alone.
  XrefCompletion xrefs;
  // When the index stores close on threads of their own, the filters' variables are
  // saved and the hierarchies of the cross-reference groups sent ahead while they close
  // (other files; the stores are recorded only after both). A kill in the hierarchies'
  // writes may now find the index records not yet made: a build is unfinished all the
  // same, and an update is not committed (its information is a working copy, and the
  // derived-tables mark stands until its commit), so the next run makes both again.
  auto beside = [&] {
    if (state.ownFilters == nullptr) SaveDatabaseFilterVariables(ts, filters);
    StartXrefCompletion(ts, xrefs);
  };
  if (ts->databaseFilter.indexBuilders != nullptr) database->CompleteIndexBuilds(ts, beside);
  // Started beside the closes, the completion has saved the variables already.
  if (!xrefs.started && state.ownFilters == nullptr) SaveDatabaseFilterVariables(ts, filters);
  ts->currentDatabaseFilterTable = nullptr;
  ts->databaseFilterVariables = nullptr;
  CompleteXrefBuilds(ts, xrefs);
  // An update's tables count as done only once its information is committed.
  if (get_main_table_name(ts) != "main_table_update") ClearDerivedTablesMark(ts);
}

namespace {
const char kDerivedTablesMark[] = "derived_tables_updating";

sstring RecoveryMarkPath(ThreadStruct* ts, const char* name) {
  return JoinPath(WithoutTrailingSlash(get_main_database_directory(ts).text), name);
}
}  // namespace

const char* const kPurgeRecoveryMark = "purge_unfinished";

// A mark is on disk before the changes it announces can be (a build's batch lets it
// wait: nothing of an unfinished build is read after a crash), and the changes are on
// disk before the mark goes.
void SetRecoveryMark(ThreadStruct* ts, const char* name) {
  sstring path = RecoveryMarkPath(ts, name);
  if (FileExists(ts, path)) return;
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  if (RecoveryMarksWait()) {
    WriteWholeFile(ts, sstring("updating\n"), path);
  } else {
    WriteWholeFileSyncedNow(ts, sstring("updating\n"), path);
  }
}

void ClearRecoveryMark(ThreadStruct* ts, const char* name) {
  sstring path = RecoveryMarkPath(ts, name);
  if (!FileExists(ts, path)) return;
  SyncBeforeClearingMark(ts, get_main_database_directory(ts).text);
  DeleteFileWithRetry(ts, path, false);
}

bool RecoveryMarkRemains(ThreadStruct* ts, const char* name) { return FileExists(ts, RecoveryMarkPath(ts, name)); }

void SetDerivedTablesMark(ThreadStruct* ts) { SetRecoveryMark(ts, kDerivedTablesMark); }
void ClearDerivedTablesMark(ThreadStruct* ts) { ClearRecoveryMark(ts, kDerivedTablesMark); }
bool DerivedTablesMarkRemains(ThreadStruct* ts) { return RecoveryMarkRemains(ts, kDerivedTablesMark); }

void DropLeftoverDatabaseFilterTables(ThreadStruct* ts) {
  SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
  sstring prefix = sql_table_name_of(ts, sstring(kPartitionPrefix));
  std::string lowerPrefix(prefix.text);
  for (char& c : lowerPrefix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const sstring& name : connection->ListTables(ts)) {
    std::string lower(name.text);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, lowerPrefix.size(), lowerPrefix) != 0) continue;
    const char* rest = lower.c_str() + lowerPrefix.size();
    if (*rest == 0 || strspn(rest, "0123456789") != strlen(rest)) continue;
    connection->DropTable(ts, name.text);
  }
}
