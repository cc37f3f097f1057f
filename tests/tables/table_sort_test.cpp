// Sorting local tables: the external merge against an in-memory sort, the comparison
// kinds and their edge cases, item numbers in the alphabetical order of their texts,
// given segments, failures that leave the table as it was, and sort states that do not
// meet; the sort's own item tables count as its process's work tables.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/file_io.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "database/database.h"
#include "table_test_support.h"
#include "tables/fast_sequential_reader.h"
#include "tables/fast_sequential_writer.h"
#include "tables/table_sort.h"

namespace {

SortColumn Key(uint32_t column, int32_t kind, bool ascending = true) {
  SortColumn k;
  k.column = column;
  k.kind = kind;
  k.ascending = ascending;
  return k;
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

struct SortTest : TableTest {
  // Columns a int32, b int64, c int16, id int64.
  LocalFileTable* ThreeKeyTable(const char* name, int64_t rows) {
    LocalFileTable* t = Create(name, Header({{"a", "int32"}, {"b", "int64"}, {"c", "int16"}, {"id", "int64"}}));
    uint64_t x = 88172645463325252ull;
    for (int64_t r = 0; r < rows; r++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Narrow cells of all ones are NULL: -1 is left out.
      t->SetIntCell(ts, r, 0, static_cast<int64_t>(x % 23) * 3 - 30);
      t->SetIntCell(ts, r, 1, static_cast<int64_t>((x >> 8) % 1000) * 1000000000000ll - 400000000000000ll);
      t->SetIntCell(ts, r, 2, static_cast<int64_t>((x >> 20) % 50));
      t->SetIntCell(ts, r, 3, r);
    }
    return t;
  }
  using Row = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  std::vector<Row> Rows(LocalFileTable* t) {
    std::vector<Row> rows;
    for (int64_t r = 0; r < t->GetNumRows(); r++)
      rows.emplace_back(t->GetIntCell(ts, r, 0, false), t->GetIntCell(ts, r, 1, false), t->GetIntCell(ts, r, 2, false),
                        t->GetIntCell(ts, r, 3, false));
    return rows;
  }
};

TEST_F(SortTest, TableBeyondTheBudgetMergesIntoTheOrderOfAnInMemorySort) {
  const std::vector<SortColumn> keys = {Key(0, SORT_COMPARISON_INTEGER), Key(1, SORT_COMPARISON_INTEGER, false),
                                        Key(2, SORT_COMPARISON_AUTOMATIC)};
  // A budget whose sort buffer holds 1,000 rows of 22 bytes (plus an entry each): 8,600
  // rows make 9 segments, so the merge takes two phases (seven segments and two, then
  // the two results).
  const int64_t bufferRows = 1000;
  const int64_t rowsInTable = 8600;
  LocalFileTable* t = ThreeKeyTable("big", rowsInTable);
  ASSERT_EQ(t->rowSize, 22u);
  std::vector<Row> expected = Rows(t);
  std::stable_sort(expected.begin(), expected.end(), [](const Row& x, const Row& y) {
    if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
    if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
    return std::get<2>(x) < std::get<2>(y);
  });

  LocalFileTable* copy = InMemory(Header({{"a", "int32"}, {"b", "int64"}, {"c", "int16"}, {"id", "int64"}}), rowsInTable);
  for (int64_t r = 0; r < rowsInTable; r++)
    for (uint32_t c = 0; c < 4; c++) copy->SetIntCell(ts, r, c, t->GetIntCell(ts, r, c, false));
  copy->Sort(ts, keys);

  {
    TableDebugCapture debug(ts);
    TinyBudget budget(bufferRows * (22 + 16));
    t->Sort(ts, keys);
    int buffers = debug.Count("Sorting buffer in memory ");
    EXPECT_GE(buffers, 8) << debug.out.str();
    EXPECT_EQ(debug.Count("SORTING: Merge phase 2, step 0"), 1) << debug.out.str();
  }
  std::vector<Row> sorted = Rows(t);
  ASSERT_EQ(sorted.size(), expected.size());
  for (size_t i = 0; i < sorted.size(); i++) {
    ASSERT_EQ(std::get<0>(sorted[i]), std::get<0>(expected[i])) << i;
    ASSERT_EQ(std::get<1>(sorted[i]), std::get<1>(expected[i])) << i;
    ASSERT_EQ(std::get<2>(sorted[i]), std::get<2>(expected[i])) << i;
  }
  std::vector<Row> inMemory = Rows(copy);
  for (size_t i = 0; i < sorted.size(); i++)
    ASSERT_EQ(std::make_tuple(std::get<0>(inMemory[i]), std::get<1>(inMemory[i]), std::get<2>(inMemory[i])),
              std::make_tuple(std::get<0>(sorted[i]), std::get<1>(sorted[i]), std::get<2>(sorted[i])))
        << i;
  // Every row is there once, and nothing but the table's own files is left.
  std::vector<int64_t> ids;
  for (const Row& r : sorted) ids.push_back(std::get<3>(r));
  std::sort(ids.begin(), ids.end());
  for (int64_t i = 0; i < rowsInTable; i++) ASSERT_EQ(ids[static_cast<size_t>(i)], i);
  release_table(ts, t);
  release_table(ts, copy);
  EXPECT_EQ(FilesIn(TableDir("big")), (std::vector<std::string>{"data.tbl", "header.cfg"}));
  LocalFileTable* reopened = Open("big", nullptr, true);
  EXPECT_EQ(Rows(reopened), sorted);
  release_table(ts, reopened);
}

TEST_F(SortTest, IntegerAndFloatOrderIncludingNullsAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Cell {
    int64_t narrow;  // int8
    int64_t wide;    // int64
    double f;
  };
  const Cell cells[] = {{0, 5, 1.5},   {-1, kTableNullInt, nan},        {7, INT64_MIN, -2.0},
                        {-5, -3, nan}, {kTableNullInt, 0, kTableNullFloat}, {3, 9, 0.0}};
  auto table = [&](const char* name) {
    LocalFileTable* t = Create(name, Header({{"n", "int8"}, {"w", "int64"}, {"f", "float"}}));
    for (int r = 0; r < 6; r++) {
      t->SetIntCell(ts, r, 0, cells[r].narrow);
      t->SetIntCell(ts, r, 1, cells[r].wide);
      t->SetFloatCell(ts, r, 2, cells[r].f);
    }
    return t;
  };
  // A narrow cell of all ones (how narrow NULL is stored) sorts as -1, before 0; the
  // 8-byte NULL sorts after every value, and far-apart values still order by value.
  LocalFileTable* t = table("narrow");
  t->Sort(ts, {Key(0, SORT_COMPARISON_INTEGER)});
  std::vector<int64_t> wide;
  for (int r = 0; r < 6; r++) wide.push_back(t->GetIntCell(ts, r, 1, false));
  EXPECT_EQ(wide, (std::vector<int64_t>{-3, kTableNullInt, 0, 5, 9, INT64_MIN}));
  t->Sort(ts, {Key(1, SORT_COMPARISON_AUTOMATIC, false)});
  std::vector<int64_t> descending;
  for (int r = 0; r < 6; r++) descending.push_back(t->GetIntCell(ts, r, 1, false));
  EXPECT_EQ(descending, (std::vector<int64_t>{kTableNullInt, 9, 5, 0, -3, INT64_MIN}));

  // NaN after every number (float NULL included); the two NaN rows then order by the
  // next key.
  t->Sort(ts, {Key(2, SORT_COMPARISON_AUTOMATIC), Key(1, SORT_COMPARISON_INTEGER)});
  std::vector<double> floats;
  for (int r = 0; r < 4; r++) floats.push_back(t->GetFloatCell(ts, r, 2));
  EXPECT_EQ(floats, (std::vector<double>{-2.0, 0.0, 1.5, kTableNullFloat}));
  EXPECT_TRUE(std::isnan(t->GetFloatCell(ts, 4, 2)));
  EXPECT_EQ(t->GetIntCell(ts, 4, 1, false), -3);
  EXPECT_EQ(t->GetIntCell(ts, 5, 1, false), kTableNullInt);
  release_table(ts, t);
}

TEST_F(SortTest, VarcharSortsWithoutRegardToCaseThenByTheNextKey) {
  LocalFileTable* t = Create("words", Header({{"s", "varchar"}, {"n", "int"}}));
  const char* words[] = {"beta", "Alpha", "ALPHA", "_under", "alpha", "Gamma", "gamma2"};
  for (int r = 0; r < 7; r++) {
    t->SetStringCell(ts, r, 0, words[r]);
    t->SetIntCell(ts, r, 1, 10 - r);
  }
  t->SetStringCell(ts, 7, 0, nullptr);  // NULL: after every text
  t->SetIntCell(ts, 7, 1, 0);
  t->Sort(ts, {Key(0, SORT_COMPARISON_AUTOMATIC), Key(1, SORT_COMPARISON_INTEGER)});
  std::vector<std::string> order;
  for (int r = 0; r < 8; r++) order.emplace_back(t->GetStringCell(ts, r, 0));
  // '_' (0x5F) is below the lower-case letters.
  EXPECT_EQ(order, (std::vector<std::string>{"_under", "alpha", "ALPHA", "Alpha", "beta", "Gamma", "gamma2", "NULL"}));

  // By bytes, upper-case letters come before '_' and the lower-case ones.
  t->Sort(ts, {Key(0, SORT_COMPARISON_TEXT_BYTES), Key(1, SORT_COMPARISON_INTEGER)});
  order.clear();
  for (int r = 0; r < 8; r++) order.emplace_back(t->GetStringCell(ts, r, 0));
  EXPECT_EQ(order, (std::vector<std::string>{"ALPHA", "Alpha", "Gamma", "_under", "alpha", "beta", "gamma2", "NULL"}));
  // Only a varchar column has bytes to compare.
  EXPECT_NE(RaisedText(ts, [&] { t->Sort(ts, {Key(1, SORT_COMPARISON_TEXT_BYTES)}); }), "");
  release_table(ts, t);
}

TEST_F(SortTest, InMemoryTablesSortWhereTheyAre) {
  for (int64_t capacity : {int64_t{0}, int64_t{50}}) {
    LocalFileTable* t = InMemory(Header({{"k", "int16"}, {"v", "int64"}}), capacity);
    for (int64_t r = 0; r < 50; r++) {
      t->SetIntCell(ts, r, 0, (r * 37) % 50);
      t->SetIntCell(ts, r, 1, r);
    }
    t->Sort(ts, {Key(0, SORT_COMPARISON_INTEGER, false)});
    for (int64_t r = 0; r < 50; r++) {
      ASSERT_EQ(t->GetIntCell(ts, r, 0, false), 49 - r) << capacity;
      ASSERT_EQ((t->GetIntCell(ts, r, 1, false) * 37) % 50, 49 - r) << capacity;
    }
    release_table(ts, t);
  }
}

TEST_F(SortTest, GivenSegmentsBecomeTheTableRows) {
  LocalFileTable* t = Create("given", Header({{"k", "int64"}}));
  t->SetIntCell(ts, 0, 0, 99);  // the old rows are replaced
  t->FlushRowBuffer(ts);
  auto writeSegment = [&](int s, std::vector<int64_t> values) {
    FILE* f = fopen(t->SegmentPath(0, s).text, "wb");
    if (!values.empty()) fwrite(values.data(), 8, values.size(), f);
    fclose(f);
  };
  writeSegment(0, {1, 4, 9});
  LocalFileTable::MergeSort(t, ts, {Key(0, SORT_COMPARISON_INTEGER)}, true, 1, 3);
  EXPECT_EQ(t->GetNumRows(), 3);
  EXPECT_EQ(t->GetIntCell(ts, 2, 0, false), 9);
  EXPECT_FALSE(fs::exists(t->SegmentPath(0, 0).text));

  writeSegment(0, {2, 5});
  writeSegment(1, {1, 3, 8});
  writeSegment(2, {});
  writeSegment(3, {4});
  LocalFileTable::MergeSort(t, ts, {Key(0, SORT_COMPARISON_INTEGER)}, true, 4, 6);
  std::vector<int64_t> values;
  for (int64_t r = 0; r < t->GetNumRows(); r++) values.push_back(t->GetIntCell(ts, r, 0, false));
  EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3, 4, 5, 8}));

  // A segment that ends in part of a row is damaged: the sort raises and the table
  // keeps its rows.
  writeSegment(0, {7});
  writeSegment(1, {6, 9});
  fs::resize_file(t->SegmentPath(0, 1).text, 12);
  EXPECT_EQ(Raised([&] { LocalFileTable::MergeSort(t, ts, {Key(0, SORT_COMPARISON_INTEGER)}, true, 2, 2); }),
            "Internal: in FastSequentialReader::ReadBlock(), attempted to read 8 from file, but only 4 bytes remain");
  EXPECT_EQ(t->GetNumRows(), 6);
  EXPECT_EQ(t->GetIntCell(ts, 5, 0, false), 8);
  for (int s = 0; s < 2; s++) fs::remove(t->SegmentPath(0, s).text);
  release_table(ts, t);
  EXPECT_EQ(FilesIn(TableDir("given")), (std::vector<std::string>{"data.tbl", "header.cfg"}));
}

TEST_F(SortTest, BadKeysRaiseAndAFailedSortKeepsTheRows) {
  LocalFileTable* t = ThreeKeyTable("kept", 3000);
  std::vector<Row> before = Rows(t);
  EXPECT_EQ(Raised([&] { t->Sort(ts, {Key(7, SORT_COMPARISON_INTEGER)}); }),
            "Internal: Attempt to get node number 7 from node header, which has only 4 subnodes");
  EXPECT_EQ(Raised([&] { t->Sort(ts, {Key(0, 9)}); }),
            "Internal: Unknown table comparison type 9 in LocalFileTableRowComparison()");

  // The sorted rows cannot be written (a folder stands where the sorted file or a merge
  // output goes): the table keeps its rows, stays usable, and the sort's files go.
  const std::vector<SortColumn> keys = {Key(2, SORT_COMPARISON_INTEGER), Key(3, SORT_COMPARISON_INTEGER)};
  fs::path blocker = TableDir("kept") / "data.tbl_sorted";
  fs::create_directory(blocker);
  EXPECT_NE(Raised([&] { t->Sort(ts, keys); }).find("data.tbl_sorted"), std::string::npos);
  EXPECT_EQ(Rows(t), before);
  fs::remove(blocker);

  blocker = TableDir("kept") / "data.tbl_phase1_segment0";
  fs::create_directory(blocker);
  {
    TinyBudget budget(300 * (22 + 16));
    EXPECT_NE(Raised([&] { t->Sort(ts, keys); }).find("data.tbl_phase1_segment0"), std::string::npos);
  }
  EXPECT_EQ(Rows(t), before);
  for (const std::string& file : FilesIn(TableDir("kept")))
    EXPECT_TRUE(file.rfind("data.tbl_", 0) != 0 || file == "data.tbl_phase1_segment0") << file;
  fs::remove(blocker);
  t->SetIntCell(ts, 3000, 0, 1);
  t->Sort(ts, keys);
  EXPECT_EQ(t->GetNumRows(), 3001);
  release_table(ts, t);

  LocalFileTable* readOnly = Open("kept", nullptr, true);
  EXPECT_NE(Raised([&] { readOnly->Sort(ts, keys); }).find("read-only"), std::string::npos);
  release_table(ts, readOnly);
}

TEST_F(SortTest, DayOfWeekCountsFromTheFirstWeekday) {
  config_set_string(ts, profile, "log.fields.day_of_week.type", "flat");
  config_set_string(ts, profile, "database.fields.day_of_week.type", "string");
  config_set_string(ts, profile, "statistics.miscellaneous.first_weekday", "2");
  LocalFileTable* t = Create("days", Header({{"d", "int"}}, {{"d.database_field_name", "day_of_week"}}));
  const int64_t days[] = {3, 1, 7, 2, 5};
  for (int r = 0; r < 5; r++) t->SetIntCell(ts, r, 0, days[r]);
  t->Sort(ts, {Key(0, SORT_COMPARISON_AUTOMATIC)});
  std::vector<int64_t> order;
  for (int r = 0; r < 5; r++) order.push_back(t->GetIntCell(ts, r, 0, false));
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 5, 7, 1}));
  EXPECT_EQ(Raised([&] { t->Sort(ts, {Key(0, SORT_COMPARISON_INTEGER)}); }),
            "DFSI->day_of_week_dbfieldnum sort unimplemented");
  release_table(ts, t);
}

// Item numbers of a database field, with the field's dictionary a memory dictionary
// held by the current database.
struct ItemSortTest : SortTest {
  Itemnums* dictionary = nullptr;
  void SetUp() override {
    SortTest::SetUp();
    // The date/time and hour-of-day fields take their roles from their log fields.
    config_set_string(ts, profile, "log.fields.date_time.type", "date_time");
    config_set_string(ts, profile, "log.fields.hour_of_day.type", "flat");
    config_set_string(ts, profile, "database.fields.date_time.type", "string");
    config_set_string(ts, profile, "database.fields.page.type", "string");
    config_set_string(ts, profile, "database.fields.hour_of_day.type", "string");
    open_database(ts, true);
  }
  void TearDown() override {
    delete c.gs->theDatabase;
    c.gs->theDatabase = nullptr;
    SortTest::TearDown();
  }
  // The dictionary of field number field, holding the texts as items 2, 3, ...
  void Items(int64_t field, const std::vector<std::string>& texts) {
    Database* db = get_database(ts);
    ASSERT_LT(field, db->numberOfFields);
    db->CloseItemnums(ts, field);
    dictionary = new Itemnums(ts, nullptr, -1, "", 0, false, true);
    db->itemnumsByField[field] = dictionary;
    for (const std::string& text : texts) dictionary->GetNumFromItem(ts, text.c_str(), true);
  }
  LocalFileTable* ItemTable(const char* name, const char* field, const std::vector<int64_t>& numbers) {
    LocalFileTable* t = Create(name, Header({{"item", "database_itemnum"}, {"row", "int"}},
                                            {{"item.database_field_name", field}}));
    for (size_t r = 0; r < numbers.size(); r++) {
      t->SetIntCell(ts, static_cast<int64_t>(r), 0, numbers[r]);
      t->SetIntCell(ts, static_cast<int64_t>(r), 1, static_cast<int64_t>(r));
    }
    return t;
  }
  std::vector<std::string> Texts(LocalFileTable* t) {
    std::vector<std::string> texts;
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      int64_t n = t->GetIntCell(ts, r, 0, false);
      const char* text = n == kTableNullInt || n <= 0 ? nullptr : dictionary->GetItemFromNum(ts, n);
      texts.emplace_back(text == nullptr ? "<none>" : text);
    }
    return texts;
  }
};

TEST_F(ItemSortTest, ItemNumbersSortInTheOrderOfTheirTexts) {
  const std::vector<std::string> words = {"pear", "Apple", "fig", "banana", "apple", "cherry", "Date", "elder"};
  Items(1, words);
  std::vector<int64_t> numbers;
  for (int64_t n = 9; n >= 1; n--) numbers.push_back(n);
  numbers.push_back(kTableNullInt);
  numbers.push_back(4);
  numbers.push_back(40);  // no item of that number
  numbers.push_back(0);   // no item either (a cell never written)

  std::vector<std::string> expected = {"", "apple", "Apple", "banana", "cherry", "Date", "elder", "fig", "fig", "pear"};
  auto folded = [](std::vector<std::string> texts) {
    for (std::string& text : texts)
      for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return texts;
  };
  // Kind 6 on the field's item numbers ranks them through an item-sequence table; kind
  // 2 compares their texts; both put NULL and numbers without a text last. The first
  // item of a dictionary is the empty text.
  for (int32_t kind : {SORT_COMPARISON_AUTOMATIC, SORT_COMPARISON_ALPHABETICAL}) {
    LocalFileTable* t = ItemTable("pages", "page", numbers);
    t->Sort(ts, {Key(0, kind), Key(1, SORT_COMPARISON_INTEGER)});
    std::vector<std::string> texts = Texts(t);
    std::vector<std::string> known(texts.begin(), texts.begin() + 10);
    EXPECT_EQ(folded(known), folded(expected)) << kind;
    // Texts equal under the key (Apple and apple, row 6 and row 3) are ordered by the
    // next key; the ranks of two items set them apart.
    if (kind == SORT_COMPARISON_ALPHABETICAL) {
      EXPECT_EQ(known, expected);
    }
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 10, texts.end()),
              (std::vector<std::string>{"<none>", "<none>", "<none>"}))
        << kind;
    release_table(ts, t);
    Table::DropTable(ts, "pages", true);
  }
  // Descending reverses the ranks.
  LocalFileTable* t = ItemTable("pages", "page", {2, 3, 4, 5});
  t->Sort(ts, {Key(0, SORT_COMPARISON_AUTOMATIC, false)});
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"pear", "fig", "banana", "Apple"}));
  release_table(ts, t);
  // No item-order or item-sequence table is left behind.
  wait_for_async_io_to_finish(ts);
  EXPECT_EQ(FilesIn(TablesDir()), (std::vector<std::string>{"pages"}));
}

// The item-order and item-rank tables a sort builds are work tables of its process:
// written without waiting for the disk (nothing reads them after the sort, and a crash
// leaves them to the next start's clean-up), as the select results are. The same names
// with another process's id are that process's, not this one's scratch.
TEST_F(ItemSortTest, TheSortsItemTablesAreScratchTablesOfItsProcess) {
  const std::string pid = std::to_string(CurrentProcessId());
  const std::string other = std::to_string(CurrentProcessId() + 1);
  const struct {
    std::string name;
    bool scratch;
  } kCases[] = {
      {"itemnums_in_order_" + pid + "_0", true},
      {"itemnum_to_sequence_number_" + pid + "_3", true},
      {"itemnums_in_order_" + other + "_0", false},
      {"itemnum_to_sequence_number_" + other + "_3", false},
  };
  for (const auto& c : kCases) {
    LocalFileTable* t = Create(c.name.c_str(), Header({{"itemnum", "int"}}));
    EXPECT_EQ(t->IsScratchTable(), c.scratch) << c.name;
    release_table(ts, t);
    Table::DropTable(ts, sstring(c.name.c_str()), true);
  }
}

TEST_F(ItemSortTest, ChronologicalItemsAndLeadingNumbers) {
  Items(0, {"02/Jan/2006 10:00:00", "15/Dec/2005 23:59:59", "01/Jan/2006 00:00:00"});
  LocalFileTable* dates = ItemTable("dates", "date_time", {2, 3, 4});
  dates->Sort(ts, {Key(0, SORT_COMPARISON_AUTOMATIC)});
  EXPECT_EQ(Texts(dates), (std::vector<std::string>{"15/Dec/2005 23:59:59", "01/Jan/2006 00:00:00", "02/Jan/2006 10:00:00"}));
  release_table(ts, dates);

  // Hours compare as numbers; an integer key on a field compares the leading numbers.
  Items(2, {"10", "9", " 23", "-1x", "x"});
  LocalFileTable* hours = ItemTable("hours", "hour_of_day", {2, 3, 4, 5, 6});
  hours->Sort(ts, {Key(0, SORT_COMPARISON_AUTOMATIC)});
  EXPECT_EQ(Texts(hours), (std::vector<std::string>{"-1x", "x", "9", "10", " 23"}));
  hours->Sort(ts, {Key(0, SORT_COMPARISON_INTEGER, false)});
  EXPECT_EQ(Texts(hours), (std::vector<std::string>{" 23", "10", "9", "x", "-1x"}));
  release_table(ts, hours);
}

TEST_F(SortTest, EachSortKeepsItsOwnKeys) {
  // A caller's own comparison state is untouched by a sort the thread runs meanwhile.
  LocalFileTable* t = Create("mine", Header({{"k", "int64"}}));
  for (int64_t r = 0; r < 3; r++) t->SetIntCell(ts, r, 0, r);
  LocalFileTable::PrepareItemnumSortTables(t, ts, {Key(0, SORT_COMPARISON_INTEGER, false)});
  LocalFileTable* other = ThreeKeyTable("other", 200);
  other->Sort(ts, {Key(0, SORT_COMPARISON_INTEGER), Key(3, SORT_COMPARISON_INTEGER)});
  int64_t one = 1, two = 2;
  EXPECT_EQ(LocalFileTableRowComparison(&one, &two), 1);  // descending
  EXPECT_EQ(GetThreadSortState()->sortKeys.size(), 1u);
  LocalFileTable::ReleaseSortKeys(ts);
  EXPECT_TRUE(GetThreadSortState()->sortKeys.empty());

  // Sorts on two threads at once, each with its own table and keys.
  LocalFileTable* second = ThreeKeyTable("second", 2000);
  release_table(ts, second);
  c.gs->ShareConfigTree();
  std::thread worker([&] {
    ThreadStruct* wts = new ThreadStruct(c.gs);
    LocalFileTable* w = NewLocalFileTable(wts, nullptr, "second", false, false, nullptr, false, 0);
    for (int i = 0; i < 4; i++) w->Sort(wts, {Key(2, SORT_COMPARISON_INTEGER, i % 2 == 0), Key(3, SORT_COMPARISON_INTEGER)});
    release_table(wts, w);
    delete wts;
  });
  for (int i = 0; i < 4; i++) other->Sort(ts, {Key(1, SORT_COMPARISON_INTEGER, i % 2 == 0), Key(3, SORT_COMPARISON_INTEGER)});
  worker.join();
  for (int64_t r = 1; r < other->GetNumRows(); r++)
    ASSERT_GE(other->GetIntCell(ts, r - 1, 1, false), other->GetIntCell(ts, r, 1, false));
  LocalFileTable* w = Open("second");
  for (int64_t r = 1; r < w->GetNumRows(); r++)
    ASSERT_GE(w->GetIntCell(ts, r - 1, 2, false), w->GetIntCell(ts, r, 2, false));
  release_table(ts, w);
  release_table(ts, other);
  release_table(ts, t);
}

// The sort's block buffers are sized by what they carry: a few rows never take a share of
// all the memory, and every record still goes through, across several fills too.
TEST_F(SortTest, SequentialBlocksAreNoLargerThanTheirRecords) {
  fs::path path = dir.path / "records.bin";
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  FastSequentialWriter writer(ts, out, 8, 3);
  EXPECT_EQ(writer.blockSize, 24);
  for (int64_t v : {11, 22, 33}) writer.WriteBlock(&v);
  writer.Finish();
  // No count known: the block is the usual share, a whole number of records.
  FastSequentialWriter unbounded(ts, out, 8);
  EXPECT_GE(unbounded.blockSize, 16384);
  EXPECT_EQ(unbounded.blockSize % 8, 0);
  unbounded.Finish();
  // More records than announced: the block fills and is written as often as needed.
  FastSequentialWriter small(ts, out, 8, 0);
  EXPECT_EQ(small.blockSize, 8);
  for (int64_t v : {44, 55}) small.WriteBlock(&v);
  small.Finish();
  fclose(out);
  ASSERT_EQ(fs::file_size(path), 40u);

  FILE* in = fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  FastSequentialReader reader(ts, in, 8, 40);
  EXPECT_EQ(reader.blockSize, 40);
  std::vector<int64_t> read;
  for (int i = 0; i < 5; i++) {
    int64_t v = 0;
    reader.ReadBlock(ts, &v);
    read.push_back(v);
  }
  EXPECT_EQ(read, (std::vector<int64_t>{11, 22, 33, 44, 55}));
  fclose(in);
  // A file with a torn last record still gets a block of whole records.
  in = fopen(path.c_str(), "rb");
  FastSequentialReader torn(ts, in, 16, 40);
  EXPECT_EQ(torn.blockSize, 48);
  fclose(in);
  fs::remove(path);
}

// Keeping the first rows of an order gives what the full sort and the cut give, ties in
// the table's order included: on disk and in memory, integer, float, text and NULL
// keys, ascending and descending, several keys, empty ranges, ranges past the end and
// ranges that take most rows (where the full sort runs).
TEST_F(SortTest, KeepingTheFirstRowsOfAnOrderMatchesTheFullSortAndCut) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"a", "int32"}, {"s", "varchar"}, {"f", "float"}, {"n", "int64"}, {"id", "int64"}};
  const int64_t rows = 300;
  const char* texts[] = {"beta", "Alpha", "alpha", "gamma", "Beta"};
  auto fill = [&](LocalFileTable* t) {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int64_t r = 0; r < rows; r++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      t->SetIntCell(ts, r, 0, static_cast<int64_t>(x % 7));  // many ties
      if (x % 11 == 0)
        t->SetStringCell(ts, r, 1, nullptr);
      else
        t->SetStringCell(ts, r, 1, texts[(x >> 8) % 5]);
      t->SetFloatCell(ts, r, 2, (x >> 16) % 13 == 0 ? kTableNullFloat : static_cast<double>((x >> 20) % 9) / 4);
      t->SetIntCell(ts, r, 3, (x >> 24) % 9 == 0 ? kTableNullInt : static_cast<int64_t>((x >> 28) % 40) - 20);
      t->SetIntCell(ts, r, 4, r);
    }
  };
  auto contents = [&](LocalFileTable* t) {
    std::vector<std::string> out;
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::ostringstream row;
      row << t->GetIntCell(ts, r, 0, false) << "|" << t->GetStringCell(ts, r, 1) << "|"
          << t->GetFloatCell(ts, r, 2) << "|" << t->GetIntCell(ts, r, 3, false) << "|" << t->GetIntCell(ts, r, 4, false);
      out.push_back(row.str());
    }
    return out;
  };
  const std::vector<std::vector<SortColumn>> orders = {
      {Key(0, SORT_COMPARISON_INTEGER)},
      {Key(0, SORT_COMPARISON_AUTOMATIC, false)},
      {Key(1, SORT_COMPARISON_AUTOMATIC), Key(0, SORT_COMPARISON_INTEGER, false)},
      {Key(1, SORT_COMPARISON_TEXT_BYTES, false)},
      {Key(2, SORT_COMPARISON_AUTOMATIC), Key(3, SORT_COMPARISON_INTEGER, false)},
      {Key(3, SORT_COMPARISON_INTEGER)},
      {Key(3, SORT_COMPARISON_INTEGER, false)},
      {Key(0, SORT_COMPARISON_INTEGER), Key(3, SORT_COMPARISON_INTEGER, false), Key(2, SORT_COMPARISON_AUTOMATIC),
       Key(1, SORT_COMPARISON_AUTOMATIC, false)},
  };
  // (first, last, whether only the rows up to last are ordered)
  const std::vector<std::tuple<int64_t, int64_t, bool>> ranges = {
      {0, 9, true},    {0, 0, true},           {0, -1, false},         {20, 19, false},   {5, 14, true},
      {37, 37, true},  {0, rows / 2 - 1, true}, {100, 199, false},     {0, rows + 50, false},
      {rows - 3, rows + 10, false}, {rows + 5, rows + 10, false},
  };
  for (bool onDisk : {true, false}) {
    for (size_t o = 0; o < orders.size(); o++) {
      for (const auto& [first, last, gathered] : ranges) {
        std::string label = (onDisk ? "on disk, order " : "in memory, order ") + std::to_string(o) + ", rows " +
                            std::to_string(first) + " to " + std::to_string(last);
        LocalFileTable* full = onDisk ? Create("full", Header(columns)) : InMemory(Header(columns), 0);
        LocalFileTable* top = onDisk ? Create("top", Header(columns)) : InMemory(Header(columns), 0);
        fill(full);
        fill(top);
        full->Sort(ts, orders[o]);
        full->KeepRows(ts, first, last);
        {
          TableDebugCapture debug(ts);
          top->SortAndKeepRows(ts, orders[o], first, last);
          EXPECT_EQ(debug.Count("Total time to keep the first "), gathered ? 1 : 0) << label;
        }
        EXPECT_EQ(contents(top), contents(full)) << label;
        EXPECT_EQ(top->GetNumRows(), full->GetNumRows()) << label;
        release_table(ts, full);
        release_table(ts, top);
        if (onDisk) {
          // Nothing but the table's own files is left, as after the sort and the cut.
          EXPECT_EQ(FilesIn(TableDir("top")), FilesIn(TableDir("full"))) << label;
          LocalFileTable* reopened = Open("top", nullptr, true);
          full = Open("full", nullptr, true);
          EXPECT_EQ(contents(reopened), contents(full)) << label;
          release_table(ts, reopened);
          release_table(ts, full);
          Table::DropTable(ts, "top", true);
          Table::DropTable(ts, "full", true);
        }
      }
    }
  }
}

// Item numbers kept by the order of their texts through the item-sequence table, as the
// full sort orders them; no sequence table is left behind.
TEST_F(ItemSortTest, KeepingTheFirstItemRowsMatchesTheFullSort) {
  Items(1, {"pear", "Apple", "fig", "banana", "apple", "cherry", "Date", "elder"});
  std::vector<int64_t> numbers;
  for (int64_t r = 0; r < 60; r++) numbers.push_back(r % 13 == 0 ? kTableNullInt : (r * 7) % 11);
  for (int32_t kind : {SORT_COMPARISON_AUTOMATIC, SORT_COMPARISON_ALPHABETICAL}) {
    for (bool ascending : {true, false}) {
      LocalFileTable* full = ItemTable("full", "page", numbers);
      LocalFileTable* top = ItemTable("top", "page", numbers);
      full->Sort(ts, {Key(0, kind, ascending)});
      full->KeepRows(ts, 2, 13);
      top->SortAndKeepRows(ts, {Key(0, kind, ascending)}, 2, 13);
      ASSERT_EQ(top->GetNumRows(), 12);
      EXPECT_EQ(Texts(top), Texts(full)) << kind << " " << ascending;
      for (int64_t r = 0; r < 12; r++)
        EXPECT_EQ(top->GetIntCell(ts, r, 1, false), full->GetIntCell(ts, r, 1, false)) << kind << " " << r;
      release_table(ts, full);
      release_table(ts, top);
      Table::DropTable(ts, "full", true);
      Table::DropTable(ts, "top", true);
    }
  }
  wait_for_async_io_to_finish(ts);
  EXPECT_EQ(FilesIn(TablesDir()), std::vector<std::string>{});
}
