// The Tarvic table built-ins over local tables: create, fill, sort, read back and
// unload a table; typed and text cells; stale and foreign table values, rows and
// columns out of range; the report table's cells by name; sums and maxima of a table
// held as nodes.
#include <gtest/gtest.h>

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "table_test_support.h"
#include "tarvic/node_guard.h"
#include "tarvic/table_values.h"

namespace {

struct TableBuiltinsTest : TableTest {
  void SetUp() override {
    TableTest::SetUp();
    c.gs->root = new_ConfigNode_named(ts, nullptr, "root");
    c.gs->volatileRoot = new_ConfigNode_child(ts, c.gs->root, "volatile", true, true);
    ConfigNode* header = Header({{"name", "varchar"}, {"hits", "int"}, {"ratio", "float"}, {"tags", "set"}});
    header->SetName(ts, "hdr");
    c.gs->volatileRoot->AddSubnode(ts, header);
  }

  // "type:text" of the result, or "error:" and the raised message.
  std::string Eval(const std::string& code) {
    try {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      std::string out = std::to_string(result->nodeType) + ":" + result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      ts->ClearError();
      return "error:" + text;
    }
  }
  // Code that fills table t with three rows (b 20, a 5, c 12).
  static std::string Filled(const std::string& then) {
    return "table t = create_table('stats', 'volatile.hdr');"
           "table_set_cell_string_value(t, 0, 0, 'b'); table_set_cell_value(t, 0, 1, 20);"
           "table_set_cell_value(t, 0, 2, 0.5);"
           "table_set_cell_string_value(t, 1, 0, 'a'); table_set_cell_value(t, 1, 1, 5);"
           "table_set_cell_value(t, 1, 2, 1.25);"
           "table_set_cell_string_value(t, 2, 0, 'c'); table_set_cell_value(t, 2, 1, 12);"
           "table_set_cell_value(t, 2, 2, 2);" +
           then;
  }
};

TEST_F(TableBuiltinsTest, CreateFillSortReadBackAndUnload) {
  const std::string readAll =
      "string out; int r; for (r = 0; r < table_get_num_rows(t); r++) "
      "(out = out . table_get_cell_value(t, r, 0) . '=' . table_get_cell_value(t, r, 1) . ';'); ";
  EXPECT_EQ(Eval(Filled(readAll + "out")), "1:b=20;a=5;c=12;");
  EXPECT_EQ(Eval(Filled("sort_table(t, 1, 'integer', -1, true);" + readAll + "out")), "1:a=5;c=12;b=20;");
  EXPECT_EQ(Eval(Filled("sort_table(t, 0, 'alphabetical', -1, false);" + readAll + "out")), "1:c=12;b=20;a=5;");
  // Result types follow the column types; the name and header come from the table.
  EXPECT_EQ(Eval(Filled("table_get_num_rows(t)")), "3:3");
  EXPECT_EQ(Eval(Filled("table_get_cell_value(t, 1, 1)")), "5:5");
  EXPECT_EQ(Eval(Filled("table_get_cell_value(t, 1, 2)")), "7:1.25");
  EXPECT_EQ(Eval(Filled("get_table_name(t)")), "1:stats");
  EXPECT_EQ(Eval(Filled("node h = get_table_header(t); h . ':' . num_subnodes(h)")),
            "1:header:4");

  // What was written stays in the table's files: load_table reads it back after
  // unload_table wrote and closed it.
  EXPECT_EQ(Eval(Filled("unload_table(t); table u = load_table('stats');"
                        "table_get_cell_string_value(u, 0, 0) . table_get_cell_value(u, 2, 1)")),
            "1:b12");
  EXPECT_EQ(Eval("table u = load_table('stats'); string n = table_get_num_rows(u); unload_table(u); n"), "1:3");
  // A missing table is the table engine's error; a name that is a path is refused.
  EXPECT_NE(Eval("load_table('never_made')").rfind("error:", 0), std::string::npos);
  EXPECT_EQ(Eval("load_table('../elsewhere')"), "error:$lang_messages.ERROR_INVALID_TABLE_NAME");
  EXPECT_EQ(Eval("create_table('/tmp/x', 'volatile.hdr')"), "error:$lang_messages.ERROR_INVALID_TABLE_NAME");
  EXPECT_FALSE(fs::exists("/tmp/x/header.cfg"));
}

TEST_F(TableBuiltinsTest, CellsByColumnType) {
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      // A NULL integer reads as the NULL number and "NULL".
      {"table_set_cell_string_value(t, 1, 1, 'NULL'); table_get_cell_value(t, 1, 1)", "5:9223372036854775807"},
      {"table_set_cell_string_value(t, 1, 1, 'NULL'); table_get_cell_string_value(t, 1, 1)", "1:NULL"},
      {"table_set_cell_string_value(t, 1, 2, '2.75'); table_get_cell_value(t, 1, 2)", "7:2.75"},
      {"table_get_cell_string_value(t, 0, 2)", "1:0.5"},
      // Numbers cannot go into a text or set column; texts can.
      {"table_set_cell_value(t, 0, 0, 1)", "error:Internal Error: Unknown column type 5 in table_set_cell_value()"},
      {"table_set_cell_value(t, 0, 3, 1)", "error:Internal Error: Unknown column type 4 in table_set_cell_value()"},
      {"table_set_cell_string_value(t, 0, 0, 'zz'); table_get_cell_value(t, 0, 0)", "1:zz"},
      {"table_set_cell_string_value(t, 0, 1, '77'); table_get_cell_value(t, 0, 1)", "5:77"},
      // Writing past the end extends the table.
      {"table_set_cell_value(t, 5, 1, 9); table_get_num_rows(t) . '/' . table_get_cell_value(t, 5, 1)", "1:6/9"},
      // Rows and columns outside the table are errors, never reads past a row.
      {"table_get_cell_value(t, 3, 0)", "error:$lang_messages.ERROR_TABLE_ROW_OUT_OF_RANGE"},
      {"table_get_cell_value(t, -1, 0)", "error:$lang_messages.ERROR_TABLE_ROW_OUT_OF_RANGE"},
      {"table_get_cell_string_value(t, 0, 4)", "error:$lang_messages.ERROR_TABLE_COLUMN_OUT_OF_RANGE"},
      {"table_set_cell_value(t, 0, -1, 3)", "error:$lang_messages.ERROR_TABLE_COLUMN_OUT_OF_RANGE"},
      {"table_set_cell_value(t, -2, 1, 3)", "error:$lang_messages.ERROR_TABLE_ROW_OUT_OF_RANGE"},
      {"sort_table(t, 9, 'integer', -1, true)", "error:$lang_messages.ERROR_TABLE_COLUMN_OUT_OF_RANGE"},
      // Sort types are compared exactly.
      {"sort_table(t, 1, 'Integer', -1, true)",
       "error:Evaluation error: $lang_messages.ERROR_UNKNOWN_SORT_TYPE (at evaluated_code:1)"},
  };
  for (const auto& c : cases) {
    // Each case on a fresh table.
    EXPECT_EQ(Eval(Filled(std::string(c.code))), c.expected) << c.code;
    EXPECT_EQ(Eval("table t = load_table('stats'); unload_table(t); 'x'"), "1:x");
    fs::remove_all(TableDir("stats"));
  }
  Eval(Filled("sort_table(t, 1, 'Float ', -1, true)"));
  EXPECT_STREQ(c.gs->volatileRoot->GetSubnode(ts, "type")->GetStringValue(ts), "Float ");
}

TEST_F(TableBuiltinsTest, ReleasedAndForeignTableValuesAreRefused) {
  // A value that refers to a table after unload_table: every table built-in refuses it.
  for (const char* use : {"get_table_name(t)", "table_get_num_rows(t)", "table_get_cell_value(t, 0, 1)",
                          "table_set_cell_value(t, 0, 1, 3)", "sort_table(t, 1, 'integer', -1, true)",
                          "get_table_header(t)", "unload_table(t)"}) {
    EXPECT_EQ(Eval(Filled(std::string("table k = t; unload_table(k); ") + use)),
              "error:$lang_messages.ERROR_TABLE_VALUE_NOT_OPEN")
        << use;
  }
  // A text is no table; unloading an empty value does nothing.
  EXPECT_EQ(Eval("table_get_num_rows('stats')"), "error:$lang_messages.ERROR_TABLE_VALUE_NOT_OPEN");
  EXPECT_EQ(Eval("table t; unload_table(t); 'done'"), "1:done");

  // A table another thread opened is not this thread's to use.
  ThreadStruct other(c.gs);
  LocalFileTable* table = Create("other", Header({{"n", "int"}}));
  NodeGuard value(&other, NewTarvicTableValue(&other, table));
  EXPECT_TRUE(IsOpenTarvicTable(&other, table));
  EXPECT_FALSE(IsOpenTarvicTable(ts, table));
  ReleaseTarvicTable(&other, table);
  EXPECT_FALSE(IsOpenTarvicTable(&other, table));
}

// The tables that a context's code left open go with the context: what they hold is
// written and their files are closed (they held descriptors and the memory manager's
// attention for the rest of the process).
TEST_F(TableBuiltinsTest, TablesLeftOpenAreReleasedWhenTheirContextEnds) {
  auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) n++;
    return n;
  };
  size_t before = descriptors();
  {
    ThreadStruct other(c.gs);
    ConfigNode* result = other.EvaluateCodeText(Filled("table_get_num_rows(t)").c_str());
    EXPECT_STREQ(result->GetStringValue(&other), "3");
    delete_ConfigNode(&other, result);
    EXPECT_GT(descriptors(), before);
  }
  EXPECT_EQ(descriptors(), before);
  EXPECT_EQ(Eval("table u = load_table('stats'); string n = table_get_num_rows(u) . table_get_cell_string_value(u, 2, 0);"
                 "unload_table(u); n"),
            "1:3c");
}

TEST_F(TableBuiltinsTest, ReportTableCellsByName) {
  EXPECT_EQ(Eval("cell_by_name('hits')"),
            "error:Internal: cell_by_name() called, but ts.reportGenerationTable is NULL");
  EXPECT_EQ(Eval("cell_by_row_number_and_name(0, 'hits')"),
            "error:Internal: cell_by_row_number_and_name() called, but ts.reportGenerationTable is NULL");
  LocalFileTable* table = Create("report", Header({{"name", "varchar"},
                                                  {"hits", "int"},
                                                  {"ratio", "float"},
                                                  {"page", "custom_itemnum"},
                                                  {"tags", "set"}}));
  for (int64_t r = 0; r < 3; r++) {
    table->SetIntCell(ts, r, 1, 10 * (r + 1));
    table->SetFloatCell(ts, r, 2, 0.5 * static_cast<double>(r));
    table->SetCellValueAsString(ts, r, 3, ("/page" + std::to_string(r)).c_str());
    for (int64_t item = 0; item <= r; item++) table->AddSetItem(ts, r, 4, 100 + item);
  }
  NodeGuard value(ts, NewTarvicTableValue(ts, table));
  ts->reportGenerationTable = table;
  ts->reportGenerationRow = 1;
  EXPECT_EQ(Eval("cell_by_name('hits')"), "5:20");
  EXPECT_EQ(Eval("cell_by_name('ratio')"), "7:0.5");
  EXPECT_EQ(Eval("cell_by_name('page')"), "1:/page1");
  EXPECT_EQ(Eval("cell_by_row_number_and_name(2, 'hits')"), "5:30");
  // A set cell counts its items, by name and through the table value alike.
  EXPECT_EQ(Eval("cell_by_row_number_and_name(2, 'tags')"), "5:3");
  c.gs->volatileRoot->SetSubnodeTable(ts, "report_table", table);
  EXPECT_EQ(Eval("table_get_cell_value(volatile.report_table, 2, 4)"), "5:3");
  EXPECT_EQ(Eval("table_get_cell_value(volatile.report_table, 1, 3)"), "5:3");
  EXPECT_EQ(Eval("cell_by_name('name')"), "error:Internal::Unknown table column type 5 in Evaluate_cell_by_name()\n");
  EXPECT_EQ(Eval("cell_by_name('nope')"), "error:Unknown column 'nope' in cell_by_name()");
  EXPECT_EQ(Eval("cell_by_row_number_and_name(7, 'hits')"), "error:$lang_messages.ERROR_TABLE_ROW_OUT_OF_RANGE");
  // Releasing the report table clears the thread's hold on it.
  ReleaseTarvicTable(ts, table);
  EXPECT_EQ(ts->reportGenerationTable, nullptr);
  EXPECT_EQ(Eval("cell_by_name('hits')"),
            "error:Internal: cell_by_name() called, but ts.reportGenerationTable is NULL");
}

TEST_F(TableBuiltinsTest, SumAndMaxOfANodeTable) {
  ConfigNode* report = c.gs->volatileRoot->GetSubnode(ts, "report", false, false, true);
  ConfigNode* header = new_ConfigNode_child(ts, report, "header", true, true);
  for (const char* name : {"page", "hits", "delta", "bytes", "missing"})
    new_ConfigNode_child(ts, header, name, true, true)->SetSubnodeString(ts, "field_name", name);
  ConfigNode* data = new_ConfigNode_child(ts, report, "data", true, true);
  const struct {
    const char* page;
    int64_t hits;
    int64_t delta;
    double bytes;
  } rows[] = {{"/a", 3, -4, 1.5}, {"/b", 10, -2, 2.25}, {"/c", 1, -9, 0.25}};
  for (const auto& r : rows) {
    ConfigNode* row = new_ConfigNode_child(ts, data, "row", true, true);
    row->SetSubnodeString(ts, "page", r.page);
    row->SetSubnodeInt64(ts, "hits", r.hits);
    // Computed columns hold Tarvic arithmetic's results: 64-bit integers.
    ConfigNode* delta = new_int64_value_node(ts, r.delta);
    delta->SetName(ts, "delta");
    row->AddSubnode(ts, delta);
    row->SetSubnodeFloat(ts, "bytes", r.bytes);
  }
  c.gs->volatileRoot->SetSubnodeString(ts, "sum", "");
  ConfigNode* max = c.gs->volatileRoot->SetSubnodeString(ts, "max", "");
  max->SetSubnodeString(ts, "old", "gone");
  EXPECT_EQ(Eval("sum_and_max_table('volatile.report.data', 'volatile.sum', 'volatile.max')"), "1:");
  auto values = [&](const char* name) {
    std::string out;
    ConfigNode* n = c.gs->volatileRoot->GetSubnode(ts, name);
    for (int64_t i = 0; i < n->SubnodeCount(); i++)
      out += std::string(n->SubnodeAt(i)->GetName()) + "=" + n->SubnodeAt(i)->GetStringValue(ts) + ";";
    return out;
  };
  // Text cells sum by their numeric value; a column of negative numbers has a negative
  // maximum; a header column that no row has keeps 0.
  EXPECT_EQ(values("sum"), "0=0;1=14;2=-15;3=4;4=0;");
  EXPECT_EQ(values("max"), "0=0;1=10;2=-2;3=2.25;4=0;");

  // A row shorter than the first one is an error, and the old results stay.
  data->SubnodeAt(1)->DeleteNode(ts, data->SubnodeAt(1)->GetSubnode(ts, "bytes"));
  EXPECT_EQ(Eval("sum_and_max_table('volatile.report.data', 'volatile.sum', 'volatile.max')").rfind(
                "error:Internal: Attempt to get node number 3 from node ", 0),
            0u);
  EXPECT_EQ(values("max"), "0=0;1=10;2=-2;3=2.25;4=0;");
  // Without rows every column is 0.
  data->DeleteAllSubnodes(ts);
  EXPECT_EQ(Eval("sum_and_max_table('volatile.report.data', 'volatile.sum', 'volatile.max')"), "1:");
  EXPECT_EQ(values("sum"), "0=0;1=0;2=0;3=0;4=0;");
}

}  // namespace
