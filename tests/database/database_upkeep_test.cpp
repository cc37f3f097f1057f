// Upkeep of a profile database on internal_sql and on the MariaDB test server: which
// table names count as work tables, a load ended in the middle and taken up again,
// dropping a database's tables (other tables of the same server database stay), and
// dropping the work tables of tasks that are gone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_info.h"
#include "database/erase_database.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "tables/work_table_names.h"
#include "log/log_entry.h"
#include "profile_database_support.h"
#include "sql_test_support.h"

namespace {

TEST(DatabaseUpkeepNames, TemporaryTablesCarryTheirCreatorsProcessId) {
  const struct {
    const char* name;
    int64_t id;
  } kCases[] = {
      {"rows_3_4711", 4711},       {"rows_3", 0},           {"rows_x", 0},
      {"rows_3_4711_2", 4711},     {"rows_3_x", 0},         {"blitmp_abc", 0},
      {"blitmp_812", 812},         {"filtertmp_77_3", 77},  {"_select_result_5_1", 5},
      {"join_maptable_9_2", 9},    {"dategetmp_31", 31},    {"dategetmp_31x", 0},
      {"main_table", 0},           {"xfiltertmp_7", 0},     {"filtertmp_", 0},
      {"session_users_stage1_4711_3", 4711}, {"session_users_stage1", 0}, {"session_ids_4711_0", 4711},
      {"reporttmp_4711_0", 4711},  {"rows_0_4711o", 4711},  {"rows_0_4711x", 4711},
      {"rows_0_4711q", 0},         {"rows_0o", 0},          {"rows_o", 0},
      {"rows_0_4711o_level2", 4711}, {"rows_0_4711o_level", 0}, {"rows_0_4711o_levelx", 0},
      {"rows_0_4711x_level2", 0},  {"rows_0o_level1", 0},
      {"itemnums_in_order_4711_0", 4711}, {"itemnum_to_sequence_number_4711_12", 4711},
      {"itemnums_in_order_", 0},   {"itemnum_to_sequence_number_page", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(TemporaryTableProcessId(sstring(c.name)), c.id) << c.name;
}

TEST(DatabaseUpkeepNames, LeftoverWorkTablesFollowTheCreatorsPatterns) {
  const struct {
    const char* name;
    const char* prefix;
    bool leftover;
  } kCases[] = {
      {"rows_3_4711", "", true},
      {"ROWS_3_4711", "", true},
      {"rows_summary", "", false},
      {"other_rows_1", "", false},
      {"rep_12", "", true},
      {"rep_monthly", "", false},
      {"right_value_to_row_num_map_55_1", "", true},
      {"_select_result_1_2", "", true},
      {"filtertmp_9", "", true},
      {"q_rows_1_2", "q_", true},
      {"rows_1_2", "q_", false},
      {"rows_", "", false},
      {"rows_1__2", "", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(IsLeftoverWorkTableName(sstring(c.name), sstring(c.prefix)), c.leftover) << c.name << " / " << c.prefix;
}

const char* const kLinesDatabaseUpkeepTest[] = {
    "10.1.2.3 - - [05/Mar/2024:13:45:07 +0000] \"GET /a.html HTTP/1.1\" 200 512 \"-\" \"curl/8.0\"",
    "10.1.2.4 - - [05/Mar/2024:13:46:07 +0000] \"GET /b.html HTTP/1.1\" 200 1024 \"-\" \"curl/8.0\"",
    "10.1.2.3 - - [06/Mar/2024:08:00:00 +0000] \"GET /c.html HTTP/1.1\" 404 77 \"-\" \"curl/8.0\"",
};

// The combined sample profile with its tables made, on a back end.
struct UpkeepSample {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;

  UpkeepSample(const std::map<std::string, std::string>& server, const std::string& type) {
    if (type != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qup");
    }
    p.gs->volatileRoot = p.gs->root->GetSubnode(p.ts, "volatile", false, false, true);
    open_database(p.ts, false);
    Database()->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
    Database()->DropSessionsTable(p.ts);
    Database()->CreateMainTable(p.ts);
    Database()->CreateItemnumTable(p.ts);
  }
  ~UpkeepSample() {
    if (!databaseName.empty() && p.gs->theDatabase != nullptr) {
      try {
        delete Database()->GetSQLConnection(p.ts)->ExecuteQuery(
            p.ts, ("drop database if exists " + databaseName).c_str(), __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }

  SQLDatabase* Database() { return static_cast<SQLDatabase*>(get_database(p.ts)); }

  void Add(const char* line) {
    LogEntry entry(p.ts);
    entry.SetLine(p.ts, line);
    Database()->AddMainTableRow(p.ts, &entry);
  }

  std::vector<int64_t> LoadOrders() {
    std::vector<int64_t> orders;
    SQLConnection* connection = Database()->GetSQLConnection(p.ts);
    std::unique_ptr<SQLQueryResult> result(connection->RunQuery(
        p.ts, sstring("select loadorder from ") + Database()->MainTableSQLName(p.ts) + " order by loadorder",
        __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result ? result->FetchRow(p.ts) : nullptr) orders.push_back(row->GetColumnAsInt64(0));
    return orders;
  }

  std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const sstring& name : Database()->GetSQLConnection(p.ts)->ListTables(p.ts)) names.insert(name.text);
    return names;
  }

  void CreateTable(const std::string& name) {
    delete Database()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("create table " + name + " (x int)").c_str(),
                                                            __FILE__, __LINE__);
  }
};

// The rows added before the pause are in the main table when the readers are let in;
// the load goes on afterwards with the next load order.
void CheckPauseAndResume(UpkeepSample& s) {
  s.Add(kLinesDatabaseUpkeepTest[0]);
  s.Add(kLinesDatabaseUpkeepTest[1]);
  s.Database()->FinishLoad(s.p.ts);
  EXPECT_EQ(s.Database()->mainTableLoader, nullptr);
  EXPECT_EQ(s.LoadOrders(), (std::vector<int64_t>{1, 2}));
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(s.p.ts);
  EXPECT_STREQ(info->GetSubnode(s.p.ts, "load_order_sequence_number")->GetStringValue(s.p.ts), "2");
  EXPECT_TRUE(std::filesystem::exists(s.p.Main() / "config"));
  s.Database()->LoadItemTables(s.p.ts);
  int64_t page = get_database_field_num(s.p.ts, "page");
  EXPECT_GT(s.Database()->LookUpItemNumber(s.p.ts, page, "/b.html", false), 1);
  s.Add(kLinesDatabaseUpkeepTest[2]);
  s.Database()->ReleaseTableLoader(s.p.ts);
  EXPECT_EQ(s.LoadOrders(), (std::vector<int64_t>{1, 2, 3}));
}

// Dropping the database's tables takes its own and the leftovers of its runs, and
// nothing else the server database holds.
void CheckDropDatabaseTables(UpkeepSample& s) {
  s.Add(kLinesDatabaseUpkeepTest[0]);
  s.Database()->ReleaseTableLoader(s.p.ts);
  s.Database()->UpdateNormalizationTables(s.p.ts);
  for (const char* name : {"rows_3_4711", "filtertmp_12", "rows_summary", "other_rows_1", "rep_monthly"})
    s.CreateTable(name);
  DropDatabaseTables(s.Database(), s.p.ts);
  EXPECT_EQ(s.TableNames(), (std::set<std::string>{"other_rows_1", "rep_monthly", "rows_summary"}));
}

// The work tables of a task that is gone go; so do a sort's item-order and item-rank
// tables, which a process killed in the middle of a sort leaves behind (written without
// waiting for the disk, they may hold anything).
void CheckOrphanedTables(UpkeepSample& s) {
  for (const char* name : {"rows_3_4711", "rows_3", "blitmp_abc", "rows_x", "dategetmp_4711", "itemnums_in_order_4711_0",
                           "itemnum_to_sequence_number_4711_0"})
    s.CreateTable(name);
  drop_orphaned_temporary_tables(s.p.ts);
  std::set<std::string> names = s.TableNames();
  for (const char* gone : {"rows_3_4711", "dategetmp_4711", "itemnums_in_order_4711_0", "itemnum_to_sequence_number_4711_0"})
    EXPECT_FALSE(names.count(gone)) << gone;
  for (const char* kept : {"rows_3", "blitmp_abc", "rows_x"}) EXPECT_TRUE(names.count(kept)) << kept;
  EXPECT_TRUE(names.count(s.Database()->MainTableSQLName(s.p.ts).text));
}

// An upload of items cut short leaves rows above the upload mark; the next upload
// replaces them instead of adding them twice.
void CheckItemUploadAfterACutShortOne(UpkeepSample& s) {
  for (const char* line : kLinesDatabaseUpkeepTest) s.Add(line);
  s.Database()->ReleaseTableLoader(s.p.ts);
  s.Database()->UpdateNormalizationTables(s.p.ts);
  int64_t page = get_database_field_num(s.p.ts, "page");
  sstring table = s.Database()->ItemnumTableName(s.p.ts, page);
  auto count = [&] {
    std::unique_ptr<SQLQueryResult> result(s.Database()->GetSQLConnection(s.p.ts)->RunQuery(
        s.p.ts, sstring("select count(itemnum) from ") + table, __FILE__, __LINE__));
    SQLQueryResultRow* row = result->FetchRow(s.p.ts);
    return row != nullptr ? row->GetColumnAsInt64(0) : -1;
  };
  int64_t uploaded = count();
  ASSERT_GT(uploaded, 2);
  // The information as it was before the upload's mark reached the disk.
  ConfigNode* mark = GetDatabaseInfoHolder()->GetDatabaseInfoNode(s.p.ts)->GetSubnode(
      s.p.ts, "items.page.maximum_itemnum_uploaded");
  mark->SetInt64Value(s.p.ts, 1);
  s.Database()->UploadItemnumTable(s.p.ts, page);
  EXPECT_EQ(count(), uploaded);
}

TEST(DatabaseUpkeep, InternalSQL) {
  std::map<std::string, std::string> none;
  {
    UpkeepSample s(none, "internal_sql");
    CheckPauseAndResume(s);
  }
  {
    UpkeepSample s(none, "internal_sql");
    CheckDropDatabaseTables(s);
  }
  {
    UpkeepSample s(none, "internal_sql");
    CheckOrphanedTables(s);
  }
}

class DatabaseUpkeepOnMariaDB : public ::testing::Test {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

TEST_F(DatabaseUpkeepOnMariaDB, PauseDropAndCleanUp) {
  SKIP_WITHOUT_SQL_SERVER(server);
  // Two databases only: each costs a table per field on the server.
  {
    UpkeepSample s(server, "mysql");
    CheckPauseAndResume(s);
    CheckOrphanedTables(s);
  }
  {
    UpkeepSample s(server, "mysql");
    CheckItemUploadAfterACutShortOne(s);
    CheckDropDatabaseTables(s);
  }
}

}  // namespace

// With database filters the pause runs the filter pass, whose query editor table on the
// server takes the database's connection and closes it at its end: the pause goes on
// with a new one.
TEST_F(DatabaseUpkeepOnMariaDB, APauseWithDatabaseFiltersGoesOnWithANewConnection) {
  SKIP_WITHOUT_SQL_SERVER(server);
  UpkeepSample s(server, "mysql");
  s.p.Set("database.filters.internal_optimize.expression", "internal_optimize_current_database_filter_row()");
  RefreshConfigCaches(s.p.ts);
  CheckPauseAndResume(s);
}
