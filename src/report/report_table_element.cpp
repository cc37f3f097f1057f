#include "report/report_table_element.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/operation_tracker.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/xref_group_info.h"
#include "report/report_clauses.h"
#include "report/report_columns.h"
#include "report/report_table_choice.h"
#include "report/report_work_tables.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"
#include "tables/local_file_table.h"
#include "tables/named_work_tables.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tarvic/node_guard.h"

namespace {

// The largest 64-bit integer: how the back ends hand an SQL NULL to the integer getters.
constexpr int64_t kNullIntegerReportTableElement = INT64_MAX;

ConfigNode* ColumnKeyReportTableElement(ThreadStruct* ts, ConfigNode* column, const char* key, bool required) {
  return column->GetSubnode(ts, key, false, required, false, false);
}

// How a database-field column's value is read from the result and stored.
enum class CellKind { Integer, Float, DateTime, Text, ItemOrInteger };

CellKind CellKindOf(ThreadStruct* ts, int64_t field, bool rawRows) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  DatabaseFieldInfo* info = fields->GetFieldInfo(ts, field);
  int32_t code = info->GetAggregationOperator(ts);
  switch (code) {
    case AGGREGATION_INT_SUM:
    case AGGREGATION_INT_MAXIMUM:
    case AGGREGATION_INT_MINIMUM:
    case AGGREGATION_UNIQUE:
      return CellKind::Integer;
    case AGGREGATION_FLOAT_SUM:
    case AGGREGATION_FLOAT_MAXIMUM:
    case AGGREGATION_FLOAT_MINIMUM:
      return CellKind::Float;
    case AGGREGATION_DATE_TIME_MAXIMUM:
    case AGGREGATION_DATE_TIME_MINIMUM:
      return CellKind::DateTime;
    case AGGREGATION_NONE:
      if (rawRows && field == fields->date_time_dbfieldnum) return CellKind::DateTime;
      if (info->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) return CellKind::Text;
      return CellKind::ItemOrInteger;
    default:
      RAISE_MESSAGE(ts, (sstring("Internal: Unsupported dfao option: ") + DecimalText(code)).text);
  }
}

// A database-field column of the report table, with how its value is stored.
struct FieldColumnReportTableElement {
  uint32_t column;
  CellKind kind;
};

// One value of a result row, read as its column stores it.
struct HeldCell {
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// The value of an integer aggregate as stored: one over no values (a NULL sum or
// maximum) counts as 0.
int64_t StoredInteger(SQLQueryResultRow* fetched, int64_t source) {
  int64_t value = fetched->GetColumnAsInteger(source);
  return value == kNullIntegerReportTableElement ? 0 : value;
}

// The fetched row's values; the result's columns are the field columns in order.
void ReadRow(SQLQueryResultRow* fetched, const std::vector<FieldColumnReportTableElement>& fieldColumns, std::vector<HeldCell>& cells) {
  for (size_t c = 0; c < fieldColumns.size(); c++) {
    int64_t source = static_cast<int64_t>(c);
    HeldCell& cell = cells[c];
    switch (fieldColumns[c].kind) {
      case CellKind::Integer:
        cell.integer = StoredInteger(fetched, source);
        break;
      case CellKind::Float:
        cell.real = fetched->GetColumnAsDouble(source);
        break;
      case CellKind::DateTime:
        cell.integer = fetched->GetColumnAsDateTime(source);
        break;
      case CellKind::Text:
        cell.text = fetched->GetColumnAsVarchar(source);
        break;
      case CellKind::ItemOrInteger:
        cell.integer = fetched->GetColumnAsInteger(source);
        break;
    }
  }
}

void StoreRow(ThreadStruct* ts, Table* table, int64_t row, const std::vector<FieldColumnReportTableElement>& fieldColumns,
              const std::vector<HeldCell>& cells) {
  for (size_t c = 0; c < fieldColumns.size(); c++) {
    const FieldColumnReportTableElement& target = fieldColumns[c];
    const HeldCell& cell = cells[c];
    switch (target.kind) {
      case CellKind::Float:
        table->SetFloatCell(ts, row, target.column, cell.real);
        break;
      case CellKind::Text:
        table->SetStringCell(ts, row, target.column, cell.text.c_str());
        break;
      default:
        table->SetIntCell(ts, row, target.column, cell.integer);
        break;
    }
  }
}

// The database field a column shows (its name in name), -1 for a column that shows none;
// a column naming a field the database lacks is an error.
int64_t ColumnDatabaseField(ThreadStruct* ts, ConfigNode* column, sstring& name) {
  if (ColumnKeyReportTableElement(ts, column, "database_field_name", true)->GetStringValue(ts)[0] == '\0') return -1;
  name = ColumnKeyReportTableElement(ts, column, "field_name", true)->GetStringValue(ts);
  const int64_t field = get_database_field_num(ts, name.text);
  if (field == -1) {
    RAISE_MESSAGE(ts,
                  (sstring("Unknown database field '") + EscapeForMessage(name) + "' in report element column").text);
  }
  return field;
}

// The database-field columns of the header in header order, with how each is stored.
std::vector<FieldColumnReportTableElement> ReportFieldColumns(ThreadStruct* ts, ConfigNode* header, ReportQueryInfo* query) {
  const bool rawRows = query->HasFlag(ReportQueryInfo::rawRowsQuery);
  std::vector<FieldColumnReportTableElement> fieldColumns;
  const int64_t columns = header->NumNodes(ts);
  sstring name;
  for (int64_t j = 0; j < columns; j++) {
    const int64_t field = ColumnDatabaseField(ts, header->GetSubnodeByNumber(ts, j), name);
    if (field == -1) continue;
    fieldColumns.push_back({static_cast<uint32_t>(j), CellKindOf(ts, field, rawRows)});
  }
  return fieldColumns;
}

bool HasExpressionColumn(ThreadStruct* ts, ConfigNode* header) {
  const int64_t columns = header->NumNodes(ts);
  for (int64_t j = 0; j < columns; j++)
    if (ColumnKeyReportTableElement(ts, header->GetSubnodeByNumber(ts, j), "expression", false) != nullptr) return true;
  return false;
}

// The place among the field columns of the column top orders by, -1 when the table keeps
// every row: no limit, or a column whose stored cells an integer sort would not order
// as the query's values (not an integer aggregate, or a cell narrower than 64 bits).
int64_t TopSortColumn(ThreadStruct* ts, ConfigNode* header, Table* table, const std::vector<FieldColumnReportTableElement>& fieldColumns,
                      const ReportTableTop& top) {
  if (top.rows < 0 || top.column < 0 || top.column >= table->numColumns) return -1;
  const uint32_t column = static_cast<uint32_t>(top.column);
  if (table->GetColumnType(column) != TABLE_COLUMN_INT) return -1;
  ConfigNode* bytes = ColumnKeyReportTableElement(ts, header->GetSubnodeByNumber(ts, top.column), "table_field_integer_bytes", false);
  if (bytes != nullptr && bytes->GetInt64Value(ts) != 8) return -1;
  for (size_t c = 0; c < fieldColumns.size(); c++) {
    if (fieldColumns[c].column == column)
      return fieldColumns[c].kind == CellKind::Integer ? static_cast<int64_t>(c) : -1;
  }
  return -1;
}

// The first rows of a result by one integer value, kept as they arrive: a bounded heap
// whose first entry is the row the next better row displaces. Equal values keep their
// order of arrival.
class TopRowsReportTableElement {
 public:
  TopRowsReportTableElement(const ReportTableTop& top, size_t cellsPerRow)
      : ascending(top.ascending), wanted(static_cast<size_t>(top.rows)), cells(cellsPerRow) {}

  // The held cells the next row (of sort value value) is to be read into, or null when
  // it is not among the first rows so far.
  std::vector<HeldCell>* Admit(int64_t value) {
    // Once the table is full, a row comes in only by a better value: it arrived after
    // every row held, so it loses each tie.
    if (heap.size() == wanted && (wanted == 0 || !(ascending ? value < heap.front().value : value > heap.front().value))) {
      arrival++;
      return nullptr;
    }
    return Take(value);
  }

  // Stores the rows kept, in order, from the table's first row on.
  void Store(ThreadStruct* ts, Table* table, const std::vector<FieldColumnReportTableElement>& fieldColumns) {
    std::sort_heap(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return Before(a, b); });
    for (size_t row = 0; row < heap.size(); row++)
      StoreRow(ts, table, static_cast<int64_t>(row), fieldColumns, held[heap[row].slot]);
  }

 private:
  struct Entry {
    int64_t value;
    int64_t arrival;
    size_t slot;
  };

  std::vector<HeldCell>* Take(int64_t value) {
    Entry entry{value, arrival++, held.size()};
    if (heap.size() < wanted) {
      held.emplace_back(cells);
    } else if (wanted > 0 && Before(entry, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return Before(a, b); });
      entry.slot = heap.back().slot;
      heap.pop_back();
    } else {
      return nullptr;
    }
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return Before(a, b); });
    return &held[entry.slot];
  }

  // Whether a comes before b in the table.
  bool Before(const Entry& a, const Entry& b) const {
    if (a.value != b.value) return ascending ? a.value < b.value : a.value > b.value;
    return a.arrival < b.arrival;
  }

  bool ascending;
  size_t wanted;
  size_t cells;
  int64_t arrival = 0;
  std::vector<Entry> heap;
  std::vector<std::vector<HeldCell>> held;
};

// Whether every field column is read with GetColumnAsInteger, so that whole rows can be
// fetched as integers.
bool AllIntegerCells(const std::vector<FieldColumnReportTableElement>& fieldColumns) {
  for (const FieldColumnReportTableElement& column : fieldColumns)
    if (column.kind != CellKind::Integer && column.kind != CellKind::ItemOrInteger) return false;
  return true;
}

// The rows of a result whose field columns are all integers, fetched in blocks; each row
// (its cells as ReadRow reads them) goes to take(cells), in order.
template <typename Take>
void ReadIntegerRows(ThreadStruct* ts, SQLQueryResult* result, const std::vector<FieldColumnReportTableElement>& fieldColumns,
                     Take take) {
  constexpr int64_t kBlockRows = 256;
  const size_t count = fieldColumns.size();
  std::vector<int64_t> columns(count);
  for (size_t c = 0; c < count; c++) columns[c] = static_cast<int64_t>(c);
  std::vector<int64_t> block(static_cast<size_t>(kBlockRows) * std::max<size_t>(count, 1));
  for (;;) {
    const int64_t rows = result->FetchIntegerRows(ts, columns.data(), count, block.data(), kBlockRows);
    if (rows <= 0) break;
    for (int64_t r = 0; r < rows; r++) {
      int64_t* cells = block.data() + static_cast<size_t>(r) * count;
      for (size_t c = 0; c < count; c++)
        if (fieldColumns[c].kind == CellKind::Integer && cells[c] == kNullIntegerReportTableElement) cells[c] = 0;
      take(cells);
    }
  }
}

// Stores the first top.rows rows of the result by the field column at sortColumn, in
// order, reading each row only as far as its sort value unless it is among them so far.
void KeepTopRows(ThreadStruct* ts, SQLQueryResult* result, Table* table, const std::vector<FieldColumnReportTableElement>& fieldColumns,
                 size_t sortColumn, const ReportTableTop& top, OperationTracker& tracker) {
  TopRowsReportTableElement kept(top, fieldColumns.size());
  int64_t arrival = 0;
  if (AllIntegerCells(fieldColumns)) {
    ReadIntegerRows(ts, result, fieldColumns, [&](const int64_t* cells) {
      tracker.Update(ts, ++arrival);
      if (std::vector<HeldCell>* held = kept.Admit(cells[sortColumn]))
        for (size_t c = 0; c < fieldColumns.size(); c++) (*held)[c].integer = cells[c];
    });
  } else {
    while (SQLQueryResultRow* fetched = result->FetchRow(ts)) {
      tracker.Update(ts, ++arrival);
      if (std::vector<HeldCell>* held = kept.Admit(StoredInteger(fetched, static_cast<int64_t>(sortColumn))))
        ReadRow(fetched, fieldColumns, *held);
    }
  }
  kept.Store(ts, table, fieldColumns);
}

// The table whose expression columns are being evaluated, for the table built-ins;
// cleared when the pass ends, also by an error, so that no later call reaches a table
// its owner has freed.
struct ReportGenerationScopeReportTableElement {
  ThreadStruct* ts;
  ReportGenerationScopeReportTableElement(ThreadStruct* context, Table* table) : ts(context) { ts->reportGenerationTable = table; }
  ~ReportGenerationScopeReportTableElement() { ts->reportGenerationTable = nullptr; }
};

void EvaluateExpressionColumns(ThreadStruct* ts, ConfigNode* header, Table* table, ReportQueryInfo* query) {
  // Whether each column stores a float, a text or an integer, by its type text.
  enum class Store { Float, Text, Integer };
  std::vector<Store> stores(query->expressionNodes.size(), Store::Integer);
  for (size_t j = 0; j < query->expressionNodes.size(); j++) {
    if (query->expressionNodes[j] == nullptr) continue;
    std::string type = ColumnKeyReportTableElement(ts, header->GetSubnodeByNumber(ts, static_cast<int64_t>(j)), "type", true)
                           ->GetStringValue(ts);
    stores[j] = type == "float" ? Store::Float : type == "string" ? Store::Text : Store::Integer;
  }
  ReportGenerationScopeReportTableElement scope(ts, table);
  const int64_t rows = table->GetNumRows();
  const int64_t columns = table->numColumns;
  for (int64_t row = 0; row < rows; row++) {
    ts->reportGenerationRow = row;
    config_set_integer(ts, ts->gs->volatileRoot, "row_number", row);
    for (int64_t i = 0; i < columns && static_cast<size_t>(i) < query->expressionNodes.size(); i++) {
      ConfigNode* code = query->expressionNodes[static_cast<size_t>(i)];
      if (code == nullptr) continue;
      NodeGuard value(ts, ts->EvaluateCode(code));
      if (value.get() == nullptr) continue;
      uint32_t column = static_cast<uint32_t>(i);
      switch (stores[static_cast<size_t>(i)]) {
        case Store::Float:
          table->SetFloatCell(ts, row, column, value->GetFloatValue(ts));
          break;
        case Store::Text:
          table->SetCellValueAsString(ts, row, column, value->GetStringValue(ts));
          break;
        case Store::Integer:
          table->SetIntCell(ts, row, column, value->GetInt64Value(ts));
          break;
      }
    }
  }
}

}  // namespace

void populate_report_table(Database* database, ThreadStruct* ts, SQLQueryResult* result, ConfigNode* header,
                           Table* table, ReportQueryInfo* query, const ReportTableTop* top) {
  std::vector<FieldColumnReportTableElement> fieldColumns = ReportFieldColumns(ts, header, query);
  // The code of each expression column, kept in the query by column position.
  bool anyExpression = false;
  const int64_t columns = header->NumNodes(ts);
  for (int64_t j = 0; j < columns; j++) {
    if (ConfigNode* expression = ColumnKeyReportTableElement(ts, header->GetSubnodeByNumber(ts, j), "expression", false)) {
      ConfigNode* code = new_string_value_node(ts, expression->GetStringValue(ts));
      code->SetName(ts, "expression");
      // Kept with the thread's other evaluated code: subroutines that the expression
      // defines name it as their source.
      ts->evaluatedCodeNodes.push_back(code);
      if (query->expressionNodes.size() <= static_cast<size_t>(j))
        query->expressionNodes.resize(static_cast<size_t>(j) + 1, nullptr);
      query->expressionNodes[static_cast<size_t>(j)] = code;
      anyExpression = true;
    }
  }

  {
    OperationTracker tracker(ts, "Populating table from query result", "row", "r/s", 0, 0, 10000, nullptr, false,
                             false, true);
    // Expression columns are evaluated over the rows stored, and may read any of them (or
    // the row number): their table keeps every row.
    const int64_t sortColumn = anyExpression || top == nullptr ? -1 : TopSortColumn(ts, header, table, fieldColumns, *top);
    if (result == nullptr) {
      // No rows.
    } else if (sortColumn >= 0) {
      KeepTopRows(ts, result, table, fieldColumns, static_cast<size_t>(sortColumn), *top, tracker);
    } else {
      std::vector<HeldCell> cells(fieldColumns.size());
      int64_t row = 0;
      if (AllIntegerCells(fieldColumns)) {
        ReadIntegerRows(ts, result, fieldColumns, [&](const int64_t* values) {
          tracker.Update(ts, row + 1);
          for (size_t c = 0; c < fieldColumns.size(); c++) cells[c].integer = values[c];
          StoreRow(ts, table, row, fieldColumns, cells);
          row++;
        });
      } else {
        while (SQLQueryResultRow* fetched = result->FetchRow(ts)) {
          tracker.Update(ts, row + 1);
          ReadRow(fetched, fieldColumns, cells);
          StoreRow(ts, table, row, fieldColumns, cells);
          row++;
        }
      }
    }
  }

  if (anyExpression) EvaluateExpressionColumns(ts, header, table, query);
}

// ---- The table element ----

namespace {

// The step text of the task's progress display, when the task has one; value: reset
// the step's position to 0.
void ShowProgress(ThreadStruct* ts, const char* key, bool resetValue) {
  ProgressMeter* meter = ts->progressMeter;
  if (meter == nullptr) return;
  meter->SetCurrentStepDescription(sstring(ExpandLangExpression(ts, key)));
  if (resetValue) meter->SetPosition(0);
}

// Runs the statements that create a work table: one "create table ... select" where the
// back end has it, else a create and an insert. The internal back end keeps the table in
// memory when it fits: only this run's next statements read it, by its name, and it is
// dropped before the element ends (named_work_tables.h).
void CreateTableFromSelect(ThreadStruct* ts, SQLConnection* connection, const sstring& table,
                           const std::vector<std::pair<const char*, const char*>>& columns, const sstring& select,
                           const sstring& from, const sstring& where) {
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) HoldNamedWorkTableInMemory(ts, table);
  QueryBuilder builder(ts, connection->GetServerType());
  builder.SetCreateTable(ts, table, false);
  for (const auto& [name, type] : columns) builder.AddColumn(ts, name, type);
  builder.AddSelectColumn(ts, select);
  builder.AddFrom(ts, from.text);
  if (where.length > 0) builder.AddWhereClause(ts, where);
  delete builder.Execute(ts, connection);
}

// Resets this_is_main_query when the statement ends, also by an error.
struct MainQueryFlag {
  ThreadStruct* ts;
  explicit MainQueryFlag(ThreadStruct* context) : ts(context) {
    config_set_bool(ts, ts->gs->volatileRoot, "this_is_main_query", true);
  }
  ~MainQueryFlag() { config_set_bool(ts, ts->gs->volatileRoot, "this_is_main_query", false); }
};

// Closes the report table object (its rows stay stored under its name).
struct ReportTableHolder {
  ThreadStruct* ts;
  Table* table = nullptr;
  ~ReportTableHolder() {
    if (table == nullptr) return;
    try {
      release_table(ts, table);
    } catch (const sstring&) {
      // An error already on its way is the one to report.
    }
  }
  void Close() {
    Table* closing = table;
    table = nullptr;
    release_table(ts, closing);
  }
};

// The drill-down tables of header column i on field f: O(i), the row items, and X(i),
// each row item with every leaf item counted under it.
void BuildDrillDownTables(SQLDatabase* database, ThreadStruct* ts, ReportQueryInfo* query, ConfigNode* filterTree,
                          ConfigNode* header, ConfigNode* column, int64_t i, int64_t f, const sstring& fieldName) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  database->UpdateHierarchyTables(ts, f, false);

  // The breakdown item, whose subitems become the rows; the root (the empty text) when
  // none is set. Looked up, never added: a report only reads the database. A text that
  // is no item gives no rows on internal_sql, and the back end's missing-item error on
  // an SQL server.
  sstring breakdown;
  if (ConfigNode* breakdownNode = report_breakdown_item(ts, fieldName.text)) {
    breakdown = breakdownNode->GetStringValue(ts);
    query->flags |= ReportQueryInfo::breakdownItemSet;
  }
  ConfigNode* levelNode = ColumnKeyReportTableElement(ts, column, "subitems_level", false);
  int64_t depth = levelNode != nullptr ? levelNode->GetIntValue(ts) : 0;
  if (depth == 0) depth = 1;
  const bool hierarchical = query->xrefGroup != -1 && get_xref_group_info(ts, query->xrefGroup)->hierarchical;
  // Every leaf of the whole field, of a table that holds each item as a row of its own:
  // its rows are those whose item has no subitems, told by the subitem table in the
  // statement itself; copying the items into work tables would only say the same.
  if (depth == -1 && hierarchical && breakdown.length == 0) {
    query->leafColumns.insert(i);
    return;
  }

  bool internal = connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL;
  int64_t item = database->LookUpItemNumber(ts, f, breakdown.text, !internal);

  const sstring rowsName = report_rows_table_name(ts, i);
  const sstring rows = sql_table_name_of(ts, rowsName + "o");
  const sstring mapping = sql_table_name_of(ts, rowsName + "x");
  const sstring subitems = database->SubitemsTableName(ts, f);
  const sstring leaves = database->BottomLevelItemsTableName(ts, f);
  const std::vector<std::pair<const char*, const char*>> itemColumn = {{"itemnum", "int"}};
  const std::vector<std::pair<const char*, const char*>> mappingColumns = {{"row_itemnum", "int"},
                                                                         {"bottomlevel_itemnum", "int"}};

  // The bottom-level item table pairs an item with every item below it, itself
  // included (a folder's own main-table rows count under it). A hierarchical
  // cross-reference table holds a row for every level of each item, so there only the
  // leaves (items without subitems) may be counted, or a folder's total would be added
  // to those of its pages.
  const sstring leafJoin = sstring(" left join ") + subitems + " s on s.superitem = b.bottomlevelitem";

  // Each row item maps to itself where the queried table holds it as a row of its own:
  // the rows of all items below (level -1: stored items, or leaves of a hierarchical
  // table), and a hierarchical table read without anything that selects below the row
  // items (a breakdown, a filter on the column's field, a second column on it).
  const bool selfMapped = depth == -1 || (hierarchical && !query->HasFlag(ReportQueryInfo::breakdownItemSet) &&
                                          !query->HasFlag(ReportQueryInfo::duplicateFieldColumns) &&
                                          !filter_touches_columns(ts, filterTree, header, f));
  // Row items of a fixed level that map to themselves go straight into the mapping, each
  // item twice: a table of the row items alone would only be copied into it. The mapping
  // stays with the query alone, as the copy did.
  const bool rowsAreMapping = selfMapped && depth != -1;
  const sstring deepest = rowsAreMapping ? mapping : rows;
  const auto& deepestColumns = rowsAreMapping ? mappingColumns : itemColumn;
  const char* deepestSelect =
      rowsAreMapping ? "subitem as row_itemnum, subitem as bottomlevel_itemnum" : "subitem as itemnum";
  const char* deepestJoinedSelect =
      rowsAreMapping ? "s.subitem as row_itemnum, s.subitem as bottomlevel_itemnum" : "s.subitem as itemnum";

  connection->DropTableIfExistsByName(ts, deepest);
  query->AddTemporaryTable(deepest);
  if (depth == 1 || depth == -1) {
    if (depth == 1) {
      CreateTableFromSelect(ts, connection, deepest, deepestColumns, deepestSelect, subitems,
                            sstring("superitem = ") + DecimalText(item));
    } else {
      // Every item below the breakdown item (itself included); of a hierarchical table
      // only the leaves count, which the mapping below picks: joining the few items
      // below one item with the subitems costs much less than joining the whole
      // bottom-level table, which pairs every item with each item above it.
      CreateTableFromSelect(ts, connection, rows, itemColumn, "b.bottomlevelitem as itemnum", leaves + " b",
                            sstring("superitem = ") + DecimalText(item));
    }
    if (!rowsAreMapping) connection->AddTemporaryTable(ts, deepest);
  } else {
    // Level by level from the breakdown item's direct subitems: each level's items are
    // the subitems of the level above; only the deepest level stays with the query.
    sstring previous = sql_table_name_of(ts, rowsName + "o_level1");
    connection->DropTableIfExistsByName(ts, previous);
    CreateTableFromSelect(ts, connection, previous, itemColumn, "subitem as itemnum", subitems,
                          sstring("superitem = ") + DecimalText(item));
    connection->AddTemporaryTable(ts, previous);
    for (int64_t j = 2; j <= depth; j++) {
      const bool last = j == depth;
      sstring level = last ? deepest : sql_table_name_of(ts, rowsName + "o_level" + DecimalText(j));
      connection->DropTableIfExistsByName(ts, level);
      CreateTableFromSelect(ts, connection, level, last ? deepestColumns : itemColumn,
                            last ? deepestJoinedSelect : "s.subitem as itemnum",
                            subitems + " s inner join " + previous + " r on r.itemnum = s.superitem", "");
      if (!last || !rowsAreMapping) connection->AddTemporaryTable(ts, level);
      previous = level;
    }
  }
  if (rowsAreMapping) return;

  connection->DropTableIfExistsByName(ts, mapping);
  query->AddTemporaryTable(mapping);
  if (selfMapped && hierarchical) {
    // Level -1 of a hierarchical table: the leaves among the items below.
    CreateTableFromSelect(ts, connection, mapping, mappingColumns,
                          "r.itemnum as row_itemnum, r.itemnum as bottomlevel_itemnum",
                          rows + " r left join " + subitems + " s on s.superitem = r.itemnum", "s.superitem IS NULL");
  } else if (selfMapped) {
    CreateTableFromSelect(ts, connection, mapping, mappingColumns,
                          "itemnum as row_itemnum, itemnum as bottomlevel_itemnum", rows, "");
  } else {
    sstring from = leaves + " b inner join " + rows + " r on r.itemnum = b.superitem";
    sstring where;
    if (hierarchical) {
      from += leafJoin;
      where = "s.superitem IS NULL";
    }
    CreateTableFromSelect(ts, connection, mapping, mappingColumns,
                          "b.superitem as row_itemnum, b.bottomlevelitem as bottomlevel_itemnum", from, where);
    connection->AddTemporaryTable(ts, mapping);
  }
}

// The report table of a table element, for a query result of at most resultRows rows
// (-1: not known). The template reads it once, by the name it gave, in this process: when
// the rows it keeps fit (only the top rows, or every row of the result), the table stays
// in memory and load_table takes it from the kept report tables (report_work_tables.h).
// Otherwise, with an expression column, and under a configured table-name prefix or
// suffix (the stored name is not the one the template loads), it is made anew on disk.
//
// The table of only the top rows does not depend on the result, so it is made before the
// query (OpenTopReportTable), which is then told which rows the table keeps; the others
// are made once the query has run (OpenReportTable).
LocalFileTable* OpenTopReportTable(ThreadStruct* ts, ConfigNode* header, const sstring& givenName,
                                   const sstring& tableName, ReportQueryInfo* query, const ReportTableTop& top,
                                   ResultTopRows* kept) {
  if (givenName != tableName || HasExpressionColumn(ts, header)) return nullptr;
  LocalFileTable* table = NewInMemoryWorkTable(ts, header, tableName, false, top.rows);
  if (table == nullptr) return nullptr;
  const int64_t sortColumn = TopSortColumn(ts, header, table, ReportFieldColumns(ts, header, query), top);
  if (sortColumn < 0) {
    // Every row is kept after all.
    release_table(ts, table);
    return nullptr;
  }
  // populate_report_table reads field column c from result column c.
  *kept = ResultTopRows{top.rows, static_cast<uint32_t>(sortColumn), top.ascending};
  return table;
}

}  // namespace

LocalFileTable* OpenReportTable(ThreadStruct* ts, ConfigNode* header, const sstring& givenName,
                                const sstring& tableName, int64_t resultRows) {
  if (givenName == tableName && !HasExpressionColumn(ts, header)) {
    if (LocalFileTable* table = NewInMemoryWorkTable(ts, header, tableName, false, resultRows)) return table;
  }
  Table::DropTable(ts, tableName, false);
  return NewLocalFileTableFromSstring(ts, header, tableName, false, false, nullptr, false, 0);
}

void FinishReportTable(ThreadStruct* ts, LocalFileTable*& table) {
  LocalFileTable* done = table;
  table = nullptr;
  if (done->onlyInMemory)
    KeepReportWorkTable(ts, done);
  else
    release_table(ts, done);
}

void SQLDatabase::ReportQueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                                   const ReportTableTop& top) {
  // 1. The element's own copy of the header, which also goes into the result.
  if (ts->currentTableHeader == nullptr)
    RAISE_MESSAGE(ts, "Internal: currentTableHeader is NULL in GetHeaderForCurrentReportElement()");
  ConfigNode* header = ts->currentTableHeader->Clone(ts);
  result->AddSubnode(ts, header);
  GlobalsStruct* gs = ts->gs;

  // 2. The report table, new and empty (made with the query, 10).
  ConfigNode* nameNode = gs->volatileRoot->GetSubnode(ts, "report_table_name", false, true, false, false);
  sstring givenName(nameNode->GetStringValue(ts));
  sstring tableName = sql_table_name_of(ts, givenName);
  ReportTableHolder report{ts};
  new_ConfigNode_child(ts, result, "data", true, true);

  // 3.
  if (gs->volatileRoot->GetSubnode(ts, "report_element_number", false, false, false, false) == nullptr)
    config_set_integer(ts, gs->volatileRoot, "report_element_number", 0);

  // 4. The filter, the query state and the table the query reads.
  NodeGuard filterTree(ts, get_report_filter_tree(ts));
  ReportQueryInfo query(ts);
  query.xrefGroup = choose_xref_group(this, ts, header, filterTree.get(), &query);
  SQLConnection* connection = GetSQLConnection(ts);
  if (filter_is_within_only(ts, filterTree.get())) query.flags |= ReportQueryInfo::withinOnlyFilter;
  if (header_has_duplicate_fields(this, ts, header)) query.flags |= ReportQueryInfo::duplicateFieldColumns;

  // 5, 6. The drill-down tables of the columns whose rows come from a hierarchy.
  ShowProgress(ts, "$lang_stats.progress.step.computing_report_table_rows", true);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  const int64_t columns = header->NumNodes(ts);
  for (int64_t i = 0; i < columns; i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    sstring fieldName;
    const int64_t f = ColumnDatabaseField(ts, column, fieldName);
    if (f == -1) continue;
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, f);
    if (!column_needs_rows_table(this, ts, &query, column) || query.HasFlag(ReportQueryInfo::rawRowsQuery) ||
        !field->IsNormalized(ts) || field->GetAggregationOperator(ts) == AGGREGATION_UNIQUE)
      continue;
    BuildDrillDownTables(this, ts, &query, filterTree.get(), header, column, i, f, fieldName);
  }

  // 7.
  if (query.xrefGroup == -1) {
    ShowProgress(ts, "$lang_stats.progress.step.querying_main_table", false);
  } else {
    config_set_sstring(ts, gs->volatileRoot, "param1", get_xref_group_info(ts, query.xrefGroup)->label);
    ShowProgress(ts, "$lang_stats.progress.step.querying_xref_table", false);
  }

  // 8, 9. The statement: the WHERE text records the joins that the FROM text emits.
  sstring select = build_report_select_list(this, ts, filterTree.get(), header, &query);
  sstring where = build_full_report_where_clause(this, ts, filterTree.get(), header, &query);
  sstring from = build_report_from_clause(this, ts, filterTree.get(), header, &query);
  sstring groupBy = build_report_group_by_list(this, ts, header, &query);
  sstring statement = sstring("select ") + select + " from " + from;
  if (where.length > 0) statement += sstring(" where ") + where;
  if (groupBy.length > 0) statement += sstring(" group by ") + groupBy;

  // 10 - 12. The report table: of the top rows, before the query, which then gives only
  // rows among them where it can; any other once the query tells how many rows it may
  // give.
  ResultTopRows kept;
  LocalFileTable* table = OpenTopReportTable(ts, header, givenName, tableName, &query, top, &kept);
  report.table = table;
  std::unique_ptr<SQLQueryResult> rows;
  {
    MainQueryFlag mainQuery(ts);
    if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(0);
    rows.reset(table != nullptr ? connection->RunQueryKeepingTop(ts, statement, kept, __FILE__, __LINE__)
                                : connection->RunQuery(ts, statement, __FILE__, __LINE__));
  }
  if (table == nullptr) {
    table = OpenReportTable(ts, header, givenName, tableName, rows != nullptr ? rows->GetRowsBound() : 0);
    report.table = table;
  }
  ShowProgress(ts, "$lang_stats.progress.step.caching_report_from_query_result", false);
  if (rows != nullptr) populate_report_table(this, ts, rows.get(), header, report.table, &query, &top);
  rows.reset();

  // 13. The query info drops its own tables when it goes (14).
  if (table->onlyInMemory) {
    report.table = nullptr;
    KeepReportWorkTable(ts, table);
  } else {
    report.Close();
  }
  connection->DropTemporaryTables(ts);
  ShowProgress(ts, "$lang_stats.progress.step.generating_report_from_cache", false);
}
