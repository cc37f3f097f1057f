// The cross-reference build's record of one group while the database-filter pass adds
// rows to it: the key of the row being added, the hash map from keys to rows of the
// current segment table, the column lists worked out once before the first row, and the
// sort order a segment gets when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sstring.h"
#include "core/unset_allocator.h"
#include "database/worker_thread.h"
#include "tables/local_file_table.h"
#include "tables/table_access.h"
#include "tables/table_sort.h"

class ThreadStruct;
class MultiIntegerHashMap;
class LocalFileTable;

// One aggregated column: where its values come from in the filter table, its column in
// the segment table and how rows are combined into it.
struct XrefAggregatedColumn {
  int32_t sourceColumn = 0;
  int64_t segmentColumn = 0;
  int32_t aggregationOperator = 0;
};

class Table;
class XrefGroupBuildInfo;

// The texts behind a text key of a group's hash map. The map keeps, for every key it
// holds, the offset of the key's text in the segment table (which lives as long as the
// segment), never an offset into the filter table, whose text store may be replaced
// while the pass goes on. The key being looked up is the one exception: it carries its
// offset in the filter table, marked with kFilterOffsetTag, valid for the current row.
class XrefTextKeySource : public TableAccess {
 public:
  static constexpr int64_t kFilterOffsetTag = int64_t{1} << 62;
  XrefTextKeySource(XrefGroupBuildInfo* build, uint32_t segmentColumn, uint32_t filterColumn)
      : build(build), segmentColumn(segmentColumn), filterColumn(filterColumn) {}
  int64_t GetNumRows() override;
  int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) override;
  const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) override;

  XrefGroupBuildInfo* build;
  uint32_t segmentColumn;
  uint32_t filterColumn;
  // The filter table of the row being added.
  Table* filterTable = nullptr;
};

// The name of a group field's column in the cross-reference tables: "bottomleveldate"
// for a field read from a date/time log field, else the field's SQL column name.
sstring XrefColumnName(ThreadStruct* ts, int64_t databaseFieldNum);

class XrefGroupBuildInfo {
 public:
  XrefGroupBuildInfo() = default;
  // Destroys the hash map and releases the open segment table.
  ~XrefGroupBuildInfo();
  XrefGroupBuildInfo(const XrefGroupBuildInfo&) = delete;
  XrefGroupBuildInfo& operator=(const XrefGroupBuildInfo&) = delete;

  // The group is being built (and is not disabled); the other records stay empty.
  bool filled = false;
  std::vector<int64_t> groupByKey;
  MultiIntegerHashMap* hashMap = nullptr;
  LocalFileTable* currentTable = nullptr;
  int64_t numKeyColumns = 0;
  int64_t numAggregatedColumns = 0;
  std::vector<int32_t> sourceColumnByField;
  std::vector<int32_t> sourceColumnByGroupField;
  std::vector<int32_t> keySourceColumns;
  // In group order, closed by an entry whose operator is the end code.
  std::vector<XrefAggregatedColumn> aggregatedColumns;
  int64_t segmentNum = 0;
  int64_t maxMIHMBufferSizeInBytes = 0;
  std::vector<SortColumn> sortColumns;
  std::vector<int32_t> columnClasses;
  std::vector<int32_t> columnSourceMap;
  std::vector<int32_t> columnTypes;
  std::vector<int32_t> keyColumnPositions;
  // Per group field: its aggregation operator (int_sum promoted to int64_sum where the
  // source is 64 bits wide) and whether its key is a text of the filter table.
  std::vector<int32_t> fieldOperators;
  std::vector<bool> textKeyFields;
  // The group's number, for the names of its work tables and files.
  int64_t groupNum = -1;
  ThreadStruct* threadStruct = nullptr;
  // Per key column (in key order): the source of its texts, for text keys only.
  std::vector<std::unique_ptr<XrefTextKeySource>> textKeySources;
  // Per group field: a text key compared without regard to ASCII case (its log field
  // is not case-sensitive).
  std::vector<bool> foldedTextKeyFields;
  // Keys met lately and their rows in the current segment, for a group whose keys are
  // all integers: a key found here skips the map's probe (its hash and its slot reads
  // through the file's buffer), which costs more than the row's aggregation. An entry
  // never goes stale within a segment, since a key's row is set once, when the key is
  // first added; each segment starts the table empty. Slots of numKeyColumns + 1
  // integers (the row + 1, 0 for an empty slot, then the key), recentKeySlots of them, a
  // number that grows with the segment's keys up to a fixed bound: bounded whatever the
  // log. Empty when the group has a text key.
  std::vector<int64_t> recentKeyRows;
  size_t recentKeySlots = 0;
  // For a group whose key is one integer column (an item number, mostly), built without
  // segmenting: the row + 1 in the segment of each key value from 0 up, 0 for a key not
  // met yet, so that a row's key is found with one read rather than a hash and a compare.
  // A key is entered when its row is added, and the map does not get it. The array grows
  // with the largest key met, up to rowByKeyLimit entries, a share of the group's map
  // budget: a key beyond it (or negative, or NULL) goes through the table of recent keys
  // and the map as before. Emptied when a segment starts; rowByKeyLimit 0 without one.
  std::vector<uint32_t> rowByKey;
  size_t rowByKeyLimit = 0;
  // The running totals of a group whose aggregations are all integer sums, for the first
  // rows of its open segment: kept here rather than in the segment table, whose one-row
  // buffer the next line's row would push out (a write-back and a read for every line
  // and group). heldSums.size() totals per row, rows [0, heldRows); the table's cells of
  // those rows are stale until WriteHeldXrefTotals puts the totals in, before the
  // segment is sorted, merged or read. At most heldRowLimit rows: bounded whatever the log;
  // later rows are summed in the table. heldSums (places in aggregatedColumns) is empty
  // when the group aggregates otherwise.
  std::vector<uint32_t> heldSums;
  // By held sum: the filter-table column it adds, and the width of its segment column
  // (the same in every segment), read once per segment rather than on every row.
  std::vector<int32_t> heldSumSources;
  std::vector<int64_t> heldSumWidths;
  // Whether some key column is a text key (looked up by its text in the filter table).
  bool hasTextKeys = false;
  std::vector<int64_t> heldTotals;
  int64_t heldRows = 0;
  // By held sum: bounds on the held totals of the open segment (0 and 0 when it starts):
  // none is above heldMost nor below heldLeast. A run of rows whose values are all 0 or more
  // and add up to no more than the room left above heldMost can take no total out of
  // its column, so it is added without a check on every row.
  std::vector<int64_t> heldMost;
  std::vector<int64_t> heldLeast;
  // The most rows whose totals are held (a share of the map budget, within fixed
  // bounds); 0 when none are.
  int64_t heldRowLimit = 0;
};

// Puts the held totals of the group's open segment into its table.
void WriteHeldXrefTotals(ThreadStruct* ts, XrefGroupBuildInfo& build);

class SQLTableLoader;
class LocalFileTable;

// Loads the group's local merged table into a table of the same name on the SQL server
// and makes sure the cross-reference table exists there.
void UploadXrefTable(ThreadStruct* ts, int64_t xrefGroupNum);
// Sends row r of the merged table to the loader, from column firstColumn on, with the
// cells before it already in rowValues: a set cell becomes one row per member (every
// combination when a row has several), an empty set one row with 0.
void UploadXrefTableRow(ThreadStruct* ts, int64_t xrefGroupNum, LocalFileTable* source, SQLTableLoader* loader,
                        std::vector<int64_t>& rowValues, int64_t r, uint32_t firstColumn);

// True when the value fits a signed integer column of the width (bytes): in a column
// narrower than 8 bytes all bits set (-1) is NULL and holds no value.
bool FitsIntColumn(int64_t value, int64_t width);

// The fields whose hierarchy tables the group's update joins (UpdateXrefTable brings
// them up to date before it reads them), appended to fields in the order it takes them.
void AddXrefGroupHierarchyFields(ThreadStruct* ts, int64_t xrefGroupNum, std::vector<int64_t>& fields);

// The group's progress step, shown (begun and finished) by the thread that shows the
// task's progress once another thread wrote the group's tables.
void ShowXrefGroupWritten(ThreadStruct* ts, int64_t xrefGroupNum);

class SQLDatabase;

// The groups' aggregation of a load's rows a batch at a time, on a thread of its own
// while the loader's thread stores the next rows, or (a build on one processor) on the
// loader's thread as the batch is handed over: the loader copies each batch of rows'
// cells (the rows it has just written, still in memory, each row's cells read once for
// every group) and hands them over. The thread adds them to the
// groups in row order, as the loader's thread would, so the segments are the same. Only
// the thread touches the groups' maps and segment tables between a hand-over and the
// next wait; closing a full segment (which creates a table) and raising an error (whose
// message comes from the profile) are left to the loader's thread, which does them at
// its next wait and then adds the rest of that batch itself.
class XrefAggregationThread {
 public:
  // The aggregation of the groups of ts->xrefGroupBuilds (on a thread of its own when
  // threaded), or null when a group needs what copied rows cannot give (a text key, a
  // floating-point cell) or keeps sets (their lists are cleaned up by the thread that
  // opened them, this one).
  static std::unique_ptr<XrefAggregationThread> StartFor(ThreadStruct* ts, SQLDatabase* database,
                                                         const Table* table, bool threaded);
  ~XrefAggregationThread();
  XrefAggregationThread(const XrefAggregationThread&) = delete;
  XrefAggregationThread& operator=(const XrefAggregationThread&) = delete;

  // A buffer of cells that is written in whole, over the rows it is read for, after it
  // is sized or grown: growing it leaves the new cells unset rather than zeroing them.
  using Cells = std::vector<int64_t, UnsetAllocator<int64_t>>;

  // Copies rows [first, end) of table, waits for the rows handed over before (see
  // Finish), and hands these over; unthreaded, adds them at once (as Finish).
  void Add(ThreadStruct* ts, Table* table, int64_t first, int64_t end);
  // The same for rows whose cells the caller kept as it stored them: row first + r has
  // the cell of column c at cells[r x stride + c], as given to the table; layout is the
  // table's, which tells how each cell reads back once stored.
  void AddKept(ThreadStruct* ts, const int64_t* cells, size_t stride, const LocalFileTable::CellLayout* layout,
               int64_t first, int64_t end);
  // The same, taking the rows' buffer rather than a copy of it when threaded: cells
  // gets a buffer of an earlier batch in exchange (its contents are stale; its size may
  // differ), and the rows are read from where this returns until the next hand-over,
  // while the thread reads them too (neither writes them).
  const int64_t* AddKeptTaking(ThreadStruct* ts, Cells& cells, size_t stride,
                               const LocalFileTable::CellLayout* layout, int64_t first, int64_t end);
  // Unthreaded, the caller may read the rows' group cells itself, on its own walk of the
  // kept rows: the columns the groups read, in the order of a batch's cells; the buffer
  // for rows rows, row r's cell of Columns()[k] at r x Columns().size() + k, as the
  // table reads it back; and the hand-over of the filled batch (as AddKept, which adds
  // the rows at once). Null when threaded: the thread reads the kept rows itself.
  const std::vector<uint32_t>& Columns() const { return columns; }
  int64_t* CellsToFill(int64_t rows);
  void HandOverFilled(ThreadStruct* ts) { HandOver(ts); }
  // Waits for the rows handed over; closes the segments they filled and adds what the
  // thread left; raises the error of a row, if any.
  void Finish(ThreadStruct* ts);
  // Waits for the thread and ends it without acting: true when every row handed over
  // was added and nothing is left to do.
  bool Stop();

 private:
  XrefAggregationThread() = default;
  struct Batch {
    Cells cells;
    int64_t rows = 0;
    // Rows handed to the thread as the loader kept them (every column, stored as given,
    // rawStride cells a row) and the width of each of columns' cells: the thread reads
    // them into cells before it adds the first row, so that the loader's thread only
    // copies the block.
    Cells raw;
    size_t rawStride = 0;
    std::vector<uint32_t> rawWidths;
    bool rawPending = false;
    // Where the thread stopped (rows when it added them all), the groups whose
    // segments it filled at the row before, and a sum that outgrew its column.
    int64_t next = 0;
    std::vector<int64_t> fullGroups;
    bool overflow = false;
    size_t overflowGroup = 0;
    size_t overflowColumn = 0;
  };
  // Adds batch rows from batch.next on, in context, until the end, a full segment or a
  // sum too large.
  void AddRows(ThreadStruct* context, Batch& batch);
  // The batch being filled, sized for rows rows.
  Batch& BatchToFill(int64_t rows);
  // Reads the group columns' cells of kept rows (rows of stride cells, widths by place
  // in columns) into batch.cells as the table would read them back.
  void DecodeKept(Batch& batch, const int64_t* kept, size_t stride, const uint32_t* widths) const;
  // Hands the filled batch over (as Add, once its cells are copied).
  void HandOver(ThreadStruct* ts);

  SQLDatabase* database = nullptr;
  bool segmenting = false;
  std::vector<XrefGroupBuildInfo*> groups;
  std::vector<uint32_t> columns;
  std::vector<int32_t> slotOfColumn;
  Batch batches[2];
  // The batch handed over and not yet taken care of by Finish, -1 when none.
  int unsettled = -1;
  int nextFill = 0;
  // A batch's error was raised: the groups miss rows.
  bool broken = false;
  std::unique_ptr<WorkerThread> worker;  // none when unthreaded
};
