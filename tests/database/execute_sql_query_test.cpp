// The action execute_sql_query (esq) of the built program against a profile whose
// database is on the MariaDB test server, through the client library and through ODBC.
#include <gtest/gtest.h>

#include <string>

#include "control/run_program.h"
#include "tables/table_factory.h"
#include "sql_test_support.h"
#include "web/password.h"

namespace {

class ExecuteSQLQueryTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();

  // The system's own engine needs no server.
  bool IsInternal() const { return std::string(GetParam()) == "internal_sql"; }

  // A data directory whose profile "esqtest" keeps its database on the test server.
  std::filesystem::path MakeDataDirectory(SQLTestContext& t, const std::string& database) {
    std::filesystem::create_directories(t.dir.path / "esq");
    std::filesystem::path data = CopyShippedDataDirectory(t.dir.path / "esq");
    std::string text = ReadFileText(data / "default_profile.cfg");
    text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), "esqtest = {");
    if (IsInternal()) {
      // The program's tables are the test context's.
      size_t type = text.find("type = \"internal_sql\"");
      text.insert(type, "database_directory = \"" + t.dir.str() + "/db\"\n        ");
      WriteFileText(data / "profiles" / "esqtest.cfg", text);
      return data;
    }
    // The password stands in the stored (scrambled) form, as profiles keep it.
    std::string server_settings = std::string("type = \"") + GetParam() + "\"\n" +
                                  "        hostname = \"\"\n        dsn = \"" + server.at("dsn") + "\"\n" +
                                  "        socket = \"" + server.at("socket") + "\"\n" +
                                  "        username = \"" + server.at("user") + "\"\n" + "        password = \"" +
                                  encode_stored_password(t.ts, server.at("password").c_str()).text + "\"\n" +
                                  "        database_name = \"" + database + "\"\n";
    // The server group's settings are replaced whole.
    size_t type = text.find("type = \"internal_sql\"");
    size_t end = text.find("}", type);
    text.replace(type, end - type, server_settings + "      ");
    WriteFileText(data / "profiles" / "esqtest.cfg", text);
    return data;
  }

  // The run's standard output alone in output, its standard error in errors.
  ProgramResult Esq(const std::filesystem::path& data, std::vector<std::string> arguments, std::string* errors = nullptr) {
    arguments.insert(arguments.begin(), {"-p", "esqtest", "-a", "esq"});
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramRunOptions options;
    if (!IsInternal())
      options.environment = {{"ODBCSYSINI", server.at("odbcsysini")}, {"ODBCINI", server.at("odbcini")}};
    options.standardOutputFile = (data.parent_path() / "stdout.txt").string();
    ProgramResult result = RunQuorlinWith(arguments, data.parent_path().string(), options);
    if (errors != nullptr) *errors = result.output;
    // The action's own lines: the program's banner (debug category g) and the empty line
    // that ends every run are left out.
    std::string text;
    for (const std::string& line : Lines(ReadFileText(options.standardOutputFile)))
      if (line.rfind("[g]: ", 0) != 0) text += line + "\n";
    if (text.size() >= 1 && text.compare(text.size() - 1, 1, "\n") == 0 &&
        (text.size() == 1 || text.compare(text.size() - 2, 2, "\n\n") == 0))
      text.pop_back();
    result.output = text;
    return result;
  }
};

std::vector<const char*> EsqBackEnds() {
  std::vector<const char*> kinds = LiveSQLBackEnds();
  kinds.push_back("internal_sql");
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ExecuteSQLQueryTest, ::testing::ValuesIn(EsqBackEnds()),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(ExecuteSQLQueryTest, PrintsColumnsAndRowsOfASelectAndNothingForAnInsert) {
  if (!IsInternal()) SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  std::unique_ptr<LiveDatabase> db;
  std::string insertStatement = "insert into hits values (3, 'new', 1)";
  if (IsInternal()) {
    // The engine has no INSERT ... VALUES: the rows are written into its table directly.
    SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
    EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table hits (id int, page varchar(100), bytes int64)", __FILE__,
                                      __LINE__),
              nullptr);
    EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table news (id int, page varchar(100), bytes int64)", __FILE__,
                                      __LINE__),
              nullptr);
    LocalFileTable* hits = NewLocalFileTable(t.ts, nullptr, "hits", false, false, nullptr, false, 0);
    hits->SetIntCell(t.ts, 0, 0, 1);
    hits->SetStringCell(t.ts, 0, 1, "it's $x");
    hits->SetIntCell(t.ts, 0, 2, 5000000000);
    hits->SetIntCell(t.ts, 1, 0, 2);
    hits->SetStringCell(t.ts, 1, 1, nullptr);
    hits->SetIntCell(t.ts, 1, 2, kTableNullInt);
    release_table(t.ts, hits);
    LocalFileTable* news = NewLocalFileTable(t.ts, nullptr, "news", false, false, nullptr, false, 0);
    news->SetIntCell(t.ts, 0, 0, 3);
    news->SetStringCell(t.ts, 0, 1, "new");
    news->SetIntCell(t.ts, 0, 2, 1);
    release_table(t.ts, news);
    insertStatement = "insert into hits select id, page, bytes from news";
  } else {
    db = std::make_unique<LiveDatabase>(t, server, GetParam());
    db->Run("create table hits (id int, page varchar(100), bytes bigint)");
    db->Run("insert into hits values (1, 'it''s $x', 5000000000), (2, NULL, NULL)");
  }
  std::filesystem::path data = MakeDataDirectory(t, db ? db->database : "unused");

  ProgramResult select = Esq(data, {"-sq", "select id, page, bytes from hits order by id"});
  EXPECT_EQ(select.exitCode, 0) << select.output;
  EXPECT_EQ(select.output, "id, page, bytes\n1, it's $x, 5000000000\n2, NULL, NULL\n");

  ProgramResult insert = Esq(data, {"-sq", insertStatement});
  EXPECT_EQ(insert.exitCode, 0) << insert.output;
  EXPECT_EQ(insert.output, "");
  ProgramResult inserted = Esq(data, {"-sq", "select page from hits where id = 3"});
  EXPECT_EQ(inserted.output, "page\nnew\n");
  // A LIMIT counts the rows the condition selects.
  ProgramResult limited = Esq(data, {"-sq", "select id from hits where id > 1 limit 1, 5"});
  EXPECT_EQ(limited.output, "id\n3\n");

  std::string errors;
  ProgramResult failed = Esq(data, {"-sq", "select * from missing_table"}, &errors);
  EXPECT_EQ(failed.exitCode, 255);
  EXPECT_NE((failed.output + errors).find("missing_table"), std::string::npos) << failed.output << errors;
}

TEST_P(ExecuteSQLQueryTest, RefusesARunWithoutAStatement) {
  if (!IsInternal()) SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  std::filesystem::path data = MakeDataDirectory(t, "unused");
  std::string errors;
  ProgramResult result = Esq(data, {}, &errors);
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE((result.output + errors).find("You must specify a query with -sq"), std::string::npos)
      << result.output << errors;
}

// The SSQL branch (volatile.metaprofile): the engine over the profile's own tables, a
// header line describing the result columns, and cells separated by a comma alone.
class ExecuteSSQLQueryTest : public ExecuteSQLQueryTest {};

INSTANTIATE_TEST_SUITE_P(OwnEngine, ExecuteSSQLQueryTest, ::testing::Values("internal_sql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(ExecuteSSQLQueryTest, PrintsAHeaderLineAndCommaSeparatedCellsWithSetsInBraces) {
  SQLTestContext t;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table hits (id int, page varchar(100), bytes int64, tags set)",
                                    __FILE__, __LINE__),
            nullptr);
  LocalFileTable* hits = NewLocalFileTable(t.ts, nullptr, "hits", false, false, nullptr, false, 0);
  hits->SetIntCell(t.ts, 0, 0, 1);
  hits->SetStringCell(t.ts, 0, 1, "it's $x, \"quoted\"");
  hits->SetIntCell(t.ts, 0, 2, 5000000000);
  hits->AddSetItem(t.ts, 0, 3, 5);
  hits->AddSetItem(t.ts, 0, 3, 3);
  hits->SetIntCell(t.ts, 1, 0, 2);
  hits->SetStringCell(t.ts, 1, 1, "b");
  hits->SetIntCell(t.ts, 1, 2, kTableNullInt);
  hits->SetIntCell(t.ts, 1, 3, 0);
  release_table(t.ts, hits);
  std::filesystem::path data = MakeDataDirectory(t, "unused");

  const char* select = "select id, page, bytes, tags from hits order by id";
  ProgramResult ssql = Esq(data, {"-sq", select, "volatile.metaprofile", "false"});
  EXPECT_EQ(ssql.exitCode, 0) << ssql.output;
  std::vector<std::string> lines = Lines(ssql.output);
  ASSERT_EQ(lines.size(), 3u) << ssql.output;
  // The header: the result columns' configuration text on one line, its line ends
  // written as backslash and "n".
  EXPECT_EQ(lines[0].rfind("HEADER:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\r'), std::string::npos) << lines[0];
  for (const char* key : {"field_name", "table_field_type", "varchar", "set"})
    EXPECT_NE(lines[0].find(key), std::string::npos) << key << " in " << lines[0];
  EXPECT_EQ(lines[1], "1,it's $x, \"quoted\",5000000000,{3;5}");
  EXPECT_EQ(lines[2], "2,b,NULL,{}");

  // The same statement through the back end: ", " between the values; a NULL integer
  // reads NULL there too.
  ProgramResult plain = Esq(data, {"-sq", "select id, page, bytes from hits order by id"});
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_EQ(plain.output, "id, page, bytes\n1, it's $x, \"quoted\", 5000000000\n2, b, NULL\n");

  // SHOW TABLES names the tables (item texts, as asked); a statement without rows prints
  // only its header.
  ProgramResult tables = Esq(data, {"-sq", "show tables like 'h%'", "volatile.metaprofile", "",
                                    "command_line.resolve_sql_itemnums", "true"});
  lines = Lines(tables.output);
  ASSERT_EQ(lines.size(), 2u) << tables.output;
  EXPECT_EQ(lines[1], "hits");
  ProgramResult index = Esq(data, {"-sq", "create index by_id on hits (id)", "volatile.metaprofile", "1"});
  EXPECT_EQ(index.exitCode, 0) << index.output;
  EXPECT_EQ(Lines(index.output).size(), 1u) << index.output;
  EXPECT_TRUE(connection.IndexExists(t.ts, "by_id", "hits"));
}

}  // namespace
