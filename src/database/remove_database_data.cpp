// Expiry of old data: the main-table rows outside a date filter, or those a statistics
// filter selects, are deleted by one statement on the back end; then the cross-reference
// tables go, unused items may be purged from the dictionaries, and the database filters
// start again from the first row.
//
// The condition comes from the statistics-filter compiler, which writes every value of
// the filter as an escaped literal or a number, so a filter that came with a request
// decides only which rows match, never what the statement does. The statement uses the
// main table's alias x as the compiler wrote it; no text of it is rewritten afterwards.
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "database/column_indexes.h"
#include "database/database_info.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/test_kill_point.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/database_info.h"
#include "database/page_descriptor.h"
#include "database/row_filter_services.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "tables/itemnums.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

namespace {

sstring CommandLineText(ThreadStruct* ts, const char* name) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

struct FilterTreeHolder {
  ThreadStruct* ts;
  ConfigNode* tree;
  ~FilterTreeHolder() {
    if (tree != nullptr) delete_ConfigNode(ts, tree);
  }
};

// The marker tables of a purge, released also when the purge fails on its way.
struct PurgeMarker {
  int64_t field = -1;
  int32_t column = -1;
  int64_t numItems = 0;
  sstring name;
  sstring itemFile;
  LocalFileTable* table = nullptr;
};

struct PurgeMarkers {
  ThreadStruct* ts;
  std::vector<PurgeMarker> markers;
  ~PurgeMarkers() {
    for (PurgeMarker& marker : markers) {
      if (marker.table == nullptr) continue;
      try {
        release_table(ts, marker.table);
      } catch (const sstring&) {
        // The error already on its way is the one reported.
        ts->ClearError();
      }
      marker.table = nullptr;
    }
  }
};

}  // namespace

sstring RemoveDatabaseDataStatement(SQLServerType type, const sstring& mainTable, const std::vector<sstring>& joins,
                                    const sstring& where) {
  sstring joined;
  for (const sstring& join : joins) {
    sstring clause = join;
    while (clause.length > 0 && clause.text[0] == ' ') clause = sstring(clause.text + 1);
    joined = joined + " " + clause;
  }
  sstring from = mainTable + " x" + joined;
  switch (type) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      // The multi-table form names the alias; MySQL refuses a subquery over the table a
      // DELETE removes from, so the loadorder form is not used here.
      return sstring("delete x from ") + from + " where " + where;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      return sstring("declare @ctrl int;\nset @ctrl = 1;\nwhile @ctrl > 0\nBegin\n") + "delete top(1000000) x from " +
             from + " where " + where + ";\nset @ctrl = @@rowcount;\nEnd\n";
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      return sstring("delete from ") + mainTable + " where loadorder in (SELECT x.loadorder FROM " + from + " where " +
             where + ")";
    default:
      return sstring("delete from ") + from + " where " + where;
  }
}

void SQLDatabase::RemoveDatabaseData(ThreadStruct* ts) {
  ConfigNode* commandLine = ts->gs->commandLine;
  // 1. A date filter selects the rows to keep: its expression is negated.
  if (!CommandLineText(ts, "date_filter").IsEmpty()) {
    GetDateFilterInfo(ts);
    open_database(ts, true);
    sstring negated = sstring("!(") + CommandLineText(ts, "filters") + ")";
    config_set_string(ts, commandLine, "filters", negated.text);
  }

  // 2. The filter tree.
  const RowFilterServices& filters = GetRowFilterServices(ts);
  FilterTreeHolder tree{ts, filters.filterExpressionTree(ts)};
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  sstring mainTable = MainTableSQLName(ts);

  // A purge asked for is done, also by the next writer when this run dies on its way.
  ConfigNode* purge = ts->gs->root->GetSubnode(ts, "volatile.purge_unused_items", false, false, false, true);
  bool purging = purge != nullptr && purge->GetBoolValue(ts);
  if (purging) SetRecoveryMark(ts, kPurgeRecoveryMark);

  // 3. The local column indexes would point at rows that move. From here until the
  // filters have run again the cross-reference tables and indexes are being made anew:
  // a run that dies on the way leaves the mark, and the next writer makes them.
  SetDerivedTablesMark(ts);
  if (type == SQL_SERVER_TYPE_INTERNAL_SQL) ClearMainTableIndices(ts);

  // 4-7. One statement removes the rows, and is committed before anything that depends
  // on the rows is dropped.
  {
    ReportQueryInfo query(ts);
    query.flags = ReportQueryInfo::removeDataQuery;
    sstring where = filters.compileFilter(this, ts, nullptr, tree.tree, &query);
    filters.addWithinMatchesJoins(this, ts, nullptr, tree.tree, &query);
    if (query.extraWhere.length > 0) where = where + " AND (" + query.extraWhere + ")";
    sstring statement = RemoveDatabaseDataStatement(type, mainTable, query.GetJoinClauses(), where);
    ProgressMeter::StartStep(ts, sstring("removing_database_data"), 1);
    delete connection->RunQuery(ts, statement, __FILE__, __LINE__);
    ProgressMeter::FinishStep(ts, sstring("removing_database_data"));
    connection->Commit(ts);
  }
  connection->ClearTableNumRowsCache(ts, mainTable);

  // The cross-reference tables summarize rows that are gone; the filter pass below
  // builds them again.
  for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++)
    connection->DropTableIfExistsByName(ts, GetXrefTableName(ts, g));
  TestKillPoint("rebuild");

  // 8. The purge.
  if (purging) PurgeUnusedItems(ts);

  // 9.
  connection->ClearTableNumRowsCache(ts, mainTable);
  GetDatabaseInfoHolder()->Save(ts);

  // 10. The filters start again from the first row.
  config_set_string(ts, commandLine, "force_rebuild", "true");
  sstring progress = JoinPath(get_main_database_directory(ts), "database_filters_info.cfg");
  if (FileExists(ts, progress)) DeleteFileWithRetry(ts, progress, false);
  ApplyDatabaseFiltersToNewRows(ts);
  ClearDerivedTablesMark(ts);
}

void SQLDatabase::PurgeUnusedItems(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  sstring temporaryFiles = TemporaryFilesDirectory();
  MakeDirectoryWithVedIvuzidarInfoPermissions(ts, temporaryFiles);
  std::string pid = std::to_string(CurrentProcessId());

  // 1. One marker table per purged field.
  PurgeMarkers markers{ts, {}};
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsNormalized(ts) || field->GetSourceDatabaseFieldNum(ts) != i) continue;
    PurgeMarker marker;
    marker.field = i;
    marker.column = GetMainTableColumnNum(ts, i);
    marker.numItems = GetItemnums(ts, i)->GetNumItems(ts);
    marker.name = sstring("remaining_") + field->GetName(ts) + pid.c_str();
    marker.itemFile = JoinPath(temporaryFiles, marker.name) + ".txt";
    markers.markers.push_back(marker);
  }
  for (PurgeMarker& marker : markers.markers) {
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    ConfigNode* column = new_ConfigNode_child_with_value(ts, header, "itemnum", true, true, "");
    column->SetSubnodeString(ts, "field_name", "itemnum");
    column->SetSubnodeString(ts, "table_field_type", "int");
    sstring path = JoinPath(temporaryFiles, marker.name);
    try {
      marker.table = NewLocalFileTableFromSstring(ts, header, marker.name, true, false, path.text, false, 0);
    } catch (...) {
      delete_ConfigNode(ts, header);
      throw;
    }
    delete_ConfigNode(ts, header);
    marker.table->temporary = true;
    marker.table->SetTemporaryTableOwnerPid(ts, CurrentProcessId());
  }
  if (markers.markers.empty()) {
    ClearRecoveryMark(ts, kPurgeRecoveryMark);
    return;
  }
  // From the first rewritten dictionary until the hierarchy and item-number tables
  // follow the last one, a run that dies leaves the mark: the next writer purges again.
  SetRecoveryMark(ts, kPurgeRecoveryMark);

  // 2. Every row marks the items it uses. A number outside the dictionary marks nothing.
  {
    std::unique_ptr<SQLQueryResult> result(
        GetSQLConnection(ts)->RunQuery(ts, sstring("select * from ") + MainTableSQLName(ts), __FILE__, __LINE__));
    while (result != nullptr) {
      SQLQueryResultRow* row = result->FetchRow(ts);
      if (row == nullptr) break;
      for (PurgeMarker& marker : markers.markers) {
        int64_t item = row->GetColumnAsInt64(marker.column);
        if (item < 1 || item > marker.numItems) continue;
        marker.table->SetIntCell(ts, item, 0, 1);
      }
    }
  }

  // 3. Each dictionary is written with only the marked numbers and read back; the item
  // file holds texts of the logs and goes once it has been read.
  for (PurgeMarker& marker : markers.markers) {
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('U'))) marker.table->Dump(ts, d);
    GetItemnums(ts, marker.field)->Export(ts, marker.field, marker.itemFile.text, marker.table);
    Itemnums::Import(ts, this, marker.field, marker.itemFile.text);
    DeleteFileWithRetry(ts, marker.itemFile, false);
    TestKillPoint("purge");
  }

  // 4. The numbers of purged items are free again, and a new item may get one. The
  // server's item table and the field's hierarchy still hold the purged items, and their
  // progress marks lie above the free numbers, so such an item would never reach them:
  // both start again from the purged dictionary.
  SQLConnection* connection = GetSQLConnection(ts);
  for (PurgeMarker& marker : markers.markers) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, marker.field);
    if (!field->IsMainTableField(ts)) continue;
    if (connection->GetServerType() != SQL_SERVER_TYPE_INTERNAL_SQL) ReuploadItemnumTable(ts, marker.field);
    if (field->GetAggregationOperator(ts) != AGGREGATION_NONE) continue;
    sstring progress = HierarchyProgressPath(ts, this, field->GetName(ts));
    if (FileExists(ts, progress)) DeleteFileWithRetry(ts, progress, false);
    connection->DropTableIfExistsByName(ts, SubitemsTableName(ts, marker.field));
    connection->DropTableIfExistsByName(ts, BottomLevelItemsTableName(ts, marker.field));
    TestKillPoint("purge");
    UpdateHierarchyTables(ts, marker.field, true);
  }
  ClearRecoveryMark(ts, kPurgeRecoveryMark);
}
