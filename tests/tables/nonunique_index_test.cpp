// Non-unique indexes of local tables: the lists of each value, catching up after
// appends, rebuilding after lost rows or cleared data, empty indexes with a granularity,
// the sorted update of main-table item columns, the refusals of subprocesses and
// read-only tables, and the debug stop of an update.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "core/async_io_manager.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/paging_caching_buffer.h"
#include "ssql_test_support.h"
#include "table_process.h"
#include "table_test_support.h"
#include "tables/local_file_table_index.h"

namespace {

using Lists = std::map<int64_t, std::vector<int64_t>>;

struct SubprocessScope {
  ThreadStruct* ts;
  int64_t saved;
  SubprocessScope(ThreadStruct* t, int64_t n) : ts(t), saved(t->subprocessNumber) { ts->subprocessNumber = n; }
  ~SubprocessScope() { ts->subprocessNumber = saved; }
};

}  // namespace

struct NonUniqueIndexTest : TableTest {
  LocalFileTable* Values(const char* name, const std::vector<int64_t>& values, const char* type = "int32") {
    LocalFileTable* t = Create(name, Header({{"v", type}, {"w", "int64"}}, {{"v.field_name", "v"}}));
    Append(t, values);
    return t;
  }
  void Append(LocalFileTable* t, const std::vector<int64_t>& values) {
    int64_t row = t->GetNumRows();
    for (int64_t v : values) {
      t->SetIntCell(ts, row, 0, v);
      t->SetIntCell(ts, row, 1, row);
      row++;
    }
  }
  // The pass.lock of table's index as a filter pass takes it, the table's folder opened now.
  std::unique_ptr<FileLock> HoldForPass(const char* table, const char* indexName) {
    PassTableFolder folder(sstring(table), sstring(TableDir(table).string().c_str()));
    return LocalFileTable::HoldNonUniqueIndexForPass(ts, folder, sstring(indexName));
  }
  // The rows (item - 1) the index lists under each of the values.
  Lists Listed(LocalFileTable* t, const std::vector<int64_t>& values, const char* column = "v") {
    Lists lists;
    IntegerLists* index = t->GetNonUniqueIndex(ts, column, false, true);
    EXPECT_NE(index, nullptr);
    if (index == nullptr) return lists;
    for (int64_t v : values) {
      ListIterator it;
      std::vector<int64_t>& rows = lists[v];
      for (int64_t item = index->StartListIteration(ts, v, &it); item != kListIterationEnd;
           item = index->GetNextListItem(ts, &it))
        rows.push_back(item - 1);
    }
    delete index;
    return lists;
  }
  // Pages of 4 KB, and only files of one page loaded whole at the opening: a reader loads
  // an index store's larger files a page at a time as it reads.
  // Returns the root it sets, which the test deletes.
  ConfigNode* LoadStoresPageByPage() {
    ConfigNode* root = new_ConfigNode_named(ts, nullptr, "root");
    c.gs->root = root;
    config_set_string(ts, root, "volatile.paging_caching_buffer_page_size_bits", "12");
    config_set_string(ts, profile, "database.tuning.maximum_paging_caching_buffer_full_load", "1");
    return root;
  }
  // 6,000 rows of 0, 1 and 2 in turn, and the rows that hold 1.
  static void ThreeValuesInTurn(std::vector<int64_t>* values, std::vector<int64_t>* ones) {
    for (int64_t r = 0; r < 6000; r++) {
      values->push_back(r % 3);
      if (r % 3 == 1) ones->push_back(r);
    }
  }
  std::string Entry(LocalFileTable* t, const std::string& path) {
    ConfigNode* node = t->infoNode->GetSubnode(ts, ("indices." + path).c_str(), false, false);
    return node == nullptr ? "(none)" : node->GetStringValue(ts);
  }
};

TEST_F(NonUniqueIndexTest, ListsHoldTheRowsOfEachValue) {
  // NULL, negative values and a value beyond every list number go to list 0, beside the
  // zeros; rows of one value come in ascending order.
  LocalFileTable* t = Values("t", {3, 0, kTableNullInt, 3, -2, 7, 3, kLargestListValue + 1}, "int64");
  EXPECT_EQ(t->GetNonUniqueIndex(ts, "v", false, true), nullptr);  // no index yet
  t->AddNonUniqueIndex(ts, "by_v", "v");
  EXPECT_EQ(Entry(t, "by_v.type"), "nonunique");
  EXPECT_EQ(Entry(t, "by_v.field"), "v");
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "8");
  EXPECT_EQ(t->GetNonUniqueIndexGranularity(ts, "v"), 0);
  EXPECT_EQ(Listed(t, {0, 3, 7, 5, 100}),
            (Lists{{0, {1, 2, 4, 7}}, {3, {0, 3, 6}}, {7, {5}}, {5, {}}, {100, {}}}));
  fs::path folder = TableDir("t") / "indices" / "by_v";
  EXPECT_TRUE(fs::exists(folder / "header.dat"));
  EXPECT_TRUE(fs::exists(folder / "lists.dat"));
  EXPECT_EQ(t->GetNonUniqueIndex(ts, "w", false, true), nullptr);  // no index of w
  EXPECT_EQ(RaisedMessage(ts, [&] { t->AddNonUniqueIndex(ts, "by_x", "x"); }),
            "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
  release_table(ts, t);

  // Large values (byte counts, times) go to list 0 too: the store stays small, and the
  // condition and the join compare the cells listed there.
  const int64_t big = 5000000000LL;
  t = Values("big", {big, 3, kLargestNonUniqueIndexList + 1, big, -1}, "int64");
  t->AddNonUniqueIndex(ts, "by_v", "v");
  EXPECT_EQ(Listed(t, {0, 3}), (Lists{{0, {0, 2, 3, 4}}, {3, {1}}}));
  EXPECT_LT(fs::file_size(TableDir("big") / "indices" / "by_v" / "header.dat"), 1u << 20);
  release_table(ts, t);

  // A table with no rows: recorded, up to date, empty.
  t = Values("e", {});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "0");
  EXPECT_EQ(Listed(t, {0, 1}), (Lists{{0, {}}, {1, {}}}));
  release_table(ts, t);
}

TEST_F(NonUniqueIndexTest, CaughtUpAfterAppendsAndRebuiltAfterLostRows) {
  LocalFileTable* t = Values("t", {4, 2, 4});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Append(t, {2, 9});
  {
    // A split-query subprocess never catches up.
    SubprocessScope subprocess(ts, 2);
    EXPECT_EQ(Raised([&] { t->GetNonUniqueIndex(ts, "v", false, true); }),
              "Internal: subprocess 2 can't use non-unique index by_v on " + TableDir("t").string() +
                  ", because it's out of date; the main process should have caught it up by now");
  }
  EXPECT_EQ(Listed(t, {2, 4, 9}), (Lists{{2, {1, 3}}, {4, {0, 2}}, {9, {4}}}));
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "5");
  {
    SubprocessScope subprocess(ts, 2);
    EXPECT_EQ(Listed(t, {9}), (Lists{{9, {4}}}));  // up to date: opened read-only
  }
  release_table(ts, t);

  // A table object opened read-only cannot record a catch-up: it gets no index.
  t = Open("t");
  Append(t, {4});
  release_table(ts, t);
  t = Open("t", nullptr, true);
  EXPECT_EQ(t->GetNonUniqueIndex(ts, "v", false, true), nullptr);
  release_table(ts, t);

  // The rows go without the index being cleared: no list may name a row that is gone
  // or that now holds another value.
  t = Open("t");
  t->Clear(ts);
  Append(t, {9, 4});
  EXPECT_EQ(Listed(t, {2, 4, 9}), (Lists{{2, {}}, {4, {1}}, {9, {0}}}));
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "2");

  // Cleared index data: the entry stays with rows_indexed 0, the folder goes.
  t->ClearAllIndexData(ts);
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices" / "by_v"));
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "0");
  EXPECT_EQ(Listed(t, {4, 9}), (Lists{{4, {1}}, {9, {0}}}));

  // Two entries for one column: the later one is used.
  t->AddNonUniqueIndex(ts, "second", "v");
  Append(t, {4});
  EXPECT_EQ(Listed(t, {4}), (Lists{{4, {1, 2}}}));
  EXPECT_EQ(Entry(t, "second.rows_indexed"), "3");
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "2");
  release_table(ts, t);
}

// A reader whose look-up caught the index up gets the store that did it, closed on disk
// and read-only: while it holds the store another writer catches the index up again, and
// the reader letting go must not write its older counts over that writer's.
TEST_F(NonUniqueIndexTest, ACaughtUpStoreIsHandedToTheReaderClosedAndReadOnly) {
  LocalFileTable* t = Values("t", {4, 2, 4});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Append(t, {2, 9});
  IntegerLists* held = t->GetNonUniqueIndex(ts, "v", false, true);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->readOnly);
  EXPECT_EQ(held->GetListItemCount(ts, 2), 2);
  EXPECT_EQ(held->GetListItemCount(ts, 9), 1);
  EXPECT_NE(Raised([&] { held->AddItemToList(ts, 9, 100); }).find("read-only"), std::string::npos);
  fs::path header = TableDir("t") / "indices" / "by_v" / "header.dat";
  auto openMark = [&] {
    char word[16] = {};
    FILE* f = fopen(header.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return int64_t{-1};
    EXPECT_EQ(fread(word, 1, 16, f), 16u);
    fclose(f);
    int64_t mark;
    memcpy(&mark, word + 8, 8);
    return mark;
  };
  EXPECT_EQ(openMark(), 0);  // closed on disk while the reader holds it

  Append(t, {12, 12, 2});
  EXPECT_EQ(Listed(t, {12, 2}), (Lists{{12, {5, 6}}, {2, {1, 3, 7}}}));
  delete held;
  EXPECT_EQ(openMark(), 0);
  release_table(ts, t);
  t = Open("t", nullptr, true);
  EXPECT_EQ(Listed(t, {2, 4, 9, 12}), (Lists{{2, {1, 3, 7}}, {4, {0, 2}}, {9, {4}}, {12, {5, 6}}}));
  release_table(ts, t);
}

// A reader that holds the index's shared lock while it reads (the cross-reference
// update's look-ups) gets a caught-up, read-only store that loads only the pages it reads;
// a catch-up by anyone else waits until the reader lets go, so the files under the lazily
// loaded store do not change while it is open.
TEST_F(NonUniqueIndexTest, AHeldReaderKeepsCatchUpsOutUntilItLetsGo) {
  const int64_t kValues = 5000;  // records on several header pages
  std::vector<int64_t> values;
  for (int64_t v = 0; v < kValues; v++) values.push_back(v);
  LocalFileTable* t = Values("t", values);
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Append(t, {2, 4999});
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  auto files = [&] { return ReadFileText(folder / "header.dat") + "|" + ReadFileText(folder / "lists.dat"); };

  std::unique_ptr<FileLock> lock;
  IntegerLists* store = t->GetNonUniqueIndexHeld(ts, "v", &lock);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(store->readOnly);
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "5002");  // caught up first
  EXPECT_LE(store->headerBuffer->pagesInMemory, 2);
  EXPECT_EQ(store->GetListItemCount(ts, 2), 2);
  EXPECT_EQ(store->GetListItemCount(ts, 4999), 2);
  const std::string held = files();

  // Rows appended meanwhile: a reader that catches the index up waits for the lock.
  Append(t, {2, 2, 4000});
  std::atomic<bool> done{false};
  std::thread catchUp([&] {
    delete t->GetNonUniqueIndex(ts, "v", false, true);
    done = true;
  });
  usleep(200 * 1000);
  EXPECT_FALSE(done.load()) << "a catch-up wrote the store that a held reader reads";
  EXPECT_EQ(files(), held);
  EXPECT_EQ(store->GetListItemCount(ts, 2), 2);
  EXPECT_EQ(store->GetListItemCount(ts, 4000), 1);
  delete store;
  lock.reset();
  catchUp.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(Listed(t, {2, 4000, 4999}), (Lists{{2, {2, 5000, 5002, 5003}}, {4000, {4000, 5004}}, {4999, {4999, 5001}}}));
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "5005");

  // Current, the index is opened the same way; a table read whole needs nothing held.
  store = t->GetNonUniqueIndexHeld(ts, "v", &lock);
  ASSERT_NE(store, nullptr);
  EXPECT_NE(lock, nullptr);
  EXPECT_EQ(store->GetListItemCount(ts, 2), 4);
  delete store;
  lock.reset();
  release_table(ts, t);
}

// A filter pass that extends the store holds the folder's pass.lock until its rows are
// recorded: a reader that finds the index behind the table meanwhile writes nothing and
// scans (it gets no index); once the pass lets go, the next reader catches the index up.
// A pass taking the lock waits for a catch-up already at work.
TEST_F(NonUniqueIndexTest, AReaderLeavesAStoreThatAFilterPassHoldsToIt) {
  LocalFileTable* t = Values("t", {4, 2, 4});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Append(t, {2, 9});
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  auto files = [&] { return ReadFileText(folder / "header.dat") + "|" + ReadFileText(folder / "lists.dat"); };
  const std::string before = files();
  std::unique_ptr<FileLock> pass = HoldForPass("t", "by_v");
  EXPECT_EQ(t->GetNonUniqueIndex(ts, "v", false, true), nullptr);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "3");
  pass.reset();
  EXPECT_EQ(Listed(t, {2, 4, 9}), (Lists{{2, {1, 3}}, {4, {0, 2}}, {9, {4}}}));
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "5");
  release_table(ts, t);

  // A catch-up at work (its index.lock held): the pass takes its lock only after it.
  FileLock catchUp(ts, (folder / "index.lock").string().c_str(), true, false, true);
  std::atomic<bool> held{false};
  std::thread passThread([&] {
    std::unique_ptr<FileLock> lock = HoldForPass("t", "by_v");
    held = true;
  });
  usleep(200 * 1000);
  EXPECT_FALSE(held.load());
  catchUp.Release(nullptr);
  passThread.join();
  EXPECT_TRUE(held.load());
}

// A filter pass takes its pass.locks in the table's folder as it found it when it opened
// the table. A table dropped since (its folder deleted) or dropped and made anew under its
// name (another folder) is refused as a table that does not exist, with no index folder
// made back in either; a table with no index folder yet gets indices/<name> made in it.
TEST_F(NonUniqueIndexTest, AFilterPassMakesIndexFoldersOnlyInTheTableItOpened) {
  for (const bool madeAnew : {false, true}) {
    SCOPED_TRACE(madeAnew ? "made anew" : "dropped");
    LocalFileTable* t = Values("t", {4, 2, 4});
    t->AddNonUniqueIndex(ts, "by_v", "v");
    release_table(ts, t);
    PassTableFolder folder(sstring("t"), sstring(TableDir("t").string().c_str()));
    Table::DropTable(ts, sstring("t"), true);
    if (madeAnew) release_table(ts, Values("t", {1}));
    const std::string raised =
        RaisedMessage(ts, [&] { LocalFileTable::HoldNonUniqueIndexForPass(ts, folder, sstring("by_v")); });
    EXPECT_NE(raised.find("ERROR_SSQL_NO_SUCH_TABLE"), std::string::npos) << raised;
    EXPECT_EQ(fs::exists(TableDir("t")), madeAnew) << "the dropped table's folder came back";
    EXPECT_FALSE(fs::exists(TableDir("t") / "indices")) << "the table got the pass's index folders";
    if (madeAnew) Table::DropTable(ts, sstring("t"), true);
  }
  release_table(ts, Values("u", {1, 2}));
  ASSERT_FALSE(fs::exists(TableDir("u") / "indices"));
  EXPECT_NE(HoldForPass("u", "by_v"), nullptr);
  EXPECT_TRUE(fs::exists(TableDir("u") / "indices" / "by_v" / "pass.lock"));
}

// While a filter pass holds a store whose index still covers every row of the table (its
// rows have not reached the table yet), the pass may have written some pages and not
// others: here the entries of list 4 as a pass that extends its last row to a range
// leaves them, before the list's record says the range's end is there. A reader scans.
TEST_F(NonUniqueIndexTest, AReaderOfACurrentIndexScansWhileAFilterPassHoldsItsStore) {
  LocalFileTable* t = Values("t", {4, 2, 4});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  const std::string lists = ReadFileText(folder / "lists.dat");
  std::unique_ptr<FileLock> pass = HoldForPass("t", "by_v");
  {
    std::string header = ReadFileText(folder / "header.dat");
    int64_t offset = 0;
    memcpy(&offset, header.data() + 80 + 64 * 4 + 8, 8);
    std::string torn = lists;
    const int64_t rangeStart = -3;
    memcpy(torn.data() + offset + 8, &rangeStart, 8);
    std::FILE* f = std::fopen((folder / "lists.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(torn.data(), 1, torn.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "3");
  std::unique_ptr<IntegerLists> read(t->GetNonUniqueIndex(ts, "v", false, true));
  EXPECT_EQ(read, nullptr) << "a reader read a store that a filter pass holds";
  read.reset();
  // The pass ends with the store whole (here: as it was) and lets go.
  {
    std::FILE* f = std::fopen((folder / "lists.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(lists.data(), 1, lists.size(), f);
    std::fclose(f);
  }
  pass.reset();
  EXPECT_EQ(Listed(t, {2, 4}), (Lists{{2, {1}}, {4, {0, 2}}}));
  release_table(ts, t);
}

// A reader that opened a store before a filter pass began loads the store's larger
// files a page at a time while it reads, long after it let go of index.lock. Here the
// condition "v = 1" opens the index and reads the first rows (the first page of the
// list's entries); then a pass comes and goes, leaving later entries of the list as a
// torn write would (its new entries not yet on disk: zeros); then the condition reads
// on, loading the later pages. The pass advanced pass.lock's generation before its
// first write, so those loads are refused and the condition compares cells: the rows
// are those of a scan.
TEST_F(NonUniqueIndexTest, AReaderThatOpenedAStoreBeforeAPassBeganAnswersAsAScan) {
  ConfigNode* root = LoadStoresPageByPage();
  std::vector<int64_t> values;
  std::vector<int64_t> expected;
  ThreeValuesInTurn(&values, &expected);
  LocalFileTable* t = Values("t", values);
  t->AddNonUniqueIndex(ts, "by_v", "v");
  // An earlier pass left its pass.lock.
  HoldForPass("t", "by_v").reset();
  release_table(ts, t);
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  ASSERT_GT(fs::file_size(folder / "lists.dat"), 4 * 4096u);
  int64_t offset = 0;
  {
    const std::string header = ReadFileText(folder / "header.dat");
    memcpy(&offset, header.data() + 80 + 64 * 1 + 8, 8);
  }
  const std::string lists = ReadFileText(folder / "lists.dat");

  auto q = ParseSSQL(ts, "select * from t where v = 1");
  Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
  std::vector<int64_t> rows;
  q->CompileCondition(ts, q->whereCondition, table);
  for (int64_t r = 0; r < 300; r++)
    if (q->whereCondition->RowMatches(ts, table, r)) rows.push_back(r);
  ASSERT_NE(q->whereCondition->index, nullptr) << "the condition reads through the index";
  {
    // The pass: entries 1200 on (9.6 KB past the first, on pages not loaded yet) as
    // zeros; it lets go before the reader loads another page.
    std::unique_ptr<FileLock> pass = HoldForPass("t", "by_v");
    std::string torn = lists;
    std::fill(torn.begin() + offset + 1200 * 8, torn.begin() + offset + 2000 * 8, '\0');
    std::FILE* f = std::fopen((folder / "lists.dat").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(torn.data(), 1, torn.size(), f);
    std::fclose(f);
  }
  for (int64_t r = 300; r < table->GetNumRows(); r++)
    if (q->whereCondition->RowMatches(ts, table, r)) rows.push_back(r);
  EXPECT_EQ(q->whereCondition->index, nullptr) << "the condition kept reading the store the pass changed";
  release_table(ts, table);
  EXPECT_EQ(rows, expected);

  // The pass ends with its store whole (here: as it was); a reader that opens it now
  // records the new generation and reads it through.
  {
    std::FILE* f = std::fopen((folder / "lists.dat").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(lists.data(), 1, lists.size(), f);
    std::fclose(f);
  }
  t = Open("t", nullptr, true);
  Lists listed = Listed(t, {1});
  EXPECT_EQ(listed[1], expected);
  release_table(ts, t);
  c.gs->root = nullptr;
  delete_ConfigNode(ts, root);
}

// A writer other than a pass removes or replaces the store (SQL's DROP INDEX and CREATE
// INDEX, an index made empty for a rebuild, the index data cleared by a sort) while a
// reader that opened it earlier has loaded some of its pages: the reader's files are
// closed between two loads (as the memory manager's clean-up closes them), so its next
// load opens the path anew. Every case must answer as the scan does, drop the index,
// and leave no folder or file made anew by the reader behind.
TEST_F(NonUniqueIndexTest, AReaderOfAStoreRemovedOrRebuiltSinceItOpenedItAnswersAsAScan) {
  struct Case {
    const char* writer;
    std::function<void(LocalFileTable*)> act;
    bool folderStays;
  };
  const std::vector<Case> cases = {
      {"drop index", [&](LocalFileTable* w) { EXPECT_TRUE(w->RemoveIndex(ts, "by_v")); }, false},
      {"drop index, then create it on another column",
       [&](LocalFileTable* w) {
         EXPECT_TRUE(w->RemoveIndex(ts, "by_v"));
         w->AddNonUniqueIndex(ts, "by_v", "w");
       },
       true},
      {"create index over it on another column", [&](LocalFileTable* w) { w->AddNonUniqueIndex(ts, "by_v", "w"); },
       true},
      {"made empty for a rebuild", [&](LocalFileTable* w) { w->CreateEmptyNonUniqueIndex(ts, "by_v", "v", 0); },
       false},
      {"index data cleared", [&](LocalFileTable* w) { w->ClearAllIndexData(ts); }, false},
  };
  ConfigNode* root = LoadStoresPageByPage();
  std::vector<int64_t> values;
  std::vector<int64_t> expected;
  ThreeValuesInTurn(&values, &expected);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.writer);
    LocalFileTable* t = Values("t", values);
    t->AddNonUniqueIndex(ts, "by_v", "v");
    // An earlier pass left its pass.lock.
    HoldForPass("t", "by_v").reset();
    release_table(ts, t);
    const fs::path folder = TableDir("t") / "indices" / "by_v";
    ASSERT_GT(fs::file_size(folder / "lists.dat"), 4 * 4096u);

    auto q = ParseSSQL(ts, "select * from t where v = 1");
    Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
    std::vector<int64_t> rows;
    q->CompileCondition(ts, q->whereCondition, table);
    for (int64_t r = 0; r < 300; r++)
      if (q->whereCondition->RowMatches(ts, table, r)) rows.push_back(r);
    IntegerLists* index = q->whereCondition->index;
    ASSERT_NE(index, nullptr) << "the condition reads through the index";
    index->headerBuffer->CloseFile(ts);
    index->listsBuffer->CloseFile(ts);

    LocalFileTable* writer = Open("t");
    k.act(writer);
    release_table(ts, writer);

    try {
      for (int64_t r = 300; r < table->GetNumRows(); r++)
        if (q->whereCondition->RowMatches(ts, table, r)) rows.push_back(r);
    } catch (const sstring& error) {
      ADD_FAILURE() << "the reader raised where a scan answers: " << error.text;
      ts->ClearError();
    }
    EXPECT_EQ(q->whereCondition->index, nullptr) << "the condition kept reading a store replaced under it";
    release_table(ts, table);
    q.reset();
    EXPECT_EQ(rows, expected);
    if (!k.folderStays) {
      EXPECT_FALSE(fs::exists(folder)) << "the reader made the removed store anew";
    }
    Table::DropTable(ts, sstring("t"), true);
  }
  c.gs->root = nullptr;
  delete_ConfigNode(ts, root);
}

// Every table's index stores are watched, not only the main table's: a reader that
// opened the store of a table made through SQL (no filter pass ever left a pass.lock
// there) and goes on loading its pages after another writer dropped, emptied or rebuilt
// the store, or swapped or removed the table's folder, is refused those pages rather
// than read another store's pages, fail on a file gone or make a removed file anew.
TEST_F(NonUniqueIndexTest, AReaderOfAnyTablesStoreIsRefusedPagesOnceAWriterChangedIt) {
  auto sql = [&](const char* text) { ParseSSQL(ts, text)->Execute(ts, false); };
  auto onTable = [&](const std::function<void(LocalFileTable*)>& act) {
    LocalFileTable* w = Open("t");
    act(w);
    release_table(ts, w);
  };
  struct Case {
    const char* writer;
    std::function<void()> act;
    bool folderGoes;
  };
  const std::vector<Case> cases = {
      {"drop index", [&] { sql("drop index by_v on t"); }, true},
      {"create index over it on another column", [&] { sql("create index by_v on t (w)"); }, false},
      {"made empty for a rebuild",
       [&] { onTable([&](LocalFileTable* w) { w->CreateEmptyNonUniqueIndex(ts, "by_v", "v", 0); }); }, true},
      {"index data cleared", [&] { onTable([&](LocalFileTable* w) { w->ClearAllIndexData(ts); }); }, true},
      {"delete from (the folder swapped)", [&] { sql("delete from t where v = 2"); }, false},
      {"drop column (the folder swapped)", [&] { sql("alter table t drop column w"); }, false},
      {"drop table", [&] { Table::DropTable(ts, sstring("t"), true); }, true},
  };
  ConfigNode* root = LoadStoresPageByPage();
  std::vector<int64_t> values;
  std::vector<int64_t> ones;
  ThreeValuesInTurn(&values, &ones);
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.writer);
    LocalFileTable* t = Values("t", values);
    t->AddNonUniqueIndex(ts, "by_v", "v");
    release_table(ts, t);
    ASSERT_GT(fs::file_size(folder / "lists.dat"), 4 * 4096u);

    t = Open("t");
    std::unique_ptr<IntegerLists> index(t->GetNonUniqueIndex(ts, "v", false, true));
    release_table(ts, t);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(fs::exists(folder / "pass.lock")) << "the reader's opening gives writers a generation to advance";
    std::vector<int64_t> rows;
    ListIterator it;
    int64_t item = index->StartListIteration(ts, 1, &it);
    for (; item != kListIterationEnd && rows.size() < 300; item = index->GetNextListItem(ts, &it))
      rows.push_back(item - 1);
    ASSERT_EQ(rows, std::vector<int64_t>(ones.begin(), ones.begin() + 300));
    // As a memory clean-up leaves them: the next load opens the files by path.
    index->headerBuffer->CloseFile(ts);
    index->listsBuffer->CloseFile(ts);

    k.act();

    bool refused = false;
    try {
      for (; item != kListIterationEnd; item = index->GetNextListItem(ts, &it)) rows.push_back(item - 1);
    } catch (const PagesChangedUnderReader&) {
      refused = true;
    } catch (const sstring& error) {
      ADD_FAILURE() << "the reader failed where it is told to scan: " << error.text;
      ts->ClearError();
    }
    EXPECT_TRUE(refused) << "the reader read on, " << rows.size() << " rows listed";
    index.reset();
    if (k.folderGoes) {
      EXPECT_FALSE(fs::exists(folder)) << "the reader made the removed store anew";
    }
    if (fs::exists(TableDir("t"))) Table::DropTable(ts, sstring("t"), true);
  }
  c.gs->root = nullptr;
  delete_ConfigNode(ts, root);
}

// A reader that opened the table before DROP INDEX ran, and asks for the index after:
// its information still names the index, whose folder is gone. It scans, and makes no
// folder for the dropped index (it used to catch the index up from row 0 into a new
// folder that nothing recorded). An index dropped and created again is read as usual.
TEST_F(NonUniqueIndexTest, AReaderWhoseInformationNamesADroppedIndexScansAndMakesNothing) {
  LocalFileTable* t = Values("t", {5, 6, 5});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  release_table(ts, t);
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  ASSERT_TRUE(fs::exists(folder / "lists.dat"));

  LocalFileTable* reader = Open("t");
  ParseSSQL(ts, "drop index by_v on t")->Execute(ts, false);
  ASSERT_FALSE(fs::exists(folder));
  EXPECT_EQ(Entry(reader, "by_v.field"), "v") << "the reader's information is the one read before the drop";
  EXPECT_EQ(reader->GetNonUniqueIndex(ts, "v", false, true), nullptr);
  EXPECT_FALSE(fs::exists(folder)) << "the reader made a folder for the dropped index";
  release_table(ts, reader);

  ParseSSQL(ts, "create index by_v on t (v)")->Execute(ts, false);
  // The folder CREATE INDEX makes gets the database folders' permissions (it was made
  // with none, which only root can write in).
  struct stat made {};
  ASSERT_EQ(stat(folder.c_str(), &made), 0);
  EXPECT_EQ(static_cast<int>(made.st_mode & 07777), PermissionsPreference(ts, "database_directory_permissions"));
  reader = Open("t");
  ParseSSQL(ts, "drop index by_v on t")->Execute(ts, false);
  ParseSSQL(ts, "create index by_v on t (v)")->Execute(ts, false);
  EXPECT_EQ(Listed(reader, {5, 6}), (Lists{{5, {0, 2}}, {6, {1}}}));
  release_table(ts, reader);
}

namespace {

// What the test wants done at a reader's stage (see SetIndexReaderHook).
std::function<void(const char*)> readerStage;
void CallReaderStage(const char* stage) {
  if (readerStage) readerStage(stage);
}

}  // namespace

// DROP INDEX runs (alone, or followed by CREATE INDEX of the same name) in the instant
// between a reader's look at the index folder and its opening of the folder's lock
// files, or it has recorded the removal and not yet deleted the folder. The reader
// answers as a scan or reads the new index; it never makes the dropped folder anew
// (with only its lock files in it: no later writer would know whether deleting it races
// a CREATE INDEX of that name), never raises, and never records the dropped index again.
TEST_F(NonUniqueIndexTest, AReaderWhoseFolderIsDroppedAsItOpensTheLocksMakesNothingAgain) {
  enum Writer { kDrop, kDropAndCreate, kDropRecordedOnly };
  struct Case {
    const char* what;
    const char* stage;
    bool behind;  // rows were appended since the index was built: the reader catches it up
    Writer writer;
  };
  const std::vector<Case> cases = {
      {"opening a current store, drop index", "store_found", false, kDrop},
      {"opening a current store, drop index and create it again", "store_found", false, kDropAndCreate},
      {"catching up, drop index", "catch_up_folder_found", true, kDrop},
      {"catching up, drop index and create it again", "catch_up_folder_found", true, kDropAndCreate},
      {"catching up, a drop that has only recorded the removal", "catch_up_folder_found", true, kDropRecordedOnly},
  };
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  SetIndexReaderHook(CallReaderStage);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalFileTable* t = Values("t", {5, 6, 5});
    t->AddNonUniqueIndex(ts, "by_v", "v");
    Lists expected = {{5, {0, 2}}, {6, {1}}};
    if (k.behind) {
      Append(t, {6, 5});
      expected = {{5, {0, 2, 4}}, {6, {1, 3}}};
    }
    release_table(ts, t);
    ASSERT_TRUE(fs::exists(folder / "lists.dat"));

    LocalFileTable* reader = Open("t");
    bool acted = false;
    readerStage = [&](const char* stage) {
      if (acted || strcmp(stage, k.stage) != 0) return;
      acted = true;
      LocalFileTable* w = Open("t");
      if (k.writer == kDropRecordedOnly) {
        ConfigNode* indices = w->infoNode->GetSubnode(ts, "indices", false, false);
        indices->DeleteNode(ts, indices->GetSubnode(ts, "by_v", false, false));
        w->infoModified = true;
        w->WriteInfoNode(ts);
      } else {
        EXPECT_TRUE(w->RemoveIndex(ts, "by_v"));
        if (k.writer == kDropAndCreate) w->AddNonUniqueIndex(ts, "by_v", "v");
      }
      release_table(ts, w);
    };
    IntegerLists* index = nullptr;
    try {
      index = reader->GetNonUniqueIndex(ts, "v", false, true);
    } catch (const sstring& error) {
      ADD_FAILURE() << "the reader raised where a scan answers: " << error.text;
      ts->ClearError();
    }
    readerStage = nullptr;
    EXPECT_TRUE(acted) << "the reader never reached " << k.stage;
    if (index != nullptr) {
      EXPECT_EQ(k.writer, kDropAndCreate) << "the reader read the store of a dropped index";
      for (const auto& [value, rows] : expected) {
        ListIterator it;
        std::vector<int64_t> listed;
        for (int64_t item = index->StartListIteration(ts, value, &it); item != kListIterationEnd;
             item = index->GetNextListItem(ts, &it))
          listed.push_back(item - 1);
        EXPECT_EQ(listed, rows) << "value " << value;
      }
      delete index;
    }
    release_table(ts, reader);

    LocalFileTable* after = Open("t");
    switch (k.writer) {
      case kDrop:
        EXPECT_FALSE(fs::exists(folder)) << "the reader made the dropped index's folder anew";
        break;
      case kDropAndCreate:
        EXPECT_EQ(Listed(after, {5, 6}), expected);
        break;
      case kDropRecordedOnly:
        EXPECT_EQ(Entry(after, "by_v.field"), "(none)") << "the reader recorded the dropped index again";
        break;
    }
    release_table(ts, after);
    Table::DropTable(ts, sstring("t"), true);
  }
  SetIndexReaderHook(nullptr);
}

// A table object opened before another process changed the table's other indexes
// catches its own index up: it records its count in info.cfg as the file has it, and
// leaves every other entry as the file has it. It used to write back the whole
// information it read at opening, which brought a dropped index back into the record
// (its folder gone) and erased one created since (its folder left unrecorded). The
// writer acts either before the look-up or inside the catch-up, once the reader found
// the folder of the index it catches up.
TEST_F(NonUniqueIndexTest, ACatchUpRecordsOnlyItsOwnIndexAndLeavesTheOthersAsTheFileHasThem) {
  struct Case {
    const char* what;
    const char* stage;  // where the writer acts; nullptr: before the look-up
    const char* sql;    // nullptr: no other writer
  };
  const std::vector<Case> cases = {
      {"another index dropped", nullptr, "drop index by_w on t"},
      {"another index dropped inside the catch-up", "catch_up_folder_found", "drop index by_w on t"},
      {"another index created", nullptr, "create index by_x on t (w)"},
      {"another index created inside the catch-up", "catch_up_folder_found", "create index by_x on t (w)"},
      {"no other writer", nullptr, nullptr},
  };
  const fs::path indices = TableDir("t") / "indices";
  auto infoText = [&] { return ReadFileText(TableDir("t") / "info.cfg"); };
  SetIndexReaderHook(CallReaderStage);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalFileTable* t = Values("t", {5, 6, 5});
    t->AddNonUniqueIndex(ts, "by_v", "v");
    t->AddNonUniqueIndex(ts, "by_w", "w");
    Append(t, {6, 5});  // both indexes are behind now
    release_table(ts, t);

    LocalFileTable* reader = Open("t");
    bool acted = k.sql == nullptr;
    auto act = [&] {
      acted = true;
      ParseSSQL(ts, k.sql)->Execute(ts, false);
    };
    readerStage = [&](const char* stage) {
      if (!acted && k.stage != nullptr && strcmp(stage, k.stage) == 0) act();
    };
    if (!acted && k.stage == nullptr) act();
    EXPECT_EQ(Listed(reader, {5, 6}), (Lists{{5, {0, 2, 4}}, {6, {1, 3}}}));
    readerStage = nullptr;
    EXPECT_TRUE(acted) << "the reader never reached " << k.stage;
    EXPECT_EQ(Entry(reader, "by_v.rows_indexed"), "5");
    // Byte for byte what writing the reader's whole information gives when nothing
    // else changed the file.
    if (k.sql == nullptr) {
      EXPECT_EQ(infoText(), std::string(reader->infoNode->ToConfigString(ts, sstring(), false, true, nullptr,
                                                                          CFG_WRITE_AS_READ).text) + "\r\n");
    }
    release_table(ts, reader);

    LocalFileTable* after = Open("t");
    EXPECT_EQ(Entry(after, "by_v.rows_indexed"), "5") << infoText();
    if (k.sql != nullptr && strncmp(k.sql, "drop", 4) == 0) {
      EXPECT_EQ(Entry(after, "by_w.field"), "(none)") << "the dropped index is recorded again\n" << infoText();
      EXPECT_FALSE(fs::exists(indices / "by_w"));
    } else {
      EXPECT_EQ(Entry(after, "by_w.rows_indexed"), "3") << infoText();
    }
    if (k.sql != nullptr && strncmp(k.sql, "create", 6) == 0) {
      EXPECT_EQ(Entry(after, "by_x.rows_indexed"), "5") << "the index created since lost its entry\n" << infoText();
      EXPECT_EQ(Listed(after, {1, 3}, "w"), (Lists{{1, {1}}, {3, {3}}}));
    }
    release_table(ts, after);
    Table::DropTable(ts, sstring("t"), true);
  }
  SetIndexReaderHook(nullptr);
}

// An index statement (CREATE INDEX, CREATE UNIQUE INDEX, DROP INDEX) opens the table,
// then changes its information; so does a reader that makes a missing unique index on
// demand. A reader's catch-up of another index records its count in between: the
// statement's object is opened before the look-up, or inside the catch-up (the reader
// hook). The statement's write must change only its own entry, leaving by_v's count as
// the reader recorded it. Written whole, it used to put back the older count, and the
// next catch-up went again over rows the store already listed.
TEST_F(NonUniqueIndexTest, AnIndexStatementChangesOnlyItsOwnEntryAndKeepsTheCountsReadersRecordedMeanwhile) {
  struct Case {
    const char* what;
    std::function<void(LocalFileTable*)> change;  // on the statement's object
    std::function<void(LocalFileTable*)> check;   // on a table opened afterwards
  };
  const fs::path indices = TableDir("t") / "indices";
  auto infoText = [&] { return ReadFileText(TableDir("t") / "info.cfg"); };
  const std::vector<Case> cases = {
      {"drop index",
       [&](LocalFileTable* t) { EXPECT_TRUE(t->RemoveIndex(ts, "by_w")); },
       [&](LocalFileTable* t) {
         EXPECT_EQ(Entry(t, "by_w.field"), "(none)") << infoText();
         EXPECT_FALSE(fs::exists(indices / "by_w"));
       }},
      {"create index",
       [&](LocalFileTable* t) { t->AddNonUniqueIndex(ts, "by_x", "w"); },
       [&](LocalFileTable* t) {
         EXPECT_EQ(Entry(t, "by_x.rows_indexed"), "5") << infoText();
         EXPECT_EQ(Listed(t, {1, 3}, "w"), (Lists{{1, {1}}, {3, {3}}}));
       }},
      {"create unique index",
       [&](LocalFileTable* t) { t->AddUniqueIndex(ts, "u_w", "w"); },
       [&](LocalFileTable* t) {
         EXPECT_EQ(Entry(t, "u_w.type"), "unique") << infoText();
         EXPECT_EQ(Entry(t, "u_w.rows_indexed"), "5") << infoText();
       }},
      {"a unique index made on demand",
       [&](LocalFileTable* t) {
         LocalFileTableUniqueIndex* made = t->GetUniqueIndex(ts, "w", true);
         EXPECT_NE(made, nullptr);
         delete made;
       },
       [&](LocalFileTable* t) {
         EXPECT_EQ(Entry(t, "w.type"), "unique") << infoText();
         EXPECT_EQ(Entry(t, "w.rows_indexed"), "5") << infoText();
       }},
  };
  SetIndexReaderHook(CallReaderStage);
  for (const Case& k : cases) {
    for (bool insideCatchUp : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (insideCatchUp ? ", opened inside the catch-up" : ", opened before"));
      LocalFileTable* t = Values("t", {5, 6, 5});
      t->AddNonUniqueIndex(ts, "by_v", "v");
      t->AddNonUniqueIndex(ts, "by_w", "w");
      Append(t, {6, 5});  // both indexes are behind now
      release_table(ts, t);

      LocalFileTable* statement = insideCatchUp ? nullptr : Open("t");
      LocalFileTable* reader = Open("t");
      readerStage = [&](const char* stage) {
        if (statement == nullptr && strcmp(stage, "catch_up_folder_found") == 0) statement = Open("t");
      };
      EXPECT_EQ(Listed(reader, {5, 6}), (Lists{{5, {0, 2, 4}}, {6, {1, 3}}}));
      readerStage = nullptr;
      release_table(ts, reader);
      ASSERT_NE(statement, nullptr) << "the reader never caught up";
      ASSERT_EQ(Entry(statement, "by_v.rows_indexed"), "3");
      k.change(statement);
      release_table(ts, statement);

      LocalFileTable* after = Open("t");
      EXPECT_EQ(Entry(after, "by_v.rows_indexed"), "5") << "the count the reader recorded was undone\n" << infoText();
      EXPECT_EQ(Listed(after, {5, 6}), (Lists{{5, {0, 2, 4}}, {6, {1, 3}}}));
      k.check(after);
      release_table(ts, after);
      Table::DropTable(ts, sstring("t"), true);
    }
  }
  SetIndexReaderHook(nullptr);

  // With no reader in between, info.cfg is byte for byte the statement's whole information,
  // as before.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ", alone");
    LocalFileTable* t = Values("t", {5, 6, 5});
    t->AddNonUniqueIndex(ts, "by_v", "v");
    t->AddNonUniqueIndex(ts, "by_w", "w");
    release_table(ts, t);
    LocalFileTable* statement = Open("t");
    k.change(statement);
    EXPECT_EQ(infoText(), std::string(statement->infoNode->ToConfigString(ts, sstring(), false, true, nullptr,
                                                                           CFG_WRITE_AS_READ).text) + "\r\n");
    release_table(ts, statement);
    Table::DropTable(ts, sstring("t"), true);
  }
}

// DROP INDEX runs in another process while a reader is in its catch-up, past its look
// that the index is still recorded (it holds the exclusive index.lock). The drop records
// the removal, then waits for that lock before it deletes the folder, so the catch-up
// ends in the folder it found. It used to delete the folder at once, and the catch-up
// built the store of the dropped index into a folder made anew that nothing recorded.
TEST_F(NonUniqueIndexTest, ADropWaitsForACatchUpThatFoundTheIndexRecordedBeforeItDeletesTheFolder) {
  LocalFileTable* t = Values("t", {5, 6, 5});
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Append(t, {6, 5});
  release_table(ts, t);
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  const fs::path info = TableDir("t") / "info.cfg";
  ASSERT_TRUE(fs::exists(folder / "lists.dat"));

  LocalFileTable* reader = Open("t");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // The drop: another process, which waits for the go.
  wait_for_async_io_to_finish(ts);
  pid_t child = StartStatementProcess(dir.str(), "drop index by_v on t", go[0], go[1]);
  ASSERT_GE(child, 0);
  close(go[0]);
  bool acted = false;
  bool recordedGone = false;
  bool folderStayed = false;
  readerStage = [&](const char* stage) {
    if (acted || strcmp(stage, "catch_up_recorded") != 0) return;
    acted = true;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // The drop records the removal first; then it must wait for this catch-up.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(recordedGone = ReadFileText(info).find("by_v") == std::string::npos) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    folderStayed = fs::exists(folder / "lists.dat");
  };
  SetIndexReaderHook(CallReaderStage);
  IntegerLists* index = reader->GetNonUniqueIndex(ts, "v", false, true);
  SetIndexReaderHook(nullptr);
  readerStage = nullptr;
  close(go[1]);
  delete index;
  release_table(ts, reader);
  int status = 0;
  ASSERT_TRUE(WaitForChild(child, std::chrono::seconds(60), &status)) << "the drop did not end within a minute";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(acted) << "the reader never reached its catch-up";
  EXPECT_TRUE(recordedGone) << "the drop did not record the removal";
  EXPECT_TRUE(folderStayed) << "the drop deleted the folder under the catch-up";
  EXPECT_FALSE(fs::exists(folder)) << "the folder of the dropped index is there after both ended";
  EXPECT_EQ(ReadFileText(info).find("by_v"), std::string::npos) << ReadFileText(info);
}

// A holder of the index.lock that never lets go while the drop waits (here this very
// process, as the cross-reference merge's own thread would be): the drop gives up past
// its bound with the lock file's error, the removal recorded and the folder left, as a
// kill after the record leaves them. The next DROP INDEX of the name ends it; CREATE
// INDEX of the name builds it anew over the folder.
TEST_F(NonUniqueIndexTest, ADropThatCannotHaveTheIndexLockFailsPastItsBoundAndTheNextDropEndsIt) {
  ConfigNode* root = new_ConfigNode_named(ts, nullptr, "root");
  c.gs->root = root;
  config_set_integer(ts, root, "volatile.index_statement_wait_milliseconds", 50);
  const fs::path folder = TableDir("t") / "indices" / "by_v";
  const fs::path info = TableDir("t") / "info.cfg";
  for (bool createAfter : {false, true}) {
    SCOPED_TRACE(createAfter ? "created again" : "dropped again");
    LocalFileTable* t = Values("t", {5, 6, 5});
    t->AddNonUniqueIndex(ts, "by_v", "v");
    release_table(ts, t);
    {
      FileLock holder(ts, (folder / "index.lock").c_str(), false, false, true);
      std::string raised;
      try {
        ParseSSQL(ts, "drop index by_v on t")->Execute(ts, false);
      } catch (const sstring& error) {
        raised = error.text;
        ts->ClearError();
      }
      EXPECT_NE(raised.find("ERROR_CANT_ACCESS_LOCK_FILE"), std::string::npos) << raised;
      EXPECT_EQ(ReadFileText(info).find("by_v"), std::string::npos) << "the removal is not recorded";
      EXPECT_TRUE(fs::exists(folder / "lists.dat")) << "the folder went without the lock";
      holder.Release(ts);
    }
    // A reader scans: the index is not recorded.
    LocalFileTable* reader = Open("t");
    EXPECT_EQ(reader->GetNonUniqueIndex(ts, "v", false, true), nullptr);
    release_table(ts, reader);
    if (createAfter) {
      ParseSSQL(ts, "create index by_v on t (v)")->Execute(ts, false);
      LocalFileTable* after = Open("t");
      EXPECT_EQ(Entry(after, "by_v.rows_indexed"), "3");
      EXPECT_EQ(Listed(after, {5, 6}), (Lists{{5, {0, 2}}, {6, {1}}}));
      release_table(ts, after);
    } else {
      ParseSSQL(ts, "drop index by_v on t")->Execute(ts, false);
      EXPECT_FALSE(fs::exists(folder));
    }
    Table::DropTable(ts, sstring("t"), true);
  }
  c.gs->root = nullptr;
  delete_ConfigNode(ts, root);
}

TEST_F(NonUniqueIndexTest, EmptyIndexesKeepTheirGranularity) {
  LocalFileTable* t = Values("t", {});
  t->CreateEmptyNonUniqueIndex(ts, "mt_v", "v", 1000);
  EXPECT_EQ(Entry(t, "mt_v.rows_indexed"), "0");
  EXPECT_EQ(Entry(t, "mt_v.granularity"), "1000");
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices" / "mt_v"));
  // Never filled, on a table without rows: its empty store is made when it is read.
  EXPECT_EQ(Listed(t, {0, 5}), (Lists{{0, {}}, {5, {}}}));

  // Filled from row 0 by the first reader once rows arrive.
  Append(t, {5, 6, 5});
  EXPECT_EQ(Listed(t, {5, 6}), (Lists{{5, {0, 2}}, {6, {1}}}));
  EXPECT_EQ(t->GetNonUniqueIndexGranularity(ts, "v"), 1000);

  // Asked for an exact index, it is rebuilt with granularity 0; the entry still says 1000.
  IntegerLists* exact = t->GetNonUniqueIndex(ts, "v", true, true);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->granularity, 0);
  delete exact;
  EXPECT_EQ(t->GetNonUniqueIndexGranularity(ts, "v"), 1000);

  // Created again: the old folder goes.
  t->CreateEmptyNonUniqueIndex(ts, "mt_v", "v", 1000);
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices" / "mt_v"));
  EXPECT_EQ(Listed(t, {5}), (Lists{{5, {0, 2}}}));
  release_table(ts, t);
}

// Rows of one value in a row (the super items of a bottom-level item, a long run past
// the size of one addition, runs broken by other values and by NULL) are listed as
// row-by-row additions list them, also when a catch-up extends a run the last one
// ended with.
TEST_F(NonUniqueIndexTest, RunsOfOneValueAreListedAsRowByRow) {
  std::vector<int64_t> values;
  std::map<int64_t, std::vector<int64_t>> expected;
  auto add = [&](int64_t v, int count) {
    for (int i = 0; i < count; i++) {
      int64_t list = v < 0 || v == kTableNullInt ? 0 : v;
      expected[list].push_back(static_cast<int64_t>(values.size()));
      values.push_back(v);
    }
  };
  add(5, 3);
  add(7, 1);
  add(5, 2);
  add(9, 9000);
  add(kTableNullInt, 2);
  add(-4, 1);
  add(7, 3);
  LocalFileTable* t = Values("t", values);
  t->AddNonUniqueIndex(ts, "by_v", "v");
  Lists lists = Listed(t, {0, 5, 7, 9});
  for (int64_t v : {0, 5, 7, 9}) EXPECT_EQ(lists[v], expected[v]) << v;
  // Appended rows that go on with the last run, then another value.
  for (int i = 0; i < 4; i++) expected[7].push_back(static_cast<int64_t>(values.size() + i));
  expected[9].push_back(static_cast<int64_t>(values.size() + 4));
  Append(t, {7, 7, 7, 7, 9});
  lists = Listed(t, {7, 9});
  EXPECT_EQ(lists[7], expected[7]);
  EXPECT_EQ(lists[9], expected[9]);
  release_table(ts, t);
}

TEST_F(NonUniqueIndexTest, MainTableItemColumnsAreIndexedThroughASort) {
  config_set_string(ts, profile, "database.fields.page.type", "string");
  LocalFileTable* t = Values("main_table", {}, "database_itemnum");
  Append(t, {8, kTableNullInt, 3, 8, -1, 3, 0, 8});
  TableDebugCapture capture(ts);
  t->AddNonUniqueIndex(ts, "mt_v", "v");
  release_table(ts, t);
  // Not a field of the profile: row by row.
  EXPECT_EQ(capture.Count("Sorting the values of v"), 0);
  config_set_string(ts, profile, "database.fields.v.type", "string");
  t = Open("main_table");
  t->AddNonUniqueIndex(ts, "mt_v", "v");
  EXPECT_EQ(capture.Count("Sorting the values of v"), 1);
  // NULL and negative values go to list 0 on this path too.
  EXPECT_EQ(Listed(t, {0, 3, 8}), (Lists{{0, {1, 4, 6}}, {3, {2, 5}}, {8, {0, 3, 7}}}));
  EXPECT_EQ(Entry(t, "mt_v.rows_indexed"), "8");
  release_table(ts, t);
}

// Adds the index by_v to the table t with volatile.exit_index_after_rows = 5, its
// standard output going to the file args[0]; the debug stop ends it.
TABLE_PROCESS_JOB("an index built with a debug stop") {
  ThreadStruct* ts = t.ts;
  FILE* redirected = freopen(args.at(0).c_str(), "w", stdout);
  if (redirected == nullptr) _exit(3);
  config_set_integer(ts, t.root, "volatile.exit_index_after_rows", 5);
  try {
    LocalFileTable* table = t.Open("t");
    table->AddNonUniqueIndex(ts, "by_v", "v");
  } catch (...) {
    _exit(4);
  }
  _exit(5);
}

// volatile.exit_index_after_rows ends the process at the first progress report past
// that row, before rows_indexed is written.
TEST_F(NonUniqueIndexTest, DebugStopEndsTheProcessMidUpdate) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i < 20000; i++) values.push_back(i % 97);
  LocalFileTable* t = Values("t", values);
  release_table(ts, t);
  fs::path output = dir.path / "child_stdout.txt";
  EXPECT_EQ(RunTableProcess(ts, dir.str(), "an index built with a debug stop", {output.string()}), 0);
  EXPECT_EQ(ReadFileText(output), "#### DEBUG EXIT AT ROW 10001 because volatile.exit_index_after_rows=5\n");
  t = Open("t");
  EXPECT_EQ(Entry(t, "by_v.rows_indexed"), "0");
  EXPECT_EQ(Listed(t, {3}).at(3).size(), 207u);  // rebuilt whole by the next reader
  release_table(ts, t);
}
