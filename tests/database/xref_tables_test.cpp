// Cross-reference tables: their names (and the earlier layout's), their columns by
// aggregation operator on each back end, and the main-table column of each field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "profile_database_support.h"
#include "tables/local_file_table.h"
#include "tables/multi_integer_hash_map.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

// The combined profile with only the database fields and groups given (configuration
// text of their nodes), on internal_sql, its database open.
struct XrefProfile {
  CombinedProfile p;
  XrefProfile(const std::string& fields, const std::string& groups) {
    ConfigNode* database = p.profile->GetSubnode(p.ts, "database");
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(p.ts, name, false, false, false, true))
        database->DeleteNode(p.ts, node);
    }
    std::string text = "combined = {\n database = {\n  fields = {\n" + fields + "  }\n  cross_reference_groups = {\n" +
                       groups + "  }\n }\n}\n";
    ParseConfigText(p.ts, p.profile, text.c_str(), "test fields", CFG_MODE_FILE);
    RefreshConfigCaches(p.ts);
    open_database(p.ts, false);
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  ThreadStruct* ts() { return p.ts; }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }
};

// One field of each kind a cross-reference column can have.
const char* const kFieldsXrefTablesTest = R"(
    hits = { type = "int" log_field = "size" }
    page = { type = "string" log_field = "page" }
    date_time = { type = "string" log_field = "date_time" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
    small_max = { type = "int" log_field = "size" aggregation_method = "max" integer_bits = "16" }
    low = { type = "int" log_field = "size" aggregation_method = "min" }
    seconds = { type = "float" log_field = "size" }
    float_high = { type = "float" log_field = "size" aggregation_method = "max" }
    float_low = { type = "float" log_field = "size" aggregation_method = "min" }
    visitors = { type = "unique" log_field = "host" }
    first_seen = { type = "string" source_database_field = "date_time" aggregation_method = "min" }
    last_seen = { type = "string" source_database_field = "date_time" aggregation_method = "max" }
    counted = { type = "int" log_field = "size" aggregation_method = "count" }
)";

const char* const kGroupsXrefTablesTest = R"(
    everything = { fields = { agent_text ; hits ; page ; date_time ; small_max ; low ; seconds ;
                              float_high ; float_low ; visitors ; first_seen ; last_seen ; } }
    totals_only = { fields = { hits ; seconds ; } }
    with_count = { fields = { page ; counted ; } }
    keyed = { fields = { date_time ; page ; hits ; } }
)";

struct Column {
  std::string name;
  int32_t type;
  int64_t width;
  bool operator==(const Column& o) const { return name == o.name && type == o.type && width == o.width; }
};
std::ostream& operator<<(std::ostream& out, const Column& c) {
  return out << c.name << ":" << c.type << "/" << c.width;
}

std::vector<Column> LocalColumns(ThreadStruct* ts, const sstring& table) {
  std::vector<Column> columns;
  LocalFileTable* opened = NewLocalFileTable(ts, nullptr, table.text, false, true, nullptr, false, 0);
  for (const TableColumnInfo& c : opened->columns) columns.push_back({c.name.text, c.type, c.width});
  release_table(ts, opened);
  return columns;
}

TEST(XrefTables, NamesOfTablesAndOfTheEarlierLayout) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  EXPECT_STREQ(x.Db()->GetXrefTableName(ts, 3).text, "xref3");
  // The earlier layout: one level per key field, "_" between them; none gives "x<N>".
  EXPECT_STREQ(x.Db()->GetBottomLevelXrefTableName(ts, 3).text, "x3l0_0");
  EXPECT_STREQ(x.Db()->GetBottomLevelXrefTableName(ts, 1).text, "x1");
  std::vector<int64_t> levels(20, 0);
  levels[static_cast<size_t>(x.Field("date_time"))] = 4;
  levels[static_cast<size_t>(x.Field("page"))] = 12;
  EXPECT_STREQ(x.Db()->GetXrefGroupTableName(ts, 3, levels.data(), "_s").text, "x3l4_12_s");

  x.p.Set("database.options.server.sql_table_name_prefix", "pre_");
  x.p.Set("database.options.server.sql_table_name_suffix", "_post");
  EXPECT_STREQ(x.Db()->GetXrefTableName(ts, 0).text, "pre_xref0_post");
  EXPECT_STREQ(x.Db()->GetBottomLevelXrefTableName(ts, 3).text, "pre_x3l0_0_post");
}

TEST(XrefTables, AGroupListingAnUnknownFieldNumberHasNoEarlierName) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  XrefGroupInfo* group = get_xref_group_info(x.ts(), 3);
  int64_t saved = group->fieldNumbers[1];
  group->fieldNumbers[1] = 99;
  std::vector<int64_t> levels(20, 0);
  EXPECT_STREQ(x.Db()->GetXrefGroupTableName(x.ts(), 3, levels.data(), "").text, "INVALID");
  group->fieldNumbers[1] = saved;
}

TEST(XrefTables, ColumnsOnInternalSQLFollowTheOperators) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  sstring name = x.Db()->GetXrefTableName(ts, 0);
  // Made twice: the second call replaces the first table.
  x.Db()->CreateXrefTable(ts, 0, name, false);
  x.Db()->CreateXrefTable(ts, 0, name, false);
  std::vector<Column> expected = {
      {"agent_text", TABLE_COLUMN_VARCHAR, 8},  // its text offset
      {"hits", TABLE_COLUMN_INT, 8},            // a sum: 64 bits
      {"page", TABLE_COLUMN_INT, 4},            // item number
      {"bottomleveldate", TABLE_COLUMN_INT, 4},
      {"small_max", TABLE_COLUMN_INT, 2},
      {"low", TABLE_COLUMN_INT, 4},
      {"seconds", TABLE_COLUMN_FLOAT, 8},
      {"float_high", TABLE_COLUMN_FLOAT, 8},
      {"float_low", TABLE_COLUMN_FLOAT, 8},
      {"visitors", TABLE_COLUMN_SET, 8},
      {"first_seen", TABLE_COLUMN_INT, 8},  // a time: 64-bit seconds
      {"last_seen", TABLE_COLUMN_INT, 8},
  };
  EXPECT_EQ(LocalColumns(ts, name), expected);

  // A work table is the same table in the local store.
  sstring segment = name + "_update_segment0";
  x.Db()->CreateXrefTable(ts, 0, segment, true);
  EXPECT_EQ(LocalColumns(ts, segment), expected);
}

TEST(XrefTables, AnOperatorWithoutAColumnTypeCreatesNothing) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  sstring name = x.Db()->GetXrefTableName(ts, 2);
  EXPECT_EQ(RaisedText(ts, [&] { x.Db()->CreateXrefTable(ts, 2, name, false); }),
            "Aggregation type 10 not handled in xref build");
  EXPECT_FALSE(x.Db()->GetSQLConnection(ts)->TableExistsByName(ts, name));
}

// The statements of the dialects that cannot run here, as a recording connection
// receives them; work tables never reach the server's create.
TEST(XrefTables, CreateStatementsOfEachDialect) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  struct Case {
    SQLServerType type;
    const char* create;
  };
  const Case cases[] = {
      {SQL_SERVER_TYPE_MYSQL,
       "create table xref0 (agent_text varbinary(40), hits BIGINT, page "
       "INTEGER, bottomleveldate INTEGER, small_max SMALLINT, low INTEGER, seconds double precision, float_high "
       "double precision, float_low double precision, visitors INTEGER, first_seen datetime, last_seen datetime)"},
      {SQL_SERVER_TYPE_ODBC_MSSQL,
       "create table xref0 (agent_text varchar(40), hits BIGINT, page INTEGER, bottomleveldate INTEGER, small_max "
       "SMALLINT, low INTEGER, seconds double precision, float_high double precision, float_low double precision, "
       "visitors INTEGER, first_seen datetime, last_seen datetime)"},
      {SQL_SERVER_TYPE_ODBC_ORACLE,
       "create table xref0 (agent_text varchar(40), hits INTEGER, page INTEGER, bottomleveldate INTEGER, small_max "
       "SMALLINT, low INTEGER, seconds double precision, float_high double precision, float_low double precision, "
       "visitors INTEGER, first_seen TIMESTAMP, last_seen TIMESTAMP)"},
  };
  SQLConnection* own = x.Db()->sqlConnection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    std::vector<std::string> sent;
    std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(ts, c.type, &sent));
    x.Db()->sqlConnection = recording.get();
    try {
      x.Db()->CreateXrefTable(ts, 0, "xref0", false);
      size_t before = sent.size();
      // A work table keeps the server's unique field an integer key column.
      x.Db()->CreateXrefTable(ts, 0, "xref0_update", true);
      x.Db()->sqlConnection = own;
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[before - 1], c.create);
      for (size_t i = before; i < sent.size(); i++) EXPECT_EQ(sent[i].find("create"), std::string::npos) << sent[i];
    } catch (...) {
      x.Db()->sqlConnection = own;
      throw;
    }
    std::vector<Column> work = LocalColumns(ts, "xref0_update");
    ASSERT_EQ(work.size(), 12u);
    EXPECT_EQ(work[9], (Column{"visitors", TABLE_COLUMN_INT, 4}));
  }
}

TEST(XrefTables, MainTableColumnsCountTheDateTimeFieldTwice) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  // loadorder and db_filters_computed come first; date_time (the third field) has its
  // datetime column before its item number.
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("hits")), 2);
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("page")), 3);
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("date_time")), 5);
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("agent_text")), 6);
  // visitors, a unique field, is kept outside the main table.
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("counted")), 12);

  // The map agrees with the main table as it is made.
  x.Db()->CreateMainTable(ts);
  LocalFileTable* main = NewLocalFileTable(ts, nullptr, x.Db()->MainTableSQLName(ts).text, false, true, nullptr,
                                           false, 0);
  std::vector<std::string> names;
  for (const TableColumnInfo& c : main->columns) names.push_back(c.name.text);
  release_table(ts, main);
  for (const char* field : {"hits", "page", "agent_text", "counted"})
    EXPECT_EQ(names.at(static_cast<size_t>(x.Db()->GetMainTableColumnNum(ts, x.Field(field)))), field);
  EXPECT_EQ(names.at(4), "date_time");
  EXPECT_EQ(names.at(5), "bottomleveldate");

  // A field computed from another has no column.
  int64_t computed = x.Field("first_seen");
  EXPECT_EQ(RaisedText(ts, [&] { x.Db()->GetMainTableColumnNum(ts, computed); }),
            "Internal: Attempt to find main table column number from database field " + std::to_string(computed) +
                " [first_seen], but there is no such column in main_table");
}

TEST(XrefTables, TheColumnMapFollowsTheCurrentProfile) {
  XrefProfile x(kFieldsXrefTablesTest, kGroupsXrefTablesTest);
  ThreadStruct* ts = x.ts();
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("page")), 3);
  // Another profile whose first field is page.
  ConfigNode* saved = x.p.gs->currentProfile;
  ConfigNode* other = x.p.MakeProfile("other", "");
  x.p.gs->currentProfile = other;
  RefreshConfigCaches(ts);
  int64_t page = get_database_field_num(ts, "page");
  int32_t column = x.Db()->GetMainTableColumnNum(ts, page);
  x.p.gs->currentProfile = saved;
  RefreshConfigCaches(ts);
  delete_ConfigNode(ts, other);
  EXPECT_NE(column, 3);
  EXPECT_EQ(x.Db()->GetMainTableColumnNum(ts, x.Field("page")), 3);
}

}  // namespace

// ---- Aggregation into segments ----

const char* const kAggregationFields = R"(
    hits = { type = "int" log_field = "size" }
    page = { type = "string" log_field = "page" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
    small_sum = { type = "int" log_field = "size" integer_bits = "8" }
    high = { type = "int" log_field = "size" aggregation_method = "max" }
    low = { type = "int" log_field = "size" aggregation_method = "min" }
    seconds = { type = "float" log_field = "size" }
    fhigh = { type = "float" log_field = "size" aggregation_method = "max" }
    flow = { type = "float" log_field = "size" aggregation_method = "min" }
    visitors = { type = "unique" log_field = "page" }
    wide = { type = "int" log_field = "size" integer_bits = "64" }
    host = { type = "string" log_field = "host" }
)";

// Keys after aggregated fields; a text key; a narrow sum.
const char* const kAggregationGroups = R"(
    by_page = { fields = { hits ; page ; high ; low ; seconds ; fhigh ; flow ; visitors ; } }
    by_text = { fields = { agent_text ; hits ; } }
    narrow = { label = "Narrow" fields = { page ; small_sum ; } }
    wide_sum = { fields = { page ; wide ; } }
)";

constexpr int64_t N = kTableNullInt;
constexpr double F = kTableNullFloat;

struct FilterRow {
  int64_t page;
  const char* agent;
  int64_t hits;
  int64_t small;
  int64_t value;  // high and low
  double real;    // seconds, fhigh and flow
  int64_t host = 0;
};

// The main table of the profile as the filter pass reads it, with the rows given.
struct AggregationFixture {
  XrefProfile x;
  LocalFileTable* filter = nullptr;
  ConfigNode* budgetNode = nullptr;

  explicit AggregationFixture(const std::vector<FilterRow>& rows, const char* groups = kAggregationGroups)
      : x(kAggregationFields, groups) {
    ThreadStruct* ts = x.ts();
    x.Db()->CreateMainTable(ts);
    filter = NewLocalFileTable(ts, nullptr, x.Db()->MainTableSQLName(ts).text, true, false, nullptr, false, 0);
    for (const FilterRow& r : rows) Append(r);
    ts->currentDatabaseFilterTable = filter;
  }
  ~AggregationFixture() {
    ThreadStruct* ts = x.ts();
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
    ts->currentDatabaseFilterTable = nullptr;
    ts->currentDatabaseFilterRow = 0;
    if (budgetNode != nullptr) x.p.gs->internal->DeleteNode(ts, budgetNode);
    release_table(ts, filter);
  }
  uint32_t Column(const char* field) {
    return static_cast<uint32_t>(x.Db()->GetMainTableColumnNum(x.ts(), x.Field(field)));
  }
  void Append(const FilterRow& r) {
    ThreadStruct* ts = x.ts();
    int64_t row = filter->GetNumRows();
    filter->SetIntCell(ts, row, 0, row);
    filter->SetIntCell(ts, row, 1, 0);
    filter->SetIntCell(ts, row, Column("page"), r.page);
    filter->SetStringCell(ts, row, Column("agent_text"), r.agent);
    filter->SetIntCell(ts, row, Column("hits"), r.hits);
    filter->SetIntCell(ts, row, Column("small_sum"), r.small);
    filter->SetIntCell(ts, row, Column("high"), r.value);
    filter->SetIntCell(ts, row, Column("low"), r.value);
    filter->SetFloatCell(ts, row, Column("seconds"), r.real);
    filter->SetFloatCell(ts, row, Column("fhigh"), r.real);
    filter->SetFloatCell(ts, row, Column("flow"), r.real);
    filter->SetIntCell(ts, row, Column("wide"), r.hits == N ? N : r.hits << 32);
    filter->SetIntCell(ts, row, Column("host"), r.host);
    if (filter->GetNumRows() <= row) filter->SetNumRows(row + 1);
  }
  void Budget(const char* bytes) {
    budgetNode = config_set_string(x.ts(), x.p.gs->internal, "max_mihm_buffer_size_bytes", bytes);
  }
  // Adds rows [from, to) as the filter pass does.
  void Add(int64_t from, int64_t to) {
    for (int64_t row = from; row < to; row++) {
      x.ts()->currentDatabaseFilterRow = row;
      x.Db()->AddCurrentRowToXrefGroups(x.ts());
    }
  }
  XrefGroupBuildInfo& Build(int64_t group) { return *x.ts()->xrefGroupBuilds.at(static_cast<size_t>(group)); }
  // The open segment's rows of a group, as texts, in row order.
  std::vector<std::string> Segment(int64_t group) {
    ThreadStruct* ts = x.ts();
    WriteHeldXrefTotals(ts, Build(group));
    LocalFileTable* t = Build(group).currentTable;
    std::vector<std::string> rows;
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::string line;
      for (uint32_t c = 0; c < static_cast<uint32_t>(t->numColumns); c++) {
        if (c > 0) line += " ";
        switch (t->GetColumnType(c)) {
          case TABLE_COLUMN_FLOAT: {
            double v = t->GetFloatCell(ts, r, c);
            line += v == F ? "NULL" : std::to_string(v).substr(0, std::to_string(v).find('.') + 2);
            break;
          }
          case TABLE_COLUMN_VARCHAR: line += t->GetStringCell(ts, r, c); break;
          case TABLE_COLUMN_SET: line += "{" + std::to_string(t->GetIntCell(ts, r, c, true)) + "}"; break;
          default: {
            int64_t v = t->GetIntCell(ts, r, c, false);
            line += v == N ? "NULL" : std::to_string(v);
          }
        }
      }
      rows.push_back(line);
    }
    return rows;
  }
};

TEST(XrefAggregation, RowsWithEqualKeysShareASegmentRow) {
  AggregationFixture a({
      {5, "Mozilla", 10, 100, -7, -2.5},
      {5, "mozilla", N, 27, N, F},
      {7, "Mozilla", 3, 0, 4, 1.0},
      {N, "curl", 1, 0, N, F},
      {N, "curl", 2, 0, N, F},
  });
  a.Add(0, 5);
  // hits, page, high, low, seconds, fhigh, flow, visitors: maxima of negative values
  // are right, an all-NULL group keeps NULL extremes, and a NULL key is a key.
  EXPECT_EQ(a.Segment(0), (std::vector<std::string>{"10 5 -7 -7 -2.5 -2.5 -2.5 {1}", "3 7 4 4 1.0 1.0 1.0 {1}",
                                                    "3 NULL NULL NULL 0.0 NULL NULL {0}"}));
  // Case variants of a text key whose log field is not case-sensitive share a row,
  // which keeps the text seen first.
  EXPECT_EQ(a.Segment(1), (std::vector<std::string>{"Mozilla 13", "curl 3"}));
  EXPECT_EQ(a.Segment(2), (std::vector<std::string>{"5 127", "7 0", "NULL 0"}));
  EXPECT_EQ(a.Build(0).segmentNum, 0);
  // hits comes from a 32-bit column: summed in its 64-bit cell as an int_sum.
  EXPECT_EQ(a.Build(0).aggregatedColumns[0].aggregationOperator, AGGREGATION_INT_SUM);
  EXPECT_EQ(a.Build(0).aggregatedColumns.back().aggregationOperator, AGGREGATION_END);
  EXPECT_EQ(a.Build(0).keyColumnPositions, std::vector<int32_t>{1});
  // A source column of 64 bits is summed as int64_sum.
  EXPECT_EQ(a.Build(3).aggregatedColumns[0].aggregationOperator, AGGREGATION_INT64_SUM);
  EXPECT_EQ(a.Segment(3), (std::vector<std::string>{"5 42949672960", "7 12884901888", "NULL 12884901888"}));
}

TEST(XrefAggregation, ASumThatOutgrowsItsColumnNamesGroupAndField) {
  AggregationFixture a({{5, "a", 1, 120, 1, 1.0}, {5, "a", 1, 7, 1, 1.0}, {5, "a", 1, 1, 1, 1.0}});
  a.Add(0, 2);
  EXPECT_EQ(a.Segment(2), std::vector<std::string>{"5 127"});
  EXPECT_EQ(RaisedMessage(a.x.ts(), [&] { a.Add(2, 3); }), "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
  EXPECT_EQ(GetErrorParameter(a.x.ts(), 1), "narrow");
  EXPECT_EQ(GetErrorParameter(a.x.ts(), 2), "small_sum");
}

TEST(XrefAggregation, SegmentsCloseOnlyWhenSegmentingIsOn) {
  std::vector<FilterRow> rows;
  for (int64_t i = 0; i < 12; i++) rows.push_back({20 - i, "a", 1, 1, i, 1.0});
  {
    // Off: one segment whatever the budget, and no warning.
    AggregationFixture a(rows);
    a.Budget("1");
    a.x.p.Set("database.tuning.segment_xrefs", "false");
    a.Add(0, 12);
    EXPECT_EQ(a.Build(2).segmentNum, 0);
    EXPECT_EQ(a.Segment(2).size(), 12u);
    EXPECT_EQ(a.x.p.gs->volatileRoot->GetSubnode(a.x.ts(), "pw_numsegments", false, false, false, true), nullptr);
  }
  AggregationFixture a(rows);
  a.Budget("1");
  a.x.p.Set("database.tuning.segment_xrefs", "true");
  a.Add(0, 10);
  EXPECT_EQ(a.Build(2).segmentNum, 10);
  EXPECT_EQ(a.x.p.gs->volatileRoot->GetSubnode(a.x.ts(), "pw_numsegments", false, false, false, true), nullptr);
  a.Add(10, 11);
  EXPECT_EQ(a.Build(2).segmentNum, 11);
  ConfigNode* count = a.x.p.gs->volatileRoot->GetSubnode(a.x.ts(), "pw_numsegments", false, false, false, true);
  ASSERT_NE(count, nullptr);
  EXPECT_STREQ(count->GetStringValue(a.x.ts()), "11");
  // Each closed segment holds the aggregate of its one row.
  LocalFileTable* first = NewLocalFileTable(a.x.ts(), nullptr, "xref2_update_segment3", false, true, nullptr, false, 0);
  ASSERT_EQ(first->GetNumRows(), 1);
  EXPECT_EQ(first->GetIntCell(a.x.ts(), 0, 0, false), 17);
  release_table(a.x.ts(), first);
  for (const char* key : {"pw_numsegments", "pw_xreflabel", "pw_xrefname"})
    a.x.p.gs->volatileRoot->DeleteNode(a.x.ts(), a.x.p.gs->volatileRoot->GetSubnode(a.x.ts(), key));
}

TEST(XrefAggregation, KeysMetAgainFindTheirRowOfTheOpenSegment) {
  // More keys than the table of recent keys holds and than the rows whose sums are held
  // in memory, met in a scrambled order twice: each one's second row joins its first,
  // whichever keys took its place in between, and the totals are the same on both sides
  // of the held rows. A budget of 1 byte leaves every key to the table of recent keys
  // and the map; one of 300,000 gives the keys an array of rows by key, and still holds
  // the sums of 16,384 rows only.
  for (const char* budget : {"1", "300000"}) {
    SCOPED_TRACE(std::string("budget ") + budget);
    const int64_t keys = 17000;
    std::vector<FilterRow> rows;
    for (int round = 0; round < 2; round++)
      for (int64_t i = 0; i < keys; i++) rows.push_back({(i * 7919) % keys, "a", 1, 1, 1, 1.0});
    // Two keys a third time, one held and one past the held rows.
    const int64_t late = (16999 * 7919) % keys;
    rows.push_back({0, "a", 1, 1, 1, 1.0});
    rows.push_back({late, "a", 1, 1, 1, 1.0});
    // A key seen in a closed segment starts a row of its own in the next one.
    rows.push_back({keys + 1, "a", 1, 1, 1, 1.0});
    rows.push_back({0, "a", 1, 1, 1, 1.0});
    AggregationFixture a(rows);
    a.Budget(budget);
    a.x.p.Set("database.tuning.segment_xrefs", "false");
    a.Add(0, 2 * keys);
    EXPECT_EQ(a.Build(2).rowByKey.empty(), std::string(budget) == "1");
    EXPECT_EQ(a.Build(2).heldRows, 16384);
    std::vector<std::string> expected;
    for (int64_t i = 0; i < keys; i++) expected.push_back(std::to_string((i * 7919) % keys) + " 2");
    EXPECT_EQ(a.Segment(2), expected);
    a.Add(2 * keys, 2 * keys + 2);
    a.Build(2).segmentNum++;
    a.x.Db()->StartXrefSegment(a.x.ts(), 2);
    a.Add(2 * keys + 2, 2 * keys + 4);
    EXPECT_EQ(a.Segment(2), (std::vector<std::string>{std::to_string(keys + 1) + " 1", "0 1"}));
    // The closed segment got its totals before it was sorted by its keys.
    LocalFileTable* closed =
        NewLocalFileTable(a.x.ts(), nullptr, "xref2_update_segment0", false, true, nullptr, false, 0);
    ASSERT_EQ(closed->GetNumRows(), keys);
    for (int64_t r : {int64_t{0}, int64_t{1}, keys / 2, late, keys - 1}) {
      EXPECT_EQ(closed->GetIntCell(a.x.ts(), r, 0, false), r);
      EXPECT_EQ(closed->GetIntCell(a.x.ts(), r, 1, false), r == 0 || r == late ? 3 : 2) << r;
    }
    release_table(a.x.ts(), closed);
  }
}

TEST(XrefAggregation, ASegmentMapStaysInMemoryWhileSmallAndMovesToItsFileWhenItGrows) {
  const int64_t keys = 3000;
  std::vector<FilterRow> rows;
  for (int round = 0; round < 2; round++)
    for (int64_t i = 0; i < keys; i++) rows.push_back({(i * 7919) % keys, "a", 1, 1, 1, 1.0});
  std::vector<std::string> expected;
  for (int64_t i = 0; i < keys; i++) expected.push_back(std::to_string((i * 7919) % keys) + " 2");
  auto expandedFiles = [](ThreadStruct* ts) {
    fs::path folder = fs::path(TaskTemporaryFilePath(ts, sstring("x")).text).parent_path();
    int count = 0;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".expanded") != std::string::npos) count++;
    return count;
  };
  {
    // A small segment: its doublings never touch a file.
    AggregationFixture a(rows);
    a.Add(0, 2 * keys);
    EXPECT_TRUE(a.Build(2).hashMap->InMemory());
    EXPECT_EQ(expandedFiles(a.x.ts()), 0);
    EXPECT_EQ(a.Segment(2), expected);
  }
  // One past the memory bound (segments never close): the map goes on in its file with
  // the same rows.
  AggregationFixture a(rows);
  a.Budget("20000");
  a.x.p.Set("database.tuning.segment_xrefs", "false");
  a.Add(0, 2 * keys);
  EXPECT_FALSE(a.Build(2).hashMap->InMemory());
  EXPECT_EQ(a.Build(2).segmentNum, 0);
  EXPECT_EQ(a.Segment(2), expected);
}

TEST(XrefAggregation, AClosedSegmentIsSortedByItsKeys) {
  AggregationFixture a({{9, "b", 1, 1, 1, 1.0}, {2, "C", 1, 1, 1, 1.0}, {5, "a", 1, 1, 1, 1.0},
                        {2, "a", 1, 1, 1, 1.0}});
  a.Add(0, 4);
  // The caller numbers the next segment.
  for (int64_t group : {1, 2}) {
    a.Build(group).segmentNum++;
    a.x.Db()->StartXrefSegment(a.x.ts(), group);
  }
  LocalFileTable* texts = NewLocalFileTable(a.x.ts(), nullptr, "xref1_update_segment0", false, true, nullptr, false, 0);
  LocalFileTable* pages = NewLocalFileTable(a.x.ts(), nullptr, "xref2_update_segment0", false, true, nullptr, false, 0);
  std::vector<std::string> textKeys;
  std::vector<int64_t> pageKeys;
  for (int64_t r = 0; r < texts->GetNumRows(); r++) textKeys.push_back(texts->GetStringCell(a.x.ts(), r, 0));
  for (int64_t r = 0; r < pages->GetNumRows(); r++) pageKeys.push_back(pages->GetIntCell(a.x.ts(), r, 0, false));
  release_table(a.x.ts(), texts);
  release_table(a.x.ts(), pages);
  EXPECT_EQ(textKeys, (std::vector<std::string>{"a", "b", "C"}));
  EXPECT_EQ(pageKeys, (std::vector<int64_t>{2, 5, 9}));
}

TEST(XrefAggregation, ASourceFieldThatIsNoDatabaseFieldStopsThePreparation) {
  XrefProfile x(std::string(kAggregationFields) + "    orphan = { type = \"int\" source_database_field = \"gone\" }\n",
                kAggregationGroups);
  EXPECT_EQ(RaisedText(x.ts(), [&] { x.Db()->PrepareXrefGroupBuilds(x.ts()); }),
            "Unknown database field 'gone' as source field of database field 'orphan'");
  EXPECT_FALSE(x.ts()->xrefGroupBuildsPrepared);
}

TEST(XrefAggregation, A64BitSumThatOverflowsIsAnError) {
  const int64_t big = int64_t{1} << 30;  // 2^62 in the wide column
  AggregationFixture a({{5, "a", big, 0, 1, 1.0}, {5, "a", big, 0, 1, 1.0}});
  a.Add(0, 1);
  EXPECT_EQ(RaisedMessage(a.x.ts(), [&] { a.Add(1, 2); }), "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
  EXPECT_EQ(GetErrorParameter(a.x.ts(), 1), "wide_sum");
  EXPECT_EQ(GetErrorParameter(a.x.ts(), 2), "wide");
}

// Integer groups only (sums and extremes), as copied rows can feed them.
const char* const kIntegerGroups = R"(
    narrow = { label = "Narrow" fields = { page ; small_sum ; } }
    wide_sum = { fields = { page ; wide ; } }
    extremes = { fields = { page ; high ; low ; } }
)";

// Each group's segments after the rows: its number of closed segments, then every
// segment's rows, the closed ones first.
std::vector<std::string> AllSegments(AggregationFixture& a, int64_t groups = 3) {
  ThreadStruct* ts = a.x.ts();
  std::vector<std::string> out;
  for (int64_t g = 0; g < groups; g++) {
    int64_t closed = a.Build(g).segmentNum;
    out.push_back("group " + std::to_string(g) + ": " + std::to_string(closed) + " closed");
    for (int64_t k = 0; k < closed; k++) {
      std::string name = std::string(a.x.Db()->GetXrefTableName(ts, g).text) + "_update_segment" + std::to_string(k);
      LocalFileTable* t = NewLocalFileTable(ts, nullptr, name.c_str(), false, true, nullptr, false, 0);
      for (int64_t r = 0; r < t->GetNumRows(); r++) {
        std::string line = std::to_string(k) + ":";
        for (uint32_t c = 0; c < static_cast<uint32_t>(t->numColumns); c++)
          line += " " + std::to_string(t->GetIntCell(ts, r, c, t->GetColumnType(c) == TABLE_COLUMN_SET));
        out.push_back(line);
      }
      release_table(ts, t);
    }
    for (const std::string& row : a.Segment(g)) out.push_back("open: " + row);
  }
  return out;
}

// The rows added on the thread, or a batch at a time on the loader's thread, handed
// over in uneven batches, give the groups the segments that adding them one by one
// gives: with one segment, with segments closing as their maps outgrow a small budget
// (closed by the loader's thread, which then adds the rest of the batch), and with maps
// that move to their files.
TEST(XrefAggregationThread, GivesTheSegmentsThatTheRowsAddedOneByOneGive) {
  const int64_t keys = 3000;
  std::vector<FilterRow> rows;
  for (int round = 0; round < 2; round++)
    for (int64_t i = 0; i < keys; i++)
      rows.push_back({(i * 7919) % keys, "a", i % 5, i % 50, i - keys / 2 + round * 7, 1.0});
  // Keys that no array of rows by key holds (NULL, negative), among the others.
  for (int64_t key : {N, int64_t{-3}, int64_t{2}, N, int64_t{-3}}) rows.push_back({key, "a", 1, 1, 1, 1.0});
  const int64_t n = static_cast<int64_t>(rows.size());
  struct Case {
    const char* segmenting;
    const char* budget;
  };
  for (const Case& c : {Case{"false", nullptr}, Case{"true", "16384"}, Case{"false", "20000"}}) {
    SCOPED_TRACE(std::string("segment_xrefs ") + c.segmenting + ", budget " + (c.budget ? c.budget : "default"));
    std::vector<std::string> oneByOne;
    {
      AggregationFixture a(rows, kIntegerGroups);
      if (c.budget != nullptr) a.Budget(c.budget);
      a.x.p.Set("database.tuning.segment_xrefs", c.segmenting);
      a.Add(0, n);
      oneByOne = AllSegments(a);
    }
    for (bool threaded : {true, false}) {
      SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
      AggregationFixture a(rows, kIntegerGroups);
      if (c.budget != nullptr) a.Budget(c.budget);
      a.x.p.Set("database.tuning.segment_xrefs", c.segmenting);
      ThreadStruct* ts = a.x.ts();
      a.x.Db()->PrepareXrefGroupBuilds(ts);
      std::unique_ptr<XrefAggregationThread> thread =
          XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
      ASSERT_NE(thread, nullptr);
      for (auto [first, end] : {std::pair<int64_t, int64_t>{0, 1000}, {1000, 1001}, {1001, 4096}, {4096, n}})
        thread->Add(ts, a.filter, first, end);
      thread->Finish(ts);
      EXPECT_TRUE(thread->Stop());
      thread.reset();
      EXPECT_EQ(AllSegments(a), oneByOne);
      if (c.budget != nullptr && std::string(c.segmenting) == "true") {
        EXPECT_GT(a.Build(0).segmentNum, 2);
      }
    }
  }
}

// The kept cells of rows [first, end) of the table as the loader gives them: each row's
// cells in column order, a narrow column's NULL as all ones.
void KeptCellsOf(ThreadStruct* ts, LocalFileTable* table, int64_t first, int64_t end,
                 XrefAggregationThread::Cells& out) {
  const size_t stride = static_cast<size_t>(table->numColumns);
  if (out.size() < static_cast<size_t>(end - first) * stride) out.resize(static_cast<size_t>(end - first) * stride);
  const LocalFileTable::CellLayout* layout = table->GetCellLayout();
  for (int64_t r = first; r < end; r++)
    for (uint32_t c = 0; c < static_cast<uint32_t>(stride); c++) {
      int64_t v = 0;
      const int type = table->GetColumnType(c);
      if (type != TABLE_COLUMN_FLOAT && type != TABLE_COLUMN_VARCHAR && type != TABLE_COLUMN_SET) {
        v = table->GetIntCell(ts, r, c, false);
        if (v == N && layout[c].width < 8) v = -1;
      }
      out[static_cast<size_t>(r - first) * stride + c] = v;
    }
}

// The loader hands the kept cells' buffer over and gets an earlier one back, which it
// fills with the next rows at once while the thread still adds these: the thread reads
// only the buffer it took, the loader reads the rows where it is told they now are, and
// the groups get the segments of the rows added one by one, threaded or not.
TEST(XrefAggregationThread, TakesTheKeptCellsBufferAndHandsBackOneItNoLongerReads) {
  const int64_t keys = 3000;
  std::vector<FilterRow> rows;
  for (int round = 0; round < 2; round++)
    for (int64_t i = 0; i < keys; i++)
      rows.push_back({(i * 7919) % keys, "a", i % 5, i % 50, i - keys / 2 + round * 7, 1.0});
  for (int64_t key : {N, int64_t{-3}, int64_t{2}, N}) rows.push_back({key, "a", 1, 1, 1, 1.0});
  const int64_t n = static_cast<int64_t>(rows.size());
  std::vector<std::string> oneByOne;
  {
    AggregationFixture a(rows, kIntegerGroups);
    a.Add(0, n);
    oneByOne = AllSegments(a);
  }
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    AggregationFixture a(rows, kIntegerGroups);
    ThreadStruct* ts = a.x.ts();
    a.x.Db()->PrepareXrefGroupBuilds(ts);
    std::unique_ptr<XrefAggregationThread> thread = XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
    ASSERT_NE(thread, nullptr);
    const size_t stride = static_cast<size_t>(a.filter->numColumns);
    XrefAggregationThread::Cells buffer;
    std::vector<int64_t> expected;
    for (auto [first, end] :
         {std::pair<int64_t, int64_t>{0, 700}, {700, 701}, {701, 2500}, {2500, 4096}, {4096, 5000}, {5000, n}}) {
      KeptCellsOf(ts, a.filter, first, end, buffer);
      expected.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(end - first) * stride));
      const int64_t* at = thread->AddKeptTaking(ts, buffer, stride, a.filter->GetCellLayout(), first, end);
      // The loader reads the rows where they now are, while the thread reads them too.
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), at));
      // Threaded, the buffer handed back is not the one the thread reads.
      EXPECT_EQ(at == buffer.data(), !threaded);
      // The next sweep's rows go into the buffer handed back straight away.
      std::fill(buffer.begin(), buffer.end(), int64_t{0x5a5a5a5a});
    }
    thread->Finish(ts);
    EXPECT_TRUE(thread->Stop());
    thread.reset();
    EXPECT_EQ(AllSegments(a), oneByOne);
  }
}

// A sum that outgrows its column on the thread is raised on the loader's thread, with
// the message and parameters of one added there, and the groups no longer count as
// whole.
// Unthreaded, it is raised as the rows are handed over.
TEST(XrefAggregationThread, ASumThatOutgrowsItsColumnIsRaisedOnTheLoadersThread) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    AggregationFixture a({{5, "a", 1, 120, 1, 1.0}, {5, "a", 1, 7, 1, 1.0}, {5, "a", 1, 1, 1, 1.0}}, kIntegerGroups);
    ThreadStruct* ts = a.x.ts();
    a.x.Db()->PrepareXrefGroupBuilds(ts);
    std::unique_ptr<XrefAggregationThread> thread = XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(RaisedMessage(ts,
                            [&] {
                              thread->Add(ts, a.filter, 0, 3);
                              thread->Finish(ts);
                            }),
              "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
    EXPECT_EQ(GetErrorParameter(ts, 1), "narrow");
    EXPECT_EQ(GetErrorParameter(ts, 2), "small_sum");
    EXPECT_FALSE(thread->Stop());
  }
}

// Groups that only sum take each run of rows whose keys they hold at once, group by
// group. Row after row or so, they get the totals that the rows added one by one
// give, with NULLs, new keys among runs of held ones, and sums that come near or reach
// their column's largest value; and a sum that outgrows its column deep in a run, in a
// group after one that took the run, is raised as one by one raises it (the run taken
// back, not added twice).
TEST(XrefAggregationThread, SummingGroupsTakeRunsOfHeldKeysAsRowsOneByOne) {
  const char* const summing = R"(
    wide_sum = { fields = { page ; wide ; } }
    narrow = { label = "Narrow" fields = { page ; small_sum ; } }
)";
  for (bool outgrows : {false, true}) {
    SCOPED_TRACE(outgrows ? "a sum outgrows its column" : "the sums fit");
    std::vector<FilterRow> rows;
    int64_t threes = 0;
    for (int64_t i = 0; i < 3000; i++) {
      // Mostly the keys 0 to 9; now and then one not met before.
      const int64_t key = i % 97 == 50 ? 100 + i : i % 10;
      int64_t small = i % 41 == 0 ? 1 : 0;
      if (i % 13 == 0) {
        small = N;
      } else if (key == 3) {
        small = threes++ < 127 ? 1 : 0;
      }
      if (outgrows && i == 2203) small = 1;
      // Key 1's wide sum comes within one add of row 2201 of its largest value, which
      // that row's add reaches only once.
      int64_t hits = i % 7 == 0 ? N : i % 5;
      if (key == 1) hits = i == 11 ? int64_t{1} << 30 : i == 2201 ? (int64_t{1} << 30) - 1 : 0;
      rows.push_back({key, "a", hits, small, 1, 1.0});
    }
    const int64_t n = static_cast<int64_t>(rows.size());
    std::vector<std::string> oneByOne;
    {
      AggregationFixture a(rows, summing);
      if (outgrows) {
        a.Add(0, 2203);
        EXPECT_EQ(RaisedMessage(a.x.ts(), [&] { a.Add(2203, 2204); }), "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
      } else {
        a.Add(0, n);
        oneByOne = AllSegments(a, 2);
        // Key 3's narrow sum is the column's largest value.
        EXPECT_EQ(a.Segment(1).at(3), "3 127");
      }
    }
    for (bool threaded : {true, false}) {
      SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
      AggregationFixture a(rows, summing);
      ThreadStruct* ts = a.x.ts();
      a.x.Db()->PrepareXrefGroupBuilds(ts);
      std::unique_ptr<XrefAggregationThread> thread = XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
      ASSERT_NE(thread, nullptr);
      ASSERT_GT(a.Build(0).rowByKeyLimit, 0u);
      ASSERT_GT(a.Build(1).rowByKeyLimit, 0u);
      auto addAll = [&] {
        for (auto [first, end] : {std::pair<int64_t, int64_t>{0, 5}, {5, 1000}, {1000, 2200}, {2200, n}})
          thread->Add(ts, a.filter, first, end);
        thread->Finish(ts);
      };
      if (outgrows) {
        EXPECT_EQ(RaisedMessage(ts, addAll), "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
        EXPECT_EQ(GetErrorParameter(ts, 1), "narrow");
        EXPECT_EQ(GetErrorParameter(ts, 2), "small_sum");
        EXPECT_FALSE(thread->Stop());
      } else {
        addAll();
        EXPECT_TRUE(thread->Stop());
        thread.reset();
        EXPECT_EQ(AllSegments(a, 2), oneByOne);
      }
    }
  }
}

// Groups keyed on different columns stop their runs of held keys at different rows (a
// new page, a new host, a key no array holds, a sum too large), and a group runs on past
// a row that another takes one by one. Handed over in uneven batches, threaded or not,
// they get the totals that the rows added one by one give, also with segments closing
// (every row then one by one). A sum too large is raised for the first row and group
// that row after row meets, one in an earlier group at a later row or in a later group
// at the same row included, and leaves every group's held totals as row after row left
// them there: what groups ran ahead past the row is taken back.
TEST(XrefAggregationThread, GroupsThatStopAtDifferentRowsGiveTheTotalsRowByRowGives) {
  const char* const summing = R"(
    by_host = { fields = { host ; hits ; small_sum ; } }
    narrow = { label = "Narrow" fields = { page ; small_sum ; } }
    wide_sum = { fields = { page ; wide ; } }
    host_wide = { fields = { host ; wide ; } }
)";
  struct Special {
    int64_t row, page, host, small;
  };
  struct Case {
    const char* name;
    std::vector<Special> rows;
    const char* group;  // the group the error names, none when the sums fit
  };
  // Row 20 brings page 3 and host 1 to 127, the narrow column's largest value.
  const std::vector<Case> cases = {
      {"the sums fit", {{20, 3, 1, 127}}, nullptr},
      {"a later group at a row before an earlier group's", {{20, 3, 1, 127}, {2203, 3, 2, 1}, {2210, 4, 1, 1}},
       "narrow"},
      {"two groups at the same row", {{20, 3, 1, 127}, {2203, 3, 1, 1}}, "by_host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FilterRow> rows;
    for (int64_t i = 0; i < 3000; i++) {
      const int64_t page = i % 97 == 50 ? 100 + i : i % 10;
      int64_t host = i % 61 == 30 ? 200 + i : i % 4;
      if (i % 89 == 7) host = N;
      if (i % 89 == 8) host = -3;
      const int64_t small = i % 13 == 0 ? N : 0;
      rows.push_back({page, "a", i % 7 == 0 ? N : i % 5, small, 1, 1.0, host});
    }
    for (const Special& s : c.rows) {
      FilterRow& row = rows[static_cast<size_t>(s.row)];
      row.page = s.page;
      row.host = s.host;
      row.small = s.small;
    }
    const int64_t n = static_cast<int64_t>(rows.size());
    const int64_t failing = c.group == nullptr ? n : 2203;
    // Closing segments would start page 3's total anew: a sum too large is met without.
    const std::vector<const char*> segmentings =
        c.group == nullptr ? std::vector<const char*>{"false", "true"} : std::vector<const char*>{"false"};
    for (const char* segmenting : segmentings) {
      SCOPED_TRACE(std::string("segment_xrefs ") + segmenting);
      auto configure = [&](AggregationFixture& a) {
        a.x.p.Set("database.tuning.segment_xrefs", segmenting);
        if (std::string(segmenting) == "true") a.Budget("16384");
      };
      std::vector<std::string> oneByOne;
      std::vector<std::vector<int64_t>> heldOneByOne;
      {
        AggregationFixture a(rows, summing);
        configure(a);
        a.Add(0, failing);
        if (failing < n) {
          EXPECT_EQ(RaisedMessage(a.x.ts(), [&] { a.Add(failing, failing + 1); }),
                    "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
          EXPECT_EQ(GetErrorParameter(a.x.ts(), 1), c.group);
          for (int64_t g = 0; g < 4; g++) heldOneByOne.push_back(a.Build(g).heldTotals);
        } else {
          oneByOne = AllSegments(a, 4);
        }
      }
      for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        AggregationFixture a(rows, summing);
        configure(a);
        ThreadStruct* ts = a.x.ts();
        a.x.Db()->PrepareXrefGroupBuilds(ts);
        std::unique_ptr<XrefAggregationThread> thread =
            XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
        ASSERT_NE(thread, nullptr);
        for (int64_t g = 0; g < 4; g++) ASSERT_EQ(a.Build(g).rowByKeyLimit > 0, std::string(segmenting) == "false");
        auto addAll = [&] {
          for (auto [first, end] :
               {std::pair<int64_t, int64_t>{0, 5}, {5, 1000}, {1000, 1001}, {1001, 2200}, {2200, n}})
            thread->Add(ts, a.filter, first, end);
          thread->Finish(ts);
        };
        if (failing < n) {
          EXPECT_EQ(RaisedMessage(ts, addAll), "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
          EXPECT_EQ(GetErrorParameter(ts, 1), c.group);
          EXPECT_EQ(GetErrorParameter(ts, 2), "small_sum");
          EXPECT_FALSE(thread->Stop());
          for (int64_t g = 0; g < 4; g++)
            EXPECT_EQ(a.Build(g).heldTotals, heldOneByOne.at(static_cast<size_t>(g))) << "group " << g;
        } else {
          addAll();
          EXPECT_TRUE(thread->Stop());
          thread.reset();
          EXPECT_EQ(AllSegments(a, 4), oneByOne);
        }
      }
    }
  }
}

// A run whose values are all 0 or more and fit above every total the group holds is
// added without a check on each row: up to the column's largest value exactly, and one
// more is raised where row after row raises it; a negative value, a sum past a 64-bit
// column, or totals already near the top take the checked path. Each case gives the
// totals (or the error) that the rows added one by one give.
TEST(XrefAggregationThread, RunsThatCannotOutgrowTheirColumnsGiveTheTotalsRowByRowGives) {
  const char* const summing = R"(
    narrow = { label = "Narrow" fields = { page ; small_sum ; } }
    wide_sum = { fields = { page ; wide ; } }
)";
  const int64_t big = int64_t{1} << 30;  // 2^62 in the wide column
  struct Case {
    const char* name;
    std::vector<int64_t> small;  // the narrow sums of rows 1 on (row 0 makes the key's row)
    std::vector<int64_t> hits;   // the wide sums' hits, as many (0 when empty)
    bool outgrows;
    int64_t narrowMost;  // the narrow group's bound after the rows, when they fit
  };
  const std::vector<Case> cases = {
      {"reaches the largest value in one run", {100, N, 20, 7}, {}, false, 127},
      {"one past it in the next run", {100, 27, 1}, {}, true, 0},
      // The bounds made unknown by the negative values are narrowed again from the totals.
      {"a negative value", {5, -3, 9, 1, 1}, {}, false, 13},
      {"a negative total of -1", {1, -2}, {}, true, 0},
      {"a 64-bit sum past its column", {0, 0, 0}, {big, big - 1, big}, true, 0},
      {"a 64-bit sum near its column's top", {0, 0}, {big, big - 1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FilterRow> rows{{5, "a", 0, 0, 1, 1.0}};
    for (size_t i = 0; i < c.small.size(); i++)
      rows.push_back({5, "a", c.hits.empty() ? 0 : c.hits[i], c.small[i], 1, 1.0});
    rows.insert(rows.begin() + 1, FilterRow{6, "a", 0, 0, 1, 1.0});
    const int64_t n = static_cast<int64_t>(rows.size());
    std::vector<std::string> oneByOne;
    std::string oneByOneError;
    {
      AggregationFixture a(rows, summing);
      oneByOneError = RaisedMessage(a.x.ts(), [&] { a.Add(0, n); }, "");
      if (oneByOneError.empty()) oneByOne = AllSegments(a, 2);
    }
    EXPECT_EQ(!oneByOneError.empty(), c.outgrows);
    for (bool threaded : {true, false}) {
      SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
      AggregationFixture a(rows, summing);
      ThreadStruct* ts = a.x.ts();
      a.x.Db()->PrepareXrefGroupBuilds(ts);
      std::unique_ptr<XrefAggregationThread> thread = XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, threaded);
      ASSERT_NE(thread, nullptr);
      // The keys' rows first, then every other row as one run, but the last two rows.
      auto addAll = [&] {
        for (auto [first, end] : {std::pair<int64_t, int64_t>{0, 2}, {2, n - 2}, {n - 2, n}})
          thread->Add(ts, a.filter, first, end);
        thread->Finish(ts);
      };
      if (c.outgrows) {
        EXPECT_EQ(RaisedMessage(ts, addAll), oneByOneError);
        EXPECT_FALSE(thread->Stop());
      } else {
        addAll();
        EXPECT_TRUE(thread->Stop());
        thread.reset();
        EXPECT_EQ(AllSegments(a, 2), oneByOne);
        EXPECT_EQ(a.Build(0).heldMost.at(0), c.narrowMost);
      }
    }
  }
}

// Groups that read the filter table's texts or floating-point cells, or keep sets,
// stay on the loader's thread; a visit left before its last rows were waited for is not
// whole.
TEST(XrefAggregationThread, OnlyForGroupsThatCopiedRowsCanFeed) {
  for (const char* groups : {kAggregationGroups, "    by_text = { fields = { agent_text ; hits ; } }\n",
                             "    floats = { fields = { page ; seconds ; } }\n",
                             "    sets = { fields = { page ; visitors ; } }\n"}) {
    AggregationFixture a({{5, "a", 1, 1, 1, 1.0}}, groups);
    a.x.Db()->PrepareXrefGroupBuilds(a.x.ts());
    for (bool threaded : {true, false})
      EXPECT_EQ(XrefAggregationThread::StartFor(a.x.ts(), a.x.Db(), a.filter, threaded), nullptr) << groups;
  }
  AggregationFixture a({{5, "a", 1, 1, 1, 1.0}, {6, "a", 1, 1, 1, 1.0}}, kIntegerGroups);
  ThreadStruct* ts = a.x.ts();
  a.x.Db()->PrepareXrefGroupBuilds(ts);
  std::unique_ptr<XrefAggregationThread> thread = XrefAggregationThread::StartFor(ts, a.x.Db(), a.filter, true);
  ASSERT_NE(thread, nullptr);
  thread->Add(ts, a.filter, 0, 2);
  EXPECT_FALSE(thread->Stop());
}
