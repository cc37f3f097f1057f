// The clauses of a report element's statement: the select list in its three kinds, the
// FROM clause with the joins the WHERE condition records, and the WHERE condition with
// the pinning of unshown fields of a hierarchical cross-reference table. The texts of
// every back end against a golden file; the statements run on internal_sql and on
// MariaDB give the sums that the fixture log holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "database/page_descriptor.h"
#include "database/xref_group_info.h"
#include "report/report_clauses.h"
#include "report/report_columns.h"
#include "report_filter_support.h"
#include "report_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace {

std::string Pid() { return std::to_string(getpid()); }

struct Clauses {
  std::string select, where, from;
};

// The clauses of one statement, in the order a report builds them.
Clauses Build(Database* db, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter, ReportQueryInfo& query,
              bool full = true) {
  Clauses c;
  c.select = build_report_select_list(db, ts, filter, header, &query).text;
  c.where = full ? build_full_report_where_clause(db, ts, filter, header, &query).text
                 : build_report_where_clause(db, ts, header, filter, &query).text;
  c.from = build_report_from_clause(db, ts, filter, header, &query).text;
  return c;
}

struct GoldenCase {
  const char* name;
  std::vector<ColumnSpec> columns;  // empty: no header (every field)
  const char* filter;
  uint64_t flags;
};

const GoldenCase kGoldenCases[] = {
    {"page x hits, no filter", {{"page", -2}, {"hits"}}, "", 0},
    {"page x hits, every row", {{"page", -2}, {"hits"}}, "true", 0},
    {"page drill-down x hits", {{"page", 1}, {"hits"}}, "true", 0},
    {"hits alone (host pinned)", {{"hits"}}, "true", 0},
    {"days x hits (page pinned)", {{"date_time", -1}, {"hits"}}, "true", 0},
    {"rows' own time, aggregates of every kind",
     {{"date_time", -2}, {"hits"}, {"bytes"}, {"visitors"}, {"last_seen"}, {"fastest"}},
     "true",
     0},
    {"raw aggregates of every kind", {{"hits"}, {"visitors"}, {"last_seen"}, {"fastest"}}, "true",
     ReportQueryInfo::rawRowsQuery},
    {"page x level x hits (flat table)", {{"page", -1}, {"level"}, {"hits"}}, "true", 0},
    {"raw rows", {{"page", -2}, {"page", 1}, {"hits"}, {"visitors"}, {"date_time", -2}, {"level"}}, "true",
     ReportQueryInfo::rawRowsQuery},
    {"raw rows with a filter", {{"host", -2}, {"agent_text"}}, "agent_text within \"it's \\\\ $x\"",
     ReportQueryInfo::rawRowsQuery},
    {"every field", {}, "true", ReportQueryInfo::allFieldsQuery},
    {"every field, from the main table", {}, "bytes > 5", ReportQueryInfo::allFieldsQuery},
};

std::string GoldenRun(ReportProfile& r) {
  std::ostringstream out;
  for (const auto& [type, name] : GoldenDialects()) {
    for (const GoldenCase& c : kGoldenCases) {
      ConfigNode* header = c.columns.empty() ? nullptr : r.Header(c.columns);
      ConfigNode* filter = r.Filter(c.filter);
      Clauses clauses;
      std::string raised;
      ReportQueryInfo query(r.ts);
      query.flags = c.flags;
      std::vector<std::string> sent = RecordStatements(r, type, [&] {
        raised = RaisedText(r.ts, [&] { clauses = Build(r.Db(), r.ts, header, filter, query); });
      });
      out << "## " << name << ": " << c.name << "\n";
      for (const std::string& s : sent) {
        if (s != "COMMIT") out << "  " << s << "\n";
      }
      if (raised != "<nothing raised>") {
        out << "  ERROR " << raised << "\n";
        continue;
      }
      out << "  SELECT " << clauses.select << "\n  FROM " << clauses.from << "\n  WHERE " << clauses.where << "\n";
    }
  }
  std::string text = std::regex_replace(out.str(), std::regex("_" + Pid() + "(\\D)"), "_<pid>$1");
  return std::regex_replace(text, std::regex("_<pid>_[0-9]+"), "_<pid>_N");
}

TEST(ReportClauses, StatementsOfEveryBackEndMatchTheGoldenFile) {
  ReportProfile r;
  // A count field has no place in any statement; it gets its own test below. The latest
  // time of a row and a float minimum join the aggregates.
  ConfigNode* fields = r.p.profile->GetSubnode(r.ts, "database.fields");
  fields->DeleteNode(r.ts, fields->GetSubnode(r.ts, "counted"));
  ParseConfigText(r.ts, r.p.profile,
                  "combined = { database = { fields = {\n"
                  " last_seen = { type = \"int\" log_field = \"size\" source_database_field = \"date_time\""
                  " aggregation_method = \"max\" }\n"
                  " fastest = { type = \"float\" log_field = \"size\" aggregation_method = \"min\" }\n"
                  "} cross_reference_groups = { totals = { fields = {"
                  " hits ; bytes ; visitors ; last_seen ; fastest ; } } } } }\n",
                  "more fields", CFG_MODE_FILE);
  RefreshConfigCaches(r.ts);
  ASSERT_EQ(get_database_fields_info(r.ts)->GetFieldInfo(r.ts, r.Field("last_seen"))->GetAggregationOperator(r.ts),
            AGGREGATION_DATE_TIME_MAXIMUM);
  std::string got = GoldenRun(r);
  std::filesystem::path golden = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/report/golden/clauses.txt";
  if (getenv("QUORLIN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, ReadFileText(golden));
}

TEST(ReportClauses, SelectListsAndPinning) {
  ReportProfile r;
  ThreadStruct* ts = r.ts;
  ConfigNode* every = r.Filter("true");
  r.StartBuild();
  r.Load({"/a/b.html"});
  {
    // No filter: nothing is pinned, even on a hierarchical table.
    ReportQueryInfo query(ts);
    EXPECT_EQ(std::string(build_report_where_clause(r.Db(), ts, r.Header({{"date_time", -1}, {"hits"}}), nullptr,
                                                    &query).text),
              "1=1");
  }
  {
    // days_pages holds date_time, page and hits: the unshown page is pinned to its root,
    // without a leading "1=1".
    ReportQueryInfo query(ts);
    Clauses c = Build(r.Db(), ts, r.Header({{"date_time", -1}, {"hits"}}), every, query, false);
    EXPECT_EQ(query.xrefGroup, 0);
    EXPECT_EQ(c.where, "x.page = 1");
    EXPECT_EQ(c.select, "rows_0_" + Pid() + "x.row_itemnum as bottomleveldate, sum(x.hits) as hits");
    // Filtering on the page keeps it unpinned.
    ReportQueryInfo filtered(ts);
    c = Build(r.Db(), ts, r.Header({{"date_time", -1}, {"hits"}}), r.Filter("page within \"/a/\""), filtered,
              false);
    EXPECT_EQ(filtered.xrefGroup, 0);
    EXPECT_EQ(c.where.find("x.page = 1"), std::string::npos) << c.where;
    // Showing nothing of the group pins both of its item fields.
    ReportQueryInfo both(ts);
    both.xrefGroup = -1;
    ConfigNode* hitsOnly = r.Header({{"hits"}});
    c = Build(r.Db(), ts, hitsOnly, every, both, false);
    if (both.xrefGroup == 0) {
      EXPECT_EQ(c.where, "x.bottomleveldate = 1 and x.page = 1");
    }
  }
  {
    ReportQueryInfo query(ts);
    query.flags = ReportQueryInfo::rawRowsQuery;
    Clauses c = Build(r.Db(), ts, r.Header({{"page", -2}, {"page", 1}, {"date_time", -2}, {"date_time", 1}}), every,
                      query);
    EXPECT_EQ(query.xrefGroup, -1);
    EXPECT_EQ(c.select, "x.page, x.page as page_page, x.date_time, x.bottomleveldate");
  }
  // A count field counts the main table's values: no cross-reference table holds one, so
  // the totals that read it read the main table.
  ReportQueryInfo query(ts);
  EXPECT_EQ(std::string(build_report_select_list(r.Db(), ts, every, r.Header({{"counted"}}), &query).text),
            "count(x.counted) as counted");
  EXPECT_EQ(query.xrefGroup, -1);
  ReportQueryInfo all(ts);
  all.flags = ReportQueryInfo::allFieldsQuery;
  EXPECT_EQ(std::string(build_report_select_list(r.Db(), ts, every, nullptr, &all).text),
            "sum(x.hits) as hits, max(x.bytes) as bytes, count(distinct x.host) as visitors, count(x.counted) as counted");
  EXPECT_EQ(all.xrefGroup, -1);
  EXPECT_EQ(RaisedText(ts, [&] { build_report_select_list(r.Db(), ts, every, r.Header({{"nosuch"}}), &query); }),
            "Unknown database field 'nosuch' in header");
  ConfigNode* missing = r.Header({{"page", -2}});
  missing->SubnodeAt(0)->DeleteNode(ts, missing->SubnodeAt(0)->GetSubnode(ts, "is_expression"));
  EXPECT_NE(RaisedText(ts, [&] { build_report_where_clause(r.Db(), ts, missing, every, &query); }),
            "<nothing raised>");
}

using namespace report_filter_test;

// Runs the table statement of the columns (an item field at a level, then summed bytes)
// and returns the bytes by the item's text ("" without an item column).
std::map<std::string, int64_t> ItemBytes(FilterProfile& f, const std::vector<std::pair<const char*, int64_t>>& columns,
                                         const std::string& filterText, int64_t* group) {
  ThreadStruct* ts = f.ts;
  ReportQueryInfo query(ts);
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  for (const auto& [name, level] : columns) {
    ConfigNode* column = new_ConfigNode_child(ts, header, name, true, true);
    column->SetSubnodeString(ts, "field_name", name);
    column->SetSubnodeString(ts, "database_field_name", name);
    column->SetSubnodeBool(ts, "is_expression", false);
    config_set_integer(ts, column, "subitems_level", level);
  }
  ConfigNode* tree = f.Tree(filterText);
  // As the table element does: on a hierarchical table a filter of "within" conditions
  // alone reads the rows of the named items themselves.
  if (filter_is_within_only(ts, tree)) query.flags |= ReportQueryInfo::withinOnlyFilter;
  std::map<std::string, int64_t> sums;
  bool item = columns.size() > 1;
  std::string raised = RaisedText(ts, [&] {
    Clauses c = Build(f.Db(), ts, header, tree, query);
    *group = query.xrefGroup;
    std::string statement = "select " + c.select + " from " + c.from + " where " + c.where;
    std::string groupBy = build_report_group_by_list(f.Db(), ts, header, &query).text;
    if (!groupBy.empty()) statement += " group by " + groupBy;
    std::unique_ptr<SQLQueryResult> result(f.Db()->GetSQLConnection(ts)->RunQuery(ts, sstring(statement.c_str())));
    while (SQLQueryResultRow* row = result->FetchRow(ts)) {
      std::string key;
      if (item) {
        const char* text = f.Db()->GetItemFromNum(ts, f.Field(columns[0].first), row->GetColumnAsInt64(0));
        key = text != nullptr ? text : "?";
      }
      sums[key] += row->GetColumnAsInt64(item ? 1 : 0);
    }
  });
  EXPECT_EQ(raised, "<nothing raised>") << filterText;
  delete_ConfigNode(ts, tree);
  delete_ConfigNode(ts, header);
  return sums;
}

// The bytes of the log's hits that the filter keeps, by the value of the key ("" for
// one total).
std::map<std::string, int64_t> ExpectedBytes(const std::function<bool(const Hit&)>& holds,
                                             const std::function<std::string(const Hit&)>& key) {
  std::map<std::string, int64_t> expected;
  for (const Hit& h : Hits()) {
    if (holds(h)) expected[key(h)] += std::stoll(h.size);
  }
  return expected;
}

// The table element's statement run: pages (every row's own page) by bytes on the main
// table; hosts by bytes on the main table and on the flat group's table; the total of
// bytes on the main table and on the hierarchical group's table, where only the pinning
// of the unshown page and day to their roots counts each row once.
TEST(ReportClauses, ItemBytesTablesMatchTheLogOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  using Key = std::function<std::string(const Hit&)>;
  const Key byPage = [](const Hit& h) { return h.page; };
  const Key byHost = [](const Hit& h) { return h.host; };
  const Key total = [](const Hit&) { return std::string(); };
  struct Case {
    std::vector<std::pair<const char*, int64_t>> columns;
    std::string filter;
    std::function<bool(const Hit&)> holds;
    Key key;
    int64_t xrefGroup;  // the table chosen when the main table is not forced
  };
  const std::vector<Case> cases = {
      {{{"page", -2}, {"bytes", 1}}, "true", [](const Hit&) { return true; }, byPage, -1},
      {{{"page", -2}, {"bytes", 1}}, "page within \"/docs/\"", [](const Hit& h) { return Under(h.page, "/docs/"); },
       byPage, -1},
      {{{"page", -2}, {"bytes", 1}}, "host within \"10.1.0.9\"", [](const Hit& h) { return h.host == "10.1.0.9"; },
       byPage, -1},
      {{{"host", -1}, {"bytes", 1}}, "true", [](const Hit&) { return true; }, byHost, 1},
      {{{"host", -1}, {"bytes", 1}}, "status within \"200\"", [](const Hit& h) { return h.status == "200"; }, byHost,
       1},
      {{{"bytes", 1}}, "true", [](const Hit&) { return true; }, total, 0},
      {{{"bytes", 1}}, "page within \"/docs/\"", [](const Hit& h) { return Under(h.page, "/docs/"); }, total, 0},
      {{{"bytes", 1}}, "date_time >= \"02/Mar/2024 00:00:00\"", [](const Hit& h) { return h.day == "02/Mar/2024"; },
       total, 0},
  };
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    FilterProfile f(type, server);
    if (std::string(type) == "internal_sql") BuildXrefTables(f);
    ForEachSourceTable(f, type, [&](bool fromMain) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " by " + c.columns[0].first);
        int64_t group = -2;
        std::map<std::string, int64_t> got = ItemBytes(f, c.columns, c.filter, &group);
        EXPECT_EQ(group, fromMain ? -1 : c.xrefGroup);
        EXPECT_EQ(got, ExpectedBytes(c.holds, c.key));
      }
    });
  }
}

}  // namespace
