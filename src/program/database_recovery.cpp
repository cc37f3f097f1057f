#include "program/database_recovery.h"

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/database_actions.h"
#include "program/database_upkeep_actions.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_filters.h"
#include "database/database_importer.h"
#include "database/database_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "database/column_indexes.h"

namespace {

bool CommandLineTrue(ThreadStruct* ts, const char* name) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr && node->GetBoolValue(ts);
}

void DebugQ(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('Q'))) *out << text << "\n";
}

// The main table keeps only the rows up to the load order that the database
// information holds (a run that died after moving its rows into the main table, but
// before its information reached the disk, would otherwise have them read again and
// stored twice).
void DeleteUncommittedRows(ThreadStruct* ts, SQLDatabase* database) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  ConfigNode* committed = info->GetSubnode(ts, "load_order_sequence_number", false, false, false, false);
  sstring mainTable = sql_table_name(ts, sstring("main_table"));
  if (committed != nullptr && *committed->GetStringValue(ts) != 0 && connection->TableExists(ts, mainTable.text)) {
    int64_t last = committed->GetInt64Value(ts);
    connection->ClearTableNumRowsCache(ts, mainTable);
    // Rows are added in load order, so the largest load order tells whether any row lies
    // past the committed one, without the scan of a delete that finds nothing.
    int64_t largest = 0;
    if (!connection->GetLargestAppendedInteger(ts, mainTable.text, "loadorder", largest) || largest <= last) {
      // Nothing to delete; the count is cached as the delete would have left it.
      connection->GetTableNumRows(ts, mainTable);
      return;
    }
    int64_t before = connection->GetTableNumRows(ts, mainTable);
    delete connection->RunQuery(ts, sstring("delete from ") + mainTable + " where loadorder > " + DecimalText(last),
                                __FILE__, __LINE__);
    connection->ClearTableNumRowsCache(ts, mainTable);
    // The cross-reference tables and indices may have counted the rows that went.
    if (connection->GetTableNumRows(ts, mainTable) != before) SetDerivedTablesMark(ts);
  }
}

}  // namespace

void RecoverBeforeWriting(ThreadStruct* ts) {
  if (RecoverDatabaseImport(ts)) {
    // The folder under the action's database object, its lock file with it, was replaced.
    bool readOnly = get_database(ts)->readOnly;
    DeleteCurrentDatabase(ts);
    if (ts->databaseLock != nullptr) {
      ts->databaseLock->Release();
      delete ts->databaseLock;
      ts->databaseLock = nullptr;
    }
    ts->gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), readOnly);
    AcquireDatabaseWriteLock(ts);
  }
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  bool rolledBackUpdate = RecoverDatabaseUpdateCommit(ts);
  DeleteUncommittedRows(ts, database);
  drop_orphaned_temporary_tables(ts);
  // The hierarchy rows of items that only the rolled-back update had go: their numbers
  // may name other items next time.
  if (rolledBackUpdate) ResetHierarchiesToDictionaries(ts, database);
  FinishPendingDatabaseFilterWriteBack(ts);
  // The purge first: the cross-reference tables are made from the dictionaries it leaves.
  if (RecoveryMarkRemains(ts, kPurgeRecoveryMark)) {
    DebugQ(ts, "A purge of unused items ended before it was complete; purging again");
    database->PurgeUnusedItems(ts);
  }
  RecoverInterruptedDerivedTables(ts);
}

void RecoverInterruptedDerivedTables(ThreadStruct* ts) {
  if (!DerivedTablesMarkRemains(ts)) return;
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  SQLConnection* connection = database->GetSQLConnection(ts);
  DebugQ(ts, "A run ended while the cross-reference tables and indices changed; making them anew");
  // The indices and tables belong to main_table, whatever table the action loads into.
  struct RestoreMainTable {
    ThreadStruct* ts;
    sstring name;
    ~RestoreMainTable() { ts->SetMainTableName(name); }
  } restoreMainTable{ts, get_main_table_name(ts)};
  ts->SetMainTableName(sstring());
  FinishPendingDatabaseFilterWriteBack(ts);
  DropLeftoverDatabaseFilterTables(ts);
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) ClearMainTableIndices(ts, -1);
  DropXrefTables(ts, -1);
  ConfigNode* filters = ts->gs->currentProfile->GetSubnode(ts, "database.filters", false, false, false, false);
  bool optimize = filters != nullptr && filters->GetSubnode(ts, "internal_optimize", false, false, false, false) != nullptr;
  bool enabled = false;
  for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++)
    if (!get_xref_group_info(ts, g)->disabled) enabled = true;
  if (optimize && enabled) {
    // The tables are made from main_table as it stands; the action's own settings come
    // back afterwards.
    struct Restore {
      ThreadStruct* ts;
      sstring force;
      bool rebuilding;
      ~Restore() {
        config_set_string(ts, ts->gs->commandLine, "force_rebuild", force.text);
        ts->rebuildingAllRows = rebuilding;
        ts->databaseFilter.skipIndexBuild = false;
        ts->xrefGroupToBuild = -1;
      }
    } restore{ts, CommandLineTrue(ts, "force_rebuild") ? sstring("true") : sstring("false"), ts->rebuildingAllRows};
    ts->databaseFilter.skipIndexBuild = true;
    ts->xrefGroupToBuild = -1;
    ts->rebuildingAllRows = true;
    config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
    sstring mainTable = sql_table_name_of(ts, get_main_table_name(ts));
    connection->ClearTableNumRowsCache(ts, mainTable);
    int64_t rows = connection->TableExists(ts, mainTable.text) ? connection->GetTableNumRows(ts, mainTable) : 0;
    ApplyDatabaseFilters(ts, rows);
  }
  ClearDerivedTablesMark(ts);
}

