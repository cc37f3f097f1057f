// The database built-ins of Tarvic code on a built sample profile, on internal_sql and
// on the MariaDB test server: SQL and SSQL results as tables, SSQL results loaded into
// SQL tables, items <-> item numbers, connection checks; only reading statements while
// a web request is answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_table_loader.h"
#include "log/log_entry.h"
#include "profile_database_support.h"
#include "sql_test_support.h"

namespace {

const char* const kLines[] = {
    "10.1.2.3 - - [05/Mar/2024:13:45:07 +0000] \"GET /a.html HTTP/1.1\" 200 512 \"-\" \"curl/8.0\"",
    "10.1.2.4 - - [05/Mar/2024:13:46:07 +0000] \"GET /b.html HTTP/1.1\" 200 1024 \"-\" \"curl/8.0\"",
    "10.1.2.3 - - [06/Mar/2024:08:00:00 +0000] \"GET /a.html HTTP/1.1\" 404 77 \"-\" \"curl/8.0\"",
};

// The combined sample profile with three lines loaded into its main table, on a back
// end ("internal_sql", "mysql", "odbc_mysql").
struct BuiltSample {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;

  BuiltSample(const std::map<std::string, std::string>& server, const std::string& type) {
    if (type != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qbi");
    }
    p.gs->volatileRoot = p.gs->root->GetSubnode(p.ts, "volatile", false, false, true);
    open_database(p.ts, false);
    SQLDatabase* db = static_cast<SQLDatabase*>(get_database(p.ts));
    db->DropSessionsTable(p.ts);
    db->CreateMainTable(p.ts);
    db->CreateItemnumTable(p.ts);
    LogEntry entry(p.ts);
    for (const char* line : kLines) {
      entry.SetLine(p.ts, line);
      db->AddMainTableRow(p.ts, &entry);
    }
    db->ReleaseTableLoader(p.ts);
    db->UpdateNormalizationTables(p.ts);
  }
  ~BuiltSample() {
    if (!databaseName.empty()) {
      try {
        delete get_database(p.ts)->GetSQLConnection(p.ts)->ExecuteQuery(
            p.ts, ("drop database if exists " + databaseName).c_str(), __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }

  // The result's text, or "error:" and the raised message.
  std::string Eval(const std::string& code) {
    try {
      ConfigNode* result = p.ts->EvaluateCodeText(code.c_str());
      std::string out = result->GetStringValue(p.ts);
      delete_ConfigNode(p.ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      p.ts->ClearError();
      return "error:" + text;
    }
  }
};

// Tarvic code that prints every row of table t as "a,b;" and unloads it.
const char* const kDumpTable =
    "string out; int r; int c; for (r = 0; r < table_get_num_rows(t); r++) ("
    "for (c = 0; c < num_subnodes(get_table_header(t)); c++) ("
    "if (c > 0) then out = out . ','; out = out . table_get_cell_string_value(t, r, c)); out = out . ';');"
    "unload_table(t); out";

void CheckSQLResults(BuiltSample& s) {
  // Integer columns of the main table, in load order.
  EXPECT_EQ(s.Eval(std::string("table t = database_sql_query('select loadorder, bytes from main_table order by "
                               "loadorder', true, false);") +
                   kDumpTable),
            "1,512;2,1024;3,77;");
  // No rows: no table.
  EXPECT_EQ(s.Eval("database_sql_query('select loadorder from main_table where loadorder > 100', true, false)"), "");
  EXPECT_EQ(s.Eval("database_table_exists('main_table')"), "true");
  EXPECT_EQ(s.Eval("database_table_exists('no_such_table')"), "false");

  // Items and item numbers go both ways; an item the field lacks is not added.
  int64_t page = get_database_field_num(s.p.ts, "page");
  const std::string field = std::to_string(page);
  std::string number = s.Eval("database_item_to_itemnum(" + field + ", '/b.html')");
  EXPECT_GT(std::stoll(number), 1);
  EXPECT_EQ(s.Eval("database_itemnum_to_item(" + field + ", " + number + ")"), "/b.html");
  EXPECT_EQ(s.Eval("database_item_to_itemnum(" + field + ", '/never.html')"), "-1");
  EXPECT_EQ(s.Eval("database_item_to_itemnum(" + field + ", '/never.html')"), "-1");
  EXPECT_EQ(s.Eval("database_item_to_itemnum(999, '/b.html')"),
            "error:There is no database field number 999: the profile has " +
                std::to_string(get_number_of_database_fields(s.p.ts)) + " database fields (numbered from 0)");
  EXPECT_EQ(s.Eval("database_get_superitem(" + field + ", 2)"), "error:database_get_superitem() not implemented in MySQL");

  // An SSQL result of integer columns loaded into an SQL table, read back through SQL.
  s.p.gs->root->GetSubnode(s.p.ts, "volatile.hdr", false, false, true);
  EXPECT_EQ(s.Eval("volatile.hdr.n.table_field_type = 'int'; volatile.hdr.m.table_field_type = 'int';"
                   "table l = create_table('local_numbers', 'volatile.hdr');"
                   "table_set_cell_value(l, 0, 0, 7); table_set_cell_value(l, 0, 1, 70);"
                   "table_set_cell_value(l, 1, 0, 8); table_set_cell_value(l, 1, 1, 80); unload_table(l);"
                   "ssql_query_upload_to_database('select n, m from local_numbers', 'uploaded_numbers');"
                   "table t = database_sql_query('select n, m from uploaded_numbers order by n', false, false);" +
                   std::string(kDumpTable)),
            "7,70;8,80;");
  EXPECT_EQ(s.Eval("ssql_query_upload_to_database('select n from local_numbers', 'bad name')"),
            "error:The name 'bad name' cannot be used as a table name: it may not be empty, '.' or '..', "
            "or hold slashes or backslashes");

  // While a web request is answered only reading statements run.
  s.p.ts->requestId = "r1";
  const std::string refused = "error:Only statements that read (SELECT, SHOW) can run while a web request is answered; refused: ";
  EXPECT_EQ(s.Eval("database_sql_query('drop table uploaded_numbers', false, false)"),
            refused + "drop table uploaded_numbers");
  EXPECT_EQ(s.Eval("database_sql_query('select n from uploaded_numbers; drop table x', false, false)"),
            refused + "select n from uploaded_numbers; drop table x");
  EXPECT_EQ(s.Eval("ssql_query('drop table local_numbers')"), refused + "drop table local_numbers");
  EXPECT_EQ(s.Eval("table t = database_sql_query('select n from uploaded_numbers where n = 8', false, false);" +
                   std::string(kDumpTable)),
            "8;");
  s.p.ts->requestId = "";
  EXPECT_EQ(s.Eval("database_table_exists('uploaded_numbers')"), "true");
}

TEST(DatabaseBuiltins, InternalSQL) {
  std::map<std::string, std::string> none;
  BuiltSample s(none, "internal_sql");
  CheckSQLResults(s);

  // SSQL results as tables; statements without a result table give empty text.
  EXPECT_EQ(s.Eval(std::string("table t = ssql_query('select loadorder, bytes from main_table where bytes > 100');") +
                   kDumpTable),
            "1,512;2,1024;");
  EXPECT_EQ(s.Eval("table t = ssql_query('show tables like \"%\"'); string n = table_get_num_rows(t); unload_table(t); n > 0"),
            "true");
  EXPECT_EQ(s.Eval("ssql_query('drop table local_numbers')"), "");
  EXPECT_EQ(s.Eval("ssql_query('select nothing from')").rfind("error:", 0), 0u);

  // Two results in one process never share a table.
  EXPECT_EQ(s.Eval("table a = database_sql_query('select loadorder from main_table', true, false);"
                   "table b = database_sql_query('select bytes from main_table', true, false);"
                   "string same = get_table_name(a) eq get_table_name(b);"
                   "string first = table_get_cell_value(a, 0, 0); unload_table(a); unload_table(b); same . first"),
            "false1");

  // Connection checks: internal_sql needs no server; an unknown kind is refused.
  ConfigNode* server = s.p.gs->root->GetSubnode(s.p.ts, "volatile.server", false, false, true);
  server->SetSubnodeString(s.p.ts, "type", "internal_sql");
  EXPECT_EQ(s.Eval("verify_database_server_connection('volatile.server')"), "true");
  server->SetSubnodeString(s.p.ts, "type", "nosuchdb");
  EXPECT_EQ(s.Eval("verify_database_server_connection('volatile.server')"), "false");
  EXPECT_EQ(s.Eval("volatile.error_message"), "Unsupported database type: nosuchdb");
  // The thread goes on raising and handling errors after a failed check.
  EXPECT_EQ(s.Eval("error('later')"), "error:later");

  // Erasing the database gives its write lock back: no lock file stays open.
  auto openLocks = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.find("/Locks/") != std::string::npos) count++;
    }
    return count;
  };
  const int locksBefore = openLocks();
  EXPECT_EQ(s.Eval("erase_database('combined')"), "");
  EXPECT_EQ(openLocks(), locksBefore);
}

class DatabaseBuiltinsOnMariaDB : public ::testing::TestWithParam<const char*> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

INSTANTIATE_TEST_SUITE_P(BackEnds, DatabaseBuiltinsOnMariaDB, ::testing::ValuesIn(LiveSQLBackEnds()),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(DatabaseBuiltinsOnMariaDB, SQLResultsAndItems) {
  SKIP_WITHOUT_SQL_SERVER(server);
  BuiltSample s(server, GetParam());
  CheckSQLResults(s);

  // A text column comes back as item texts.
  EXPECT_EQ(s.Eval("table t = database_sql_query('select \"x y\" as label, 2.5, 3', true, false);"
                   "string out = table_get_cell_string_value(t, 0, 0) . '|' . "
                   "table_get_cell_string_value(t, 0, 1) . '|' . table_get_cell_string_value(t, 0, 2);"
                   "unload_table(t); out"),
            "x y|2.5|3");

  // The server's connection settings: right ones connect, a wrong password does not.
  ConfigNode* check = s.p.gs->root->GetSubnode(s.p.ts, "volatile.server", false, false, true);
  check->SetSubnodeString(s.p.ts, "type", "mysql");
  check->SetSubnodeString(s.p.ts, "hostname", "");
  check->SetSubnodeString(s.p.ts, "socket", server.at("socket").c_str());
  check->SetSubnodeString(s.p.ts, "username", server.at("user").c_str());
  check->SetSubnodeString(s.p.ts, "password", server.at("password").c_str());
  EXPECT_EQ(s.Eval("verify_database_server_connection('volatile.server')"), "true");
  check->SetSubnodeString(s.p.ts, "password", "wrong password");
  EXPECT_EQ(s.Eval("verify_database_server_connection('volatile.server')"), "false");
  std::string reason = s.Eval("volatile.error_message");
  EXPECT_NE(reason.find("Failed to connect"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("wrong password"), std::string::npos) << reason;
}

}  // namespace
