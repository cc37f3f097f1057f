#include "report/report_overview.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "log/log_fields_info.h"
#include "report/report_clauses.h"
#include "report/report_expressions.h"
#include "report/report_table_element.h"
#include "report/report_table_choice.h"
#include "report/report_work_tables.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

constexpr int64_t kNullInteger = INT64_MAX;

// The filter tree of the request, freed when the query ends (also on an error).
struct FilterTree {
  ThreadStruct* ts;
  ConfigNode* tree;
  explicit FilterTree(ThreadStruct* t) : ts(t), tree(get_report_filter_tree(t)) {}
  ~FilterTree() {
    if (tree != nullptr) delete_ConfigNode(ts, tree);
  }
  FilterTree(const FilterTree&) = delete;
  FilterTree& operator=(const FilterTree&) = delete;
};

// The report table, closed (its rows stay stored) when the element ends.
struct ReportTable {
  ThreadStruct* ts;
  LocalFileTable* table = nullptr;
  ~ReportTable() {
    if (table == nullptr) return;
    try {
      release_table(ts, table);
    } catch (const sstring&) {
      // An error already on its way is the one to report.
    }
  }
  void Close() {
    LocalFileTable* t = table;
    table = nullptr;
    release_table(ts, t);
  }
};

ConfigNode* ColumnKeyReportOverview(ThreadStruct* ts, ConfigNode* column, const char* key, bool required) {
  return column->GetSubnode(ts, key, false, required, false, false);
}

[[noreturn]] void RaiseUnknownColumnField(ThreadStruct* ts, const sstring& name) {
  RAISE_MESSAGE(ts, (sstring("Unknown database field '") + EscapeForMessage(name) + "' in report element column").text);
}

[[noreturn]] void RaiseNotHandledInOverview(ThreadStruct* ts, int32_t code) {
  RAISE_MESSAGE(ts, (sstring("Aggregation type ") + DecimalText(code) + " not handled in overview").text);
}

// The direct subnode of a name, created when missing, given a number type (whose setter
// then writes the value word).
ConfigNode* TypedSubnode(ThreadStruct* ts, ConfigNode* parent, const sstring& name, uint32_t type) {
  ConfigNode* node = parent->FindDirectSubnode(ts, name.text, static_cast<size_t>(name.length));
  if (node == nullptr) node = new_ConfigNode_child(ts, parent, name.text, true, true);
  node->nodeType = type;
  return node;
}

// The field read from the log's date/time: its main-table item column holds the day,
// and the column just before it the row's own time.
bool IsDateTimeDatabaseField(ThreadStruct* ts, int64_t databaseFieldNum) {
  int64_t logField = GetLogFieldIndexOfDatabaseField(ts, databaseFieldNum);
  return logField >= 0 && IsDateTimeLogField(ts, logField);
}

sstring VolatileReportTableName(ThreadStruct* ts) {
  return sstring(ts->gs->volatileRoot->GetSubnode(ts, "report_table_name", false, true, false, false)
                     ->GetStringValue(ts));
}

// A new, empty report table over the header, under the volatile report_table_name; an
// older table of that name (with its own columns and rows) goes first.
LocalFileTable* NewReportTable(ThreadStruct* ts, ConfigNode* header) {
  sstring name = VolatileReportTableName(ts);
  Table::DropTable(ts, name, false);
  return NewLocalFileTableFromSstring(ts, header, name, false, false, nullptr, false, 0);
}

// The header of a report element: query_info.header (raises the internal error when
// there is none), cloned under the result node, followed by an empty "data" node.
ConfigNode* ElementHeader(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  ConfigNode* header =
      queryInfo != nullptr ? queryInfo->GetSubnode(ts, "header", false, false, false, false) : nullptr;
  if (header == nullptr) RAISE_MESSAGE(ts, "Internal: currentTableHeader is NULL in GetHeaderForCurrentReportElement()");
  ConfigNode* clone = header->Clone(ts);
  result->AddSubnode(ts, clone);
  return clone;
}

void AddDataNode(ThreadStruct* ts, ConfigNode* result) { new_ConfigNode_child(ts, result, "data", true, true); }

// " where (w)", or nothing for the condition that says nothing.
sstring ParenthesizedWhere(const sstring& condition) {
  if (condition.length == 0 || condition == "1=1") return sstring();
  return sstring(" where (") + condition + ")";
}

}  // namespace

// ---- Checks and texts ----

sstring log_detail_sort_column(ThreadStruct* ts, ConfigNode* header, const char* sortBy, SQLServerType type) {
  if (strcmp(sortBy, "date_time_timestamp") == 0) return sstring("date_time");
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t columns = header != nullptr ? header->NumNodes(ts) : 0;
  for (int64_t j = 0; j < columns; j++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, j);
    ConfigNode* databaseField = ColumnKeyReportOverview(ts, column, "database_field_name", false);
    ConfigNode* fieldName = ColumnKeyReportOverview(ts, column, "field_name", false);
    if (databaseField == nullptr || fieldName == nullptr || databaseField->GetStringValue(ts)[0] == 0) continue;
    if (strcmp(fieldName->GetStringValue(ts), sortBy) != 0) continue;
    int64_t f = get_database_field_num(ts, sortBy);
    if (f < 0) continue;
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, f);
    int32_t code = field->GetAggregationOperator(ts);
    // The row's own time sorts chronologically; its day item would not.
    if (IsDateTimeDatabaseField(ts, f) || code == AGGREGATION_DATE_TIME_MAXIMUM ||
        code == AGGREGATION_DATE_TIME_MINIMUM)
      return sstring("date_time");
    const sstring& source = field->GetSourceFieldName(ts);
    return QuoteSQLIdentifier(ts, source.length > 0 ? source.text : field->GetName(ts).text, type);
  }
  SetErrorParameter(ts, 1, EscapeForMessage(sstring(sortBy)));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_DETAIL_SORT_COLUMN");
}

void check_report_element_columns(ThreadStruct* ts, ConfigNode* header) {
  for (int64_t j = 0; j < header->NumNodes(ts); j++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, j);
    if (ConfigNode* level = ColumnKeyReportOverview(ts, column, "subitems_level", false)) {
      if (level->GetIntValue(ts) < -2) {
        SetErrorParameter(ts, 1, EscapeForMessage(sstring(column->GetName())));
        SetErrorParameter(ts, 2, sstring(DecimalText(level->GetIntValue(ts))));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_REPORT_COLUMN_SUBITEMS_LEVEL");
      }
    }
    if (ColumnKeyReportOverview(ts, column, "database_field_name", true)->GetStringValue(ts)[0] == 0) continue;
    sstring fieldName(ColumnKeyReportOverview(ts, column, "field_name", true)->GetStringValue(ts));
    if (get_database_field_num(ts, fieldName.text) < 0) RaiseUnknownColumnField(ts, fieldName);
  }
}

sstring log_detail_statement(SQLServerType type, const sstring& selectList, const sstring& fromText,
                             const sstring& whereText, const sstring& sortText, bool paged, int64_t first,
                             int64_t last) {
  sstring plain = sstring("select ") + selectList + fromText + whereText + sortText;
  if (!paged) return plain;
  switch (type) {
    case SQL_SERVER_TYPE_ODBC_MSSQL: {
      // The row numbers follow the sort (else the load order); the outer query keeps them
      // in that order.
      sstring order = sortText.length > 0 ? sstring(sortText.text + 1) : sstring("order by loadorder");
      sstring statement = sstring("select * from ( select ") + selectList + ", row_number() over (" + order +
                          ") as row" + fromText + whereText + " ) a where row >= " + DecimalText(first + 1) +
                          " and row <= " + DecimalText(last + 1);
      if (sortText.length > 0) statement += " order by row";
      return statement;
    }
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      // Oracle numbers a row only once it has passed the condition, so "rownum between s
      // and e" finds nothing past the first page: the numbers are taken in a nested query
      // over the rows in a fixed order (the sort, else the load order) and the page is
      // cut outside it.
      return sstring("select * from (select q.*, rownum rn from (select ") + selectList + fromText + whereText +
             (sortText.length > 0 ? sortText : sstring(" ORDER BY x.loadorder")) + ") q where rownum <= " +
             DecimalText(last + 1) + ") where rn >= " + DecimalText(first + 1);
    default:
      return plain + " LIMIT " + DecimalText(first) + "," + DecimalText(last - first + 1);
  }
}

// ---- The queries ----

void SQLDatabase::ReportComputeOverview(ThreadStruct* ts, ConfigNode* output, bool) {
  SQLConnection* connection = GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  FilterTree filter(ts);
  ReportQueryInfo query(ts);
  query.xrefGroup = choose_xref_group(this, ts, nullptr, filter.tree, &query);
  if (filter_is_within_only(ts, filter.tree)) query.flags |= ReportQueryInfo::withinOnlyFilter;
  query.flags |= ReportQueryInfo::allFieldsQuery;
  sstring select = build_report_select_list(this, ts, filter.tree, nullptr, &query);
  sstring where = ParenthesizedWhere(build_report_where_clause(this, ts, nullptr, filter.tree, &query));
  sstring from = build_report_from_clause(this, ts, filter.tree, nullptr, &query);
  std::unique_ptr<SQLQueryResult> result(
      connection->RunQuery(ts, sstring("select ") + select + " from " + from + where, __FILE__, __LINE__));
  if (result == nullptr) RAISE_MESSAGE(ts, "Overview query returned NULL; out of memory?");
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  bool anyRow = false;
  while (SQLQueryResultRow* row = result->FetchRow(ts)) {
    anyRow = true;
    int64_t c = 0;
    for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
      const sstring& name = field->GetName(ts);
      switch (int32_t code = field->GetAggregationOperator(ts)) {
        case AGGREGATION_INT_SUM:
        case AGGREGATION_INT_MAXIMUM:
        case AGGREGATION_INT_MINIMUM:
        case AGGREGATION_UNIQUE:
        case AGGREGATION_COUNT:
        case AGGREGATION_INT64_SUM: {
          int64_t value = row->GetColumnAsInteger(c++);
          TypedSubnode(ts, output, name, CONFIG_NODE_UINT64)->SetUInt64Value(ts, value == kNullInteger ? 0 : value);
          break;
        }
        case AGGREGATION_FLOAT_SUM:
        case AGGREGATION_FLOAT_MAXIMUM:
        case AGGREGATION_FLOAT_MINIMUM:
          TypedSubnode(ts, output, name, CONFIG_NODE_FLOAT)->SetFloatValue(ts, row->GetColumnAsDouble(c++));
          break;
        case AGGREGATION_DATE_TIME_MAXIMUM:
        case AGGREGATION_DATE_TIME_MINIMUM:
          TypedSubnode(ts, output, name, CONFIG_NODE_INT)->SetIntValue(ts, row->GetColumnAsDateTime(c++));
          break;
        case AGGREGATION_NONE: break;
        default: RaiseNotHandledInOverview(ts, code);
      }
    }
  }
  result.reset();
  if (anyRow) return;
  // No row at all: each aggregated field gets the marker of "no value".
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    const sstring& name = field->GetName(ts);
    switch (int32_t code = field->GetAggregationOperator(ts)) {
      case AGGREGATION_INT_SUM:
      case AGGREGATION_INT_MAXIMUM:
      case AGGREGATION_INT_MINIMUM:
      case AGGREGATION_UNIQUE:
      case AGGREGATION_COUNT:
      case AGGREGATION_INT64_SUM:
      case AGGREGATION_DATE_TIME_MAXIMUM:
      case AGGREGATION_DATE_TIME_MINIMUM:
        TypedSubnode(ts, output, name, CONFIG_NODE_INT)->SetIntValue(ts, kNullInteger);
        break;
      case AGGREGATION_FLOAT_SUM:
      case AGGREGATION_FLOAT_MAXIMUM:
      case AGGREGATION_FLOAT_MINIMUM:
        TypedSubnode(ts, output, name, CONFIG_NODE_FLOAT)->SetFloatValue(ts, 1.7976931348623157e308);
        break;
      case AGGREGATION_NONE: break;
      default: RaiseNotHandledInOverview(ts, code);
    }
  }
}

void SQLDatabase::ReportQueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  SQLConnection* connection = GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  ConfigNode* header = ElementHeader(ts, result, queryInfo);
  check_report_element_columns(ts, header);
  // A report table that query_db_for_report named is loaded by its template under that
  // name, which is the name it is stored under: it is made once the query tells how many
  // rows it gives (the totals are one), in memory when they fit. Any other is stored on
  // disk, made before the query, for whatever reads it.
  const sstring name = VolatileReportTableName(ts);
  const bool loadedByName = IsNotedReportWorkTable(ts, name);
  ReportTable table{ts};
  if (!loadedByName) table.table = NewReportTable(ts, header);
  AddDataNode(ts, result);
  FilterTree filter(ts);
  ReportQueryInfo query(ts);
  query.xrefGroup = choose_xref_group(this, ts, header, filter.tree, &query);
  if (filter_is_within_only(ts, filter.tree)) query.flags |= ReportQueryInfo::withinOnlyFilter;
  sstring select = build_report_select_list(this, ts, filter.tree, header, &query);
  sstring where = ParenthesizedWhere(build_report_where_clause(this, ts, header, filter.tree, &query));
  sstring from = build_report_from_clause(this, ts, filter.tree, header, &query);
  std::unique_ptr<SQLQueryResult> rows(
      connection->RunQuery(ts, sstring("select ") + select + " from " + from + where, __FILE__, __LINE__));
  if (loadedByName) table.table = OpenReportTable(ts, header, name, name, rows != nullptr ? rows->GetRowsBound() : 0);
  populate_report_table(this, ts, rows.get(), header, table.table, &query);
  rows.reset();
  FinishReportTable(ts, table.table);
}

void SQLDatabase::ReportQueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  SQLConnection* connection = GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  SQLServerType type = connection->GetServerType();
  ConfigNode* header = ElementHeader(ts, result, queryInfo);
  check_report_element_columns(ts, header);
  // The request's paging and sort are read before anything is built, so that a bad one
  // leaves no table behind.
  sstring sortText;
  ConfigNode* sortBy = queryInfo->GetSubnode(ts, "sort_by", false, false, false, false);
  if (sortBy != nullptr && sortBy->GetStringValue(ts)[0] != 0) {
    sstring column = log_detail_sort_column(ts, header, sortBy->GetStringValue(ts), type);
    bool descending =
        strcmp(queryInfo->GetSubnode(ts, "sort_direction", false, true, false, false)->GetStringValue(ts),
               "descending") == 0;
    sortText = sstring(" ORDER BY ") + column + (descending ? " DESC" : "");
  }
  int64_t first = queryInfo->GetSubnode(ts, "starting_row", false, true, false, false)->GetIntValue(ts);
  int64_t last = queryInfo->GetSubnode(ts, "ending_row", false, true, false, false)->GetIntValue(ts);
  // "To the end" may come as the largest number; the texts below count one past it.
  last = std::min<int64_t>(last, INT64_MAX - 1);
  ConfigNode* all = queryInfo->GetSubnode(ts, "return_all_log_detail_rows", false, false, false, false);
  bool paged = all == nullptr || !all->GetBoolValue(ts);
  if (paged && (first < 0 || last < first)) {
    SetErrorParameter(ts, 1, sstring(DecimalText(first)));
    SetErrorParameter(ts, 2, sstring(DecimalText(last)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_DETAIL_ROW_RANGE");
  }

  ReportTable table{ts};
  table.table = NewReportTable(ts, header);
  AddDataNode(ts, result);
  FilterTree filter(ts);
  ReportQueryInfo query(ts);
  query.flags = ReportQueryInfo::rawRowsQuery;
  query.startingRow = first;
  query.endingRow = last;
  sstring select = build_report_select_list(this, ts, filter.tree, header, &query);
  sstring condition = build_full_report_where_clause(this, ts, filter.tree, header, &query);
  sstring fromText = sstring(" from ") + build_report_from_clause(this, ts, filter.tree, header, &query);
  sstring whereText = condition.length > 0 ? trim_trivial_where_clause(sstring(" where ") + condition) : sstring();

  std::unique_ptr<SQLQueryResult> rows(connection->RunQuery(
      ts, log_detail_statement(type, select, fromText, whereText, sortText, paged, first, last), __FILE__, __LINE__));
  populate_report_table(this, ts, rows.get(), header, table.table, &query);
  rows.reset();

  // Counting a filtered selection would read it whole; only the unfiltered total is
  // counted.
  int64_t total = 1000;
  const char* accuracy = "unknown";
  if (whereText.length == 0) {
    std::unique_ptr<SQLQueryResult> count(
        connection->RunQuery(ts, sstring("select count(*)") + fromText, __FILE__, __LINE__));
    SQLQueryResultRow* row = count != nullptr ? count->FetchRow(ts) : nullptr;
    total = row != nullptr ? row->GetColumnAsInt64(0) : 0;
    accuracy = "exact";
  }
  ConfigNode* totalNode = TypedSubnode(ts, result, "number_of_total_sql_rows", CONFIG_NODE_INT);
  totalNode->SetIntValue(ts, total);
  result->SetSubnodeString(ts, "number_of_total_sql_rows_accuracy", accuracy);
  table.Close();
}

void SQLDatabase::ReportQueryDetailRows(ThreadStruct* ts) {
  SQLConnection* connection = GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  FilterTree filter(ts);
  DownloadItemnumTables(ts);
  ReportQueryInfo query(ts);
  query.flags = ReportQueryInfo::rawRowsQuery;
  sstring where = build_full_report_where_clause(this, ts, filter.tree, nullptr, &query);
  sstring from = build_report_from_clause(this, ts, filter.tree, nullptr, &query);
  sstring statement = sstring("select * from ") + from;
  if (where.length > 0) statement += sstring(" where ") + where;

  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  struct Printed {
    int64_t field;
    int32_t column;
    int32_t type;
    bool dateTime;
  };
  std::vector<Printed> printed;
  std::string heading;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsMainTableField(ts)) continue;
    bool dateTime = IsDateTimeDatabaseField(ts, i);
    printed.push_back({i, GetMainTableColumnNum(ts, i), field->GetType(ts), dateTime});
    heading += field->GetName(ts).text;
    if (dateTime) heading += "\tbottomleveldate";
    heading += "\t";
  }
  heading += "\n";

  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, statement, __FILE__, __LINE__));
  std::ostream* out = ts->gs->standardOutput != nullptr ? ts->gs->standardOutput : &std::cout;
  *out << heading;
  while (SQLQueryResultRow* row = result != nullptr ? result->FetchRow(ts) : nullptr) {
    std::ostringstream line;
    for (const Printed& p : printed) {
      switch (p.type) {
        case DATABASE_FIELD_TYPE_INT: line << row->GetColumnAsInteger(p.column); break;
        case DATABASE_FIELD_TYPE_FLOAT: line << row->GetColumnAsFloat(p.column); break;
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
          // The column holds the text itself, not an item number.
          line << row->GetColumnAsVarchar(p.column);
          break;
        default: {
          if (p.dateTime) line << EpochToDateTime(ts, row->GetColumnAsDateTime(p.column - 1)) << "\t";
          const char* item = GetItemFromNum(ts, p.field, row->GetColumnAsInteger(p.column));
          line << (item != nullptr ? item : "");
        }
      }
      line << "\t";
    }
    line << "\n";
    *out << line.str();
    ts->ResetTempStrings();
  }
  out->flush();
}
