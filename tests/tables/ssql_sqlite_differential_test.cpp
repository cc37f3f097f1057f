// The SSQL engine against SQLite: the same rows in a local table and in an in-memory
// SQLite table, the same statements (without NULLs where the two dialects order them
// differently), the same result rows; and statements that both refuse.
#include <sqlite3.h>

#include <cstdio>

#include "ssql_execution_support.h"

namespace {

// The columns of the fact table: (name, table type).
const std::vector<std::pair<std::string, std::string>> kColumns = {
    {"day", "int"}, {"page", "int32"}, {"host", "int16"}, {"bytes", "int64"}, {"hits", "int"}};

std::vector<std::vector<int64_t>> FactRows() {
  std::vector<std::vector<int64_t>> rows;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 600; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rows.push_back({static_cast<int64_t>(x % 30) + 1, static_cast<int64_t>((x >> 8) % 50) + 1,
                    static_cast<int64_t>((x >> 16) % 20) + 1, static_cast<int64_t>((x >> 24) % 1000000),
                    static_cast<int64_t>((x >> 44) % 10) + 1});
  }
  return rows;
}

// A SQLite database holding the same table, with its rows as text.
class SQLiteTable {
 public:
  explicit SQLiteTable(const std::vector<std::vector<int64_t>>& rows) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create table t (day integer, page integer, host integer, bytes integer, hits integer)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into t values (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (const auto& row : rows) {
      for (int i = 0; i < 5; i++) sqlite3_bind_int64(insert, i + 1, row[static_cast<size_t>(i)]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  ~SQLiteTable() { sqlite3_close(db); }

  // Runs a statement that returns no rows.
  void Run(const std::string& statement) {
    char* error = nullptr;
    if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite refused " << statement << ": " << (error != nullptr ? error : "");
      sqlite3_free(error);
    }
  }
  SQLiteTable(const SQLiteTable&) = delete;
  SQLiteTable& operator=(const SQLiteTable&) = delete;

  std::vector<std::string> Rows(const std::string& statement) {
    std::vector<std::string> rows;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite refused " << statement << ": " << sqlite3_errmsg(db);
      return rows;
    }
    while (sqlite3_step(query) == SQLITE_ROW) {
      std::string out;
      for (int i = 0; i < sqlite3_column_count(query); i++) {
        if (i > 0) out += "|";
        switch (sqlite3_column_type(query, i)) {
          case SQLITE_NULL:
            out += "NULL";
            break;
          case SQLITE_FLOAT:
            out += SSQLExecutionTest::FloatText(sqlite3_column_double(query, i));
            break;
          case SQLITE_TEXT:
            out += reinterpret_cast<const char*>(sqlite3_column_text(query, i));
            break;
          default:
            out += std::to_string(sqlite3_column_int64(query, i));
        }
      }
      rows.push_back(out);
    }
    sqlite3_finalize(query);
    return rows;
  }
  // True when SQLite refuses the statement, when it is prepared or while it runs.
  bool Refuses(const std::string& statement) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr) != SQLITE_OK) return true;
    int step;
    while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    }
    sqlite3_finalize(query);
    return step != SQLITE_DONE;
  }

 private:
  sqlite3* db = nullptr;
};

}  // namespace

struct SQLiteDifferentialTest : SSQLExecutionTest {
  // The fact table t here; its rows (for SQLite).
  std::vector<std::vector<int64_t>> FillFacts() {
    std::vector<std::vector<int64_t>> facts = FactRows();
    std::vector<std::vector<Cell>> cells;
    for (const auto& row : facts) cells.push_back(std::vector<Cell>(row.begin(), row.end()));
    Fill("t", kColumns, cells);
    return facts;
  }
  // The statement gives the rows SQLite gives for its own form of it, through result
  // iteration and in the result table.
  void ExpectRows(SQLiteTable& sqlite, const std::string& statement, const std::string& sqliteStatement) {
    std::vector<std::string> expected = sqlite.Rows(sqliteStatement);
    EXPECT_EQ(Iterated(statement), expected) << statement;
    EXPECT_EQ(Executed(statement), expected) << statement;
  }
  void ExpectRows(SQLiteTable& sqlite, const std::string& statement) { ExpectRows(sqlite, statement, statement); }
};

TEST_F(SQLiteDifferentialTest, StatementsGiveTheRowsSQLiteGives) {
  SQLiteTable sqlite(FillFacts());
  const char* statements[] = {
      "select page, sum(hits), sum(bytes) from t group by page order by 2 desc, page limit 10",
      "select page, sum(hits), sum(bytes) from t where day >= 5 and day <= 12 group by page order by 2 desc, page "
      "limit 10",
      "select day, host, count(hits), max(bytes), min(bytes) from t group by day, host order by day, host",
      "select host, avg(hits), sum(hits) from t where page != 7 group by host order by host",
      "select count(*) from t where (day < 3 or day > 28) and not (host = 4)",
      "select day, page, bytes from t where hits = 10 and bytes > 500000 order by bytes desc, day, page limit 3, 5",
      "select day, hits from t where host = 3 limit 2, 6",
      "select day, hits from t where host = 3",
      "select day, hits, page from t limit 590, 20",
      "select max(day), min(page), sum(bytes), count(host), avg(bytes) from t where hits > 4",
      "select * from t where bytes < 20000 order by bytes, day, page, host",
      "select host, max(hits), min(hits) from t group by host order by 3, 2 desc, host",
      "select page, count(hits) from t where day = 1 group by page order by page limit 0, 3",
      "select sum(hits), max(hits), count(hits) from t where page > 1000",
      "select page, sum(hits) from t group by page order by page limit 45, 100",
      "select hits, count(day), sum(day) from t where day <= 10 or page >= 40 group by hits order by hits desc",
  };
  for (const char* statement : statements) ExpectRows(sqlite, statement);
}

// Tables of pages (each page at most once, some pages missing) and of tags (several per
// page), joined to the fact table: inner and left joins, one-to-many pairs, grouping over
// joins, and the rows a left join leaves without a partner; with and without an index
// on the fact table's join column. Then DELETE FROM on both sides.
TEST_F(SQLiteDifferentialTest, JoinsAndDeletesGiveTheRowsSQLiteGives) {
  SQLiteTable sqlite(FillFacts());

  std::vector<std::vector<Cell>> pages;
  std::vector<std::vector<Cell>> tags;
  std::vector<std::vector<Cell>> few;
  sqlite.Run("create table pages (page integer, category integer, weight integer)");
  sqlite.Run("create table tags (page integer, tag integer)");
  sqlite.Run("create table few (page integer, w integer)");
  for (int64_t page = 1; page <= 50; page++) {
    if (page % 7 == 0) continue;  // pages without a row
    pages.push_back({page, page % 4, page * 10});
    sqlite.Run("insert into pages values (" + std::to_string(page) + ", " + std::to_string(page % 4) + ", " +
               std::to_string(page * 10) + ")");
    for (int64_t tag = 0; tag < page % 3; tag++) {
      tags.push_back({page, tag * 100 + page});
      sqlite.Run("insert into tags values (" + std::to_string(page) + ", " + std::to_string(tag * 100 + page) + ")");
    }
  }
  for (int64_t page : {3, 44}) {
    few.push_back({page, page + 1000});
    sqlite.Run("insert into few values (" + std::to_string(page) + ", " + std::to_string(page + 1000) + ")");
  }
  Fill("pages", {{"page", "int"}, {"category", "int16"}, {"weight", "int"}}, pages);
  Fill("tags", {{"page", "int"}, {"tag", "int"}}, tags);
  Fill("few", {{"page", "int"}, {"w", "int"}}, few);

  const char* statements[] = {
      "select t.day, t.page, t.bytes, p.category from t join pages p on t.page = p.page where t.hits = 10 order by "
      "t.day, t.page, t.bytes",
      "select p.category, sum(t.hits), count(t.bytes), max(p.weight) from t join pages p on t.page = p.page group by "
      "p.category order by p.category",
      "select t.day, t.page, t.bytes, p.weight from t left join pages p on p.page = t.page where t.host = 3 order by "
      "t.day, t.page, t.bytes",
      "select t.page, g.tag, t.bytes from t join tags g on t.page = g.page where t.day = 3 order by t.page, g.tag, "
      "t.bytes",
      "select t.page, g.tag, t.bytes from t left join tags g on t.page = g.page where t.day <= 2 order by t.page, "
      "t.bytes, g.tag",
      "select g.tag, count(t.day), sum(t.hits) from t join tags g on t.page = g.page group by g.tag order by g.tag",
      "select t.day, t.page, t.bytes, f.w from t left join few f on t.page = f.page where t.day < 6 order by t.day, "
      "t.page, t.bytes",
      "select count(*) from t left join tags g on t.page = g.page",
      "select count(*) from t join pages p on t.page = p.page join tags g on p.page = g.page",
      "select t.bytes, p.category, g.tag from t join pages p on t.page = p.page left join tags g on p.page = g.page "
      "where t.hits >= 9 order by t.bytes, g.tag",
  };
  for (int pass = 0; pass < 2; pass++) {
    // The second pass joins through an index of the fact table's page column.
    if (pass == 1) Run("create index by_page on t (page)");
    for (const char* statement : statements) ExpectRows(sqlite, statement);
  }

  const char* deletes[] = {
      "delete from t where hits = 3 or day > 25",
      "delete from t where page = 17",
      "delete from t where bytes < 100000 and host != 4",
  };
  for (const char* statement : deletes) {
    Run(statement);
    sqlite.Run(statement);
    const char* check = "select * from t order by day, page, host, bytes, hits";
    EXPECT_EQ(Iterated(check), sqlite.Rows(check)) << statement;
    const char* grouped = "select page, count(hits), sum(bytes) from t where page = 17 or page = 18 group by page";
    EXPECT_EQ(Iterated(grouped), sqlite.Rows(grouped)) << statement;
    for (const char* join : {statements[1], statements[6]}) EXPECT_EQ(Iterated(join), sqlite.Rows(join)) << join;
  }
}

// A table joined with itself: each alias reads its own side, in the select list, in
// WHERE, in GROUP BY and in t.*.
TEST_F(SQLiteDifferentialTest, SelfJoinsReadEachAliasFromItsOwnSide) {
  SQLiteTable sqlite(FillFacts());
  std::vector<std::vector<Cell>> few;
  sqlite.Run("create table few (superitem integer, subitem integer)");
  for (int64_t sub : {2, 3, 7, 11, 4, 5}) {
    int64_t super = sub % 2 == 0 || sub == 7 || sub == 3 ? 1 : 2;
    few.push_back({super, sub});
    sqlite.Run("insert into few values (" + std::to_string(super) + ", " + std::to_string(sub) + ")");
  }
  Fill("few", {{"superitem", "int"}, {"subitem", "int"}}, few);
  const char* statements[] = {
      "select a.subitem, b.subitem from few a join few b on a.superitem = b.superitem where a.subitem = 2 order by "
      "1, 2",
      "select a.subitem, b.subitem from few a join few b on a.superitem = b.superitem where b.subitem = 7 order by "
      "1, 2",
      "select b.subitem, count(a.subitem), sum(a.subitem) from few a join few b on b.superitem = a.superitem group by "
      "b.subitem order by 1",
      "select a.subitem, b.subitem from few a left join few b on a.superitem = b.superitem where b.subitem > "
      "a.subitem order by 1, 2",
      "select b.*, a.subitem from few a join few b on a.superitem = b.superitem where a.subitem = 11 order by 2",
      "select x.day, y.day, x.hits from t x join t y on x.page = y.page where x.day = 3 and y.day < 3 order by 1, 2, "
      "3",
      "select few.subitem, b.subitem from few join few b on few.superitem = b.superitem where b.subitem = 3 order by "
      "1, 2",
  };
  for (const char* statement : statements) ExpectRows(sqlite, statement);
}

// Columns that INSERT INTO ... SELECT and CREATE TABLE ... SELECT do not feed are NULL,
// whatever their type: also a varchar column whose table has no string at all.
TEST_F(SQLiteDifferentialTest, UnfedColumnsAreNullOfEveryType) {
  SQLiteTable sqlite(FillFacts());
  Run("create table fed (k int, n int16, f float, v varchar(20), w int64, b int8, s set, d datetime)");
  sqlite.Run("create table fed (k integer, n integer, f real, v text, w integer, b integer, s integer, d integer)");
  for (const char* feed : {"select page from t where day = 3", "select page, host from t where day = 4 and hits > 5"}) {
    Run(std::string("insert into fed ") + feed);
    sqlite.Run(std::string("insert into fed (k") + (strchr(feed, ',') != nullptr ? ", n) " : ") ") + feed);
  }
  ExpectRows(sqlite, "select * from fed order by k, n", "select * from fed order by k, n, rowid");

  Run("create table fed3 (k int, v varchar(10), f float, s set) select page from t where hits = 1");
  sqlite.Run("create table fed3 (k integer, v text, f real, s integer)");
  sqlite.Run("insert into fed3 (k) select page from t where hits = 1");
  ExpectRows(sqlite, "select * from fed3 order by k", "select * from fed3 order by k, rowid");
  ExpectRows(sqlite, "select k, max(f), min(w), max(v) from fed group by k order by k");
}

// ORDER BY a COUNT(DISTINCT) column orders by the count; rows that every ORDER BY key
// finds equal come in the order they were read (for groups: the order their first rows
// were read), in memory and through sorted segments alike; varchar columns compare
// their texts in conditions.
TEST_F(SQLiteDifferentialTest, OrderingByCountsTiesAndTexts) {
  SQLiteTable sqlite(FillFacts());
  struct Pair {
    const char* ssql;
    const char* sqlite;
  };
  const Pair pairs[] = {
      {"select host, count(distinct page) from t group by host order by 2 desc, host limit 10",
       "select host, count(distinct page) from t group by host order by 2 desc, host limit 10"},
      {"select day, count(distinct page), sum(hits) from t where hits > 3 group by day order by 2, 3 desc",
       "select day, count(distinct page), sum(hits) from t where hits > 3 group by day order by 2, 3 desc, min(rowid)"},
      {"select day, page, bytes from t order by day", "select day, page, bytes from t order by day, rowid"},
      {"select hits, host, bytes from t where page < 30 order by hits desc, host",
       "select hits, host, bytes from t where page < 30 order by hits desc, host, rowid"},
      {"select hits, count(day) from t group by hits order by 2", "select hits, count(day) from t group by hits order "
                                                                  "by 2, min(rowid)"},
  };
  for (const Pair& p : pairs) ExpectRows(sqlite, p.ssql, p.sqlite);
  {
    // Sorted segments of a few hundred rows each keep the ties in order too.
    TinyBudget budget(4000);
    EXPECT_EQ(Executed(pairs[2].ssql), sqlite.Rows(pairs[2].sqlite));
    EXPECT_EQ(Executed(pairs[3].ssql), sqlite.Rows(pairs[3].sqlite));
  }

  // Texts written in an order other than their alphabetical one, so that their string
  // offsets order otherwise.
  const char* names[] = {"pear", "apple", "Zebra", "fig", "apricot", "banana", "cherry", "fig", "Apple", "date"};
  std::vector<std::vector<Cell>> rows;
  sqlite.Run("create table names (id integer, name text)");
  for (int64_t i = 0; i < 10; i++) {
    rows.push_back({i, std::string(names[i])});
    sqlite.Run("insert into names values (" + std::to_string(i) + ", '" + names[i] + "')");
  }
  rows.push_back({int64_t{10}, kNull});
  sqlite.Run("insert into names values (10, NULL)");
  Fill("names", {{"id", "int"}, {"name", "varchar"}}, rows);
  const char* conditions[] = {"name < 'c'", "name >= 'fig'", "name > 'Zebra' and name <= 'date'", "name != 'fig'",
                              "not name < 'b'", "name < 'apple' or id = 10"};
  for (const char* condition : conditions) {
    std::string statement = std::string("select id, name from names where ") + condition + " order by id";
    // SQLite leaves a NULL out of "!=" and "not ... <"; SSQL's NULL is unequal to texts
    // and a NULL fails "<", so NOT keeps it: compare the rows that are not NULL.
    std::string sqliteStatement = std::string("select id, name from names where (") + condition +
                                  ") and name is not null order by id";
    std::vector<std::string> got = Iterated(statement);
    got.erase(std::remove(got.begin(), got.end(), "10|NULL"), got.end());
    EXPECT_EQ(got, sqlite.Rows(sqliteStatement)) << statement;
  }
}

// Statements both refuse: numbers beyond what an integer cell holds (SQLite reads them
// as floats, SSQL refuses them rather than compare a saturated value), statements cut
// short after a keyword, and sums beyond 64 bits. Numbers at the ends of the range give
// SQLite's rows, and so do huge numbers compared with a float column.
TEST_F(SQLiteDifferentialTest, OutOfRangeNumbersCutStatementsAndOverflowsAreRefused) {
  SQLiteTable sqlite(FillFacts());
  const char* kept[] = {
      "select count(*) from t where bytes < 9223372036854775806",
      "select count(*) from t where bytes > -9223372036854775808",
      "select count(*) from t where bytes != -9223372036854775808 and day <= 3",
  };
  for (const char* statement : kept) ExpectRows(sqlite, statement);
  Fill("floats", {{"f", "float"}}, {{1e19}, {2.5}, {1e21}});
  sqlite.Run("create table floats (f real)");
  sqlite.Run("insert into floats values (1e19), (2.5), (1e21)");
  ExpectRows(sqlite, "select count(*) from floats where f < 99999999999999999999");

  const char* beyond[] = {
      "select day from t where bytes = 99999999999999999999",
      "select day from t where bytes < -9223372036854775809",
      "select day from t where 18446744073709551616 > hits",
      "select count(*) from t where page = 9223372036854775807",
      "select day, 99999999999999999999 from t",
  };
  for (const char* statement : beyond)
    EXPECT_EQ(RaisedMessage(ts, [&] { Iterated(statement); }), "$lang_messages.ERROR_SSQL_NUMBER_OUT_OF_RANGE")
        << statement;

  const char* cut[] = {
      "select day from t where",
      "select day from t limit",
      "select day from t order",
      "select day from t group",
      "select day from t order by",
      "select day from t group by ",
      "select day from t where day = 1 order by",
      "select day, count(hits) from t group by day order",
      "select day from t where day = 1 limit",
      "select day from t join",
      "select day from t x left join",
      "select day from t order by day,",
      "delete from t where",
  };
  for (const char* statement : cut) {
    EXPECT_TRUE(sqlite.Refuses(statement)) << statement;
    EXPECT_NE(RaisedText(ts, [&] { ParseSSQL(ts, statement); }), "<nothing raised>") << statement;
  }
  EXPECT_EQ(Iterated("select count(*) from t").front(), "600");

  // Sums beyond 64 bits: refused, in a group and over the whole table.
  std::vector<std::vector<Cell>> huge;
  sqlite.Run("create table huge (g integer, v integer)");
  for (int64_t i = 0; i < 4; i++) {
    int64_t v = i == 3 ? -5 : int64_t{4} << 60;
    huge.push_back({i % 2, v});
    sqlite.Run("insert into huge values (" + std::to_string(i % 2) + ", " + std::to_string(v) + ")");
  }
  Fill("huge", {{"g", "int"}, {"v", "int64"}}, huge);
  for (const char* statement : {"select sum(v) from huge", "select g, sum(v) from huge group by g"}) {
    EXPECT_TRUE(sqlite.Refuses(statement)) << statement;
    EXPECT_EQ(RaisedMessage(ts, [&] { Executed(statement); }), "$lang_messages.ERROR_SSQL_SUM_OVERFLOW") << statement;
  }
  // Short of the limit a sum is exact.
  ExpectRows(sqlite, "select g, sum(v) from huge where v < 0 or g = 1 group by g order by g");
}
