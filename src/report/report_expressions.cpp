/*
 * Maps a field's aggregation code to an SQL function name, and fills the computed cells of a
 * report table. The second job has two stages: it first prepares one code node for each column
 * with an expression, then walks the rows and evaluates those nodes, storing each result before
 * the next one runs. The thread struct carries the current table and row to the code being
 * evaluated.
 */
#include "report/report_expressions.h"

#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "tables/table.h"

// The numeric type makes no difference to the SQL word: AGGREGATION_INT_SUM and
// AGGREGATION_FLOAT_SUM both give "sum". A code outside the list raises an error that shows its
// number.
sstring SQLAggregationOperator(Database* database, ThreadStruct* ts, int64_t databaseFieldNum) {
  int32_t code = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum)->GetAggregationOperator(ts);
  switch (code) {
    case AGGREGATION_INT_SUM:
    case AGGREGATION_INT64_SUM:
    case AGGREGATION_FLOAT_SUM:
      return "sum";
    case AGGREGATION_INT_MAXIMUM:
    case AGGREGATION_FLOAT_MAXIMUM:
    case AGGREGATION_DATE_TIME_MAXIMUM:
      return "max";
    case AGGREGATION_INT_MINIMUM:
    case AGGREGATION_FLOAT_MINIMUM:
    case AGGREGATION_DATE_TIME_MINIMUM:
      return "min";
    case AGGREGATION_COUNT:
      return "count";
    case AGGREGATION_UNIQUE:
      RAISE_MESSAGE(ts, "Internal Error: SQLAggregationOperator() called for unique field");
    default:
      RAISE_MESSAGE(ts, (sstring("Aggregation type ") + DecimalText(code) + " not handled in report build").text);
  }
}

namespace {

// The table whose rows are being evaluated, set for the length of a pass: a table
// built-in called after it must not reach a table that its owner may have freed since.
struct ReportGenerationScope {
  ThreadStruct* ts;
  ReportGenerationScope(ThreadStruct* context, Table* table) : ts(context) {
    ts->reportGenerationTable = table;
    ts->reportGenerationRow = 0;
  }
  ~ReportGenerationScope() {
    ts->reportGenerationTable = nullptr;
    ts->reportGenerationRow = 0;
  }
};

}  // namespace

void EvaluateExpressionsInTable(ThreadStruct* ts, Table* table, ConfigNode* queryHeader) {
  ConfigNode* tableHeader = table->headerNode;
  int64_t tableColumns = tableHeader->NumNodes(ts);
  int64_t queryColumns = queryHeader->NumNodes(ts);
  // One index k addresses both headers, the code list and the table's cells, so the lengths must
  // agree: 5 table columns against 4 query columns raise the error before any cell is written.
  if (tableColumns != queryColumns) {
    RAISE_MESSAGE(ts, (sstring("Internal: EvaluateExpressionsInTable(), headerNode->NumNodes(ts)=") +
                       DecimalText(tableColumns) + " but queryInfoHeader->NumNodes(ts)=" + DecimalText(queryColumns))
                          .text);
  }
  // The code of each computed column, parsed once (on its first evaluation) and kept
  // with the thread's other evaluated code.
  std::vector<ConfigNode*> code(static_cast<size_t>(queryColumns), nullptr);
  bool any = false;
  for (int64_t k = 0; k < queryColumns; k++) {
    ConfigNode* column = queryHeader->GetSubnodeByNumber(ts, k);
    ConfigNode* expression = column->GetSubnode(ts, "expression", false, false, false, false);
    if (expression == nullptr) continue;
    ConfigNode* node = new_string_value_node(ts, expression->GetStringValue(ts));
    node->SetName(ts, "expression");
    // The thread's list keeps the node after this function returns; the local vector only borrows
    // the pointer, so nothing here deletes it.
    ts->evaluatedCodeNodes.push_back(node);
    code[static_cast<size_t>(k)] = node;
    any = true;
  }
  if (!any) return;

  // Whether a column stores text, by the table header's type.
  std::vector<bool> stringColumn(static_cast<size_t>(tableColumns), false);
  for (int64_t k = 0; k < tableColumns; k++) {
    ConfigNode* type = tableHeader->GetSubnodeByNumber(ts, k)->GetSubnode(ts, "type", false, false, false, false);
    stringColumn[static_cast<size_t>(k)] = type != nullptr && sstring(type->GetStringValue(ts)) == "string";
  }

  ReportGenerationScope scope(ts, table);
  // The row count is read again after every row: an expression may add rows.
  for (int64_t row = 0; row < table->GetNumRows(); row++) {
    config_set_integer(ts, ts->gs->volatileRoot, "row_number", row);
    ts->reportGenerationRow = row;
    // With expressions in columns 1 and 3, column 3 can read the value just stored for column 1,
    // but column 1 runs before column 3 has its result.
    for (int64_t k = 0; k < tableColumns; k++) {
      ConfigNode* node = code[static_cast<size_t>(k)];
      if (node == nullptr) continue;
      ConfigNode* result = ts->EvaluateCode(node);
      // An expression without a result becomes empty text, so the conversions below have a node to
      // read.
      if (result == nullptr) result = new_string_value_node(ts, "");
      try {
        uint32_t column = static_cast<uint32_t>(k);
        // The table's storage type is asked first, so a float column takes a float whatever type
        // its header gives. A column that is neither float nor "string", including one without a
        // header type, is stored as an integer.
        if (table->GetColumnType(column) == TABLE_COLUMN_FLOAT) {
          table->SetFloatCell(ts, row, column, result->GetFloatValue(ts));
        } else if (stringColumn[static_cast<size_t>(k)]) {
          table->SetCellValueAsString(ts, row, column, result->GetStringValue(ts));
        } else {
          table->SetIntCell(ts, row, column, result->GetInt64Value(ts));
        }
      } catch (...) {
        // The result is freed on both paths; rethrowing ends the pass, and cells stored earlier
        // keep their new values.
        delete_ConfigNode(ts, result);
        throw;
      }
      delete_ConfigNode(ts, result);
    }
  }
}
