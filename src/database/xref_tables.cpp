// Cross-reference tables: their names, their columns, and where each database field
// lives in the main table (which the cross-reference build and the column indexes read).
//
// A cross-reference table has one column per field of its group, in the group's order:
// the key columns (fields that are not aggregated) and the aggregated ones (sums,
// maxima, minima, and on internal_sql the set of a unique field's items). The build's
// work tables (segments and the merged table) have the same columns and always live in
// the local table store, whatever the back end.
#include <cstring>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/fstring.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "log/log_fields_info.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

bool HasDateTimeLogFieldXrefTables(ThreadStruct* ts, int64_t databaseFieldNum) {
  int64_t logField = GetLogFieldIndexOfDatabaseField(ts, databaseFieldNum);
  return logField >= 0 && IsDateTimeLogField(ts, logField);
}

// The main table gives a string field read from a date/time log field two columns: its
// datetime column, then its item number. The map must count exactly as the table is
// made.
bool TakesTwoMainTableColumns(ThreadStruct* ts, DatabaseFieldInfo* field, int64_t databaseFieldNum) {
  return field->GetType(ts) == DATABASE_FIELD_TYPE_STRING && HasDateTimeLogFieldXrefTables(ts, databaseFieldNum);
}

// The type word of a group field's column, or empty for an operator that has none.
sstring XrefColumnType(ThreadStruct* ts, DatabaseFieldInfo* field, bool internalSQL, bool mysqlServerTable) {
  switch (field->GetAggregationOperator(ts)) {
    case AGGREGATION_INT_SUM:
    case AGGREGATION_INT_MAXIMUM:
    case AGGREGATION_INT_MINIMUM: return field->GetAggregatedValueSQLType(ts);
    case AGGREGATION_FLOAT_SUM:
    case AGGREGATION_FLOAT_MAXIMUM:
    case AGGREGATION_FLOAT_MINIMUM: return sstring("double precision");
    case AGGREGATION_DATE_TIME_MAXIMUM:
    case AGGREGATION_DATE_TIME_MINIMUM: return sstring("datetime");
    case AGGREGATION_UNIQUE: return internalSQL ? sstring("set") : field->GetAggregatedValueSQLType(ts);
    case AGGREGATION_NONE:
      if (field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) {
        // As in the main table: texts are kept byte for byte, so every byte survives and
        // case variants stay apart, as they do in the build's own key comparisons.
        if (mysqlServerTable) return MySQLTextColumnType(field->GetSQLFieldLength(ts));
        return sstring("varchar(") + DecimalText(field->GetSQLFieldLength(ts)) + ")";
      }
      return field->GetAggregatedValueSQLType(ts);
    default: return sstring();
  }
}

}  // namespace

sstring XrefColumnName(ThreadStruct* ts, int64_t databaseFieldNum) {
  if (HasDateTimeLogFieldXrefTables(ts, databaseFieldNum)) return sstring("bottomleveldate");
  return get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum)->GetSQLColumnName(ts);
}

sstring SQLDatabase::GetXrefTableName(ThreadStruct* ts, int64_t xrefGroupNum) {
  return sql_table_name(ts, sstring("xref") + DecimalText(xrefGroupNum) + tableNameSuffix);
}

namespace {

// The columns of a group's table, each its name and its type text, worked out before
// anything is dropped: a field that cannot be a column leaves an existing table as it was.
std::vector<std::pair<sstring, sstring>> XrefTableColumns(ThreadStruct* ts, int64_t xrefGroupNum, bool internalSQL,
                                                          bool mysqlServerTable) {
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  std::vector<std::pair<sstring, sstring>> columns;
  for (int64_t k = 0; k < group->numberOfFields; k++) {
    int64_t databaseFieldNum = group->fieldNumbers[k];
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
    sstring type = XrefColumnType(ts, field, internalSQL, mysqlServerTable);
    if (type.IsEmpty()) {
      RAISE_ESCAPED_MESSAGE(ts, sstring("Aggregation type ") + DecimalText(field->GetAggregationOperator(ts)) +
                                    " not handled in xref build");
    }
    columns.emplace_back(XrefColumnName(ts, databaseFieldNum), type);
  }
  return columns;
}

}  // namespace

void SQLDatabase::CreateXrefTable(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& tableName, bool workTable) {
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType serverType = connection->GetServerType();
  SQLServerType builderType = workTable ? SQL_SERVER_TYPE_INTERNAL_SQL : serverType;
  bool internalSQL = serverType == SQL_SERVER_TYPE_INTERNAL_SQL;
  bool mysqlServerTable =
      !workTable && (serverType == SQL_SERVER_TYPE_MYSQL || serverType == SQL_SERVER_TYPE_ODBC_MYSQL);

  QueryBuilder builder(ts, builderType);
  builder.SetCreateTable(ts, tableName, false);
  for (const auto& [name, type] : XrefTableColumns(ts, xrefGroupNum, internalSQL, mysqlServerTable))
    builder.AddColumn(ts, name, type);

  connection->DropTableIfExistsByName(ts, tableName);
  if (workTable) {
    fstring* text = builder.BuildCreateClause(ts);
    struct Released {
      fstring* text;
      ~Released() { text->Release(); }
    } released{text};
    SSQLQuery statement(ts, text->Terminated());
    delete statement.Execute(ts, false);
  } else {
    delete builder.Execute(ts, connection);
    connection->ClearTableNumRowsCache(ts, tableName);
  }
}

LocalFileTable* SQLDatabase::MakeXrefWorkTable(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& tableName) {
  SQLConnection* connection = GetSQLConnection(ts);
  bool internalSQL = connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL;
  std::vector<std::pair<sstring, sstring>> columns = XrefTableColumns(ts, xrefGroupNum, internalSQL, false);
  // The table the statement would make, made from its columns and kept open: the same
  // drops, the same header and files, without the statement's text or a second opening.
  // Both ways drop the old table themselves (the first under the table's write lock).
  connection->ClearTableNumRowsCache(ts, tableName);
  if (LocalFileTable* made = SSQLCreateDeclaredTable(ts, tableName, columns, true)) return made;
  CreateXrefTable(ts, xrefGroupNum, tableName, true);
  return NewLocalFileTableFromSstring(ts, nullptr, tableName, true, false, nullptr, false, 0);
}

int32_t SQLDatabase::GetMainTableColumnNum(ThreadStruct* ts, int64_t databaseFieldNum) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  uint64_t incarnation = profile != nullptr ? profile->incarnation : 0;
  // Kept per profile: a thread that works on two profiles in turn must not read one
  // profile's columns with the other's map.
  if (ts->dbFieldNumToMainTableColNum.empty() || ts->dbFieldNumToMainTableColNumProfile != profile ||
      ts->dbFieldNumToMainTableColNumProfileIncarnation != incarnation) {
    std::vector<int32_t> map(static_cast<size_t>(fields->GetNumberOfFields() + 3), -1);
    // Columns 0 and 1 are loadorder and db_filters_computed.
    int32_t column = 2;
    for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
      if (!field->IsMainTableField(ts)) continue;
      if (TakesTwoMainTableColumns(ts, field, i)) column++;
      map[static_cast<size_t>(i)] = column++;
    }
    ts->dbFieldNumToMainTableColNum.swap(map);
    ts->dbFieldNumToMainTableColNumProfile = profile;
    ts->dbFieldNumToMainTableColNumProfileIncarnation = incarnation;
  }
  int32_t column = -1;
  if (databaseFieldNum >= 0 && databaseFieldNum < static_cast<int64_t>(ts->dbFieldNumToMainTableColNum.size()))
    column = ts->dbFieldNumToMainTableColNum[static_cast<size_t>(databaseFieldNum)];
  if (column == -1) {
    sstring name;
    if (databaseFieldNum >= 0 && databaseFieldNum < fields->GetNumberOfFields())
      name = fields->GetFieldInfo(ts, databaseFieldNum)->GetName(ts);
    RAISE_ESCAPED_MESSAGE(ts, sstring("Internal: Attempt to find main table column number from database field ") +
                                  DecimalText(databaseFieldNum) + " [" + name +
                                  "], but there is no such column in main_table");
  }
  return column;
}

sstring SQLDatabase::GetXrefGroupTableName(ThreadStruct* ts, int64_t xrefGroupNum, const int64_t* levels,
                                           const sstring& suffix) {
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  sstring name = sstring("x") + DecimalText(xrefGroupNum) + "l";
  for (int64_t k = 0; k < group->numberOfFields; k++) {
    int64_t databaseFieldNum = group->fieldNumbers[k];
    if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) return sstring("INVALID");
    if (fields->GetFieldInfo(ts, databaseFieldNum)->GetAggregationOperator(ts) == AGGREGATION_NONE)
      name += DecimalText(levels[databaseFieldNum]) + "_";
  }
  // The last "_", or the "l" of a group without key fields.
  name = name.Substring(0, name.length - 1);
  return sql_table_name(ts, name + suffix);
}

sstring SQLDatabase::GetBottomLevelXrefTableName(ThreadStruct* ts, int64_t xrefGroupNum) {
  std::vector<int64_t> levels(static_cast<size_t>(get_number_of_database_fields(ts) + 1), 0);
  return GetXrefGroupTableName(ts, xrefGroupNum, levels.data(), tableNameSuffix);
}
