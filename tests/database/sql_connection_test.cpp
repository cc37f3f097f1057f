// The SQL connection against the private MariaDB server, through the client library
// and through ODBC, and its internal_sql answers that need no SSQL engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/internal_sql_engine.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "sql_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "web/password.h"

namespace fs = std::filesystem;

namespace {

// Each test instance gets its own fixture, so the server settings are read anew for it. The
// parameter names the back end and is passed on to LiveDatabase or UseTestServer. The skip macro
// has to come first in each body, because everything after it talks to the server.
class LiveConnectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

// The lambda turns the back end's name into the test's suffix, so a failure reads like
// ".../odbc_mysql" instead of ".../0". GoogleTest needs these suffixes to be unique and to be made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BackEnds, LiveConnectionTest, ::testing::ValuesIn(LiveSQLBackEnds()),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(LiveConnectionTest, ExistenceQuestionsTakeNamesLiterally) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  db.Run("create table a_b (x int, y int)");
  db.Run("create index Idx_X on a_b (x)");
  EXPECT_TRUE(db->TableExists(t.ts, "a_b"));
  // "_" and "%" are no wildcards: "axb" and "a%" name no table here.
  EXPECT_FALSE(db->TableExists(t.ts, "axb"));
  // Taken as a LIKE pattern, "a%" would match a_b, so a true answer here would mean that the name
  // is being matched and not compared.
  EXPECT_FALSE(db->TableExists(t.ts, "a%"));
  // A quote in a name cannot end the literal.
  EXPECT_FALSE(db->TableExists(t.ts, "a_b' or '1'='1"));
  EXPECT_TRUE(db->IndexExists(t.ts, "Idx_X", "a_b"));
  EXPECT_FALSE(db->IndexExists(t.ts, "idx_x", "a_b"));  // index names compare exactly
  EXPECT_TRUE(db->DatabaseExists(t.ts, db.database.c_str()));
  // The first three characters of the real name plus "%" would match the database just found, if
  // the name were used as a pattern.
  EXPECT_FALSE(db->DatabaseExists(t.ts, (db.database.substr(0, 3) + "%").c_str()));
  db->DropIndexIfExists(t.ts, "Idx_X", "a_b");
  EXPECT_FALSE(db->IndexExists(t.ts, "Idx_X", "a_b"));
  db->DropIndexIfExists(t.ts, "Idx_X", "a_b");  // a missing index is no error
  db->DropTableIfExists(t.ts, "a_b");
  // The second drop finds no table and has to pass without raising, as the second index drop above
  // does.
  db->DropTableIfExists(t.ts, "a_b");
  EXPECT_FALSE(db->TableExists(t.ts, "a_b"));
}

TEST_P(LiveConnectionTest, ListsTablesAndCountsRowsOnceUntilCleared) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  db.Run("create table t2 (x int)");
  db.Run("create table t1 (x int)");
  db.Run("insert into t1 values (1), (2), (3)");
  // Comparing with a set makes the order of creation irrelevant; t2 was made first on purpose.
  EXPECT_EQ(db->ListTables(t.ts), (std::set<sstring>{"t1", "t2"}));
  EXPECT_EQ(db->GetNumRows(t.ts, "t1"), 3);
  db.Run("insert into t1 values (4)");
  // Counted once: the cache answers until a writer clears it.
  EXPECT_EQ(db->GetNumRows(t.ts, "t1"), 3);
  // The count lives in the configuration tree, under "table_num_rows." plus the table's name in
  // the database's info node. At this point the table holds 4 rows and the node still says 3,
  // which is why code that writes rows has to clear the entry.
  EXPECT_EQ(config_get_int(t.ts, GetDatabaseInfoHolder()->GetDatabaseInfoNode(t.ts), "table_num_rows.t1"), 3);
  db->ClearNumRowsCache(t.ts, "t1");
  EXPECT_EQ(db->GetNumRows(t.ts, "t1"), 4);
  // Clearing a table that has no cached count must do nothing, so writers can clear without asking
  // first whether anyone counted.
  db->ClearNumRowsCache(t.ts, "never_counted");
  // Dropping a table also removes its cached count. If the entry stayed, a new table of the same
  // name would be answered with the old table's number.
  db->DropTable(t.ts, "t1");
  EXPECT_EQ(GetDatabaseInfoHolder()->GetDatabaseInfoNode(t.ts)->GetSubnode(t.ts, "table_num_rows.t1", false, false), nullptr);
  EXPECT_EQ(db->GetNumRows(t.ts, "t2"), 0);
}

// The first UseDatabase on a connection decides the database; a later call with another name
// neither switches to it nor creates it. The check needs a bare connection, since a LiveDatabase
// already has its database selected.
TEST_P(LiveConnectionTest, SelectsTheFirstDatabaseOnlyAndQuotesItsName) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  t.UseTestServer(server, GetParam(), "unused");
  std::unique_ptr<SQLConnection> connection(NewProfileSQLConnection(t.ts));
  // A reserved word with a blank and a backquote: quoted, the backquote doubled.
  std::string name = UniqueSQLName("select `x");
  // No database of this unique name exists beforehand, yet the select below finds it current, so
  // passing true also has it created.
  connection->UseDatabase(t.ts, name.c_str(), true);
  connection->UseDatabase(t.ts, "some_other", true);
  std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(t.ts, "select database()", __FILE__, __LINE__));
  ASSERT_TRUE(result);
  SQLQueryResultRow* row = result->FetchRow(t.ts);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->GetColumnAsVarchar(0), name.c_str());
  EXPECT_EQ(result->FetchRow(t.ts), nullptr);
  // The result is released before the same connection is given its next statement.
  result.reset();
  EXPECT_FALSE(connection->DatabaseExists(t.ts, "some_other"));
  // The test made this database itself, so it drops it itself. The name contains a blank and a
  // backquote, so it has to go through QuoteSQLIdentifier here too. Deleting the returned pointer
  // is fine when it is null, which is what a statement without rows gives.
  delete connection->ExecuteQuery(t.ts, ("drop database " + std::string(QuoteSQLIdentifier(t.ts, name.c_str(), SQL_SERVER_TYPE_MYSQL).text)).c_str(), __FILE__, __LINE__);
}

TEST_P(LiveConnectionTest, ResultsOfSelectsAndNoneOfInserts) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  db.Run("create table t (a int, b varchar(10))");
  // A null result means that the statement has no result set at all. That differs from a select
  // that finds nothing, which gives a result object with columns and no rows, as checked below.
  EXPECT_EQ(db->ExecuteQuery(t.ts, "insert into t values (1, 'x')", __FILE__, __LINE__), nullptr);
  // No row has a = 99. The answer is null all the same, so it depends on the kind of statement and
  // not on the number of rows it touched.
  EXPECT_EQ(db->ExecuteQuery(t.ts, "delete from t where a = 99", __FILE__, __LINE__), nullptr);
  std::unique_ptr<SQLQueryResult> empty(db->ExecuteQuery(t.ts, "select a, b from t where a = 2", __FILE__, __LINE__));
  ASSERT_TRUE(empty);
  // Column count and names are available before any fetch, and even when there are no rows.
  EXPECT_EQ(empty->GetNumColumns(), 2u);
  EXPECT_STREQ(empty->GetColumName(t.ts, 1), "b");
  EXPECT_EQ(empty->FetchRow(t.ts), nullptr);
  EXPECT_EQ(empty->FetchRow(t.ts), nullptr);  // the end is final
  empty.reset();
  // A failed statement leaves the connection usable; the message names the statement.
  std::string failed = RaisedText(t.ts, [&] { db.Run("select nothing from nowhere"); });
  EXPECT_NE(failed.find("select nothing from nowhere"), std::string::npos) << failed;
  // The count is 1: the single inserted row, which the delete for a = 99 left alone.
  EXPECT_EQ(db.Rows("select count(*) from t"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_P(LiveConnectionTest, ConnectQueriesRunAndTheirRowsDisturbNothing) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  // Connect queries are read from the profile when the connection opens, so they must be set
  // before the LiveDatabase is made. This one returns two rows that nobody asked for; if they were
  // left unread, the client protocol would refuse the next statement on the connection.
  t.Set("database.options.server.connect_queries.a", "select 1 union select 2");
  t.Set("database.options.server.connect_queries.b", "set @quorlin_marker = 42");
  LiveDatabase db(t, server, GetParam());
  // A user variable belongs to one session, so reading 42 proves that the query ran on this very
  // connection, after the one that returned rows.
  EXPECT_EQ(db.Rows("select @quorlin_marker"), (std::vector<std::vector<std::string>>{{"42"}}));
}

// These are ordinary tables that the connection has been told to drop, not the server's own
// temporary tables. That is why a second connection can see them, and why "db" watches while
// "other" creates, registers and drops.
TEST_P(LiveConnectionTest, TemporaryTablesAreDroppedWhenTheConnectionEnds) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  std::unique_ptr<SQLConnection> other(NewProfileSQLConnection(t.ts));
  other->UseDatabase(t.ts, db.database.c_str(), false);
  delete other->ExecuteQuery(t.ts, "create table tmp_a (x int)", __FILE__, __LINE__);
  delete other->ExecuteQuery(t.ts, "create table tmp_b (x int)", __FILE__, __LINE__);
  // The two calls register a table in different ways, one by a plain string and one by an sstring.
  // Both names must end up among those dropped.
  other->RegisterTemporaryTable(t.ts, "tmp_a");
  other->AddTemporaryTable(t.ts, sstring("tmp_b"));
  {
    // The variable holds for this block. While it is set, DropTemporaryTables leaves the tables in
    // place but keeps their names, since the call after the block still finds and drops them.
    ScopedEnvironment keep;
    keep.Set("QUORLIN_DONT_DROP_TEMPORARY_TABLES", "1");
    other->DropTemporaryTables(t.ts);
    EXPECT_TRUE(db->TableExists(t.ts, "tmp_a"));
  }
  other->DropTemporaryTables(t.ts);
  EXPECT_FALSE(db->TableExists(t.ts, "tmp_a"));
  EXPECT_FALSE(db->TableExists(t.ts, "tmp_b"));
  other->DropTemporaryTables(t.ts);  // the tables are gone; dropping again is no error
  // tmp_a is made again without being registered again. It still disappears when the connection is
  // destroyed, so names stay registered after a drop.
  delete other->ExecuteQuery(t.ts, "create table tmp_a (x int)", __FILE__, __LINE__);
  other.reset();
  EXPECT_FALSE(db->TableExists(t.ts, "tmp_a"));
}

TEST_P(LiveConnectionTest, ItemTextsWithQuotesBackslashesAndDollarsRoundTrip) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  db.Run("create table items (itemnum int, item varchar(200))");
  // The awkward combinations matter most. The text a\'b must be sent as a\\\'b: if the quote alone
  // were escaped, giving a\\'b, the server would read an escaped backslash followed by the end of
  // the literal. The others cover a trailing backslash, a tab, text outside ASCII, "$" and the
  // LIKE wildcards.
  const std::vector<std::string> texts = {"it's", "say \"hi\"", "C:\\path\\", "$lang_messages.X {=1=}", "a\\'b",
                                          "tab\there", "Ünïcödé €", "%_"};
  // The index is stored as itemnum, and the select orders by it, so rows[i] can be compared with
  // texts[i].
  for (size_t i = 0; i < texts.size(); i++) {
    db.Run("insert into items values (" + std::to_string(i) + ", '" +
           EscapeSQLStringLiteral(texts[i].c_str(), db->GetServerType()).text + "')");
  }
  std::vector<std::vector<std::string>> rows = db.Rows("select item from items order by itemnum");
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(rows[i][0], texts[i]);
  // The same texts found again by equality.
  for (const std::string& text : texts) {
    // The count must be exactly 1: the escaped text finds its own row and, even for "%_", no
    // other.
    EXPECT_EQ(db.Rows("select count(*) from items where item = '" +
                      std::string(EscapeSQLStringLiteral(text.c_str(), db->GetServerType()).text) + "'"),
              (std::vector<std::vector<std::string>>{{"1"}}))
        << text;
  }
}

TEST_P(LiveConnectionTest, ConnectFailuresNeverShowThePassword) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  t.UseTestServer(server, GetParam(), "unused");
  const std::string secret = "Wr0ng-secret-Pw";
  // Plain and stored (scrambled) forms alike.
  for (const std::string& password : {secret, std::string(encode_stored_password(t.ts, secret.c_str()).text)}) {
    t.Set("database.options.server.password", password);
    // The delete matters just when a connection unexpectedly succeeds. RaisedText then returns
    // "<nothing raised>", and the search for the user name below fails the test.
    std::string message = RaisedText(t.ts, [&] { delete NewProfileSQLConnection(t.ts); });
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    // In the second pass "password" is the stored form, so neither that nor the plain text it
    // stands for may appear. In the first pass both checks look for the same string.
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_NE(message.find("quorlin_test"), std::string::npos) << message;
    if (std::string(GetParam()) == "odbc_mysql") {
      // rfind with position 0 tests whether the message starts with this text. What follows is the
      // driver's own diagnostics, whose wording is left open.
      EXPECT_EQ(message.rfind("Unable to connect to ODBC database with DSN='quorlin_test'; username='quorlin_test'; diagnostics=ODBC error: ", 0), 0u)
          << message;
    } else {
      // The two blanks after "at" are right: the host name is empty in this setup, so nothing
      // stands between them.
      EXPECT_EQ(message, "Failed to connect to MySQL database at  with username 'quorlin_test'");
    }
  }
}

TEST(LiveMySQLConnectionTest, StoredPasswordsAndHostPortsConnect) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  t.UseTestServer(server, "mysql", "unused");
  // The profile now holds the stored form, so connecting succeeds just when the connection decodes
  // it before logging in.
  t.Set("database.options.server.password", encode_stored_password(t.ts, server.at("password").c_str()).text);
  // TCP on loopback, the port after the host name; no socket.
  t.profile->GetSubnode(t.ts, "database.options.server")->DeleteNode(
      t.ts, t.profile->GetSubnode(t.ts, "database.options.server.socket"));
  t.Set("database.options.server.hostname", "127.0.0.1:" + server.at("port"));
  std::unique_ptr<SQLConnection> connection(NewProfileSQLConnection(t.ts));
  // A TCP client shows as host:port in the process list, a socket client as "localhost".
  std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(
      t.ts, "select host from information_schema.processlist where id = connection_id()", __FILE__, __LINE__));
  ASSERT_TRUE(result);
  SQLQueryResultRow* row = result->FetchRow(t.ts);
  ASSERT_NE(row, nullptr);
  EXPECT_NE(std::string(row->GetColumnAsString(0)).find(':'), std::string::npos) << row->GetColumnAsString(0);
}

TEST(LiveMySQLConnectionTest, LoadDataLocalServesOnlyTheAllowedFile) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, "mysql");
  db.Run("create table loaded (a int, b varchar(20))");
  std::string allowed = t.dir.str() + "/load.tsv";
  std::string other = t.dir.str() + "/other.tsv";
  WriteFileText(allowed, "1\tone\n2\ttwo\n");
  WriteFileText(other, "3\tthree\n");
  // The path becomes part of an SQL literal, so it is escaped like any other text.
  auto load = [&](const std::string& path) {
    db.Run("load data local infile '" + std::string(EscapeSQLStringLiteral(path.c_str(), SQL_SERVER_TYPE_MYSQL).text) +
           "' into table loaded");
  };
  std::string refused = RaisedText(t.ts, [&] { load(allowed); });
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  // Before this call even the file's own owner-made statement was refused; afterwards this one
  // path may be read, and the load of the other file below still has to raise.
  db->AllowLocalInfile(sstring(allowed.c_str()));
  load(allowed);
  EXPECT_NE(RaisedText(t.ts, [&] { load(other); }), "<nothing raised>");
  // Two rows and no more: neither the refused first attempt nor the attempt on the other file left
  // anything in the table.
  EXPECT_EQ(db.Rows("select a, b from loaded order by a"),
            (std::vector<std::vector<std::string>>{{"1", "one"}, {"2", "two"}}));
}

// ---- Names ----

TEST(QuoteSQLIdentifierTest, QuotesWhatCannotStandBare) {
  SQLTestContext t;
  struct Case {
    const char* name;
    SQLServerType type;
    const char* expected;
  };
  // date_time, whatever its case, and _hits are replaced by other names before quoting is
  // considered. Reserved words are recognised in either case but keep their spelling. The MySQL
  // types quote with backquotes, the others with double quotes, and a quote character inside the
  // name is doubled: a`b becomes `a``b`. An empty name is quoted too. The last two cases mark the
  // length limit: 30 characters pass on Oracle, and 31 pass on MySQL.
  const std::vector<Case> cases = {
      {"date_time", SQL_SERVER_TYPE_MYSQL, "bottomleveldate"},
      {"Date_Time", SQL_SERVER_TYPE_ODBC_ORACLE, "bottomleveldate"},
      {"_hits", SQL_SERVER_TYPE_MYSQL, "Shits"},
      {"page_views", SQL_SERVER_TYPE_ODBC_MSSQL, "page_views"},
      {"select", SQL_SERVER_TYPE_MYSQL, "`select`"},
      {"Order", SQL_SERVER_TYPE_ODBC_MYSQL, "`Order`"},
      {"order", SQL_SERVER_TYPE_ODBC_MSSQL, "\"order\""},
      {"group", SQL_SERVER_TYPE_INTERNAL_SQL, "\"group\""},
      {"my field", SQL_SERVER_TYPE_MYSQL, "`my field`"},
      {"a`b", SQL_SERVER_TYPE_MYSQL, "`a``b`"},
      {"a\"b", SQL_SERVER_TYPE_ODBC_ORACLE, "\"a\"\"b\""},
      {"x-y", SQL_SERVER_TYPE_ODBC_MSSQL, "\"x-y\""},
      {"", SQL_SERVER_TYPE_MYSQL, "``"},
      {"abcdefghijabcdefghijabcdefghij", SQL_SERVER_TYPE_ODBC_ORACLE, "abcdefghijabcdefghijabcdefghij"},
      {"abcdefghijabcdefghijabcdefghijk", SQL_SERVER_TYPE_MYSQL, "abcdefghijabcdefghijabcdefghijk"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(QuoteSQLIdentifier(t.ts, c.name, c.type).text, c.expected) << c.name << " on " << c.type;
  // Oracle: 31 characters become 25 and four digits of the digest; a reserved word of any
  // length is quoted, never shortened.
  sstring shortened = QuoteSQLIdentifier(t.ts, "abcdefghijabcdefghijabcdefghijk", SQL_SERVER_TYPE_ODBC_ORACLE);
  // 25 kept characters plus 4 digits make 29, which fits the 30 that Oracle takes. The digits come
  // from a digest of the name, so the test checks the length and the kept part and leaves the
  // digits open.
  EXPECT_EQ(shortened.length, 29);
  EXPECT_EQ(std::string(shortened.text).substr(0, 25), "abcdefghijabcdefghijabcde");
  // This name has 37 characters, but its blanks force quotes, and a quoted name keeps its full
  // length.
  EXPECT_STREQ(QuoteSQLIdentifier(t.ts, "a very long name with blanks, past 30", SQL_SERVER_TYPE_ODBC_ORACLE).text,
               "\"a very long name with blanks, past 30\"");
}

// The reserved words as the general configuration reader gives them: the node's names.
std::vector<std::string> KeywordsOfTheNodeTree(ThreadStruct* ts) {
  // Getting the node does not load it, as the "loaded" check further down relies on. Walking its
  // children is what brings in the general reader.
  ConfigNode* keywords = ts->gs->root->GetSubnode(ts, "sql_keywords");
  std::vector<std::string> names;
  for (int64_t i = 0; i < keywords->NumNodes(ts); i++) names.push_back(keywords->GetSubnodeByNumber(ts, i)->GetName());
  return names;
}

std::vector<std::string> WordsOf(const std::string& joined) {
  std::vector<std::string> words;
  // The joined text has a newline before the first word and after each word. For "\nA\nB_2\n" the
  // loop takes A at 1, then B_2 at 3, and stops at 7, the size. An empty text or a lone newline
  // gives no words. The closing newline is required: without it find returns npos, npos + 1 wraps
  // to 0, and the loop would not end.
  for (size_t at = 1; at < joined.size(); at = joined.find('\n', at) + 1)
    words.push_back(joined.substr(at, joined.find('\n', at) - at));
  return words;
}

TEST(QuoteSQLIdentifierTest, PlainKeywordFilesAreReadAsTheConfigurationReaderReadsThem) {
  // The shipped file is plain: its words are the nodes the general reader makes, and
  // each is quoted whichever way it was read.
  std::vector<std::string> general;
  {
    // This context is for the general reader; the one after the block starts fresh, so that its
    // lookups can take the plain path.
    SQLTestContext t;
    general = KeywordsOfTheNodeTree(t.ts);  // loaded first: names are looked up in the tree
    for (const std::string& word : general)
      EXPECT_EQ(QuoteSQLIdentifier(t.ts, word.c_str(), SQL_SERVER_TYPE_MYSQL).text, "`" + word + "`");
  }
  // Guards the loops over the words: with an empty list they would pass without checking anything.
  ASSERT_GT(general.size(), 300u);
  SQLTestContext t;
  std::string joined;
  ASSERT_TRUE(ReadPlainSQLKeywords(ReadFileText(fs::path(t.dataDirectory) / "sql_keywords.cfg"), joined));
  EXPECT_EQ(WordsOf(joined), general);
  for (const std::string& word : general) {
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The lower-case form is still recognised as reserved, and it is quoted as written, not in the
    // file's capitals.
    EXPECT_EQ(QuoteSQLIdentifier(t.ts, lower.c_str(), SQL_SERVER_TYPE_INTERNAL_SQL).text, "\"" + lower + "\"");
  }
  // All the lookups above were answered without loading the node, which shows that they used the
  // plain reader's words.
  EXPECT_FALSE(t.ts->gs->root->GetSubnode(t.ts, "sql_keywords")->loaded) << "read by the general reader";
  // Parts, prefixes and extensions of words are no words.
  for (const char* name : {"SELEC", "ELECT", "SELECTS", "S", "X", "HITS", "ORDER_"})
    EXPECT_STREQ(QuoteSQLIdentifier(t.ts, name, SQL_SERVER_TYPE_MYSQL).text, name);

  // Texts in the plain form, and the words they give; any other form is refused.
  struct Case {
    const char* text;
    bool plain;
    std::vector<std::string> words;
  };
  // Accepted are whole-line comments, blank lines, CRLF endings, any indentation by blanks,
  // trailing blanks and an empty block. Refused are a value that is not empty, a lower-case word,
  // missing blanks around "=", a tab, a comment after a word, a nested node, a missing closing
  // brace, another node name, and any further entry after the block. A text with no block at all
  // is refused as well.
  const std::vector<Case> cases = {
      {"sql_keywords = {\n  A = \"\"\n  B_2 = \"\"\n}\n", true, {"A", "B_2"}},
      {"# c\n\nsql_keywords = {\r\n  # inside\r\n\r\n   SELECT = \"\"  \r\n}\r\n# after\n", true, {"SELECT"}},
      {"sql_keywords = {\n}", true, {}},
      {"sql_keywords = {\n  A = \"x\"\n}\n", false, {}},
      {"sql_keywords = {\n  a = \"\"\n}\n", false, {}},
      {"sql_keywords = {\n  A=\"\"\n}\n", false, {}},
      {"sql_keywords = {\n\tA = \"\"\n}\n", false, {}},
      {"sql_keywords = {\n  A = \"\" # note\n}\n", false, {}},
      {"sql_keywords = {\n  A = {\n  }\n}\n", false, {}},
      {"sql_keywords = {\n  A = \"\"\n", false, {}},
      {"words = {\n  A = \"\"\n}\n", false, {}},
      {"sql_keywords = {\n  A = \"\"\n}\nB = \"\"\n", false, {}},
      {"sql_keywords = {\n  A = \"\"\n}\nsql_keywords = {\n}\n", false, {}},
      {"A = \"\"\n", false, {}},
      {"", false, {}},
  };
  // "joined" is used again for each case and still holds the previous words, so a successful read
  // has to replace its content, not add to it. What a refused text leaves in it is not checked.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPlainSQLKeywords(c.text, joined), c.plain) << c.text;
    if (c.plain) {
      EXPECT_EQ(WordsOf(joined), c.words) << c.text;
    }
  }
}

TEST(QuoteSQLIdentifierTest, KeywordFilesOfAnotherFormOrWithAnOverlayAreReadByTheConfigurationReader) {
  struct Case {
    const char* file;
    const char* overlay;  // null for none
    std::vector<const char*> quoted, bare;
  };
  // "select" stays bare in all three cases, which shows that no built-in word list stands behind
  // the file.
  const std::vector<Case> cases = {
      // Plain: only its own words.
      {"sql_keywords = {\n  ALPHA = \"\"\n}\n", nullptr, {"alpha", "Alpha"}, {"select", "beta"}},
      // Not plain: the general reader's nodes, values and all.
      {"sql_keywords = {\n  ALPHA = \"1\"\n  BETA = \"\" # a note\n}\n", nullptr, {"alpha", "beta"}, {"select"}},
      // Plain, with an overlay that adds a word.
      {"sql_keywords = {\n  ALPHA = \"\"\n}\n", "sql_keywords = {\n  GAMMA = \"\"\n}\n", {"alpha", "gamma"}, {"select"}},
  };
  for (const Case& c : cases) {
    SQLTestContext t;
    // The keyword file and its overlay must be in place before the first name is quoted below.
    WriteFileText(fs::path(t.dataDirectory) / "sql_keywords.cfg", c.file);
    if (c.overlay != nullptr) WriteFileText(fs::path(t.dataDirectory) / "sql_keywords.cfga", c.overlay);
    for (const char* name : c.quoted)
      EXPECT_EQ(QuoteSQLIdentifier(t.ts, name, SQL_SERVER_TYPE_MYSQL).text, "`" + std::string(name) + "`") << c.file;
    for (const char* name : c.bare) EXPECT_STREQ(QuoteSQLIdentifier(t.ts, name, SQL_SERVER_TYPE_MYSQL).text, name) << c.file;
  }
}

TEST(QuoteSQLIdentifierTest, LiteralsAreEscapedPerDialect) {
  // MySQL puts a backslash before both kinds of quote and before the backslash itself: a'b"c\d$
  // becomes a\'b\"c\\d$. The other dialects double the single quote and leave the rest alone,
  // giving a''b"c\d$. "$" is untouched in each.
  EXPECT_STREQ(EscapeSQLStringLiteral("a'b\"c\\d$", SQL_SERVER_TYPE_MYSQL).text, "a\\'b\\\"c\\\\d$");
  EXPECT_STREQ(EscapeSQLStringLiteral("a'b\"c\\d$", SQL_SERVER_TYPE_ODBC_MYSQL).text, "a\\'b\\\"c\\\\d$");
  EXPECT_STREQ(EscapeSQLStringLiteral("a'b\"c\\d$", SQL_SERVER_TYPE_ODBC_MSSQL).text, "a''b\"c\\d$");
  EXPECT_STREQ(EscapeSQLStringLiteral("a'b\"c\\d$", SQL_SERVER_TYPE_ODBC_ORACLE).text, "a''b\"c\\d$");
  EXPECT_STREQ(EscapeSQLStringLiteral("a'b", SQL_SERVER_TYPE_INTERNAL_SQL).text, "a''b");
}

TEST(SQLServerTypeTest, NamesAreComparedExactly) {
  SQLTestContext t;
  t.Set("database.options.server.type", "odbc_oracle");
  EXPECT_EQ(get_database_server_type(t.ts), SQL_SERVER_TYPE_ODBC_ORACLE);
  t.Set("database.options.server.type", "MySQL");
  EXPECT_EQ(RaisedText(t.ts, [&] { get_database_server_type(t.ts); }), "Unknown database type: MySQL");
  // The profile lookup and the constructor refuse with different messages: "Unknown" for a
  // configured type that is not in the list, "Unsupported" for a type handed directly to a
  // connection.
  EXPECT_EQ(RaisedText(t.ts, [&] { SQLConnection(t.ts, "postgres", "", "", nullptr, "", "", 0); }),
            "Unsupported database type: postgres");
}

TEST_P(LiveConnectionTest, TheLargestLoadOrderIsTheColumnsMaximum) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam());
  db.Run("create table loaded_rows (loadorder bigint, page integer)");
  int64_t largest = -1;
  // max() over an empty table is a single NULL, which must come back as false and not as a number.
  EXPECT_FALSE(db->GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  db.Run("insert into loaded_rows values (NULL, 1)");
  // max() skips NULLs, so a table that holds nothing else gives NULL as well.
  EXPECT_FALSE(db->GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  // The largest value does not fit in 32 bits, and it stands in the middle row, so neither a
  // narrow integer nor a look at the last row would give the right answer.
  db.Run("insert into loaded_rows values (3, 1), (5000000000, 2), (7, 3)");
  EXPECT_TRUE(db->GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  EXPECT_EQ(largest, 5000000000);
  // The connection is free for the next statement.
  EXPECT_EQ(db.Rows("select count(*) from loaded_rows"), (std::vector<std::vector<std::string>>{{"4"}}));
  EXPECT_NE(RaisedText(t.ts, [&] { db->GetLargestAppendedInteger(t.ts, "loaded_rows", "nothing", largest); }),
            "<nothing raised>");
}

// ---- internal_sql: the answers that come from the table folders ----

TEST(InternalSQLConnectionTest, TablesAndIndexesAreFolders) {
  SQLTestContext t;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  // The Tables folder has not been made yet, and listing it must give an empty set, not an error.
  EXPECT_EQ(connection.ListTables(t.ts), std::set<sstring>());
  std::filesystem::path tables = t.dir.path / "db" / "main" / "Tables";
  std::filesystem::create_directories(tables / "main_table" / "indices" / "mt_page");
  WriteFileText(tables / "main_table" / "data.tbl", "");
  std::filesystem::create_directories(tables / ".hidden");
  // A folder without a data file is listed but does not count as an existing table, so ListTables
  // and TableExists can disagree. Folders whose names begin with a dot are not listed.
  std::filesystem::create_directories(tables / "xref0");
  EXPECT_EQ(connection.ListTables(t.ts), (std::set<sstring>{"main_table", "xref0"}));
  EXPECT_TRUE(connection.TableExists(t.ts, "main_table"));
  EXPECT_FALSE(connection.TableExists(t.ts, "xref0"));  // no data file
  EXPECT_TRUE(connection.IndexExists(t.ts, "mt_page", "main_table"));
  EXPECT_FALSE(connection.IndexExists(t.ts, "mt_host", "main_table"));
  // There are no separate databases here: a name made nowhere is said to exist, and selecting one,
  // even a reserved word, raises nothing.
  EXPECT_TRUE(connection.DatabaseExists(t.ts, "anything"));
  connection.UseDatabase(t.ts, "select", true);
  connection.DropTableIfExists(t.ts, "main_table");
  connection.DropTableIfExists(t.ts, "never_made");
  EXPECT_FALSE(connection.TableExists(t.ts, "main_table"));
  EXPECT_STREQ(connection.GetIntegerTypeName(16), "int16");
  // 24 bits has no type of its own here and falls back to plain "int".
  EXPECT_STREQ(connection.GetIntegerTypeName(24), "int");
  // Statements run in the SSQL engine.
  EXPECT_EQ(RaisedText(t.ts, [&] { connection.ExecuteQuery(t.ts, "select * from x", __FILE__, __LINE__); }),
            "The SSQL query names the table 'x', which does not exist");
}

// Here the answer is the load order in the last row, not a maximum over the column. It is right as
// long as rows are appended in ascending load order.
TEST(InternalSQLConnectionTest, TheLargestLoadOrderIsTheLastRowsCell) {
  SQLTestContext t;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  delete connection.ExecuteQuery(t.ts, "create table loaded_rows (loadorder int64, page int)", __FILE__, __LINE__);
  int64_t largest = -1;
  EXPECT_FALSE(connection.GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  // Cells are addressed by row and column, and setting a cell in the row after the last one
  // appends that row. The table is released before the connection is asked again.
  LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "loaded_rows", false, false, nullptr, false, 0);
  table->SetIntCell(t.ts, 0, 0, 3);
  table->SetIntCell(t.ts, 0, 1, 1);
  table->SetIntCell(t.ts, 1, 0, 5000000000);
  table->SetIntCell(t.ts, 1, 1, 2);
  release_table(t.ts, table);
  EXPECT_TRUE(connection.GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  EXPECT_EQ(largest, 5000000000);
  // A last row without a load order lies past every number.
  table = NewLocalFileTable(t.ts, nullptr, "loaded_rows", false, false, nullptr, false, 0);
  table->SetIntCell(t.ts, 2, 0, kTableNullInt);
  table->SetIntCell(t.ts, 2, 1, 3);
  release_table(t.ts, table);
  EXPECT_TRUE(connection.GetLargestAppendedInteger(t.ts, "loaded_rows", "loadorder", largest));
  // The call returns true with the null marker. A server asked for max() would skip the NULL and
  // answer 5000000000, so callers must expect this difference.
  EXPECT_EQ(largest, kSQLNullInteger);
  // A column the table lacks, and a table that is not there, are the engine's errors.
  EXPECT_NE(RaisedText(t.ts, [&] { connection.GetLargestAppendedInteger(t.ts, "loaded_rows", "nothing", largest); }),
            "<nothing raised>");
  // A missing table raises, while an empty one returns false, so the two cases stay distinct.
  EXPECT_NE(RaisedText(t.ts, [&] { connection.GetLargestAppendedInteger(t.ts, "never_made", "loadorder", largest); }),
            "<nothing raised>");
}

// A local table's count is read from the table itself: the same as its count(*) whatever
// the table went through, and a table that is not there is the engine's error.
TEST(InternalSQLConnectionTest, RowCountsAreTheTablesCounts) {
  SQLTestContext t;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  // Counts a table both ways and requires the same number from each. A missing row gives -1, which
  // no table count can equal.
  auto counted = [&](const char* table) {
    std::unique_ptr<SQLQueryResult> result(
        connection.ExecuteQuery(t.ts, (std::string("select count(*) from ") + table).c_str(), __FILE__, __LINE__));
    SQLQueryResultRow* row = result->FetchRow(t.ts);
    int64_t count = row != nullptr ? row->GetColumnAsInt64(0) : -1;
    // Reads the select to its end before the table is counted the other way.
    while (result->FetchRow(t.ts) != nullptr) {
    }
    // Cleared before, so that GetNumRows really looks at the table, and again after, so that this
    // count does not answer for later changes.
    connection.ClearNumRowsCache(t.ts, table);
    int64_t fast = connection.GetNumRows(t.ts, table);
    connection.ClearNumRowsCache(t.ts, table);
    EXPECT_EQ(fast, count) << table;
    return fast;
  };
  delete connection.ExecuteQuery(t.ts, "create table counted_rows (v int, w int64)", __FILE__, __LINE__);
  EXPECT_EQ(counted("counted_rows"), 0);
  LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "counted_rows", false, false, nullptr, false, 0);
  // The v column gets 1, 3, 5 and 7, so the delete of v > 4 below removes two rows and leaves two.
  for (int64_t r = 0; r < 4; r++) {
    table->SetIntCell(t.ts, r, 0, 2 * r + 1);
    table->SetIntCell(t.ts, r, 1, 2 * r + 2);
  }
  release_table(t.ts, table);
  EXPECT_EQ(counted("counted_rows"), 4);
  delete connection.ExecuteQuery(t.ts, "delete from counted_rows where v > 4", __FILE__, __LINE__);
  EXPECT_EQ(counted("counted_rows"), 2);
  EXPECT_NE(RaisedText(t.ts, [&] { connection.GetNumRows(t.ts, "never_made"); }), "<nothing raised>");
}

// A table made from its declared columns is the table the connection's CREATE TABLE
// statement makes: every file of its folder byte for byte, for every column kind a
// hierarchy table takes, an older table of the name dropped first. What the statement's
// parse would change, and a recording connection, are left to the statement.
TEST(InternalSQLConnectionTest, DeclaredTablesAreTheTablesTheirStatementsMake) {
  SQLTestContext t;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  std::filesystem::path tables = t.dir.path / "db" / "main" / "Tables";
  // Maps each file's path inside the table's folder to its content, so one comparison finds
  // missing, extra and changed files.
  auto files = [&](const std::string& name) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tables / name))
      if (entry.is_regular_file())
        found[std::filesystem::relative(entry.path(), tables / name).string()] = ReadFileText(entry.path());
    return found;
  };
  // Leaves a table of another shape with one row under the name, so both ways of creating must get
  // rid of old columns and old data. The cached count of 1 is cleared, or the later check for 0
  // rows would be answered from the cache.
  auto older = [&](const std::string& name) {
    delete connection.ExecuteQuery(t.ts, ("create table " + name + " (old int)").c_str(), __FILE__, __LINE__);
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, name.c_str(), false, false, nullptr, false, 0);
    table->SetIntCell(t.ts, 0, 0, 7);
    release_table(t.ts, table);
    EXPECT_EQ(connection.GetNumRows(t.ts, name.c_str()), 1);
    connection.ClearNumRowsCache(t.ts, name.c_str());
  };
  for (const char* type : {"int", "int8", "int16", "int32", "int64"}) {
    for (const char* second : {"subitem", "bottomlevelitem"}) {
      const std::string name = std::string(second[0] == 's' ? "subitems_" : "bottomlevelitems_") + type;
      SCOPED_TRACE(name);
      older(name);
      delete connection.ExecuteQuery(
          t.ts, ("create table " + name + " (superitem " + type + ", " + second + " " + type + ")").c_str(),
          __FILE__, __LINE__);
      // Read now, because the next call of "older" replaces this folder.
      const std::map<std::string, std::string> expected = files(name);
      // The header and the (empty) data file; an info file only where the statement
      // leaves one, which the comparison below covers as well.
      EXPECT_EQ(expected.count("header.cfg"), 1u);
      EXPECT_EQ(expected.count("data.tbl"), 1u);
      older(name);
      ASSERT_TRUE(connection.CreateDeclaredTable(t.ts, name.c_str(), {{"superitem", type}, {second, type}}));
      EXPECT_EQ(files(name), expected);
      EXPECT_EQ(connection.GetNumRows(t.ts, name.c_str()), 0);
      connection.ClearNumRowsCache(t.ts, name.c_str());
    }
  }
  // Left to the statement: nothing done, the older table kept.
  older("kept");
  // A capital letter in a column name, or in a type on the next line, is enough to be declined.
  // False tells the caller to run the CREATE TABLE statement instead.
  EXPECT_FALSE(connection.CreateDeclaredTable(t.ts, "kept", {{"Superitem", "int"}}));
  EXPECT_FALSE(connection.CreateDeclaredTable(t.ts, "kept", {{"superitem", "INT"}}));
  EXPECT_EQ(connection.GetNumRows(t.ts, "kept"), 1);
  std::vector<std::string> statements;
  std::unique_ptr<SQLConnection> recording(
      SQLConnection::NewRecordingConnection(t.ts, SQL_SERVER_TYPE_INTERNAL_SQL, &statements));
  // Drops whatever opening the connection recorded, so the check below sees just what
  // CreateDeclaredTable adds, which must be nothing.
  statements.clear();
  EXPECT_FALSE(recording->CreateDeclaredTable(t.ts, "made", {{"superitem", "int"}}));
  EXPECT_TRUE(statements.empty());
  EXPECT_FALSE(std::filesystem::exists(tables / "made"));
}

TEST(RecordedSQLConnectionTest, ServersAreAskedForTheLargestLoadOrder) {
  SQLTestContext t;
  for (SQLServerType type : {SQL_SERVER_TYPE_ODBC_MSSQL, SQL_SERVER_TYPE_ODBC_ORACLE, SQL_SERVER_TYPE_MYSQL}) {
    std::vector<std::string> statements;
    std::unique_ptr<SQLConnection> connection(SQLConnection::NewRecordingConnection(t.ts, type, &statements));
    statements.clear();
    int64_t largest = -1;
    // A recording connection notes the statement and has no rows to give back, so the answer is
    // false. The check that counts is the recorded text, which must be the same for all three
    // server types.
    EXPECT_FALSE(connection->GetLargestAppendedInteger(t.ts, "main_table", "loadorder", largest));
    EXPECT_EQ(statements, std::vector<std::string>{"select max(loadorder) from main_table"}) << SQLServerTypeName(type);
  }
}

}  // namespace
