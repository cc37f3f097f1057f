// The query builder and the connection's statement texts: live on the MariaDB server
// (client library and ODBC) and on the system's own engine (internal_sql), and as
// recorded statements against golden files for the dialects that cannot run here (SQL
// Server, Oracle) and the internal engine.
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
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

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

// Everything one result cell gives through the getters.
struct CellReadings {
  int64_t integer;
  int64_t int64;
  double real;
  float single;
  int64_t dateTime;
  std::string varchar;
  std::string text;
  int type;
  bool operator==(const CellReadings& o) const {
    return integer == o.integer && int64 == o.int64 && real == o.real && single == o.single &&
           dateTime == o.dateTime && varchar == o.varchar && text == o.text && type == o.type;
  }
};

std::ostream& operator<<(std::ostream& out, const CellReadings& r) {
  return out << "{int=" << r.integer << " int64=" << r.int64 << " double=" << r.real << " float=" << r.single
             << " datetime=" << r.dateTime << " varchar='" << r.varchar << "' string='" << r.text
             << "' type=" << r.type << "}";
}

// The back ends of the live suite: the system's own engine always, and the MariaDB test
// server through the client library and through ODBC when it runs.
std::vector<const char*> QueryBuilderBackEnds(const std::map<std::string, std::string>& server) {
  std::vector<const char*> kinds;
  if (!server.empty()) kinds = LiveSQLBackEnds();
  kinds.push_back("internal_sql");
  return kinds;
}

// The rows of the source table: key, int, bigint, double, date/time (as text and as
// seconds since 1970) and an item text holding quotes, backslashes and "$".
struct SourceRow {
  int64_t key;
  int64_t hits;
  int64_t bytes;
  double ratio;
  const char* when;
  int64_t seconds;
  const char* item;
};
const int64_t kNull = kSQLNullInteger;
const std::vector<SourceRow> kSourceRowsSqlQueryBuilderTest = {
    {1, 42, 5000000000LL, 2.5, "1970-01-02 00:00:00", 86400, "it's \"$x\" \\ ok {=$y=}"},
    {2, -7, -5000000000LL, -0.75, "2024-02-01 10:00:00", 1706781600, "tab\there Ünïcödé € %_"},
    {3, 42, 3000000000LL, 0.25, "2024-02-03 10:00:00", 1706954400, "C:\\a\\b' ''"},
    {4, kNull, kNull, 0, nullptr, 0, nullptr},
};

// The source table, filled the way each back end takes rows: INSERT statements on the
// server, cells written into the local table for the system's own engine (whose loader
// writes rows that way).
void FillSource(SQLTestContext& t, SQLConnection* connection, SQLServerType type) {
  if (type == SQL_SERVER_TYPE_INTERNAL_SQL) {
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "source", false, false, nullptr, false, 0);
    for (const SourceRow& r : kSourceRowsSqlQueryBuilderTest) {
      int64_t row = r.key - 1;
      table->SetIntCell(t.ts, row, 0, r.key);
      table->SetIntCell(t.ts, row, 1, r.hits);
      table->SetIntCell(t.ts, row, 2, r.bytes);
      table->SetFloatCell(t.ts, row, 3, r.when != nullptr ? r.ratio : kTableNullFloat);
      table->SetIntCell(t.ts, row, 4, r.when != nullptr ? r.seconds : kTableNullInt);
      table->SetStringCell(t.ts, row, 5, r.item);
    }
    release_table(t.ts, table);
    return;
  }
  for (const SourceRow& r : kSourceRowsSqlQueryBuilderTest) {
    auto number = [](int64_t v) { return v == kNull ? std::string("NULL") : std::to_string(v); };
    std::string statement =
        "insert into source values (" + number(r.key) + ", " + number(r.hits) + ", " + number(r.bytes) + ", " +
        (r.when != nullptr ? std::to_string(r.ratio) : "NULL") + ", " +
        (r.when != nullptr ? "'" + std::string(r.when) + "'" : "NULL") + ", " +
        (r.item != nullptr ? "'" + std::string(EscapeSQLStringLiteral(r.item, type).text) + "'" : "NULL") + ")";
    delete connection->ExecuteQuery(t.ts, statement.c_str(), __FILE__, __LINE__);
  }
}

// Creates, fills, indexes, selects and drops through the query builder; every cell of the
// select is read through every getter. The back ends must agree, except that the system's
// own engine keeps a date/time as its seconds since 1970 in an integer column, so that
// column's type and text differ there.
TEST(LiveQueryBuilderTest, CreatesFillsSelectsAndDropsAlikeOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  // Per back end: whether it is the engine, and the rows it read.
  std::vector<std::pair<bool, std::vector<std::vector<CellReadings>>>> results;
  const size_t kDateColumn = 4;
  for (const char* kind : QueryBuilderBackEnds(server)) {
    SCOPED_TRACE(kind);
    SQLTestContext t;
    std::unique_ptr<LiveDatabase> live;
    std::unique_ptr<SQLConnection> own;
    SQLConnection* connection;
    if (std::string(kind) == "internal_sql") {
      own.reset(new SQLConnection(t.ts, "internal_sql", "", "", nullptr, "", "", 0));
      connection = own.get();
    } else {
      live = std::make_unique<LiveDatabase>(t, server, kind);
      connection = live->connection.get();
    }
    SQLServerType type = connection->GetServerType();
    const std::string item = QuoteSQLIdentifier(t.ts, "select", type).text;
    QueryBuilder b(t.ts, type);

    b.SetCreateTable(t.ts, "source", false);
    b.AddColumn(t.ts, "k", "int64");
    b.AddColumn(t.ts, "i", "int32");
    b.AddColumn(t.ts, "b", "int64");
    b.AddColumn(t.ts, "d", "double precision");
    b.AddDateTimeColumn(t.ts, "t");
    b.AddColumn(t.ts, "s", "varchar(300)");
    EXPECT_EQ(b.Execute(t.ts, connection), nullptr);
    FillSource(t, connection, type);

    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "events", false);
    b.AddAutoIncrementColumn(t.ts, "id");
    b.AddColumn(t.ts, "hits", "int32");
    b.AddColumn(t.ts, "bytes", "int64");
    b.AddColumn(t.ts, "ratio", "double precision");
    b.AddDateTimeColumn(t.ts, QuoteSQLIdentifier(t.ts, "date_time", type));
    b.AddColumn(t.ts, item.c_str(), "varchar(300)");
    EXPECT_EQ(b.Execute(t.ts, connection), nullptr);
    ASSERT_TRUE(connection->TableExists(t.ts, "events"));
    // Filled from the source by an insert-select.
    b.Reset(t.ts);
    b.SetInsertIntoTable(t.ts, "events");
    for (const char* column : {"s.k", "s.i", "s.b", "s.d", "s.t", "s.s"}) b.AddSelect(t.ts, column);
    b.AddFrom(t.ts, "source", "s");
    EXPECT_EQ(b.Execute(t.ts, connection), nullptr);

    // A temporary table made from a grouped select, then an index, made twice (an
    // existing index is dropped first).
    b.Reset(t.ts);
    b.SetCreateTable(t.ts, "summary", true);
    b.AddColumn(t.ts, "hits", "int32");
    b.AddColumn(t.ts, "total", "int64");
    b.AddSelect(t.ts, "e.hits");
    b.AddSelect(t.ts, "sum(e.bytes) as total");
    b.AddFrom(t.ts, "events", "e");
    b.AddWhere(t.ts, "e.hits > 0");
    b.AddGroupBy(t.ts, "e.hits");
    EXPECT_EQ(b.Execute(t.ts, connection), nullptr);
    b.Reset(t.ts);
    b.SetIndexTable(t.ts, "events");
    b.AddIndexColumn(t.ts, "hits", "ev_");
    b.AddIndexColumn(t.ts, "bytes", "hb");
    delete b.Execute(t.ts, connection);
    delete b.Execute(t.ts, connection);
    EXPECT_TRUE(connection->IndexExists(t.ts, "ev_hb", "events"));

    // A select with a left join, a condition and an order, read through every getter.
    b.Reset(t.ts);
    for (const char* column : {"e.id", "e.hits", "e.bytes", "e.ratio", "e.bottomleveldate"}) b.AddSelect(t.ts, column);
    b.AddSelectColumn(t.ts, sstring("e.") + item.c_str());
    b.AddSelect(t.ts, "s.total");
    b.AddFrom(t.ts, "events", "e");
    b.AddLeftJoin(t.ts, "summary s on e.hits = s.hits");
    b.AddWhere(t.ts, "e.id > 0");
    b.AddOrderBy(t.ts, "e.id");
    std::unique_ptr<SQLQueryResult> result(b.Execute(t.ts, connection));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->GetNumColumns(), 7u);
    std::vector<std::vector<CellReadings>> rows;
    while (SQLQueryResultRow* row = result->FetchRow(t.ts)) {
      std::vector<CellReadings> cells;
      for (int64_t i = 0; i < 7; i++)
        cells.push_back({row->GetColumnAsInteger(i), row->GetColumnAsInt64(i), row->GetColumnAsDouble(i),
                         row->GetColumnAsFloat(i), row->GetColumnAsDateTime(i), row->GetColumnAsVarchar(i),
                         row->GetColumnAsString(i), static_cast<int>(row->GetColumnType(i))});
      rows.push_back(cells);
    }
    result.reset();

    ASSERT_EQ(rows.size(), kSourceRowsSqlQueryBuilderTest.size());
    for (size_t r = 0; r < rows.size(); r++) {
      const SourceRow& source = kSourceRowsSqlQueryBuilderTest[r];
      EXPECT_EQ(rows[r][0].integer, source.key);
      EXPECT_EQ(rows[r][1].integer, source.hits);
      EXPECT_EQ(rows[r][2].int64, source.bytes);
      EXPECT_EQ(rows[r][4].dateTime, source.seconds);
      // The item text round-trips byte for byte; NULL reads as "" and as "NULL".
      EXPECT_EQ(rows[r][5].varchar, source.item != nullptr ? source.item : "");
      EXPECT_EQ(rows[r][5].text, source.item != nullptr ? source.item : "NULL");
      EXPECT_EQ(rows[r][6].int64, source.hits == 42 ? 8000000000LL : kNull);
    }
    EXPECT_EQ(rows[0][3], (CellReadings{2, 2, 2.5, 2.5f, 2, "2.5", "2.5", SQL_COLUMN_TYPE_FLOAT}));
    EXPECT_EQ(rows[1][1], (CellReadings{-7, -7, -7, -7, -7, "-7", "-7", SQL_COLUMN_TYPE_INTEGER}));
    EXPECT_EQ(rows[3][1], (CellReadings{kNull, kNull, 0, 0, 0, "", "NULL", SQL_COLUMN_TYPE_INTEGER}));
    EXPECT_EQ(rows[3][3], (CellReadings{kNull, kNull, 0, 0, 0, "", "NULL", SQL_COLUMN_TYPE_FLOAT}));
    bool internal = type == SQL_SERVER_TYPE_INTERNAL_SQL;
    EXPECT_EQ(rows[1][kDateColumn].text, internal ? "1706781600" : "01/Feb/2024 10:00:00");
    // Each item text is found again by equality with its escaped literal.
    for (const SourceRow& source : kSourceRowsSqlQueryBuilderTest) {
      if (source.item == nullptr) continue;
      std::string count = "select count(*) from source where s = '" +
                          std::string(EscapeSQLStringLiteral(source.item, type).text) + "'";
      std::unique_ptr<SQLQueryResult> found(connection->ExecuteQuery(t.ts, count.c_str(), __FILE__, __LINE__));
      ASSERT_TRUE(found);
      SQLQueryResultRow* row = found->FetchRow(t.ts);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->GetColumnAsInteger(0), 1) << source.item;
    }
    results.push_back({internal, rows});

    connection->DropTable(t.ts, "events");
    connection->DropTable(t.ts, "source");
    EXPECT_FALSE(connection->TableExists(t.ts, "events"));
    EXPECT_FALSE(connection->TableExists(t.ts, "source"));
  }
  ASSERT_EQ(results.size(), server.empty() ? 1u : 3u);
  for (size_t k = 1; k < results.size(); k++) {
    for (size_t r = 0; r < results[k].second.size(); r++) {
      for (size_t c = 0; c < results[k].second[r].size(); c++) {
        CellReadings cell = results[k].second[r][c];
        CellReadings first = results[0].second[r][c];
        if (c == kDateColumn && results[k].first != results[0].first) {
          cell.varchar = cell.text = first.varchar = first.text = "";
          cell.type = first.type = 0;
        }
        EXPECT_EQ(cell, first) << "back end " << k << " row " << r << " column " << c;
      }
    }
  }
}

}  // namespace
