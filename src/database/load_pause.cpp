// Ending a load in the middle, so that a report can read what the load has added so
// far, and taking it up again afterwards.
#include <cstdint>
#include <string>

#include "config/config_access.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_info.h"
#include "database/sql_table_loader.h"
#include "database/write_database.h"

void SQLDatabase::FinishLoad(ThreadStruct* ts) {
  // A storing thread's rows are stored first: nothing below runs while it works.
  DrainFeederStoring(ts);
  UpdateNormalizationTables(ts);
  for (int64_t i = 0; i < numberOfFields; i++) CloseItemnums(ts, i);
  // The rows the loader still holds reach the table before anyone is let in, and
  // before the filters look at the table.
  ReleaseTableLoader(ts);
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  write_database_config_snapshot(holder, ts);
  if (loadOrderSequence != -1) {
    config_set_string(ts, holder->GetDatabaseInfoNode(ts), "load_order_sequence_number",
                      std::to_string(static_cast<uint64_t>(loadOrderSequence)).c_str());
  }
  sstring table = MainTableSQLName(ts);
  GetSQLConnection(ts)->ClearTableNumRowsCache(ts, table);
  holder->Save(ts);
  ApplyDatabaseFiltersToNewRows(ts);
  // An update's rows have moved on to the main table with their work table: the rows
  // after the pause need it again. The connection is asked for anew: the filter pass's
  // query editor table on a server takes the one there was and closes it at its end.
  if (!GetSQLConnection(ts)->TableExists(ts, table.text)) CreateMainTable(ts);
  // The filters may have opened dictionaries again (a field's value read or set): none
  // is kept open into the pause, where a report may extend a field's dictionary under
  // its hierarchy lock. A copy kept would go on after the pause from the count and pool
  // position it read before, over the report's items.
  for (int64_t i = 0; i < numberOfFields; i++) CloseItemnums(ts, i);
}

void SQLDatabase::LoadItemTables(ThreadStruct* ts) {
  // Whatever this process holds open was read before the reports' work: read anew.
  for (int64_t i = 0; i < numberOfFields; i++) CloseItemnums(ts, i);
  DownloadItemnumTables(ts);
}
