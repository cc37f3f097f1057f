// Join tables: every way of recording the rows (on demand, row map, rows table in memory
// or on disk) gives the pairs a plain nested loop gives, for left and inner joins, with NULL, zero and
// negative join values, duplicate right values and chains of joins; text joins; the
// extra ON condition; the right index a join adds; and the read-only operations.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/numbers.h"
#include "ssql_execution_support.h"
#include "tables/join_table.h"
#include "tables/ssql_aggregation.h"
#include "tables/table_sort.h"

namespace {

using Rows = std::vector<std::string>;
using Keys = std::vector<std::optional<int64_t>>;

const Keys kLeftKeys = [] {
  Keys keys;
  for (int64_t i = 0; i < 46; i++) keys.push_back(i % 25);
  for (std::optional<int64_t> k : Keys{0, -2, std::nullopt, 7}) keys.push_back(k);
  return keys;
}();
// Unique right values: 0..24 but 5, and -2, NULL and 30.
const Keys kManyKeys = [] {
  Keys keys;
  for (int64_t k = 0; k < 25; k++)
    if (k != 5) keys.push_back(k);
  for (std::optional<int64_t> k : Keys{-2, std::nullopt, 30}) keys.push_back(k);
  return keys;
}();
const Keys kDuplicateKeys = {3, 3, 8, std::nullopt, 0, 0, -2};
const Keys kFewKeys = {3, 100};

}  // namespace

struct JoinTest : SSQLExecutionTest {
  // A table of (id, k): ids from firstId on.
  void KeyTable(const char* name, const Keys& keys, int64_t firstId) {
    std::vector<std::vector<Cell>> rows;
    for (size_t i = 0; i < keys.size(); i++)
      rows.push_back({firstId + static_cast<int64_t>(i), keys[i] ? Cell(*keys[i]) : kNull});
    Fill(name, {{"id", "int"}, {"k", "int"}}, rows);
  }
  // The pairs of a nested loop over the two key lists, as "left id|right id".
  static Rows Expected(const Keys& left, const Keys& right, int64_t rightFirstId, bool leftJoin) {
    Rows rows;
    for (size_t j = 0; j < left.size(); j++) {
      bool matched = false;
      for (size_t h = 0; h < right.size(); h++) {
        if (!left[j] || !right[h] || *left[j] != *right[h]) continue;
        rows.push_back(std::to_string(j) + "|" + std::to_string(rightFirstId + static_cast<int64_t>(h)));
        matched = true;
      }
      if (!matched && leftJoin) rows.push_back(std::to_string(j) + "|NULL");
    }
    return rows;
  }
  Table* OpenAs(const char* name, const char* alias, bool right) {
    auto q = ParseSSQL(ts, "use x");
    return q->OpenTableWithAlias(ts, name, alias, right);
  }
  JoinTable* Join(Table* left, const char* leftAlias, const char* right, const char* rightAlias, int32_t type) {
    return new JoinTable(ts, left, leftAlias, OpenAs(right, rightAlias, true), rightAlias, "k", "k", nullptr, type);
  }
  // The id columns of every join row.
  Rows Ids(JoinTable* join, std::vector<uint32_t> columns) {
    Rows rows;
    for (int64_t r = 0; r < join->GetNumRows(); r++) {
      std::string text;
      for (uint32_t c : columns) text += (text.empty() ? "" : "|") + CellText(join, r, c);
      rows.push_back(text);
    }
    return rows;
  }
  void IndexLeftKeys(int64_t granularity) {
    LocalFileTable* t = Open("l");
    if (granularity == 0)
      t->AddNonUniqueIndex(ts, "k", "k");
    else
      t->CreateEmptyNonUniqueIndex(ts, "k", "k", granularity);
    release_table(ts, t);
  }
};

TEST_F(JoinTest, EveryRowModeGivesThePairsOfANestedLoop) {
  KeyTable("l", kLeftKeys, 0);
  KeyTable("many", kManyKeys, 100);
  KeyTable("dup", kDuplicateKeys, 200);
  KeyTable("few", kFewKeys, 300);
  // The same keys in work tables of this process (a report's drill-down tables): they
  // join through their values read into memory, not through an index.
  const std::string pid = std::to_string(CurrentProcessId());
  const std::string scratchMany = "rows_1_" + pid + "x", scratchDup = "rows_2_" + pid + "x",
                    scratchFew = "rows_3_" + pid + "x";
  KeyTable(scratchMany.c_str(), kManyKeys, 100);
  KeyTable(scratchDup.c_str(), kDuplicateKeys, 200);
  KeyTable(scratchFew.c_str(), kFewKeys, 300);
  struct Case {
    std::string right;
    const Keys* keys;
    int64_t firstId;
    int32_t type;
    int64_t leftIndexGranularity;  // -1: no index on l.k
    JoinRowMode mode;
  };
  const Case cases[] = {
      {"many", &kManyKeys, 100, SSQL_INNER_JOIN, -1, JOIN_ROWS_TABLE},
      {"many", &kManyKeys, 100, SSQL_LEFT_JOIN, -1, JOIN_ROWS_TABLE},
      {"dup", &kDuplicateKeys, 200, SSQL_INNER_JOIN, -1, JOIN_ROWS_TABLE},
      {"dup", &kDuplicateKeys, 200, SSQL_LEFT_JOIN, -1, JOIN_ROWS_TABLE},
      // With the left table's index: many pairs, on a rows table.
      {"many", &kManyKeys, 100, SSQL_LEFT_JOIN, 0, JOIN_ROWS_TABLE},
      // Few pairs: a row map.
      {"few", &kFewKeys, 300, SSQL_LEFT_JOIN, 0, JOIN_ROWS_ROW_MAP},
      // A coarse left index: on demand.
      {"many", &kManyKeys, 100, SSQL_LEFT_JOIN, 4, JOIN_ROWS_ON_DEMAND},
      // A right value held twice never joins one row per left row.
      {"dup", &kDuplicateKeys, 200, SSQL_LEFT_JOIN, 4, JOIN_ROWS_TABLE},
      {"few", &kFewKeys, 300, SSQL_INNER_JOIN, 0, JOIN_ROWS_TABLE},
      {scratchMany, &kManyKeys, 100, SSQL_INNER_JOIN, -1, JOIN_ROWS_TABLE},
      {scratchMany, &kManyKeys, 100, SSQL_LEFT_JOIN, -1, JOIN_ROWS_TABLE},
      {scratchDup, &kDuplicateKeys, 200, SSQL_LEFT_JOIN, -1, JOIN_ROWS_TABLE},
      {scratchMany, &kManyKeys, 100, SSQL_LEFT_JOIN, 0, JOIN_ROWS_TABLE},
      {scratchFew, &kFewKeys, 300, SSQL_LEFT_JOIN, 0, JOIN_ROWS_ROW_MAP},
      {scratchMany, &kManyKeys, 100, SSQL_LEFT_JOIN, 4, JOIN_ROWS_ON_DEMAND},
      {scratchDup, &kDuplicateKeys, 200, SSQL_LEFT_JOIN, 4, JOIN_ROWS_TABLE},
  };
  // The pairs of a rows table stay in memory up to a bound, then go to a table on disk:
  // all of them (bound 0), or those past the first few (7).
  std::vector<std::pair<const Case*, int64_t>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(&c, int64_t{1} << 20);
    if (c.mode == JOIN_ROWS_TABLE)
      for (int64_t bound : {0, 7}) runs.emplace_back(&c, bound);
  }
  for (const auto& [cp, bound] : runs) {
    const Case& c = *cp;
    SCOPED_TRACE(c.right + " type " + std::to_string(c.type) + " granularity " +
                 std::to_string(c.leftIndexGranularity) + " pairs in memory " + std::to_string(bound));
    config_set_integer(ts, root, "volatile.join_pairs_in_memory", bound);
    KeyTable("l", kLeftKeys, 0);  // a fresh table, without an index
    if (c.leftIndexGranularity >= 0) IndexLeftKeys(c.leftIndexGranularity);
    std::unique_ptr<JoinTable> join(Join(OpenAs("l", "a", false), "a", c.right.c_str(), "b", c.type));
    EXPECT_EQ(join->mode, c.mode);
    if (c.mode == JOIN_ROWS_TABLE) {
      EXPECT_EQ(join->joinRowsTable != nullptr, join->GetNumRows() > bound);
    }
    Rows expected = Expected(kLeftKeys, *c.keys, c.firstId, c.type == SSQL_LEFT_JOIN);
    EXPECT_EQ(Ids(join.get(), {0, 2}), expected);
    // Iteration visits the rows that have a right row, in order.
    Rows iterated;
    TableIterationState state;
    for (int64_t r = join->GetFirstRowNum(ts, &state); r != kTableNullInt; r = join->GetNextRowNum(ts, &state)) {
      iterated.push_back(CellText(join.get(), r, 0) + "|" + CellText(join.get(), r, 2));
      EXPECT_EQ(join->GetBaseRowNum(ts, r), join->GetIntCell(ts, r, 0, false));
    }
    Rows matched;
    for (const std::string& row : expected)
      if (row.find("NULL") == std::string::npos) matched.push_back(row);
    EXPECT_EQ(iterated, matched);
  }
  for (const std::string& scratch : {scratchMany, scratchDup, scratchFew})
    EXPECT_FALSE(fs::exists(TableDir(scratch) / "indices")) << scratch;

  // A chain: a row map of few pairs, then a join that pairs many rows of it goes on
  // demand.
  KeyTable("l", kLeftKeys, 0);
  IndexLeftKeys(0);
  JoinTable* first = Join(OpenAs("l", "a", false), "a", "few", "b", SSQL_LEFT_JOIN);
  EXPECT_EQ(first->mode, JOIN_ROWS_ROW_MAP);
  std::unique_ptr<JoinTable> chain(new JoinTable(ts, first, "a", OpenAs("many", "c", true), "c", "k", "k", nullptr,
                                                 SSQL_LEFT_JOIN));
  EXPECT_EQ(chain->mode, JOIN_ROWS_ON_DEMAND);
  Rows viaFew = Expected(kLeftKeys, kFewKeys, 300, true);
  Rows viaMany = Expected(kLeftKeys, kManyKeys, 100, true);
  Rows expected;
  for (size_t i = 0; i < viaFew.size(); i++) expected.push_back(viaFew[i] + viaMany[i].substr(viaMany[i].find('|')));
  EXPECT_EQ(Ids(chain.get(), {0, 2, 4}), expected);
  EXPECT_EQ(chain->name, "l_join_few_join_many");
}

TEST_F(JoinTest, SelectsOverJoinsGiveEveryPair) {
  KeyTable("l", kLeftKeys, 0);
  KeyTable("dup", kDuplicateKeys, 200);
  EXPECT_EQ(Executed("select a.id, b.id from l a left join dup b on a.k = b.k"),
            Expected(kLeftKeys, kDuplicateKeys, 200, true));
  // The columns may be named in either order; a join without "inner" is inner.
  EXPECT_EQ(Iterated("select a.id, b.id from l a join dup b on b.k = a.k"),
            Expected(kLeftKeys, kDuplicateKeys, 200, false));
  // One-to-many pairs all count.
  EXPECT_EQ(Iterated("select b.k, count(a.id), sum(b.id) from l a inner join dup b on a.k = b.k group by b.k order by b.k"),
            (Rows{"-2|1|206", "0|6|1227", "3|4|802", "8|2|404"}));
  // Unmatched rows read NULL on the right, and a condition can pick them.
  EXPECT_EQ(Iterated("select a.id from l a left join dup b on a.k = b.k where b.id is null and a.id < 5"),
            (Rows{"1", "2", "4"}));
  EXPECT_EQ(Iterated("select count(*) from l a left join dup b on a.k = b.k"), (Rows{"55"}));

  // The extra condition of ON decides which left rows may pair.
  EXPECT_EQ(Iterated("select a.id, b.id from l a left join dup b on a.k = b.k and a.id > 46 where a.id >= 44"),
            (Rows{"44|NULL", "45|NULL", "46|NULL", "47|206", "48|NULL", "49|NULL"}));
  EXPECT_EQ(Iterated("select a.id, b.id from l a join dup b on a.k = b.k and a.id > 40"),
            (Rows{"46|204", "46|205", "47|206"}));

  // A three-table chain.
  KeyTable("few", kFewKeys, 300);
  EXPECT_EQ(Iterated("select a.id, b.id, c.id from l a join few b on a.k = b.k left join dup c on b.k = c.k"),
            (Rows{"3|300|200", "3|300|201", "28|300|200", "28|300|201"}));
}

TEST_F(JoinTest, AntiJoinsKeepTheLeftRowsWithoutAMatch) {
  KeyTable("l", kLeftKeys, 0);
  KeyTable("dup", kDuplicateKeys, 200);
  KeyTable("few", kFewKeys, 300);
  // The left ids a nested loop pairs with no right row, and with one.
  Rows unmatched;
  Rows matchedOnce;
  for (const std::string& pair : Expected(kLeftKeys, kDuplicateKeys, 200, true)) {
    std::string id = pair.substr(0, pair.find('|'));
    if (pair.substr(pair.find('|') + 1) == "NULL") unmatched.push_back(id);
    else if (matchedOnce.empty() || matchedOnce.back() != id) matchedOnce.push_back(id);
  }
  ASSERT_FALSE(unmatched.empty());
  EXPECT_EQ(Iterated("select a.id from l a left join dup b on b.k = a.k where b.k is null"), unmatched);
  // The term may stand anywhere among ANDed terms, with the right table's name; other
  // terms still decide.
  Rows unmatchedBelow20;
  for (const std::string& id : unmatched)
    if (std::stoll(id) < 20) unmatchedBelow20.push_back(id);
  EXPECT_EQ(Iterated("select a.id from l a left join dup on dup.k = a.k where a.id < 20 and (1 = 1 and dup.k is null)"),
            unmatchedBelow20);
  // Grouped: every group of unmatched rows, once, as many rows as the left table has.
  Rows groups;
  std::map<int64_t, int64_t> counts;
  for (const std::string& id : unmatched) {
    const std::optional<int64_t>& k = kLeftKeys[static_cast<size_t>(std::stoll(id))];
    if (k) counts[*k]++;
  }
  for (const auto& [k, n] : counts) groups.push_back(std::to_string(k) + "|" + std::to_string(n));
  EXPECT_EQ(Iterated("select a.k, count(a.id) from l a left join dup b on b.k = a.k where b.k is null and "
                     "not (a.k is null) group by a.k order by a.k"),
            groups);
  // The right values were read into memory: no index was written for the anti-joins.
  EXPECT_FALSE(fs::exists(TableDir("dup") / "indices"));
  // After an inner join (whose rows are no left table's: the join is made in full), and
  // before one.
  EXPECT_EQ(Iterated("select a.id, c.id from l a join few c on c.k = a.k left join dup b on b.k = a.k "
                     "where b.k is null"),
            (Rows{}));
  EXPECT_EQ(Iterated("select a.id, c.id from l a left join dup b on b.k = a.k join few c on c.k = a.k "
                     "where b.k is null"),
            (Rows{}));
  EXPECT_EQ(Iterated("select a.id, c.id from l a left join few c on c.k = a.k left join dup b on b.k = a.k "
                     "where b.k is null and c.k is null and a.id < 4"),
            (Rows{"1|NULL", "2|NULL"}));
  // Not an anti-join: a right column other than the join's, an OR, a NOT; every match
  // counts again.
  EXPECT_EQ(Iterated("select count(*) from l a left join dup b on b.k = a.k where b.id is null or a.id = 3"),
            (Rows{std::to_string(unmatched.size() + 2)}));
  EXPECT_EQ(Iterated("select count(*) from l a left join dup b on b.k = a.k where not (b.k is null)"),
            (Rows{std::to_string(Expected(kLeftKeys, kDuplicateKeys, 200, false).size())}));

  // The join itself: one row per left row, a right row where one matches.
  std::unique_ptr<JoinTable> join(new JoinTable(ts, OpenAs("l", "a", false), "a", OpenAs("dup", "b", true), "b", "k",
                                                "k", nullptr, SSQL_LEFT_JOIN, true));
  EXPECT_EQ(join->mode, JOIN_ROWS_ON_DEMAND);
  ASSERT_EQ(join->GetNumRows(), static_cast<int64_t>(kLeftKeys.size()));
  Rows ids;
  for (int64_t r = 0; r < join->GetNumRows(); r++)
    if (join->GetRightRowNum(ts, r) < 0) ids.push_back(std::to_string(r));
  EXPECT_EQ(ids, unmatched);
}

// A grouped anti-join whose one condition is the right join cell's IS NULL reads its
// left table's rows directly: its groups are those of a nested loop, narrow columns'
// sums included, also when the groups outgrow their memory part-way and move to the
// result table; a statement with another condition takes the general scan to the same
// rows.
TEST_F(JoinTest, GroupedAntiJoinsReadTheLeftRowsDirectly) {
  std::vector<std::vector<Cell>> leftRows;
  std::vector<std::optional<int64_t>> leftKeys;
  for (int64_t i = 0; i < 1200; i++) {
    std::optional<int64_t> k;
    if (i % 97 != 0) k = (i * 7) % 300 - 20;
    leftKeys.push_back(k);
    leftRows.push_back({i, k ? Cell(*k) : kNull, (i % 11) - 5, i % 13 == 0 ? kNull : Cell(i * 1000)});
  }
  Fill("l", {{"id", "int"}, {"k", "int"}, {"n", "int16"}, {"v", "int"}}, leftRows);
  // Multiples of 3, some twice, and NULL.
  Keys right;
  for (int64_t k = -21; k < 300; k += 3) right.push_back(k);
  for (std::optional<int64_t> k : Keys{0, 30, std::nullopt, 297}) right.push_back(k);
  KeyTable("r", right, 0);
  // The nested loop: by key (NULL last, as it sorts), sum(n), sum(v), count(id). An
  // int16 cell of -1 is all ones: NULL.
  std::map<int64_t, std::tuple<std::optional<int64_t>, std::optional<int64_t>, int64_t>> groups;
  for (size_t j = 0; j < leftKeys.size(); j++) {
    const std::optional<int64_t>& k = leftKeys[j];
    if (k && std::find(right.begin(), right.end(), k) != right.end()) continue;
    auto& [n, v, count] = groups[k ? *k : kTableNullInt];
    const auto i = static_cast<int64_t>(j);
    if ((i % 11) - 5 != -1) n = n.value_or(0) + (i % 11) - 5;
    if (i % 13 != 0) v = v.value_or(0) + i * 1000;
    count++;
  }
  Rows expected;
  for (const auto& [k, cells] : groups)
    expected.push_back((k == kTableNullInt ? std::string("NULL") : std::to_string(k)) + "|" +
                       (std::get<0>(cells) ? std::to_string(*std::get<0>(cells)) : std::string("NULL")) + "|" +
                       (std::get<1>(cells) ? std::to_string(*std::get<1>(cells)) : std::string("NULL")) + "|" +
                       std::to_string(std::get<2>(cells)));
  ASSERT_GT(expected.size(), 150u);
  const std::string select = "select a.k, sum(a.n), sum(a.v), count(a.id) from l a left join r b on b.k = a.k where ";
  const std::string order = " group by a.k order by a.k";
  struct Restore {
    ~Restore() { SSQLIntegerGroups::SetMemoryBoundForTesting(0); }
  } restore;
  struct Case {
    const char* where;
    int64_t bound;
    bool direct;
    bool moved;
  };
  for (const Case& c : {Case{"b.k is null", 0, true, false}, Case{"1 = 1 and b.k is null", 0, true, false},
                        Case{"b.k is null", 4096, true, true}, Case{"b.k is null", 1, false, false},
                        Case{"a.id >= 0 and b.k is null", 0, false, false}}) {
    SCOPED_TRACE(std::string(c.where) + " bound " + std::to_string(c.bound));
    SSQLIntegerGroups::SetMemoryBoundForTesting(c.bound);
    Rows rows;
    std::string trace;
    {
      TableDebugCapture capture(ts);
      rows = Executed(select + c.where + order);
      trace = capture.out.str();
    }
    SSQLIntegerGroups::SetMemoryBoundForTesting(0);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(trace.find("reading the rows of") != std::string::npos, c.direct) << trace;
    EXPECT_EQ(trace.find("Groups in memory reached their bound") != std::string::npos, c.moved) << trace;
  }
}

// An anti-join answers the right join cell from the values it read: the left value where
// a right row holds it, NULL elsewhere, as reading the right row gives; the right row
// found is the first that holds the value. For values close together (kept as bits),
// far apart (searched), and fewer than the rows, negative and extreme ones among them.
TEST_F(JoinTest, AntiJoinRightJoinCellsAreTheMatchedValues) {
  const Keys spread = {int64_t{1} << 40, 3, -(int64_t{1} << 50), std::nullopt, 8, INT64_MIN, 8};
  // Fewer distinct values than rows, out of order: counted into place.
  const Keys dense = {5, 3, 4, 3, 6, 5, 4, 8, std::nullopt, 3};
  const Keys left = {3, 4, int64_t{1} << 40, std::nullopt, -(int64_t{1} << 50), 8, INT64_MIN, 0, -2, 5, 7};
  // More rows than the blocks the right column is read in, the left values at their
  // edges and past them.
  Keys many;
  for (int64_t i = 0; i < 3000; i++) many.push_back(i % 5 == 0 ? std::nullopt : std::optional<int64_t>(1000 + i));
  many[1023] = 7;
  many[1024] = 3;
  many[2047] = -2;
  for (std::optional<int64_t> k : Keys{7, 4}) many.push_back(k);
  for (const Keys& right : {kDuplicateKeys, spread, dense, many}) {
    KeyTable("l", left, 0);
    KeyTable("r", right, 100);
    std::unique_ptr<JoinTable> join(new JoinTable(ts, OpenAs("l", "a", false), "a", OpenAs("r", "b", true), "b", "k",
                                                  "k", nullptr, SSQL_LEFT_JOIN, true));
    ASSERT_EQ(join->GetNumRows(), static_cast<int64_t>(left.size()));
    for (int64_t row = 0; row < join->GetNumRows(); row++) {
      const std::optional<int64_t>& k = left[static_cast<size_t>(row)];
      bool matched = k && std::find(right.begin(), right.end(), k) != right.end();
      // Column 3 is b.k, column 2 b.id: the join cell without reading the row, the other
      // through it.
      EXPECT_EQ(join->GetIntCell(ts, row, 3, true), matched ? *k : kTableNullInt) << row;
      EXPECT_EQ(join->GetRightRowNum(ts, row) >= 0, matched) << row;
      if (matched) {
        int64_t first = 100 + (std::find(right.begin(), right.end(), k) - right.begin());
        EXPECT_EQ(join->GetIntCell(ts, row, 2, true), first) << row;
      }
      // Several cells at once, of the left table alone and of both sides, read as one by one.
      for (std::vector<uint32_t> columns : {std::vector<uint32_t>{1, 0}, std::vector<uint32_t>{3, 1, 2, 0}}) {
        std::vector<int64_t> values(columns.size());
        join->GetIntCells(ts, row, columns.data(), columns.size(), values.data());
        for (size_t c = 0; c < columns.size(); c++)
          EXPECT_EQ(values[c], join->GetIntCell(ts, row, columns[c], false)) << row << " " << columns[c];
      }
    }
    Rows unmatched;
    for (size_t j = 0; j < left.size(); j++)
      if (!left[j] || std::find(right.begin(), right.end(), left[j]) == right.end()) unmatched.push_back(std::to_string(j));
    EXPECT_EQ(Iterated("select a.id from l a left join r b on b.k = a.k where b.k is null"), unmatched);
  }
}

TEST_F(JoinTest, TextColumnsJoinByTheirTexts) {
  Fill("names", {{"id", "int"}, {"s", "varchar"}},
       {{int64_t{0}, std::string("x")}, {int64_t{1}, std::string("X")}, {int64_t{2}, kNull}, {int64_t{3}, std::string("y")}});
  Fill("labels", {{"s", "varchar"}, {"label", "varchar"}},
       {{std::string("y"), std::string("why")}, {std::string("x"), std::string("ex")}, {std::string("x"), std::string("ex2")},
        {kNull, std::string("none")}});
  // Case counts, every equal right row pairs, NULL pairs with nothing.
  EXPECT_EQ(Iterated("select n.id, l.label from names n left join labels l on n.s = l.s"),
            (Rows{"0|ex", "0|ex2", "1|NULL", "2|NULL", "3|why"}));
  // A table made from a left join stores NULL for the missing texts, not the text "NULL".
  Run("create table joined select n.id, l.label from names n left join labels l on n.s = l.s");
  LocalFileTable* t = Open("joined");
  ASSERT_EQ(t->GetNumRows(), 5);
  EXPECT_EQ(t->GetIntCell(ts, 2, 1, false), kTableNullInt);
  release_table(ts, t);
  // No index is made for a text join column.
  EXPECT_FALSE(fs::exists(TableDir("labels") / "indices"));
}

TEST_F(JoinTest, TheRightIndexStaysAndAJoinIsReadOnly) {
  KeyTable("l", kLeftKeys, 0);
  Fill("r", {{"k", "int"}, {"s", "varchar"}}, {{int64_t{3}, std::string("three")}, {int64_t{7}, std::string("seven")}});
  std::unique_ptr<JoinTable> join(Join(OpenAs("l", "a", false), "a", "r", "b", SSQL_LEFT_JOIN));
  // The index the join added is recorded with the right table, for later queries.
  LocalFileTable* r = Open("r");
  IntegerLists* index = r->GetNonUniqueIndex(ts, "k", true, true);
  EXPECT_NE(index, nullptr);
  delete index;
  release_table(ts, r);

  // Row 3 of l holds 3: its right string, also through its offset.
  EXPECT_STREQ(join->GetStringCell(ts, 3, 3), "three");
  int64_t offset = join->GetIntCell(ts, 3, 3, false);
  EXPECT_STREQ(join->GetStringValueFromOffset(ts, 3, offset), "three");
  EXPECT_STREQ(join->GetStringCell(ts, 0, 3), "NULL");
  EXPECT_EQ(join->GetIntCell(ts, 0, 3, false), kTableNullInt);
  EXPECT_EQ(join->GetFloatCell(ts, 0, 2), kTableNullFloat);

  int64_t rows = join->GetNumRows();
  EXPECT_EQ(Raised([&] { join->Sort(ts, {}); }), "Attempt to sort read-only join table");
  EXPECT_EQ(Raised([&] { join->Clear(ts); }), "Attempt to clear read-only join table");
  EXPECT_EQ(Raised([&] { join->SetIntCell(ts, 0, 0, 1); }), "Attempt to set integer cell in read-only join table");
  EXPECT_EQ(Raised([&] { join->SetFloatCell(ts, 0, 0, 1); }), "Attempt to set float cell in read-only join table");
  EXPECT_EQ(Raised([&] { join->SetNumRows(3); }), "Attempt to set the number of rows in read-only join table");
  EXPECT_EQ(Raised([&] { join->AddSetItem(ts, 0, 0, 1); }), "Attempt to add set item in read-only join table");
  EXPECT_EQ(join->GetNumRows(), rows);
  EXPECT_EQ(join->GetIntCell(ts, 3, 0, false), 3);
}

namespace {

// A grouped anti-join may also name the right table's columns: in the rows it keeps they
// are NULL (there is no right row), so its groups and sums are those of the general scan,
// which reads each through the join. The direct read of the left rows must not take a
// right column's number for one of the left table's.
TEST_F(JoinTest, GroupedAntiJoinsNamingRightColumnsGroupAsTheGeneralScan) {
  std::vector<std::vector<Cell>> leftRows;
  for (int64_t i = 0; i < 400; i++)
    leftRows.push_back({i, i % 53 == 0 ? kNull : Cell((i * 7) % 120 - 10), (i % 11) - 5, i * 1000});
  Fill("l", {{"id", "int"}, {"k", "int"}, {"n", "int16"}, {"v", "int"}}, leftRows);
  Keys right;
  for (int64_t k = -9; k < 120; k += 4) right.push_back(k);
  right.push_back(std::nullopt);
  KeyTable("r", right, 5000);
  const char* const statements[] = {
      "select a.k, sum(a.n), max(b.id), min(b.id) from l a left join r b on b.k = a.k where %s group by a.k order by a.k",
      "select a.k, b.id, count(a.id) from l a left join r b on b.k = a.k where %s group by a.k, b.id order by a.k",
      "select b.id, sum(a.v), count(a.id) from l a left join r b on b.k = a.k where %s group by b.id",
      "select b.k, sum(b.id), sum(a.v) from l a left join r b on b.k = a.k where %s group by b.k",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    char direct[512], general[512];
    snprintf(direct, sizeof direct, statement, "b.k is null");
    snprintf(general, sizeof general, statement, "a.id >= 0 and b.k is null");
    const Rows expected = Executed(general);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Executed(direct), expected);
  }
}

}  // namespace
