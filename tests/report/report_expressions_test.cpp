// SQL aggregate functions of aggregated fields, and the computed columns of a report table
// evaluated row by row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report_expressions.h"
#include "report_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tarvic/table_values.h"
#include "test_support.h"

namespace {

TEST(ReportExpressions, SQLAggregationOperatorByField) {
  ReportProfile r;
  EXPECT_STREQ(SQLAggregationOperator(r.Db(), r.ts, r.Field("hits")).text, "sum");
  EXPECT_STREQ(SQLAggregationOperator(r.Db(), r.ts, r.Field("bytes")).text, "max");
  EXPECT_STREQ(SQLAggregationOperator(r.Db(), r.ts, r.Field("counted")).text, "count");
  // The two refusals differ: a unique field is stopped by a check of its own, while page carries
  // code 11 and falls through to the message for codes with no SQL function.
  EXPECT_EQ(RaisedText(r.ts, [&] { SQLAggregationOperator(r.Db(), r.ts, r.Field("visitors")); }),
            "Internal Error: SQLAggregationOperator() called for unique field");
  EXPECT_EQ(RaisedText(r.ts, [&] { SQLAggregationOperator(r.Db(), r.ts, r.Field("page")); }),
            "Aggregation type 11 not handled in report build");
  // Every code, as the field's settings hold it.
  DatabaseFieldInfo* field = get_database_fields_info(r.ts)->GetFieldInfo(r.ts, r.Field("bytes"));
  // The loop below writes into the field info that the profile itself uses, so the configured code
  // is kept here and put back after the last case.
  int32_t saved = field->aggregationOperator;
  const std::vector<std::pair<int32_t, std::string>> codes = {
      {1, "sum"}, {2, "max"}, {3, "min"}, {4, "sum"}, {5, "max"}, {6, "min"}, {7, "max"}, {8, "min"}, {10, "count"},
      {0, "Aggregation type 0 not handled in report build"},
      {12, "Aggregation type 12 not handled in report build"},
      {13, "sum"}};
  for (const auto& [code, expected] : codes) {
    field->aggregationOperator = code;
    std::string got;
    // The empty third argument replaces the usual "<nothing raised>" answer, so an empty result
    // means the call returned and got holds the function name. Otherwise the raised text itself is
    // compared, as for codes 0 and 12.
    std::string raised =
        RaisedText(r.ts, [&] { got = SQLAggregationOperator(r.Db(), r.ts, r.Field("bytes")).text; }, "");
    EXPECT_EQ(raised.empty() ? got : raised, expected) << code;
  }
  field->aggregationOperator = saved;
}

// Pairs a local table with the query header that describes it. Both list the same six columns in
// the same order, because the pass matches them by position. The profile is declared first, so its
// thread still exists when the destructor releases the table.
struct ExpressionTable {
  ReportProfile r;
  LocalFileTable* table = nullptr;
  ConfigNode* queryHeader = nullptr;

  // Columns: page (text), hits (int), doubled (int, computed), ratio (float, computed),
  // label (text, computed), apples (int, computed from a text).
  ExpressionTable(int64_t rows, bool computed = true) {
    ThreadStruct* ts = r.ts;
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    const std::vector<std::pair<const char*, const char*>> columns = {{"page", "custom_itemnum"}, {"hits", "int"},
                                                                      {"doubled", "int"},       {"ratio", "float"},
                                                                      {"label", "custom_itemnum"}, {"apples", "int"}};
    for (const auto& [name, type] : columns) {
      ConfigNode* column = new_ConfigNode_child(ts, header, name, true, true);
      column->SetSubnodeString(ts, "table_field_type", type);
      // The query-side type differs from the storage type only for text: page and label are stored
      // as custom_itemnum but typed as string.
      column->SetSubnodeString(ts, "type", std::string(type) == "custom_itemnum" ? "string" : type);
    }
    table = NewLocalFileTable(ts, header, "report_rows", false, false, nullptr, true, 0);
    delete_ConfigNode(ts, header);
    // Only page and hits are filled, so row 0 starts as /p0 and 10, and row 2 as /p2 and 30. The
    // other four columns are left for the pass to write.
    for (int64_t row = 0; row < rows; row++) {
      table->SetCellValueAsString(ts, row, 0, ("/p" + std::to_string(row)).c_str());
      table->SetIntCell(ts, row, 1, 10 * (row + 1));
    }
    // The expressions refer to cells by the table's column names, which is why the unnamed
    // computed columns here can still be read as 'doubled'. With computed false the expression
    // texts are empty.
    queryHeader = r.Header({{"page"},
                            {"hits"},
                            {"", std::nullopt, true, computed ? "cell_by_name('hits') * 2" : ""},
                            {"", std::nullopt, true, computed ? "cell_by_name('doubled') / 8.0" : ""},
                            {"", std::nullopt, true, computed ? "cell_by_name('page') . '#' . volatile.row_number" : ""},
                            {"", std::nullopt, true, computed ? "'12 apples'" : ""}});
  }
  ~ExpressionTable() { release_table(r.ts, table); }
};

TEST(ReportExpressions, ComputedColumnsRowByRow) {
  ExpressionTable t(3);
  ThreadStruct* ts = t.r.ts;
  EvaluateExpressionsInTable(ts, t.table, t.queryHeader);
  for (int64_t row = 0; row < 3; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(t.table->GetIntCell(ts, row, 1, false), 10 * (row + 1));
    // A later column reads what an earlier one wrote into the same row.
    EXPECT_EQ(t.table->GetIntCell(ts, row, 2, false), 20 * (row + 1));
    // Row 0 has hits 10, so doubled is 20 and ratio is 20 / 8.0 = 2.5. Row 2 gives 60 / 8.0 = 7.5.
    // Evaluating the columns in another order would read doubled before it is set.
    EXPECT_DOUBLE_EQ(t.table->GetFloatCell(ts, row, 3), 2.5 * static_cast<double>(row + 1));
    t.table->resolveSqlItemnums = true;
    // volatile.row_number counts from zero, so row 1 holds /p1#1.
    EXPECT_EQ(std::string(t.table->GetCellValueAsString(ts, row, 4, false)),
              "/p" + std::to_string(row) + "#" + std::to_string(row));
    // A text stored into an integer column keeps its leading number.
    EXPECT_EQ(t.table->GetIntCell(ts, row, 5, false), 12);
  }
  // The pass leaves no table behind for later table built-ins.
  EXPECT_EQ(ts->reportGenerationTable, nullptr);
  EXPECT_EQ(RaisedText(ts, [&] { delete_ConfigNode(ts, ts->EvaluateCodeText("cell_by_name('hits')")); }),
            "Internal: cell_by_name() called, but ts.reportGenerationTable is NULL");
}

TEST(ReportExpressions, NothingToEvaluate) {
  {
    // No computed column: the table and the thread's report table stay as they were.
    ExpressionTable t(2, false);
    ThreadStruct* ts = t.r.ts;
    Table* marker = t.table;
    // The marker stands for a table set by surrounding code. A pass that did run would end with
    // this pointer null, as the other tests show, so finding it unchanged proves the early return.
    ts->reportGenerationTable = marker;
    EvaluateExpressionsInTable(ts, t.table, t.queryHeader);
    EXPECT_EQ(ts->reportGenerationTable, marker);
    // Cleared before the fixture releases the table, so that the thread does not keep a pointer to
    // it.
    ts->reportGenerationTable = nullptr;
    EXPECT_EQ(t.table->GetIntCell(ts, 1, 2, false), 0);
  }
  {
    // No rows: nothing is evaluated, so even failing code does not run.
    ExpressionTable t(0);
    ThreadStruct* ts = t.r.ts;
    // Subnode 2 is the doubled column. If its code ran, the error would leave the call and fail
    // the test.
    t.queryHeader->SubnodeAt(2)->SetSubnodeString(ts, "expression", "error('must not run')");
    EvaluateExpressionsInTable(ts, t.table, t.queryHeader);
    EXPECT_EQ(t.table->GetNumRows(), 0);
    EXPECT_EQ(ts->reportGenerationTable, nullptr);
  }
}

TEST(ReportExpressions, ErrorsLeaveEarlierRowsAndNoTable) {
  ExpressionTable t(3);
  ThreadStruct* ts = t.r.ts;
  // The second row's expression fails: the first row keeps its cells.
  t.queryHeader->SubnodeAt(2)->SetSubnodeString(
      ts, "expression", "if (volatile.row_number == 1) then error('bad row'); cell_by_name('hits') * 2");
  EXPECT_EQ(RaisedText(ts, [&] { EvaluateExpressionsInTable(ts, t.table, t.queryHeader); }), "bad row");
  // Hits of 10 doubled, written before row 1 raised: results go into the table row by row and are
  // not undone by a later error.
  EXPECT_EQ(t.table->GetIntCell(ts, 0, 2, false), 20);
  EXPECT_EQ(ts->reportGenerationTable, nullptr);

  // A header of two columns against the table's six is refused, since columns could no longer be
  // paired by position.
  ConfigNode* shorter = t.r.Header({{"page"}, {"hits"}});
  EXPECT_EQ(RaisedText(ts, [&] { EvaluateExpressionsInTable(ts, t.table, shorter); }),
            "Internal: EvaluateExpressionsInTable(), headerNode->NumNodes(ts)=6 but queryInfoHeader->NumNodes(ts)=2");
}

// The built-in runs the same pass from Tarvic code, on a table value and the query's
// node (or its path), and refuses a table that is no longer open.
TEST(ReportExpressions, TheBuiltinEvaluatesATableValue) {
  ExpressionTable t(2);
  ThreadStruct* ts = t.r.ts;
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  // The table value is hung under the volatile node so that Tarvic code can name it as
  // volatile.expression_table.
  ConfigNode* value = NewTarvicTableValue(ts, t.table);
  value->SetName(ts, "expression_table");
  volatileRoot->AddSubnode(ts, value);
  ConfigNode* queryInfo = new_ConfigNode_child(ts, volatileRoot, "expression_query", true, true);
  // The query node gets a copy, detached and renamed to header, so deleting that node at the end
  // leaves the fixture's own header alone.
  ConfigNode* header = t.queryHeader->Clone(ts);
  header->parentNode = nullptr;
  header->SetName(ts, "header");
  queryInfo->AddSubnode(ts, header);
  queryInfo->SetSubnodeString(ts, "number_of_days", "7");

  delete_ConfigNode(ts, ts->EvaluateCodeText(
                            "evaluate_expressions_in_table(volatile.expression_table, 'volatile.expression_query')"));
  EXPECT_EQ(t.table->GetIntCell(ts, 0, 2, false), 20);
  EXPECT_EQ(t.table->GetIntCell(ts, 1, 2, false), 40);
  // The 7 was set only on the query node. Finding it under the volatile root shows that the
  // built-in publishes the query's number_of_days there.
  EXPECT_EQ(std::string(volatileRoot->GetSubnode(ts, "number_of_days")->GetStringValue(ts)), "7");
  EXPECT_EQ(ts->reportGenerationTable, nullptr);

  ReleaseTarvicTable(ts, t.table);
  // The table is already released, so the pointer is cleared to keep the destructor from releasing
  // it again. The node expression_table stays and now refers to a closed table.
  t.table = nullptr;
  std::string raised = RaisedMessage(ts, [&] {
    delete_ConfigNode(ts, ts->EvaluateCodeText("evaluate_expressions_in_table(volatile.expression_table, "
                                               "'volatile.expression_query')"));
  });
  // Only the start is compared, because the message name may be followed by further text.
  EXPECT_EQ(raised.rfind("$lang_messages.ERROR_TABLE_VALUE_NOT_OPEN", 0), 0u) << raised;
  volatileRoot->DeleteNode(ts, queryInfo);
  volatileRoot->DeleteNode(ts, volatileRoot->GetSubnode(ts, "expression_table"));
}

}  // namespace
