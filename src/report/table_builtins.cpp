// Table built-ins: Tarvic code's access to local tables through table values. Tables
// are made and opened by create_table and load_table (and returned by the SQL and SSQL
// built-ins), read and written cell by cell, sorted by one column, and destroyed by
// unload_table. Every table value is checked against the tables open on this thread
// (table_values.h), and every row and column number against the table's size, before a
// cell is touched.
//
// sum_and_max_table works on a table held as nodes (a report result's data node), not
// on a table value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/sql_connection.h"
#include "report/report_builtins.h"
#include "report/report_expressions.h"
#include "report/report_work_tables.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/table_values.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// The open table of parameter n. Both are read before any other code runs, so a
// variable is read in place rather than copied (a loop's row and column numbers, on
// every cell of a report).
Table* TableParameter(ThreadStruct* ts, ConfigNode* node, int n, const char* builtin) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return TarvicTableOfValue(ts, value.get(), builtin);
}

int64_t IntParameter(ThreadStruct* ts, ConfigNode* node, int n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetInt64Value(ts);
}

[[noreturn]] void RaiseOutOfRange(ThreadStruct* ts, Table* table, const char* key, int64_t number, int64_t count) {
  SetErrorParameter(ts, 1, sstring(std::to_string(number).c_str()));
  SetErrorParameter(ts, 2, table->name);
  SetErrorParameter(ts, 3, sstring(std::to_string(count).c_str()));
  RAISE_MESSAGE(ts, key);
}

// A column number within the table's columns.
uint32_t CheckedColumn(ThreadStruct* ts, Table* table, int64_t column) {
  if (column < 0 || column >= table->numColumns)
    RaiseOutOfRange(ts, table, "$lang_messages.ERROR_TABLE_COLUMN_OUT_OF_RANGE", column, table->numColumns);
  return static_cast<uint32_t>(column);
}

// A row number of a row the table holds (reads), or any row from 0 on (writes, which
// extend the table).
int64_t CheckedRow(ThreadStruct* ts, Table* table, int64_t row, bool forWriting) {
  int64_t rows = table->GetNumRows();
  if (row < 0 || (!forWriting && row >= rows))
    RaiseOutOfRange(ts, table, "$lang_messages.ERROR_TABLE_ROW_OUT_OF_RANGE", row, rows);
  return row;
}

// create_table(name, header): a new local table of that name with the header's columns
// (an existing table of the name is opened as it is).
ConfigNode* builtin_create_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  NodeGuard headerValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  ConfigNode* header = headerValue->GetNodeValue(ts);
  // The name becomes a folder below the database's Tables folder; it can never be a
  // path of its own, since names reach here from requests too.
  CheckTableName(ts, sstring(name.c_str()));
  Table* table = NewLocalFileTable(ts, header, name.c_str(), false, false, nullptr, false, 0);
  return NewTarvicTableValue(ts, table);
}

// load_table(name): the existing local table of that name (a report table this run
// keeps in memory included: loading hands it over).
ConfigNode* builtin_load_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  CheckTableName(ts, sstring(name.c_str()));
  if (LocalFileTable* held = TakeReportWorkTable(ts, sstring(name.c_str()))) return NewTarvicTableValue(ts, held);
  Table* table = NewLocalFileTable(ts, nullptr, name.c_str(), false, false, nullptr, false, 0);
  return NewTarvicTableValue(ts, table);
}

// unload_table(table): destroys the table; every value that refers to it is stale from
// now on. A value that holds no table does nothing.
ConfigNode* builtin_unload_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  if (value->nodeType == CONFIG_NODE_TABLE && value->GetTableValue(ts) != nullptr) {
    Table* table = TarvicTableOfValue(ts, value.get(), "unload_table");
    ReleaseTarvicTable(ts, table);
  }
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_get_table_header(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "get_table_header");
  return new_node_value_node(ts, table->headerNode);
}

ConfigNode* builtin_get_table_name(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "get_table_name");
  return new_string_value_node(ts, table->name.text);
}

ConfigNode* builtin_table_get_num_rows(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "table_get_num_rows");
  return new_int_value_node(ts, table->GetNumRows());
}

// table_get_cell_value(table, row_num, column_num): the cell by its column's type.
ConfigNode* builtin_table_get_cell_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "table_get_cell_value");
  int64_t row = IntParameter(ts, node, 2);
  int64_t columnNumber = IntParameter(ts, node, 3);
  uint32_t column = CheckedColumn(ts, table, columnNumber);
  CheckedRow(ts, table, row, false);
  int32_t type = table->GetColumnType(column);
  switch (type) {
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_DATABASE_ITEMNUM:
    case TABLE_COLUMN_CUSTOM_ITEMNUM:
    case TABLE_COLUMN_SET:
      return new_int64_value_node(ts, table->GetIntCell(ts, row, column, true));
    case TABLE_COLUMN_FLOAT:
      return new_float_value_node(ts, table->GetFloatCell(ts, row, column));
    case TABLE_COLUMN_VARCHAR:
      return new_string_value_node(ts, table->GetStringCell(ts, row, column));
    default:
      RAISE_MESSAGE(ts, ("Internal Error: Unknown column type " + std::to_string(type) + " in table").c_str());
  }
}

// table_get_cell_string_value(table, row_num, column_num): the cell as text, item
// numbers as their items.
ConfigNode* builtin_table_get_cell_string_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "table_get_cell_string_value");
  int64_t row = IntParameter(ts, node, 2);
  uint32_t column = CheckedColumn(ts, table, IntParameter(ts, node, 3));
  CheckedRow(ts, table, row, false);
  return new_string_value_node(ts, table->GetCellValueAsString(ts, row, column, false));
}

// table_set_cell_value(table, row_num, column_num, setValue): a number into an integer,
// item-number or float column.
ConfigNode* builtin_table_set_cell_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "table_set_cell_value");
  int64_t row = IntParameter(ts, node, 2);
  uint32_t column = CheckedColumn(ts, table, IntParameter(ts, node, 3));
  CheckedRow(ts, table, row, true);
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 4)));
  int32_t type = table->GetColumnType(column);
  switch (type) {
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_DATABASE_ITEMNUM:
    case TABLE_COLUMN_CUSTOM_ITEMNUM:
      table->SetIntCell(ts, row, column, value->GetInt64Value(ts));
      break;
    case TABLE_COLUMN_FLOAT:
      table->SetFloatCell(ts, row, column, value->GetFloatValue(ts));
      break;
    default:
      RAISE_MESSAGE(ts, ("Internal Error: Unknown column type " + std::to_string(type) +
                         " in table_set_cell_value()")
                            .c_str());
  }
  return new_string_value_node(ts, "");
}

// table_set_cell_string_value(table, row_num, column_num, setValue): a text, converted by
// the column's type.
ConfigNode* builtin_table_set_cell_string_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "table_set_cell_string_value");
  int64_t row = IntParameter(ts, node, 2);
  uint32_t column = CheckedColumn(ts, table, IntParameter(ts, node, 3));
  CheckedRow(ts, table, row, true);
  std::string text = TextParameter(ts, node, 4);
  // Numbers and texts are stored as they are; item numbers and sets go through the
  // table's own conversion (the item's number, added to its dictionary when new).
  switch (table->GetColumnType(column)) {
    case TABLE_COLUMN_INT:
      table->SetIntCell(ts, row, column, text == "NULL" ? kTableNullInt : strtoll(text.c_str(), nullptr, 10));
      break;
    case TABLE_COLUMN_FLOAT:
      table->SetFloatCell(ts, row, column, text == "NULL" ? kTableNullFloat : strtod(text.c_str(), nullptr));
      break;
    case TABLE_COLUMN_VARCHAR:
      table->SetStringCell(ts, row, column, text.c_str());
      break;
    default:
      table->SetCellValueAsString(ts, row, column, text.c_str());
      break;
  }
  return new_string_value_node(ts, "");
}

// The item text of an item-number cell ("NULL" for a NULL cell), whether or not the
// table translates item numbers in its text forms.
std::string ItemText(ThreadStruct* ts, Table* table, int64_t row, uint32_t column) {
  const bool resolving = table->resolveSqlItemnums;
  table->resolveSqlItemnums = true;
  try {
    std::string text = table->GetCellValueAsString(ts, row, column, false);
    table->resolveSqlItemnums = resolving;
    return text;
  } catch (...) {
    table->resolveSqlItemnums = resolving;
    throw;
  }
}

// A cell of the report table by column name, for cell_by_name and
// cell_by_row_number_and_name.
ConfigNode* ReportTableCell(ThreadStruct* ts, const char* builtin, int64_t row, const std::string& columnName) {
  Table* table = ts->reportGenerationTable;
  if (table == nullptr)
    RAISE_MESSAGE(ts, ("Internal: " + std::string(builtin) + "() called, but ts.reportGenerationTable is NULL").c_str());
  int32_t column = table->GetColumnNumber(ts, columnName.c_str());
  if (column < 0) {
    RAISE_MESSAGE(ts, ("Unknown column '" + std::string(EscapeForMessage(sstring(columnName.c_str())).text) +
                       "' in " + builtin + "()")
                          .c_str());
  }
  CheckedRow(ts, table, row, false);
  int32_t type = table->GetColumnType(static_cast<uint32_t>(column));
  switch (type) {
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_SET:
      return new_int64_value_node(ts, table->GetIntCell(ts, row, static_cast<uint32_t>(column), true));
    case TABLE_COLUMN_FLOAT:
      return new_float_value_node(ts, table->GetFloatCell(ts, row, static_cast<uint32_t>(column)));
    case TABLE_COLUMN_DATABASE_ITEMNUM:
    case TABLE_COLUMN_CUSTOM_ITEMNUM:
      return new_string_value_node(ts, ItemText(ts, table, row, static_cast<uint32_t>(column)).c_str());
    default:
      RAISE_MESSAGE(ts, ("Internal::Unknown table column type " + std::to_string(type) +
                         " in Evaluate_cell_by_name()\n")
                            .c_str());
  }
}

// cell_by_name(column_name): the report row being evaluated.
ConfigNode* builtin_cell_by_name(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  return ReportTableCell(ts, "cell_by_name", ts->reportGenerationRow, name);
}

// cell_by_row_number_and_name(row_number, column_name): any row of the report table.
ConfigNode* builtin_cell_by_row_number_and_name(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t row = IntParameter(ts, node, 1);
  std::string name = TextParameter(ts, node, 2);
  return ReportTableCell(ts, "cell_by_row_number_and_name", row, name);
}

// "Evaluation error: " + key + " (at <file>:<line>)" raised for the call node.
[[noreturn]] void RaiseEvaluationErrorTableBuiltins(ThreadStruct* ts, ConfigNode* call, const char* key) {
  std::string message = std::string("Evaluation error: ") + key;
  if (call->sourceNode != nullptr) {
    message += std::string(" (at ") + EscapeForMessage(call->sourceNode->GetFilePathname(ts)).text + ":" +
               std::to_string(call->sourceLine) + ")";
  }
  RAISE_MESSAGE(ts, message.c_str());
}

// sort_table(table, column, sort_type, dbfieldnum, ascending): the rows in place by one
// column.
ConfigNode* builtin_sort_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "sort_table");
  int64_t column = IntParameter(ts, node, 2);
  std::string sortType = TextParameter(ts, node, 3);
  int64_t databaseField = IntParameter(ts, node, 4);
  NodeGuard ascending(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 5)));
  SortColumn key;
  if (sortType == "integer") {
    key.kind = SORT_COMPARISON_INTEGER;
  } else if (sortType == "float") {
    key.kind = SORT_COMPARISON_FLOAT;
  } else if (sortType == "alphabetical") {
    key.kind = SORT_COMPARISON_ALPHABETICAL;
  } else if (sortType == "chronological") {
    key.kind = SORT_COMPARISON_CHRONOLOGICAL;
  } else {
    ts->gs->volatileRoot->GetSubnode(ts, "type", false, false, true)
        ->AssignString(ts, EscapeForMessage(sstring(sortType.c_str())).text);
    RaiseEvaluationErrorTableBuiltins(ts, node, "$lang_messages.ERROR_UNKNOWN_SORT_TYPE");
  }
  key.column = CheckedColumn(ts, table, column);
  key.databaseFieldNum = databaseField;
  key.ascending = ascending->GetBoolValue(ts);
  table->Sort(ts, std::vector<SortColumn>{key});
  return new_string_value_node(ts, "");
}

// ---- sum_and_max_table ----

// How a column of the node table is summed.
enum class CellKindTableBuiltins { kNone, kInteger, kFloat };

CellKindTableBuiltins KindOfCell(ConfigNode* cell) {
  switch (cell->nodeType) {
    case CONFIG_NODE_FLOAT:
    case CONFIG_NODE_STRING:
      return CellKindTableBuiltins::kFloat;
    case CONFIG_NODE_INT:
    case CONFIG_NODE_INT64:
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_UINT64:
      return CellKindTableBuiltins::kInteger;
    default:
      return CellKindTableBuiltins::kNone;
  }
}

// The whole part of x, NaN as 0 and values beyond the range at its ends.
int64_t WholePart(double x) {
  if (!(x == x)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(x);
}

struct ColumnTotals {
  int64_t position = -1;
  bool seen = false;
  int64_t sum = 0, max = 0;
  double fsum = 0, fmax = 0;
  bool isFloat = false;
};

// sum_and_max_table(table_node, sum_node, max_node): per header column, the sum and the
// largest value of the rows' cells into one subnode per column (named by position). The
// maximum is the largest value the column holds (a column of negative numbers has a
// negative maximum); integers of any width are summed as integers, texts and floats as
// floats.
// evaluate_expressions_in_table(table, query_info): the computed columns of a report
// table, row by row, by the expressions of query_info's header (query_info: a node, or
// its path).
ConfigNode* builtin_evaluate_expressions_in_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = TableParameter(ts, node, 1, "evaluate_expressions_in_table");
  if (!table->IsLocalFileTable())
    RAISE_MESSAGE(ts, "evaluate_expressions_in_table() called with table parameter which is not a LocalFileTable");
  NodeGuard infoValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  ConfigNode* queryInfo = infoValue->GetNodeValue(ts);
  if (queryInfo == nullptr) RAISE_MESSAGE(ts, "evaluate_expressions_in_table() called without a query_info node");
  ConfigNode* header = queryInfo->GetSubnode(ts, "header", false, true, false, false);
  if (ConfigNode* days = queryInfo->GetSubnode(ts, "number_of_days", false, false, false, false))
    config_set_string(ts, ts->gs->volatileRoot, "number_of_days", DecimalText(days->GetInt64Value(ts)).text);
  // The expressions may look up items: the profile's database, read-only, on its
  // connection.
  open_database(ts, true);
  get_database(ts)->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  EvaluateExpressionsInTable(ts, table, header);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_sum_and_max_table(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* root = ts->gs->root;
  ConfigNode* rows = root->GetSubnode(ts, TextParameter(ts, node, 1).c_str(), false, true, false, true);
  ConfigNode* sums = root->GetSubnode(ts, TextParameter(ts, node, 2).c_str(), false, true, false, true);
  ConfigNode* maxes = root->GetSubnode(ts, TextParameter(ts, node, 3).c_str(), false, true, false, true);
  ConfigNode* parent = rows->parentNode;
  // The node was found below the root, so it has a parent.
  ConfigNode* header = parent->GetSubnode(ts, "header", false, true, false, false);

  int64_t columnCount = header->SubnodeCount();
  std::vector<ColumnTotals> totals(static_cast<size_t>(columnCount));
  ConfigNode* first = rows->SubnodeCount() > 0 ? rows->SubnodeAt(0) : nullptr;
  for (int64_t c = 0; c < columnCount; c++) {
    ColumnTotals& t = totals[static_cast<size_t>(c)];
    if (first == nullptr) continue;
    ConfigNode* fieldName = header->SubnodeAt(c)->FindDirectSubnode(ts, "field_name", 10);
    if (fieldName == nullptr) continue;
    std::string name = fieldName->GetStringValue(ts);
    for (int64_t i = 0; i < first->SubnodeCount(); i++)
      if (name == first->SubnodeAt(i)->GetName()) t.position = i;
    if (t.position >= 0) t.isFloat = KindOfCell(first->SubnodeAt(t.position)) == CellKindTableBuiltins::kFloat;
  }

  for (int64_t r = 0; r < rows->SubnodeCount(); r++) {
    ConfigNode* row = rows->SubnodeAt(r);
    for (ColumnTotals& t : totals) {
      if (t.position < 0) continue;
      if (t.position >= row->SubnodeCount()) {
        RAISE_MESSAGE(ts, ("Internal: Attempt to get node number " + std::to_string(t.position) + " from node " +
                           EscapeForMessage(sstring(row->GetFullName(ts))).text + ", which has only " +
                           std::to_string(row->SubnodeCount()) + " subnodes")
                              .c_str());
      }
      ConfigNode* cell = row->SubnodeAt(t.position);
      CellKindTableBuiltins kind = KindOfCell(cell);
      if (kind == CellKindTableBuiltins::kNone) continue;
      if (t.isFloat) {
        double x = cell->GetFloatValue(ts);
        if (!t.seen || x > t.fmax) t.fmax = x;
        t.fsum += x;
      } else {
        // Unsigned cells count as signed 64-bit values, as Tarvic arithmetic makes them;
        // a text or float cell in an integer column counts by its whole part.
        int64_t n;
        if (kind == CellKindTableBuiltins::kFloat)
          n = WholePart(cell->GetFloatValue(ts));
        else if (cell->nodeType == CONFIG_NODE_UINT || cell->nodeType == CONFIG_NODE_UINT64)
          n = static_cast<int64_t>(cell->GetUInt64Value(ts));
        else
          n = cell->GetInt64Value(ts);
        if (!t.seen || n > t.max) t.max = n;
        t.sum = static_cast<int64_t>(static_cast<uint64_t>(t.sum) + static_cast<uint64_t>(n));
      }
      t.seen = true;
    }
  }

  sums->DeleteAllSubnodes(ts);
  maxes->DeleteAllSubnodes(ts);
  for (int64_t c = 0; c < columnCount; c++) {
    const ColumnTotals& t = totals[static_cast<size_t>(c)];
    std::string name = std::to_string(c);
    for (ConfigNode* target : {sums, maxes}) {
      bool isSum = target == sums;
      ConfigNode* value;
      if (t.isFloat) {
        value = new_float_value_node(ts, isSum ? t.fsum : t.fmax);
      } else {
        value = new_int_value_node(ts, isSum ? t.sum : t.max);
      }
      value->SetName(ts, name.c_str());
      target->AddSubnode(ts, value);
    }
  }
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterTableBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_create_table] = builtin_create_table;
  slots[kTarvic_load_table] = builtin_load_table;
  slots[kTarvic_unload_table] = builtin_unload_table;
  slots[kTarvic_get_table_header] = builtin_get_table_header;
  slots[kTarvic_get_table_name] = builtin_get_table_name;
  slots[kTarvic_table_get_num_rows] = builtin_table_get_num_rows;
  slots[kTarvic_table_get_cell_value] = builtin_table_get_cell_value;
  slots[kTarvic_table_get_cell_string_value] = builtin_table_get_cell_string_value;
  slots[kTarvic_table_set_cell_value] = builtin_table_set_cell_value;
  slots[kTarvic_table_set_cell_string_value] = builtin_table_set_cell_string_value;
  slots[kTarvic_cell_by_name] = builtin_cell_by_name;
  slots[kTarvic_cell_by_row_number_and_name] = builtin_cell_by_row_number_and_name;
  slots[kTarvic_sort_table] = builtin_sort_table;
  slots[kTarvic_sum_and_max_table] = builtin_sum_and_max_table;
  slots[kTarvic_evaluate_expressions_in_table] = builtin_evaluate_expressions_in_table;
}
