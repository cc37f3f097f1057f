// Removal of old data: the rows a filter selects (or those outside a date filter) go and
// the others stay, on internal_sql and on MariaDB; the purge drops only unused items and
// keeps the numbers of the others; the statements of the dialects that cannot run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_importer.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/itemnums.h"

namespace fs = std::filesystem;

namespace {

const char* const kFieldsRemoveDatabaseDataTest = R"(combined = {
  database = {
    fields = {
      bytes = { single_value_integer_bits = "64" }
    }
  }
})";

// A profile of date_time, page and bytes on one back end, its database imported from a
// text folder: one row per entry of pages, bytes counting from 1, dates by year.
struct ExpiryProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;
  ScratchDir dir;

  ExpiryProfile(const std::map<std::string, std::string>& server, const char* type) : p("combined", kFieldsRemoveDatabaseDataTest) {
    ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
    const std::set<std::string> keep = {"date_time", "page", "bytes"};
    for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (keep.count(field->GetName()) == 0) fields->DeleteNode(p.ts, field);
    }
    RefreshConfigCaches(p.ts);
    if (std::string(type) == "internal_sql") {
      // The date filter reads the database's date range through the profile's file.
      WriteFileText(p.data / "profiles" / "combined.cfg",
                    p.profile->ToConfigString(p.ts, sstring(), false, false, "combined").text);
    } else {
      environment.Set("ODBCSYSINI", server.at("odbcsysini"));
      environment.Set("ODBCINI", server.at("odbcini"));
      databaseName = UniqueSQLName("qrdd");
      p.Set("database.options.server.type", type);
      p.Set("database.options.server.socket", server.at("socket"));
      p.Set("database.options.server.dsn", server.at("dsn"));
      p.Set("database.options.server.username", server.at("user"));
      p.Set("database.options.server.password", server.at("password"));
      p.Set("database.options.server.database_name", databaseName);
    }
  }
  ~ExpiryProfile() {
    ClearOptions();
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database if exists " + databaseName).c_str(),
                                                          __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }
  ThreadStruct* ts() { return p.ts; }
  SQLDatabase* Db() {
    open_database(p.ts, false);
    SQLDatabase* database = static_cast<SQLDatabase*>(get_database(p.ts));
    database->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
    return database;
  }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }

  // The options the removal reads, cleared so that each case starts from none.
  void ClearOptions() {
    for (const char* name : {"date_filter", "filters", "force_rebuild"}) {
      ConfigNode* node = p.gs->commandLine->GetSubnode(p.ts, name, false, false, false, false);
      if (node != nullptr) p.gs->commandLine->DeleteNode(p.ts, node);
    }
    ConfigNode* vol = p.gs->root->GetSubnode(p.ts, "volatile", false, false, false, false);
    for (const char* name : {"filters", "purge_unused_items", "pv_date_filter_info"}) {
      ConfigNode* node = vol != nullptr ? vol->GetSubnode(p.ts, name, false, false, false, false) : nullptr;
      if (node != nullptr) vol->DeleteNode(p.ts, node);
    }
  }

  // Pages by item number 2, 3, ...; rows as (date, page item).
  void Load(const std::vector<std::string>& pages, const std::vector<std::pair<int64_t, int>>& rows) {
    static int folderCount = 0;
    fs::path folder = dir.path / ("source" + std::to_string(folderCount++));
    std::string items = "1=\r\n";
    for (size_t i = 0; i < pages.size(); i++) items += std::to_string(i + 2) + "=" + pages[i] + "\r\n";
    WriteFileText(folder / ("itemnums/dbfieldnum_" + std::to_string(Field("date_time")) + ".txt"), "1=\r\n");
    WriteFileText(folder / ("itemnums/dbfieldnum_" + std::to_string(Field("page")) + ".txt"), items);
    std::string main = "date_time,bottomleveldate,page,bytes,\r\n";
    for (size_t r = 0; r < rows.size(); r++)
      main += std::to_string(rows[r].first) + ",0," + std::to_string(rows[r].second) + "," + std::to_string(r + 1) +
              ",\r\n";
    WriteFileText(folder / "main_table.txt", main);
    EXPECT_EQ(RaisedText(p.ts, [&] { DatabaseImporter importer(p.ts, sstring(folder.string().c_str()), Db()); }),
              "<nothing raised>");
    p.CloseDatabase();
  }

  // The bytes values of the rows left, sorted.
  std::vector<int64_t> Bytes() {
    std::vector<int64_t> bytes;
    int32_t column = Db()->GetMainTableColumnNum(p.ts, Field("bytes"));
    std::string statement = "select * from " + std::string(Db()->MainTableSQLName(p.ts).text);
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, statement.c_str(), __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(p.ts)) bytes.push_back(row->GetColumnAsInt64(column));
    result.reset();
    p.CloseDatabase();
    std::sort(bytes.begin(), bytes.end());
    return bytes;
  }

  // The page dictionary in its text form.
  std::string PageItems() {
    fs::path file = dir.path / "pages.txt";
    Db()->GetItemnums(p.ts, Field("page"))->Export(p.ts, Field("page"), file.string().c_str(), nullptr);
    p.CloseDatabase();
    return ReadFileText(file);
  }

  // Runs the removal on the profile's database; the text raised, or "<nothing raised>".
  std::string Remove() {
    std::string raised = RaisedText(p.ts, [&] { Db()->RemoveDatabaseData(p.ts); });
    p.CloseDatabase();
    return raised;
  }
  void CommandLine(const char* name, const std::string& value) {
    config_set_string(p.ts, p.gs->commandLine, name, value.c_str());
  }
};

// 2023-06-01, 2024-03-01, 2024-07-01, 2025-02-01 (noon UTC).
const std::vector<std::pair<int64_t, int>> kRows = {
    {1685620800, 2}, {1709294400, 3}, {1719835200, 2}, {1738411200, 4}};
const std::vector<std::string> kPages = {"/a", "/b", "/c"};

// A date-filter template for the test: the date filter is a year, and its expression
// keeps the days of that year.
void WriteYearDateFilterTemplate(const fs::path& data) {
  WriteFileText(data / "templates" / "util" / "date_filter" / "get_date_filter_info.cfv",
                "subroutine(get_date_filter_info(string date_filter, string result, bool b, string earliest, "
                "string latest), (\n"
                "  volatile.pv_date_filter_info.expression = '(date_time >= \"01/Jan/' . date_filter . "
                "' 00:00:00\") and (date_time <= \"31/Dec/' . date_filter . ' 23:59:59\")';\n"
                "));\n");
}

}  // namespace

// The rows a filter selects go, every other row stays; no filter at all removes every
// row; a date filter keeps exactly its rows, whatever filters the command line names.
TEST(RemoveDatabaseData, FiltersAndDateFilterOnInternalSQL) {
  ExpiryProfile e({}, "internal_sql");
  WriteYearDateFilterTemplate(e.p.data);
  struct Case {
    const char* filters;
    const char* dateFilter;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {"page within \"/a\"", "", {2, 4}},
      {"(page within \"/b\") or (page within \"/c\")", "", {1, 3}},
      {"not (page within \"/a\")", "", {1, 3}},
      {"", "2024", {2, 3}},
      {"page within \"/c\"", "2023", {1}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filters) + " | " + c.dateFilter);
    e.ClearOptions();
    e.Load(kPages, kRows);
    if (*c.filters != '\0') e.CommandLine("filters", c.filters);
    if (*c.dateFilter != '\0') e.CommandLine("date_filter", c.dateFilter);
    ASSERT_EQ(e.Remove(), "<nothing raised>");
    EXPECT_EQ(e.Bytes(), c.left);
  }
}

// The purge keeps the numbers of the items still used, drops the others, and leaves no
// item file behind; a field none of whose items is used ends empty.
TEST(RemoveDatabaseData, PurgeDropsOnlyUnusedItems) {
  ExpiryProfile e({}, "internal_sql");
  e.Load(kPages, kRows);
  e.CommandLine("filters", "page within \"/a\"");
  config_set_string(e.ts(), e.p.gs->root, "volatile.purge_unused_items", "true");
  ASSERT_EQ(e.Remove(), "<nothing raised>");
  EXPECT_EQ(e.Bytes(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(e.PageItems(), "1=\r\n3=/b\r\n4=/c\r\n");
  for (const auto& entry : fs::directory_iterator(e.p.data / "TemporaryFiles"))
    EXPECT_EQ(entry.path().filename().string().find("remaining_"), std::string::npos) << entry.path();

  // Without the purge the dictionary stays whole.
  e.ClearOptions();
  e.Load(kPages, kRows);
  e.CommandLine("filters", "page within \"/a\"");
  ASSERT_EQ(e.Remove(), "<nothing raised>");
  EXPECT_EQ(e.PageItems(), "1=\r\n2=/a\r\n3=/b\r\n4=/c\r\n");

  e.ClearOptions();
  e.Load(kPages, kRows);
  config_set_string(e.ts(), e.p.gs->root, "volatile.purge_unused_items", "true");
  ASSERT_EQ(e.Remove(), "<nothing raised>");
  EXPECT_EQ(e.Bytes(), std::vector<int64_t>{});
  // Only the empty item, which every dictionary holds as number 1, is left.
  EXPECT_EQ(e.PageItems(), "1=\r\n");
}

// On MariaDB a value holding a quote and "x." selects exactly its rows: the values are
// escaped and no text of the statement is rewritten.
TEST(RemoveDatabaseData, QuotesAndAliasTextOnMariaDB) {
  auto server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  ExpiryProfile e(server, "mysql");
  const std::vector<std::string> pages = {"/o'x.html", "/index.html", "x.y"};
  e.Load(pages, kRows);
  e.CommandLine("filters", "page within \"/o'x.html\"");
  config_set_string(e.ts(), e.p.gs->root, "volatile.purge_unused_items", "true");
  ASSERT_EQ(e.Remove(), "<nothing raised>");
  EXPECT_EQ(e.Bytes(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(e.PageItems(), "1=\r\n3=/index.html\r\n4=x.y\r\n");

  e.ClearOptions();
  e.Load(pages, kRows);
  e.CommandLine("filters", "page within \"x.y\"");
  ASSERT_EQ(e.Remove(), "<nothing raised>");
  EXPECT_EQ(e.Bytes(), (std::vector<int64_t>{1, 2, 3}));
}

// The statements of the back ends that cannot run here, as a recording connection gets
// them.
TEST(RemoveDatabaseData, StatementsOfEachDialect) {
  ExpiryProfile e({}, "internal_sql");
  e.Load(kPages, kRows);
  ThreadStruct* ts = e.ts();
  const std::vector<sstring> joins = {sstring(" left join t1 on x.page = t1.itemnum")};
  EXPECT_EQ(RemoveDatabaseDataStatement(SQL_SERVER_TYPE_MYSQL, "main_table", joins, "(t1.itemnum is not null)"),
            "delete x from main_table x left join t1 on x.page = t1.itemnum where (t1.itemnum is not null)");
  EXPECT_EQ(RemoveDatabaseDataStatement(SQL_SERVER_TYPE_INTERNAL_SQL, "main_table", {}, "(x.page = 2)"),
            "delete from main_table x where (x.page = 2)");

  struct Case {
    SQLServerType type;
    const char* statement;
  };
  const Case cases[] = {
      {SQL_SERVER_TYPE_ODBC_MSSQL,
       "declare @ctrl int;\nset @ctrl = 1;\nwhile @ctrl > 0\nBegin\n"
       "delete top(1000000) x from main_table x where (x.bytes  >  '2');\nset @ctrl = @@rowcount;\nEnd\n"},
      {SQL_SERVER_TYPE_ODBC_ORACLE,
       "delete from main_table where loadorder in (SELECT x.loadorder FROM main_table x where (x.bytes  >  '2'))"},
      {SQL_SERVER_TYPE_MYSQL, "delete x from main_table x where (x.bytes  >  '2')"},
  };
  SQLDatabase* database = e.Db();
  SQLConnection* own = database->sqlConnection;
  // The filter pass that follows the delete (internal_optimize, which every new profile
  // has) reads rows back, which a recording connection has none of: the statements are
  // what this test looks at.
  ConfigNode* databaseNode = e.p.profile->GetSubnode(ts, "database");
  databaseNode->DeleteNode(ts, databaseNode->GetSubnode(ts, "filters"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> sent;
    std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(ts, c.type, &sent));
    database->sqlConnection = recording.get();
    e.CommandLine("filters", "bytes > 2");
    std::string raised = RaisedText(ts, [&] { database->RemoveDatabaseData(ts); });
    database->sqlConnection = own;
    EXPECT_EQ(raised, "<nothing raised>");
    // One delete, and nothing dropped before it.
    std::vector<std::string> deletes;
    size_t deleteAt = sent.size();
    for (size_t i = 0; i < sent.size(); i++) {
      if (sent[i].find("delete") == std::string::npos) continue;
      deletes.push_back(sent[i]);
      deleteAt = std::min(deleteAt, i);
    }
    EXPECT_EQ(deletes, std::vector<std::string>{c.statement});
    for (size_t i = 0; i < deleteAt; i++) EXPECT_EQ(sent[i].find("drop"), std::string::npos) << sent[i];
  }
  e.p.CloseDatabase();
}

// After a purge on a server the item-number table holds what the dictionary holds: a
// purged item is not found there any more, and an item added afterwards (which may get
// the number a purged item had) is uploaded and found by its text, as a report filter
// looks it up. The page hierarchy is made anew from the purged dictionary.
TEST(RemoveDatabaseData, PurgeOnMariaDBLeavesTheServerItemTableEqualToTheDictionary) {
  auto server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  for (const char* type : {"mysql", "odbc_mysql"}) {
    SCOPED_TRACE(type);
    ExpiryProfile e(server, type);
    ThreadStruct* ts = e.ts();
    e.Load(kPages, kRows);
    // "/c" (the highest number) and "/b" lose their rows.
    e.CommandLine("filters", "(page within \"/c\") or (page within \"/b\")");
    config_set_string(ts, e.p.gs->root, "volatile.purge_unused_items", "true");
    ASSERT_EQ(e.Remove(), "<nothing raised>");
    EXPECT_EQ(e.Bytes(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(e.PageItems(), "1=\r\n2=/a\r\n");

    int64_t page = e.Field("page");
    // The server's table, as (number, text) pairs.
    auto serverItems = [&] {
      std::vector<std::pair<int64_t, std::string>> items;
      SQLDatabase* database = e.Db();
      std::string statement = "select * from " + std::string(database->ItemnumTableName(ts, page).text);
      std::unique_ptr<SQLQueryResult> result(
          database->GetSQLConnection(ts)->ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__));
      while (SQLQueryResultRow* row = result->FetchRow(ts))
        items.emplace_back(row->GetColumnAsInt64(0), row->GetColumnAsVarchar(1));
      result.reset();
      e.p.CloseDatabase();
      std::sort(items.begin(), items.end());
      return items;
    };
    EXPECT_EQ(serverItems(), (std::vector<std::pair<int64_t, std::string>>{{1, ""}, {2, "/a"}}));
    EXPECT_EQ(RaisedText(ts, [&] { EXPECT_EQ(e.Db()->LookUpItemNumber(ts, page, "/c", false), -1); }),
              "<nothing raised>");
    e.p.CloseDatabase();

    // A new item, uploaded as a load uploads it.
    int64_t added = -1;
    ASSERT_EQ(RaisedText(ts,
                         [&] {
                           SQLDatabase* database = e.Db();
                           added = database->GetItemnums(ts, page)->GetNumFromItem(ts, "/new", true);
                           database->UpdateNormalizationTables(ts);
                           GetDatabaseInfoHolder()->Save(ts);
                         }),
              "<nothing raised>");
    e.p.CloseDatabase();
    EXPECT_GT(added, 2);
    EXPECT_EQ(serverItems(), (std::vector<std::pair<int64_t, std::string>>{{1, ""}, {2, "/a"}, {added, "/new"}}));
    EXPECT_EQ(RaisedText(ts, [&] { EXPECT_EQ(e.Db()->LookUpItemNumber(ts, page, "/new", false), added); }),
              "<nothing raised>");
    e.p.CloseDatabase();
  }
}

// A date filter holding quotes reaches the date-filter template as a value: the template
// gets the text whole, nothing of it runs as code, and the rows of the year it names
// are the ones kept.
TEST(RemoveDatabaseData, ADateFilterWithQuotesIsAValueNotCode) {
  ExpiryProfile e({}, "internal_sql");
  WriteFileText(e.p.data / "templates" / "util" / "date_filter" / "get_date_filter_info.cfv",
                "subroutine(get_date_filter_info(string date_filter, string result, bool b, string earliest, "
                "string latest), (\n"
                "  volatile.received_date_filter = date_filter;\n"
                "  volatile.pv_date_filter_info.expression = '(date_time >= \"01/Jan/' . substr(date_filter, 0, 4) . "
                "' 00:00:00\") and (date_time <= \"31/Dec/' . substr(date_filter, 0, 4) . ' 23:59:59\")';\n"
                "));\n");
  ThreadStruct* ts = e.ts();
  for (const auto& filter : {std::string("2024'); volatile.injected = 'yes'; ('"),
                             std::string("2024\" . (volatile.injected = \"yes\") . \""),
                             std::string("2024', volatile.pv_date_filter_info.expression = 'true', '")}) {
    SCOPED_TRACE(filter);
    e.ClearOptions();
    e.Load(kPages, kRows);
    e.CommandLine("date_filter", filter);
    ASSERT_EQ(e.Remove(), "<nothing raised>");
    EXPECT_EQ(e.Bytes(), (std::vector<int64_t>{2, 3}));
    ConfigNode* received = e.p.gs->root->GetSubnode(ts, "volatile.received_date_filter", false, false, false, true);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(std::string(received->GetStringValue(ts)), filter);
    EXPECT_EQ(e.p.gs->root->GetSubnode(ts, "volatile.injected", false, false, false, true), nullptr);
  }
}
