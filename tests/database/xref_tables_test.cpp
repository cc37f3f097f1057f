// Cross-reference tables: their names (and the earlier layout's), their columns by
// aggregation operator on each back end, and the main-table column of each field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/xref_group_info.h"
#include "profile_database_support.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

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
const char* const kFields = R"(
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

const char* const kGroups = R"(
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
  XrefProfile x(kFields, kGroups);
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
  XrefProfile x(kFields, kGroups);
  XrefGroupInfo* group = get_xref_group_info(x.ts(), 3);
  int64_t saved = group->fieldNumbers[1];
  group->fieldNumbers[1] = 99;
  std::vector<int64_t> levels(20, 0);
  EXPECT_STREQ(x.Db()->GetXrefGroupTableName(x.ts(), 3, levels.data(), "").text, "INVALID");
  group->fieldNumbers[1] = saved;
}

TEST(XrefTables, ColumnsOnInternalSQLFollowTheOperators) {
  XrefProfile x(kFields, kGroups);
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
      {"first_seen", TABLE_COLUMN_INT, 4},  // a time
      {"last_seen", TABLE_COLUMN_INT, 4},
  };
  EXPECT_EQ(LocalColumns(ts, name), expected);

  // A work table is the same table in the local store.
  sstring segment = name + "_update_segment0";
  x.Db()->CreateXrefTable(ts, 0, segment, true);
  EXPECT_EQ(LocalColumns(ts, segment), expected);
}

TEST(XrefTables, AnOperatorWithoutAColumnTypeCreatesNothing) {
  XrefProfile x(kFields, kGroups);
  ThreadStruct* ts = x.ts();
  sstring name = x.Db()->GetXrefTableName(ts, 2);
  EXPECT_EQ(RaisedText(ts, [&] { x.Db()->CreateXrefTable(ts, 2, name, false); }),
            "Aggregation type 10 not handled in xref build");
  EXPECT_FALSE(x.Db()->GetSQLConnection(ts)->TableExistsByName(ts, name));
}

// The statements of the dialects that cannot run here, as a recording connection
// receives them; work tables never reach the server's create.
TEST(XrefTables, CreateStatementsOfEachDialect) {
  XrefProfile x(kFields, kGroups);
  ThreadStruct* ts = x.ts();
  struct Case {
    SQLServerType type;
    const char* create;
  };
  const Case cases[] = {
      {SQL_SERVER_TYPE_MYSQL,
       "create table xref0 (agent_text varchar(40) character set utf8mb4 collate utf8mb4_bin, hits BIGINT, page "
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
  XrefProfile x(kFields, kGroups);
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
  XrefProfile x(kFields, kGroups);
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
