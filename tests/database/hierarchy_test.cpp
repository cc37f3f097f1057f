// Hierarchy tables and their readers: the rows a build adds for the items of a field,
// how far the tables are built (hierarchies/<field>.cfg), repeated and concurrent
// builds, damaged tables, and the printed tree, on internal_sql and on the MariaDB test
// server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/field_limit.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "log/log_entry.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/itemnums.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A profile of the combined format with the fields page and date_time only, on one back
// end ("internal_sql", or "mysql" on the test server in a database of its own).
struct HierarchyProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;

  HierarchyProfile(const std::map<std::string, std::string>& server, const char* type, const std::string& overlay = "")
      : p("combined", overlay) {
    ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
    for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
      ConfigNode* field = fields->SubnodeAt(i);
      std::string name = field->GetName();
      if (name != "page" && name != "date_time") fields->DeleteNode(p.ts, field);
    }
    RefreshConfigCaches(p.ts);
    if (std::string(type) != "internal_sql") {
      environment.Set("ODBCSYSINI", server.at("odbcsysini"));
      environment.Set("ODBCINI", server.at("odbcini"));
      databaseName = UniqueSQLName("qhi");
      p.Set("database.options.server.type", type);
      p.Set("database.options.server.socket", server.at("socket"));
      p.Set("database.options.server.dsn", server.at("dsn"));
      p.Set("database.options.server.username", server.at("user"));
      p.Set("database.options.server.password", server.at("password"));
      p.Set("database.options.server.database_name", databaseName);
    }
    Open();
  }
  ~HierarchyProfile() {
    if (!databaseName.empty()) {
      try {
        Open();
        delete Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database if exists " + databaseName).c_str(),
                                                          __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }
  void Open() {
    open_database(p.ts, false);
    Db()->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  ThreadStruct* ts() { return p.ts; }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }

  // Loads one entry per page (all at one time) and uploads the items.
  void Load(const std::vector<std::string>& pages, const char* time = "05/Mar/2024:10:20:30") {
    LogEntry entry(p.ts);
    for (const std::string& page : pages) {
      std::string line = std::string("10.0.0.1 - - [") + time + " +0000] \"GET " + page +
                         " HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"";
      entry.SetLine(p.ts, line.c_str());
      Db()->AddMainTableRow(p.ts, &entry);
    }
    Db()->ReleaseTableLoader(p.ts);
    Db()->UpdateNormalizationTables(p.ts);
  }
  void StartBuild() {
    Db()->DropSessionsTable(p.ts);
    Db()->CreateMainTable(p.ts);
    Db()->CreateItemnumTable(p.ts);
  }

  std::string Text(int64_t field, int64_t item) {
    const char* text = Db()->GetItemFromNum(p.ts, field, item);
    return text != nullptr ? text : "#" + std::to_string(item);
  }
  // The rows of a hierarchy table as item texts, sorted.
  Pairs Rows(int64_t field, const sstring& table, const char* second) {
    std::vector<std::pair<int64_t, int64_t>> numbers;
    {
      std::unique_ptr<SQLQueryResult> result(Db()->GetSQLConnection(p.ts)->ExecuteQuery(
          p.ts, (std::string("select superitem, ") + second + " from " + table.text).c_str(), __FILE__, __LINE__));
      while (SQLQueryResultRow* row = result->FetchRow(p.ts)) numbers.push_back({row->GetColumnAsInt64(0), row->GetColumnAsInt64(1)});
    }
    Pairs pairs;
    for (auto [a, b] : numbers) pairs.push_back({Text(field, a), Text(field, b)});
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }
  Pairs Subitems(int64_t field) { return Rows(field, Db()->SubitemsTableName(p.ts, field), "subitem"); }
  Pairs BottomLevel(int64_t field) {
    return Rows(field, Db()->BottomLevelItemsTableName(p.ts, field), "bottomlevelitem");
  }
  std::string ProgressFile(const char* field) {
    std::ifstream in(p.Main() / "hierarchies" / (std::string(field) + ".cfg"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Update(const char* field) { Db()->UpdateHierarchyTables(p.ts, Field(field), false); }
};

bool HasDuplicates(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  return std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end();
}

// The back ends of a test: internal_sql always, MariaDB when the test server runs.
std::vector<const char*> BackEnds(const std::map<std::string, std::string>& server) {
  std::vector<const char*> kinds{"internal_sql"};
  if (!server.empty()) kinds.push_back("mysql");
  return kinds;
}

TEST(HierarchyTables, APageGetsItsFoldersAndEveryLevelItsRows) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type);
    h.StartBuild();
    h.Load({"/a/b/c.html"});
    int64_t page = h.Field("page");
    h.Update("page");
    EXPECT_EQ(h.Subitems(page), (Pairs{{"", "/a/"}, {"/a/", "/a/b/"}, {"/a/b/", "/a/b/c.html"}}));
    // Each item totals under itself and every item above it; the root under itself.
    EXPECT_EQ(h.BottomLevel(page), (Pairs{{"", ""},
                                          {"", "/a/"},
                                          {"", "/a/b/"},
                                          {"", "/a/b/c.html"},
                                          {"/a/", "/a/"},
                                          {"/a/", "/a/b/"},
                                          {"/a/", "/a/b/c.html"},
                                          {"/a/b/", "/a/b/"},
                                          {"/a/b/", "/a/b/c.html"},
                                          {"/a/b/c.html", "/a/b/c.html"}}));
    EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"4\"\r\n}\r\n");

    // The readers: direct subitems, leaves, the walk of FieldLimit.
    SQLDatabase* db = h.Db();
    int64_t a = db->LookUpItemNumber(h.ts(), page, "/a/", true);
    int64_t c = db->LookUpItemNumber(h.ts(), page, "/a/b/c.html", true);
    EXPECT_TRUE(db->HasSubitems(h.ts(), page, a));
    EXPECT_FALSE(db->HasSubitems(h.ts(), page, c));
    EXPECT_EQ(db->GetFirstSubitem(h.ts(), page, c), 0);
    EXPECT_TRUE(db->BottomLevelSubitems(h.ts(), page, c, 0).empty());
    EXPECT_EQ(db->BottomLevelSubitems(h.ts(), page, 1, 0), std::vector<int64_t>{c});
    FieldLimit leaf(h.ts(), page, c);
    EXPECT_EQ(leaf.First(), c);
    EXPECT_EQ(leaf.Next(), 0);
    EXPECT_EQ(leaf.Next(), 0);
  }
}

void NewItemsAddOnlyTheirRows(HierarchyProfile& h);

TEST(HierarchyTables, NewItemsAddOnlyTheirRowsAndRepeatsLeaveEachPairOnce) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type);
    EXPECT_EQ(RaisedText(h.ts(), [&] { NewItemsAddOnlyTheirRows(h); }), "<nothing raised>");
  }
}

void NewItemsAddOnlyTheirRows(HierarchyProfile& h) {
  {
    h.StartBuild();
    // The root, 7 pages and the folders /a/ and /a/b/ that the scan adds: 10 items.
    h.Load({"/a/b/1.html", "/a/b/2.html", "/a/b/3.html", "/a/4.html", "/a/5.html", "/6.html", "/x.html"});
    int64_t page = h.Field("page");
    ASSERT_EQ(h.Db()->GetNumItems(h.ts(), page), 8);
    h.Update("page");
    ASSERT_EQ(h.Db()->GetNumItems(h.ts(), page), 10);
    EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"10\"\r\n}\r\n");
    Pairs before = h.Subitems(page);
    Pairs bottomBefore = h.BottomLevel(page);
    h.Update("page");  // nothing new: nothing happens
    EXPECT_EQ(h.Subitems(page), before);

    h.Load({"/a/b/7.html", "/a/b/8.html", "/a/9.html", "/10.html", "/11.html"});
    ASSERT_EQ(h.Db()->GetNumItems(h.ts(), page), 15);
    // A call that sent its rows but was stopped before it stored its count ...
    h.Db()->BuildHierarchyTables(h.ts(), page, 11, false);
    // ... is repeated from the same item: every pair once.
    h.Update("page");
    EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"15\"\r\n}\r\n");
    Pairs after = h.Subitems(page);
    EXPECT_FALSE(HasDuplicates(after));
    EXPECT_FALSE(HasDuplicates(h.BottomLevel(page)));
    EXPECT_EQ(after.size(), before.size() + 5);
    EXPECT_EQ(h.BottomLevel(page).size(), bottomBefore.size() + 2 * 4 + 3 + 2 * 2);
    EXPECT_TRUE(std::find(after.begin(), after.end(), std::make_pair(std::string("/a/b/"), std::string("/a/b/8.html"))) !=
                after.end());

    // A full build from the first item gives the same rows as the two steps.
    Pairs bottom = h.BottomLevel(page);
    h.Db()->BuildHierarchyTables(h.ts(), page, 1, false);
    EXPECT_EQ(h.Subitems(page), after);
    EXPECT_EQ(h.BottomLevel(page), bottom);
  }
}

}  // namespace
