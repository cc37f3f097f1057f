// The report table element: page x hits x bytes tables at every drill-down depth, with
// breakdowns and filters, against sums worked out from the fixture log on every back end
// that runs here, from the main table and from the cross-reference table; its statements
// in every dialect against a golden file; the copy of query results into report tables
// (NULL aggregates, expression columns); the query_db_for_report built-in from a
// template; and the check of a report's sort column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_ostream.h"
#include "database/page_descriptor.h"
#include "database/xref_group_info.h"
#include "report/report_clauses.h"
#include "report/report_overview.h"
#include "report/report_table_element.h"
#include "report/report_work_tables.h"
#include "report_filter_support.h"
#include "report_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_sort.h"
#include "tables/table_factory.h"
#include "tarvic/config_node_evaluate.h"
#include "test_support.h"

namespace {

using namespace report_filter_test;

struct Column {
  std::string field;
  int64_t level = 1;
  const char* tableType = "int";
};

// A report element header: page columns hold item numbers, the others integers.
ConfigNode* MakeHeader(ThreadStruct* ts, const std::vector<Column>& columns) {
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  int n = 0;
  for (const Column& c : columns) {
    ConfigNode* column = new_ConfigNode_child(ts, header, (c.field + std::to_string(n++)).c_str(), true, true);
    column->SetSubnodeString(ts, "field_name", c.field.c_str());
    column->SetSubnodeString(ts, "database_field_name", c.field.c_str());
    column->SetSubnodeBool(ts, "is_expression", false);
    config_set_integer(ts, column, "subitems_level", c.level);
    column->SetSubnodeString(ts, "table_field_type", c.tableType);
    column->SetSubnodeString(ts, "type", "int");
  }
  return header;
}

// The volatile values a report request sets; an empty breakdown sets none.
void SetRequest(FilterProfile& f, const std::string& filter, const std::string& breakdown) {
  ConfigNode* v = f.p.gs->volatileRoot;
  config_set_string(f.ts, v, "filters", filter.c_str());
  config_set_string(f.ts, v, "report_table_name", "report_rows");
  config_set_string(f.ts, v, "param1", "");
  if (ConfigNode* old = v->GetSubnode(f.ts, "breakdown", false, false, false, false)) v->DeleteNode(f.ts, old);
  if (!breakdown.empty()) {
    ConfigNode* node = v->GetSubnode(f.ts, "breakdown", false, false, true, false);
    new_ConfigNode_child_with_value(f.ts, node, "page", true, true, breakdown.c_str());
  }
}

using Sums = std::map<std::string, std::pair<int64_t, int64_t>>;

// The report table's rows as (first column's item text, or "" without an item column)
// -> (hits, bytes), read as load_table reads them: the table held in memory, or else the
// one on disk.
Sums ReadReportTable(FilterProfile& f, bool itemColumn) {
  ThreadStruct* ts = f.ts;
  Sums sums;
  LocalFileTable* table = TakeReportWorkTable(ts, sstring("report_rows"));
  if (table == nullptr) table = NewLocalFileTable(ts, nullptr, "report_rows", false, true, nullptr, false, 0);
  uint32_t first = itemColumn ? 1 : 0;
  for (int64_t row = 0; row < table->GetNumRows(); row++) {
    std::string key;
    if (itemColumn) {
      const char* text = f.Db()->GetItemFromNum(ts, f.Field("page"), table->GetIntCell(ts, row, 0, false));
      key = text != nullptr ? text : "?";
    }
    EXPECT_EQ(sums.count(key), 0u) << "two rows for " << key;
    sums[key] = {table->GetIntCell(ts, row, first, false), table->GetIntCell(ts, row, first + 1, false)};
  }
  release_table(ts, table);
  return sums;
}

// Runs the element over the columns and reads its table.
Sums RunElement(FilterProfile& f, const std::vector<Column>& columns) {
  ThreadStruct* ts = f.ts;
  ConfigNode* header = MakeHeader(ts, columns);
  ConfigNode* result = new_ConfigNode_named(ts, nullptr, "result");
  ts->currentTableHeader = header;
  std::string raised = RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, header, result); });
  ts->currentTableHeader = nullptr;
  EXPECT_EQ(raised, "<nothing raised>");
  // The result holds the header's copy and the empty data node.
  EXPECT_EQ(result->NumNodes(ts), 2);
  if (result->NumNodes(ts) == 2) {
    EXPECT_STREQ(result->SubnodeAt(0)->GetName(), "header");
    EXPECT_EQ(result->SubnodeAt(0)->NumNodes(ts), static_cast<int64_t>(columns.size()));
    EXPECT_STREQ(result->SubnodeAt(1)->GetName(), "data");
  }
  delete_ConfigNode(ts, result);
  delete_ConfigNode(ts, header);
  if (raised != "<nothing raised>") return {};
  return ReadReportTable(f, columns[0].field == "page");
}

// The page's hierarchy items from the top: "/docs/api/b.html" has "/docs/", "/docs/api/"
// and itself.
std::vector<std::string> PageLevels(const std::string& page) {
  std::vector<std::string> levels;
  for (size_t slash = page.find('/', 1); slash != std::string::npos; slash = page.find('/', slash + 1))
    levels.push_back(page.substr(0, slash + 1));
  if (page.back() != '/') levels.push_back(page);
  return levels;
}

// Hits and bytes by the item `depth` levels below the breakdown item ("" for the
// root) of every hit the predicate keeps; depth -1: by the leaf page.
Sums ExpectedSums(int64_t depth, const std::string& breakdown, const std::function<bool(const Hit&)>& holds) {
  Sums sums;
  for (const Hit& h : Hits()) {
    if (!holds(h) || !Under(h.page, breakdown)) continue;
    std::vector<std::string> levels = PageLevels(h.page);
    size_t base = breakdown.empty() ? 0 : PageLevels(breakdown).size();
    std::string key;
    if (depth < 0) {
      key = h.page;
    } else if (base + static_cast<size_t>(depth) <= levels.size()) {
      key = levels[base + static_cast<size_t>(depth) - 1];
    } else {
      continue;
    }
    sums[key].first += 1;
    sums[key].second += std::stoll(h.size);
  }
  return sums;
}

TEST(ReportTableElement, PageTablesMatchTheLogOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  const auto all = [](const Hit&) { return true; };
  struct Case {
    int64_t level;
    std::string breakdown, filter;
    std::function<bool(const Hit&)> holds;
    bool xref;  // read from the page_hits group unless the main table is forced
  };
  const std::vector<Case> cases = {
      {1, "", "", all, true},
      {2, "", "", all, true},
      {3, "", "", all, true},
      {-1, "", "", all, true},
      {-2, "", "", all, false},
      {1, "/docs/", "", all, true},
      {2, "/docs/", "", all, true},
      {-1, "/q/", "", all, true},
      {1, "", "host within \"10.0.0.1\"", [](const Hit& h) { return h.host == "10.0.0.1"; }, false},
      {2, "", "page within \"/docs/\"", [](const Hit& h) { return Under(h.page, "/docs/"); }, true},
      {-1, "", "not (page within \"/docs/api/\")", [](const Hit& h) { return !Under(h.page, "/docs/api/"); }, true},
  };
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    FilterProfile f(type, server);
    if (std::string(type) == "internal_sql") BuildXrefTables(f);
    ForEachSourceTable(f, type, [&](bool fromMain) {
      for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", breakdown '" + c.breakdown + "', filter " + c.filter);
        SetRequest(f, c.filter, c.breakdown);
        Sums got = RunElement(f, {{"page", c.level, "database_itemnum"}, {"hits"}, {"bytes"}});
        EXPECT_EQ(got, ExpectedSums(c.level, c.breakdown, c.holds));
        // The progress text of a cross-reference query names its group.
        std::string group = f.p.gs->volatileRoot->GetSubnode(f.ts, "param1")->GetStringValue(f.ts);
        EXPECT_EQ(group, !fromMain && c.xref ? get_xref_group_info(f.ts, 2)->label.text : "");
      }
      // Totals without an item column; with no row passing the filter the aggregates are
      // NULL, and the table holds 0.
      SetRequest(f, "", "");
      EXPECT_EQ(RunElement(f, {{"hits"}, {"bytes"}}), (Sums{{"", {8, 1260}}}));
      SetRequest(f, "false", "");
      Sums none = RunElement(f, {{"hits"}, {"bytes"}});
      EXPECT_TRUE(none.empty() || none == (Sums{{"", {0, 0}}})) << none.size();
    });
    // The drill-down tables are gone with the query.
    const std::string pid = std::to_string(getpid());
    EXPECT_FALSE(f.TableExists(sstring(("rows_0_" + pid + "o").c_str())));
    EXPECT_FALSE(f.TableExists(sstring(("rows_0_" + pid + "x").c_str())));
    SetRequest(f, "", "");
  }
}

// A breakdown text that is no item: no rows on internal_sql, where the item dictionary
// is only read (it does not grow), and the missing-item error on the SQL servers.
TEST(ReportTableElement, UnknownBreakdownAndBadColumns) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    FilterProfile f(type, server);
    ThreadStruct* ts = f.ts;
    if (std::string(type) == "internal_sql") BuildXrefTables(f);
    int64_t items = f.Db()->GetNumItems(ts, f.Field("page"));
    SetRequest(f, "", "/nowhere/");
    ConfigNode* header = MakeHeader(ts, {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}});
    ConfigNode* result = new_ConfigNode_named(ts, nullptr, "result");
    ts->currentTableHeader = header;
    std::string raised = RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, header, result); });
    if (std::string(type) == "internal_sql") {
      EXPECT_EQ(raised, "<nothing raised>");
      EXPECT_TRUE(ReadReportTable(f, true).empty());
      EXPECT_EQ(f.Db()->GetNumItems(ts, f.Field("page")), items);
    } else {
      EXPECT_EQ(raised, "Internal Error: Reference to non-existent item '/nowhere/' in page field");
    }
    SetRequest(f, "", "");
    ConfigNode* bad = MakeHeader(ts, {{"nosuch"}, {"hits"}});
    ts->currentTableHeader = bad;
    EXPECT_EQ(RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, bad, result); }),
              "Unknown database field 'nosuch' in result.header");
    ts->currentTableHeader = nullptr;
    EXPECT_EQ(RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, bad, result); }),
              "Internal: currentTableHeader is NULL in GetHeaderForCurrentReportElement()");
    delete_ConfigNode(ts, bad);
    delete_ConfigNode(ts, header);
    delete_ConfigNode(ts, result);
  }
}

// The statements of the element in every dialect, recorded rather than run (their
// results are empty); the internal_sql ones run in the test above.
TEST(ReportTableElement, StatementsOfEveryBackEndMatchTheGoldenFile) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  struct GoldenCase {
    const char* name;
    std::vector<Column> columns;
    const char* filter;
    const char* breakdown;
    bool fromMain;
  };
  const std::vector<GoldenCase> kCases = {
      {"pages, level 1", {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", false},
      {"pages, level 2", {{"page", 2, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", false},
      {"pages, level 3", {{"page", 3, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", false},
      {"leaf pages", {{"page", -1, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", false},
      {"pages as stored", {{"page", -2, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", false},
      {"pages, main table", {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", true},
      {"pages, main table, leaves", {{"page", -1, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "", true},
      {"totals", {{"hits"}, {"bytes"}}, "", "", false},
  };
  std::ostringstream out;
  for (const auto& [type, name] : GoldenDialects()) {
    std::vector<GoldenCase> cases = kCases;
    // Items named by a breakdown or a filter are looked up on the server itself, which a
    // recording connection cannot answer (the filters' own statements have their golden
    // file).
    if (type == SQL_SERVER_TYPE_INTERNAL_SQL) {
      cases.push_back({"pages below a breakdown", {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}}, "", "/docs/",
                       false});
      cases.push_back({"leaf pages below a breakdown", {{"page", -1, "database_itemnum"}, {"hits"}, {"bytes"}}, "",
                       "/docs/", false});
      cases.push_back({"pages under a filter", {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}},
                       "page within \"/docs/\"", "", false});
    }
    for (const GoldenCase& c : cases) {
      config_set_bool(ts, f.p.gs->root, "internal.query_from_main_table", c.fromMain);
      SetRequest(f, c.filter, c.breakdown);
      ConfigNode* header = MakeHeader(ts, c.columns);
      ConfigNode* result = new_ConfigNode_named(ts, nullptr, "result");
      ts->currentTableHeader = header;
      std::string raised;
      std::vector<std::string> sent = RecordStatements(f, type, [&] {
        raised = RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, header, result); });
      });
      ts->currentTableHeader = nullptr;
      out << "## " << name << ": " << c.name << "\n";
      for (const std::string& s : sent) {
        if (s != "COMMIT") out << "  " << s << "\n";
      }
      if (raised != "<nothing raised>") out << "  ERROR " << raised << "\n";
      delete_ConfigNode(ts, result);
      delete_ConfigNode(ts, header);
    }
  }
  config_set_bool(ts, f.p.gs->root, "internal.query_from_main_table", false);
  SetRequest(f, "", "");
  std::string got = std::regex_replace(out.str(), std::regex("_" + std::to_string(getpid()) + "(\\D)"), "_<pid>$1");
  // Numbered work tables take their numbers from one counter of the process.
  got = std::regex_replace(got, std::regex("_<pid>_[0-9]+"), "_<pid>_N");
  std::filesystem::path golden = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/report/golden/table_element.txt";
  if (getenv("QUORLIN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, ReadFileText(golden));
}

// The copy of a result: a NULL integer aggregate becomes 0, a float aggregate stays a
// float, and expression columns (before, between and after the result's columns) take
// no result column and store by their type.
TEST(ReportTableElement, PopulateStoresByAggregationAndEvaluatesExpressions) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    FilterProfile f(type, server);
    ThreadStruct* ts = f.ts;
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    struct ComputedColumn {
      const char* name;
      const char* field;
      const char* tableType;
      const char* type;
      const char* expression;
    };
    const std::vector<ComputedColumn> computed = {{"half", "", "float", "float", "cell_by_name('bytes') / 2"},
                                     {"bytes", "bytes", "int", "int", nullptr},
                                     {"label", "", "custom_itemnum", "string", "'row ' . volatile.row_number"},
                                     {"hits", "hits", "int", "int", nullptr},
                                     {"twice", "", "int", "whatever", "cell_by_name('hits') * 2 . ' apples'"}};
    for (const ComputedColumn& s : computed) {
      ConfigNode* column = new_ConfigNode_child(ts, header, s.name, true, true);
      // A computed column keeps its own name, which names its cells.
      column->SetSubnodeString(ts, "field_name", s.expression != nullptr ? s.name : s.field);
      column->SetSubnodeString(ts, "database_field_name", s.field);
      column->SetSubnodeBool(ts, "is_expression", s.expression != nullptr);
      column->SetSubnodeString(ts, "table_field_type", s.tableType);
      column->SetSubnodeString(ts, "type", s.type);
      if (s.expression != nullptr) column->SetSubnodeString(ts, "expression", s.expression);
    }
    Table::DropTable(ts, "populated", false);
    LocalFileTable* table = NewLocalFileTable(ts, header, "populated", false, false, nullptr, false, 0);
    std::string main = f.Db()->MainTableSQLName(ts).text;
    ReportQueryInfo query(ts);
    // Row 0: the sums over no rows (NULL); row 1 and on: the sums per status.
    for (const std::string& statement :
         {"select sum(x.bytes) as bytes, sum(x.hits) as hits from " + main + " x where 1=0",
          "select sum(x.bytes) as bytes, sum(x.hits) as hits from " + main + " x group by x.status"}) {
      std::unique_ptr<SQLQueryResult> result(f.Db()->GetSQLConnection(ts)->RunQuery(ts, sstring(statement.c_str())));
      release_table(ts, table);
      Table::DropTable(ts, "populated", false);
      table = NewLocalFileTable(ts, header, "populated", false, false, nullptr, false, 0);
      ts->reportGenerationTable = nullptr;
      std::string raised = RaisedText(ts, [&] { populate_report_table(f.Db(), ts, result.get(), header, table, &query); });
      EXPECT_EQ(raised, "<nothing raised>") << statement;
      EXPECT_EQ(ts->reportGenerationTable, nullptr);
      if (statement.find("1=0") != std::string::npos) {
        ASSERT_LE(table->GetNumRows(), 1);
        if (table->GetNumRows() == 1) {
          EXPECT_EQ(table->GetIntCell(ts, 0, 1, false), 0);
          EXPECT_EQ(table->GetIntCell(ts, 0, 3, false), 0);
          EXPECT_EQ(table->GetIntCell(ts, 0, 4, false), 0);
        }
        continue;
      }
      std::map<int64_t, int64_t> bytesByHits;
      for (int64_t row = 0; row < table->GetNumRows(); row++) {
        int64_t bytes = table->GetIntCell(ts, row, 1, false);
        int64_t hits = table->GetIntCell(ts, row, 3, false);
        EXPECT_DOUBLE_EQ(table->GetFloatCell(ts, row, 0), static_cast<double>(bytes) / 2);
        table->resolveSqlItemnums = true;
        EXPECT_STREQ(table->GetCellValueAsString(ts, row, 2, false), ("row " + std::to_string(row)).c_str());
        EXPECT_EQ(table->GetIntCell(ts, row, 4, false), hits * 2);
        bytesByHits[bytes] += hits;
      }
      // Per status: 200 -> 5 hits, 840 bytes; 404, 500, 301 one hit each.
      EXPECT_EQ(bytesByHits, (std::map<int64_t, int64_t>{{50, 1}, {70, 1}, {300, 1}, {840, 5}}));
    }
    release_table(ts, table);
    Table::DropTable(ts, "populated", false);
    delete_ConfigNode(ts, header);
  }
}

// The integer cells of a report table, row by row.
std::vector<std::vector<int64_t>> TableCells(ThreadStruct* ts, Table* table) {
  std::vector<std::vector<int64_t>> rows;
  for (int64_t row = 0; row < table->GetNumRows(); row++) {
    rows.emplace_back();
    for (uint32_t c = 0; c < static_cast<uint32_t>(table->numColumns); c++)
      rows.back().push_back(table->GetIntCell(ts, row, c, false));
  }
  return rows;
}

// A table cut to its top rows holds the rows a stable sort of the whole table puts
// first, in that order, also among rows of equal value; a table whose sort column the cut
// cannot order as the sort does (an item column), or that has expression columns, keeps
// every row. The element and the built-in pass the cut on.
TEST(ReportTableElement, TopRowsAreTheFirstRowsOfAStableSortOfAllRows) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  BuildXrefTables(f);
  // Column 0 holds the status (values repeat), 1 the hits (1 on every row), 2 the bytes
  // (all differ), 3 the page item.
  ConfigNode* header = MakeHeader(ts, {{"bytes"}, {"hits"}, {"bytes"}, {"page", 1, "database_itemnum"}});
  const std::string statement =
      "select x.status, x.hits, x.bytes, x.page from " + std::string(f.Db()->MainTableSQLName(ts).text) + " x";
  // The rows populate stores, then sorted (stable) by column sortBy unless it is -1.
  auto fill = [&](ConfigNode* columns, const ReportTableTop* top, int64_t sortBy, bool ascending) {
    std::vector<std::vector<int64_t>> cells;
    std::string raised = RaisedText(ts, [&] {
      std::unique_ptr<SQLQueryResult> result(f.Db()->GetSQLConnection(ts)->RunQuery(ts, sstring(statement.c_str())));
      Table::DropTable(ts, "top_rows", false);
      LocalFileTable* table = NewLocalFileTable(ts, columns, "top_rows", false, false, nullptr, false, 0);
      ReportQueryInfo query(ts);
      populate_report_table(f.Db(), ts, result.get(), columns, table, &query, top);
      if (sortBy >= 0) {
        SortColumn key;
        key.column = static_cast<uint32_t>(sortBy);
        key.ascending = ascending;
        table->Sort(ts, {key});
      }
      cells = TableCells(ts, table);
      release_table(ts, table);
      Table::DropTable(ts, "top_rows", false);
    });
    EXPECT_EQ(raised, "<nothing raised>");
    return cells;
  };
  const std::vector<std::vector<int64_t>> all = fill(header, nullptr, -1, false);
  ASSERT_EQ(all.size(), Hits().size());
  for (int64_t column : {0, 1, 2}) {
    for (bool ascending : {false, true}) {
      const std::vector<std::vector<int64_t>> sorted = fill(header, nullptr, column, ascending);
      for (int64_t rows : {0, 1, 3, 7, 8, 100}) {
        SCOPED_TRACE("column " + std::to_string(column) + (ascending ? " ascending" : " descending") + ", " +
                     std::to_string(rows) + " rows");
        ReportTableTop top{rows, column, ascending};
        std::vector<std::vector<int64_t>> expected(
            sorted.begin(), sorted.begin() + std::min<int64_t>(rows, static_cast<int64_t>(sorted.size())));
        EXPECT_EQ(fill(header, &top, -1, false), expected);
      }
    }
  }
  // Every row stays where the cut cannot stand in for the sort.
  ReportTableTop byItem{2, 3, false};
  EXPECT_EQ(fill(header, &byItem, -1, false), all);
  ReportTableTop noColumn{2, 9, false};
  EXPECT_EQ(fill(header, &noColumn, -1, false), all);
  ConfigNode* computed = new_ConfigNode_child(ts, header, "computed", true, true);
  computed->SetSubnodeString(ts, "field_name", "computed");
  computed->SetSubnodeString(ts, "database_field_name", "");
  computed->SetSubnodeBool(ts, "is_expression", true);
  computed->SetSubnodeString(ts, "table_field_type", "int");
  computed->SetSubnodeString(ts, "type", "int");
  computed->SetSubnodeString(ts, "expression", "volatile.row_number");
  ReportTableTop withExpression{2, 1, false};
  EXPECT_EQ(fill(header, &withExpression, -1, false).size(), all.size());
  delete_ConfigNode(ts, header);

  // The element: the two top-level folders of most hits, largest first.
  SetRequest(f, "", "");
  header = MakeHeader(ts, {{"page", 1, "database_itemnum"}, {"hits"}, {"bytes"}});
  ConfigNode* result = new_ConfigNode_named(ts, nullptr, "result");
  ts->currentTableHeader = header;
  ReportTableTop top{2, 1, false};
  EXPECT_EQ(RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, header, result, top); }), "<nothing raised>");
  ts->currentTableHeader = nullptr;
  // The rows of the report table as load_table reads them: a table of top rows is held
  // in memory, without a folder of its own.
  auto readPages = [&](const char* name) {
    std::vector<std::string> rows;
    LocalFileTable* table = TakeReportWorkTable(ts, sstring(name));
    EXPECT_NE(table, nullptr) << name;
    EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, sstring(name)).text)) << name;
    if (table == nullptr) table = NewLocalFileTable(ts, nullptr, name, false, true, nullptr, false, 0);
    for (int64_t row = 0; row < table->GetNumRows(); row++) {
      const char* page = f.Db()->GetItemFromNum(ts, f.Field("page"), table->GetIntCell(ts, row, 0, false));
      rows.push_back(std::string(page != nullptr ? page : "?") + " " + std::to_string(table->GetIntCell(ts, row, 1, false)) +
                     " " + std::to_string(table->GetIntCell(ts, row, 2, false)));
    }
    release_table(ts, table);
    Table::DropTable(ts, name, false);
    return rows;
  };
  EXPECT_EQ(readPages("report_rows"), (std::vector<std::string>{"/docs/ 4 680", "/q/ 3 180"}));
  delete_ConfigNode(ts, result);
  // Every row, without a cut (a days or a status table): held in memory as well, since
  // the query counts its rows before they are read.
  result = new_ConfigNode_named(ts, nullptr, "result");
  ts->currentTableHeader = header;
  EXPECT_EQ(RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, header, result, ReportTableTop{}); }), "<nothing raised>");
  ts->currentTableHeader = nullptr;
  std::vector<std::string> every = readPages("report_rows");
  std::sort(every.begin(), every.end());
  EXPECT_EQ(every, (std::vector<std::string>{"/docs/ 4 680", "/index.html 1 400", "/q/ 3 180"}));
  delete_ConfigNode(ts, result);

  // Every page (values tie), cut to each count of rows by hits and by bytes, either way:
  // the rows the whole table stable-sorted puts first. The query is told the cut, and the
  // grouping it runs writes only those rows.
  ConfigNode* pages = MakeHeader(ts, {{"page", -1, "database_itemnum"}, {"hits"}, {"bytes"}});
  auto element = [&](const ReportTableTop& cut, std::string* trace) {
    result = new_ConfigNode_named(ts, nullptr, "result");
    ts->currentTableHeader = pages;
    const uint64_t flags = ts->debugFlags;
    const bool parsed = ts->debugFlagsParsed;
    std::ostream* target = ts->outputBuffer->target;
    std::ostringstream out;
    ts->debugFlags = flags | (uint64_t{1} << 23);
    ts->debugFlagsParsed = true;
    ts->outputBuffer->target = &out;
    EXPECT_EQ(RaisedText(ts, [&] { f.Db()->QueryReportTable(ts, pages, result, cut); }), "<nothing raised>");
    ts->outputBuffer->target = target;
    ts->debugFlags = flags;
    ts->debugFlagsParsed = parsed;
    ts->currentTableHeader = nullptr;
    delete_ConfigNode(ts, result);
    *trace = out.str();
    std::vector<std::vector<int64_t>> rows;
    std::istringstream text([&] {
      std::string joined;
      for (const std::string& row : readPages("report_rows")) joined += row + "\n";
      return joined;
    }());
    std::string page;
    int64_t hits, bytes;
    // The page as a number that its text decides.
    while (text >> page >> hits >> bytes)
      rows.push_back({static_cast<int64_t>(std::hash<std::string>()(page)), hits, bytes});
    return rows;
  };
  std::string trace;
  const std::vector<std::vector<int64_t>> everyPage = element(ReportTableTop{}, &trace);
  ASSERT_GE(everyPage.size(), 5u);
  bool cutInTheGrouping = false;
  for (int64_t column : {1, 2}) {
    for (bool ascending : {false, true}) {
      std::vector<std::vector<int64_t>> sorted = everyPage;
      std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        return ascending ? a[static_cast<size_t>(column)] < b[static_cast<size_t>(column)]
                         : a[static_cast<size_t>(column)] > b[static_cast<size_t>(column)];
      });
      for (int64_t rows = 0; rows <= static_cast<int64_t>(everyPage.size()) + 1; rows++) {
        SCOPED_TRACE("every page by column " + std::to_string(column) + (ascending ? " ascending, " : ", ") +
                     std::to_string(rows) + " rows");
        std::vector<std::vector<int64_t>> expected(
            sorted.begin(), sorted.begin() + std::min<int64_t>(rows, static_cast<int64_t>(sorted.size())));
        EXPECT_EQ(element(ReportTableTop{rows, column, ascending}, &trace), expected);
        if (trace.find("groups the reader keeps") != std::string::npos) cutInTheGrouping = true;
      }
    }
  }
  EXPECT_TRUE(cutInTheGrouping);
  delete_ConfigNode(ts, pages);

  // The built-in reads the cut from the query info.
  ConfigNode* info = new_ConfigNode_child(ts, f.p.gs->volatileRoot, "qi", true, true);
  info->SetSubnodeString(ts, "report_element_type", "table");
  header->parentNode = nullptr;
  info->AddSubnode(ts, header);
  config_set_integer(ts, info, "top_rows", 1);
  config_set_integer(ts, info, "top_column", 1);
  info->SetSubnodeBool(ts, "top_ascending", true);
  EXPECT_EQ(RaisedText(ts, [&] {
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.qi', 'volatile.qr', 'top_report')"));
            }),
            "<nothing raised>");
  EXPECT_EQ(readPages("top_report"), (std::vector<std::string>{"/index.html 1 400"}));

  // A held table that no template loads goes when the run ends; one loaded is gone from
  // the held tables.
  EXPECT_EQ(RaisedText(ts, [&] {
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.qi', 'volatile.qr', 'unread')"));
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.qi', 'volatile.qr', 'read')"));
              delete_ConfigNode(ts, ts->EvaluateCodeText("unload_table(load_table('read'))"));
            }),
            "<nothing raised>");
  EXPECT_EQ(TakeReportWorkTable(ts, sstring("read")), nullptr);
  DropReportWorkTables(ts);
  EXPECT_EQ(TakeReportWorkTable(ts, sstring("unread")), nullptr);
  for (const char* name : {"read", "unread"}) EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, sstring(name)).text));
  f.p.gs->volatileRoot->DeleteNode(ts, info);
}

// Two runs of reports on one profile at once, each on a thread of its own, hold report
// tables of the same names in memory: each takes back its own, and the end of one run
// releases none of the tables the other still holds.
TEST(ReportTableElement, RunsOnTwoThreadsHoldTheirOwnReportTables) {
  FilterProfile f;
  ConfigNode* header = MakeHeader(f.ts, {{"hits"}});
  constexpr int kRounds = 100;
  std::barrier sync(2);
  std::vector<std::string> failures[2];
  auto run = [&](int64_t self) {
    ThreadStruct own(f.p.gs);
    ThreadStruct* ts = &own;
    std::vector<std::string>& failed = failures[self];
    // A held table of the name marked with the thread and the round.
    auto keep = [&](const char* name, int64_t mark) {
      LocalFileTable* table = NewInMemoryWorkTable(ts, header, name, false, 1);
      table->SetIntCell(ts, 0, 0, mark);
      KeepReportWorkTable(ts, table);
    };
    // Takes the held table of the name: the one marked so, or none when mark is -1.
    auto take = [&](const char* name, int64_t mark, int round) {
      LocalFileTable* table = TakeReportWorkTable(ts, sstring(name));
      int64_t found = table == nullptr ? -1 : table->GetIntCell(ts, 0, 0, false);
      if (found != mark)
        failed.push_back("round " + std::to_string(round) + ", " + name + ": " + std::to_string(found) + " for " +
                         std::to_string(mark));
      if (table != nullptr) release_table(ts, table);
    };
    for (int round = 0; round < kRounds; round++) try {
      const int64_t mark = round * 2 + self;
      keep("report_rows", mark);
      keep("unread", mark);
      sync.arrive_and_wait();
      take("report_rows", mark, round);
      // One run ends while the other still holds its unread table.
      const bool endsFirst = self == round % 2;
      if (endsFirst) DropReportWorkTables(ts);
      sync.arrive_and_wait();
      take("unread", endsFirst ? -1 : mark, round);
      DropReportWorkTables(ts);
      sync.arrive_and_wait();
    } catch (const sstring& raised) {
      failed.push_back(raised.text);
      ts->ClearError();
      break;
    }
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  for (const std::vector<std::string>& failed : failures) {
    EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? "" : failed.front());
  }
  delete_ConfigNode(f.ts, header);
}

// query_db_for_report from a report template: the table element's rows in the report
// table the template names, read back by the template; unknown and unbuilt elements.
TEST(ReportTableElement, TheBuiltinRunsTheTableElementFromATemplate) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  BuildXrefTables(f);
  ConfigNode* v = f.p.gs->volatileRoot;
  SetRequest(f, "page within \"/docs/\"", "");
  ConfigNode* info = new_ConfigNode_child(ts, v, "qi", true, true);
  info->SetSubnodeString(ts, "report_element_type", "table");
  info->SetSubnodeString(ts, "number_of_days", "2");
  ConfigNode* header = MakeHeader(ts, {{"page", 2, "database_itemnum"}, {"hits"}, {"bytes"}});
  header->parentNode = nullptr;
  info->AddSubnode(ts, header);
  std::string templateText =
      "{= query_db_for_report('volatile.qi', 'volatile.qr', 'page_report');"
      " table t = load_table('page_report'); int r; string out;"
      " for (r = 0; r < table_get_num_rows(t); r++) ("
      "  out = out . database_itemnum_to_item(PAGE, table_get_cell_value(t, r, 0)) . '='"
      "       . table_get_cell_value(t, r, 1) . '/'"
      "       . table_get_cell_value(t, r, 2) . ';');"
      " unload_table(t); out =}[$volatile.qr.header.page0.field_name $volatile.number_of_days]";
  ConfigNode* code = nullptr;
  std::string text;
  std::string raised = RaisedText(ts, [&] {
    templateText = std::regex_replace(templateText, std::regex("PAGE"), std::to_string(f.Field("page")));
    ConfigNode* out = EvaluateKeptTemplate(ts, &code, templateText.c_str(), "page report");
    text = out->GetStringValue(ts);
    delete_ConfigNode(ts, out);
  });
  EXPECT_EQ(raised, "<nothing raised>");
  // Pages two levels down, below /docs/: a.html twice (100 + 80 bytes), api/ twice.
  std::map<std::string, std::string> rows;
  std::stringstream lines(text.substr(0, text.find('[')));
  for (std::string row; std::getline(lines, row, ';');) rows[row.substr(0, row.find('='))] = row.substr(row.find('=') + 1);
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"/docs/a.html", "2/180"}, {"/docs/api/", "2/500"}})) << text;
  EXPECT_EQ(text.substr(text.find('[')), "[page 2]");
  // The header went in with the query and is not kept by the thread.
  EXPECT_EQ(ts->currentTableHeader, nullptr);

  info->SetSubnodeString(ts, "report_element_type", "graph");
  EXPECT_EQ(RaisedText(ts, [&] {
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.qi', 'volatile.qr', 'x')"));
            }),
            "Evaluation error: Unknown report element type 'graph' (at evaluated_code:1)");
  EXPECT_STREQ(v->GetSubnode(ts, "type")->GetStringValue(ts), "graph");
  // The calendar element fills the result with the days of the log, by year.
  info->SetSubnodeString(ts, "report_element_type", "calendar");
  EXPECT_EQ(RaisedText(ts, [&] {
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.qi', 'volatile.qr', 'x')"));
            }),
            "<nothing raised>");
  EXPECT_GT(v->GetSubnode(ts, "qr")->NumNodes(ts), 0);
  v->DeleteNode(ts, info);
  SetRequest(f, "", "");
}

// A sort column names one of the element's database-field columns, or the rows' own
// time; nothing else reaches a statement.
TEST(ReportTableElement, SortColumnIsOneOfTheHeadersColumns) {
  ReportProfile r;
  ThreadStruct* ts = r.ts;
  ConfigNode* header = r.Header({{"page", -2}, {"level"}, {"hits"}, {"", std::nullopt, true, "1"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"page", "page"},
      {"hits", "hits"},
      {"level", "\"level\""},
      {"date_time_timestamp", "date_time"},
      {"bytes", "error"},
      {"", "error"},
      {"computed3", "error"},
      {"page desc; drop table main_table", "error"},
      {"PAGE", "error"},
  };
  for (const auto& [sortBy, expected] : cases) {
    SCOPED_TRACE(sortBy);
    std::string got;
    // A plain reference for the lambda: clang before 16 (the thread-checker tree's
    // compiler) cannot capture a structured binding.
    const std::string& column = sortBy;
    std::string raised = RaisedMessage(ts, [&] {
      got = log_detail_sort_column(ts, header, column.c_str(), r.Db()->GetSQLServerType(ts)).text;
    });
    if (expected == "error") {
      EXPECT_EQ(raised, "$lang_messages.ERROR_LOG_DETAIL_SORT_COLUMN");
    } else {
      EXPECT_EQ(raised, "<nothing raised>");
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
