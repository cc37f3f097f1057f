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
#include "openings_watch.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/itemnums.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A profile of the combined format with the fields page and date_time only (or the ones
// named), on one back end ("internal_sql", or "mysql" on the test server in a database of
// its own).
struct HierarchyProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;

  HierarchyProfile(const std::map<std::string, std::string>& server, const char* type, const std::string& overlay = "",
                   const std::set<std::string>& kept = {"page", "date_time", "note"})
      : p("combined", overlay) {
    ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
    for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (kept.count(field->GetName()) == 0) fields->DeleteNode(p.ts, field);
    }
    RefreshConfigCaches(p.ts);
    if (std::string(type) != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qhi");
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
  void Open(bool readOnly = false) {
    open_database(p.ts, readOnly);
    Db()->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  ThreadStruct* ts() { return p.ts; }
  GlobalsStruct* gs() { return p.gs; }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }

  // Loads one entry per page (all at one time) and uploads the items.
  void Load(const std::vector<std::string>& pages, const char* time = "05/Mar/2024:10:20:30") {
    std::vector<std::string> lines;
    for (const std::string& page : pages)
      lines.push_back(std::string("10.0.0.1 - - [") + time + " +0000] \"GET " + page +
                      " HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"");
    LoadLines(lines);
  }
  // Loads one entry per line of the combined format and uploads the items.
  void LoadLines(const std::vector<std::string>& lines) {
    LogEntry entry(p.ts);
    for (const std::string& line : lines) {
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

// A build from the first item replaces tables an earlier build left (its progress file
// gone, say): the rows are made again, each pair once, not added to the old ones.
TEST(HierarchyTables, ABuildFromTheFirstItemReplacesTablesLeftBefore) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type);
    h.StartBuild();
    h.Load({"/a/b/c.html", "/a/d.html"});
    int64_t page = h.Field("page");
    h.Update("page");
    const Pairs subitems = h.Subitems(page);
    const Pairs bottomLevel = h.BottomLevel(page);
    ASSERT_FALSE(subitems.empty());
    ASSERT_TRUE(std::filesystem::remove(h.p.Main() / "hierarchies" / "page.cfg"));
    h.Update("page");
    EXPECT_EQ(h.Subitems(page), subitems);
    EXPECT_EQ(h.BottomLevel(page), bottomLevel);
    EXPECT_FALSE(HasDuplicates(h.BottomLevel(page)));
  }
}

// The scan reads every item's text as a temporary string: they go item by item, so
// a field of many long items does not hold them all (a pool of strings per megabyte
// of its texts), while a string its caller carved before stays valid.
TEST(HierarchyTables, TheScanKeepsNoTemporaryStringsOfItsItems) {
  HierarchyProfile h({}, "internal_sql");
  h.StartBuild();
  std::vector<std::string> pages;
  // Some megabytes of page texts, even as the field cuts them.
  for (int i = 0; i < 40000; i++)
    pages.push_back("/d" + std::to_string(i % 7) + "/" + std::to_string(i) + std::string(700, 'p'));
  h.Load(pages);
  ThreadStruct* ts = h.ts();
  ts->ResetTempStrings();
  const char* callers = ts->TempStrdup("the caller's text");
  h.Update("page");
  EXPECT_EQ(h.Db()->GetNumItems(ts, h.Field("page")), 40000 + 1 + 7);
  EXPECT_LE(ts->retiredTempStringPools.size(), 1u);
  EXPECT_STREQ(callers, "the caller's text");
}

void NewItemsAddOnlyTheirRows(HierarchyProfile& h);

TEST(HierarchyTables, ValuesOfAnUnnormalizedFieldLieDirectlyUnderTheRoot) {
  std::map<std::string, std::string> none;
  HierarchyProfile h(none, "internal_sql",
                     "combined = { database = { fields = { note = { type = \"unnormalized_string\" "
                     "log_field = \"agent\" sql_field_length = \"20\" } } } }");
  int64_t note = h.Field("note");
  ASSERT_GE(note, 0);
  // Its progress file is never written: only normalized fields have one.
  EXPECT_EQ(RaisedText(h.ts(), [&] { h.Update("note"); }), "<nothing raised>");
  EXPECT_FALSE(std::filesystem::exists(h.p.Main() / "hierarchies" / "note.cfg"));
  SQLDatabase* db = h.Db();
  // Such a field keeps no dictionary: its values are those recorded for it.
  db->SetFieldItemListEntry(h.ts(), note, 3, 0);
  EXPECT_EQ(RaisedText(h.ts(), [&] { db->BuildHierarchyTables(h.ts(), note, 1, false); }), "<nothing raised>");
  auto numbers = [&](const sstring& table, const char* second) {
    std::vector<std::pair<int64_t, int64_t>> rows;
    std::unique_ptr<SQLQueryResult> result(db->GetSQLConnection(h.ts())->ExecuteQuery(
        h.ts(), (std::string("select superitem, ") + second + " from " + table.text).c_str(), __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(h.ts()))
      rows.push_back({row->GetColumnAsInt64(0), row->GetColumnAsInt64(1)});
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  using Numbers = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(numbers(db->SubitemsTableName(h.ts(), note), "subitem"), (Numbers{{1, 2}, {1, 3}}));
  EXPECT_EQ(numbers(db->BottomLevelItemsTableName(h.ts(), note), "bottomlevelitem"),
            (Numbers{{1, 1}, {1, 2}, {1, 3}, {2, 2}, {3, 3}}));
}

TEST(HierarchyTables, TablesMadeByACallGetTheirIndexesWhenAsked) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type, "combined = { database = { fields = { page = { index_hierarchy_tables = true } } } }");
    h.StartBuild();
    h.Load({"/a/b.html"});
    int64_t page = h.Field("page");
    h.Db()->BuildHierarchyTables(h.ts(), page, 1, true);
    SQLConnection* connection = h.Db()->GetSQLConnection(h.ts());
    std::string n = std::to_string(page);
    sstring bottom = h.Db()->BottomLevelItemsTableName(h.ts(), page);
    sstring sub = h.Db()->SubitemsTableName(h.ts(), page);
    EXPECT_TRUE(connection->IndexExists(h.ts(), ("bliblii" + n).c_str(), bottom.text));
    EXPECT_TRUE(connection->IndexExists(h.ts(), ("blisui" + n).c_str(), bottom.text));
    EXPECT_TRUE(connection->IndexExists(h.ts(), ("sui" + n).c_str(), sub.text));
    EXPECT_TRUE(connection->IndexExists(h.ts(), ("spi" + n).c_str(), sub.text));
    // A later call on the existing tables adds rows, not indexes (which would fail).
    h.Load({"/a/c.html"});
    EXPECT_EQ(RaisedText(h.ts(), [&] { h.Update("page"); }), "<nothing raised>");
    EXPECT_EQ(h.Subitems(page), (Pairs{{"", "/a/"}, {"/a/", "/a/b.html"}, {"/a/", "/a/c.html"}}));
  }
}

// Also with the tables indexed: an update then asks the index whether rows of a repeated
// call are there to go, instead of looking at every row.
TEST(HierarchyTables, NewItemsAddOnlyTheirRowsAndRepeatsLeaveEachPairOnce) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    for (const char* overlay : {"", "combined = { database = { fields = { page = { index_hierarchy_tables = true } } } }"}) {
      SCOPED_TRACE(std::string(type) + " " + overlay);
      HierarchyProfile h(server, type, overlay);
      EXPECT_EQ(RaisedText(h.ts(), [&] { NewItemsAddOnlyTheirRows(h); }), "<nothing raised>");
    }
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

    // The count is not synced to disk, so a crash may leave an empty file (no count: a
    // build from scratch) or an older count (a repeat from there): either way the next
    // update ends with every pair once.
    for (const char* left : {"", "page = {\r\n  last_itemnum = \"12\"\r\n}\r\n"}) {
      SCOPED_TRACE(std::string("progress file left as '") + left + "'");
      WriteFileText(h.p.Main() / "hierarchies" / "page.cfg", left);
      h.Update("page");
      EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"15\"\r\n}\r\n");
      EXPECT_EQ(h.Subitems(page), after);
      EXPECT_EQ(h.BottomLevel(page), bottom);
    }
  }
}

// The look for rows an interrupted call left reads a table without an index a block of
// rows at a time: rows left past the first block (a field of thousands of items) are
// found too, and go before the call is repeated.
TEST(HierarchyTables, RowsAnInterruptedCallLeftPastTheFirstBlockGoBeforeTheRepeat) {
  HierarchyProfile h({}, "internal_sql", "");
  h.StartBuild();
  std::vector<std::string> pages;
  for (int i = 0; i < 5000; i++) pages.push_back("/d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".html");
  h.Load(pages);
  const int64_t page = h.Field("page");
  h.Update("page");
  const size_t subitemsBefore = h.Subitems(page).size();
  ASSERT_GT(subitemsBefore, 4096u);
  const int64_t first = h.Db()->GetNumItems(h.ts(), page) + 1;
  h.Load({"/d1/new1.html", "/d2/new2.html", "/d9/new3.html"});
  // Sent, but stopped before the count was stored: the rows lie past the first block.
  h.Db()->BuildHierarchyTables(h.ts(), page, first, false);
  h.Update("page");
  const Pairs after = h.Subitems(page);
  EXPECT_FALSE(HasDuplicates(after));
  EXPECT_FALSE(HasDuplicates(h.BottomLevel(page)));
  // Three pages and the folder /d9/.
  EXPECT_EQ(after.size(), subitemsBefore + 4);
}

// A number without an item (left by a purge or an import) gets no rows, while the folders
// the scan adds above the scanned numbers get theirs; a date/time item, whose walk starts
// at its own bucket form, still totals under each coarser bucket.
TEST(HierarchyTables, NumbersWithoutAnItemGetNoRowsAndAddedFoldersDo) {
  HierarchyProfile h({}, "internal_sql");
  EXPECT_EQ(RaisedText(h.ts(), [&] {
              h.StartBuild();
              h.Load({"/a/x.html"});
              int64_t page = h.Field("page");
              h.Update("page");
              const int64_t count = h.Db()->GetNumItems(h.ts(), page);
              // A gap at count + 1, then a page in a new folder.
              h.Db()->SetItemnumsWritable(h.ts(), page);
              h.Db()->GetItemnums(h.ts(), page)->AddItemWithNum(h.ts(), count + 2, "/b/y.html");
              h.Db()->CloseItemnums(h.ts(), page);
              ASSERT_EQ(h.Db()->GetNumItems(h.ts(), page), count + 2);
              h.Update("page");
              EXPECT_EQ(h.Db()->GetNumItems(h.ts(), page), count + 3);  // and /b/
              Pairs bottom = h.BottomLevel(page);
              const std::string gap = "#" + std::to_string(count + 1);
              for (const auto& [super, item] : bottom) {
                EXPECT_NE(super, gap);
                EXPECT_NE(item, gap);
              }
              for (const Pairs::value_type& row : Pairs{{"", "/b/"},
                                                        {"/b/", "/b/"},
                                                        {"", "/b/y.html"},
                                                        {"/b/", "/b/y.html"},
                                                        {"/b/y.html", "/b/y.html"}})
                EXPECT_EQ(std::count(bottom.begin(), bottom.end(), row), 1) << row.first << " " << row.second;
              Pairs subitems = h.Subitems(page);
              EXPECT_EQ(std::count(subitems.begin(), subitems.end(), Pairs::value_type{"/b/", "/b/y.html"}), 1);

              int64_t dateTime = h.Field("date_time");
              h.Update("date_time");
              Pairs dates = h.BottomLevel(dateTime);
              EXPECT_FALSE(HasDuplicates(dates));
              // The line's day totals under itself, its month, its year and the root.
              const std::string day = "05/Mar/2024 __:__:__", month = "__/Mar/2024 __:__:__",
                                year = "__/___/2024 __:__:__";
              EXPECT_EQ(dates, (Pairs{{"", ""},
                                      {"", day},
                                      {"", month},
                                      {"", year},
                                      {day, day},
                                      {month, day},
                                      {month, month},
                                      {year, day},
                                      {year, month},
                                      {year, year}}));
            }),
            "<nothing raised>");
}

// A combined line from the host with the referrer.
std::string LineFrom(const std::string& host, const std::string& referrer) {
  return host + " - - [05/Mar/2024:10:20:30 +0000] \"GET /p.html HTTP/1.1\" 200 10 \"" + referrer +
         "\" \"curl/8.0\"";
}

// The host field divided at "." and "-" (read from the right), keeping every level (by
// default it keeps the item and the root alone).
const char* const kHostEveryLevel =
    "combined = { log = { fields = { host = { hierarchy_dividers = \".-\" } } }"
    " database = { fields = { host = { suppress_top = \"0\" suppress_bottom = \"0\" } } } }";

Pairs Sorted(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Some items are their own next level too: a host that starts with its second divider
// (only a value that starts with the first gets the default item before it when it is
// loaded), and a referrer stored with the query's "?" right after its host (levels 2 and
// 3 of the referrer field are both the whole text). Such an item still totals under each
// folder above it and the root, once, as the ordinary items beside it do.
TEST(HierarchyTables, AnItemThatIsItsOwnNextLevelTotalsUnderEachFolderAboveItOnce) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type, kHostEveryLevel, {"host", "referrer"});
    EXPECT_EQ(RaisedText(h.ts(), [&] {
                h.StartBuild();
                h.LoadLines({LineFrom("-a.b", "http://y.com/a"), LineFrom("c.b", "http://y.com/a"),
                             LineFrom("-a.b", "http://y.com/a")});
                const int64_t referrer = h.Field("referrer");
                const int64_t host = h.Field("host");
                // A loaded referrer that ends with its query's "?" gets the default item
                // after it; one stored without (by an older load, say) is walked as it is.
                h.Db()->SetItemnumsWritable(h.ts(), referrer);
                h.Db()->GetItemnums(h.ts(), referrer)->GetNumFromItem(h.ts(), "http://x.com?", true);
                h.Db()->CloseItemnums(h.ts(), referrer);
                h.Update("referrer");
                h.Update("host");
                EXPECT_EQ(h.Subitems(host), (Sorted({{"", ".b"}, {".b", "-a.b"}, {".b", "c.b"}})));
                EXPECT_EQ(h.BottomLevel(host), (Sorted({{"", ""},
                                                        {"", ".b"},
                                                        {".b", ".b"},
                                                        {"", "-a.b"},
                                                        {".b", "-a.b"},
                                                        {"-a.b", "-a.b"},
                                                        {"", "c.b"},
                                                        {".b", "c.b"},
                                                        {"c.b", "c.b"}})));
                EXPECT_EQ(h.Subitems(referrer), (Sorted({{"", "http://x.com?"}, {"", "http://y.com/"},
                                                         {"http://y.com/", "http://y.com/a"}})));
                EXPECT_EQ(h.BottomLevel(referrer), (Sorted({{"", ""},
                                                            {"", "http://x.com?"},
                                                            {"http://x.com?", "http://x.com?"},
                                                            {"", "http://y.com/"},
                                                            {"http://y.com/", "http://y.com/"},
                                                            {"", "http://y.com/a"},
                                                            {"http://y.com/", "http://y.com/a"},
                                                            {"http://y.com/a", "http://y.com/a"}})));
              }),
              "<nothing raised>");
  }
}

// A walk that meets a folder an earlier walk went on from stops there, but only while
// no link has changed since: here the second host, an IP-like text read from the left,
// links ".1.2" to ".1." where the first had linked it to ".2", and the third, read from
// the right again, must link it back (the last walk's link wins, as in one walk per item).
TEST(HierarchyTables, AFolderWhoseLinkALaterWalkChangedIsWalkedAgain) {
  HierarchyProfile h({}, "internal_sql", kHostEveryLevel, {"host", "referrer"});
  EXPECT_EQ(RaisedText(h.ts(), [&] {
              h.StartBuild();
              h.LoadLines({LineFrom("z.y", "-")});
              const int64_t host = h.Field("host");
              // Stored as they are (a loaded host that starts with "." gets the default
              // item before it).
              h.Db()->SetItemnumsWritable(h.ts(), host);
              for (const char* text : {"a.1.2", ".1.2", "b.1.2"})
                h.Db()->GetItemnums(h.ts(), host)->GetNumFromItem(h.ts(), text, true);
              h.Db()->CloseItemnums(h.ts(), host);
              h.Update("host");
              const Pairs subitems = h.Subitems(host);
              for (const Pairs::value_type& row : Pairs{{"", ".1."}, {"", ".2"}, {".2", ".1.2"}, {".1.2", "a.1.2"},
                                                        {".1.2", "b.1.2"}})
                EXPECT_EQ(std::count(subitems.begin(), subitems.end(), row), 1) << row.first << " " << row.second;
              EXPECT_FALSE(HasDuplicates(subitems));
              const Pairs bottom = h.BottomLevel(host);
              for (const Pairs::value_type& row : Pairs{{".1.2", ".1.2"}, {".2", ".1.2"}, {"", ".1.2"},
                                                        {".1.2", "b.1.2"}, {".2", "b.1.2"}, {"", "b.1.2"}})
                EXPECT_EQ(std::count(bottom.begin(), bottom.end(), row), 1) << row.first << " " << row.second;
              EXPECT_EQ(std::count(bottom.begin(), bottom.end(), Pairs::value_type{".1.", ".1.2"}), 0);
            }),
            "<nothing raised>");
}

// Items of shared folders, scanned in one call (where walks stop at folders met before),
// give the rows that one call per item gives (where every walk goes up to the root).
TEST(HierarchyTables, OneScanOfManyItemsGivesTheRowsOfOneScanPerItem) {
  const std::vector<std::string> lines = {
      LineFrom("a.b.c", "http://a.com/x/y?q=1"),  LineFrom("x.b.c", "http://a.com/x/z"),
      LineFrom(".c", "http://a.com?"),            LineFrom("c", "http://a.com?q"),
      LineFrom("1.2.3.4", "https://b.org/p?x/y"), LineFrom("1.2.3.5", "https://b.org/p?x/z"),
      LineFrom("1.2.4.1", "ftp://c/d/"),          LineFrom("d.a.b.c", "ftp://c/d/e/f"),
      LineFrom("..b.c", "http://a.com/x/"),       LineFrom("e.b.c.", "http://a.com/x/y?"),
      LineFrom("-x.b.c", "http://a.com/x/y/"),    LineFrom("x-y.b.c", "http://a.com/x/y/z"),
  };
  std::map<std::string, std::vector<Pairs>> rows;
  for (const bool itemByItem : {false, true}) {
    HierarchyProfile h({}, "internal_sql", kHostEveryLevel, {"host", "referrer"});
    EXPECT_EQ(RaisedText(h.ts(), [&] {
                h.StartBuild();
                for (size_t i = 0; i < lines.size(); i++) {
                  if (!itemByItem && i > 0) break;
                  h.LoadLines(itemByItem ? std::vector<std::string>{lines[i]} : lines);
                  h.Update("host");
                  h.Update("referrer");
                }
                for (const char* field : {"host", "referrer"})
                  rows[field].push_back(Sorted(h.Subitems(h.Field(field))));
                for (const char* field : {"host", "referrer"})
                  rows[field].push_back(Sorted(h.BottomLevel(h.Field(field))));
              }),
              "<nothing raised>");
  }
  for (const auto& [field, tables] : rows) {
    SCOPED_TRACE(field);
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables[0], tables[2]);
    EXPECT_EQ(tables[1], tables[3]);
    EXPECT_FALSE(HasDuplicates(tables[1]));
    EXPECT_GT(tables[1].size(), 20u);
  }
}

}  // namespace

namespace {

// Builds the same small database on each back end and reads the printed trees.
std::string PrintedTrees(HierarchyProfile& h) {
  h.StartBuild();
  h.Load({"/index.html", "/docs/", "/docs/a.html", "/docs/api/b.html"}, "05/Mar/2024:10:20:30");
  h.Load({"/docs/a.html", "/img/x.png"}, "06/Mar/2024:11:00:05");
  std::ostringstream out;
  for (const char* field : {"page", "date_time"}) print_hierarchy(h.ts(), h.Field(field), out);
  return out.str();
}

TEST(HierarchyTables, PrintedTreeIsTheGoldenOneOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  std::ifstream in(std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/database/golden/hierarchy_tree.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type);
    std::string printed;
    EXPECT_EQ(RaisedText(h.ts(), [&] { printed = PrintedTrees(h); }), "<nothing raised>");
    EXPECT_EQ(printed, golden.str());
    // The same tree as nodes: one subnode per subitem, named and valued by its number.
    ConfigNode* tree = new_ConfigNode_named(h.ts(), nullptr, "tree");
    h.Db()->GetFieldHierarchy(h.ts(), "page", tree);
    int64_t page = h.Field("page");
    int64_t docs = h.Db()->LookUpItemNumber(h.ts(), page, "/docs/", true);
    int64_t api = h.Db()->LookUpItemNumber(h.ts(), page, "/docs/api/", true);
    int64_t b = h.Db()->LookUpItemNumber(h.ts(), page, "/docs/api/b.html", true);
    ConfigNode* leaf = tree->GetSubnode(h.ts(), (std::to_string(docs) + "." + std::to_string(api) + "." +
                                                 std::to_string(b)).c_str(), false, false, false, true);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->GetInt64Value(h.ts()), b);
    EXPECT_EQ(tree->NumNodes(h.ts()), 3);  // /docs/, /img/ and /index.html under the root
    delete_ConfigNode(h.ts(), tree);
  }
}

TEST(HierarchyTables, ItemNumbersArePrintedWithoutAnSQLDatabase) {
  std::map<std::string, std::string> none;
  HierarchyProfile h(none, "internal_sql");
  h.StartBuild();
  h.Load({"/a/b.html"});
  h.ts()->useSQLDatabase = 0;
  std::ostringstream out;
  print_hierarchy(h.ts(), h.Field("page"), out);
  h.ts()->useSQLDatabase = 1;
  EXPECT_EQ(out.str(),
            "Hierarchy for page:\nSubpages of \"\" (1):\n  \"/a/\" (3)\n\nSubpages of \"/a/\" (3):\n  \"/a/b.html\" (2)\n\n");
}

// Rows that make /a/b/c.html a super item of /a/ again.
void WriteCycle(HierarchyProfile& h, int64_t page) {
  SQLDatabase* db = h.Db();
  sstring table = db->SubitemsTableName(h.ts(), page);
  SQLTableLoader loader(h.ts(), db->GetSQLConnection(h.ts()), table.text, false, false, false);
  loader.AddColumn(h.ts(), SQL_LOADER_COLUMN_INT, "superitem", 0, false);
  loader.AddColumn(h.ts(), SQL_LOADER_COLUMN_INT, "subitem", 0, false);
  loader.SetIntCell(h.ts(), "superitem", db->LookUpItemNumber(h.ts(), page, "/a/b/c.html", true));
  loader.SetIntCell(h.ts(), "subitem", db->LookUpItemNumber(h.ts(), page, "/a/", true));
  loader.Finish(h.ts());
}

TEST(HierarchyTables, ACycleInTheSubitemTableIsReportedNotFollowed) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : BackEnds(server)) {
    SCOPED_TRACE(type);
    HierarchyProfile h(server, type);
    h.StartBuild();
    h.Load({"/a/b/c.html"});
    int64_t page = h.Field("page");
    h.Update("page");
    WriteCycle(h, page);
    int64_t a = h.Db()->LookUpItemNumber(h.ts(), page, "/a/", true);
    const std::string expected = "Internal: Database is corrupt; directSubitem '" + std::to_string(a) +
                                 "' is its own grandparent";
    EXPECT_EQ(RaisedText(h.ts(), [&] { h.Db()->BottomLevelSubitems(h.ts(), page, 1, 0); }), expected);
    EXPECT_EQ(RaisedText(h.ts(), [&] { FieldLimit(h.ts(), page, 1).First(); }), expected);
    std::ostringstream out;
    EXPECT_EQ(RaisedText(h.ts(), [&] { print_hierarchy(h.ts(), page, out); }), expected);
    ConfigNode* tree = new_ConfigNode_named(h.ts(), nullptr, "tree");
    EXPECT_EQ(RaisedText(h.ts(), [&] { h.Db()->GetFieldHierarchy(h.ts(), "page", tree); }), expected);
    delete_ConfigNode(h.ts(), tree);
    EXPECT_EQ(RaisedText(h.ts(), [&] { h.Db()->BottomLevelSubitems(h.ts(), -1, 1, 0); }),
              "Internal: Database::BottomLevelSubitems() called with dbfieldnum == -1");
  }
}

TEST(HierarchyTables, ParentLinksThatLoopRaiseInsteadOfLooping) {
  std::map<std::string, std::string> none;
  HierarchyProfile h(none, "internal_sql");
  SQLDatabase* db = h.Db();
  int64_t page = h.Field("page");
  db->SetFieldItemListEntry(h.ts(), page, 10, 0);
  EXPECT_EQ(db->fieldItemLists[static_cast<size_t>(page)], std::vector<int64_t>(11, 0));
  db->fieldBottomLevelRecords[static_cast<size_t>(page)].flags = {0, 0, 0, 1, 1};
  db->SetFieldItemListEntry(h.ts(), page, 2, 1);
  db->SetFieldItemListEntry(h.ts(), page, 3, 4);
  db->SetFieldItemListEntry(h.ts(), page, 4, 3);
  EXPECT_EQ(RaisedText(h.ts(), [&] { db->BuildBottomLevelItemXref(h.ts()); }),
            "Internal: Database is corrupt; the super items of item '3' of page form a cycle");
  db->SetFieldItemListEntry(h.ts(), page, 3, 3);
  EXPECT_EQ(RaisedText(h.ts(), [&] { db->BuildBottomLevelItemXref(h.ts()); }),
            "Internal Error: superitem of 3 in page is also 3");
}

// Once a call returns, the folders its scan added are in the dictionary's files, under a
// header that says the files are whole: a report process that opens the dictionary then
// (the builder still has its database open) finds them without a recovery.
TEST(HierarchyTables, AReaderSeesTheAddedFoldersUnderACleanHeaderOnceTheCallReturns) {
  HierarchyProfile h({}, "internal_sql");
  h.StartBuild();
  h.Load({"/a/b/1.html", "/a/2.html"});
  int64_t page = h.Field("page");
  h.Db()->BuildHierarchyTables(h.ts(), page, 1, false);
  std::filesystem::path folder = h.p.Main() / "items" / "page";
  std::ifstream header(folder / "header", std::ios::binary);
  int64_t words[2] = {0, 0};
  header.read(reinterpret_cast<char*>(words), sizeof words);
  ASSERT_TRUE(header.good());
  EXPECT_EQ(words[0], 24);  // the clean mark: the header's own length
  EXPECT_EQ(words[1], 5);   // the root, two pages, /a/ and /a/b/
  Itemnums reader(h.ts(), nullptr, page, folder.c_str(), 0, true, false);
  ASSERT_EQ(reader.GetNumItems(h.ts()), 5);
  std::set<std::string> texts;
  for (int64_t n = 2; n <= 5; n++) {
    const char* text = reader.GetItemFromNum(h.ts(), n);
    texts.insert(text != nullptr ? text : "#" + std::to_string(n));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"/a/", "/a/b/", "/a/b/1.html", "/a/2.html"}));
}

// The clean mark (the header's own length) and the count of the page dictionary's
// header on disk.
std::pair<int64_t, int64_t> PageHeaderWords(HierarchyProfile& h) {
  std::ifstream header(h.p.Main() / "items" / "page" / "header", std::ios::binary);
  int64_t words[2] = {0, 0};
  header.read(reinterpret_cast<char*>(words), sizeof words);
  EXPECT_TRUE(header.good());
  return {words[0], words[1]};
}

// A dictionary open with the load's items (a build goes from its load to the hierarchy
// step with them open) is scanned as it is: its files are not read back whole for the
// count and the texts, which are its own. The rows and the dictionary come out as from
// a dictionary closed first, and the step leaves it closed with a clean header, also
// when it finds the tables complete already.
TEST(HierarchyTables, ADictionaryOpenWithTheLoadsItemsIsScannedWithoutReadingItBack) {
  HierarchyProfile h({}, "internal_sql");
  h.StartBuild();
  LogEntry entry(h.ts());
  for (const char* page : {"/a/b/1.html", "/a/2.html"}) {
    std::string line = std::string("10.0.0.1 - - [05/Mar/2024:10:20:30 +0000] \"GET ") + page +
                       " HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"";
    entry.SetLine(h.ts(), line.c_str());
    h.Db()->AddMainTableRow(h.ts(), &entry);
  }
  // The load's end, without the close of the dictionaries that usually follows.
  h.Db()->ReleaseTableLoader(h.ts());
  const int64_t page = h.Field("page");
  // Open with changes: its header says so until it closes.
  ASSERT_NE(PageHeaderWords(h).first, 24);
  {
    OpeningsWatch pool(h.p.Main() / "items" / "page", "pool");
    h.Update("page");
    // Once, to write the folders the scan added; not also to read the texts back.
    EXPECT_EQ(pool.Count(), 1);
  }
  EXPECT_EQ(PageHeaderWords(h), std::make_pair(int64_t{24}, int64_t{5}));
  EXPECT_EQ(h.Subitems(page), (Pairs{{"", "/a/"}, {"/a/", "/a/2.html"}, {"/a/", "/a/b/"}, {"/a/b/", "/a/b/1.html"}}));
  EXPECT_EQ(h.BottomLevel(page).size(), 1u + 4 + 3 + 2 + 3);
  EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"5\"\r\n}\r\n");

  // An item added since, with tables that already say they hold it (a progress file
  // past the tables is a fault of its own, but the dictionary must still not stay open
  // with its changes past a step that had nothing to do).
  const int64_t added = h.Db()->GetNumFromItem(h.ts(), page, "/c/3.html");
  ASSERT_EQ(added, 6);
  ASSERT_NE(PageHeaderWords(h).first, 24);
  {
    std::ofstream progress(h.p.Main() / "hierarchies" / "page.cfg", std::ios::binary | std::ios::trunc);
    progress << "page = {\r\n  last_itemnum = \"6\"\r\n}\r\n";
  }
  h.Update("page");
  EXPECT_EQ(PageHeaderWords(h), std::make_pair(int64_t{24}, int64_t{6}));
}

// Two processes extend one field at once: two reports (the database opened read-only),
// or a report beside a writer (writable). Whichever waited for the field's lock finds
// the other's super items and rows, and each reads the full count afterwards. (Two
// writers never run at once: they share the database's exclusive lock.) Every page has
// a folder of its own, so the first builder adds folders all through its scan. The
// writer looks once the report's scan has begun (the dictionary's header marked dirty):
// its look without the lock must neither count the report's half-made dictionary as
// its own nor write it back over the report's once it has the lock.
TEST(HierarchyTables, TwoProcessesExtendingOneFieldAddEachPairOnce) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  std::vector<std::pair<const char*, bool>> runs;
  for (const char* type : BackEnds(server))
    for (bool readOnlyChildren : {true, false}) runs.emplace_back(type, readOnlyChildren);
  const int64_t kPages = 600;
  const int64_t kItems = 1 + 2 * kPages;  // the root, the pages and their folders
  for (const auto& [type, readOnlyChildren] : runs) {
    SCOPED_TRACE(type);
    SCOPED_TRACE(readOnlyChildren ? "two reports" : "a report beside a writer");
    HierarchyProfile h(server, type);
    h.StartBuild();
    std::vector<std::string> pages;
    for (int64_t i = 0; i < kPages; i++)
      pages.push_back("/d" + std::to_string(i) + "/p" + std::to_string(i) + ".html");
    h.Load(pages);
    int64_t page = h.Field("page");
    h.p.CloseDatabase();
    const std::filesystem::path header = h.p.Main() / "items" / "page" / "header";
    std::vector<pid_t> children;
    for (int i = 0; i < 2; i++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int status = 0;
        try {
          const bool writer = !readOnlyChildren && i == 1;
          if (writer) {
            // Until the report marks the header dirty, or has already finished (at
            // most about 5 s).
            const std::filesystem::path done = h.p.Main() / "hierarchies" / "page.cfg";
            for (int wait = 0; wait < 50000 && !std::filesystem::exists(done); wait++) {
              std::ifstream in(header, std::ios::binary);
              int64_t mark = 24;
              in.read(reinterpret_cast<char*>(&mark), sizeof mark);
              if (in.good() && mark != 24) break;
              usleep(100);
            }
          }
          h.Open(!writer);
          h.Update("page");
          // The dictionary reads as the other process left it.
          if (h.Db()->GetNumItems(h.ts(), page) != kItems) status = 2;
          h.p.CloseDatabase();
        } catch (...) {
          status = 1;
        }
        _exit(status);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    h.Open();
    EXPECT_EQ(h.Db()->GetNumItems(h.ts(), page), kItems);
    Pairs subitems = h.Subitems(page);
    EXPECT_FALSE(HasDuplicates(subitems));
    EXPECT_EQ(subitems.size(), static_cast<size_t>(2 * kPages));
    Pairs bottom = h.BottomLevel(page);
    EXPECT_FALSE(HasDuplicates(bottom));
    EXPECT_EQ(bottom.size(), static_cast<size_t>(3 * kPages + 2 * kPages + 1));
    EXPECT_EQ(h.ProgressFile("page"), "page = {\r\n  last_itemnum = \"" + std::to_string(kItems) + "\"\r\n}\r\n");
    // The next item starts past every text in the pool.
    int64_t added = h.Db()->GetNumFromItem(h.ts(), page, "/after/");
    EXPECT_EQ(added, kItems + 1);
    EXPECT_EQ(h.Text(page, added), "/after/");
    EXPECT_EQ(h.Text(page, kItems), pages.back().substr(0, pages.back().find('/', 1) + 1));
  }
}

// A writer's load pauses for a report, which extends the page hierarchy (adding the
// folders to the page dictionary under the field's lock) while the writer waits. The
// writer's filters, which ran just before the pause, set page values (new items of the
// same dictionary). After the pause the writer goes on adding pages: it reads the
// dictionary as the report left it, so every number keeps one text and the next pages
// get numbers past the report's folders.
TEST(HierarchyTables, AReportInALoadPauseExtendsAFieldTheWritersFiltersSet) {
  HierarchyProfile h({}, "internal_sql",
                     "combined = { database = { filters = { derive = { expression = "
                     "\"thisrow{'page'} = thisrow{'page'} . '!'\" } } } }");
  h.StartBuild();
  h.p.CloseDatabase();
  const int64_t page = h.Field("page");
  int toReport[2], toWriter[2];
  ASSERT_EQ(pipe(toReport), 0);
  ASSERT_EQ(pipe(toWriter), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer.
    int status = 0;
    try {
      h.Open(false);
      LogEntry entry(h.ts());
      auto add = [&](const std::string& text) {
        std::string line = "10.0.0.1 - - [05/Mar/2024:10:20:30 +0000] \"GET " + text + " HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"";
        entry.SetLine(h.ts(), line.c_str());
        h.Db()->AddMainTableRow(h.ts(), &entry);
      };
      for (int i = 0; i < 40; i++) add("/d" + std::to_string(i) + "/p.html");
      h.Db()->FinishLoad(h.ts());
      char c = 'p';
      if (write(toReport[1], &c, 1) != 1 || read(toWriter[0], &c, 1) != 1) _exit(3);
      h.Db()->LoadItemTables(h.ts());
      for (int i = 0; i < 40; i++) add("/after/q" + std::to_string(i) + ".html");
      h.Db()->ReleaseTableLoader(h.ts());
      h.Db()->UpdateNormalizationTables(h.ts());
      h.p.CloseDatabase();
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  char c = 0;
  ASSERT_EQ(read(toReport[0], &c, 1), 1);
  h.Open(true);
  h.Update("page");
  h.p.CloseDatabase();
  ASSERT_EQ(write(toWriter[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toReport[0], toReport[1], toWriter[0], toWriter[1]}) close(fd);

  h.Open();
  // The root, 40 pages and their 40 filtered forms, 40 folders, 40 later pages.
  const int64_t count = h.Db()->GetNumItems(h.ts(), page);
  EXPECT_EQ(count, 1 + 40 * 4);
  std::set<std::string> texts;
  for (int64_t n = 1; n <= count; n++) {
    const std::string text = h.Text(page, n);
    EXPECT_EQ(h.Db()->GetNumFromItem(h.ts(), page, text.c_str()), n) << text;
    texts.insert(text);
  }
  EXPECT_EQ(static_cast<int64_t>(texts.size()), count);
  for (int i = 0; i < 40; i++) {
    EXPECT_TRUE(texts.count("/d" + std::to_string(i) + "/")) << i;
    EXPECT_TRUE(texts.count("/d" + std::to_string(i) + "/p.html!")) << i;
    EXPECT_TRUE(texts.count("/after/q" + std::to_string(i) + ".html")) << i;
  }
}

}  // namespace

namespace {

std::string Evaluate(ThreadStruct* ts, const char* code) {
  return RaisedText(ts, [&] {
    ConfigNode* result = ts->EvaluateCodeText(code);
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    throw sstring(("=" + text).c_str());
  });
}

TEST(HierarchyBuiltins, ItemSubitemsAndTheFieldTreeFromTarvic) {
  std::map<std::string, std::string> none;
  HierarchyProfile h(none, "internal_sql");
  h.StartBuild();
  h.Load({"/a/b/c.html", "/a/%d.html"});
  int64_t page = h.Field("page");
  h.Update("page");
  int64_t a = h.Db()->LookUpItemNumber(h.ts(), page, "/a/", true);
  int64_t b = h.Db()->LookUpItemNumber(h.ts(), page, "/a/b/", true);
  int64_t c = h.Db()->LookUpItemNumber(h.ts(), page, "/a/b/c.html", true);
  h.p.CloseDatabase();
  EXPECT_EQ(Evaluate(h.ts(), "db_item_has_subitems('page', '/a/')"), "=true");
  EXPECT_EQ(Evaluate(h.ts(), "db_item_has_subitems('page', '%2Fa%2Fb%2F')"), "=true");
  EXPECT_EQ(Evaluate(h.ts(), "db_item_has_subitems('page', '/a/b/c.html')"), "=false");
  EXPECT_EQ(Evaluate(h.ts(), "db_item_has_subitems('page', '/not/there/')"), "=false");
  EXPECT_EQ(Evaluate(h.ts(), "db_item_has_subitems('pages', '/a/')"), "The profile has no database field 'pages'");

  EXPECT_EQ(Evaluate(h.ts(), "get_db_field_hierarchy('page', 'volatile.tree')"), "=");
  // The built-in leaves no database open.
  EXPECT_EQ(h.gs()->theDatabase, nullptr);
  std::string path = "volatile.tree." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  EXPECT_EQ(Evaluate(h.ts(), path.c_str()), "=" + std::to_string(c));
  h.Open();
}

}  // namespace
