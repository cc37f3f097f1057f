// Builds the cross-reference tables of a profile's enabled groups from its main table
// (internal_sql), as a database filter pass does. Shared by the report tests and the
// report benchmarks, so it includes nothing of the test framework.
#pragma once

#include <cstdint>

#include "core/thread_struct.h"
#include "database/database.h"
#include "database/xref_group_info.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

// Temporary strings made while a row is added are emptied every 10,000 rows, so that a
// large table does not keep them all; a table below that size never resets them, so a
// caller's own temporary strings stay valid.
inline void BuildXrefTables(ThreadStruct* ts, SQLDatabase* db) {
  LocalFileTable* main = NewLocalFileTableFromSstring(ts, nullptr, db->MainTableSQLName(ts), true, false, nullptr,
                                                      false, 0);
  ts->currentDatabaseFilterTable = main;
  ts->xrefGroupBuildsPrepared = false;
  for (int64_t row = 0; row < main->GetNumRows(); row++) {
    ts->currentDatabaseFilterRow = row;
    db->AddCurrentRowToXrefGroups(ts);
    if (row % 10000 == 9999) ts->ResetTempStrings();
  }
  for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++) {
    if (get_xref_group_info(ts, g)->disabled) continue;
    db->MergeXrefSegments(ts, g);
    db->UpdateXrefTable(ts, g);
  }
  ts->xrefGroupBuilds.clear();
  ts->xrefGroupBuildsPrepared = false;
  ts->currentDatabaseFilterTable = nullptr;
  release_table(ts, main);
}
