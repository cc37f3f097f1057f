// The SSQL engine against SQLite: the same rows in a local table and in an in-memory
// SQLite table, the same statements (without NULLs, whose ordering the two dialects
// treat differently), the same result rows.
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
          default:
            out += std::to_string(sqlite3_column_int64(query, i));
        }
      }
      rows.push_back(out);
    }
    sqlite3_finalize(query);
    return rows;
  }

 private:
  sqlite3* db = nullptr;
};

}  // namespace

struct SQLiteDifferentialTest : SSQLExecutionTest {};

TEST_F(SQLiteDifferentialTest, StatementsGiveTheRowsSQLiteGives) {
  std::vector<std::vector<int64_t>> facts = FactRows();
  std::vector<std::vector<Cell>> cells;
  for (const auto& row : facts) cells.push_back(std::vector<Cell>(row.begin(), row.end()));
  Fill("t", kColumns, cells);
  SQLiteTable sqlite(facts);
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
  for (const char* statement : statements) {
    std::vector<std::string> expected = sqlite.Rows(statement);
    EXPECT_EQ(Iterated(statement), expected) << statement;
    EXPECT_EQ(Executed(statement), expected) << statement;
  }
}

// Tables of pages (each page at most once, some pages missing) and of tags (several per
// page), joined to the fact table: inner and left joins, one-to-many pairs, grouping over
// joins, and the rows a left join leaves without a partner; with and without an index
// on the fact table's join column. Then DELETE FROM on both sides.
TEST_F(SQLiteDifferentialTest, JoinsAndDeletesGiveTheRowsSQLiteGives) {
  std::vector<std::vector<int64_t>> facts = FactRows();
  std::vector<std::vector<Cell>> cells;
  for (const auto& row : facts) cells.push_back(std::vector<Cell>(row.begin(), row.end()));
  Fill("t", kColumns, cells);
  SQLiteTable sqlite(facts);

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
    for (const char* statement : statements) {
      std::vector<std::string> expected = sqlite.Rows(statement);
      EXPECT_EQ(Iterated(statement), expected) << statement;
      EXPECT_EQ(Executed(statement), expected) << statement;
    }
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
