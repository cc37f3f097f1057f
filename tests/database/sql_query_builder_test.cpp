// The query builder and the connection's statement texts: live on the MariaDB server
// (client library and ODBC), and as recorded statements against golden files for the
// dialects that cannot run here (SQL Server, Oracle) and the internal engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/fstring.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "sql_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs one sequence of connection and builder operations on a recording connection and
// returns what it sent, one statement a line (raised errors shown as "! " lines).
std::string RecordedDialect(SQLTestContext& t, SQLServerType type) {
  std::vector<std::string> sent;
  t.Set("database.options.server.database_name", "web logs");
  t.Set("database.options.server.username", "quorlin");
  t.Set("database.options.server.connect_queries.0", "set names 'utf8'");
  auto raised = [&](const std::function<void()>& f) {
    std::string text = RaisedText(t.ts, f, "");
    if (!text.empty()) sent.push_back("! " + text);
  };
  {
    std::unique_ptr<SQLConnection> connection(SQLConnection::NewRecordingConnection(t.ts, type, &sent));
    SQLConnection* c = connection.get();
    sent.push_back("-- UseDatabase, twice");
    c->UseDatabase(t.ts, nullptr, true);
    c->UseDatabase(t.ts, "other", true);
    sent.push_back("-- existence, with a quote in the names");
    raised([&] { c->TableExists(t.ts, "main_table"); });
    raised([&] { c->IndexExists(t.ts, "i'0x", "main'table"); });
    raised([&] { c->DatabaseExists(t.ts, "web'logs"); });
    sent.push_back("-- drops");
    c->DropIndex(t.ts, "i0x", "main_table");
    c->DropIndexIfExists(t.ts, "i0x", "main_table");
    c->DropTable(t.ts, "t1");
    c->DropTableIfExists(t.ts, "t2");
    sent.push_back("-- list and count");
    c->ListTables(t.ts);
    c->GetNumRows(t.ts, "main_table");
    sent.push_back("-- builder: temporary table with columns and a select");
    QueryBuilder b(t.ts, type);
    b.SetCreateTable(t.ts, "tmp_1", true);
    b.AddColumn(t.ts, "a", "int8");
    b.AddColumn(t.ts, "b", "int16");
    b.AddColumn(t.ts, "c", "int32");
    b.AddColumn(t.ts, "d", "int64");
    b.AddColumn(t.ts, "e", "int");
    b.AddColumn(t.ts, "f", "datetime");
    b.AddColumn(t.ts, "g", "varchar(255)");
    b.AddDateTimeColumn(t.ts, "h");
    b.AddSelect(t.ts, "x.a");
    b.AddSelectColumn(t.ts, sstring("count(*)"));
    b.AddFrom(t.ts, "main_table", "x");
    b.AddLeftJoin(t.ts, "pageitemnum p on p.itemnum = x.page");
    b.AddInnerJoin(t.ts, "hostitemnum h on h.itemnum = x.host");
    b.AddWhere(t.ts, "x.a > 1");
    b.AddWhereClause(t.ts, sstring("x.b < 2"));
    b.AddGroupBy(t.ts, "x.a");
    b.AddOrderBy(t.ts, "x.a desc");
    delete b.Execute(t.ts, c);
    sent.push_back("-- builder: create without columns; a left join on an empty from list");
    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "plain", false);
    delete b.Execute(t.ts, c);
    b.Reset(t.ts);
    b.SetInsertIntoTable(t.ts, "target");
    b.AddSelect(t.ts, "*");
    b.AddLeftJoin(t.ts, "source s on s.k = 1");
    delete b.Execute(t.ts, c);
    sent.push_back("-- builder: an index on a temporary table");
    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "tmp_2", true);
    b.AddColumn(t.ts, "k", "int64");
    b.AddIndexColumn(t.ts, "k", "tmp_2_");
    b.AddIndexColumn(t.ts, "k2", "k_and_a_rather_long_piece");
    delete b.Execute(t.ts, c);
    sent.push_back("-- builder: an index on another table");
    b.Reset(t.ts);
    b.SetIndexTable(t.ts, "main_table");
    b.AddIndexColumn(t.ts, "page", "mt_page");
    delete b.Execute(t.ts, c);
    sent.push_back("-- builder: auto-increment");
    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "numbered", false);
    b.AddAutoIncrementColumn(t.ts, "id");
    b.AddColumn(t.ts, "v", "int");
    raised([&] { delete b.Execute(t.ts, c); });
    sent.push_back("-- commit, and the end of the connection with a temporary table");
    c->Commit(t.ts);
    c->RegisterTemporaryTable(t.ts, "tmp_1");
    sent.push_back("-- integer types: " + std::string(c->GetIntegerTypeName(8)) + " " + c->GetIntegerTypeName(32) + " " +
                   c->GetIntegerTypeName(64));
  }
  std::string text;
  for (const std::string& line : sent) text += line + "\n";
  return text;
}

class DialectGoldenTest : public ::testing::TestWithParam<SQLServerType> {};

INSTANTIATE_TEST_SUITE_P(Dialects, DialectGoldenTest,
                         ::testing::Values(SQL_SERVER_TYPE_ODBC_MSSQL, SQL_SERVER_TYPE_ODBC_ORACLE, SQL_SERVER_TYPE_MYSQL,
                                           SQL_SERVER_TYPE_INTERNAL_SQL),
                         [](const ::testing::TestParamInfo<SQLServerType>& info) {
                           return std::string(SQLServerTypeName(info.param));
                         });

TEST_P(DialectGoldenTest, StatementsMatchTheGoldenFile) {
  SQLTestContext t;
  std::string recorded = RecordedDialect(t, GetParam());
  fs::path golden = fs::path(QUORLIN_SOURCE_DIR) / "tests" / "database" / "golden" /
                    (std::string(SQLServerTypeName(GetParam())) + ".sql");
  // QUORLIN_WRITE_GOLDEN=1 writes the files anew (to be read over before committing).
  if (getenv("QUORLIN_WRITE_GOLDEN") != nullptr) WriteFileText(golden, recorded);
  EXPECT_EQ(recorded, ReadFileText(golden)) << golden;
}

TEST(QueryBuilderTest, OracleIndexNamesAreShortenedAtThirtyOneCharacters) {
  SQLTestContext t;
  std::vector<std::string> sent;
  std::unique_ptr<SQLConnection> c(SQLConnection::NewRecordingConnection(t.ts, SQL_SERVER_TYPE_ODBC_ORACLE, &sent));
  QueryBuilder b(t.ts, SQL_SERVER_TYPE_ODBC_ORACLE);
  b.SetIndexTable(t.ts, "t");
  b.AddIndexColumn(t.ts, "a", "abcdefghijabcdefghijabcdefghij");  // 30: kept
  delete b.Execute(t.ts, c.get());
  EXPECT_EQ(sent.back(), "create index abcdefghijabcdefghijabcdefghij on t (a)");
  b.AddIndexColumn(t.ts, "b", "k");  // 31 now: "md5" and 26 digits
  sent.clear();
  delete b.Execute(t.ts, c.get());
  std::string name = sent.back().substr(13, 29);
  EXPECT_EQ(name.substr(0, 3), "md5");
  EXPECT_EQ(sent.back(), "create index " + name + " on t (a, b)");
  // Other dialects never shorten.
  QueryBuilder m(t.ts, SQL_SERVER_TYPE_ODBC_MSSQL);
  m.SetIndexTable(t.ts, "t");
  m.AddIndexColumn(t.ts, "a", "abcdefghijabcdefghijabcdefghijabcdefghij");
  delete m.Execute(t.ts, c.get());
  EXPECT_EQ(sent.back(), "create index abcdefghijabcdefghijabcdefghijabcdefghij on t (a)");
  fstring* create = m.BuildCreateClause(t.ts);
  EXPECT_STREQ(create->Terminated(), "create table ");
  create->Release();
}

TEST(LiveQueryBuilderTest, CreatesFillsSelectsAndDropsAlikeOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  std::vector<std::vector<std::vector<std::string>>> results;
  for (const char* kind : LiveSQLBackEnds()) {
    SCOPED_TRACE(kind);
    SQLTestContext t;
    LiveDatabase db(t, server, kind);
    SQLServerType type = db->GetServerType();
    QueryBuilder b(t.ts, type);
    b.SetCreateTable(t.ts, "events", false);
    b.AddAutoIncrementColumn(t.ts, "id");
    b.AddColumn(t.ts, "hits", "int32");
    b.AddColumn(t.ts, "bytes", "int64");
    b.AddColumn(t.ts, "ratio", "double precision");
    b.AddDateTimeColumn(t.ts, QuoteSQLIdentifier(t.ts, "date_time", type));
    b.AddColumn(t.ts, QuoteSQLIdentifier(t.ts, "select", type), "varchar(300)");
    EXPECT_EQ(b.Execute(t.ts, db.connection.get()), nullptr);
    ASSERT_TRUE(db->TableExists(t.ts, "events"));
    const std::vector<std::string> items = {"it's \"$x\" \\ ok", "plain", "C:\\a\\b'"};
    for (size_t i = 0; i < items.size(); i++) {
      db.Run("insert into events (hits, bytes, ratio, bottomleveldate, " +
             std::string(QuoteSQLIdentifier(t.ts, "select", type).text) + ") values (" + std::to_string(i + 1) + ", " +
             std::to_string((i + 1) * 3000000000LL) + ", " + std::to_string(i) + ".25, '2024-02-0" + std::to_string(i + 1) +
             " 10:00:00', '" + EscapeSQLStringLiteral(items[i].c_str(), type).text + "')");
    }
    db.Run("insert into events (hits, bytes, ratio, bottomleveldate, " +
           std::string(QuoteSQLIdentifier(t.ts, "select", type).text) + ") values (NULL, NULL, NULL, NULL, NULL)");
    // A temporary table made from a select, then indexed.
    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "summary", true);
    b.AddColumn(t.ts, "total", "int64");
    b.AddSelect(t.ts, "sum(bytes) as total");
    b.AddFrom(t.ts, "events", "e");
    b.AddWhere(t.ts, "e.hits >= 2");
    EXPECT_EQ(b.Execute(t.ts, db.connection.get()), nullptr);
    b.Reset(t.ts);
    b.SetIndexTable(t.ts, "events");
    b.AddIndexColumn(t.ts, "hits", "ev_");
    b.AddIndexColumn(t.ts, "bytes", "hb");
    delete b.Execute(t.ts, db.connection.get());
    delete b.Execute(t.ts, db.connection.get());  // an existing index is dropped first
    EXPECT_TRUE(db->IndexExists(t.ts, "ev_hb", "events"));
    // A select with joins, conditions, grouping and ordering.
    b.Reset(t.ts);
    b.AddSelect(t.ts, "e.id");
    b.AddSelect(t.ts, "e.hits");
    b.AddSelect(t.ts, "e.bytes");
    b.AddSelect(t.ts, "e.ratio");
    b.AddSelect(t.ts, "e.bottomleveldate");
    b.AddSelectColumn(t.ts, sstring("e.") + QuoteSQLIdentifier(t.ts, "select", type));
    b.AddSelect(t.ts, "s.total");
    b.AddFrom(t.ts, "events", "e");
    b.AddInnerJoin(t.ts, "summary s on 1 = 1");
    b.AddWhere(t.ts, "e.id > 0");
    b.AddOrderBy(t.ts, "e.id");
    std::unique_ptr<SQLQueryResult> result(b.Execute(t.ts, db.connection.get()));
    ASSERT_TRUE(result);
    std::vector<std::vector<std::string>> rows;
    while (SQLQueryResultRow* row = result->FetchRow(t.ts)) {
      std::vector<std::string> cells;
      for (int64_t i = 0; i < 7; i++) cells.push_back(row->GetColumnAsString(i));
      cells.push_back(std::to_string(row->GetColumnAsInteger(2)));
      cells.push_back(std::to_string(row->GetColumnAsDateTime(4)));
      cells.push_back(row->GetColumnAsVarchar(5));
      rows.push_back(cells);
    }
    result.reset();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1", "3000000000", "0.25", "01/Feb/2024 10:00:00", items[0],
                                                 "15000000000", "3000000000", "1706781600", items[0]}));
    EXPECT_EQ(rows[2][5], items[2]);
    EXPECT_EQ(rows[3], (std::vector<std::string>{"4", "NULL", "NULL", "NULL", "NULL", "NULL", "15000000000",
                                                 "9223372036854775807", "0", ""}));
    results.push_back(rows);
    db->DropTable(t.ts, "events");
    EXPECT_FALSE(db->TableExists(t.ts, "events"));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
