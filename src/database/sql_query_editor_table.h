// SQLQueryEditorTable: a Table over the rows of one SQL query. The caller reads and
// changes cells row by row, in increasing row order, and when the table is finished
// every row the query delivered, changed or not, has been written into a target table.
// The database filter pass runs its expressions over the main table (or a partition of
// it) through one of these.
//
// Two modes, fixed by the back end of the profile database's connection:
//
//   paged    (every server back end) the query runs on the database's connection and
//            its rows stream into a page of 1000 rows held in memory. Rows that leave
//            the page are written through a table loader into the target table, which
//            the loader drops and creates anew; the loader works on a second
//            connection, since the first is busy streaming the result. The last
//            `lookback` rows before the page's new position stay in the page, so a
//            filter can read (and change) that many earlier rows.
//   direct   (internal_sql) the query itself creates the target table ("create table
//            <target> <query>"; with an empty query the target table must exist), and
//            the cells are read and written in that local table in place.
//
// A page row is laid out like a row of the page table "sqedit_lft_<target>", a local
// table made from the same header: its strings files hold the texts of varchar cells;
// its data file is never written, and its folder goes when the table is finished.
//
// Row numbers: table row r is query row r - firstRowNumber. Rows are reached in
// increasing order; a row further back than `lookback` rows behind the page is no longer
// held and raises ERROR_QUERY_EDITOR_ROW_NOT_HELD, and a row after the query's last row
// raises an internal error (HasRow tells beforehand whether a row exists). A `lookback`
// outside 0..999 raises ERROR_QUERY_EDITOR_LOOKBACK_OUT_OF_RANGE before anything runs.
//
// Finish completes the target table and raises what goes wrong; destroying a table that
// was not finished finishes it, reporting a failure on the thread's output stream (a
// destructor cannot raise), so callers that need to know call Finish first.
//
// The first connection, which the database gives up to the query, is closed (its
// temporary tables dropped) when the table is finished, after its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "core/sstring.h"
#include "tables/table.h"

class ThreadStruct;
class ConfigNode;
class LocalFileTable;
class SQLConnection;
class SQLQueryResult;
class SQLTableLoader;

class SQLQueryEditorTable : public Table {
 public:
  // Rows a page holds.
  static constexpr int64_t kPageRows = 1000;

  // header: one subnode per column, as for a local table (copied, never kept).
  // expectedTotalRows becomes the table's row count.
  SQLQueryEditorTable(ThreadStruct* ts, const sstring& query, const sstring& targetTableName, ConfigNode* header,
                      int64_t firstRowNumber, uint64_t expectedTotalRows, int64_t lookback);
  ~SQLQueryEditorTable() override;

  // ---- Table operations ----
  bool IsLocalFileTable() override { return false; }
  bool IsJoinTable() override { return false; }
  void SetNumRows(int64_t count) override;
  void Clear(ThreadStruct* ts) override;
  void SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) override;
  int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) override;
  void SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) override;
  double GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  const char* GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  int64_t SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) override;
  const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) override;
  void AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) override;
  void MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                    uint32_t otherColumn) override;
  IntegerLists* GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) override;
  int64_t GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) override;
  void Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) override;
  // The rows of the page with their page and query row numbers (paged mode only).
  void Dump(ThreadStruct* ts, std::ostream* out) override;
  int64_t GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) override { return 0; }
  SSQLRowSelector* GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) override;
  void Verify(ThreadStruct* ts) override;
  // SetIntCell, returning the bytes stored as an unsigned number.
  virtual uint64_t StoreIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value);
  // The row is found once for all the cells, which is what a pass that reads many
  // columns of each row needs.
  void GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columns, size_t count, int64_t* values) override;

  // ---- Beyond the table operations ----
  // Whether the query delivered the row: brings the page forward to it when needed
  // (rows before it that leave the page are written out). False for a row after the
  // query's last row; true for an earlier row, held or not.
  bool HasRow(ThreadStruct* ts, int64_t row);
  // Writes every row still held to the target table and ends the load (paged mode), or
  // writes back the target table (direct mode); raises what goes wrong. Cells can no
  // longer be reached afterwards. A second call does nothing.
  void Finish(ThreadStruct* ts);

  bool IsDirectAccess() const { return directAccess; }
  bool IsQueryDone() const { return queryDone; }
  uint64_t GetRowsUploaded() const { return rowsUploaded; }
  // Query row number of page row 0, and the page rows in use.
  int64_t GetPageStart() const { return pageStart; }
  int64_t GetPageSize() const { return pageSize; }

 private:
  // The page row of a table row (paged mode), moving the page forward as needed.
  char* GetRowPointer(ThreadStruct* ts, int64_t row) {
    int64_t q = row - firstRowNumber;
    if (q < pageStart || q > pageEnd) return ReachRow(ts, q);
    return page + (q - pageStart) * rowSize;
  }
  [[gnu::noinline]] char* ReachRow(ThreadStruct* ts, int64_t queryRow);
  // The underlying table's row of a table row (direct mode).
  int64_t DirectRow(ThreadStruct* ts, int64_t row) {
    int64_t q = row - firstRowNumber;
    if (q < 0) RaiseRowNotHeld(ts, row);
    return q;
  }
  [[noreturn]] void RaiseRowNotHeld(ThreadStruct* ts, int64_t row);
  [[noreturn]] void RaiseNotSupported(ThreadStruct* ts, const char* operation);
  void CheckFinished(ThreadStruct* ts);
  void PageForward(ThreadStruct* ts);
  void DownloadRowsFromQueryResultIntoPage(ThreadStruct* ts, int64_t first, int64_t last);
  void DownloadRowFromQueryResultIntoPage(ThreadStruct* ts, int64_t pageRow);
  void DeclareLoaderColumns(ThreadStruct* ts);
  void UploadRowFromPageToTableLoader(ThreadStruct* ts, int64_t pageRow);
  // Frees what the table holds without writing anything (the end of a failed
  // construction or finish); quiet: failures are swallowed.
  void ReleaseResources(ThreadStruct* ts);

  ThreadStruct* threadStruct;
  sstring targetTableName;
  SQLQueryResult* queryResult = nullptr;
  // The connection that streams the query result (paged mode), which the database
  // gave up; closed at the end.
  SQLConnection* queryConnection = nullptr;
  bool directAccess = false;
  bool queryDone = false;
  bool finished = false;
  LocalFileTable* underlyingTable = nullptr;
  SQLTableLoader* loader = nullptr;
  bool loaderColumnsDeclared = false;
  int64_t rowSize = 0;
  int64_t lookback = 0;
  int64_t pageStart = 0;
  int64_t pageEnd = -1;
  int32_t dateTimeColumn = -1;
  int64_t pageSize = 0;
  char* page = nullptr;
  int64_t firstRowNumber = 0;
  uint64_t rowsUploaded = 0;
};
