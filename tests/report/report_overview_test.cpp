// The one-row totals (the overview computation and the overview element), the log
// detail a page at a time with its total row count, and the dump of the main-table rows:
// the statements of every back end against a golden file, and the values on
// internal_sql and on MariaDB against what the fixture log holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "database/page_descriptor.h"
#include "report/report_overview.h"
#include "report/report_work_tables.h"
#include "report_filter_support.h"
#include "report_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace {

using report_filter_test::Hit;
using report_filter_test::Hits;

// Passed to the queries as report_table_name in the volatile configuration, and opened by
// ReportRows to read the result back. Both sides have to use the same name.
const char* const kReportTable = "overview_test_table";

// The report profile without its count field (which no overview can total), loaded with
// the filter tests' log: eight hits of four hosts on two days, every size different.
struct OverviewProfile : ReportProfile {
  // The database is opened a second time here because the field list changes. The steps depend on
  // their order: drop the field, refresh the caches, reopen the database, start the build, then
  // load the hits.
  explicit OverviewProfile(const std::map<std::string, std::string>& server = {}, const char* type = "internal_sql")
      : ReportProfile(server, type) {
    // The field has to be gone from the profile before RefreshConfigCaches, otherwise the cached
    // field information would still list it and the reopened database would be built with it.
    ConfigNode* fields = p.profile->GetSubnode(ts, "database.fields");
    fields->DeleteNode(ts, fields->GetSubnode(ts, "counted"));
    RefreshConfigCaches(ts);
    // The pointer is cleared straight after the delete so that open_database does not find a freed
    // object in the global state.
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
    open_database(ts, false);
    Db()->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    StartBuild();
    LoadHits();
    config_set_string(ts, p.gs->volatileRoot, "report_table_name", kReportTable);
    // No cross-reference table is built here: the values come from the main table.
    config_set_bool(ts, p.gs->root, "internal.query_from_main_table", true);
  }
  // Removes the filters node from the volatile configuration before the rest of the profile is
  // torn down.
  ~OverviewProfile() { SetFilter(""); }

  // Builds one access log line per hit, parses it through the single reused LogEntry and adds it
  // as a main-table row. The row order is the order of Hits(), which the log detail test relies on
  // for its unsorted pages.
  void LoadHits() {
    LogEntry entry(ts);
    for (const Hit& h : Hits()) {
      // The zone is fixed at +0000, so the times in the hits are UTC and the timestamps expected
      // by the tests do not depend on the machine's zone.
      std::string line = h.host + " - - [" + h.day + ":" + h.time + " +0000] \"GET " + h.page + " HTTP/1.1\" " +
                         h.status + " " + h.size + " \"-\" \"" + h.agent + "\"";
      entry.SetLine(ts, line.c_str());
      Db()->AddMainTableRow(ts, &entry);
    }
    // The loader is released once the last row is in, and the normalization and hierarchy tables
    // are updated after that, so that they cover all the loaded rows. The hierarchy tables are
    // what filters such as page within "/docs/" need.
    Db()->ReleaseTableLoader(ts);
    Db()->UpdateNormalizationTables(ts);
    for (const char* field : {"page", "host", "date_time"}) Db()->UpdateHierarchyTables(ts, Field(field), false);
  }

  // The request's statistics filter; "" for none.
  void SetFilter(const std::string& text) {
    // The old node is deleted before a new one is set, so a filter replaces the previous one. With
    // an empty text the node stays absent, which is how a request without a filter looks.
    ConfigNode* root = p.gs->volatileRoot;
    // With the four flags false a missing node comes back as null, so clearing a filter that was
    // not set does nothing.
    if (ConfigNode* old = root->GetSubnode(ts, "filters", false, false, false, false)) root->DeleteNode(ts, old);
    if (!text.empty()) config_set_string(ts, root, "filters", text.c_str());
  }

  // A header of database-field columns as a template writes them (table types included),
  // freed with the profile. level: the subitems_level of every column (none for
  // INT64_MIN).
  ConfigNode* Header(const std::vector<std::pair<std::string, int64_t>>& columns) {
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    // Registered in made as soon as it exists, so the header is released with the profile even
    // when a test stops early at a failed assertion.
    made.push_back(header);
    for (const auto& [field, level] : columns) {
      // The column is named after its field with _column added: hits becomes hits_column, the name
      // an expression passes to cell_by_name.
      ConfigNode* column = new_ConfigNode_child(ts, header, (field + "_column").c_str(), true, true);
      column->SetSubnodeString(ts, "field_name", field.c_str());
      column->SetSubnodeString(ts, "database_field_name", field.c_str());
      column->SetSubnodeBool(ts, "is_expression", false);
      // INT64_MIN stands for "write no subitems_level at all", which differs from writing some
      // default. Invalid levels such as -3 or -7 are written as given, so that the tests can check
      // their refusal.
      if (level != INT64_MIN) config_set_integer(ts, column, "subitems_level", level);
      // agent_text is the one text column used here. The other fields, page and host included, are
      // declared as int in the report table.
      column->SetSubnodeString(ts, "table_field_type", field == "agent_text" ? "varchar" : "int");
    }
    return header;
  }

  // A query_info node around a clone of the header, with the given keys; freed with the
  // profile.
  ConfigNode* QueryInfo(ConfigNode* header, const std::map<std::string, std::string>& keys) {
    ConfigNode* info = new_ConfigNode_named(ts, nullptr, "query_info");
    made.push_back(info);
    // The clone belongs to the query information while the original stays in made. This keeps
    // ownership separate and lets one header serve many queries.
    ConfigNode* clone = header->Clone(ts);
    info->AddSubnode(ts, clone);
    for (const auto& [key, value] : keys) config_set_string(ts, info, key.c_str(), value.c_str());
    return info;
  }
  // Gives a fresh, empty output node, so that nothing left by an earlier query can pass for the
  // result of the next one.
  ConfigNode* Result() {
    ConfigNode* result = new_ConfigNode_named(ts, nullptr, "result");
    made.push_back(result);
    return result;
  }

  // The report table's cells as texts, row by row.
  std::vector<std::vector<std::string>> ReportRows() {
    std::vector<std::vector<std::string>> rows;
    // Opens the table the last query stored under the shared name, so it has to be called after
    // the query and before another one replaces the table. The table is released before the rows
    // are returned.
    LocalFileTable* table = NewLocalFileTable(ts, nullptr, kReportTable, false, true, nullptr, false, 0);
    for (int64_t r = 0; r < table->GetNumRows(); r++) {
      std::vector<std::string> cells;
      for (int32_t c = 0; c < table->numColumns; c++) cells.push_back(table->GetCellValueAsString(ts, r, static_cast<uint32_t>(c), true));
      rows.push_back(cells);
    }
    release_table(ts, table);
    return rows;
  }
};

// Table names in the recorded statements can carry the process id. GoldenRun looks for these
// digits and masks them.
std::string PidReportOverviewTest() { return std::to_string(getpid()); }

// The host item the profile stores: an address cut after its second part.
std::string StoredHost(const std::string& host) { return host.rfind("10.", 0) == 0 ? host.substr(0, 5) : host; }

// The order matters to the readers of the report table: HitsColumn takes cell 2, and the log
// detail test reads the time from cell 3 and the agent text from cell 4.
const std::vector<std::pair<std::string, int64_t>> kDetailColumns = {
    {"page", -2}, {"host", -2}, {"hits", INT64_MIN}, {"date_time", -2}, {"agent_text", INT64_MIN}};

// One log detail request for the golden file. The name goes into the section title, so changing it
// changes the expected text.
struct DetailCase {
  const char* name;
  // Text for SetFilter; an empty string means no filter.
  const char* filter;
  // Copied as they are into the query_info node next to the header.
  std::map<std::string, std::string> keys;
};

// Rows 100 to 149 lie far beyond the eight loaded hits. That does no harm, because the golden file
// compares the statements and any raised error, not the rows that come back.
const DetailCase kDetailCases[] = {
    {"rows 100 to 149", "", {{"starting_row", "100"}, {"ending_row", "149"}}},
    {"rows 100 to 149 by time, descending",
     "",
     {{"starting_row", "100"},
      {"ending_row", "149"},
      {"sort_by", "date_time_timestamp"},
      {"sort_direction", "descending"}}},
    {"first ten large hits by page",
     "hits > 75",
     {{"starting_row", "0"}, {"ending_row", "9"}, {"sort_by", "page"}, {"sort_direction", "ascending"}}},
    {"every row", "", {{"starting_row", "0"}, {"ending_row", "9"}, {"return_all_log_detail_rows", "true"}}},
};

// Goes through the dialects in the order of GoldenDialects and runs the same requests for each,
// appending one section per request. The result is a single text with process-dependent parts
// masked, so two runs can be compared byte by byte.
std::string GoldenRun(OverviewProfile& r) {
  std::ostringstream out;
  // Runs one request while the statements are recorded for the given server type, then writes a
  // "## title" line, the statements and, if something was raised, an ERROR line.
  auto record = [&](SQLServerType type, const std::string& title, const std::function<void()>& body) {
    std::string raised;
    // RaisedText sits inside the recorded body, so an error ends as text within it and the
    // statements sent before the error are still returned and written.
    std::vector<std::string> sent = RecordStatements(r, type, [&] { raised = RaisedText(r.ts, body); });
    out << "## " << title << "\n";
    for (const std::string& s : sent) {
      // COMMIT lines are left out, so the golden file does not depend on where transactions end.
      if (s != "COMMIT") out << "  " << s << "\n";
    }
    if (raised != "<nothing raised>") out << "  ERROR " << raised << "\n";
  };
  // Both headers are built once for all dialects. QueryInfo clones them, so the requests do not
  // share the node they work on.
  ConfigNode* totals = r.Header({{"hits", INT64_MIN}, {"visitors", INT64_MIN}, {"bytes", INT64_MIN}});
  ConfigNode* detail = r.Header(kDetailColumns);
  for (const auto& [type, name] : GoldenDialects()) {
    std::string kind = name;
    for (const char* filter : {"", "hits > 75"}) {
      r.SetFilter(filter);
      ConfigNode* hits = r.Result();
      // The filter is added to the title when there is one: the two runs are headed "overview" and
      // "overview, hits > 75" after the dialect's name.
      record(type, kind + ": overview" + (filter[0] ? std::string(", ") + filter : ""),
             [&] { r.Db()->ComputeOverview(r.ts, hits, false); });
    }
    r.SetFilter("hits > 75");
    ConfigNode* element = r.Result();
    record(type, kind + ": overview element, large hits",
           [&] { r.Db()->QueryOverviewElement(r.ts, element, r.QueryInfo(totals, {})); });
    for (const DetailCase& c : kDetailCases) {
      r.SetFilter(c.filter);
      ConfigNode* result = r.Result();
      record(type, kind + ": log detail, " + c.name,
             [&] { r.Db()->QueryLogDetail(r.ts, result, r.QueryInfo(detail, c.keys)); });
    }
    r.SetFilter("hits > 75");
    std::ostringstream rows;
    // Standard output points to a stream local to this iteration, so it has to be reset to null
    // before the stream goes out of scope. The captured rows are not compared here;
    // DetailRowsMatchTheGoldenOutput does that.
    r.p.gs->standardOutput = &rows;
    record(type, kind + ": detail rows, large hits", [&] { r.Db()->QueryDetailRows(r.ts); });
    r.p.gs->standardOutput = nullptr;
  }
  r.SetFilter("");
  // The pattern asks for a non-digit after the process id, so that id 471 is not replaced inside
  // _4712. The captured character is put back by $1: _471_3 becomes _<pid>_3.
  std::string text = std::regex_replace(out.str(), std::regex("_" + PidReportOverviewTest() + "(\\D)"), "_<pid>$1");
  // Masks the number that follows the id, so _<pid>_3 becomes _<pid>_N. It depends on the first
  // replacement having put the <pid> marker in place.
  return std::regex_replace(text, std::regex("_<pid>_[0-9]+"), "_<pid>_N");
}

// With QUORLIN_UPDATE_GOLDEN set, whatever its value, the file is first overwritten with the text
// just produced, so the comparison then passes and the change has to be judged by its diff.
void ExpectGolden(const std::string& got, const char* file) {
  std::filesystem::path golden = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/report/golden" / file;
  // Binary mode keeps the line ends as they are. The temporary stream is closed at the end of the
  // statement, so the read below sees the complete file.
  if (getenv("QUORLIN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, ReadFileText(golden));
}

TEST(ReportOverview, StatementsOfEveryBackEndMatchTheGoldenFile) {
  OverviewProfile r;
  // Takes back the setting made by the constructor. Statements are compared here rather than
  // values, so the queries need not be held to the main table.
  config_set_bool(r.ts, r.p.gs->root, "internal.query_from_main_table", false);
  ExpectGolden(GoldenRun(r), "overview.txt");
}

// The values each back end has for the log: the totals under each filter, and the empty
// database, whose aggregates come back NULL and are written as 0.
TEST(ReportOverview, OverviewTotalsMatchTheLog) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  // Pairs a filter text with a predicate meant to select the same hits in C++, so the expected
  // totals come from the fixture and not from the code under test.
  struct Case {
    std::string filter;
    std::function<bool(const Hit&)> holds;
  };
  // A new filter needs a predicate with the same meaning. The within filters match a path prefix,
  // hence rfind(prefix, 0) == 0, which is true just for strings that begin with it.
  const std::vector<Case> cases = {
      {"", [](const Hit&) { return true; }},
      {"page within \"/docs/\"", [](const Hit& h) { return h.page.rfind("/docs/", 0) == 0; }},
      {"page within \"/q/\"", [](const Hit& h) { return h.page.rfind("/q/", 0) == 0; }},
      {"bytes > 150", [](const Hit& h) { return std::stoll(h.size) > 150; }},
  };
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    OverviewProfile r(server, type);
    // One output node for every case: its subnodes are reused.
    ConfigNode* out = r.Result();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.filter);
      // Zero is a sufficient start for the maximum because sizes are not negative. It is also what
      // the totals would be if no hit matched.
      int64_t sum = 0, max = 0;
      std::set<std::string> hosts;
      for (const Hit& h : Hits()) {
        if (!c.holds(h)) continue;
        sum += std::stoll(h.size);
        max = std::max<int64_t>(max, std::stoll(h.size));
        hosts.insert(StoredHost(h.host));
      }
      r.SetFilter(c.filter);
      ASSERT_EQ(RaisedText(r.ts, [&] { r.Db()->ComputeOverview(r.ts, out, false); }), "<nothing raised>");
      // The output node is shared by the cases, so a count of 3 also shows that a second run
      // overwrites the earlier totals instead of adding nodes beside them.
      ASSERT_EQ(out->NumNodes(r.ts), 3) << out->ToConfigString(r.ts);
      // Both hits and bytes are filled from the size of a hit, but hits is summed while bytes
      // takes the maximum. Without a filter this gives 1260 and 400.
      for (const auto& [name, value] : std::vector<std::pair<const char*, int64_t>>{
               {"hits", sum}, {"bytes", max}, {"visitors", static_cast<int64_t>(hosts.size())}}) {
        ConfigNode* node = out->GetSubnode(r.ts, name);
        EXPECT_EQ(node->nodeType, CONFIG_NODE_UINT64) << name;
        EXPECT_EQ(node->GetIntValue(r.ts), value) << name;
      }
    }
    r.SetFilter("");
    // Starting a build without loading hits afterwards leaves the database empty for the check
    // below.
    r.StartBuild();
    ConfigNode* empty = r.Result();
    r.Db()->ComputeOverview(r.ts, empty, false);
    for (const char* name : {"hits", "bytes", "visitors"}) {
      // Every back end answers a total over no rows with one row of NULL aggregates.
      ConfigNode* node = empty->GetSubnode(r.ts, name);
      EXPECT_EQ(node->nodeType, CONFIG_NODE_UINT64) << name;
      EXPECT_EQ(node->GetIntValue(r.ts), 0) << name;
    }
  }
}

// Every aggregation code a field can hold, totalled over the whole log on the main
// table: counts and 64-bit sums as integers like int_sum, the two bounds of the code
// list as an error.
TEST(ReportOverview, EveryAggregationCodeTotals) {
  OverviewProfile r;
  // The extremes start at the opposite ends of the range, so the first size replaces both.
  int64_t sum = 0, max = INT64_MIN, min = INT64_MAX;
  for (const Hit& h : Hits()) {
    int64_t size = std::stoll(h.size);
    sum += size;
    max = std::max(max, size);
    min = std::min(min, size);
  }
  const int64_t rows = static_cast<int64_t>(Hits().size());
  // nodeType also carries the expected outcome: -1 and -2 are markers checked before any node is
  // looked at, so they must not be equal to a real node type.
  struct Case {
    int32_t code;
    int32_t nodeType;  // -1: no node; -2: raises
    double value;      // NAN: not compared
  };
  // The values are held as double for integer and float results alike. The sums here are small
  // enough to be exact, so converting back to int64_t loses nothing.
  const Case cases[] = {
      {AGGREGATION_START, -2, NAN},
      {AGGREGATION_INT_SUM, CONFIG_NODE_UINT64, static_cast<double>(sum)},
      {AGGREGATION_INT_MAXIMUM, CONFIG_NODE_UINT64, static_cast<double>(max)},
      {AGGREGATION_INT_MINIMUM, CONFIG_NODE_UINT64, static_cast<double>(min)},
      {AGGREGATION_FLOAT_SUM, CONFIG_NODE_FLOAT, static_cast<double>(sum)},
      {AGGREGATION_FLOAT_MAXIMUM, CONFIG_NODE_FLOAT, static_cast<double>(max)},
      {AGGREGATION_FLOAT_MINIMUM, CONFIG_NODE_FLOAT, static_cast<double>(min)},
      {AGGREGATION_DATE_TIME_MAXIMUM, CONFIG_NODE_INT, NAN},
      {AGGREGATION_DATE_TIME_MINIMUM, CONFIG_NODE_INT, NAN},
      {AGGREGATION_UNIQUE, CONFIG_NODE_UINT64, static_cast<double>(rows)},  // every size differs
      {AGGREGATION_COUNT, CONFIG_NODE_UINT64, static_cast<double>(rows)},
      {AGGREGATION_NONE, -1, NAN},
      {AGGREGATION_END, -2, NAN},
      {AGGREGATION_INT64_SUM, CONFIG_NODE_UINT64, static_cast<double>(sum)},
  };
  // Codes count from 0, so a table with one row per code up to the 64-bit sum has that code plus
  // one entries. A code inserted before it without a row here stops the test.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(AGGREGATION_INT64_SUM + 1));
  // The operator is changed in place on the field information that ComputeOverview uses, so one
  // profile serves all the codes. The original value is put back after the loop.
  DatabaseFieldInfo* field = get_database_fields_info(r.ts)->GetFieldInfo(r.ts, r.Field("hits"));
  const int32_t saved = field->aggregationOperator;
  int64_t latest = 0, earliest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    field->aggregationOperator = c.code;
    ConfigNode* out = r.Result();
    std::string raised = RaisedText(r.ts, [&] { r.Db()->ComputeOverview(r.ts, out, false); });
    // The two bounds of the code list have to raise an error naming the code. Nothing is read from
    // the output node in that case.
    if (c.nodeType == -2) {
      EXPECT_EQ(raised, "Aggregation type " + std::to_string(c.code) + " not handled in report build");
      continue;
    }
    ASSERT_EQ(raised, "<nothing raised>");
    // The false flags make a missing node come back as null instead of raising, which is what the
    // check for AGGREGATION_NONE needs.
    ConfigNode* node = out->GetSubnode(r.ts, "hits", false, false, false, false);
    if (c.nodeType == -1) {
      EXPECT_EQ(node, nullptr);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->nodeType, c.nodeType);
    if (c.nodeType == CONFIG_NODE_FLOAT) {
      EXPECT_DOUBLE_EQ(node->GetFloatValue(r.ts), c.value);
    } else if (!std::isnan(c.value)) {
      EXPECT_EQ(node->GetIntValue(r.ts), static_cast<int64_t>(c.value));
    }
    // The times have no expected value in the table. They are kept for the check after the loop,
    // which compares their distance.
    if (c.code == AGGREGATION_DATE_TIME_MAXIMUM) latest = node->GetIntValue(r.ts);
    if (c.code == AGGREGATION_DATE_TIME_MINIMUM) earliest = node->GetIntValue(r.ts);
  }
  field->aggregationOperator = saved;
  // From the first hit, 01/Mar/2024 10:00:00, to the last, 02/Mar/2024 23:59:59.
  EXPECT_GT(earliest, 0);
  // One day leads from 10:00:00 to 10:00:00, and 13:59:59 more to the last hit: 86400 + 50400 - 1
  // = 136799 seconds.
  EXPECT_EQ(latest - earliest, 86400 + 14 * 3600 - 1);
}

TEST(ReportOverview, OverviewElementReplacesAnOlderTableOfItsName) {
  OverviewProfile r;
  ThreadStruct* ts = r.ts;
  // An older table of the name, with other columns and rows.
  {
    // The old table has one column and three rows of 7. If the query added to it instead of
    // replacing it, ReportRows would return extra rows or another shape.
    LocalFileTable* old = create_int8_column_table(ts, sstring(kReportTable), "stale", false);
    for (int64_t i = 0; i < 3; i++) old->SetIntCell(ts, i, 0, 7);
    release_table(ts, old);
  }
  ConfigNode* header = r.Header({{"hits", INT64_MIN}, {"visitors", INT64_MIN}, {"bytes", INT64_MIN}});
  // Built by hand because Header marks its columns as plain database fields. This one has no field
  // name and takes its value from the expression.
  ConfigNode* computed = new_ConfigNode_child(ts, header, "per_visitor", true, true);
  computed->SetSubnodeString(ts, "field_name", "");
  computed->SetSubnodeString(ts, "database_field_name", "");
  computed->SetSubnodeBool(ts, "is_expression", true);
  // Works on cells of the same total row, found by their column names: 180 hits over 2 visitors
  // give 90.
  computed->SetSubnodeString(ts, "expression", "cell_by_name('hits_column') / cell_by_name('visitors_column')");
  computed->SetSubnodeString(ts, "type", "int");
  computed->SetSubnodeString(ts, "table_field_type", "int");
  r.SetFilter("page within \"/q/\"");
  ConfigNode* result = r.Result();
  r.Db()->QueryOverviewElement(ts, result, r.QueryInfo(header, {}));
  // Cells follow the header order: sum of sizes 180, 2 visitors, largest size 70, and 180 / 2 = 90
  // from the expression.
  EXPECT_EQ(r.ReportRows(), (std::vector<std::vector<std::string>>{{"180", "2", "70", "90"}}));
  ASSERT_EQ(result->NumNodes(ts), 2);
  EXPECT_EQ(std::string(result->GetSubnodeByNumber(ts, 0)->GetName()), "header");
  // The header in the result has all four columns, the expression column among them.
  EXPECT_EQ(result->GetSubnodeByNumber(ts, 0)->NumNodes(ts), 4);
  EXPECT_EQ(std::string(result->GetSubnodeByNumber(ts, 1)->GetName()), "data");

  // Without query information there is no header to total.
  EXPECT_EQ(RaisedText(ts, [&] { r.Db()->QueryOverviewElement(ts, r.Result(), nullptr); }),
            "Internal: currentTableHeader is NULL in GetHeaderForCurrentReportElement()");

  // The built-in passes its query information on.
  r.SetFilter("");
  // Setting an empty string serves to create the node and get a pointer to it. The header is then
  // attached below it, where the evaluated code finds it by its path.
  ConfigNode* info = config_set_string(ts, r.p.gs->volatileRoot, "one_item_query", "");
  info->AddSubnode(ts, header->Clone(ts));
  // The evaluated code returns a node that the caller has to delete.
  delete_ConfigNode(ts, ts->EvaluateCodeText("query_one_db_item('volatile.one_item', 'volatile.one_item_query')"));
  // Without the filter the whole log is totalled: 1260 over 3 visitors gives 420.
  EXPECT_EQ(r.ReportRows(), (std::vector<std::vector<std::string>>{{"1260", "3", "400", "420"}}));
  ConfigNode* one = r.p.gs->volatileRoot->GetSubnode(ts, "one_item");
  EXPECT_EQ(one->NumNodes(ts), 2);
}

// The overview element that query_db_for_report runs keeps its one row in memory, for
// the template that loads it by the name it gave: no folder of the name is made, and
// the row is the one the element stores on disk when it is run for any other reader
// (directly, or with an expression column).
TEST(ReportOverview, OverviewOfAReportTemplateStaysInMemory) {
  OverviewProfile r;
  ThreadStruct* ts = r.ts;
  ConfigNode* header = r.Header({{"hits", INT64_MIN}, {"visitors", INT64_MIN}, {"bytes", INT64_MIN}});
  r.SetFilter("page within \"/q/\"");
  const std::vector<std::vector<std::string>> expected = {{"180", "2", "70"}};
  // Run directly: on disk, as before.
  r.Db()->QueryOverviewElement(ts, r.Result(), r.QueryInfo(header, {}));
  EXPECT_EQ(r.ReportRows(), expected);
  ASSERT_TRUE(Table::TableExists(ts, sstring(kReportTable)));
  // The table of the direct run is dropped, so the disk does not keep it while the in-memory runs
  // are checked.
  Table::DropTable(ts, sstring(kReportTable), true);

  ConfigNode* info = new_ConfigNode_child(ts, r.p.gs->volatileRoot, "oi", true, true);
  info->SetSubnodeString(ts, "report_element_type", "overview");
  info->AddSubnode(ts, header->Clone(ts));
  // Runs the report query under the given name, checks that no folder appeared, then loads the
  // table by that name from template code and returns its single row as texts.
  auto loadRows = [&](const char* name) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(RaisedText(ts, [&] {
                std::string code = std::string("query_db_for_report('volatile.oi', 'volatile.or', '") + name + "')";
                delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str()));
                // Nothing of the table is on disk while the template has not loaded it.
                EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, sstring(name)).text)) << name;
                // The template code leaves the row count and the cells in volatile nodes, where
                // the test reads them afterwards. The cells are joined by blanks, so this row
                // reads "180 2 70".
                code = std::string("table t = load_table('") + name + "'); volatile.rows = table_get_num_rows(t);" +
                       " volatile.cells = table_get_cell_value(t, 0, 0) . ' ' . table_get_cell_value(t, 0, 1) . ' '" +
                       " . table_get_cell_value(t, 0, 2); unload_table(t);";
                delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str()));
              }),
              "<nothing raised>")
        << name;
    EXPECT_EQ(config_get_string(ts, r.p.gs->volatileRoot, "rows"), std::string("1")) << name;
    std::string cells = config_get_string(ts, r.p.gs->volatileRoot, "cells");
    rows.push_back({});
    // Splitting at blanks gives the cells back unchanged because the totals are plain numbers.
    std::istringstream split(cells);
    for (std::string cell; split >> cell;) rows.back().push_back(cell);
    return rows;
  };
  EXPECT_EQ(loadRows("overview_totals"), expected);
  // Nothing is left to take after load_table has used the table, so the in-memory copy is handed
  // out once.
  EXPECT_EQ(TakeReportWorkTable(ts, sstring("overview_totals")), nullptr);
  EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, sstring("overview_totals")).text));

  // A template that never loads it leaves nothing once the run ends.
  EXPECT_EQ(RaisedText(ts, [&] {
              delete_ConfigNode(ts, ts->EvaluateCodeText("query_db_for_report('volatile.oi', 'volatile.or', 'unread_totals')"));
            }),
            "<nothing raised>");
  // Stands in for the end of the run. The table nobody loaded must be gone afterwards, both from
  // memory and from disk.
  DropReportWorkTables(ts);
  EXPECT_EQ(TakeReportWorkTable(ts, sstring("unread_totals")), nullptr);
  EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, sstring("unread_totals")).text));
  r.p.gs->volatileRoot->DeleteNode(ts, info);
}

// The hits column tells the rows apart: every size of the log differs.
std::vector<std::string> HitsColumn(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> sizes;
  // Index 2 is the place of hits in kDetailColumns, so this works just for tables made with that
  // header.
  for (const auto& row : rows) sizes.push_back(row[2]);
  return sizes;
}

TEST(ReportOverview, LogDetailPagesAndTotals) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  std::vector<std::string> loadOrder;
  for (const Hit& h : Hits()) loadOrder.push_back(h.size);
  std::vector<Hit> byTime = Hits();
  // Sorting is by day of the month and then time, as in "0110:00:00" before "0223:59:59". Leaving
  // out month and year works because the hits all fall on two days of one month. The stable sort
  // keeps load order for equal times.
  std::stable_sort(byTime.begin(), byTime.end(), [](const Hit& a, const Hit& b) {
    auto key = [](const Hit& h) { return h.day.substr(0, 2) + h.time; };
    return key(a) > key(b);
  });
  std::vector<std::string> newestFirst;
  for (const Hit& h : byTime) newestFirst.push_back(h.size);
  // Takes both ends as inclusive, like starting_row and ending_row, and cuts them to the size of
  // the list. For eight entries, 6 to 8 gives the last two.
  auto slice = [](const std::vector<std::string>& v, size_t from, size_t to) {
    return std::vector<std::string>(v.begin() + std::min(from, v.size()), v.begin() + std::min(to + 1, v.size()));
  };
  struct Case {
    std::string filter;
    std::map<std::string, std::string> keys;
    std::vector<std::string> sizes;
    // Eight is the size of the log. The filtered case expects 1000 with the accuracy "unknown", so
    // there the number is an estimate and not a count of matching rows.
    int64_t total;
    const char* accuracy;
  };
  // The pages cover a full one, one cut by the end of the log, one wholly past it and an end at
  // the largest 64-bit value, to which one cannot be added. With return_all_log_detail_rows all
  // eight rows come back although the range asks for one.
  const std::vector<Case> cases = {
      {"", {{"starting_row", "0"}, {"ending_row", "2"}}, slice(loadOrder, 0, 2), 8, "exact"},
      {"", {{"starting_row", "3"}, {"ending_row", "5"}}, slice(loadOrder, 3, 5), 8, "exact"},
      {"", {{"starting_row", "6"}, {"ending_row", "8"}}, slice(loadOrder, 6, 8), 8, "exact"},
      {"", {{"starting_row", "10"}, {"ending_row", "12"}}, {}, 8, "exact"},
      {"", {{"starting_row", "6"}, {"ending_row", "9223372036854775807"}}, slice(loadOrder, 6, 7), 8, "exact"},
      {"",
       {{"starting_row", "2"}, {"ending_row", "4"}, {"sort_by", "date_time_timestamp"}, {"sort_direction", "descending"}},
       slice(newestFirst, 2, 4),
       8,
       "exact"},
      {"",
       {{"starting_row", "0"}, {"ending_row", "1"}, {"sort_by", "hits"}, {"sort_direction", "ascending"}},
       {"50", "60"},
       8,
       "exact"},
      {"", {{"starting_row", "0"}, {"ending_row", "0"}, {"return_all_log_detail_rows", "true"}}, loadOrder, 8, "exact"},
      {"page within \"/docs/\"", {{"starting_row", "1"}, {"ending_row", "5"}}, {"200", "300", "80"}, 1000, "unknown"},
  };
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    OverviewProfile r(server, type);
    ConfigNode* header = r.Header(kDetailColumns);
    for (const Case& c : cases) {
      // at() throws when a key is missing, so each case has to give both ends of its range.
      SCOPED_TRACE(c.filter + " " + c.keys.at("starting_row") + ".." + c.keys.at("ending_row"));
      r.SetFilter(c.filter);
      ConfigNode* result = r.Result();
      r.Db()->QueryLogDetail(r.ts, result, r.QueryInfo(header, c.keys));
      std::vector<std::vector<std::string>> rows = r.ReportRows();
      EXPECT_EQ(HitsColumn(rows), c.sizes);
      ConfigNode* total = result->GetSubnode(r.ts, "number_of_total_sql_rows");
      EXPECT_EQ(total->nodeType, CONFIG_NODE_INT);
      EXPECT_EQ(total->GetIntValue(r.ts), c.total);
      EXPECT_STREQ(result->GetSubnodeString(r.ts, "number_of_total_sql_rows_accuracy"), c.accuracy);
    }
    // The row's own time and the unnormalized text arrive as themselves.
    r.SetFilter("page within \"/docs/api/\"");
    // Asks for the second matching row by a range of one, since both ends are inclusive.
    r.Db()->QueryLogDetail(r.ts, r.Result(), r.QueryInfo(header, {{"starting_row", "1"}, {"ending_row", "1"}}));
    std::vector<std::vector<std::string>> rows = r.ReportRows();
    ASSERT_EQ(rows.size(), 1u);
    // The quote, the backslash and the dollar sign check that text survives the quoting and
    // reading of each back end unchanged.
    EXPECT_EQ(rows[0][4], "it's \\ $x");
    EXPECT_EQ(rows[0][3], std::to_string(1709296200));  // 01/Mar/2024 12:30:00 UTC
    r.SetFilter("");
  }
}

// Bad requests are refused with the system's own messages before any statement runs.
TEST(ReportOverview, LogDetailRefusesBadRequests) {
  OverviewProfile r;
  ThreadStruct* ts = r.ts;
  ConfigNode* header = r.Header(kDetailColumns);
  const std::map<std::string, std::string> page = {{"starting_row", "0"}, {"ending_row", "4"}};
  // Lays the given keys over the plain page 0 to 4, so a case fails for its sort key and not for
  // its row range.
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> keys = page;
    for (const auto& [k, v] : extra) keys[k] = v;
    return keys;
  };
  struct Case {
    const char* name;
    ConfigNode* header;
    std::map<std::string, std::string> keys;
    std::string message;
  };
  // The sort cases show that sort_by has to name a column of the header; other text is refused and
  // not passed on. The row ranges fail for an end before the start and for a negative start.
  const std::vector<Case> cases = {
      {"statement in sort_by", header, with({{"sort_by", "hits; drop table main_table"}, {"sort_direction", "up"}}),
       "$lang_messages.ERROR_LOG_DETAIL_SORT_COLUMN"},
      {"field that is no column", header, with({{"sort_by", "level"}, {"sort_direction", "up"}}),
       "$lang_messages.ERROR_LOG_DETAIL_SORT_COLUMN"},
      {"rows backwards", header, {{"starting_row", "5"}, {"ending_row", "2"}}, "$lang_messages.ERROR_LOG_DETAIL_ROW_RANGE"},
      {"negative first row", header, {{"starting_row", "-3"}, {"ending_row", "2"}},
       "$lang_messages.ERROR_LOG_DETAIL_ROW_RANGE"},
      {"level below -2", r.Header({{"page", -3}, {"hits", INT64_MIN}}), page,
       "$lang_messages.ERROR_REPORT_COLUMN_SUBITEMS_LEVEL"},
      {"unknown field", r.Header({{"nosuch", -2}}), page, "Unknown database field 'nosuch' in report element column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recording around the refused call makes it possible to check below what was sent before the
    // error.
    std::vector<std::string> sent = RecordStatements(r, SQL_SERVER_TYPE_MYSQL, [&] {
      EXPECT_EQ(RaisedMessage(ts, [&] { r.Db()->QueryLogDetail(ts, r.Result(), r.QueryInfo(c.header, c.keys)); }),
                c.message);
    });
    // rfind with position 0 tests the beginning alone, so this rejects statements that start with
    // a lower-case "select" and lets others pass.
    for (const std::string& s : sent) EXPECT_EQ(s.rfind("select", 0), std::string::npos) << s;
  }
  // A sort column is written as the back end's identifier.
  EXPECT_EQ(std::string(log_detail_sort_column(ts, header, "hits", SQL_SERVER_TYPE_MYSQL).text), "hits");
  EXPECT_EQ(std::string(log_detail_sort_column(ts, header, "date_time", SQL_SERVER_TYPE_MYSQL).text), "date_time");
  EXPECT_EQ(std::string(log_detail_sort_column(ts, header, "date_time_timestamp", SQL_SERVER_TYPE_ODBC_ORACLE).text),
            "date_time");
  // The overview element checks its levels too.
  EXPECT_EQ(RaisedMessage(ts, [&] {
              r.Db()->QueryOverviewElement(ts, r.Result(), r.QueryInfo(r.Header({{"hits", -7}}), {}));
            }),
            "$lang_messages.ERROR_REPORT_COLUMN_SUBITEMS_LEVEL");
}

// The dump of the filtered rows is the same text on every back end.
TEST(ReportOverview, DetailRowsMatchTheGoldenOutput) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  // Holds the text of the first back end, which is compared with the golden file. Later back ends
  // are compared with this text, so a difference between them shows directly.
  std::string first;
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    OverviewProfile r(server, type);
    std::ostringstream out;
    std::string got;
    for (const char* filter : {"host within \"10.1.\"", "page within \"/docs/api/\"", ""}) {
      r.SetFilter(filter);
      // Output is captured just for the call and reset before the assertion, so later output does
      // not reach the stream.
      r.p.gs->standardOutput = &out;
      std::string raised = RaisedText(r.ts, [&] { r.Db()->QueryDetailRows(r.ts); });
      r.p.gs->standardOutput = nullptr;
      EXPECT_EQ(raised, "<nothing raised>");
      std::string text = out.str();
      // The stream is shared by the three filters, so it is emptied to keep each section to its
      // own rows.
      out.str("");
      // Rows in load order, whatever order the back end returns them in.
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // The first line stays on top and the rest is sorted as text. The check for an empty list is
      // needed because begin() + 1 is not valid there.
      if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
      got += std::string("## ") + (filter[0] ? filter : "every row") + "\n";
      for (const std::string& line : lines) got += line + "\n";
    }
    if (first.empty()) {
      first = got;
      ExpectGolden(got, "detail_rows.txt");
    } else {
      EXPECT_EQ(got, first);
    }
  }
}

}  // namespace
