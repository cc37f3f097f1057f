// The part of a thread's database-filter state that the filter-row built-ins and the
// column-index build read, beside the filter table and its current row
// (ThreadStruct::currentDatabaseFilterTable and currentDatabaseFilterRow) and the task
// flags rebuildingAllRows and skipXrefBuild. The filter pass fills it before it runs the
// rows of a partition and leaves it as it is afterwards; nothing here is locked, since
// one thread runs a pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct DatabaseFilterContext {
  // The row count of the filter table (the expected total the pass gave it) and its
  // first row number (0). The row-number built-ins return them as they are.
  int64_t numRows = 0;
  int64_t firstRow = 0;
  // By column of the filter table: the number of the database field whose value the
  // column holds, or -1. A column beyond the list falls back on the table's own idea
  // of its field (TableColumnInfo::databaseFieldNum).
  std::vector<int32_t> columnFields;

  // Task flags of the maintenance actions: only the cross-reference tables are built
  // (no index is touched), and, when not -1, only the index of this database field.
  bool skipIndexBuild = false;
  int64_t indexFieldToBuild = -1;

  // The main-table row that row 0 of the filter table becomes once the pass's rows are
  // written back: 0 for a pass over the whole table in its stored order (a forced pass,
  // or the main table edited in place); the number of rows the write-back keeps for a
  // pass over new rows (during an update: the row count of main_table before the new
  // rows are appended). The index lists name the rows where they will be after the
  // write-back. -1 (unknown): the pass adds nothing to the lists, and the table engine
  // catches the indexes up from their recorded row counts when they are next used.
  int64_t mainTableRowBase = -1;

  // The index stores under construction during a pass (made and owned by the profile
  // database code, which gives the pointer its deleter); null between passes. A pass
  // that fails drops them (DiscardIndexBuilds), which keeps what was added so far.
  std::shared_ptr<void> indexBuilders;

  // This thread's request for the visit of the rows its coming loads store, and the
  // visit a loader handed over at its end for the pass to take (made and owned by the
  // profile database code); null when no visit is asked for.
  std::shared_ptr<void> storedRowsRequest;
};
