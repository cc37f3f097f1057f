// The two ends of the database-filter run's copy of the rows: the filter table's column
// layout, and the write-back of the last partition table into the main table.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/test_kill_point.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "log/log_fields_info.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_rebuild.h"

namespace {

// The info node's record of a write-back under way on internal_sql.
const char kPendingWriteBack[] = "database_filter_write_back";

std::ostream* TableDebug(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('Q')); }

bool ForceRebuildDatabaseFiltersTable(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->commandLine == nullptr) return false;
  ConfigNode* force = gs->commandLine->GetSubnode(ts, "force_rebuild", false, false, false, false);
  return force != nullptr && force->GetBoolValue(ts);
}

void AddHeaderColumn(ThreadStruct* ts, ConfigNode* header, sstring& list, const sstring& name, const sstring& type,
                     const sstring& selectText, int32_t field) {
  ConfigNode* column = new_ConfigNode_child_with_value(ts, header, name.text, true, true, "");
  new_ConfigNode_child_with_value(ts, column, "field_name", true, true, name.text);
  new_ConfigNode_child_with_value(ts, column, "table_field_type", true, true, type.text);
  list += selectText + ", ";
  ts->databaseFilter.columnFields.push_back(field);
}

void Run(ThreadStruct* ts, SQLConnection* connection, const sstring& statement) {
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, statement, __FILE__, __LINE__));
}

// The condition that selects the rows a pass read: all of them under force_rebuild.
sstring ReadRowsCondition(SQLServerType type, bool all) {
  if (!all) return " where db_filters_computed = 0";
  if (type == SQL_SERVER_TYPE_ODBC_MSSQL || type == SQL_SERVER_TYPE_ODBC_ORACLE || type == SQL_SERVER_TYPE_ODBC_MYSQL)
    return " where 1=1";
  return " where true";
}

void InsertRows(ThreadStruct* ts, SQLConnection* connection, const sstring& into, const sstring& from) {
  QueryBuilder builder(ts, connection->GetServerType());
  builder.SetInsertIntoTable(ts, into);
  builder.AddSelect(ts, "*");
  builder.AddFrom(ts, from.text);
  delete builder.Execute(ts, connection);
}

int64_t CountRows(ThreadStruct* ts, SQLConnection* connection, const sstring& table) {
  connection->ClearTableNumRowsCache(ts, table);
  return connection->GetTableNumRows(ts, table);
}

// The statements that open, end and undo a transaction on a back end that has them.
struct TransactionWords {
  const char* begin;
  const char* commit;
  const char* rollback;
};
TransactionWords TransactionWordsOf(SQLServerType type) {
  switch (type) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL: return {"start transaction", "commit", "rollback"};
    case SQL_SERVER_TYPE_ODBC_MSSQL: return {"begin transaction", "commit transaction", "rollback transaction"};
    case SQL_SERVER_TYPE_ODBC_ORACLE: return {nullptr, "commit", "rollback"};
    default: return {nullptr, nullptr, nullptr};
  }
}

// The filter table's rows take the main table's place by moving its data file, when the
// two tables lay out their rows alike and keep nothing beside the rows (text and set
// columns keep their values in files of their own table). One rename replaces the
// target, so the main table holds either all its old rows or all the new ones. False
// when the layouts differ: the caller copies the rows instead.
bool MoveDataFile(ThreadStruct* ts, const sstring& filterTable, const sstring& mainTable) {
  bool alike = true;
  {
    LocalFileTable* from = NewLocalFileTableFromSstring(ts, nullptr, filterTable, false, true, nullptr, false, 0);
    LocalFileTable* to = nullptr;
    try {
      to = NewLocalFileTableFromSstring(ts, nullptr, mainTable, false, true, nullptr, false, 0);
      alike = from->columns.size() == to->columns.size();
      for (size_t c = 0; alike && c < from->columns.size(); c++) {
        const TableColumnInfo& a = from->columns[c];
        const TableColumnInfo& b = to->columns[c];
        alike = a.type == b.type && a.width == b.width && a.isBigEndian == b.isBigEndian &&
                a.type != TABLE_COLUMN_VARCHAR && a.type != TABLE_COLUMN_SET && a.type != TABLE_COLUMN_CUSTOM_ITEMNUM;
      }
    } catch (...) {
      release_table(ts, to);
      release_table(ts, from);
      throw;
    }
    release_table(ts, to);
    release_table(ts, from);
  }
  if (!alike) return false;
  sstring source = JoinPath(get_table_directory(ts, filterTable), "data.tbl");
  sstring target = JoinPath(get_table_directory(ts, mainTable), "data.tbl");
  if (std::ostream* d = TableDebug(ts))
    *d << "Copying " << filterTable.text << " to main_table using fast file deletion/rename\n";
  RenameWithRetry(ts, source, target, true, false);
  DeletePath(ts, get_table_directory(ts, filterTable), true, false, false);
  return true;
}

ConfigNode* PendingRecord(ThreadStruct* ts) {
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  return info->FindDirectSubnode(ts, kPendingWriteBack, strlen(kPendingWriteBack));
}

void ClearPendingRecord(ThreadStruct* ts) {
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  if (ConfigNode* record = PendingRecord(ts)) info->DeleteNode(ts, record);
  GetDatabaseInfoHolder()->Save(ts);
}

// A table name read back from the info file is used in statements: it must be a plain
// name.
sstring PlainTableName(ThreadStruct* ts, ConfigNode* record, const char* key) {
  sstring name(record->GetSubnode(ts, key, false, true, false, false)->GetStringValue(ts));
  bool plain = !name.IsEmpty();
  for (const char* p = name.text; *p != '\0' && plain; p++)
    plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_';
  if (!plain) {
    RAISE_MESSAGE(ts, (sstring("Internal: the unfinished database filter write-back names the table '") +
                       EscapeForMessage(name) + "', which is not a plain table name")
                          .text);
  }
  return name;
}

// Takes a table back to its first rows (what a write-back cut short added after them
// goes).
void KeepFirstRows(ThreadStruct* ts, SQLConnection* connection, const sstring& table, int64_t keep) {
  int64_t rows = CountRows(ts, connection, table);
  if (rows <= keep) return;
  TableRebuild rebuild;
  rebuild.keep.assign(static_cast<size_t>(rows), false);
  for (int64_t r = 0; r < keep; r++) rebuild.keep[static_cast<size_t>(r)] = true;
  RebuildLocalTable(ts, LowerCaseTableName(table), rebuild);
  connection->ClearTableNumRowsCache(ts, table);
}

// The write-back on internal_sql, which has no transactions. Each step is recorded in
// the info file before it is taken, so that FinishPendingDatabaseFilterWriteBack can
// finish a write-back that a crash cut short without losing or doubling rows: a DELETE
// replaces its table in one rename, and what an interrupted INSERT appended lies after
// the rows the record counts.
void WriteBackWithoutTransaction(ThreadStruct* ts, SQLConnection* connection, const sstring& filterTable,
                                 const sstring& readTable, const sstring& target, bool update, bool all) {
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  ConfigNode* info = holder->GetDatabaseInfoNode(ts);
  if (ConfigNode* old = PendingRecord(ts)) info->DeleteNode(ts, old);
  ConfigNode* record = new_ConfigNode_child_with_value(ts, info, kPendingWriteBack, true, true, "");
  config_set_string(ts, record, "filter_table", filterTable.text);
  config_set_string(ts, record, "read_table", readTable.text);
  config_set_string(ts, record, "target_table", target.text);
  config_set_bool(ts, record, "update", update);
  config_set_bool(ts, record, "all_rows", all);
  // -1: the rows the pass read are not yet out of the main table.
  config_set_integer(ts, record, "kept_rows", update ? CountRows(ts, connection, target) : -1);
  holder->Save(ts);

  SQLServerType type = connection->GetServerType();
  if (!update) {
    Run(ts, connection, sstring("delete from ") + readTable + ReadRowsCondition(type, all));
    connection->ClearTableNumRowsCache(ts, readTable);
    config_set_integer(ts, PendingRecord(ts), "kept_rows", CountRows(ts, connection, target));
    holder->Save(ts);
  }
  InsertRows(ts, connection, target, filterTable);
  connection->ClearTableNumRowsCache(ts, target);
  TestKillPoint("write_back");
  if (update) {
    Run(ts, connection, sstring("delete from ") + readTable + ReadRowsCondition(type, all));
    connection->ClearTableNumRowsCache(ts, readTable);
  }
  connection->DropTable(ts, filterTable.text);
  ClearPendingRecord(ts);
}

void WriteBackInTransaction(ThreadStruct* ts, SQLConnection* connection, const sstring& filterTable,
                            const sstring& readTable, const sstring& target, bool update, bool all) {
  SQLServerType type = connection->GetServerType();
  TransactionWords words = TransactionWordsOf(type);
  sstring deleteRead = sstring("delete from ") + readTable + ReadRowsCondition(type, all);
  if (words.begin != nullptr) Run(ts, connection, words.begin);
  try {
    if (!update) {
      Run(ts, connection, deleteRead);
    }
    InsertRows(ts, connection, target, filterTable);
    TestKillPoint("write_back");
    // During an update the rows the pass read are in main_table now; left in
    // main_table_update, the next pass would copy them again.
    if (update) Run(ts, connection, deleteRead);
    if (words.commit != nullptr) Run(ts, connection, words.commit);
  } catch (...) {
    connection->ClearTableNumRowsCache(ts, readTable);
    connection->ClearTableNumRowsCache(ts, target);
    if (words.rollback != nullptr) {
      try {
        Run(ts, connection, words.rollback);
      } catch (...) {
        // The first error is the one to report; the server drops an unfinished
        // transaction with the connection anyway.
      }
    }
    throw;
  }
  connection->ClearTableNumRowsCache(ts, readTable);
  connection->ClearTableNumRowsCache(ts, target);
  connection->DropTable(ts, filterTable.text);
}

}  // namespace

ConfigNode* BuildDatabaseFilterTableHeader(ThreadStruct* ts, sstring& selectList) {
  ConfigNode* header = new_string_value_node(ts, "");
  header->SetName(ts, "header");
  sstring list;
  try {
    AddHeaderColumn(ts, header, list, "loadorder", "int64", "loadorder", -1);
    AddHeaderColumn(ts, header, list, "db_filters_computed", "int", "db_filters_computed", -1);
    DatabaseFieldsInfo* fields = get_database_fields_info(ts);
    for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
      if (!field->IsMainTableField(ts)) continue;
      sstring name = field->GetName(ts);
      int32_t number = static_cast<int32_t>(i);
      int64_t logField = GetLogFieldIndexOfDatabaseField(ts, i);
      int32_t type = field->GetType(ts);
      if (logField >= 0 && IsDateTimeLogField(ts, logField)) {
        AddHeaderColumn(ts, header, list, name, "int", name, -1);
        AddHeaderColumn(ts, header, list, "bottomleveldate", "int", "bottomleveldate", number);
      } else if (type == DATABASE_FIELD_TYPE_INT) {
        AddHeaderColumn(ts, header, list, name, field->GetSingleValueSQLType(ts), field->GetSQLColumnName(ts), number);
      } else if (type == DATABASE_FIELD_TYPE_FLOAT) {
        AddHeaderColumn(ts, header, list, name, "float", field->GetSQLColumnName(ts), number);
      } else if (field->IsNormalized(ts)) {
        AddHeaderColumn(ts, header, list, name, "database_itemnum", field->GetSQLColumnName(ts), number);
      } else if (type == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) {
        AddHeaderColumn(ts, header, list, name, "varchar", field->GetSQLColumnName(ts), number);
      } else {
        RAISE_MESSAGE(ts, (sstring("Internal Error: unknown database field type: ") + DecimalText(type)).text);
      }
    }
  } catch (...) {
    delete_ConfigNode(ts, header);
    throw;
  }
  if (list.length >= 2) list = sstring(list.text, list.length - 2);
  selectList += list;
  return header;
}

bool CopyFilteredRowsToMainTable(ThreadStruct* ts, const sstring& filterTable) {
  sstring mainName = get_main_table_name(ts);
  sstring readTable = sql_table_name_of(ts, mainName);
  if (filterTable == readTable) return true;
  SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  bool all = ForceRebuildDatabaseFiltersTable(ts);
  // During an update the filtered rows join main_table, and the update's own table only
  // gives up the rows that the pass read.
  bool update = mainName == "main_table_update";
  sstring target = sql_table_name(ts, sstring("main_table"));

  if (type == SQL_SERVER_TYPE_INTERNAL_SQL && all && !update && MoveDataFile(ts, filterTable, readTable)) {
    TestKillPoint("write_back");
    connection->ClearTableNumRowsCache(ts, readTable);
    return true;
  }
  if (type == SQL_SERVER_TYPE_INTERNAL_SQL) {
    WriteBackWithoutTransaction(ts, connection, filterTable, readTable, target, update, all);
    // An update only appends to main_table; otherwise the DELETE rebuilt it.
    return update;
  }
  WriteBackInTransaction(ts, connection, filterTable, readTable, target, update, all);
  return true;
}

void FinishPendingDatabaseFilterWriteBack(ThreadStruct* ts) {
  ConfigNode* record = PendingRecord(ts);
  if (record == nullptr) return;
  sstring filterTable = PlainTableName(ts, record, "filter_table");
  sstring readTable = PlainTableName(ts, record, "read_table");
  sstring target = PlainTableName(ts, record, "target_table");
  bool update = record->GetSubnode(ts, "update", false, true, false, false)->GetBoolValue(ts);
  bool all = record->GetSubnode(ts, "all_rows", false, true, false, false)->GetBoolValue(ts);
  int64_t kept = record->GetSubnode(ts, "kept_rows", false, true, false, false)->GetInt64Value(ts);
  SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  // The filter table is dropped last: without it the write-back had finished.
  if (connection->TableExists(ts, filterTable.text)) {
    if (kept < 0) {
      Run(ts, connection, sstring("delete from ") + readTable + ReadRowsCondition(type, all));
      connection->ClearTableNumRowsCache(ts, readTable);
      kept = CountRows(ts, connection, target);
    }
    KeepFirstRows(ts, connection, target, kept);
    InsertRows(ts, connection, target, filterTable);
    connection->ClearTableNumRowsCache(ts, target);
    if (update) {
      Run(ts, connection, sstring("delete from ") + readTable + ReadRowsCondition(type, all));
      connection->ClearTableNumRowsCache(ts, readTable);
    }
    connection->DropTable(ts, filterTable.text);
  }
  ClearPendingRecord(ts);
}
