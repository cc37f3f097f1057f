/*
 * Turns a report's header and filter tree into the text of a statement's select list, FROM and
 * WHERE clauses. The builders settle which table is read, the main table (group -1) or a
 * cross-reference table, and that choice decides whether a figure is computed from source values
 * or added up from stored totals. The query object carries the state between the calls: the chosen
 * group, the fields referred to, the joins and the extra conditions. Drill-down columns are
 * selected from tables whose joins are recorded only while the column conditions are built, which
 * is why the FROM clause comes last.
 */
#include "report/report_clauses.h"

#include <set>
#include <string>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "log/log_fields_info.h"
#include "report/report_columns.h"
#include "report/report_expressions.h"
#include "report/report_table_choice.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"

namespace {

// With required false the caller tests the result for null; with required true the callers use the
// result without a test.
ConfigNode* ColumnKey(ThreadStruct* ts, ConfigNode* column, const char* key, bool required) {
  return column->GetSubnode(ts, key, false, required, false, false);
}

// The table choice of every clause, kept in the query for the column tests that depend
// on it.
int64_t ChooseTable(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filterTree,
                    ReportQueryInfo* query) {
  // A result of -1 stands for the main table. The choice has to be stored before
  // column_needs_rows_table is called, since that function reads query->xrefGroup to decide
  // whether a column needs a drill-down table.
  int64_t group = choose_xref_group(database, ts, header, filterTree, query);
  query->xrefGroup = group;
  return group;
}

// The field a column's field_name names.
int64_t ColumnFieldNumber(ThreadStruct* ts, const sstring& name) {
  int64_t field = get_database_field_num(ts, name.text);
  // Raised here because the callers pass the number straight on to GetFieldInfo.
  if (field == -1) {
    RAISE_MESSAGE(ts, (sstring("Unknown database field '") + EscapeForMessage(name) + "' in report element column").text);
  }
  return field;
}

// A field's column in the main and cross-reference tables, quoted for the database's back
// end: "bottomleveldate" (the day item) for the field read from the log's date/time.
sstring FieldColumn(ThreadStruct* ts, int64_t databaseFieldNum, SQLServerType serverType) {
  // The index is negative for a field that has no log field, so it is tested before
  // IsDateTimeLogField gets it.
  int64_t logField = GetLogFieldIndexOfDatabaseField(ts, databaseFieldNum);
  if (logField >= 0 && IsDateTimeLogField(ts, logField)) return "bottomleveldate";
  return QuoteSQLIdentifier(ts, get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum)->GetName(ts).text,
                            serverType);
}

// A range test that relies on the order of the constants: each code from int_sum to the date/time
// minimum must be one that SQLAggregationOperator can turn into a function. Unique counts, plain
// counts and 64-bit sums are tested for separately.
bool IsAggregatedValue(int32_t code) { return code >= AGGREGATION_INT_SUM && code <= AGGREGATION_DATE_TIME_MINIMUM; }

// A count or a 64-bit sum: an integer total like int_sum.
bool IsCountOrWideSum(int32_t code) { return code == AGGREGATION_COUNT || code == AGGREGATION_INT64_SUM; }

// The aggregate of a count or 64-bit sum field: the main table counts (or sums) its rows'
// values; a cross-reference table holds per-row totals already, which add up.
sstring CountOrWideSumAggregate(int32_t code, int64_t group, const sstring& read) {
  // Five main-table rows with a value count as 5. A cross-reference table may hold the same data
  // as two rows with the totals 2 and 3: count would give 2 there, while sum gives 5.
  const char* function = code == AGGREGATION_COUNT && group == -1 ? "count" : "sum";
  return sstring(function) + "(x." + read + ")";
}

// The main-table column an aggregate reads: the field's source field, or the field itself;
// the time of the row for the date/time extremes.
sstring SourceColumn(ThreadStruct* ts, DatabaseFieldInfo* field, SQLServerType serverType) {
  // A field without a source field name is its own source. Callers use this for reads of the main
  // table; a cross-reference table is read by the field's own column, which holds the totals.
  int32_t code = field->GetAggregationOperator(ts);
  if (code == AGGREGATION_DATE_TIME_MAXIMUM || code == AGGREGATION_DATE_TIME_MINIMUM) return "date_time";
  const sstring& source = field->GetSourceFieldName(ts);
  return QuoteSQLIdentifier(ts, source.length > 0 ? source.text : field->GetName(ts).text, serverType);
}

// The result column of a header column: the row's own time for a date/time column at
// level -2, its day item for any other level, else the field's SQL column name.
sstring HeaderColumnName(ThreadStruct* ts, ConfigNode* column, const sstring& fieldName, DatabaseFieldInfo* field,
                         SQLServerType serverType) {
  // The date/time field is recognised by its name here, whereas FieldColumn goes by the log field.
  // Only this field is asked for its subitems_level.
  if (fieldName == "date_time")
    return ColumnKey(ts, column, "subitems_level", true)->GetIntValue(ts) == -2 ? "date_time" : "bottomleveldate";
  return QuoteSQLIdentifier(ts, field->GetName(ts).text, serverType);
}

// The caller's file and line are passed on, so the error points to the place that met the code and
// not to this helper.
[[noreturn]] void RaiseNotHandled(ThreadStruct* ts, int32_t code, const char* where, const char* file, int line) {
  RaiseMessage(ts, (sstring("Aggregation type ") + DecimalText(code) + " not handled in " + where).text, file, line);
}

// An empty list gets no separator, so callers can skip fields without leaving a stray comma.
void Append(sstring& list, const sstring& item) {
  if (list.length > 0) list += ", ";
  list += item;
}

// Goes through the database's fields by number instead of a header's columns. Fields without
// aggregation are left out, so the list holds figures only.
sstring AllFieldsSelectList(Database* database, ThreadStruct* ts, int64_t group, SQLServerType serverType) {
  sstring list;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t count = fields->GetNumberOfFields();
  for (int64_t f = 0; f < count; f++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, f);
    int32_t code = field->GetAggregationOperator(ts);
    if (code == AGGREGATION_NONE) continue;
    sstring col = FieldColumn(ts, f, serverType);
    // A unique field "visitors" with the source field "host" gives count(distinct x.host) as
    // visitors on the main table, quoted as the back end needs. In a cross-reference table the
    // column read and the result have the same name.
    sstring read = group == -1 ? SourceColumn(ts, field, serverType) : col;
    if (IsAggregatedValue(code)) {
      Append(list, SQLAggregationOperator(database, ts, f) + "(x." + read + ") as " + col);
    } else if (code == AGGREGATION_UNIQUE) {
      Append(list, sstring("count(distinct x.") + read + ") as " + col);
    } else if (IsCountOrWideSum(code)) {
      Append(list, CountOrWideSumAggregate(code, group, read) + " as " + col);
    } else {
      RaiseNotHandled(ts, code, "report build", __FILE__, __LINE__);
    }
  }
  return list;
}

// Results keep the header's order, but a column with an empty database field name is skipped, so
// result positions can differ from header positions. The index i stays the header position, which
// names the drill-down table and is the key in leafColumns.
sstring AggregatingSelectList(Database* database, ThreadStruct* ts, ConfigNode* header, int64_t group,
                              ReportQueryInfo* query, SQLServerType serverType) {
  sstring list;
  int64_t columns = header->NumNodes(ts);
  for (int64_t i = 0; i < columns; i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    if (ColumnKey(ts, column, "database_field_name", true)->GetStringValue(ts)[0] == '\0') continue;
    sstring name(ColumnKey(ts, column, "field_name", true)->GetStringValue(ts));
    int64_t f = ColumnFieldNumber(ts, name);
    DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, f);
    int32_t code = field->GetAggregationOperator(ts);
    sstring col = HeaderColumnName(ts, column, name, field, serverType);
    sstring read = group == -1 ? SourceColumn(ts, field, serverType) : col;
    if (IsAggregatedValue(code)) {
      Append(list, SQLAggregationOperator(database, ts, f) + "(x." + read + ") as " + col);
    } else if (code == AGGREGATION_UNIQUE) {
      Append(list, sstring("count(distinct x.") + read + ") as " + col);
    } else if (IsCountOrWideSum(code)) {
      Append(list, CountOrWideSumAggregate(code, group, read) + " as " + col);
    } else if (code == AGGREGATION_NONE) {
      // This test must agree with build_report_column_conditions, which records the join of the
      // rows table, and with build_report_group_by_list, which groups by the same row_itemnum. If
      // they differ, the statement names a table that is not joined or selects a column that is
      // not grouped.
      if (field->GetType(ts) == DATABASE_FIELD_TYPE_STRING && query->leafColumns.count(i) == 0 &&
          column_needs_rows_table(database, ts, query, column)) {
        // The drill-down item of the row, from the column's mapping table.
        Append(list, sql_table_name_of(ts, report_rows_table_name(ts, i) + "x") + ".row_itemnum as " + col);
      } else {
        Append(list, sstring("x.") + col);
      }
    } else {
      RaiseNotHandled(ts, code, "xref build", __FILE__, __LINE__);
    }
  }
  return list;
}

sstring RawRowsSelectList(ThreadStruct* ts, ConfigNode* header, SQLServerType serverType) {
  sstring list;
  // Result column names already taken by plain columns, so that a second column on the
  // same field gets a name of its own.
  std::set<std::string> selected;
  int64_t columns = header->NumNodes(ts);
  for (int64_t i = 0; i < columns; i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    if (ColumnKey(ts, column, "database_field_name", true)->GetStringValue(ts)[0] == '\0') continue;
    sstring name(ColumnKey(ts, column, "field_name", true)->GetStringValue(ts));
    int64_t f = ColumnFieldNumber(ts, name);
    DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, f);
    int32_t code = field->GetAggregationOperator(ts);
    sstring col = HeaderColumnName(ts, column, name, field, serverType);
    // A single row's own value is wanted, so the source column is read without sum or count, and
    // the result keeps the source column's name. A unique field is given its own name instead.
    if (IsAggregatedValue(code) || IsCountOrWideSum(code)) {
      Append(list, sstring("x.") + SourceColumn(ts, field, serverType));
    } else if (code == AGGREGATION_UNIQUE) {
      Append(list, sstring("x.") + SourceColumn(ts, field, serverType) + " as " + col);
    } else if (code == AGGREGATION_NONE) {
      ConfigNode* levelNode = ColumnKey(ts, column, "subitems_level", false);
      std::string key(col.text);
      if (key == "bottomleveldate" && levelNode != nullptr && levelNode->GetIntValue(ts) == -2) {
        Append(list, sstring("x.") + name);
      } else if (selected.count(key) == 0) {
        Append(list, sstring("x.") + col);
      } else {
        // With two day-level columns on date_time, the first gives x.bottomleveldate and the
        // second gets the alias bottomleveldate_date_time. Double quotes of an already quoted key
        // are taken out, so that the whole alias can be quoted again.
        std::string alias = key + "_" + name.text;
        std::string plain;
        for (char c : alias) {
          if (c != '"') plain += c;
        }
        Append(list, sstring("x.") + col + " as " + QuoteSQLIdentifier(ts, plain.c_str(), serverType));
      }
      selected.insert(key);
    } else {
      RaiseNotHandled(ts, code, "xref build", __FILE__, __LINE__);
    }
  }
  return list;
}

}  // namespace

// The allFieldsQuery flag is tested first and so wins over rawRowsQuery; its list is the one that
// does not read the header.
sstring build_report_select_list(Database* database, ThreadStruct* ts, ConfigNode* filterTree, ConfigNode* header,
                                 ReportQueryInfo* query) {
  int64_t group = ChooseTable(database, ts, header, filterTree, query);
  SQLServerType serverType = database->GetSQLServerType(ts);
  if (query->HasFlag(ReportQueryInfo::allFieldsQuery)) return AllFieldsSelectList(database, ts, group, serverType);
  if (query->HasFlag(ReportQueryInfo::rawRowsQuery)) return RawRowsSelectList(ts, header, serverType);
  return AggregatingSelectList(database, ts, header, group, query, serverType);
}

sstring build_report_from_clause(Database* database, ThreadStruct* ts, ConfigNode* filterTree, ConfigNode* header,
                                 ReportQueryInfo* query) {
  int64_t group = ChooseTable(database, ts, header, filterTree, query);
  // A cross-reference table's name comes from the SQLDatabase class, so a group other than -1
  // needs the database to be of that class.
  sstring from = group == -1 ? sql_table_name_of(ts, get_main_table_name(ts))
                             : static_cast<SQLDatabase*>(database)->GetXrefTableName(ts, group);
  from += " x";
  // Runs before the loop, so that joins added to the query here are written out with the others.
  if (filterTree != nullptr) add_within_matches_joins(database, ts, header, filterTree, query);
  for (const sstring& join : query->GetJoinClauses()) {
    // The filter compiler's joins come with their own leading space.
    if (join.length > 0 && join.text[0] != ' ') from += " ";
    from += join;
  }
  return from;
}

// The header comes before the filter tree here, the reverse of the other builders. Both are
// ConfigNode pointers, so swapped arguments would still compile.
sstring build_report_where_clause(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filterTree,
                                  ReportQueryInfo* query) {
  // No table choice is made on this path; column conditions built afterwards go by the choice that
  // the select list stored in the query.
  if (filterTree == nullptr) return "1=1";
  int64_t group = ChooseTable(database, ts, header, filterTree, query);
  // Marks left from an earlier build would keep a field from being pinned below, so they are
  // cleared before the filter is compiled and the shown fields are marked.
  query->ClearFieldReferenced();
  sstring where = compile_statistics_filter(database, ts, header, filterTree, query);

  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (header != nullptr) {
    // A shown field is grouped by, so it is not pinned.
    int64_t columns = header->NumNodes(ts);
    for (int64_t i = 0; i < columns; i++) {
      ConfigNode* column = header->GetSubnodeByNumber(ts, i);
      if (ColumnKey(ts, column, "is_expression", true)->GetBoolValue(ts)) continue;
      // A name that is no database field is passed over here without an error. Aggregated fields
      // need no mark, since the pinning below skips them anyway.
      int64_t f = get_database_field_num(ts, ColumnKey(ts, column, "field_name", true)->GetStringValue(ts));
      if (f != -1 && fields->GetFieldInfo(ts, f)->GetAggregationOperator(ts) == AGGREGATION_NONE)
        query->MarkFieldReferenced(f);
    }
  }

  if (group != -1) {
    XrefGroupInfo* info = get_xref_group_info(ts, group);
    // Say 10 hits on /docs/a.html are stored for the page, for /docs/ and for the root. With the
    // page field left open the sum would be 30; x.page = 1 keeps the root row alone and gives 10.
    // A table that is not hierarchical gets no pins.
    if (info->hierarchical) {
      // A hierarchical table holds each row once per level of every field's hierarchy;
      // item 1, the empty text, is the root that sums them all.
      int64_t count = fields->GetNumberOfFields();
      for (int64_t f = 0; f < count; f++) {
        if (!info->ContainsField(f)) continue;
        int32_t code = fields->GetFieldInfo(ts, f)->GetAggregationOperator(ts);
        // Stops at a code outside the known range, so that a new kind of aggregation is not
        // silently taken for a field that needs no pin.
        if (code <= AGGREGATION_START || code == AGGREGATION_END || code > AGGREGATION_INT64_SUM)
          RaiseNotHandled(ts, code, "xref field check", __FILE__, __LINE__);
        if (code != AGGREGATION_NONE || query->IsFieldReferenced(f)) continue;
        // A condition that accepts every row is replaced by the first pin: "1=1" becomes "x.page =
        // 1", and a second pin makes it "x.page = 1 and x.host = 1".
        if (where == "true" || where == "1=1") {
          where = "";
        } else if (where.length > 0) {
          where += " and ";
        }
        where += sstring("x.") + FieldColumn(ts, f, database->GetSQLServerType(ts)) + " = 1";
      }
    }
  }

  // Here a plain "1=1" is kept, and the extra conditions follow it after "and".
  if (query->extraWhere.length > 0) {
    if (where.length > 0) where += " and ";
    where += query->extraWhere;
  }
  return where;
}

sstring build_full_report_where_clause(Database* database, ThreadStruct* ts, ConfigNode* filterTree,
                                       ConfigNode* header, ReportQueryInfo* query) {
  // Comes first because, with a filter tree, it stores the table choice that the column conditions
  // read through column_needs_rows_table. The header and the filter tree change places in this
  // call.
  sstring where = build_report_where_clause(database, ts, header, filterTree, query);
  if (header == nullptr) return where;
  sstring columns = build_report_column_conditions(database, ts, header, query);
  // Either part can be empty, and the other is then returned without a dangling "and".
  if (where.length == 0) return columns;
  if (columns.length == 0) return where;
  return where + " and " + columns;
}

