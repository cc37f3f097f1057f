// The report side of item hierarchies and the clauses of a report's columns: subitems of
// an item, the restriction to leaf items (statements of each dialect, and run on
// internal_sql and on MariaDB), which columns use a drill-down rows table, duplicate
// columns, the column conditions and the GROUP BY list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "database/page_descriptor.h"
#include "database/sql_table_loader.h"
#include "report/report_columns.h"
#include "report_test_support.h"
#include "tables/itemnums.h"
#include "test_support.h"

namespace {

std::string PidReportColumnsTest() { return std::to_string(getpid()); }
std::string Joins(const ReportQueryInfo& query) {
  std::string out;
  for (const sstring& join : query.GetJoinClauses()) out += std::string(join.text) + "|";
  return out;
}

TEST(ReportColumns, ColumnNeedsRowsTable) {
  ReportProfile r;
  struct Case {
    const char* name;
    ColumnSpec column;
    int64_t xrefGroup;
    bool expected;
  };
  const Case cases[] = {
      {"no level on a field without aggregation", {"page"}, -1, true},
      {"level 1", {"page", 1}, 0, true},
      {"level -1 on the main table", {"page", -1}, -1, false},
      {"level -1 on a hierarchical group", {"page", -1}, 0, true},
      {"level -1 on a flat group", {"page", -1}, 5, false},
      {"level -2", {"page", -2}, -1, false},
      {"a summed field", {"hits"}, -1, false},
      {"a field at its maximum", {"bytes", -1}, 0, false},
      {"a computed column names no field", {"", std::nullopt, true}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportQueryInfo query;
    query.xrefGroup = c.xrefGroup;
    ConfigNode* header = r.Header({c.column});
    EXPECT_EQ(column_needs_rows_table(r.Db(), r.ts, &query, header->SubnodeAt(0)), c.expected);
  }
}

TEST(ReportColumns, HeaderHasDuplicateFields) {
  ReportProfile r;
  EXPECT_FALSE(header_has_duplicate_fields(r.Db(), r.ts, r.Header({{"page"}, {"hits"}, {"date_time"}})));
  EXPECT_TRUE(header_has_duplicate_fields(r.Db(), r.ts, r.Header({{"page"}, {"hits"}, {"page", 2}})));
  // Two computed columns: two empty names are equal too.
  EXPECT_TRUE(header_has_duplicate_fields(r.Db(), r.ts,
                                          r.Header({{"", std::nullopt, true}, {"hits"}, {"", std::nullopt, true}})));
  ConfigNode* missing = r.Header({{"page"}, {"hits"}});
  missing->SubnodeAt(1)->DeleteNode(r.ts, missing->SubnodeAt(1)->GetSubnode(r.ts, "database_field_name"));
  EXPECT_NE(RaisedText(r.ts, [&] { header_has_duplicate_fields(r.Db(), r.ts, missing); }), "<nothing raised>");
}

TEST(ReportColumns, GroupByList) {
  ReportProfile r;
  const std::string rows0 = "rows_0_" + PidReportColumnsTest() + "x.row_itemnum";
  struct Case {
    const char* name;
    std::vector<ColumnSpec> columns;
    uint64_t flags;
    std::string expected;
  };
  const Case cases[] = {
      {"a rows table for page, hits summed, the rows' own times",
       {{"page"}, {"hits"}, {"date_time", -2}},
       0,
       rows0 + ", x.date_time"},
      {"day items of date_time read in place", {{"hits"}, {"date_time", -1}}, 0, "x.bottomleveldate"},
      {"drill-down of date_time", {{"hits"}, {"date_time", 1}}, 0, "rows_1_" + PidReportColumnsTest() + "x.row_itemnum"},
      {"raw rows group by the plain name date_time", {{"date_time", 1}, {"level"}}, ReportQueryInfo::rawRowsQuery,
       "date_time, x.\"level\""},
      {"a string column without rows table, an unnormalized one, an int one",
       {{"host", -2}, {"agent_text"}, {"level"}},
       0,
       "x.host, x.agent_text, x.\"level\""},
      {"computed and aggregated columns are not grouped", {{"", std::nullopt, true}, {"visitors"}, {"bytes"}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportQueryInfo query;
    query.flags = c.flags;
    EXPECT_EQ(std::string(build_report_group_by_list(r.Db(), r.ts, r.Header(c.columns), &query).text), c.expected);
    EXPECT_EQ(Joins(query), "");
  }
  ReportQueryInfo query;
  // The rows table carries the configured prefix and suffix of table names.
  r.p.Set("database.options.server.sql_table_name_prefix", "pre_");
  EXPECT_EQ(std::string(build_report_group_by_list(r.Db(), r.ts, r.Header({{"hits"}, {"page"}}), &query).text),
            "pre_rows_1_" + PidReportColumnsTest() + "x.row_itemnum");
  r.p.Set("database.options.server.sql_table_name_prefix", "");

  // A count column is aggregated: it is not grouped by.
  EXPECT_EQ(std::string(build_report_group_by_list(r.Db(), r.ts, r.Header({{"counted"}}), &query).text), "");
  EXPECT_EQ(RaisedText(r.ts, [&] { build_report_group_by_list(r.Db(), r.ts, r.Header({{"nosuch"}}), &query); }),
            "Unknown database field 'nosuch' in header");
  // A date_time column must say its level.
  EXPECT_NE(RaisedText(r.ts, [&] { build_report_group_by_list(r.Db(), r.ts, r.Header({{"date_time"}}), &query); }),
            "<nothing raised>");
}

// The conditions and joins of one header, as each dialect quotes the keyword "level".
TEST(ReportColumns, ColumnConditionsOfEachBackEnd) {
  ReportProfile r;
  const std::string rows = "rows_0_" + PidReportColumnsTest() + "x";
  struct Case {
    SQLServerType type;
    const char* level;
  };
  const Case cases[] = {{SQL_SERVER_TYPE_MYSQL, "`level`"},
                        {SQL_SERVER_TYPE_ODBC_MYSQL, "`level`"},
                        {SQL_SERVER_TYPE_ODBC_MSSQL, "\"level\""},
                        {SQL_SERVER_TYPE_ODBC_ORACLE, "\"level\""},
                        {SQL_SERVER_TYPE_INTERNAL_SQL, "\"level\""}};
  ConfigNode* header =
      r.Header({{"page"}, {"hits"}, {"level"}, {"agent_text"}, {"", std::nullopt, true}, {"host", -2}, {"bytes"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ReportQueryInfo query;
    sstring conditions;
    std::vector<std::string> sent =
        RecordStatements(r, c.type, [&] { conditions = build_report_column_conditions(r.Db(), r.ts, header, &query); });
    EXPECT_EQ(std::string(conditions.text),
              "not (" + rows + ".bottomlevel_itemnum IS NULL) and not (" + c.level + " IS NULL)");
    EXPECT_EQ(Joins(query), "left join " + rows + " on " + rows + ".bottomlevel_itemnum = x.page|");
    // Only the commit that ends an Oracle connection.
    for (const std::string& statement : sent) EXPECT_EQ(statement, "COMMIT");
  }
  // Raw rows, aggregated columns: no conditions.
  ReportQueryInfo raw;
  raw.flags = ReportQueryInfo::rawRowsQuery;
  EXPECT_EQ(std::string(build_report_column_conditions(r.Db(), r.ts, header, &raw).text), "");
  EXPECT_EQ(Joins(raw), "");
  ReportQueryInfo query;
  EXPECT_EQ(std::string(build_report_column_conditions(r.Db(), r.ts, r.Header({{"hits"}, {"visitors"}}), &query).text),
            "");
  EXPECT_EQ(std::string(build_report_column_conditions(r.Db(), r.ts, r.Header({{"counted"}}), &query).text), "");
}

// The statements that restrict a query to leaf items, as the dialects that cannot run
// here receive them.
TEST(ReportColumns, BottomLevelRestrictionStatements) {
  ReportProfile r;
  int64_t page = r.Field("page");
  ReportQueryInfo query;
  std::vector<std::string> sent = RecordStatements(
      r, SQL_SERVER_TYPE_ODBC_ORACLE, [&] { restrict_to_bottom_level_items(r.Db(), r.ts, &query, page, "page"); });
  ASSERT_EQ(query.temporaryTables.size(), 1u);
  std::string table = query.temporaryTables.begin()->text;
  ASSERT_EQ(table.rfind("blitmp_" + PidReportColumnsTest() + "_", 0), 0u) << table;
  std::vector<std::string> statements;
  for (const std::string& s : sent) {
    if (s.find(table) != std::string::npos) statements.push_back(s);
  }
  const std::string bottom = r.Db()->BottomLevelItemsTableName(r.ts, page).text;
  ASSERT_GE(statements.size(), 3u);
  EXPECT_EQ(statements[statements.size() - 3], "create table " + table + " (bottomlevelitem INTEGER)");
  EXPECT_EQ(statements[statements.size() - 2],
            "insert into " + table + " select bottomlevelitem from " + bottom + " where superitem = bottomlevelitem");
  EXPECT_EQ(statements.back(), "create index " + table + " on " + table + " (bottomlevelitem)");
  EXPECT_EQ(std::string(query.extraWhere.text), "not (" + table + ".bottomlevelitem IS NULL)");
  EXPECT_EQ(Joins(query), "left join " + table + " on " + table + ".bottomlevelitem = x.page|");

  // A second restriction in the same query gets a table of its own and joins its
  // condition with " and ".
  RecordStatements(r, SQL_SERVER_TYPE_ODBC_ORACLE,
                   [&] { restrict_to_bottom_level_items(r.Db(), r.ts, &query, r.Field("host"), "host"); });
  ASSERT_EQ(query.temporaryTables.size(), 2u);
  std::string second = query.temporaryTables.rbegin()->text;
  EXPECT_NE(second, table);
  EXPECT_EQ(std::string(query.extraWhere.text),
            "not (" + table + ".bottomlevelitem IS NULL) and not (" + second + ".bottomlevelitem IS NULL)");
  // Two queries alive at once never share a table name.
  ReportQueryInfo other;
  RecordStatements(r, SQL_SERVER_TYPE_ODBC_ORACLE,
                   [&] { restrict_to_bottom_level_items(r.Db(), r.ts, &other, page, "page"); });
  EXPECT_EQ(query.temporaryTables.count(*other.temporaryTables.begin()), 0u);
}

// On each back end that runs here: the subitems of an item, whether it has any (looked
// up without adding), and a query restricted to leaf items, run against a table of
// item numbers.
TEST(ReportColumns, HierarchyQueriesOnEachBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* kind : LiveBackEnds(server)) {
    SCOPED_TRACE(kind);
    ReportProfile r(server, kind);
    ThreadStruct* ts = r.ts;
    int64_t page = r.Field("page");
    r.StartBuild();
    r.Load({"/a/b.html", "/a/c.html", "/e.html"});
    r.Db()->UpdateHierarchyTables(ts, page, false);
    SQLDatabase* db = r.Db();
    auto number = [&](const char* text) { return db->LookUpItemNumber(ts, page, text, true); };

    std::vector<int64_t> subitems;
    db->GetSubitems(subitems, ts, page, number("/a/"));
    std::vector<int64_t> expected = {number("/a/b.html"), number("/a/c.html")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subitems, expected);
    db->GetSubitems(subitems, ts, page, number("/a/b.html"));
    EXPECT_TRUE(subitems.empty());

    int64_t items = db->GetNumItems(ts, page);
    EXPECT_TRUE(item_has_subitems(db, ts, page, "/a/"));
    EXPECT_TRUE(item_has_subitems(db, ts, page, ""));
    EXPECT_FALSE(item_has_subitems(db, ts, page, "/a/c.html"));
    EXPECT_FALSE(item_has_subitems(db, ts, page, "/no/such/"));
    EXPECT_FALSE(item_has_subitems(db, ts, page, "it's \\ \"odd\" $x"));
    EXPECT_EQ(db->GetNumItems(ts, page), items);
    // A field without item numbers answers without a statement.
    std::vector<std::string> sent = RecordStatements(
        r, SQL_SERVER_TYPE_MYSQL, [&] { EXPECT_FALSE(item_has_subitems(db, ts, r.Field("level"), "5")); });
    EXPECT_TRUE(sent.empty());

    // A probe table of item numbers, one of them no item of the field: the restricted
    // query keeps the rows whose item is listed as its own bottom-level item.
    SQLConnection* connection = db->GetSQLConnection(ts);
    sstring probe = sql_table_name_of(ts, sstring("probe_") + DecimalText(getpid()));
    const std::vector<std::string> texts = {"", "/a/", "/a/b.html", "/a/c.html", "/e.html"};
    {
      SQLTableLoader loader(ts, connection, probe.text, true, false, false);
      loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "page", 0, false);
      for (const std::string& text : texts) loader.SetIntCell(ts, "page", number(text.c_str()));
      loader.SetIntCell(ts, "page", 424242);
    }
    std::vector<std::string> kept;
    sstring leafTable;
    {
      ReportQueryInfo query;
      restrict_to_bottom_level_items(db, ts, &query, page, "page");
      std::string statement = std::string("select x.page from ") + probe.text + " x " +
                              query.GetJoinClauses()[0].text + " where " + query.extraWhere.text;
      for (const std::vector<std::string>& row : r.Rows(statement)) {
        const char* text = db->GetItemFromNum(ts, page, std::stoll(row[0]));
        kept.push_back(text != nullptr ? text : row[0]);
      }
      ASSERT_EQ(query.temporaryTables.size(), 1u);
      leafTable = *query.temporaryTables.begin();
      EXPECT_TRUE(connection->TableExistsByName(ts, leafTable));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, texts);
    connection->DropTableIfExistsByName(ts, probe);
    // The leaf table is registered with the connection, which drops it when it ends.
    r.p.CloseDatabase();
    open_database(ts, false);
    r.Db()->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    EXPECT_FALSE(r.Db()->GetSQLConnection(ts)->TableExistsByName(ts, leafTable));
  }
}

}  // namespace
