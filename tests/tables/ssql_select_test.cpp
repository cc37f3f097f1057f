// SELECT execution and its results: grouping and the aggregate functions with their NULL
// rules, count(*), * and sum(*), ORDER BY (in memory and through sorted segments), LIMIT
// on every path and in every iteration mode, CREATE TABLE ... SELECT, INSERT INTO ...
// SELECT, and the errors of bad statements.
#include <sys/inotify.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/numbers.h"

#include "core/ipc_files.h"
#include "core/memory_manager.h"
#include "ssql_execution_support.h"
#include "tables/ssql_aggregation.h"

namespace {

using Rows = std::vector<std::string>;

}  // namespace

struct SelectTest : SSQLExecutionTest {
  // g int, x int32, f float, s varchar: groups with negative values, NULLs, and a
  // group whose values are all NULL.
  void GroupTable() {
    Fill("s", {{"g", "int"}, {"x", "int"}, {"f", "float"}, {"s", "varchar"}},
         {{int64_t{1}, int64_t{5}, 1.5, std::string("b")},
          {int64_t{1}, kNull, kNull, std::string("a")},
          {int64_t{2}, int64_t{-3}, 2.0, kNull},
          {int64_t{2}, int64_t{-7}, kNull, std::string("b")},
          {int64_t{3}, kNull, kNull, std::string("c")},
          {int64_t{-1}, int64_t{4}, 0.5, std::string("a")}});
  }
  // a 0..9, b = a * 3 % 7, c = 100 - a.
  void CountingTable() {
    std::vector<std::vector<Cell>> rows;
    for (int64_t a = 0; a < 10; a++) rows.push_back({a, a * 3 % 7, 100 - a});
    Fill("t", {{"a", "int"}, {"b", "int16"}, {"c", "int64"}}, rows);
  }
};

TEST_F(SelectTest, AggregatesFollowTheNullRules) {
  GroupTable();
  // SUM, MAX, MIN and AVG pass over NULL and are NULL for a group without values;
  // COUNT counts rows whatever their value.
  Rows expected = {"-1|4|4|4|1|4|0.5|0.5|0.5", "1|5|5|5|2|5|1.5|1.5|1.5", "2|-10|-3|-7|2|-5|2|2|2",
                   "3|NULL|NULL|NULL|1|NULL|NULL|NULL|NULL"};
  const char* statement =
      "select g, sum(x), max(x), min(x), count(x), avg(x), sum(f), max(f), avg(f) from s group by g order by g";
  EXPECT_EQ(Iterated(statement), expected);
  // MAX and MIN of a GROUP BY column are the group's own value, negative ones too.
  EXPECT_EQ(Iterated("select g, max(g), min(g), sum(g) from s group by g order by g"),
            (Rows{"-1|-1|-1|-1", "1|1|1|2", "2|2|2|4", "3|3|3|3"}));
  // Without GROUP BY: one row; over no rows, the initial values.
  EXPECT_EQ(Iterated("select sum(x), max(x), min(x), count(x), avg(f) from s"), (Rows{"-1|5|-7|6|1.33333"}));
  EXPECT_EQ(Iterated("select sum(x), max(x), count(x), avg(x) from s where g > 10"), (Rows{"NULL|NULL|0|NULL"}));
  // Groups of texts, NULL among them; constants in every row.
  EXPECT_EQ(Iterated("select s, count(g), 7 from s group by s order by s"),
            (Rows{"a|2|7", "b|2|7", "c|1|7", "NULL|1|7"}));
}

TEST_F(SelectTest, GroupByColumnsAreEachAColumn) {
  Fill("p", {{"a", "int"}, {"b", "int"}, {"n", "int"}},
       {{int64_t{1}, int64_t{1}, int64_t{1}},
        {int64_t{1}, int64_t{2}, int64_t{10}},
        {int64_t{1}, int64_t{1}, int64_t{100}},
        {int64_t{2}, int64_t{1}, int64_t{1000}}});
  Rows expected = {"1|1|101", "1|2|10", "2|1|1000"};
  EXPECT_EQ(Iterated("select a, b, sum(n) from p group by a, b order by a, b"), expected);
  EXPECT_EQ(Iterated("select a, b, sum(n) from p group by a,b order by a, b"), expected);
  // A leading 1 = 1 and costs nothing and changes nothing.
  EXPECT_EQ(Iterated("select a, sum(n) from p where 1 = 1 and b = 1 group by a order by a"),
            Iterated("select a, sum(n) from p where b = 1 group by a order by a"));
  EXPECT_EQ(Iterated("select a, sum(n) from p where b = 1 group by a order by a"), (Rows{"1|101", "2|1000"}));
}

// Groups whose cells are all integers are folded in memory; a float column sends the
// same statement through the fold of each row into the result table. Both give the same
// rows in the same order (the order the groups first appear in), with narrow key and
// value cells (a narrow all-ones cell reads as NULL), NULL keys and values, several
// keys, constants, and the same errors.
TEST_F(SelectTest, IntegerGroupsInMemoryFoldAsTheResultTableDoes) {
  std::vector<std::vector<Cell>> rows;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (int64_t i = 0; i < 300; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Cell k = i % 37 == 5 ? kNull : Cell(static_cast<int64_t>(x % 23) - 11);
    Cell j = static_cast<int64_t>((x >> 8) % 3);
    Cell v = i % 11 == 0 ? kNull : Cell(static_cast<int64_t>((x >> 16) % 2001) - 1000);
    Cell n = i % 13 == 0 ? Cell(int64_t{-1}) : Cell(static_cast<int64_t>((x >> 32) % 200) - 100);
    rows.push_back({k, j, v, n, static_cast<double>(i) / 4});
  }
  Fill("m", {{"k", "int16"}, {"j", "int"}, {"v", "int32"}, {"n", "int16"}, {"f", "float"}}, rows);
  const char* lists[] = {
      "k, sum(v), count(v), max(v), min(v)",
      "k, j, sum(n), max(n), min(n), count(j)",
      "j, k, n, 7, sum(k), max(k)",
      "k, min(v), max(j), sum(j)",
  };
  const char* clauses[] = {" group by k", " group by k, j", " where v > 0 group by j, k", " group by k, j"};
  for (size_t s = 0; s < std::size(lists); s++) {
    std::string integers = std::string("select ") + lists[s] + " from m" + clauses[s];
    std::string withFloat = std::string("select ") + lists[s] + ", sum(f) from m" + clauses[s];
    Rows folded = Executed(withFloat);
    for (std::string& row : folded) row.erase(row.rfind('|'));
    Rows inMemory = Executed(integers);
    EXPECT_EQ(inMemory, folded) << integers;
    EXPECT_GT(inMemory.size(), 3u) << integers;
    EXPECT_EQ(Iterated(integers), inMemory) << integers;
  }
  // Declared columns narrower than their values keep the low bytes (all ones reading as
  // NULL); the next row of the group meets the value as stored, whichever way.
  Fill("wide", {{"g", "int"}, {"v", "int64"}, {"f", "float"}},
       {{int64_t{1}, int64_t{70000}, 1.0}, {int64_t{2}, int64_t{65535}, 1.0}, {int64_t{1}, int64_t{-3}, 1.0},
        {int64_t{1}, int64_t{40000}, 1.0}, {int64_t{2}, int64_t{65534}, 1.0}, {int64_t{3}, int64_t{131071}, 1.0},
        {int64_t{3}, int64_t{5}, 1.0}});
  Run("create table narrowin (g int, m int16, n int16, k int8) select g, max(v), min(v), 300 from wide group by g");
  Run("create table narrowout (g int, m int16, n int16, k int8, f float) select g, max(v), min(v), 300, sum(f) "
      "from wide group by g");
  Rows viaTable = Executed("select g, m, n, k from narrowout");
  EXPECT_EQ(Executed("select g, m, n, k from narrowin"), viaTable);
  EXPECT_EQ(viaTable, (Rows{"1|-25536|-3|44", "2|-2|-2|44", "3|5|5|44"}));
  // A sum past 64 bits is refused by both.
  Fill("huge", {{"g", "int"}, {"v", "int64"}, {"f", "float"}},
       {{int64_t{1}, int64_t{4} << 60, 1.0}, {int64_t{2}, int64_t{1}, 1.0}, {int64_t{1}, int64_t{4} << 60, 1.0}});
  for (const char* statement :
       {"select g, sum(v) from huge group by g", "select g, sum(v), sum(f) from huge group by g"})
    EXPECT_EQ(RaisedMessage(ts, [&] { Executed(statement); }), "$lang_messages.ERROR_SSQL_SUM_OVERFLOW") << statement;
}

// A sum that outgrows its column stops CREATE TABLE ... SELECT part-way: the groups
// folded so far stay in the new table, in the order they first appeared, each as it
// was before the failing row's sum (the columns before the sum have that row folded in,
// those after it have not), on either path: in memory (integer cells only), and
// through the result table (a float column added last, dropped from the comparison).
TEST_F(SelectTest, AFailedIntegerGroupingLeavesTheGroupsFoldedSoFarOnEitherPath) {
  const int64_t big = int64_t{1} << 62;
  // v overflows in the first group (row 4), w in a later one (row 6); n's first value
  // in group 5 (row 7) does not fit an int16.
  Fill("o", {{"g", "int"}, {"v", "int64"}, {"w", "int64"}, {"n", "int"}, {"f", "float"}},
       {{int64_t{1}, int64_t{1}, int64_t{0}, int64_t{1}, 1.0},
        {int64_t{2}, int64_t{5}, int64_t{0}, int64_t{1}, 1.0},
        {int64_t{1}, big, int64_t{0}, int64_t{1}, 1.0},
        {int64_t{3}, int64_t{7}, big, int64_t{1}, 1.0},
        {int64_t{1}, big, int64_t{0}, int64_t{1}, 1.0},
        {int64_t{4}, int64_t{7}, int64_t{0}, int64_t{1}, 1.0},
        {int64_t{3}, int64_t{1}, big, int64_t{1}, 1.0},
        {int64_t{5}, int64_t{1}, int64_t{0}, int64_t{40000}, 1.0}});
  struct Case {
    const char* columns;  // declared columns of the new table, or ""
    const char* list;
    const char* error;  // the column named by the error, or null
    Rows rows;
  };
  const Case cases[] = {
      {"", "g, sum(v)", "SUM(v)", {"1|4611686018427387905", "2|5", "3|7"}},
      {"", "g, sum(w)", "SUM(w)", {"1|0", "2|0", "3|4611686018427387904", "4|0"}},
      // A plain column after the sum keeps the value of the group's row before the
      // failing one; a constant comes after that.
      {"",
       "g, sum(w), v, 9",
       "SUM(w)",
       {"1|0|4611686018427387904|9", "2|0|5|9", "3|4611686018427387904|7|9", "4|0|7|9"}},
      {"", "g, count(v), sum(w), min(v)", "SUM(w)", {"1|3|0|1", "2|1|0|5", "3|2|4611686018427387904|7", "4|1|0|7"}},
      {"", "g, max(v), min(v), max(w), min(w)", nullptr,
       {"1|4611686018427387904|1|0|0", "2|5|5|0|0", "3|7|1|4611686018427387904|4611686018427387904", "4|7|7|0|0",
        "5|1|1|0|0"}},
      {"(g int, c int, s int16)", "g, count(n), sum(n)", "s", {"1|3|3", "2|1|1", "3|2|2", "4|1|1", "5|1|NULL"}},
  };
  int made = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.list);
    std::vector<std::pair<Rows, std::string>> outcomes;
    for (const char* extra : {"", ", f"}) {
      std::string name = "made" + std::to_string(made++);
      std::string columns = k.columns;
      if (*extra != '\0' && !columns.empty()) columns.insert(columns.size() - 1, ", f float");
      std::string statement = "create table " + name + " " + columns + " select " + k.list +
                              (*extra != '\0' ? ", sum(f)" : "") + " from o group by g";
      std::string error;
      try {
        Run(statement);
      } catch (const sstring&) {
        error = ts->errorStream->str() + " " + GetErrorParameter(ts, 1).text;
        ts->ClearError();
      }
      Rows rows = Executed("select * from " + name);
      if (*extra != '\0')
        for (std::string& row : rows) row.erase(row.rfind('|'));
      outcomes.push_back({rows, error});
    }
    EXPECT_EQ(outcomes[0].first, k.rows);
    EXPECT_EQ(outcomes[0].second,
              k.error == nullptr ? "" : std::string("$lang_messages.ERROR_SSQL_SUM_OVERFLOW ") + k.error);
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// Groups whose memory would pass the bound move to the result table and the map of
// groups part-way through the scan, and the rest fold there; a bound too small for even
// a few groups sends the statement through the result table from the start. The rows
// are the same whichever way, and so is a sum that overflows after the move.
TEST_F(SelectTest, IntegerGroupsPastTheirMemoryBoundMoveToTheResultTable) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 3000; i++)
    rows.push_back({(i * 7919) % 1000, i % 3, i - 1500, i % 7 == 0 ? kNull : Cell(i % 50), 0.5});
  Fill("many", {{"g", "int"}, {"h", "int16"}, {"v", "int"}, {"n", "int"}, {"f", "float"}}, rows);
  struct Restore {
    ~Restore() { SSQLIntegerGroups::SetMemoryBoundForTesting(0); }
  } restore;
  for (const char* list : {"g, h, sum(v), count(n), max(n), min(v), 3", "h, g, min(n), sum(n)"}) {
    SCOPED_TRACE(list);
    std::string integers = std::string("select ") + list + " from many group by g, h";
    Rows folded = Executed(std::string("select ") + list + ", sum(f) from many group by g, h");
    for (std::string& row : folded) row.erase(row.rfind('|'));
    ASSERT_EQ(folded.size(), 3000u);
    EXPECT_EQ(Executed(integers), folded);
    for (int64_t bound : {int64_t{4096}, int64_t{60000}, int64_t{1}}) {
      SCOPED_TRACE(bound);
      SSQLIntegerGroups::SetMemoryBoundForTesting(bound);
      Rows inMemory;
      std::string trace;
      {
        TableDebugCapture capture(ts);
        inMemory = Executed(integers);
        trace = capture.out.str();
      }
      EXPECT_EQ(inMemory, folded);
      EXPECT_EQ(trace.find("Groups in memory reached their bound") != std::string::npos, bound > 1) << trace;
      SSQLIntegerGroups::SetMemoryBoundForTesting(0);
    }
  }
  // A sum that overflows after the move leaves every group folded so far, as through
  // the result table.
  // (40 groups; the bound holds 16.)
  std::vector<std::vector<Cell>> late = {{int64_t{1}, int64_t{1} << 62, 1.0}};
  Rows expected = {"1|4611686018427387904"};
  for (int64_t g = 2; g <= 40; g++) {
    late.push_back({g, int64_t{1}, 1.0});
    expected.push_back(std::to_string(g) + "|1");
  }
  late.push_back({int64_t{1}, int64_t{1} << 62, 1.0});
  late.push_back({int64_t{41}, int64_t{1}, 1.0});
  Fill("late", {{"g", "int"}, {"v", "int64"}, {"f", "float"}}, late);
  SSQLIntegerGroups::SetMemoryBoundForTesting(1000);
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("create table late1 select g, sum(v) from late group by g"); }),
            "$lang_messages.ERROR_SSQL_SUM_OVERFLOW");
  SSQLIntegerGroups::SetMemoryBoundForTesting(0);
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("create table late2 select g, sum(v), sum(f) from late group by g"); }),
            "$lang_messages.ERROR_SSQL_SUM_OVERFLOW");
  Rows viaTable = Executed("select * from late2");
  for (std::string& row : viaTable) row.erase(row.rfind('|'));
  EXPECT_EQ(viaTable, expected);
  EXPECT_EQ(Executed("select * from late1"), viaTable);
}

TEST_F(SelectTest, CountStarStarAndSumStar) {
  CountingTable();
  EXPECT_EQ(Iterated("select count(*) from t"), (Rows{"10"}));
  EXPECT_EQ(Iterated("select count(*) from t where b >= 3 order by a"), (Rows{"6"}));
  EXPECT_EQ(Iterated("select count(*) from t limit 1, 5"), (Rows{}));
  EXPECT_EQ(Iterated("select * from t limit 2, 3"), (Rows{"2|6|98", "3|2|97", "4|5|96"}));
  EXPECT_EQ(Iterated("select * from t where b = 0"), (Rows{"0|0|100", "7|0|93"}));
  // sum(*) adds up every column; the int16 column's sum does not wrap.
  EXPECT_EQ(Iterated("select sum(*) from t"), (Rows{"45|30|955"}));
  auto q = ParseSSQL(ts, "select sum(*) from t");
  Table* result = q->Execute(ts, false);
  EXPECT_EQ(result->columns[1].width, 8);
  release_table(ts, result);
  // "*" among other entries, and t.*, stand for every column.
  EXPECT_EQ(Iterated("select c, * from t where a = 1"), (Rows{"99|1|3|99"}));
  EXPECT_EQ(Iterated("select x.* from t x where a = 2"), (Rows{"2|6|98"}));
}

// count(*) of a whole stored table is taken from its row count; it must agree with a
// count that visits the rows, after rows were added and deleted, for an emptied table,
// a table made by a query, and where the general path still counts (a WHERE, a join).
TEST_F(SelectTest, CountStarOfAWholeTableAgreesWithTheScanningCount) {
  CountingTable();
  Fill("dup", {{"a", "int"}}, {{int64_t{1}}, {int64_t{1}}, {int64_t{2}}});
  struct Case {
    const char* before;  // a statement run first, or null
    const char* counted;
    const char* scanned;
    const char* expected;
  };
  std::vector<Case> cases = {
      {nullptr, "select count(*) from t", "select count(a) from t", "10"},
      {nullptr, "select count(*) from t where b >= 3", "select count(a) from t where b >= 3", "6"},
      {nullptr, "select count(*) from t x left join dup y on x.a = y.a", "select count(x.a) from t x left join dup y on x.a = y.a",
       "11"},
      {"create table made select a, b, c from t where b > 2", "select count(*) from made", "select count(a) from made", "6"},
      {"delete from t where a < 4", "select count(*) from t", "select count(a) from t", "6"},
      {"insert into t select a, b, c from made", "select count(*) from t", "select count(a) from t", "12"},
      {"delete from t where a >= 0", "select count(*) from t", "select count(a) from t", "0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.counted);
    if (k.before != nullptr) {
      auto q = ParseSSQL(ts, k.before);
      release_table(ts, q->Execute(ts, false));
    }
    EXPECT_EQ(Iterated(k.counted), (Rows{k.expected}));
    EXPECT_EQ(Iterated(k.scanned), (Rows{k.expected}));
  }
}

TEST_F(SelectTest, LimitMeansTheSameInEveryIterationModeAndInTheResultTable) {
  CountingTable();
  struct Case {
    const char* statement;
    int32_t mode;
    Rows rows;
  };
  // b by a: 0 3 6 2 5 1 4 0 3 6.
  const Case cases[] = {
      {"select a, b from t limit 5, 3", 0, {"5|1", "6|4", "7|0"}},
      {"select a from t limit 0", 0, {}},
      {"select a from t limit 8, 5", 0, {"8", "9"}},
      {"select a from t where b > 3 limit 2, 2", 1, {"6", "9"}},
      {"select a from t where b > 3", 1, {"2", "4", "6", "9"}},
      {"select a from t where b > 3 limit 3, 5", 1, {"9"}},
      {"select a from t where b > 3 order by a desc limit 2, 2", 2, {"4", "2"}},
      {"select b, count(a), sum(c) from t group by b order by b limit 1, 3", 2, {"1|1|95", "2|1|97", "3|2|191"}},
      {"select b, sum(c) from t group by b order by 2 desc limit 2", 2, {"0|193", "3|191"}},
      {"select max(c) from t where a > 4 limit 0, 1", 2, {"95"}},
      {"select 5, a from t limit 1, 2", 2, {"5|1", "5|2"}},
  };
  for (const Case& c : cases) {
    int32_t mode = -1;
    EXPECT_EQ(Iterated(c.statement, &mode), c.rows) << c.statement;
    EXPECT_EQ(mode, c.mode) << c.statement;
    EXPECT_EQ(Executed(c.statement), c.rows) << c.statement;
  }
}

// Integer rows read in blocks are the rows read one by one, cell for cell, on every
// iteration path: read directly (all rows, a LIMIT range, the rows a WHERE admits) and
// from a result table (grouped, with ties, ordered), with NULLs, narrow cells, extreme
// values, an empty table and more rows than one read-ahead block. Columns that are not
// plain integers are refused, to be read row by row.
TEST_F(SelectTest, IntegerRowsReadInBlocksAreTheRowsReadOneByOne) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t a = 0; a < 40000; a++) {
    Cell n = a % 7 == 3 ? kNull : Cell{int64_t{a % 11 - 5}};
    Cell big = a % 5 == 0 ? Cell{INT64_MAX - 1} : a % 5 == 1 ? Cell{INT64_MIN + 1} : Cell{a * 1000003};
    rows.push_back({a, a % 13, n, big, a * 0.5, a % 1000});
  }
  Fill("wide", {{"a", "int"}, {"g", "int16"}, {"n", "int32"}, {"big", "int64"}, {"f", "float"}, {"k", "int"}}, rows);
  Fill("none", {{"a", "int"}, {"b", "int"}}, {});
  Fill("named", {{"page", "custom_itemnum"}, {"hits", "int"}},
       {{std::string("/b"), int64_t{3}}, {std::string("/a"), int64_t{5}}});
  Fill("items", {{"page", "database_itemnum"}, {"hits", "int"}}, {{int64_t{7}, int64_t{3}}, {kNull, int64_t{5}}});
  struct Case {
    const char* statement;
    int32_t mode;
  };
  const Case cases[] = {
      {"select a, g, n, big from wide", 0},
      {"select big, a from wide limit 100, 30000", 0},
      {"select n, a from wide where g = 4", 1},
      {"select a, big from wide where g > 2 limit 5, 20000", 1},
      // Groups with equal sums: their order is the order the groups were written in.
      {"select g, sum(n), count(a), max(big) from wide group by g", 2},
      {"select n, sum(g) from wide group by n order by 2 desc", 2},
      {"select k, sum(n) from wide group by k", 2},
      {"select sum(g), max(big), min(n) from wide where a > 39990", 2},
      {"select a, b from none", 0},
      {"select a, sum(b) from none group by a", 2},
      {"select page, hits from items", 0},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> expected;
    uint32_t columns = 0;
    {
      auto q = ParseSSQL(ts, c.statement);
      q->PrepareSelect(ts);
      q->StartResultIteration(ts);
      EXPECT_EQ(q->iterationMode, c.mode) << c.statement;
      columns = q->GetNumResultColumns();
      SSQLResultRow row(nullptr, nullptr, -1);
      while (q->NextResultRow(ts, &row))
        for (uint32_t i = 0; i < columns; i++) expected.push_back(row.GetIntValue(ts, i));
    }
    // The columns in reverse order, so that the list is not the result's own.
    std::vector<uint32_t> list;
    for (uint32_t i = columns; i > 0; i--) list.push_back(i - 1);
    for (int64_t block : {int64_t{1}, int64_t{7}, int64_t{4096}, int64_t{100000}}) {
      auto q = ParseSSQL(ts, c.statement);
      q->PrepareSelect(ts);
      q->StartResultIteration(ts);
      std::vector<int64_t> read;
      std::vector<int64_t> values(static_cast<size_t>(block) * columns);
      int64_t got;
      while ((got = q->NextResultIntegerRows(ts, list.data(), list.size(), values.data(), block)) > 0) {
        ASSERT_LE(got, block) << c.statement;
        for (int64_t r = 0; r < got; r++)
          for (uint32_t i = 0; i < columns; i++) read.push_back(values[static_cast<size_t>(r) * columns + columns - 1 - i]);
      }
      EXPECT_EQ(got, 0) << c.statement;
      EXPECT_EQ(q->NextResultIntegerRows(ts, list.data(), list.size(), values.data(), block), 0) << c.statement;
      EXPECT_EQ(read, expected) << c.statement << ", blocks of " << block;
    }
  }
  for (const char* statement : {"select a, f from wide", "select page, hits from named", "select g, set(a) from wide group by g"}) {
    auto q = ParseSSQL(ts, statement);
    q->PrepareSelect(ts);
    q->StartResultIteration(ts);
    const uint32_t list[] = {0, 1};
    int64_t values[2];
    EXPECT_EQ(q->NextResultIntegerRows(ts, list, 2, values, 1), -1) << statement;
    // Nothing was read: the first row is still the first.
    SSQLResultRow row(nullptr, nullptr, -1);
    ASSERT_TRUE(q->NextResultRow(ts, &row)) << statement;
    EXPECT_EQ(row.row, 0) << statement;
  }
}

// A WHERE of one integer column equal to a constant reads that column's cells in blocks
// and hands only the rows holding the constant to the condition; the rows, groups and
// sums are the ones the general comparison ("c = x", which does not take that path)
// gives: aggregated, grouped, copied, cut by LIMIT, ordered; on narrow and item-number
// cells, with NULLs, negative and extreme values, ties among groups, across read-ahead
// blocks, and on an empty table.
TEST_F(SelectTest, AnEqualityOnOneIntegerColumnSelectsTheRowsTheGeneralComparisonSelects) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 20000; i++) {
    Cell k = i % 17 == 0 ? kNull : Cell{i % 23 - 11};
    Cell n = i % 19 == 0 ? kNull : Cell{i % 5};
    Cell b = i % 101 == 0 ? Cell{INT64_MAX - 1} : i % 103 == 0 ? Cell{INT64_MIN + 1} : Cell{i * 7919};
    rows.push_back({i, k, n, b, i % 9 == 0 ? kNull : Cell{i % 7 + 1}});
  }
  Fill("eq", {{"id", "int"}, {"k", "int32"}, {"n", "int16"}, {"b", "int64"}, {"p", "database_itemnum"}}, rows);
  Fill("empty", {{"a", "int"}, {"b", "int"}}, {});
  struct Case {
    std::string select;  // ends where the condition goes
    std::string column;
    std::string constant;
    std::string rest;
  };
  const Case cases[] = {
      {"select sum(n), count(id), max(b), min(b) from eq where ", "k", "5", ""},
      {"select k, sum(n), count(id) from eq where ", "n", "2", " group by k"},
      {"select p, sum(n) from eq where ", "k", "-11", " group by p"},
      {"select id, b, p from eq where ", "k", "-3", ""},
      {"select id from eq where ", "k", "4", " limit 7, 5"},
      {"select id, b from eq where ", "p", "3", " order by b desc limit 6"},
      {"select count(id) from eq where ", "b", "9223372036854775806", ""},
      {"select id from eq where ", "b", "-9223372036854775807", ""},
      {"select count(id), sum(b) from eq where ", "k", "1000000", ""},
      {"select count(id) from eq where ", "id", "19999", ""},
      {"select sum(b) from empty where ", "a", "1", ""},
  };
  for (const Case& c : cases) {
    const std::string blocks = c.select + c.column + " = " + c.constant + c.rest;
    const std::string general = c.select + c.constant + " = " + c.column + c.rest;
    SCOPED_TRACE(blocks);
    Rows expected = Executed(general);
    std::string trace;
    Rows got;
    {
      TableDebugCapture capture(ts);
      got = Executed(blocks);
      trace = capture.out.str();
    }
    EXPECT_EQ(got, expected);
    EXPECT_NE(trace.find("in blocks"), std::string::npos) << trace;
    // ANDed with TRUE, the same.
    EXPECT_EQ(Executed(c.select + "1 = 1 and " + c.column + " = " + c.constant + c.rest), expected);
  }
  // Ties: groups of equal sums stay in the order the general path writes them.
  EXPECT_EQ(Executed("select n, count(id) from eq where k = 2 group by n"),
            Executed("select n, count(id) from eq where 2 = k group by n"));
  Rows some = Executed("select count(id) from eq where k = 5");
  EXPECT_EQ(some, (Rows{std::to_string(std::count_if(rows.begin(), rows.end(), [](const std::vector<Cell>& r) {
                     return std::holds_alternative<int64_t>(r[1]) && std::get<int64_t>(r[1]) == 5;
                   }))}));
  // Other conditions take the general path.
  for (const char* other : {"select count(id) from eq where k = 5 or n = 1", "select count(id) from eq where k = 2.5",
                            "select count(id) from eq where k >= 5"}) {
    TableDebugCapture capture(ts);
    Executed(other);
    EXPECT_EQ(capture.out.str().find("in blocks"), std::string::npos) << other;
  }
}

TEST_F(SelectTest, ResultColumnsAndRowsOfDirectIteration) {
  CountingTable();
  auto q = ParseSSQL(ts, "select c as hundred, a from t where b = 6");
  q->PrepareSelect(ts);
  q->StartResultIteration(ts);
  ASSERT_EQ(q->GetNumResultColumns(), 2u);
  // Read directly, the columns keep their source names.
  EXPECT_STREQ(q->GetResultColumnName(ts, 0), "c");
  EXPECT_STREQ(q->GetResultColumnName(ts, 1), "a");
  std::unique_ptr<SSQLResultRow> first(q->GetNextResultRow(ts));
  std::unique_ptr<SSQLResultRow> second(q->GetNextResultRow(ts));
  EXPECT_EQ(q->GetNextResultRow(ts), nullptr);
  EXPECT_EQ(q->GetNextResultRow(ts), nullptr);
  // Rows stay readable after the next one was handed out.
  EXPECT_EQ(first->GetIntValue(ts, 0), 98);
  EXPECT_EQ(second->GetIntValue(ts, 1), 9);
  EXPECT_EQ(first->GetColumnType(ts, 0), TABLE_COLUMN_INT);
  // No result table was made.
  EXPECT_FALSE(fs::exists(TablesDir() / ("_select_result_" + std::to_string(CurrentProcessId()) + "_0")));
}

TEST_F(SelectTest, ResultTablesAreNamedPerProcessAndGoneWhenReleased) {
  CountingTable();
  std::string prefix = "_select_result_" + std::to_string(CurrentProcessId()) + "_";
  auto q1 = ParseSSQL(ts, "select a from t order by a");
  Table* first = q1->Execute(ts, false);
  auto q2 = ParseSSQL(ts, "select a from t order by a");
  Table* second = q2->Execute(ts, false);
  ASSERT_EQ(std::string(first->name.text).rfind(prefix, 0), 0u) << first->name.text;
  int64_t next = std::stoll(std::string(first->name.text).substr(prefix.size()));
  EXPECT_EQ(first->name, sstring((prefix + std::to_string(next)).c_str()));
  EXPECT_EQ(second->name, sstring((prefix + std::to_string(next + 1)).c_str()));
  release_table(ts, first);
  release_table(ts, second);
  wait_for_async_io_to_finish(ts);
  EXPECT_FALSE(fs::exists(TablesDir() / (prefix + std::to_string(next))));
}

TEST_F(SelectTest, OrderByNamesPositionsAndItemNumbers) {
  GroupTable();
  EXPECT_EQ(Iterated("select g, x from s order by x desc, g"),
            (Rows{"1|NULL", "3|NULL", "1|5", "-1|4", "2|-3", "2|-7"}));
  EXPECT_EQ(Iterated("select s, g from s order by s, 2 desc"), (Rows{"a|1", "a|-1", "b|2", "b|1", "c|3", "NULL|2"}));
  EXPECT_EQ(Iterated("select g, sum(x) as total from s group by g order by total desc limit 2"),
            (Rows{"3|NULL", "1|5"}));
  EXPECT_EQ(RaisedText(ts, [&] { Executed("select g from s order by nothing"); }),
            "Attempt to ORDER BY non-existent field 'nothing'");
}

TEST_F(SelectTest, SortedSegmentsGiveTheOrderOfAnInMemorySort) {
  std::vector<std::vector<Cell>> rows;
  uint64_t x = 88172645463325252ull;
  for (int64_t r = 0; r < 3000; r++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rows.push_back({static_cast<int64_t>(x % 97) - 40, r, std::string("v") + std::to_string(x % 13)});
  }
  Fill("big", {{"k", "int"}, {"id", "int"}, {"s", "varchar"}}, rows);
  const char* statement = "select k, id, s from big where id != 17 order by k desc, s, id limit 5, 2900";
  Rows inMemory = Executed(statement);
  ASSERT_EQ(inMemory.size(), 2900u);
  Rows segmented;
  {
    // Segments of a few hundred rows of 24 bytes.
    TinyBudget budget(2000);
    TableDebugCapture capture(ts);
    segmented = Executed(statement);
    EXPECT_GE(capture.Count("New sort buffer table name: "), 5);
  }
  EXPECT_EQ(segmented, inMemory);
  // The texts came through the segments' shared strings files.
  EXPECT_EQ(inMemory.front().substr(0, 3), "56|");
  EXPECT_EQ(inMemory.front()[inMemory.front().rfind('|') + 1], 'v');
}

// ORDER BY with a LIMIT gives the rows of the full sort's range, ties in the order of
// the full sort: grouped and not, NULLs, several keys, both directions, LIMIT 0, a range
// past the last row and one longer than the rows. Where the range ends early only its
// rows are put in order.
TEST_F(SelectTest, LimitedOrdersAreTheRangeOfTheFullSort) {
  std::vector<std::vector<Cell>> rows;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  const char* texts[] = {"b", "A", "a", "c"};
  for (int64_t r = 0; r < 400; r++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rows.push_back({static_cast<int64_t>(x % 9), x % 7 == 0 ? kNull : Cell{static_cast<int64_t>((x >> 8) % 5) - 2},
                    (x >> 16) % 11 == 0 ? kNull : Cell{static_cast<double>((x >> 20) % 6) / 2},
                    (x >> 24) % 13 == 0 ? kNull : Cell{std::string(texts[(x >> 28) % 4])}, r});
  }
  Fill("ties", {{"g", "int"}, {"x", "int"}, {"f", "float"}, {"s", "varchar"}, {"id", "int"}}, rows);
  const char* orders[] = {
      "select g, x, f, s, id from ties order by g",
      "select g, x, f, s, id from ties order by x desc",
      "select g, x, f, s, id from ties where id != 3 order by s, f desc",
      "select g, x, f, s, id from ties order by f, x desc, s desc, g",
      "select g, count(id), sum(x), max(f) from ties group by g order by 2 desc",
      "select x, count(id), min(s) from ties group by x order by 3, 2",
      "select s, g, sum(id) from ties group by s, g order by s desc, 3",
      "select g, x, count(id) from ties group by g, x order by 3 desc, 1",
  };
  // (start, count)
  const std::pair<int64_t, int64_t> ranges[] = {{0, 10}, {0, 1}, {0, 0}, {3, 5}, {17, 1}, {0, 100000},
                                                {390, 20}, {395, 3}, {500, 10}, {0, 199}};
  for (const char* order : orders) {
    Rows full = Executed(order);
    ASSERT_FALSE(full.empty()) << order;
    EXPECT_EQ(Iterated(order), full) << order;
    for (const auto& [start, count] : ranges) {
      std::string statement = std::string(order) + " limit " + std::to_string(start) + ", " + std::to_string(count);
      size_t from = std::min(static_cast<size_t>(start), full.size());
      size_t to = std::min(static_cast<size_t>(start + count), full.size());
      Rows expected(full.begin() + static_cast<std::ptrdiff_t>(from), full.begin() + static_cast<std::ptrdiff_t>(to));
      int gathered = 0;
      {
        TableDebugCapture capture(ts);
        EXPECT_EQ(Executed(statement), expected) << statement;
        gathered = capture.Count("Total time to keep the first ");
      }
      EXPECT_EQ(Iterated(statement), expected) << statement;
      // The 400-row statements gather their first rows up to the 200th.
      if (full.size() > 300 && count > 0 && start + count <= 200) {
        EXPECT_EQ(gathered, 1) << statement;
      }
    }
  }
}

// Under a modest memory budget a large ORDER BY takes more, smaller segments: each
// segment's rows, and what sorting them takes (a copy of the rows and the sort's array
// of entries), fit in the memory there is.
TEST_F(SelectTest, LargeOrderByUnderAModestBudgetTakesMoreSegments) {
  // The budget below is what is in use and as much again (and 2 MB): a segment may take
  // half of what is left, and the 6 MB of rows take more than one. A process whose
  // earlier work holds much memory (all tests in one) would need far more rows for that.
  MemoryManager& memory = MemoryManager::Instance();
  if (memory.GetCurrentMemoryUsage() > (int64_t{16} << 20))
    GTEST_SKIP() << "the process already uses " << memory.GetCurrentMemoryUsage() << " bytes";
  std::vector<std::vector<Cell>> rows;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> keys;
  for (int64_t r = 0; r < 1000; r++) {
    int64_t k = (r * 7919) % 1000;
    rows.push_back({k, r, r % 13, r * 2, r * 3, r * 4});
    keys.emplace_back(-k, r % 13, r);
  }
  Fill("wide", {{"k", "int64"}, {"id", "int64"}, {"g", "int64"}, {"a", "int64"}, {"b", "int64"}, {"c", "int64"}},
       rows);
  // 128,000 rows of 48 bytes: each row 128 times.
  for (int i = 0; i < 7; i++) Run("insert into wide select k, id, g, a, b, c from wide");
  std::sort(keys.begin(), keys.end());
  Rows expected;
  for (const auto& [k, g, id] : keys)
    for (int copy = 0; copy < 128; copy++)
      expected.push_back(std::to_string(-k) + "|" + std::to_string(id) + "|" + std::to_string(g) + "|" +
                         std::to_string(id * 2) + "|" + std::to_string(id * 3) + "|" + std::to_string(id * 4));

  int64_t saved = memory.GetMaximumMemoryUsage();
  memory.SetMaximumMemoryUsageBytes(2 * memory.GetCurrentMemoryUsage() + (int64_t{2} << 20));
  Rows got;
  std::string raised;
  int segments = 0;
  {
    TableDebugCapture capture(ts);
    raised = RaisedText(ts, [&] { got = Executed("select k, id, g, a, b, c from wide order by k desc, g, id"); }, "");
    segments = capture.Count("New sort buffer table name: ");
  }
  memory.SetMaximumMemoryUsageBytes(saved);
  EXPECT_EQ(raised, "");
  EXPECT_GE(segments, 2);
  EXPECT_EQ(got, expected);
}

// Statements run at once on two threads of one process (two web requests on one profile)
// each keep their own result table: neither drops the other's.
TEST_F(SelectTest, ResultTablesOfThreadsRunningAtOnceAreTheirOwn) {
  CountingTable();
  c.gs->ShareConfigTree();
  std::barrier bothHold(2);
  std::string names[2];
  Rows rows[2];
  bool raised[2] = {false, false};
  auto select = [&](int i) {
    ThreadStruct* own = new ThreadStruct(c.gs);
    try {
      auto q = ParseSSQL(own, i == 0 ? "select a from t where a < 5 order by a desc" : "select c from t order by c");
      Table* result = q->Execute(own, false);
      names[i] = result->name.text;
      bothHold.arrive_and_wait();  // each has made its table before either reads
      for (int64_t r = 0; r < result->GetNumRows(); r++)
        rows[i].push_back(std::to_string(result->GetIntCell(own, r, 0, true)));
      bothHold.arrive_and_wait();
      release_table(own, result);
    } catch (...) {
      raised[i] = true;
      bothHold.arrive_and_drop();  // the other thread goes on alone
    }
    delete own;
  };
  std::thread first(select, 0), second(select, 1);
  first.join();
  second.join();
  EXPECT_FALSE(raised[0] || raised[1]);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(rows[0], (Rows{"4", "3", "2", "1", "0"}));
  EXPECT_EQ(rows[1], (Rows{"91", "92", "93", "94", "95", "96", "97", "98", "99", "100"}));
}

TEST_F(SelectTest, CreateTableSelectAndPlainCreateTable) {
  CountingTable();
  Run("create table sums select b, sum(c) as total, count(a) as n from t group by b order by total desc limit 3");
  EXPECT_EQ(Contents("sums"), (Rows{"0|193|2", "3|191|2", "6|189|2"}));
  LocalFileTable* sums = Open("sums", nullptr, true);
  EXPECT_EQ(sums->GetColumnNumber(ts, "total"), 1);
  release_table(ts, sums);
  // A CREATE TABLE replaces a table of its name.
  Run("create table sums (id int auto_increment, label varchar(20), amount int16)");
  EXPECT_EQ(Contents("sums"), (Rows{}));
  // Declared columns are fed by the select list, position by position; one the list
  // does not reach is NULL (numbered when auto_increment).
  Run("create table copies (x int64, y int) select c from t where a < 2");
  EXPECT_EQ(Contents("copies"), (Rows{"100|NULL", "99|NULL"}));
  // A table cannot be rebuilt from itself: it would be gone before it is read.
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("create table t select a from t"); }),
            "$lang_messages.ERROR_SSQL_CREATE_READS_ITSELF");
  EXPECT_EQ(Contents("t").size(), 10u);
}

TEST_F(SelectTest, InsertSelectAppendsAndNeverCutsTheTargetsRows) {
  CountingTable();
  Fill("target", {{"n", "int"}, {"m", "int"}}, {{int64_t{-1}, int64_t{-1}}, {int64_t{-2}, int64_t{-2}}});
  Run("insert into target select a, c from t where b = 6");
  EXPECT_EQ(Contents("target"), (Rows{"-1|-1", "-2|-2", "2|98", "9|91"}));
  // ORDER BY with LIMIT cuts the selected rows, not the target's.
  Run("insert into target select a, c from t order by c limit 1, 2");
  EXPECT_EQ(Contents("target"), (Rows{"-1|-1", "-2|-2", "2|98", "9|91", "8|92", "7|93"}));
  // An aggregate is a new row, not folded into the target's first row.
  Run("insert into target select count(a), sum(c) from t where a < 3");
  EXPECT_EQ(Contents("target").back(), "3|297");
  Run("insert into target select count(*) from t");
  EXPECT_EQ(Contents("target").back(), "10|NULL");
  EXPECT_EQ(Contents("target").size(), 8u);
  // LIMIT on a plain INSERT counts selected rows.
  Run("insert into target select a, b from t where b > 3 limit 1, 2");
  EXPECT_EQ(Contents("target").size(), 10u);
  EXPECT_EQ(Contents("target").back(), "6|4");
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("insert into missing select a from t"); }),
            "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
  // Nothing was appended to a missing table, and nothing made for it.
  EXPECT_FALSE(fs::exists(TableDir("missing")));
}

// An append of one table's integer rows to another (every column fed in order, no
// aggregation): each cell arrives as it was, NULLs, negatives and the widths' extremes
// among them, after the target's own rows; and the same append through the
// column-by-column copy (a text column along) stores the same integers.
TEST_F(SelectTest, InsertSelectOfIntegerRowsCopiesEveryCell) {
  const std::vector<std::vector<Cell>> rows = {{int64_t{-300}, kNull, int64_t{1} << 40},
                                              {kNull, int64_t{-7}, int64_t{-5}},
                                              {int64_t{32767}, int64_t{2147483647}, kNull},
                                              {int64_t{-32768}, int64_t{-2147483647}, int64_t{-(int64_t{1} << 62)}}};
  Fill("src", {{"a", "int16"}, {"b", "int"}, {"c", "int64"}}, rows);
  Fill("dst", {{"a", "int16"}, {"b", "int"}, {"c", "int64"}}, {{int64_t{1}, int64_t{2}, int64_t{3}}});
  Run("insert into dst select * from src");
  Run("insert into dst select a, b, c from src where b = -7");
  const Rows copied = {"-300|NULL|1099511627776", "NULL|-7|-5", "32767|2147483647|NULL",
                       "-32768|-2147483647|-4611686018427387904"};
  Rows expected = {"1|2|3"};
  expected.insert(expected.end(), copied.begin(), copied.end());
  expected.push_back("NULL|-7|-5");
  EXPECT_EQ(Contents("dst"), expected);
  std::vector<std::vector<Cell>> withText;
  for (const std::vector<Cell>& row : rows) {
    withText.push_back(row);
    withText.back().push_back(std::string("x"));
  }
  Fill("srctext", {{"a", "int16"}, {"b", "int"}, {"c", "int64"}, {"s", "varchar"}}, withText);
  Fill("dsttext", {{"a", "int16"}, {"b", "int"}, {"c", "int64"}, {"s", "varchar"}}, {});
  Run("insert into dsttext select * from srctext");
  EXPECT_EQ(Iterated("select a, b, c from dsttext"), copied);
}

// The result tables made under Tables from its start to each call of Made().
class ResultTablesWatch {
 public:
  explicit ResultTablesWatch(const std::string& folder) : watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~ResultTablesWatch() { close(watch); }
  std::vector<std::string> Made() {
    std::vector<std::string> names;
    alignas(struct inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof(buffer))) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(struct inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (std::string name = reinterpret_cast<inotify_event*>(p)->name; name.find("_select_result_") == 0)
          names.push_back(name);
    return names;
  }

 private:
  int watch;
};

// An INSERT that groups, aggregates or sorts fills a work table first. A small one stays
// in memory (no folder of its own appears under Tables), texts and sorting included; one
// that must live on disk (a set column, a sort without grouping) still gives the same
// rows.
TEST_F(SelectTest, InsertThroughASmallWorkTableMakesNoFolderAndKeepsTheRows) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 40; i++)
    rows.push_back({std::string("page ") + std::to_string(i % 5), i % 3, i});
  Fill("hits", {{"page", "varchar"}, {"kind", "int"}, {"n", "int"}}, rows);
  Fill("kinds", {{"kind", "int"}, {"label", "varchar"}},
       {{int64_t{0}, std::string("zero")}, {int64_t{1}, std::string("one")}, {int64_t{2}, std::string("two")}});
  Run("create table sums (page varchar(20), total int, seen int)");
  Run("create table labelled (label varchar(20), total int)");
  Run("create table distinct_numbers (page varchar(20), numbers set)");

  ResultTablesWatch watch(TablesDir());
  Run("insert into sums select page, sum(n), count(n) from hits group by page order by page desc");
  EXPECT_EQ(Contents("sums"), (Rows{"page 4|172|8", "page 3|164|8", "page 2|156|8", "page 1|148|8", "page 0|140|8"}));
  Run("insert into labelled select k.label, sum(h.n) from hits h join kinds k on h.kind = k.kind group by k.label "
      "order by k.label");
  EXPECT_EQ(Contents("labelled"), (Rows{"one|247", "two|260", "zero|273"}));
  Run("insert into sums select max(page), sum(n), count(n) from hits where n < 4");
  EXPECT_EQ(Contents("sums").back(), "NULL|6|4");  // the MAX of texts is NULL
  Run("insert into labelled select page, sum(n) from hits group by page order by page desc limit 1, 2");
  EXPECT_EQ(Contents("labelled"), (Rows{"one|247", "two|260", "zero|273", "page 3|164", "page 2|156"}));
  EXPECT_EQ(watch.Made(), (std::vector<std::string>{}));

  // On disk, and gone again with the statement.
  Run("insert into distinct_numbers select page, count(distinct n) from hits where n > 0 group by page order by page "
      "limit 2");
  EXPECT_EQ(Contents("distinct_numbers"), (Rows{"page 0|7", "page 1|8"}));
  Run("insert into labelled select page, n from hits where n > 36 order by n desc");
  EXPECT_EQ(Contents("labelled").size(), 8u);
  EXPECT_EQ(Contents("labelled").back(), "page 2|37");
  EXPECT_FALSE(watch.Made().empty());
  for (const auto& entry : fs::directory_iterator(TablesDir()))
    EXPECT_EQ(entry.path().filename().string().find("_select_result_"), std::string::npos) << entry.path();
}

// A SELECT's result is read through the table it returns: a small one is kept in memory
// the same way, grouped, aggregated, joined or limited, and one that sorts without
// grouping or counts distinct values still goes through a table on disk, with the same
// rows either way.
TEST_F(SelectTest, ASmallSelectResultMakesNoFolder) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 40; i++) rows.push_back({std::string("page ") + std::to_string(i % 5), i % 3, i});
  Fill("hits", {{"page", "varchar"}, {"kind", "int"}, {"n", "int"}}, rows);
  Fill("kinds", {{"kind", "int"}, {"label", "varchar"}},
       {{int64_t{0}, std::string("zero")}, {int64_t{1}, std::string("one")}, {int64_t{2}, std::string("two")}});

  ResultTablesWatch watch(TablesDir());
  // Nor does a group map kept in memory make the task's folder of temporary files.
  const fs::path task = fs::path(TaskTemporaryFilePath(ts, "probe", false).text).parent_path();
  ASSERT_FALSE(fs::exists(task));
  const std::vector<std::pair<std::string, Rows>> inMemory = {
      {"select page, sum(n), count(n) from hits group by page", {"page 0|140|8", "page 1|148|8", "page 2|156|8",
                                                                  "page 3|164|8", "page 4|172|8"}},
      {"select page, sum(n) from hits group by page order by page desc limit 1, 2", {"page 3|164", "page 2|156"}},
      {"select k.label, sum(h.n) from hits h join kinds k on h.kind = k.kind group by k.label order by k.label",
       {"one|247", "two|260", "zero|273"}},
      {"select max(n), min(page), count(n) from hits where n > 35", {"39|NULL|4"}},
  };
  for (const auto& [statement, expected] : inMemory) {
    EXPECT_EQ(Iterated(statement), expected) << statement;
    EXPECT_EQ(watch.Made(), (std::vector<std::string>{})) << statement;
    EXPECT_FALSE(fs::exists(task)) << statement;
  }

  const std::vector<std::pair<std::string, Rows>> onDisk = {
      {"select page, n from hits where n > 36 order by n desc", {"page 4|39", "page 3|38", "page 2|37"}},
      {"select page, count(distinct n) from hits where n > 20 group by page order by page limit 2", {"page 0|3", "page 1|4"}},
  };
  for (const auto& [statement, expected] : onDisk) {
    EXPECT_EQ(Iterated(statement), expected) << statement;
    EXPECT_FALSE(watch.Made().empty()) << statement;
  }
  for (const auto& entry : fs::directory_iterator(TablesDir()))
    EXPECT_EQ(entry.path().filename().string().find("_select_result_"), std::string::npos) << entry.path();
}

// The texts of an in-memory work table stay whole in memory: a table of many rows whose
// texts could be long goes through a work table on disk, though its rows alone would fit.
TEST_F(SelectTest, InsertOverManyTextsGoesThroughAWorkTableOnDisk) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t r = 0; r < 1000; r++)
    rows.push_back({std::string("/catalogue/section-") + std::to_string(r % 50) + "/" + std::string(150, 'x'), r % 7});
  Fill("urls", {{"page", "varchar"}, {"n", "int"}}, rows);
  // 256,000 rows.
  for (int i = 0; i < 8; i++) Run("insert into urls select page, n from urls");
  Run("create table per_page (page varchar(200), total int)");
  ResultTablesWatch watch(TablesDir());
  Run("insert into per_page select page, sum(n) from urls group by page order by page");
  EXPECT_FALSE(watch.Made().empty());
  Rows got = Contents("per_page");
  ASSERT_EQ(got.size(), 50u);
  // Section 0 holds rows 0, 50, ..., 950, each 256 times.
  int64_t section0 = 0;
  for (int64_t r = 0; r < 1000; r += 50) section0 += r % 7;
  EXPECT_EQ(got.front(), "/catalogue/section-0/" + std::string(150, 'x') + "|" + std::to_string(section0 * 256));
}

TEST_F(SelectTest, ItemNumberColumnsKeepTheirTexts) {
  Fill("pages", {{"page", "custom_itemnum"}, {"hits", "int"}},
       {{std::string("/b"), int64_t{3}}, {std::string("/a"), int64_t{5}}, {std::string("/b"), int64_t{1}},
        {std::string("/c"), int64_t{2}}});
  // Copied by text: the copy numbers its items itself.
  Run("create table copy select page, hits from pages where hits != 5");
  EXPECT_EQ(Iterated("select page, hits from copy"), (Rows{"/b|3", "/b|1", "/c|2"}));
  LocalFileTable* source = Open("pages", nullptr, true);
  LocalFileTable* copy = Open("copy", nullptr, true);
  EXPECT_NE(source->GetIntCell(ts, 3, 0, false), copy->GetIntCell(ts, 2, 0, false));
  release_table(ts, source);
  release_table(ts, copy);
  // Grouped by item, read from the result table's dictionary.
  EXPECT_EQ(Iterated("select page, sum(hits) from pages group by page order by 2 desc"),
            (Rows{"/a|5", "/b|4", "/c|2"}));
}

TEST_F(SelectTest, BadStatementsRaiseClearErrors) {
  CountingTable();
  EXPECT_EQ(RaisedMessage(ts, [&] { Executed("select a from nowhere"); }), "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
  EXPECT_FALSE(fs::exists(TableDir("nowhere")));
  EXPECT_EQ(RaisedText(ts, [&] { Executed("select nothing from t"); }), "Can't find tableAlias=t, fieldName=nothing in table t");
  EXPECT_EQ(RaisedText(ts, [&] { Executed("select a from t group by nothing"); }),
            "Can't find tableAlias=t, fieldName=nothing in table t");
  EXPECT_EQ(RaisedMessage(ts, [&] { Executed("select u.a from t u right join t v on u.a = v.a"); }),
            "$lang_messages.ERROR_SSQL_RIGHT_JOIN_UNSUPPORTED");
  EXPECT_EQ(RaisedText(ts, [&] { Executed("select u.a from t u join t v on u.a = u.b"); }),
            "SSQL 2: Attempt to join t to t on 'u.a = u.b', but there must be one column from each of the two "
            "tables in the ON condition, and there doesn't seem to be");
  EXPECT_EQ(RaisedText(ts, [&] { Executed("select y.* from t x"); }),
            "Can't find tableAlias=y, fieldName=* in table t");
  // A multi-profile database reads the other profiles' servers, and opens nothing here.
  // (This one names no server: the lookup of its host name fails.)
  config_set_string(ts, profile, "database.meta.subprofiles.0.profile", "other");
  std::string merged = RaisedMessage(ts, [&] { Executed("select a from nowhere"); });
  EXPECT_NE(merged, "<nothing raised>");
  EXPECT_NE(merged, "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
  EXPECT_FALSE(fs::exists(TableDir("nowhere")));
  ConfigNode* database = profile->GetSubnode(ts, "database", false, false);
  database->DeleteNode(ts, database->GetSubnode(ts, "meta", false, false));
}

// SUM, MAX and MIN fold numbers: over texts (sum(*) of a table with a varchar column
// among them) the result is NULL, at once, also when the table holds no string at all.
TEST_F(SelectTest, AggregatesOfTextsAreNull) {
  GroupTable();
  EXPECT_EQ(Iterated("select sum(s), max(s), min(s), count(s) from s"), (Rows{"NULL|NULL|NULL|6"}));
  EXPECT_EQ(Iterated("select g, max(s), sum(x) from s group by g order by g"),
            (Rows{"-1|NULL|4", "1|NULL|5", "2|NULL|-10", "3|NULL|NULL"}));
  EXPECT_EQ(Iterated("select sum(*) from s"), (Rows{"8|-1|4|NULL"}));
  Fill("empty", {{"n", "int"}, {"v", "varchar"}}, {{int64_t{1}, kNull}, {int64_t{2}, kNull}});
  EXPECT_EQ(Executed("select max(v), min(v), sum(n) from empty"), (Rows{"NULL|NULL|3"}));
  Run("create table texts select n, max(v) as top from empty group by n");
  EXPECT_EQ(Contents("texts"), (Rows{"1|NULL", "2|NULL"}));
}

// SET gathers each group's distinct values other than 0 and NULL (which are no items)
// into a set cell, read as its size.
TEST_F(SelectTest, SetGathersEachGroupsValues) {
  CountingTable();
  EXPECT_EQ(Iterated("select b, set(c) from t group by b order by b"),
            (Rows{"0|2", "1|1", "2|1", "3|2", "4|1", "5|1", "6|2"}));
  EXPECT_EQ(Iterated("select set(b) from t"), (Rows{"6"}));
}

// Set cells keep their items through ORDER BY, whose rows pass through sorted segments
// before they reach the result table.
TEST_F(SelectTest, OrderedSetCellsKeepTheirItems) {
  Fill("sets", {{"id", "int"}, {"g", "set"}}, {{int64_t{0}}, {int64_t{1}}, {int64_t{2}}, {int64_t{3}}});
  LocalFileTable* t = Open("sets");
  for (int64_t row = 0; row < 4; row++)
    for (int64_t item = 1; item <= row; item++) t->AddSetItem(ts, row, 1, item * 10 + row);
  release_table(ts, t);
  for (const char* statement : {"select id, g from sets order by id desc", "select id, g from sets where id != 2"}) {
    auto q = ParseSSQL(ts, statement);
    Table* result = q->Execute(ts, false);
    std::vector<std::string> sets;
    for (int64_t r = 0; r < result->GetNumRows(); r++) {
      std::ostringstream items;
      int64_t list = result->GetSetCellListNum(ts, r, 1);
      if (list != 0 && list != kTableNullInt) result->GetSetColumnIntegerLists(ts, 1)->WriteListAsText(ts, list, items);
      sets.push_back(std::to_string(result->GetIntCell(ts, r, 0, false)) + "{" + items.str() + "}");
    }
    release_table(ts, result);
    if (std::string(statement).find("order by") != std::string::npos)
      EXPECT_EQ(sets, (Rows{"3{13;23;33}", "2{12;22}", "1{11}", "0{}"})) << statement;
    else
      EXPECT_EQ(sets, (Rows{"0{}", "1{11}", "3{13;23;33}"})) << statement;
  }
}

// The row copy on its own: what it refuses.
TEST_F(SelectTest, RowCopyRefusals) {
  Fill("src", {{"f", "float"}, {"s", "varchar"}}, {{1.5, std::string("x")}});
  LocalFileTable* source = Open("src");
  LocalFileTable* destination = Create("dst", Header({{"f", "float"}, {"i", "int"}}));
  std::vector<uint32_t> map = {0, 1};
  std::vector<int32_t> types = {TABLE_COLUMN_FLOAT, TABLE_COLUMN_VARCHAR};
  std::vector<int64_t> constants = {0, 0};
  std::vector<SSQLSelectColumn> none;
  std::vector<int32_t> noGroups;
  auto copy = [&](std::vector<int32_t> operators) {
    return RaisedText(ts, [&] {
      copy_row_with_aggregation(ts, source, destination, 0, 0, map.data(), operators.data(), types.data(),
                                constants.data());
    });
  };
  EXPECT_EQ(copy({SSQL_AGGREGATION_SET, SSQL_AGGREGATION_NONE}),
            "Attempt to use SET() aggregation for field 'f' of table 'src', but SET() aggregation is supported only for "
            "int fields, and that is a 'float' field");
  EXPECT_EQ(copy({SSQL_AGGREGATION_AVG, SSQL_AGGREGATION_NONE}), "AVG aggregation operator is not yet implemented");
  EXPECT_EQ(copy({9, SSQL_AGGREGATION_NONE}), "Unknown table aggregation operator");
  EXPECT_EQ(copy({SSQL_AGGREGATION_NONE, SSQL_AGGREGATION_NONE}),
            "Internal: Attempt to copy 'varchar' column 's' from table 'src' to table dst', but the column type is "
            "'int' in the destination table");
  int64_t n = 0;
  std::vector<int32_t> countOnFloat = {SSQL_AGGREGATION_COUNT, SSQL_AGGREGATION_NONE};
  EXPECT_EQ(RaisedText(ts, [&] {
              aggregate_row_into_group_map(ts, destination, n, countOnFloat.data(), map.data(), noGroups, nullptr,
                                           nullptr, none);
            }),
            "Unsupported table column type for COUNT aggregator: 1");
  release_table(ts, source);
  release_table(ts, destination);
}

// A reader that keeps only the top rows of a grouped result (KeepOnlyTopRows) gets, from
// groups folded in memory, exactly the groups among them, in the order the whole result
// gives them: by the column's value (NULL ranking as 0), ties in the result's order.
// Checked against the reader's rule applied to the whole result, with ties, NULL sums,
// negative and extreme values, on a plain GROUP BY and on the reports' anti-join, for
// counts of 0, 1, inside a run of ties, one short of the groups, the groups and more;
// statements whose result is not the groups as written, and a sort column narrower than
// 8 bytes, give every row.
TEST_F(SelectTest, TopRowsOfGroupsFoldedInMemoryAreTheRowsTheReaderKeeps) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 3000; i++) {
    const int64_t g = (i * 7919) % 701;
    // Sums repeat across groups (ties); groups 0 mod 10 hold only NULLs, so their sum is
    // NULL and ranks with the sums of 0; some sums are negative.
    Cell v = g % 10 == 0 ? kNull : Cell{int64_t{g % 13 - 4}};
    Cell big = g % 97 == 1 ? Cell{INT64_MAX - 1} : g % 89 == 2 ? Cell{INT64_MIN + 1} : Cell{g * 1000003};
    rows.push_back({g, v, big, int64_t{i % 3}, int64_t{g % 5}});
  }
  Fill("tops", {{"g", "int"}, {"v", "int"}, {"big", "int64"}, {"c", "int"}, {"n", "int32"}}, rows);
  std::vector<std::vector<Cell>> right;
  for (int64_t g = 0; g < 701; g += 9) right.push_back({g});
  Fill("sub", {{"superitem", "int"}}, right);

  // The reader's rule over the whole result: the first `keep` rows by the column.
  auto readerKeeps = [](const std::vector<std::vector<int64_t>>& all, const ResultTopRows& top) {
    std::vector<size_t> order(all.size());
    for (size_t r = 0; r < order.size(); r++) order[r] = r;
    auto rank = [&](size_t r) {
      int64_t v = all[r][top.column];
      return v == kTableNullInt ? 0 : v;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return top.ascending ? rank(a) < rank(b) : rank(a) > rank(b);
    });
    order.resize(std::min(order.size(), static_cast<size_t>(top.rows)));
    std::sort(order.begin(), order.end());
    std::vector<std::vector<int64_t>> kept;
    for (size_t r : order) kept.push_back(all[r]);
    return kept;
  };
  auto resultRows = [&](const std::string& statement, const ResultTopRows* top, std::string* trace) {
    auto q = ParseSSQL(ts, statement);
    if (top != nullptr) q->KeepOnlyTopRows(*top);
    TableDebugCapture capture(ts);
    q->PrepareSelect(ts);
    q->StartResultIteration(ts);
    if (trace != nullptr) *trace = capture.out.str();
    std::vector<std::vector<int64_t>> all;
    SSQLResultRow row(nullptr, nullptr, -1);
    while (q->NextResultRow(ts, &row)) {
      std::vector<int64_t> cells;
      for (uint32_t i = 0; i < q->GetNumResultColumns(); i++) cells.push_back(row.GetIntValue(ts, i));
      all.push_back(cells);
    }
    return all;
  };

  const char* grouped[] = {
      "select g, sum(v), max(big), min(big), count(c) from tops group by g",
      "select x.g, sum(x.v) as v, sum(x.c) as hits from tops x left join sub s on s.superitem = x.g "
      "where 1=1 and s.superitem IS NULL group by x.g",
      "select c, g, sum(v), max(big) from tops group by c, g",
  };
  for (const char* statement : grouped) {
    SCOPED_TRACE(statement);
    const std::vector<std::vector<int64_t>> all = resultRows(statement, nullptr, nullptr);
    ASSERT_GT(all.size(), 600u);
    const int64_t groups = static_cast<int64_t>(all.size());
    const uint32_t columns = static_cast<uint32_t>(all[0].size());
    for (uint32_t column = 1; column < columns; column++) {
      for (bool ascending : {false, true}) {
        // 7, 100 and 333 end inside runs of equal values.
        for (int64_t keep : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{100}, int64_t{333}, groups - 1, groups,
                             groups + 5}) {
          const ResultTopRows top{keep, column, ascending};
          std::string trace;
          const std::vector<std::vector<int64_t>> got = resultRows(statement, &top, &trace);
          EXPECT_EQ(got, readerKeeps(all, top)) << "column " << column << (ascending ? " ascending" : "") << ", "
                                                 << keep << " rows";
          EXPECT_EQ(trace.find("groups the reader keeps") != std::string::npos, keep < groups)
              << "column " << column << ", " << keep << " rows";
        }
      }
    }
  }
  // Results that are not the groups as written, and a narrow sort column: every row.
  const char* whole[] = {
      "select g, sum(v) from tops group by g order by 2 desc",
      "select g, sum(v) from tops group by g limit 3, 50",
      "select g, sum(v) from tops group by g order by g limit 20",
      "select g, min(n) from tops group by g",
      "select g, v from tops",
  };
  for (const char* statement : whole) {
    SCOPED_TRACE(statement);
    const ResultTopRows top{5, 1, false};
    std::string trace;
    EXPECT_EQ(resultRows(statement, &top, &trace), resultRows(statement, nullptr, nullptr));
    EXPECT_EQ(trace.find("groups the reader keeps"), std::string::npos);
  }
}
