// Column indexes of the internal_sql main table, built during the database-filter pass
// (see column_indexes.cpp). The pass's side: SQLDatabase::AddCurrentRowToIndices for
// each row that the filter internal_optimize visits, SQLDatabase::CompleteIndexBuilds
// once the rows are where the lists say (best after the write-back), and
// DiscardIndexBuilds on its error path and before it starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/local_file_table.h"

class SQLDatabase;
class ThreadStruct;

// True when the database field gets a main-table index in this pass: a main-table
// field, indexed (its option index, never an aggregated field), not unnormalized_string,
// and the field of DatabaseFilterContext::indexFieldToBuild when that is not -1.
bool FieldHasColumnIndex(ThreadStruct* ts, int64_t databaseFieldNum);

// Drops the index stores of the thread's pass without recording their rows (what was
// added so far stays in the lists; the recorded row counts do not change).
void DiscardIndexBuilds(ThreadStruct* ts);

// Waits for the index block the thread's pass handed to its worker, if any (raising the
// worker's error): nothing writes the index stores once it returns, until the next block.
void WaitForIndexBuildsWorker(ThreadStruct* ts);

// Drops the index stores of the thread's pass without writing anything more to them:
// for when the main table was rebuilt in a new folder under them (a DELETE on
// internal_sql), whose index entries start again from row 0 and are caught up by the
// table engine when next used.
void AbandonIndexBuilds(ThreadStruct* ts);

// Opens the index stores of a pass whose rows are visited as they are stored (on
// internal_sql; nothing elsewhere), recording the indexes it makes empty through table,
// the loader's own open instance of the main table: an instance opened beside it would
// have its entries overwritten when the loader's instance saves its information.
void OpenIndexBuildsOn(ThreadStruct* ts, SQLDatabase* database, LocalFileTable* table);

// Adds rows [first, end) of the filter table as AddCurrentRowToIndices adds them one by
// one, calling beforeEachRow (when not null) once for each (before the rows are added,
// and before any of them reaches the lists): the cells are the ones the loader gave the
// table as it stored the rows, row first + r's cell of column c at cells[r x stride + c],
// which layout (the table's) tells how each reads back.
//
// Other readers of the same rows may have their cells read on the way (one walk of the
// rows rather than one each): row first + r's cell of columns[k], as the table reads it
// back, goes to out[r x width + k], the rows a few at a time as their lists are made.
struct KeptCellsCopy {
  const uint32_t* columns = nullptr;
  size_t width = 0;
  int64_t* out = nullptr;
};
void AddKeptRowsToIndices(ThreadStruct* ts, SQLDatabase* database, int64_t first, int64_t end, const int64_t* cells,
                          size_t stride, const LocalFileTable::CellLayout* layout, void (*beforeEachRow)(),
                          const KeptCellsCopy* copy = nullptr);

// How many rows the pass collects before it adds them to the lists, list by list (at
// least 1, which adds each row as it is visited); returns the number before.
size_t SetRowsPerIndexBlock(size_t rows);

// What the filter internal_optimize does with the current row of the pass: adds it to
// the cross-reference builds (unless only indexes are rebuilt) and, on internal_sql, to
// the column indexes (unless only cross-references are).
void OptimizeCurrentDatabaseFilterRow(ThreadStruct* ts, SQLDatabase* database);

// Empties the main-table indices (mt_<field>) of the internal_sql back end: every
// indexed main-table field, or only selectedIndexField when that is not -1.
void ClearMainTableIndices(ThreadStruct* ts, int64_t selectedIndexField = -1);
