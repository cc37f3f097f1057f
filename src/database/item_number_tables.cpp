// The item-number tables: one SQL table per normalized field that copies the field's
// item dictionary (the source of item numbers), so that report queries can join item
// texts inside the server. On internal_sql the dictionaries serve directly and there
// are no such tables.
#include <cstring>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/md5.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "control/progress_meter.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "database/write_database.h"
#include "tables/itemnums.h"

namespace {

bool IsNumericalType(int32_t type) {
  return type == DATABASE_FIELD_TYPE_INT || type == DATABASE_FIELD_TYPE_FLOAT ||
         type == DATABASE_FIELD_TYPE_INT_ALTERNATE;
}

// The text column's type on the back end.
sstring TextColumnType(SQLServerType type, int64_t length) {
  sstring n = DecimalText(length);
  switch (type) {
    case SQL_SERVER_TYPE_ODBC_MSSQL: return sstring("nvarchar(") + n + ")";
    case SQL_SERVER_TYPE_ODBC_ORACLE: return sstring("varchar2(") + n + ")";
    default:
      // Texts compare byte for byte, as the dictionary does: case variants and trailing
      // blanks are other items.
      return MySQLTextColumnType(length);
  }
}

// items.<field>.maximum_itemnum_uploaded of the database information, made as 0 when
// missing.
ConfigNode* UploadMarkNode(ThreadStruct* ts, ConfigNode* info, const sstring& fieldName) {
  ConfigNode* items = info->FindDirectSubnode(ts, "items", 5);
  if (items == nullptr) items = new_ConfigNode_child(ts, info, "items", true, true);
  ConfigNode* group = items->FindDirectSubnode(ts, fieldName.text, static_cast<size_t>(fieldName.length));
  if (group == nullptr) group = new_ConfigNode_child(ts, items, fieldName.text, true, true);
  ConfigNode* mark = group->FindDirectSubnode(ts, "maximum_itemnum_uploaded", 24);
  if (mark == nullptr) {
    mark = new_ConfigNode_child(ts, group, "maximum_itemnum_uploaded", true, true);
    mark->SetInt64Value(ts, 0);
  }
  return mark;
}

}  // namespace

sstring SQLDatabase::GetIndexNamePrefix(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  sstring name = profile != nullptr ? sstring(profile->GetName()) : sstring();
  sstring digest = MD5Hex(name);
  digest.ToLower();
  return sstring("i") + sstring(std::string(digest.text, 4).c_str());
}

void SQLDatabase::CreateItemnumTable(ThreadStruct* ts) {
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  if (type == SQL_SERVER_TYPE_INTERNAL_SQL) return;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    if (IsNumericalType(field->GetType(ts))) continue;
    sstring table = ItemnumTableName(ts, n);
    QueryBuilder builder(ts, type);
    builder.SetCreateTable(ts, table, false);
    builder.AddColumn(ts, "itemnum", field->GetSingleValueSQLType(ts).text);
    builder.AddColumn(ts, field->GetSQLColumnName(ts), TextColumnType(type, field->GetSQLFieldLength(ts)));
    builder.AddIndexColumn(ts, "itemnum", sql_table_name(ts, sstring("i") + DecimalText(n) + "x").text);
    connection->DropTableIfExistsByName(ts, table);
    delete builder.Execute(ts, connection);
  }
}

void SQLDatabase::UploadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum) {
  SQLConnection* connection = GetSQLConnection(ts);
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) return;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  if (!field->IsNormalized(ts)) return;
  sstring fieldName = field->GetName(ts);
  ConfigNode* info = databaseInfoHolder->GetDatabaseInfoNode(ts);
  int64_t uploaded = UploadMarkNode(ts, info, fieldName)->GetInt64Value(ts);
  sstring table = ItemnumTableName(ts, databaseFieldNum);
  sstring prefix = GetIndexNamePrefix(ts);
  sstring numberIndex = sql_table_name(ts, prefix + "_ii" + DecimalText(databaseFieldNum) + "i");
  sstring textIndex = sql_table_name(ts, prefix + "_ii" + DecimalText(databaseFieldNum) + "n");
  sstring textColumn = field->GetSQLColumnName(ts);
  int64_t length = field->GetSQLFieldLength(ts);

  int64_t highest = GetNumItems(ts, databaseFieldNum);
  // Rows above the mark are left by an upload that was cut short (or by a run whose
  // information never reached the disk): they go before the items are sent again.
  if (uploaded > 0 && connection->TableExistsByName(ts, table)) {
    delete connection->RunQuery(ts, sstring("delete from ") + table + " where itemnum > " + DecimalText(uploaded),
                                __FILE__, __LINE__);
    connection->ClearTableNumRowsCache(ts, table);
  }
  {
    std::unique_ptr<SQLTableLoader> loader(
        new SQLTableLoader(ts, connection, table.text, uploaded == 0, false, false));
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "itemnum", 64, false);
    loader->AddColumn(ts, SQL_LOADER_COLUMN_STRING, textColumn.text, static_cast<int32_t>(length), false);
    Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
    for (int64_t n = uploaded + 1; n <= highest; n++) {
      const char* text = dictionary->GetItemFromNum(ts, n);
      // A number without an item (after a purge or an import) has nothing to copy.
      if (text == nullptr) continue;
      loader->SetIntCell(ts, "itemnum", n);
      loader->SetStringCell(ts, textColumn.text, text);
    }
    loader->Finish(ts);
  }
  // Only a finished upload moves the mark: a failed one is sent again next time.
  UploadMarkNode(ts, databaseInfoHolder->GetDatabaseInfoNode(ts), fieldName)->SetInt64Value(ts, highest);
  databaseInfoHolder->Save(ts);
  if (uploaded == 0 && field->IsIndexed(ts)) {
    connection->DropIndexIfExists(ts, numberIndex, table);
    delete connection->RunQuery(ts, sstring("create index ") + numberIndex + " on " + table + " (itemnum)", __FILE__,
                                __LINE__);
    connection->DropIndexIfExists(ts, textIndex, table);
    delete connection->RunQuery(ts, sstring("create index ") + textIndex + " on " + table + " (" + textColumn + ")",
                                __FILE__, __LINE__);
  }
}

void SQLDatabase::ReuploadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum) {
  if (GetSQLConnection(ts)->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) return;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  sstring fieldName = fields->GetFieldInfo(ts, databaseFieldNum)->GetName(ts);
  UploadMarkNode(ts, databaseInfoHolder->GetDatabaseInfoNode(ts), fieldName)->SetInt64Value(ts, 0);
  databaseInfoHolder->Save(ts);
  UploadItemnumTable(ts, databaseFieldNum);
}

void SQLDatabase::UpdateNormalizationTables(ThreadStruct* ts, bool keepOpen) {
  // Comes after every load (an import's too): the load's items are written out.
  DeferItemWrites(ts, false);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t count = fields->GetNumberOfFields();
  ProgressMeter::StartStep(ts, "updating_normalization_tables", static_cast<double>(count));
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  for (int64_t i = 0; i < count; i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    // Between two fields' tables: a cancel of a build ends it here.
    if (ts->rebuildingAllRows) ProgressMeter::StopIfCancelled(ts);
    if (ts->progressMeter != nullptr) {
      ts->progressMeter->SetPosition(static_cast<double>(i));
      ConfigNode* label = profile != nullptr ? profile->GetSubnode(ts, sstring("database.fields.") + field->GetName(ts) +
                                                                             ".label",
                                                                   false, false, false, true)
                                             : nullptr;
      SetErrorParameter(ts, 1, label != nullptr ? sstring(label->GetStringValue(ts)) : field->GetName(ts));
    }
    if (field->IsNormalized(ts) && field->IsMainTableField(ts)) {
      UploadItemnumTable(ts, i);
      if (!keepOpen) CloseItemnums(ts, i);
    }
  }
}

void SQLDatabase::DownloadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum) {
  SQLConnection* connection = GetSQLConnection(ts);
  sstring table = ItemnumTableName(ts, databaseFieldNum);
  Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
  dictionary->SetReadOnly(ts, false);
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) return;
  if (!connection->TableExistsByName(ts, table)) return;
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, sstring("select * from ") + table, __FILE__, __LINE__));
  if (result == nullptr) return;
  while (SQLQueryResultRow* row = result->FetchRow(ts)) {
    int64_t n = row->GetColumnAsInteger(0);
    // The dictionary is the source: an item it holds keeps its own (never a cut) text.
    if (n <= 0 || dictionary->GetItemFromNum(ts, n) != nullptr) continue;
    dictionary->AddItemWithNum(ts, n, row->GetColumnAsVarchar(1));
  }
}

int64_t SQLDatabase::DownloadItemnumTables(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t count = fields->GetNumberOfFields();
  for (int64_t i = 0; i < count; i++) {
    // An unnormalized field keeps its texts in the main table and has no dictionary.
    int32_t type = fields->GetFieldInfo(ts, i)->GetType(ts);
    if (!IsNumericalType(type) && type != DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) DownloadItemnumTable(ts, i);
  }
  return count;
}

int64_t SQLDatabase::LookUpItemNumber(ThreadStruct* ts, int64_t databaseFieldNum, const char* text,
                                      bool reportMissing) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  if (field->IsNormalized(ts)) {
    SQLConnection* connection = GetSQLConnection(ts);
    if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) {
      // A lookup never adds: reports and filters only read the database.
      int64_t found = GetItemnums(ts, databaseFieldNum)->FindNumFromItem(ts, text);
      if (found == -1 && reportMissing)
        RAISE_ESCAPED_MESSAGE(ts, sstring("Internal Error: Reference to non-existent item '") + text + "' in " +
                                      field->GetName(ts) + " field");
      return found;
    }
    if (text[0] == '\0') return 1;
    // The table holds each text as the dictionary cut it to the field's length: a longer
    // text is asked for as it was stored.
    const std::string held(text, static_cast<size_t>(ItemTextCutLength(text, field->GetSQLFieldLength(ts))));
    sstring statement = sstring("select itemnum from ") + ItemnumTableName(ts, databaseFieldNum) + " where " +
                        field->GetSQLColumnName(ts) + " = '" +
                        EscapeSQLStringLiteral(held.c_str(), connection->GetServerType()) + "'";
    std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(ts, statement.text, __FILE__, __LINE__));
    if (result == nullptr) RAISE_INTERNAL_MISC(ts);
    int64_t found = -1;
    if (SQLQueryResultRow* row = result->FetchRow(ts)) {
      found = row->GetColumnAsInteger(0);
      while (result->FetchRow(ts) != nullptr) {
      }
    }
    if (found == -1 && reportMissing)
      RAISE_ESCAPED_MESSAGE(ts, sstring("Internal Error: Reference to non-existent item '") + text + "' in " +
                                    field->GetName(ts) + " field");
    return found;
  }
  if (databaseFieldNum == fields->day_of_week_dbfieldnum) {
    if ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) return WeekdayNameToIndex(ts, text);
    return static_cast<int64_t>(static_cast<int32_t>(strtol(text, nullptr, 10)));
  }
  if (databaseFieldNum == fields->hour_of_day_dbfieldnum) return TextToInt(ts, text);
  return static_cast<int64_t>(static_cast<int32_t>(strtol(text, nullptr, 10)));
}

int64_t SQLDatabase::GetSQLItemNumber(ThreadStruct* ts, const char* text, int64_t databaseFieldNum) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  int32_t type = fields->GetFieldInfo(ts, databaseFieldNum)->GetType(ts);
  if (IsNumericalType(type)) RAISE_MESSAGE(ts, "Internal: SQLDatabase::GetSQLItemNumber() called with numerical field");
  Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
  if (type == DATABASE_FIELD_TYPE_UNIQUE) return dictionary->GetNumFromItem(ts, text, true);
  // Stored as the deepest level the field's limits allow.
  const char* stored = GetSuperItems(ts, databaseFieldNum, text)->GetCurrent();
  return dictionary->GetNumFromItem(ts, stored != nullptr ? stored : "", true);
}
