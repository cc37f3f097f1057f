// Set columns of local tables: items, sizes and the text form across reopening, merging
// cells of other tables, read-only tables, folder names, and a writer that died.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "integer_lists_test_support.h"
#include "table_process.h"

namespace {

struct SetColumnTest : IntegerListsTest {
  // The cell's set in the text form: its entries between braces.
  std::string SetText(LocalFileTable* t, int64_t row, uint32_t column) {
    int64_t n = t->GetSetCellListNum(ts, row, column);
    if (n == 0) return "{}";
    std::ostringstream out;
    out << "{";
    t->GetSetColumnIntegerLists(ts, column)->WriteListAsText(ts, n, out);
    out << "}";
    return out.str();
  }
};

}  // namespace

TEST_F(SetColumnTest, ItemsSizesAndTextFormSurviveReopening) {
  LocalFileTable* t = Create("visits", Header({{"id", "int"}, {"pages", "set"}}));
  EXPECT_TRUE(fs::is_directory(TableDir("visits") / "sets" / "pages"));
  for (int64_t row = 0; row < 4; row++) t->SetIntCell(ts, row, 0, row);
  // Row 0: 3, 4, 5, 9 (added out of order, 4 twice); row 1 none; row 2: 1; row 3: 0..99.
  for (int64_t item : {9, 4, 3, 5, 4}) t->AddSetItem(ts, 0, 1, item);
  t->AddSetItem(ts, 2, 1, 1);
  for (int64_t item = 99; item >= 0; item--) t->AddSetItem(ts, 3, 1, item);
  EXPECT_NE(t->GetSetCellListNum(ts, 0, 1), 0);
  EXPECT_EQ(t->GetSetCellListNum(ts, 1, 1), 0);
  EXPECT_NE(t->GetSetCellListNum(ts, 2, 1), t->GetSetCellListNum(ts, 0, 1));
  std::vector<int64_t> sizes = {4, 0, 1, 100};
  for (int64_t row = 0; row < 4; row++) EXPECT_EQ(t->GetIntCell(ts, row, 1, true), sizes[row]) << row;
  EXPECT_STREQ(t->GetCellValueAsString(ts, 0, 1, false), "4");
  EXPECT_EQ(SetText(t, 0, 1), "{-3;5;9}");
  EXPECT_EQ(SetText(t, 3, 1), "{0;-1;99}");
  release_table(ts, t);

  t = Open("visits");
  for (int64_t row = 0; row < 4; row++) EXPECT_EQ(t->GetIntCell(ts, row, 1, true), sizes[row]) << row;
  EXPECT_EQ(SetText(t, 0, 1), "{-3;5;9}");
  EXPECT_EQ(SetText(t, 1, 1), "{}");
  EXPECT_EQ(SetText(t, 2, 1), "{1}");
  // New cells never get a list another cell has.
  t->AddSetItem(ts, 1, 1, 42);
  std::set<int64_t> numbers;
  for (int64_t row = 0; row < 4; row++) numbers.insert(t->GetSetCellListNum(ts, row, 1));
  EXPECT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers.count(0), 0u);
  release_table(ts, t);

  t = Open("visits", nullptr, true);
  EXPECT_EQ(SetText(t, 1, 1), "{42}");
  EXPECT_EQ(t->GetIntCell(ts, 3, 1, true), 100);
  release_table(ts, t);
}

TEST_F(SetColumnTest, ManySetItemsGoThroughTheInsertionsTable) {
  LocalFileTable* t = Create("many", Header({{"s", "set"}}));
  IntegerLists* lists = t->GetSetColumnIntegerLists(ts, 0);
  lists->insertionCapacity = 100;
  std::vector<std::set<int64_t>> expected(30);
  for (int64_t k = 0; k < 3000; k++) {
    int64_t row = (k * 7) % 30;
    int64_t item = (k * 13) % 500;
    t->AddSetItem(ts, row, 0, item);
    expected[row].insert(item);
  }
  EXPECT_TRUE(fs::exists(TableDir("many") / "sets" / "s" / "insertions" / "data.tbl"));
  release_table(ts, t);
  EXPECT_FALSE(fs::exists(TableDir("many") / "sets" / "s" / "insertions"));
  t = Open("many", nullptr, true);
  for (int64_t row = 0; row < 30; row++) {
    EXPECT_EQ(t->GetIntCell(ts, row, 0, true), static_cast<int64_t>(expected[row].size())) << row;
    IntegerLists* store = t->GetSetColumnIntegerLists(ts, 0);
    EXPECT_EQ(Values(store, t->GetSetCellListNum(ts, row, 0)),
              std::vector<int64_t>(expected[row].begin(), expected[row].end()))
        << row;
  }
  release_table(ts, t);
}

TEST_F(SetColumnTest, MergingACellAddsTheOtherCellsValues) {
  LocalFileTable* a = Create("merge_a", Header({{"s", "set"}, {"n", "int"}}));
  LocalFileTable* b = Create("merge_b", Header({{"x", "int"}, {"t", "set"}}));
  for (int64_t item : {1, 2, 3, 10}) b->AddSetItem(ts, 0, 1, item);
  for (int64_t item : {3, 4}) b->AddSetItem(ts, 1, 1, item);
  b->SetIntCell(ts, 2, 0, 0);
  int64_t bList = b->GetSetCellListNum(ts, 0, 1);

  // Into an empty cell: a list of its own with the other cell's values.
  a->SetIntCell(ts, 0, 1, 5);
  a->MergeSetCell(ts, 0, 0, b, 0, 1);
  EXPECT_NE(a->GetSetCellListNum(ts, 0, 0), 0);
  EXPECT_EQ(SetText(a, 0, 0), "{-1;3;10}");
  EXPECT_EQ(b->GetSetCellListNum(ts, 0, 1), bList);
  EXPECT_EQ(SetText(b, 0, 1), "{-1;3;10}");
  // Into a cell that has values; from an empty cell and from a cell of the same table.
  a->MergeSetCell(ts, 0, 0, b, 1, 1);
  a->MergeSetCell(ts, 0, 0, b, 2, 1);
  EXPECT_EQ(a->GetIntCell(ts, 0, 0, true), 5);
  a->AddSetItem(ts, 1, 0, 7);
  a->MergeSetCell(ts, 1, 0, a, 0, 0);
  EXPECT_EQ(SetText(a, 1, 0), "{-1;4;7;10}");
  // A cell merged into a row not written yet.
  a->MergeSetCell(ts, 5, 0, b, 1, 1);
  EXPECT_EQ(SetText(a, 5, 0), "{-3;4}");

  std::string wrongTarget = Raised([&] { a->MergeSetCell(ts, 0, 1, b, 0, 1); });
  EXPECT_EQ(wrongTarget, "Internal: Attempt to do set merge to non-set column 1 of table merge_a");
  EXPECT_EQ(Raised([&] { a->MergeSetCell(ts, 0, 0, b, 0, 0); }),
            "Internal: Attempt to do set merge from non-set column 0 of table merge_b");
  EXPECT_EQ(Raised([&] { a->AddSetItem(ts, 0, 1, 3); }),
            "Internal: Attempt to add set value to column 1 of table merge_a, but that column is not a SET column");
  EXPECT_EQ(Raised([&] { a->GetSetColumnIntegerLists(ts, 1); }),
            "Internal: Attempt to get InegerLists for non-set column '1' of table merge_a");
  release_table(ts, b);
  release_table(ts, a);
}

TEST_F(SetColumnTest, ANullCellIsAnEmptySetWithANullSize) {
  LocalFileTable* t = Create("nulls", Header({{"s", "set"}}));
  t->SetIntCell(ts, 0, 0, kTableNullInt);
  t->SetIntCell(ts, 1, 0, kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, true), kTableNullInt);
  EXPECT_STREQ(t->GetCellValueAsString(ts, 0, 0, false), "NULL");
  t->AddSetItem(ts, 0, 0, 8);
  EXPECT_EQ(SetText(t, 0, 0), "{8}");
  t->MergeSetCell(ts, 0, 0, t, 1, 0);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, true), 1);
  // The store was never asked for a list beyond the ones handed out.
  EXPECT_LT(t->GetSetColumnIntegerLists(ts, 0)->numLists, 10);
  release_table(ts, t);
}

TEST_F(SetColumnTest, AReadOnlyTableRefusesToAddItems) {
  LocalFileTable* t = Create("frozen", Header({{"s", "set"}}));
  t->AddSetItem(ts, 0, 0, 1);
  t->SetIntCell(ts, 1, 0, 0);
  release_table(ts, t);
  t = Open("frozen", nullptr, true);
  EXPECT_EQ(Raised([&] { t->AddSetItem(ts, 1, 0, 2); }),
            "Internal: attempted to write to " + (TableDir("frozen") / "data.tbl").string() + ", which is read-only");
  EXPECT_EQ(Raised([&] { t->AddSetItem(ts, 0, 0, 2); }),
            "Internal Error: Write attempted to read-only IntegerLists object (" +
                (TableDir("frozen") / "sets" / "s").string() + ")");
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, true), 1);
  release_table(ts, t);
}

TEST_F(SetColumnTest, SetColumnsOfOneNameGetFoldersOfTheirOwn) {
  LocalFileTable* t = Create("colons", Header({{"x:a:b", "set"}, {"y:a:b", "set"}}, {{"x:a:b.table_field_name", "a:b"},
                                                                                        {"y:a:b.table_field_name", "a:b"}}));
  t->AddSetItem(ts, 0, 0, 1);
  t->AddSetItem(ts, 0, 1, 2);
  release_table(ts, t);
  EXPECT_TRUE(fs::exists(TableDir("colons") / "sets" / "a_b" / "lists.dat"));
  EXPECT_TRUE(fs::exists(TableDir("colons") / "sets" / "a_b1" / "lists.dat"));
  t = Open("colons");
  EXPECT_EQ(SetText(t, 0, 0), "{1}");
  EXPECT_EQ(SetText(t, 0, 1), "{2}");
  release_table(ts, t);
}

// The process that fills set cells, flushes the table and dies without closing it.
TABLE_PROCESS_JOB("set cells flushed, then a crash") {
  ThreadStruct* ts = t.ts;
  LocalFileTable* c = t.Open("crashed");
  for (int64_t row = 1; row < 20; row++)
    for (int64_t item = 0; item < 30; item++) c->AddSetItem(ts, row, 0, (item * 17 + row) % 40);
  c->FlushRowBuffer(ts);
  c->FlushDataPages(ts);
  for (int64_t row = 20; row < 25; row++) c->AddSetItem(ts, row, 0, 1);
  c->FlushRowBuffer(ts);
  c->FlushDataPages(ts);
  // A cell given a list after the last flush: its row reaches the file, and of its
  // items those spilled to the insertions table.
  c->GetSetColumnIntegerLists(ts, 0)->insertionCapacity = 4;
  for (int64_t item = 3; item < 8; item++) c->AddSetItem(ts, 25, 0, item);
  c->FlushRowBuffer(ts);
  c->dataBuffer->FlushOldestHalfPages(ts);
  _exit(0);
}

// A process fills set cells, flushes the table and dies without closing it: what it
// flushed is there, and later cells never get a list number an earlier cell holds.
TEST_F(SetColumnTest, SetsFlushedBeforeACrashAreKeptAndTheirListsNotReused) {
  LocalFileTable* t = Create("crashed", Header({{"s", "set"}}));
  t->AddSetItem(ts, 0, 0, 5);
  release_table(ts, t);

  ASSERT_EQ(RunTableProcess(ts, dir.str(), "set cells flushed, then a crash"), 0);

  t = Open("crashed");
  ASSERT_EQ(t->numRows, 26);
  for (int64_t row = 1; row < 20; row++) {
    std::set<int64_t> expected;
    for (int64_t item = 0; item < 30; item++) expected.insert((item * 17 + row) % 40);
    EXPECT_EQ(t->GetIntCell(ts, row, 0, true), static_cast<int64_t>(expected.size())) << row;
  }
  EXPECT_EQ(t->GetIntCell(ts, 22, 0, true), 1);
  EXPECT_EQ(t->GetIntCell(ts, 25, 0, true), 4);
  std::set<int64_t> numbers;
  for (int64_t row = 0; row < 26; row++) numbers.insert(t->GetSetCellListNum(ts, row, 0));
  for (int64_t row = 26; row < 30; row++) {
    t->AddSetItem(ts, row, 0, 9);
    EXPECT_EQ(numbers.count(t->GetSetCellListNum(ts, row, 0)), 0u) << row;
  }
  release_table(ts, t);
}
