/*
 * Works out how each column of a report header takes part in the SQL statement: which condition
 * and join it needs and what it is grouped by. A text column is kept to its leaves, mapped through
 * a drill-down rows table or read straight from the queried table, and column_needs_rows_table
 * helps make that choice for conditions, grouping and select list alike. Joins and conditions are
 * collected in the ReportQueryInfo, whose table choice, flags and leaf columns must be set
 * beforehand. Other functions answer questions about single items and headers, or build a
 * temporary table of leaves.
 */
#include "report/report_columns.h"

#include <cstring>
#include <memory>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/xref_group_info.h"
#include "report/sql_database_report.h"

namespace {

// Callers pass required as false only where they can go on without the key, and then test the
// result for null.
ConfigNode* ColumnKeyReportColumns(ThreadStruct* ts, ConfigNode* column, const char* key, bool required) {
  return column->GetSubnode(ts, key, false, required, false, false);
}

// The field a column names; a name that is no database field raises, as the table choice
// does for the same header.
DatabaseFieldInfo* ColumnField(ThreadStruct* ts, ConfigNode* header, const sstring& name, int64_t* number) {
  int64_t field = get_database_field_num(ts, name.text);
  if (field == -1) {
    RAISE_MESSAGE(ts, (sstring("Unknown database field '") + EscapeForMessage(name) + "' in " +
                       EscapeForMessage(sstring(header->GetFullName(ts))))
                          .text);
  }
  // The caller may pass null for number when the description alone is needed, as the grouping
  // does.
  if (number != nullptr) *number = field;
  return get_database_fields_info(ts)->GetFieldInfo(ts, field);
}

[[noreturn]] void RaiseAggregationNotHandled(ThreadStruct* ts, int32_t code) {
  RAISE_MESSAGE(ts, (sstring("Aggregation type ") + DecimalText(code) + " not handled in report build").text);
}

// The range relies on the order of the constants and takes in unique counts; count and int64_sum
// are tested by themselves. A code that fails this test and is not AGGREGATION_NONE ends in
// RaiseAggregationNotHandled.
bool IsAggregating(int32_t code) {
  return (code >= AGGREGATION_INT_SUM && code <= AGGREGATION_UNIQUE) || code == AGGREGATION_COUNT ||
         code == AGGREGATION_INT64_SUM;
}

bool IsIntegerType(int32_t type) {
  return type == DATABASE_FIELD_TYPE_INT || type == DATABASE_FIELD_TYPE_INT_ALTERNATE;
}

// The SQL name of the drill-down rows table of the column at a position: "rows_<i>_<pid>"
// and the suffix, with the table-name prefix and suffix.
sstring RowsTableSQLName(ThreadStruct* ts, int64_t position, const char* suffix) {
  // The suffix joins the base name before sql_table_name_of completes it. The select list puts the
  // same name together in its own code, so the two must change together.
  return sql_table_name_of(ts, report_rows_table_name(ts, position) + suffix);
}

// The alias of the subitem table that tells the leaves of the column at a position.
sstring LeafTestAlias(int64_t position) { return sstring("sub_") + DecimalText(position); }

}  // namespace

// Asks the field's subitem table for rows that have this item as their super item. The answer is
// false, without an error, for a field that is not normalized, for an unknown text and when the
// query gives no result.
bool item_has_subitems(Database* database, ThreadStruct* ts, int64_t databaseFieldNum, const char* itemText) {
  DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum);
  if (!field->IsNormalized(ts)) return false;
  // A report only reads: a text that is no item has no subitems and is not added.
  int64_t item = static_cast<SQLDatabase*>(database)->LookUpItemNumber(ts, databaseFieldNum, itemText, false);
  if (item < 0) return false;
  sstring statement = sstring("select count(*) from ") + database->SubitemsTableName(ts, databaseFieldNum) +
                      " where superitem = " + DecimalText(item);
  std::unique_ptr<SQLQueryResult> result(database->GetSQLConnection(ts)->RunQuery(ts, statement, __FILE__, __LINE__));
  if (result == nullptr) return false;
  int64_t count = 0;
  if (SQLQueryResultRow* row = result->FetchRow(ts)) {
    count = row->GetColumnAsInt64(0);
    // Reads on to the end, so that no row is left pending when the result is deleted.
    while (result->FetchRow(ts) != nullptr) {
    }
  }
  return count != 0;
}

// Limits the report to rows whose item in the given column is a leaf. The table is made and filled
// at once, but its join and condition are only recorded, so this must run before the WHERE and
// FROM clauses are built. The column goes into the SQL as it stands and must already be quoted.
void restrict_to_bottom_level_items(Database* database, ThreadStruct* ts, ReportQueryInfo* query,
                                    int64_t databaseFieldNum, const sstring& column) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  sstring name = report_temporary_table_base_name(query, "blitmp_");
  sstring table = sql_table_name_of(ts, name);
  // A table left under the same name would make the create statement fail.
  connection->DropTableIfExistsByName(ts, table);
  connection->AddTemporaryTable(ts, table);
  query->temporaryTables.insert(table);

  QueryBuilder create(ts, connection->GetServerType());
  create.SetCreateTable(ts, table, false);
  create.AddColumn(ts, "bottomlevelitem", "int");
  // Execute hands over a result that the caller owns; nothing in it is needed, so it is deleted at
  // once.
  delete create.Execute(ts, connection);
  // The leaves: items listed with themselves as their super item.
  QueryBuilder fill(ts, connection->GetServerType());
  fill.SetInsertIntoTable(ts, table);
  fill.AddSelect(ts, "bottomlevelitem");
  fill.AddFrom(ts, database->BottomLevelItemsTableName(ts, databaseFieldNum).text);
  // The source table can list a leaf under higher super items too. Taking those rows as well would
  // put the leaf in more than once, and the join would then repeat the report's rows.
  fill.AddWhere(ts, "superitem = bottomlevelitem");
  delete fill.Execute(ts, connection);
  // The index is named after the base name, while the table it belongs to is addressed by its full
  // SQL name.
  delete connection->RunQuery(ts, sstring("create index ") + name + " on " + table + " (bottomlevelitem)", __FILE__,
                              __LINE__);

  // The left join and this test work together as a filter: with the leaves 5 and 7, a row with
  // item 3 finds no partner, gets NULL and is dropped, while a row with item 5 stays.
  query->AddExtraWhere(sstring("not (") + table + ".bottomlevelitem IS NULL)");
  query->AddJoinClause(sstring("left join ") + table + " on " + table + ".bottomlevelitem = x." + column);
}

// Gives null at whichever step something is missing: no globals, no field name, no breakdown node
// or no entry for the field. column_needs_rows_table takes null to mean that the field is not
// drilled down.
ConfigNode* report_breakdown_item(ThreadStruct* ts, const char* fieldName) {
  if (ts->gs == nullptr || ts->gs->volatileRoot == nullptr || fieldName == nullptr || *fieldName == '\0') return nullptr;
  ConfigNode* all = ts->gs->volatileRoot->GetSubnode(ts, "breakdown", false, false, false, false);
  return all != nullptr ? all->FindDirectSubnode(ts, fieldName, strlen(fieldName)) : nullptr;
}

// Tells whether the column's items are translated by its rows table. Level -1 depends on
// query->xrefGroup, so the table choice must be made first. Aggregated fields and level -2 do not
// need the table; a missing subitems_level counts as 1, which does.
bool column_needs_rows_table(Database* database, ThreadStruct* ts, ReportQueryInfo* query, ConfigNode* column) {
  ConfigNode* levelNode = ColumnKeyReportColumns(ts, column, "subitems_level", false);
  int64_t level = levelNode != nullptr ? levelNode->GetIntValue(ts) : 1;
  if (ConfigNode* fieldName = ColumnKeyReportColumns(ts, column, "database_field_name", false)) {
    int64_t field = get_database_field_num(ts, fieldName->GetStringValue(ts));
    if (field != -1 &&
        get_database_fields_info(ts)->GetFieldInfo(ts, field)->GetAggregationOperator(ts) != AGGREGATION_NONE)
      return false;
  }
  if (level == -2) return false;
  if (level == -1) {
    // A hierarchical table has rows for higher items as well, so the leaves must be picked out
    // even when nothing is drilled down.
    if (query->xrefGroup != -1 && get_xref_group_info(ts, query->xrefGroup)->hierarchical) return true;
    // The leaves below a breakdown item are the rows of a drill-down table; without one,
    // the queried table's own items are the rows.
    ConfigNode* fieldName = ColumnKeyReportColumns(ts, column, "field_name", false);
    // For a page column at level -1 this is true with a breakdown entry for page and false without
    // one; in a raw-rows query it is false either way.
    return (query->flags & ReportQueryInfo::rawRowsQuery) == 0 && fieldName != nullptr &&
           report_breakdown_item(ts, fieldName->GetStringValue(ts)) != nullptr;
  }
  return true;
}

// Compares the database_field_name of every pair of columns, so one field shown at two different
// subitems_level values counts as a duplicate.
bool header_has_duplicate_fields(Database* database, ThreadStruct* ts, ConfigNode* header) {
  std::vector<sstring> names;
  int64_t columns = header->NumNodes(ts);
  for (int64_t c = 0; c < columns; c++)
    names.push_back(ColumnKeyReportColumns(ts, header->GetSubnodeByNumber(ts, c), "database_field_name", true)->GetStringValue(ts));
  for (size_t a = 0; a < names.size(); a++) {
    for (size_t b = a + 1; b < names.size(); b++) {
      if (names[a] == names[b]) return true;
    }
  }
  return false;
}

// Conditions follow the header's order, joined by "and"; the result is empty when no column needs
// one.
sstring build_report_column_conditions(Database* database, ThreadStruct* ts, ConfigNode* header,
                                       ReportQueryInfo* query) {
  SQLServerType serverType = database->GetSQLServerType(ts);
  sstring conditions;
  int64_t columns = header->NumNodes(ts);
  for (int64_t i = 0; i < columns; i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    if (ColumnKeyReportColumns(ts, column, "is_expression", true)->GetBoolValue(ts)) continue;
    sstring name(ColumnKeyReportColumns(ts, column, "field_name", true)->GetStringValue(ts));
    int64_t fieldNumber = -1;
    DatabaseFieldInfo* field = ColumnField(ts, header, name, &fieldNumber);
    int32_t code = field->GetAggregationOperator(ts);
    if (IsAggregating(code)) continue;
    if (code != AGGREGATION_NONE) RaiseAggregationNotHandled(ts, code);
    // Raw rows are shown as the table holds them, so no drill-down join or condition applies. The
    // aggregation code has been checked by then, so an unknown one still raises.
    if ((query->flags & ReportQueryInfo::rawRowsQuery) != 0) continue;
    sstring quoted = QuoteSQLIdentifier(ts, field->GetName(ts).text, serverType);
    sstring condition;
    int32_t type = field->GetType(ts);
    if (type == DATABASE_FIELD_TYPE_STRING && query->leafColumns.count(i) != 0) {
      // A leaf is an item that is no item's super item.
      sstring alias = LeafTestAlias(i);
      // The position in the alias keeps two leaf columns apart. If item 3 has the subitems 5 and
      // 6, a row with item 3 finds partners and fails the IS NULL test; a row with the leaf 5
      // finds none and stays, once.
      query->AddJoinClause(sstring("left join ") + database->SubitemsTableName(ts, fieldNumber) + " " +
                           alias + " on " + alias + ".superitem = x." + quoted);
      condition = alias + ".superitem IS NULL";
    } else if (type == DATABASE_FIELD_TYPE_STRING && column_needs_rows_table(database, ts, query, column)) {
      sstring rows = RowsTableSQLName(ts, i, "x");
      // The rows table leads from a bottom-level item to the item of the report row it belongs to.
      // An item without an entry there gets NULL from the left join, and the condition drops its
      // row.
      query->AddJoinClause(sstring("left join ") + rows + " on " + rows + ".bottomlevel_itemnum = x." + quoted);
      condition = sstring("not (") + rows + ".bottomlevel_itemnum IS NULL)";
    } else if (IsIntegerType(type)) {
      // Rows that hold no number for a shown integer field are left out.
      condition = sstring("not (") + quoted + " IS NULL)";
    } else {
      // Other columns, such as text read directly from the queried table, add no condition and no
      // "and".
      continue;
    }
    if (conditions.length > 0) conditions += " and ";
    conditions += condition;
  }
  return conditions;
}

// Lists what the non-aggregated columns are grouped by, in header order. The result is empty when
// each column is aggregated or has no field name.
sstring build_report_group_by_list(Database* database, ThreadStruct* ts, ConfigNode* header, ReportQueryInfo* query) {
  SQLServerType serverType = database->GetSQLServerType(ts);
  sstring list;
  int64_t columns = header->NumNodes(ts);
  for (int64_t i = 0; i < columns; i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    ConfigNode* fieldName = ColumnKeyReportColumns(ts, column, "field_name", false);
    sstring name(fieldName != nullptr ? fieldName->GetStringValue(ts) : "");
    if (name.length == 0) continue;
    DatabaseFieldInfo* field = ColumnField(ts, header, name, nullptr);
    sstring grouped;
    if (name == "date_time") {
      // The row's own time (-2) or its day item.
      grouped = ColumnKeyReportColumns(ts, column, "subitems_level", true)->GetIntValue(ts) == -2 ? "date_time" : "bottomleveldate";
    } else {
      grouped = QuoteSQLIdentifier(ts, name.text, serverType);
    }
    int32_t code = field->GetAggregationOperator(ts);
    if (IsAggregating(code)) continue;
    if (code != AGGREGATION_NONE) RaiseAggregationNotHandled(ts, code);
    sstring item;
    // The time column takes the place of the day item here, so rows of 10:00 and 11:00 on one day
    // fall into separate groups.
    if ((query->flags & ReportQueryInfo::rawRowsQuery) != 0 && grouped == "bottomleveldate") {
      item = name;
    } else if (field->GetType(ts) == DATABASE_FIELD_TYPE_STRING && query->leafColumns.count(i) == 0 &&
               column_needs_rows_table(database, ts, query, column)) {
      // Grouping by the row item brings its leaves together: if the items 5 and 6 both lead to row
      // item 3, their figures end up in one row.
      item = RowsTableSQLName(ts, i, "x") + ".row_itemnum";
    } else {
      item = sstring("x.") + grouped;
    }
    if (list.length > 0) list += ", ";
    list += item;
  }
  return list;
}
