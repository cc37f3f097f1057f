// SQLTableLoader: appends rows to one SQL table as fast as the back end allows. The
// caller declares the columns once (AddColumn, in table order), then hands over one
// cell per column for each row, in column order; the loader collects the rows in blocks
// (database.tuning.load_data_rows_per_block, default 10000) and sends each full block in
// one operation:
//
//   mysql, odbc_mysql    a tab-separated load file read by LOAD DATA [LOCAL] INFILE
//   odbc_mssql           BULK INSERT of a load file (bulk_import_method bulk_insert)
//   odbc_oracle          sqlldr over a control file (bulk_import_method sqlldr)
//   any ODBC back end    a prepared insert over a row-wise bound parameter array (the
//                        default on odbc_mssql and odbc_oracle; on odbc_mysql when
//                        bulk_import_method is odbc_parameter_arrays)
//   internal_sql         direct writes into the local table
//
// Load files carry log data: they are made private (0600) and deleted once loaded; a
// value's TAB, CR, LF and backslash never break a row or a column. A load that the back
// end refuses or only partly takes (a failed statement, server warnings, a non-zero
// sqlldr exit or rejected rows) is raised as an error.
//
// Finish sends the last block and raises what goes wrong; destroying a loader that was
// not finished finishes it, raising only when no other error is on its way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/sstring.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"

class ThreadStruct;
class LocalFileTable;

enum SQLTableLoaderColumnType : int32_t {
  SQL_LOADER_COLUMN_INT = 0,
  SQL_LOADER_COLUMN_STRING = 1,
  SQL_LOADER_COLUMN_DOUBLE = 2,
  SQL_LOADER_COLUMN_DATETIME = 3,
};

struct SQLTableLoaderColumn {
  int32_t type = SQL_LOADER_COLUMN_INT;
  sstring name;
  // int: bits (8, 16, 32, 64; 0 for the default); string: the maximum length in bytes.
  int32_t length = 0;
  int64_t valueOffset = 0;
  int64_t indicatorOffset = 0;
  int64_t databaseFieldNum = -1;
  bool autoIncrement = false;
};

// The rows the parsing-server feeder's own main-table loader still holds are sent before
// the main table's rows are counted, so that the count includes them. Log processing,
// which owns the feeder, installs the flush once at start-up; until then nothing is sent.
void SetFeederMainTableFlush(void (*flush)(ThreadStruct* ts));
// Sends them (nothing without a feeder or an installed flush).
void FlushFeederMainTableLoader(ThreadStruct* ts);
// The rows the feeder's storing thread has still to store are stored, and what it built
// for the pass comes back to the loading thread, before a load pauses for a waiting
// report (installed once by log processing, as the flush; nothing without a feeder).
void SetFeederStoringDrain(void (*drain)(ThreadStruct* ts));
void DrainFeederStoring(ThreadStruct* ts);

class SQLTableLoader {
 public:
  SQLTableLoader(ThreadStruct* ts, SQLConnection* connection, const char* tableName, bool create, bool temporary,
                 bool aggregated);
  ~SQLTableLoader() noexcept(false);
  SQLTableLoader(const SQLTableLoader&) = delete;
  SQLTableLoader& operator=(const SQLTableLoader&) = delete;

  void AddColumn(ThreadStruct* ts, int32_t type, const char* name, int32_t length, bool autoIncrement);
  void AddColumnByName(ThreadStruct* ts, int32_t type, const sstring& name, int32_t length, bool autoIncrement) {
    AddColumn(ts, type, name.text, length, autoIncrement);
  }

  // The setters fill the current column and move on; the column name is documentation
  // only. INT64_MAX is the NULL integer.
  void SetIntCell(ThreadStruct* ts, const char* columnName, int64_t value);
  void SetDoubleCell(ThreadStruct* ts, double value);
  void SetStringCell(ThreadStruct* ts, const char* columnName, const char* text);
  // Seconds since 1970, UTC.
  void SetDateTimeCell(ThreadStruct* ts, const char* columnName, int64_t seconds);
  // The next count cells, each an int or a date/time column (seconds), as SetIntCell and
  // SetDateTimeCell would set them one by one.
  // On a local table whose columns are all int and date/time columns (none counting
  // itself), a whole row given at once is held back with the rows after it and they go
  // to the table, and to the filter pass's builds, together: a run of rows costs one
  // call into each, where a row alone costs several. Every other call, Finish and
  // FlushTablePages store the rows held first.
  void SetIntCells(ThreadStruct* ts, const int64_t* values, size_t count);
  // Where a whole row of count cells given to SetIntCells next would be held back, or
  // nullptr where it would not be. A caller may build the row's values there: the
  // SetIntCells of that place then copies nothing. Only SetIntCells of the row may come
  // between (any other call may store the held rows and reuse the place).
  int64_t* HeldRowSlot(size_t count) {
    return count == heldRowWidth && currentColumn == 0 && count != 0
               ? heldCells.data() + static_cast<size_t>(heldRows) * count
               : nullptr;
  }
  // The whole rows of count cells that SetIntCells would hold back from here before the
  // rows held are stored (at least one), or 0 where such a row would not be held.
  int64_t HeldRowsRoom(size_t count) const {
    return count == heldRowWidth && currentColumn == 0 && count != 0 ? heldLimit - (rowsInBlock & (heldLimit - 1))
                                                                      : 0;
  }
  // rows whole rows (1 to HeldRowsRoom of them), values row after row, as SetIntCells of
  // each row would hold them: one copy for the run, and the held rows stored when the
  // run ends where SetIntCells of its last row would store them. Rows that would be
  // stored together and that no stored-row visit keeps go to the table from values
  // itself, with no copy.
  void HoldIntRows(ThreadStruct* ts, const int64_t* values, int64_t rows);
  // rows whole rows of int and date/time columns, values row after row, as SetIntCells
  // of each row would set them. A local table takes them at once (appended to its data
  // file in blocks) when the load is at a row's first column and does not hand its rows
  // to the filter pass's builds; otherwise they go row by row.
  void SetIntRows(ThreadStruct* ts, const int64_t* values, int64_t rows);

  // internal_sql: each row, once stored, is handed to the filter internal_optimize's
  // builds when a build asks for that (see OptimizeRowsAsStored); set before the first
  // row. For the main table's loader.
  void OptimizeRowsAsStored() { optimizeStoredRows = true; }

  // internal_sql: the loader fills table, open and empty as its making left it (the
  // table this loader names, with the columns declared), instead of opening it again by
  // name; the loader releases it as it would its own. Before the first row.
  void UseMadeTable(LocalFileTable* table) { madeTable = table; }

  // internal_sql: writes back and drops the older half of the table's cached pages.
  void FlushTablePages(ThreadStruct* ts);

  // Sends the last block and ends the load (creating the table when asked, even
  // without rows). Once finished, further calls do nothing.
  void Finish(ThreadStruct* ts);

  int64_t GetTotalRowsLoaded() const { return totalRowsLoaded; }
  int64_t GetRowsPerBlock() const { return rowsPerBlock; }
  // The load file being filled (empty when none).
  const sstring& GetLoadFilePath() const { return loadFilePath; }
  const std::vector<SQLTableLoaderColumn>& GetColumns() const { return columns; }

 private:
  enum class Destination { kNone, kLoadFile, kParameterArrays, kInternalTable };

  void PrepareLoad(ThreadStruct* ts);
  void CreateTable(ThreadStruct* ts);
  void OpenInternalTable(ThreadStruct* ts);
  void PrepareParameterArrays(ThreadStruct* ts);
  void OpenLoadDataFile(ThreadStruct* ts);
  void WriteControlFileHeader(ThreadStruct* ts);
  void UploadChunk(ThreadStruct* ts, bool final);
  void LoadFileIntoServer(ThreadStruct* ts);
  void RunSqlldr(ThreadStruct* ts);
  void ExecuteParameterArrays(ThreadStruct* ts);
  void CheckLoadWarnings(ThreadStruct* ts);
  void ReportInsertRate(ThreadStruct* ts);
  void NextColumn(ThreadStruct* ts);
  // SetIntCells of anything but a whole row held back.
  __attribute__((noinline)) void SetIntCellsNotHeld(ThreadStruct* ts, const int64_t* values, size_t count);
  // Stores the rows held back (see SetIntCells) in the local table and hands them to the
  // stored-row visit.
  void StoreHeldRows(ThreadStruct* ts);
  // The current column, checked against the setter's kind.
  SQLTableLoaderColumn& CellColumn(ThreadStruct* ts, const char* setterType, int32_t accepted1, int32_t accepted2);
  // The text cut to the column's length at a character boundary.
  const char* CutText(ThreadStruct* ts, const char* text, int32_t length, size_t& size);
  void WriteEscapedText(const char* text, size_t size);
  void CloseLoadFile(ThreadStruct* ts, bool raise);
  void DeleteLoadFiles();
  void ReleaseResources(ThreadStruct* ts);
  char* RowAt(int64_t row) { return rowBuffer + row * rowSize; }
  bool IsMySQLKind() const {
    return serverType == SQL_SERVER_TYPE_MYSQL || serverType == SQL_SERVER_TYPE_ODBC_MYSQL;
  }

  ThreadStruct* ownerThread;
  sstring tableName;
  bool create;
  bool temporary;
  SQLConnection* connection;
  SQLServerType serverType;
  sstring bulkImportMethod;
  Destination destination = Destination::kNone;
  bool prepared = false;
  bool finished = false;
  // Asked for the rows to be optimized as stored, and the visit doing it (owned from
  // the table's opening to the loader's end, then handed over for the pass).
  bool optimizeStoredRows = false;
  StoredRowsVisitHandle storedRowsVisit;
  // The current row's cells as given, handed over with the row: the caller's own
  // values when one SetIntCells gave the whole row, else gathered here from its runs
  // (rowIntCells of them so far; a row with a cell of another kind hands none over).
  const int64_t* wholeRowCells = nullptr;
  std::vector<int64_t> rowCells;
  size_t rowIntCells = 0;
  // Whole rows held back for the local table, row after row (heldRows of them, the
  // rows before rowsInBlock), and the width of a row that is held: 0 where none is.
  // Rows are stored when the row count reaches a multiple of heldLimit (a power of two):
  // a visit's sweeps then take their rows whole.
  StoredRowCells heldCells;
  int64_t heldRows = 0;
  size_t heldRowWidth = 0;
  int64_t heldLimit = 1;

  // ODBC parameter arrays.
  void* statement = nullptr;
  uint16_t* paramStatus = nullptr;
  uint64_t rowsProcessed = 0;
  char* rowBuffer = nullptr;

  // Load files.
  sstring loadFilePath;
  sstring loadFileServerPath;
  FILE* loadFile = nullptr;
  char* loadFileBuffer = nullptr;
  sstring oracleColumnList;
  sstring insertStatement;

  LocalFileTable* internalTable = nullptr;
  // A table handed over by UseMadeTable, not yet taken as internalTable.
  LocalFileTable* madeTable = nullptr;

  int64_t rowsInBlock = 0;
  uint32_t currentColumn = 0;
  int64_t rowSize = 0;
  int64_t rowsPerBlock = 10000;
  std::vector<SQLTableLoaderColumn> columns;
  // For each column, the end (one past) of the run of int and datetime columns that
  // starts there; the column itself when it is of another kind.
  std::vector<uint32_t> intRunEnd;
  int64_t runningRowSize = 0;
  int64_t totalRowsLoaded = 0;
  int64_t totalExecuteTime = 0;
  char* truncationBuffer = nullptr;
  int64_t truncationBufferSize = 0;
  bool aggregated;
};
