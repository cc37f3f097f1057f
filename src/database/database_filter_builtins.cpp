// The built-ins through which database-filter code sees the pass: the row count, the
// first and current row numbers, the cells of the current row or of any row by column
// name (with or without translation between item numbers and items), and the step of
// the filter internal_optimize that adds the row to the cross-reference and index
// builds. They work on the thread's filter table (ThreadStruct::currentDatabaseFilterTable)
// and its DatabaseFilterContext; outside a pass the cell built-ins and the optimize step
// fail with ERROR_INTERNAL_MISC.
//
// The column of a cell built-in is found when its code node is compiled, for a constant
// name or a constant filter variable (PrepareFilterCellColumn); otherwise it is
// looked up by name on every call. Rows given by number must lie in the filter table:
// a row outside it is an error, never a read past its end or a row appended to it.
#include <cstring>
#include <string>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/column_indexes.h"
#include "database/database.h"
#include "database/database_builtins.h"
#include "database/database_field_info.h"
#include "tables/table.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// ERROR_INTERNAL_MISC naming the place in this file: no database-filter pass is running.
Table* FilterTable(ThreadStruct* ts, int line) {
  Table* table = ts->currentDatabaseFilterTable;
  if (table != nullptr) return table;
  SetErrorParameter(ts, 1, sstring((std::string("builtins_database_filter:") + std::to_string(line)).c_str()));
  RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", __FILE__, line);
}

std::string Quoted(const std::string& name) { return EscapeForMessage(sstring(name.c_str())).text; }

// How an unknown column name is reported by each built-in.
enum class UnknownColumn { kGetCell, kGetByRow, kSetCell, kSetByRow };

[[noreturn]] void RaiseUnknownColumn(ThreadStruct* ts, Table* table, const std::string& name, UnknownColumn kind) {
  switch (kind) {
    case UnknownColumn::kGetCell:
      RAISE_MESSAGE_TEXT(
          ts, "Unknown column '" + Quoted(name) + "' in get_database_filter_cell_rownum_colname() or similar");
    case UnknownColumn::kGetByRow:
      RAISE_MESSAGE_TEXT(ts, "Unknown column '" + Quoted(name) + "' in get_database_filter_cell_rownum_colname()");
    case UnknownColumn::kSetCell:
      RAISE_MESSAGE_TEXT(ts, "Unknown column " + Quoted(name) + " in table " + Quoted(table->name.text) + "\n");
    case UnknownColumn::kSetByRow:
      RAISE_MESSAGE_TEXT(ts, "Unknown column '" + Quoted(name) + "' in set_database_filter_cell_rownum_colname()");
  }
  RAISE_MESSAGE_TEXT(ts, "Internal: unknown column of a database filter cell");
}

// The evaluated parameter of that name.
ConfigNode* Evaluated(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return EvaluateParameter(ts, RequiredParameter(ts, node, name));
}

// The column of the call: the one found when the code was compiled, else the evaluated
// column_name looked up in the filter table.
uint32_t CellColumn(ThreadStruct* ts, ConfigNode* node, Table* table, UnknownColumn kind) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  if (cache->columnNumber >= 0 && cache->columnNumber < table->numColumns)
    return static_cast<uint32_t>(cache->columnNumber);
  NodeGuard value(ts, Evaluated(ts, node, "column_name"));
  std::string name = value->GetStringValue(ts);
  int32_t column = table->GetColumnNumber(ts, name.c_str());
  if (column < 0) RaiseUnknownColumn(ts, table, name, kind);
  return static_cast<uint32_t>(column);
}

bool ConvertItemnums(ThreadStruct* ts, ConfigNode* node) {
  NodeGuard value(ts, Evaluated(ts, node, "convert_itemnums"));
  return value->GetBoolValue(ts);
}

// A row given by number, checked against the filter table.
int64_t RowNumber(ThreadStruct* ts, ConfigNode* node) {
  NodeGuard value(ts, Evaluated(ts, node, "row_number"));
  return value->GetInt64Value(ts);
}

void CheckRow(ThreadStruct* ts, Table* table, int64_t row) {
  int64_t rows = table->GetNumRows();
  if (row >= 0 && row < rows) return;
  RAISE_MESSAGE_TEXT(ts, "Row " + std::to_string(row) + " is outside the database filter table, whose rows are 0 to " +
                             std::to_string(rows - 1));
}

// The database field whose items the column's cells number, when the call converts and
// the field is normalized; else -1.
int64_t ConvertedField(ThreadStruct* ts, Table* table, uint32_t column, bool convert) {
  if (!convert) return -1;
  const std::vector<int32_t>& fields = ts->databaseFilter.columnFields;
  int64_t field = column < fields.size() ? fields[column] : table->columns[column].databaseFieldNum;
  if (field < 0) return -1;
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  if (field >= info->GetNumberOfFields()) return -1;
  return info->GetFieldInfo(ts, field)->IsNormalized(ts) ? field : -1;
}

ConfigNode* CellText(ThreadStruct* ts, Table* table, int64_t row, uint32_t column, bool convert) {
  int64_t field = ConvertedField(ts, table, column, convert);
  if (field < 0) return new_string_value_node(ts, table->GetCellValueAsString(ts, row, column, true));
  int64_t itemNum = table->GetIntCell(ts, row, column, false);
  const char* item = itemNum < 0 || itemNum == kTableNullInt ? nullptr : get_database(ts)->GetItemFromNum(ts, field, itemNum);
  return new_string_value_node(ts, item != nullptr ? item : "(null)");
}

// The number a setter stores: the item number of the value's text (added when new) for
// a converted cell, else the value as an integer.
int64_t StoredNumber(ThreadStruct* ts, Table* table, uint32_t column, bool convert, ConfigNode* value, bool wide) {
  int64_t field = ConvertedField(ts, table, column, convert);
  if (field >= 0) return get_database(ts)->GetNumFromItem(ts, field, value->GetStringValue(ts));
  return wide ? value->GetInt64Value(ts) : value->GetIntValue(ts);
}

// ---- Row numbers ----

ConfigNode* builtin_get_database_filter_num_rows(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_uint64_value_node(ts, static_cast<uint64_t>(ts->databaseFilter.numRows));
}

ConfigNode* builtin_get_database_filter_first_rownum(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_uint64_value_node(ts, static_cast<uint64_t>(ts->databaseFilter.firstRow));
}

ConfigNode* builtin_get_database_filter_current_rownum(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_uint64_value_node(ts, static_cast<uint64_t>(ts->currentDatabaseFilterRow));
}

// ---- Cells ----

// get_database_filter_cell(column_name, convert_itemnums): a cell of the current row.
ConfigNode* builtin_get_database_filter_cell(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  Table* table = FilterTable(ts, __LINE__);
  uint32_t column = CellColumn(ts, node, table, UnknownColumn::kGetCell);
  bool convert = ConvertItemnums(ts, node);
  return CellText(ts, table, ts->currentDatabaseFilterRow, column, convert);
}

// get_database_filter_cell_rownum_colname(row_number, column_name, convert_itemnums).
ConfigNode* builtin_get_database_filter_cell_rownum_colname(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t row = RowNumber(ts, node);
  Table* table = FilterTable(ts, __LINE__);
  uint32_t column = CellColumn(ts, node, table, UnknownColumn::kGetByRow);
  bool convert = ConvertItemnums(ts, node);
  CheckRow(ts, table, row);
  return CellText(ts, table, row, column, convert);
}

// set_database_filter_cell(column_name, set_value, convert_itemnums): sets a cell of the
// current row (an int or item-number column).
ConfigNode* builtin_set_database_filter_cell(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, Evaluated(ts, node, "set_value"));
  Table* table = FilterTable(ts, __LINE__);
  uint32_t column = CellColumn(ts, node, table, UnknownColumn::kSetCell);
  int32_t type = table->GetColumnType(column);
  if (type != TABLE_COLUMN_INT && type != TABLE_COLUMN_DATABASE_ITEMNUM)
    RAISE_MESSAGE_TEXT(ts, std::string("Unsupported column type ") + Table::TableColumnTypeToString(ts, type) +
                               " in Evaluate_set_database_filter_cell()\n");
  bool convert = ConvertItemnums(ts, node);
  int64_t row = ts->currentDatabaseFilterRow;
  table->SetIntCell(ts, row, column, StoredNumber(ts, table, column, convert, value.get(), false));
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('H')))
    *debug << "Set database filter field " << table->GetColumnName(column) << " to " << value->GetStringValue(ts)
           << " in row " << row << "\n";
  return new_string_value_node(ts, "");
}

// set_database_filter_cell_rownum_colname(row_number, column_name, set_value,
// convert_itemnums): sets a cell of an int column in any row.
ConfigNode* builtin_set_database_filter_cell_rownum_colname(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t row = RowNumber(ts, node);
  Table* table = FilterTable(ts, __LINE__);
  uint32_t column = CellColumn(ts, node, table, UnknownColumn::kSetByRow);
  NodeGuard value(ts, Evaluated(ts, node, "set_value"));
  int32_t type = table->GetColumnType(column);
  if (type != TABLE_COLUMN_INT) RAISE_MESSAGE_TEXT(ts, "Unknown table column type: " + std::to_string(type) + "\n");
  bool convert = ConvertItemnums(ts, node);
  CheckRow(ts, table, row);
  table->SetIntCell(ts, row, column, StoredNumber(ts, table, column, convert, value.get(), true));
  return new_string_value_node(ts, "");
}

// ---- internal_optimize ----

// Adds the current row to the cross-reference builds (unless only indexes are rebuilt)
// and, on internal_sql, to the column indexes (unless only cross-references are).
ConfigNode* builtin_internal_optimize_current_database_filter_row(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  FilterTable(ts, __LINE__);
  auto* database = dynamic_cast<SQLDatabase*>(get_database(ts));
  if (database == nullptr) RAISE_MESSAGE_TEXT(ts, "Internal: the database filters need an SQL database");
  OptimizeCurrentDatabaseFilterRow(ts, database);
  return new_string_value_node(ts, "");
}

// ---- The column of a cell built-in, prepared when its code node is compiled ----

// The database-filter cell built-ins: a literal column name, or a variable of the
// running database filter declared constant, names its column of the filter table once.
[[noreturn]] void RaiseUnknownColumn(ThreadStruct* ts, const char* name) {
  RAISE_MESSAGE(ts, (sstring("Unknown column '") + EscapeForMessage(sstring(name)) +
                     "' in get_database_filter_cell_rownum_colname() or similar")
                        .text);
}

int32_t ColumnOf(ThreadStruct* ts, const char* name) {
  int32_t column = ts->currentDatabaseFilterTable->GetColumnNumber(ts, name);
  if (column == -1) RaiseUnknownColumn(ts, name);
  return column;
}

void PrepareFilterCellColumn(ThreadStruct* ts, ExpressionCache* cache) {
  cache->columnNumber = -1;
  ConfigNode* operand = cache->cachedNode->FindDirectSubnode(ts, "column_name", 11);
  if (operand == nullptr || ts->currentDatabaseFilterTable == nullptr) return;
  if (IsConstantParameter(ts, operand)) {
    std::string name(operand->GetStringValue(ts));
    cache->columnNumber = ColumnOf(ts, name.c_str());
    return;
  }
  ConfigNode* type = operand->FindDirectSubnode(ts, "type", 4);
  if (type == nullptr || strcmp(type->GetStringValue(ts), "variable_value") != 0) return;
  ConfigNode* variableName = operand->FindDirectSubnode(ts, "variable_name", 13);
  ConfigNode* variables = ts->databaseFilterVariables;
  if (variableName == nullptr || variables == nullptr) return;
  std::string name(variableName->GetStringValue(ts));
  ConfigNode* variable = variables->FindDirectSubnode(ts, name.c_str(), name.size());
  if (variable == nullptr) return;
  ConfigNode* constant = variable->FindDirectSubnode(ts, "constant", 8);
  if (constant == nullptr || !constant->GetBoolValue(ts)) return;
  std::string column(variable->GetStringValue(ts));
  cache->columnNumber = ColumnOf(ts, column.c_str());
}

}  // namespace

void RegisterDatabaseFilterBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_get_database_filter_num_rows] = builtin_get_database_filter_num_rows;
  slots[kTarvic_get_database_filter_first_rownum] = builtin_get_database_filter_first_rownum;
  slots[kTarvic_get_database_filter_current_rownum] = builtin_get_database_filter_current_rownum;
  slots[kTarvic_get_database_filter_cell] = builtin_get_database_filter_cell;
  slots[kTarvic_get_database_filter_cell_rownum_colname] = builtin_get_database_filter_cell_rownum_colname;
  slots[kTarvic_set_database_filter_cell] = builtin_set_database_filter_cell;
  slots[kTarvic_set_database_filter_cell_rownum_colname] = builtin_set_database_filter_cell_rownum_colname;
  slots[kTarvic_internal_optimize_current_database_filter_row] = builtin_internal_optimize_current_database_filter_row;
  for (int n : {kTarvic_set_database_filter_cell, kTarvic_get_database_filter_cell,
                kTarvic_get_database_filter_cell_rownum_colname, kTarvic_set_database_filter_cell_rownum_colname})
    SetExpressionCachePreparer(n, PrepareFilterCellColumn);
}
