// Query results read through every getter, on the MariaDB server through the client
// library and through ODBC: the same values must read the same way on both.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/date_time.h"
#include "database/internal_sql_engine.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "sql_test_support.h"
#include "tables/table.h"

namespace {

// Everything one row gives through the getters, column by column.
struct CellReadingsSqlQueryResultTest {
  int64_t integer;
  int64_t int64;
  double real;
  float single;
  int64_t dateTime;
  std::string varchar;
  std::string text;
  int type;
  // Floating point members are compared exactly. That holds because each value the tables expect
  // is exact in binary: 2.5 and 0.75 are sums of powers of two, and 5e9 is 9765625 * 2^9, which
  // fits the 24-bit mantissa of a float.
  bool operator==(const CellReadingsSqlQueryResultTest& o) const {
    return integer == o.integer && int64 == o.int64 && real == o.real && single == o.single &&
           dateTime == o.dateTime && varchar == o.varchar && text == o.text && type == o.type;
  }
};

// Found by gtest through the argument's namespace, so a failed EXPECT_EQ prints the readings by
// name and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const CellReadingsSqlQueryResultTest& r) {
  return out << "{int=" << r.integer << " int64=" << r.int64 << " double=" << r.real << " float=" << r.single
             << " datetime=" << r.dateTime << " varchar='" << r.varchar << "' string='" << r.text
             << "' type=" << r.type << "}";
}

// Runs the statement and drains its result, putting each cell through all the getters. The result
// is owned here and freed on return, so the texts are copied into std::string members while their
// row is current.
std::vector<std::vector<CellReadingsSqlQueryResultTest>> ReadAll(SQLConnection* connection, ThreadStruct* ts, const char* statement) {
  std::vector<std::vector<CellReadingsSqlQueryResultTest>> rows;
  std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(ts, statement, __FILE__, __LINE__));
  while (SQLQueryResultRow* row = result->FetchRow(ts)) {
    std::vector<CellReadingsSqlQueryResultTest> cells;
    for (int64_t i = 0; i < static_cast<int64_t>(result->GetNumColumns()); i++) {
      cells.push_back({row->GetColumnAsInteger(i), row->GetColumnAsInt64(i), row->GetColumnAsDouble(i),
                       row->GetColumnAsFloat(i), row->GetColumnAsDateTime(i), row->GetColumnAsVarchar(i),
                       row->GetColumnAsString(i), static_cast<int>(row->GetColumnType(i))});
    }
    rows.push_back(cells);
  }
  // Fetching past the end must go on giving null, not start over or fail.
  EXPECT_EQ(result->FetchRow(ts), nullptr);
  return rows;
}

TEST(LiveQueryResultTest, EveryGetterReadsTheSameOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  // As long as column s allows, varchar(300), so a reader with a shorter fixed buffer would show
  // up as a cut text.
  const std::string longText(300, 'x');
  const int64_t null = kSQLNullInteger;
  // One inner list per row in the order of k, with cells in select order i, b, d, t, s. The last
  // number of a cell is its column type: 0 integer, 1 double, 4 datetime, 3 text; a NULL cell
  // keeps the type of its column. Doubles read as integers lose their fraction toward zero, so 2.5
  // gives 2 and -0.75 gives 0. NULL gives the null integer through both integer getters, but 0 as
  // a double, float or datetime.
  const std::vector<std::vector<CellReadingsSqlQueryResultTest>> expected = {
      {{42, 42, 42, 42, 42, "42", "42", 0},
       {5000000000LL, 5000000000LL, 5e9, 5e9f, 5000000000LL, "5000000000", "5000000000", 0},
       {2, 2, 2.5, 2.5f, 2, "2.5", "2.5", 1},
       {86400, 86400, 86400, 86400, 86400, "02/Jan/1970 00:00:00", "02/Jan/1970 00:00:00", 4},
       {0, 0, 0, 0, 0, "hello", "hello", 3}},
      // A stored -1 is a value, not NULL; a date before 1970 reads as 0; a text of 300
      // characters arrives whole.
      {{-1, -1, -1, -1, -1, "-1", "-1", 0},
       {-1, -1, -1, -1, -1, "-1", "-1", 0},
       {0, 0, -0.75, -0.75f, 0, "-0.75", "-0.75", 1},
       {0, 0, 0, 0, 0, "01/Jan/1970 00:00:00", "01/Jan/1970 00:00:00", 4},
       {0, 0, 0, 0, 0, longText, longText, 3}},
      {{null, null, 0, 0, 0, "", "NULL", 0},
       {null, null, 0, 0, 0, "", "NULL", 0},
       {null, null, 0, 0, 0, "", "NULL", 1},
       {null, null, 0, 0, 0, "", "NULL", 4},
       {null, null, 0, 0, 0, "", "NULL", 3}},
  };
  for (const char* kind : LiveSQLBackEnds()) {
    SCOPED_TRACE(kind);
    // Declared before the database that uses it, so it is destroyed after it.
    SQLTestContext t;
    LiveDatabase db(t, server, kind);
    db.Run("create table v (k int, i int, b bigint, d double, t datetime, s varchar(300))");
    // The date of row 2 is one second before the epoch, the nearest value that has to be raised to
    // 0.
    db.Run("insert into v values (1, 42, 5000000000, 2.5, '1970-01-02 00:00:00', 'hello'), (2, -1, -1, -0.75, "
           "'1969-12-31 23:59:59', '" + longText + "'), (3, NULL, NULL, NULL, NULL, NULL)");
    // The order by k is what lets rows be matched with the expected ones by index; k itself is not
    // selected.
    std::vector<std::vector<CellReadingsSqlQueryResultTest>> rows = ReadAll(db.connection.get(), t.ts, "select i, b, d, t, s from v order by k");
    // This must stop the test on a mismatch, since the loop below indexes expected with the row
    // numbers of the result.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t r = 0; r < rows.size(); r++)
      for (size_t c = 0; c < rows[r].size(); c++) EXPECT_EQ(rows[r][c], expected[r][c]) << "row " << r << " column " << c;
    // Whole rows of integers, in blocks and in a column order of the caller's, read as
    // the integer getter reads each cell.
    std::unique_ptr<SQLQueryResult> result(db->ExecuteQuery(t.ts, "select i, b, d, t, s from v order by k", __FILE__, __LINE__));
    // Place k of an output row holds result column columns[k]. The first row thus comes out as 0,
    // 42, 5000000000, 2, 86400: the text column first, then i, b, d and t.
    const int64_t columns[] = {4, 0, 1, 2, 3};
    // Room for two rows of five values. The three rows of the table cannot fit in one call, so the
    // loop has to carry on from one block to the next.
    int64_t values[2 * 5];
    // Counts rows over all blocks, while r below starts again at 0 in each block.
    size_t row = 0;
    while (int64_t got = result->FetchIntegerRows(t.ts, columns, 5, values, 2)) {
      for (int64_t r = 0; r < got; r++, row++)
        for (size_t k = 0; k < 5; k++)
          EXPECT_EQ(values[static_cast<size_t>(r) * 5 + k], expected[row][static_cast<size_t>(columns[k])].integer)
              << "row " << row << " column " << columns[k];
    }
    // The loop would also end cleanly if rows were missing, so the total is checked apart from the
    // values.
    EXPECT_EQ(row, expected.size());
    EXPECT_EQ(result->FetchIntegerRows(t.ts, columns, 5, values, 2), 0);
  }
}

TEST(LiveQueryResultTest, NumbersConvertAndHeadersNameTheColumns) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  for (const char* kind : LiveSQLBackEnds()) {
    SCOPED_TRACE(kind);
    SQLTestContext t;
    LiveDatabase db(t, server, kind);
    db.Run("create table n (a int unsigned, b double)");
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so it is only right if read
    // as unsigned or wider.
    db.Run("insert into n values (4000000000, 1e300), (7, 2.75)");
    std::unique_ptr<SQLQueryResult> result(db->ExecuteQuery(
        t.ts, "select a, b, sum(a) as total, avg(a) as mean, count(*) as c from n group by a, b order by a", __FILE__, __LINE__));
    ASSERT_TRUE(result);
    EXPECT_STREQ(result->GetColumName(t.ts, 2), "total");
    // Outside the "mysql" back end the header is "#Fields: " and then each column name followed by
    // a space, the last one too.
    EXPECT_EQ(result->GetFieldsHeader(),
              std::string(kind) == "mysql" ? sstring("") : sstring("#Fields: a b total mean c "));
    SQLQueryResultRow* row = result->FetchRow(t.ts);
    ASSERT_NE(row, nullptr);
    // The row with 7 was inserted second but comes first through order by a. Each group holds a
    // single row, so total and mean equal a and the count is 1.
    EXPECT_EQ(row->GetColumnAsInteger(0), 7);
    EXPECT_EQ(row->GetColumnAsInteger(1), 2);
    // MariaDB gives avg of an integer column as a decimal with trailing zeros, as in 7.0000; the
    // text must come without them.
    EXPECT_STREQ(row->GetColumnAsString(3), "7");
    row = result->FetchRow(t.ts);
    ASSERT_NE(row, nullptr);
    // Unsigned 32-bit values and sums past 2^31 are whole; a double past the 64-bit
    // range reads as the null integer.
    EXPECT_EQ(row->GetColumnAsInteger(0), 4000000000LL);
    EXPECT_EQ(row->GetColumnAsInteger(2), 4000000000LL);
    EXPECT_EQ(row->GetColumnAsInteger(1), kSQLNullInteger);
    EXPECT_EQ(row->GetColumnAsDouble(1), 1e300);
    EXPECT_STREQ(row->GetColumnAsString(1), "1e+300");
    EXPECT_EQ(row->GetColumnAsInteger(4), 1);
    EXPECT_STREQ(row->GetColumnAsString(3), "4000000000");
    EXPECT_EQ(result->FetchRow(t.ts), nullptr);
    EXPECT_EQ(result->FetchRow(t.ts), nullptr);
    // Frees the first result before the next query runs on the same connection.
    result.reset();
    // Texts read as numbers by their leading "-" and digits only; a plain date as its
    // midnight.
    std::unique_ptr<SQLQueryResult> texts(db->ExecuteQuery(
        t.ts, "select '-12abc', '+5', 'abc', '1970-01-03', cast('2024-02-01' as date)", __FILE__, __LINE__));
    row = texts->FetchRow(t.ts);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetColumnAsInteger(0), -12);
    // A plus sign is not accepted as the start of a number, so reading stops before the 5 and
    // gives 0.
    EXPECT_EQ(row->GetColumnAsInteger(1), 0);
    EXPECT_EQ(row->GetColumnAsInteger(2), 0);
    EXPECT_EQ(row->GetColumnAsDateTime(3), 2 * 86400);
    // Midnight UTC of 2024-02-01: 1704067200 for the start of 2024 plus 31 * 86400.
    EXPECT_EQ(row->GetColumnAsDateTime(4), 1706745600);
    EXPECT_EQ(static_cast<int>(row->GetColumnType(4)), SQL_COLUMN_TYPE_DATETIME);
  }
}

// ---- internal_sql: the result over an SSQL statement ----

// A SELECT of one row with a column of every table column type, as the engine would
// hand it over.
class FakeRow : public InternalSQLResultRow {
 public:
  // The column index doubles as its table column type, so a test picks a type by picking a column.
  int32_t GetColumnType(ThreadStruct* ts, int64_t column) override { return static_cast<int32_t>(column); }
  // Column 4 is the NULL cell; the others give 10 plus their index, as 12 for column 2.
  int64_t GetIntValue(ThreadStruct* ts, int64_t column) override { return column == 4 ? kSQLNullInteger : 10 + column; }
  double GetFloatValue(ThreadStruct* ts, int64_t column) override { return column + 0.5; }
  sstring GetStringValue(ThreadStruct* ts, int64_t column) override { return sstring("item") + std::to_string(column).c_str(); }
};

// A select with one row of seven columns. It yields the row only if PrepareSelect came before
// StartResultIteration, so a result that skips or swaps these calls reads as empty.
class FakeSelect : public InternalSQLStatement {
 public:
  // Number of instances not yet deleted, by which a test sees whether a result frees its
  // statement.
  static int live;
  FakeSelect() { live++; }
  ~FakeSelect() override { live--; }
  bool IsSelectQuery() override { return true; }
  void Execute(ThreadStruct* ts, bool allowSplit) override {}
  void PrepareSelect(ThreadStruct* ts) override { prepared = true; }
  void StartResultIteration(ThreadStruct* ts) override { started = prepared; }
  int64_t GetNumResultColumns(ThreadStruct* ts) override { return 7; }
  sstring GetResultColumnName(ThreadStruct* ts, int64_t column) override { return sstring("c") + std::to_string(column).c_str(); }
  // The row is a member, so the pointer is good only while the statement lives and must not be
  // deleted. The count is not touched before the iteration has started, and once used up it keeps
  // giving null.
  InternalSQLResultRow* GetNextResultRow(ThreadStruct* ts) override { return started && rows-- > 0 ? &row : nullptr; }
  int64_t GetResultRowsBound(ThreadStruct* ts) override { return rows; }
  bool prepared = false;
  bool started = false;
  int rows = 1;
  FakeRow row;
};
int FakeSelect::live = 0;

// A statement without a result. It only logs its text, marked with " [split]" when splitting was
// allowed.
class FakeStatement : public InternalSQLStatement {
 public:
  // Static, so that the log can be read without access to the statement the parser created.
  static std::vector<std::string> executed;
  explicit FakeStatement(const char* text) : text(text) {}
  bool IsSelectQuery() override { return false; }
  void Execute(ThreadStruct* ts, bool allowSplit) override { executed.push_back(text + (allowSplit ? " [split]" : "")); }
  void PrepareSelect(ThreadStruct* ts) override {}
  void StartResultIteration(ThreadStruct* ts) override {}
  int64_t GetNumResultColumns(ThreadStruct* ts) override { return 0; }
  sstring GetResultColumnName(ThreadStruct* ts, int64_t column) override { return sstring(); }
  InternalSQLResultRow* GetNextResultRow(ThreadStruct* ts) override { return nullptr; }
  int64_t GetResultRowsBound(ThreadStruct* ts) override { return 0; }
  std::string text;
};
std::vector<std::string> FakeStatement::executed;

// Texts that begin with lower-case "select" become a FakeSelect whatever follows, all others a
// FakeStatement. The caller takes over the new object.
InternalSQLStatement* FakeParser(ThreadStruct* ts, const char* text) {
  if (std::string(text).rfind("select", 0) == 0) return new FakeSelect();
  return new FakeStatement(text);
}

// Swaps in the fake parser for the lifetime of the object, then puts the earlier one back and
// empties the log, so that no test sees the traces of another.
struct InstalledFakeEngine {
  InternalSQLParser before = SetInternalSQLParser(FakeParser);
  ~InstalledFakeEngine() {
    SetInternalSQLParser(before);
    FakeStatement::executed.clear();
  }
};

TEST(InternalQueryResultTest, ResultsWrapTheEngineRowsByColumnType) {
  SQLTestContext t;
  // Must come before the connection, so that the connection is gone when the parser is put back.
  InstalledFakeEngine engine;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  // A statement that is not a select is run at once and yields no result object.
  EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table x (a int)", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(FakeStatement::executed, std::vector<std::string>{"create table x (a int) [split]"});
  {
    std::unique_ptr<SQLQueryResult> result(connection.ExecuteQuery(t.ts, "select everything", __FILE__, __LINE__));
    ASSERT_TRUE(result);
    EXPECT_EQ(FakeSelect::live, 1);
    EXPECT_EQ(result->GetNumColumns(), 7u);
    EXPECT_STREQ(result->GetColumName(t.ts, 3), "c3");
    EXPECT_EQ(result->GetFieldsHeader(), sstring(""));
    SQLQueryResultRow* row = result->FetchRow(t.ts);
    ASSERT_NE(row, nullptr);
    // int, float, database item number, custom item number, set, varchar.
    const std::vector<int> types = {0, 1, 3, 3, 0, 3};
    const std::vector<std::string> texts = {"10", "1.5", "12", "item3", "NULL", "item5"};
    // Stops before column 6, whose type is not supported and is tried on its own below.
    for (int64_t i = 0; i < 6; i++) {
      EXPECT_EQ(static_cast<int>(row->GetColumnType(i)), types[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(std::string(row->GetColumnAsString(i)), texts[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(row->GetColumnAsInteger(0), 10);
    EXPECT_EQ(row->GetColumnAsDateTime(2), 12);
    EXPECT_EQ(row->GetColumnAsDouble(1), 1.5);
    EXPECT_STREQ(row->GetColumnAsVarchar(5), "item5");
    EXPECT_STREQ(row->GetColumnAsGUID(5), "");
    // The fetch of this row succeeded, so an unsupported type is raised only when that column is
    // asked for it.
    EXPECT_EQ(RaisedText(t.ts, [&] { row->GetColumnType(6); }),
              "Internal: Unsupported table column type '6' in SQLQueryResultRow::GetColumnType()");
    EXPECT_EQ(result->FetchRow(t.ts), nullptr);
    EXPECT_EQ(result->FetchRow(t.ts), nullptr);
  }
  EXPECT_EQ(FakeSelect::live, 0);  // the result owned the statement
}

// An engine that does not read integer rows itself has them read row by row, cell by
// cell as the integer getter reads them.
TEST(InternalQueryResultTest, IntegerRowsOfAnEngineWithoutThemAreReadRowByRow) {
  SQLTestContext t;
  InstalledFakeEngine engine;
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  std::vector<int64_t> expected;
  {
    std::unique_ptr<SQLQueryResult> result(connection.ExecuteQuery(t.ts, "select everything", __FILE__, __LINE__));
    SQLQueryResultRow* row = result->FetchRow(t.ts);
    ASSERT_NE(row, nullptr);
    // The order is mixed on purpose with that of the block read below, and takes in the NULL cell
    // (4) and the float (1).
    for (int64_t c : {4, 0, 2, 1}) expected.push_back(row->GetColumnAsInteger(c));
  }
  // A new query, as the one row of the first result has been consumed.
  std::unique_ptr<SQLQueryResult> result(connection.ExecuteQuery(t.ts, "select everything", __FILE__, __LINE__));
  const int64_t columns[] = {4, 0, 2, 1};
  std::vector<int64_t> values(4 * 3);
  // There is room for three rows but only one exists, so the call returns 1 and only the first
  // four values are compared.
  EXPECT_EQ(result->FetchIntegerRows(t.ts, columns, 4, values.data(), 3), 1);
  EXPECT_EQ(std::vector<int64_t>(values.begin(), values.begin() + 4), expected);
  EXPECT_EQ(result->FetchIntegerRows(t.ts, columns, 4, values.data(), 3), 0);
  std::unique_ptr<SQLQueryResult> other(connection.ExecuteQuery(t.ts, "select everything", __FILE__, __LINE__));
  // Column 0 is valid and 7 is one past the last index, 6, so the check has to cover the whole
  // list and not just its first entry.
  const int64_t outside[] = {0, 7};
  EXPECT_EQ(RaisedText(t.ts, [&] { other->FetchIntegerRows(t.ts, outside, 2, values.data(), 3); }),
            "Internal: result column 7 asked of a row of 7 columns");
}

}  // namespace
