// Row selectors: the trees built from conditions and the switches that shape them, the
// estimates, and the selector that answers range leaves from a unique index, which must
// select exactly the rows a scan selects (NULL, zero, negative and repeated values
// included), be reused while its table is unchanged and rebuilt when it changed.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "ssql_execution_support.h"
#include "tables/local_file_table.h"
#include "tables/ssql_unique_index_condition_row_selector.h"
#include "tables/table_sort.h"

namespace {

using RowNumbers = std::vector<int64_t>;

}  // namespace

struct RowSelectorTest : SSQLExecutionTest {
  // Selects with the WHERE condition over table u: the selected rows, and the tree's
  // estimate; inspect sees the tree before it goes.
  RowNumbers Selected(const std::string& where, int64_t* estimate = nullptr,
                      const std::function<void(SSQLRowSelector*, SSQLCondition*)>& inspect = nullptr) {
    auto q = ParseSSQL(ts, "select * from u where " + where);
    Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
    RowNumbers rows;
    try {
      q->CompileCondition(ts, q->whereCondition, table);
      std::unique_ptr<SSQLRowSelector> selector(q->whereCondition->CreateRowSelector(ts, table));
      for (int64_t r = 0; r < table->GetNumRows(); r++)
        if (selector->RowMatches(ts, r)) rows.push_back(r);
      if (estimate != nullptr) *estimate = selector->EstimateNumRows(ts);
      if (inspect) inspect(selector.get(), q->whereCondition);
    } catch (...) {
      release_table(ts, table);
      throw;
    }
    release_table(ts, table);
    return rows;
  }
  // The same through a scan of every row.
  RowNumbers Scanned(const std::string& where) {
    Switch("force_full_table_scan", true);
    RowNumbers rows = Selected(where);
    Switch("force_full_table_scan", false);
    return rows;
  }
  void Values(const std::vector<Cell>& x) {
    std::vector<std::vector<Cell>> rows;
    for (size_t r = 0; r < x.size(); r++) rows.push_back({x[r], static_cast<int64_t>(r)});
    Fill("u", {{"x", "int32"}, {"y", "int"}}, rows);
  }
  void AddIndex() {
    LocalFileTable* t = Open("u");
    t->AddUniqueIndex(ts, "by_x", "x");
    release_table(ts, t);
  }
  void Append(const std::vector<int64_t>& x) {
    LocalFileTable* t = Open("u");
    for (int64_t v : x) {
      int64_t r = t->GetNumRows();
      t->SetIntCell(ts, r, 0, v);
      t->SetIntCell(ts, r, 1, r);
    }
    release_table(ts, t);
  }
};

TEST_F(RowSelectorTest, EstimatesOfLeavesAndOperators) {
  std::vector<Cell> ten;
  for (int64_t i = 0; i < 10; i++) ten.push_back(i);
  Values(ten);
  struct Case {
    const char* where;
    int64_t estimate;
  };
  const Case cases[] = {{"x = 1", 10},
                        {"not (x = 1)", 0},
                        {"x = 1 or y = 2", 20},
                        {"not (x = 1 or y = 2)", -10},
                        {"x = 1 and y = 2", 10},
                        {"true", 10}};
  for (const Case& c : cases) {
    int64_t estimate = -99;
    Selected(c.where, &estimate);
    EXPECT_EQ(estimate, c.estimate) << c.where;
  }
  Values({});
  for (const Case& c : cases) {
    int64_t estimate = -99;
    EXPECT_EQ(Selected(c.where, &estimate), RowNumbers{}) << c.where;
    EXPECT_EQ(estimate, 0) << c.where;
  }
}

TEST_F(RowSelectorTest, TreesFollowTheConditionAndTheSwitches) {
  Values({int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}});
  // "and" and "or" bind alike and group to the right.
  EXPECT_EQ(Selected("x >= 2 and not (y = 2) or x = 1"), (RowNumbers{1, 3}));
  Selected("x >= 2 and not (y = 2)", nullptr, [&](SSQLRowSelector* s, SSQLCondition* c) {
    auto* both = dynamic_cast<SSQLAndRowSelector*>(s);
    ASSERT_NE(both, nullptr);
    EXPECT_NE(dynamic_cast<SSQLConditionRowSelector*>(both->left), nullptr);
    auto* negation = dynamic_cast<SSQLNotRowSelector*>(both->right);
    ASSERT_NE(negation, nullptr);
    EXPECT_TRUE(negation->ownsChild);
  });
  // A full scan is one selector that evaluates the whole condition.
  Switch("force_full_table_scan", true);
  Selected("x >= 2 and not (y = 2) or x = 1", nullptr, [&](SSQLRowSelector* s, SSQLCondition* c) {
    auto* whole = dynamic_cast<SSQLConditionRowSelector*>(s);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->condition, c);
  });
  // "and" and "or" bind alike and group to the right.
  EXPECT_EQ(Selected("x >= 2 and not (y = 2) or x = 1"), (RowNumbers{1, 3}));
}

TEST_F(RowSelectorTest, UniqueIndexRangesSelectWhatAScanSelects) {
  // Values the index names one row each (the index is walked), and values it cannot
  // show: NULL, negative, and one value on two rows (the rows are then read).
  const std::vector<std::vector<Cell>> tables = {
      {int64_t{7}, int64_t{0}, int64_t{3}, int64_t{12}, int64_t{5}, int64_t{6}},
      {int64_t{7}, int64_t{0}, kNull, int64_t{3}, int64_t{-4}, int64_t{3}, int64_t{12}, int64_t{5}},
  };
  const char* conditions[] = {"x <= 5", "x >= 5", "x <= -2", "x >= -1", "x <= 0", "not (x <= 3)", "x <= 5 and y != 1"};
  for (const auto& values : tables) {
    Values(values);
    AddIndex();
    for (const char* where : conditions) {
      RowNumbers scanned = Scanned(where);
      EXPECT_EQ(Selected(where), scanned) << where;
      Switch("disable_ssql_indices", true);
      EXPECT_EQ(Selected(where), scanned) << where << " (indexes offered every leaf)";
      Switch("disable_ssql_indices", false);
    }
  }
  EXPECT_EQ(Scanned("x <= 5"), (RowNumbers{1, 3, 4, 5, 7}));
}

TEST_F(RowSelectorTest, WhichLeavesAskForTheIndex) {
  Values({int64_t{4}, int64_t{8}, int64_t{1}});
  AddIndex();
  {
    TableDebugCapture capture(ts);
    EXPECT_EQ(Selected("x >= 5"), (RowNumbers{1}));
    EXPECT_EQ(capture.Count("Checking existence of unique index on "), 0);
  }
  {
    TableDebugCapture capture(ts);
    EXPECT_EQ(Selected("x <= 5"), (RowNumbers{0, 2}));
    EXPECT_EQ(capture.Count("Checking existence of unique index on x in table u"), 1);
    EXPECT_EQ(capture.Count("Found unique index on x"), 1);
    EXPECT_EQ(capture.Count("Building table ris_"), 1);
    EXPECT_EQ(capture.Count("Done building rows table ris_"), 1);
    EXPECT_EQ(capture.Count("Number of rows in ris_"), 1);
  }
  Switch("disable_ssql_indices", true);
  {
    TableDebugCapture capture(ts);
    EXPECT_EQ(Selected("x >= 5"), (RowNumbers{1}));
    EXPECT_EQ(capture.Count("Found unique index on x"), 1);
  }
}

TEST_F(RowSelectorTest, RowInSetTablesAreReusedUntilTheirTableChanges) {
  Values({int64_t{4}, int64_t{8}, int64_t{1}});
  AddIndex();
  {
    TableDebugCapture capture(ts);
    EXPECT_EQ(Selected("x <= 5"), (RowNumbers{0, 2}));
    EXPECT_EQ(Selected("x <= 5"), (RowNumbers{0, 2}));
    EXPECT_EQ(capture.Count("Building table ris_"), 1);
  }
  // New rows: the index catches up, and the old table of matching rows is not used.
  Append({2, 9, 5});
  {
    TableDebugCapture capture(ts);
    EXPECT_EQ(Selected("x <= 5"), (RowNumbers{0, 2, 3, 5}));
    EXPECT_EQ(capture.Count("Building table ris_"), 1);
  }
  // The same number of rows, other values.
  Values({int64_t{40}, int64_t{3}, int64_t{1}, int64_t{7}, int64_t{0}, int64_t{6}});
  AddIndex();
  EXPECT_EQ(Selected("x <= 5"), (RowNumbers{1, 2, 4}));
  // The tables are named by a digest, whatever the constant holds.
  EXPECT_EQ(Selected("x <= '../../../escape'"), (RowNumbers{4}));
  fs::path task = fs::path(TaskTemporaryFilePath(ts, "probe").text).parent_path();
  std::regex digestName("ris_[0-9a-f]{32}");
  int names = 0;
  for (const auto& entry : fs::directory_iterator(task)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("ris_", 0) != 0) continue;
    names++;
    EXPECT_TRUE(std::regex_match(name, digestName)) << name;
    // Made with the data directory's permissions (it was made with none, which only
    // root can write in).
    struct stat made {};
    ASSERT_EQ(stat(entry.path().c_str(), &made), 0);
    EXPECT_EQ(static_cast<int>(made.st_mode & 07777), PermissionsPreference(ts, "log_analysis_info_directory_permissions"))
        << name;
  }
  EXPECT_EQ(names, 2);
  EXPECT_FALSE(fs::exists(dir.path / "escape"));
}

// A table sorted in place keeps its number of rows while its rows move, and its unique
// index is built anew: a value table of the same size, often in the inode the old one
// had, with times that a coarse clock does not tell apart (the switch leaves them out).
// The rows a range selects are then not taken from the table built before the sort.
TEST_F(RowSelectorTest, RowInSetTablesAreNotReusedOnceTheTableWasSortedInPlace) {
  struct WithoutTimes {
    WithoutTimes() { CompareTableInformationWithoutTimes(true); }
    ~WithoutTimes() { CompareTableInformationWithoutTimes(false); }
  } coarse;
  Values({int64_t{8}, int64_t{1}, int64_t{6}, int64_t{4}});
  AddIndex();
  EXPECT_EQ(Selected("x <= 5"), (RowNumbers{1, 3}));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    LocalFileTable* t = Open("u");
    SortColumn byX;
    byX.column = 0;
    byX.kind = SORT_COMPARISON_INTEGER;
    byX.ascending = round % 2 != 0;
    t->Sort(ts, {byX});
    release_table(ts, t);
    const RowNumbers scanned = Scanned("x <= 5");
    EXPECT_EQ(scanned, round % 2 == 0 ? (RowNumbers{2, 3}) : (RowNumbers{0, 1}));
    EXPECT_EQ(Selected("x <= 5"), scanned);
  }
}
