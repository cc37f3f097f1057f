// Adding values to integer lists: placement, ranges and granularity, the switch to a
// bitmap, the insertion buffer and its spills; bitmaps, their writing back and release
// under memory pressure, and merging lists.
#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "integer_lists_test_support.h"

namespace {

using Entries_ = std::vector<int64_t>;

// Every well-formed list: ascending by absolute value, each range start followed by a
// larger end.
bool WellFormed(const std::vector<int64_t>& entries) {
  int64_t last = -1;
  for (size_t i = 0; i < entries.size(); i++) {
    int64_t e = entries[i];
    if (e >= 0) {
      if (e <= last) return false;
      last = e;
    } else {
      if (i + 1 >= entries.size() || -e <= last || entries[i + 1] <= -e) return false;
      last = entries[++i];
    }
  }
  return true;
}

}  // namespace

TEST_F(IntegerListsTest, AddedValuesFormRangesAsTheGranularitySays) {
  struct Case {
    int64_t granularity;
    std::vector<int64_t> start;
    std::vector<int64_t> added;
    std::vector<int64_t> entries;
  };
  const std::vector<Case> cases = {
      {0, {}, {5}, {5}},
      {0, {}, {5, 6}, {-5, 6}},
      {0, {}, {5, 6, 7}, {-5, 7}},
      {3, {}, {10, 14}, {-10, 14}},
      {3, {}, {10, 14, 20}, {-10, 14, 20}},
      {5, {}, {0, 3}, {0, 3}},
      {0, {}, {0, 1, 2}, {0, -1, 2}},
      {0, {3, 7}, {4}, {-3, 4, 7}},
      {0, {3, 7}, {4, 6}, {-3, 4, -6, 7}},
      {0, {3, 7}, {4, 6, 5}, {-3, 7}},
      {0, {0, 1, 5}, {2}, {0, 1, 2, 5}},
      {0, {1}, {2}, {-1, 2}},
      {0, {-3, 7, 9}, {5, 3, 7, 9}, {-3, 7, 9}},   // inside a range or equal: unchanged
      {0, {-3, 7, -10, 12}, {8, 9}, {-3, 12}},      // filling the gap joins two ranges
      {0, {2, 9}, {1}, {-1, 2, 9}},
      // A 0 placed in front of a range that starts at 1 stays a value of its own.
      {0, {-1, 5}, {0}, {0, -1, 5}},
      {0, {-2, 5}, {0, 1}, {0, -1, 5}},
  };
  IntegerLists* lists = nullptr;
  int64_t store = 0;
  for (const Case& c : cases) {
    lists = new IntegerLists(ts, StoreDir("g" + std::to_string(store++)).c_str(), false, false, c.granularity);
    if (!c.start.empty()) SetEntries(lists, 0, c.start);
    for (int64_t v : c.added) lists->AddItemToList(ts, 0, v);
    std::string label = "granularity " + std::to_string(c.granularity) + ", case " + std::to_string(store - 1);
    EXPECT_EQ(Entries(lists, 0), c.entries) << label;
    delete lists;
  }
  // The mended case loses nothing: 0 and 1..5.
  lists = MemoryStore(false);
  SetEntries(lists, 0, {-1, 5});
  lists->AddItemToList(ts, 0, 0);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Raised([&] { lists->AddItemToList(ts, 0, -4); }),
            "Internal: attempt to add -4 to list 0 of IntegerLists ; list values lie between 0 and 9223372036854775805");
  delete lists;
}

// Values in any order, any repeats: the list holds exactly the set of values added, in
// the documented form, whether placed inside, appended or collected in a bitmap.
TEST_F(IntegerListsTest, ListsHoldExactlyTheValuesAddedInAnyOrder) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 3; round++) {
    IntegerLists* lists = MemoryStore(round == 2);
    lists->arrayCacheSwitchLength = round == 0 ? 8192 : 12;
    std::vector<std::set<int64_t>> expected(6);
    for (int k = 0; k < 3000; k++) {
      int64_t n = static_cast<int64_t>(random() % 6);
      int64_t v = static_cast<int64_t>(random() % (n == 0 ? 40 : 700));
      lists->AddItemToList(ts, n, v);
      expected[n].insert(v);
    }
    for (int64_t n = 0; n < 6; n++) {
      EXPECT_EQ(lists->GetListItemCount(ts, n), static_cast<int64_t>(expected[n].size())) << round << "/" << n;
      EXPECT_EQ(Values(lists, n), std::vector<int64_t>(expected[n].begin(), expected[n].end())) << round << "/" << n;
      EXPECT_TRUE(WellFormed(Entries(lists, n))) << round << "/" << n;
      EXPECT_EQ(lists->GetArrayCache(ts, n), nullptr);
    }
    delete lists;
  }
}

TEST_F(IntegerListsTest, ALongListTakesValuesOutOfOrderInABitmap) {
  IntegerLists* lists = OpenStore("long");
  for (int64_t v = 0; v < 8193; v++) {
    lists->AddItemToList(ts, 0, 2 * v);
    if (v < 8192) lists->AddItemToList(ts, 1, 3 * v);
  }
  {
    DebugCapture debug(ts, 23);
    lists->AddItemToList(ts, 1, 7);  // 8192 entries: placed inside
    EXPECT_EQ(lists->GetArrayCache(ts, 1), nullptr);
    EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 1)->length, 8193);
    lists->AddItemToList(ts, 0, 7);  // 8193 entries: a bitmap
    lists->AddItemToList(ts, 0, 9);
    EXPECT_EQ(debug.Count("Switching to array cache for list 0 of " + StoreDir("long").string()), 1);
    EXPECT_EQ(debug.Count("Switching to array cache for list 1"), 0);
  }
  EXPECT_NE(lists->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(lists->GetArrayCacheSize(ts, 0), 16385);
  // Counting writes the bitmap back.
  EXPECT_EQ(lists->GetListItemCount(ts, 0), 8195);
  EXPECT_EQ(lists->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, 0);
  std::vector<int64_t> head(Entries(lists, 0));
  head.resize(6);
  EXPECT_EQ(head, (std::vector<int64_t>{0, 2, 4, -6, 10, 12}));
  delete lists;
}

TEST_F(IntegerListsTest, BufferedValuesSpillToTheInsertionsTableAndAreAppliedSorted) {
  IntegerLists* lists = OpenStore("buffered", false, true);
  EXPECT_GE(lists->insertionCapacity, 10000);
  lists->AddItemToList(ts, 2, 9);
  lists->AddItemToList(ts, 2, 9);  // an immediate repeat is dropped
  EXPECT_EQ(lists->insertionCount, 1);
  lists->AddItemToList(ts, 3, 1);
  lists->AddItemToList(ts, 2, 9);  // later it is kept, and applying it changes nothing
  EXPECT_EQ(lists->insertionCount, 3);
  // Not seen by iteration until integrated.
  EXPECT_EQ(Values(lists, 2), std::vector<int64_t>{});
  lists->IntegrateInsertions(ts);
  EXPECT_EQ(Entries(lists, 2), std::vector<int64_t>{9});

  lists->insertionCapacity = 5;
  std::vector<std::set<int64_t>> expected(4);
  expected[2].insert(9);
  expected[3].insert(1);
  std::mt19937_64 random(3);
  for (int k = 0; k < 40; k++) {
    int64_t n = static_cast<int64_t>(random() % 4);
    int64_t v = static_cast<int64_t>(random() % 30);
    lists->AddItemToList(ts, n, v);
    expected[n].insert(v);
  }
  fs::path insertions = StoreDir("buffered") / "insertions";
  EXPECT_TRUE(fs::exists(insertions / "data.tbl"));
  EXPECT_TRUE(fs::exists(insertions / "header.cfg"));
  EXPECT_EQ(fs::file_size(insertions / "data.tbl") % 16, 0u);
  EXPECT_GE(fs::file_size(insertions / "data.tbl"), 30u * 16);
  lists->IntegrateInsertions(ts);
  EXPECT_FALSE(fs::exists(insertions));
  for (int64_t n = 0; n < 4; n++) {
    EXPECT_EQ(Values(lists, n), std::vector<int64_t>(expected[n].begin(), expected[n].end())) << n;
    EXPECT_TRUE(WellFormed(Entries(lists, n))) << n;
  }

  // Values still buffered or spilled when the store closes are not lost.
  for (int64_t v = 100; v < 117; v++) lists->AddItemToList(ts, 1, v);
  delete lists;
  lists = OpenStore("buffered", true);
  std::vector<int64_t> one = Values(lists, 1);
  EXPECT_EQ(std::vector<int64_t>(one.end() - 17, one.end()), [] {
    std::vector<int64_t> v;
    for (int64_t x = 100; x < 117; x++) v.push_back(x);
    return v;
  }());
  delete lists;
  EXPECT_FALSE(fs::exists(insertions));
}

TEST_F(IntegerListsTest, ABitmapHoldsTheListAndIsWrittenBackInAscendingOrder) {
  IntegerLists* lists = OpenStore("bitmap");
  SetEntries(lists, 0, {1, -3, 6});
  lists->CreateArrayCache(ts, 0);
  ASSERT_EQ(lists->GetArrayCacheSize(ts, 0), 7);
  EXPECT_EQ(lists->GetArrayCache(ts, 0)[0], 0b01111010);
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, 1);
  lists->AddItemToList(ts, 0, 2);
  lists->AddItemToList(ts, 0, 20);
  EXPECT_EQ(lists->GetArrayCacheSize(ts, 0), 41);
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, 6);
  // The entries are as before while the bitmap holds the list.
  EXPECT_EQ(Entries(lists, 0), (std::vector<int64_t>{1, -3, 6}));
  lists->IntegrateCache(ts, 0);
  EXPECT_EQ(Entries(lists, 0), (std::vector<int64_t>{-1, 6, 20}));
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, 0);

  // A bitmap without a bit set leaves an empty list without space.
  lists->EnsureArrayCacheSize(ts, 1, 100);
  EXPECT_EQ(lists->GetArrayCacheSize(ts, 1), 202);
  lists->IntegrateCache(ts, 1);
  EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 1)->length, 0);
  EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 1)->offset, -1);

  // A list whose last entry is not its largest value cannot be put in a bitmap.
  SetEntries(lists, 2, {9, 4});
  EXPECT_EQ(Raised([&] { lists->CreateArrayCache(ts, 2); }),
            "Internal: listitem=9 (" + StoreDir("bitmap").string() + "), which is larger than the array cache size (5)");
  EXPECT_EQ(lists->GetArrayCache(ts, 2), nullptr);

  // Closing writes bitmaps back.
  lists->CreateArrayCache(ts, 0);
  lists->AddItemToList(ts, 0, 12);
  delete lists;
  lists = OpenStore("bitmap", true);
  EXPECT_EQ(Entries(lists, 0), (std::vector<int64_t>{-1, 6, 12, 20}));
  delete lists;
}

TEST_F(IntegerListsTest, ShrinkingReleasesTheOlderHalfButNeverTheListInUse) {
  IntegerLists* lists = MemoryStore(false);
  {
    DebugCapture debug(ts, 16);
    lists->ShrinkArrayCaches(ts);
    EXPECT_EQ(Lines(debug.Text()).size(), 1u);
    EXPECT_NE(debug.Text().find("Not shrinking array cache memory usage for  because it's not using any memory; "
                                "sumOfAllArrayCacheSizes=0"),
              std::string::npos)
        << debug.Text();
  }
  auto fourBitmaps = [&] {
    for (int64_t n = 0; n < 4; n++) {
      SetEntries(lists, n, {n, 800 + n});
      lists->CreateArrayCache(ts, n);
      lists->SetLastAccess(ts, n, 10 * (n + 1));
    }
  };
  fourBitmaps();
  lists->ShrinkArrayCaches(ts);
  // 40 - (40 - 10) / 2 = 25: the lists stamped 10 and 20 go, then 30 (the older half
  // of the rest), then the sum is below a quarter.
  EXPECT_EQ(lists->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(lists->GetArrayCache(ts, 1), nullptr);
  EXPECT_EQ(lists->GetArrayCache(ts, 2), nullptr);
  EXPECT_NE(lists->GetArrayCache(ts, 3), nullptr);
  for (int64_t n = 0; n < 4; n++) EXPECT_EQ(Values(lists, n), (std::vector<int64_t>{n, 800 + n})) << n;
  for (int64_t n = 0; n < 4; n++) lists->FreeArrayCache(ts, n);

  // The list in use (stamped 10) and the held record's list (stamped 20) are kept and
  // reported; with nothing else old enough, the shrink ends there.
  fourBitmaps();
  lists->GetArrayCache(ts, 1);  // list 1's working record is now the held one
  lists->listInUse = 0;
  {
    DebugCapture debug(ts, 16);
    lists->ShrinkArrayCaches(ts);
    EXPECT_EQ(debug.Count("Not freeing array cache of list 0 of  because it is locked (in use)"), 1) << debug.Text();
    EXPECT_EQ(debug.Count("Not freeing array cache of list 1 of  because it is the current local ListInfo buffer "
                          "list (presumed in use)"),
              1)
        << debug.Text();
    EXPECT_EQ(debug.Count("After shrink iteration"), 1);
    EXPECT_EQ(debug.Count("Done shrinking array caches"), 1);
  }
  for (int64_t n = 0; n < 4; n++) EXPECT_NE(lists->GetArrayCache(ts, n), nullptr) << n;

  // Nothing is released while the bitmaps are locked.
  lists->allArrayCachesLocked = true;
  int64_t sum = lists->sumOfAllArrayCacheSizes;
  lists->ShrinkArrayCaches(ts);
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, sum);
  lists->allArrayCachesLocked = false;
  delete lists;
}

// With a budget far below what the bitmaps need, the memory manager has them written
// back while values are still being added: nothing is lost, and usage stays bounded.
TEST_F(IntegerListsTest, ATinyBudgetMakesBitmapsShrinkWithoutLosingAValue) {
  const int64_t kLists = 12;
  IntegerLists* lists = OpenStore("tiny");
  lists->arrayCacheSwitchLength = 8;
  std::vector<std::set<int64_t>> expected(kLists);
  // Every list starts with a few high values, so that later ones come out of order.
  for (int64_t n = 0; n < kLists; n++)
    for (int64_t v = 0; v < 10; v++) {
      lists->AddItemToList(ts, n, 150000 + 7 * v);
      expected[n].insert(150000 + 7 * v);
    }
  int64_t peak = 0;
  {
    ScopedMemoryBudget budget(MemoryManager::Instance().GetCurrentMemoryUsage() + 300000);
    std::mt19937_64 random(11);
    for (int k = 0; k < 5000; k++) {
      int64_t n = static_cast<int64_t>(random() % kLists);
      int64_t v = static_cast<int64_t>(random() % 300000);
      lists->AddItemToList(ts, n, v);
      expected[n].insert(v);
      peak = std::max(peak, lists->sumOfAllArrayCacheSizes);
    }
  }
  // 12 bitmaps of up to 75 KB each would need 900 KB.
  EXPECT_LT(peak, 500000);
  EXPECT_GT(peak, 0);
  delete lists;
  lists = OpenStore("tiny", true);
  for (int64_t n = 0; n < kLists; n++) {
    EXPECT_EQ(lists->GetListItemCount(ts, n), static_cast<int64_t>(expected[n].size())) << n;
    EXPECT_EQ(Values(lists, n), std::vector<int64_t>(expected[n].begin(), expected[n].end())) << n;
  }
  delete lists;
}

TEST_F(IntegerListsTest, MergingCopiesAnEmptyTargetAndUsesBitmapsForLargeLists) {
  IntegerLists* source = OpenStore("source", false, true);
  IntegerLists* target = OpenStore("target", false, true);
  auto fill = [&](IntegerLists* lists, int64_t n, int64_t count, int64_t step, int64_t first) {
    std::vector<int64_t> entries;
    for (int64_t k = 0; k < count; k++) entries.push_back(first + step * k);
    SetEntries(lists, n, entries);
    return entries;
  };
  // Into a list beyond the target's lists: created, with the source's space and entries.
  std::vector<int64_t> small = fill(source, 0, 12, 3, 1);
  target->MergeList(ts, 5, source, 0);
  EXPECT_EQ(target->numLists, 6);
  EXPECT_EQ(target->GetListInfoInBufferForReading(ts, 5)->max, source->GetListInfoInBufferForReading(ts, 0)->max);
  EXPECT_EQ(Entries(target, 5), small);
  EXPECT_EQ(Entries(source, 0), small);  // the source keeps its list

  // A source of capacity 630 goes through bitmaps.
  fill(source, 1, 320, 2, 0);  // capacity 630
  ASSERT_EQ(source->GetListInfoInBufferForReading(ts, 1)->max, 630);
  fill(target, 1, 5, 1, 1000);
  target->MergeList(ts, 1, source, 1);
  EXPECT_NE(target->GetArrayCache(ts, 1), nullptr);
  EXPECT_EQ(source->GetArrayCache(ts, 1), nullptr);
  EXPECT_EQ(target->GetListItemCount(ts, 1), 325);

  // A source of capacity 310 into a target of capacity 630: the target takes a bitmap.
  fill(source, 2, 160, 2, 1);  // capacity 310
  ASSERT_EQ(source->GetListInfoInBufferForReading(ts, 2)->max, 310);
  fill(target, 2, 320, 2, 0);
  target->MergeList(ts, 2, source, 2);
  EXPECT_NE(target->GetArrayCache(ts, 2), nullptr);
  EXPECT_EQ(target->GetListItemCount(ts, 2), 480);
  // ... into a target of capacity 310: value by value, through the target's buffer.
  fill(target, 3, 160, 2, 0);
  target->MergeList(ts, 3, source, 2);
  EXPECT_EQ(target->GetArrayCache(ts, 3), nullptr);
  EXPECT_GE(target->insertionCount, 160);
  EXPECT_EQ(target->GetListItemCount(ts, 3), 320);
  EXPECT_EQ(Entries(target, 3), (std::vector<int64_t>{0, 1, -2, 319}));

  // A source list whose values are in a bitmap is merged whole, also into an empty list.
  fill(source, 3, 20, 5, 0);
  source->CreateArrayCache(ts, 3);
  source->AddItemToList(ts, 3, 2);  // buffered: integrated by the merge
  source->IntegrateInsertions(ts);
  target->MergeList(ts, 7, source, 3);
  EXPECT_EQ(target->GetListItemCount(ts, 7), 21);
  EXPECT_EQ(source->GetArrayCache(ts, 3), nullptr);
  EXPECT_EQ(source->GetListItemCount(ts, 3), 21);

  // Beyond the source's lists: nothing.
  target->MergeList(ts, 8, source, 99);
  EXPECT_EQ(target->numLists, 8);
  delete target;
  delete source;
}

// Integrating insertions can give a long list a bitmap again; closing and flushing keep
// integrating until nothing is pending, so a finished build loses nothing.
TEST_F(IntegerListsTest, ClosingWritesBackBitmapsThatIntegratingInsertionsMade) {
  IntegerLists* lists = OpenStore("rounds", false, true);
  lists->arrayCacheSwitchLength = 8;
  for (int64_t v = 100; v <= 160; v += 2) lists->AddItemToList(ts, 0, v);
  lists->IntegrateInsertions(ts);
  for (int64_t v = 1; v <= 41; v += 2) lists->AddItemToList(ts, 0, v);
  lists->Flush(ts);
  EXPECT_EQ(lists->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(lists->insertionCount, 0);
  for (int64_t v = 43; v <= 61; v += 2) lists->AddItemToList(ts, 0, v);
  // Applying these makes a bitmap (the list is long, the values lie below its end).
  lists->IntegrateInsertions(ts);
  EXPECT_NE(lists->GetArrayCache(ts, 0), nullptr);
  for (int64_t v = 63; v <= 81; v += 2) lists->AddItemToList(ts, 0, v);
  delete lists;

  lists = OpenStore("rounds", true);
  std::vector<int64_t> expected;
  for (int64_t v = 1; v <= 81; v += 2) expected.push_back(v);
  for (int64_t v = 100; v <= 160; v += 2) expected.push_back(v);
  EXPECT_EQ(Values(lists, 0), expected);
  delete lists;
}

// The memory manager's clean-up may run on any thread and in the middle of an operation:
// it shrinks a store's bitmaps only on the store's own thread, and inside an operation
// only where a bitmap is being allocated.
TEST_F(IntegerListsTest, TheMemoryManagerShrinksOnlyBitmapsItMayTouchSafely) {
  IntegerLists* lists = MemoryStore(false);
  for (int64_t n = 0; n < 4; n++) {
    SetEntries(lists, n, {n, 5000 + n});
    lists->CreateArrayCache(ts, n);
  }
  int64_t sum = lists->sumOfAllArrayCacheSizes;
  ASSERT_GT(sum, 0);

  // Another thread's clean-up passes the store by.
  std::thread other([&] {
    ThreadStruct otherContext(c.gs);
    lists->ShrinkArrayCaches(&otherContext, false);
    EXPECT_FALSE(lists->IsCachedFileOpen());
  });
  other.join();
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, sum);

  // In the middle of an operation (outside a bitmap's allocation): nothing either.
  lists->busyDepth++;
  lists->ShrinkArrayCaches(ts, false);
  EXPECT_EQ(lists->sumOfAllArrayCacheSizes, sum);
  lists->busyDepth--;

  // Between operations on its own thread, the clean-up shrinks it.
  lists->listInUse = -1;
  lists->ShrinkArrayCaches(ts, false);
  EXPECT_LT(lists->sumOfAllArrayCacheSizes, sum);
  for (int64_t n = 0; n < 4; n++) EXPECT_EQ(Values(lists, n), (std::vector<int64_t>{n, 5000 + n})) << n;
  delete lists;
}

// A run of values added at once makes the list (entries, space, and the bytes of both
// files) that adding them one by one makes, whatever the run holds.
TEST_F(IntegerListsTest, ARunMakesTheListThatSingleAppendsMake) {
  auto stride = [](int64_t first, int64_t count, int64_t step) {
    std::vector<int64_t> values;
    for (int64_t k = 0; k < count; k++) values.push_back(first + k * step);
    return values;
  };
  auto join = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* label;
    int64_t granularity;
    std::vector<int64_t> start;    // entries the list has first
    std::vector<int64_t> before;   // added one by one first, in both stores
    std::vector<std::vector<int64_t>> runs;
    int64_t switchLength = 8192;
  };
  const std::vector<Case> cases = {
      {"separate values across many growth points and tail refills", 0, {}, {}, {stride(1, 3000, 2)}},
      {"consecutive values form one range", 0, {}, {}, {stride(1, 2000, 1)}},
      {"gaps within the granularity fill", 5, {}, {}, {stride(3, 500, 4), stride(2100, 300, 9)}},
      {"ranges and values alternate", 1, {}, {}, {join(stride(10, 5, 1), join(stride(30, 400, 3), stride(2000, 9, 1)))}},
      {"runs split across blocks continue the list", 0, {}, {4, 5}, {stride(7, 300, 2), stride(700, 300, 1), {1301}}},
      {"a run continues a list read from text", 0, {-3, 7, 20}, {}, {{21, 22, 40, 41}}},
      {"a run after a range continues it or starts anew", 0, {-3, 7}, {}, {{8, 9, 11, 12, 13}}},
      {"values inside the list are placed the single way", 0, {}, {}, {{5, 9, 9, 7, 12, 1, 13, 14, 3, 15}}},
      {"repeated values change nothing", 1000, {}, {}, {{0, 0, 0, 1, 1, 5000, 5000, 4000, 6000}}},
      {"a list that switches to a bitmap takes the rest there", 0, {}, {}, {join(stride(10, 40, 2), {3, 200, 4, 500})}, 12},
      {"0 followed by 1 stays two values", 0, {}, {}, {{0, 1, 2, 3}}},
      {"a range made where the space runs short grows where single appends grow", 0, {}, {},
       {join(stride(1, 7, 2), {14, 15, 16, 17})}},
      {"a range's run meets repeats and values inside the range", 0, {}, {},
       {{10, 11, 12, 12, 12}, {12, 11, 13, 13, 9, 14, 14, 20, 21}}},
      {"runs within a wide granularity end where the gap is too wide", 1000, {}, {},
       {{5, 700, 1500, 1500, 2500, 2400, 3501, 4600, 4601}, {4601, 5601, 7000}}},
      {"steps of exactly the granularity plus one join, one more starts anew", 9, {}, {},
       {{0, 10, 20, 31, 41, 41, 52, 51, 62}}},
      {"long runs within the granularity stop at the first value not taken, wherever it falls", 3, {}, {},
       {join(stride(1, 13, 1), {20, 21, 22, 22, 22, 26, 21, 27, 28, 29, 30, 40, 41, 42, 43, 44, 45, 46, 47, 52, 53,
                                54, 55, 56, 61, 62, 63, 64, 64, 68, 73, 74, 75, 76, 77, 78})}},
      {"a negative granularity makes no range", -1, {}, {}, {{1, 2, 3, 3, 5, 6}}},
      // (Values a list reads back one by one: its ranges stay small.)
      {"a granularity near the largest value takes every later value into the range", kLargestListValue - 1, {},
       {}, {{3, 4, 1000, 60000}, {2, 60001, 70000}}},
      {"a granularity past the largest value does too", std::numeric_limits<int64_t>::max(), {}, {},
       {{3, 4, 1000, 60000, 59999}}},
  };
  int store = 0;
  for (const Case& c : cases) {
    std::string single = "single" + std::to_string(store);
    std::string runs = "runs" + std::to_string(store++);
    IntegerLists* a = OpenStore(single, false, false, c.granularity);
    IntegerLists* b = OpenStore(runs, false, false, c.granularity);
    for (IntegerLists* s : {a, b}) {
      s->arrayCacheSwitchLength = c.switchLength;
      // Another list first, so that the list's space does not start the pool.
      s->AddItemToList(ts, 0, 77);
      if (!c.start.empty()) SetEntries(s, 3, c.start);
      for (int64_t v : c.before) s->AddItemToList(ts, 3, v);
    }
    for (const std::vector<int64_t>& run : c.runs) {
      for (int64_t v : run) a->AddItemToList(ts, 3, v);
      b->AddItemsToList(ts, 3, run.data(), static_cast<int64_t>(run.size()));
      EXPECT_EQ(Entries(b, 3), Entries(a, 3)) << c.label;
      EXPECT_EQ(b->GetListInfoInBufferForReading(ts, 3)->max, a->GetListInfoInBufferForReading(ts, 3)->max) << c.label;
      // The working record too: a later value is judged against the same last value,
      // and the bitmaps' clean-up sees the same order of use.
      EXPECT_EQ(b->GetLastItemAdded(ts, 3), a->GetLastItemAdded(ts, 3)) << c.label;
      EXPECT_EQ(b->GetLastAccess(ts, 3), a->GetLastAccess(ts, 3)) << c.label;
    }
    EXPECT_EQ(Values(b, 3), Values(a, 3)) << c.label;
    EXPECT_TRUE(WellFormed(Entries(b, 3))) << c.label;
    a->Close(ts);
    b->Close(ts);
    delete a;
    delete b;
    for (const char* file : {"header.dat", "lists.dat"})
      EXPECT_EQ(ReadFileText(StoreDir(runs) / file), ReadFileText(StoreDir(single) / file)) << c.label << " " << file;
  }
}

// A run given to a list just made is written whole, its records not read: the store must
// come out as adding the values one by one makes it (entries, records, working records,
// the files),
// lists placed in any order beside lists that grow; a run it cannot take changes nothing.
TEST_F(IntegerListsTest, ANewListTakesItsFirstRunAsSingleAppendsMakeIt) {
  struct Run {
    int64_t list;
    std::vector<int64_t> values;
  };
  struct Case {
    const char* label;
    int64_t granularity;
    bool listBefore;  // list 0 has space before the new lists are made
    std::vector<Run> runs;
    int placedNew;  // runs the new-list path takes
  };
  std::vector<int64_t> rows;
  for (int64_t v = 100; v < 400; v++) rows.push_back(v);
  const std::vector<Case> cases = {
      {"one value, and consecutive rows making a range", 0, true, {{5, {7}}, {3, rows}}, 2},
      {"the pool's first space", 0, false, {{2, {4, 5, 6}}, {1, {9}}}, 2},
      {"repeats, and values inside a range", 0, true, {{4, {3, 3, 3, 7, 7, 8, 9, 8, 7}}}, 1},
      {"eight separate values fill the first space; nine do not", 0, true,
       {{3, {1, 3, 5, 7, 9, 11, 13, 15}}, {4, {1, 3, 5, 7, 9, 11, 13, 15, 17}}}, 1},
      {"a range that fills the space takes repeats; one more value grows it", 0, true,
       {{3, {1, 3, 5, 7, 9, 11, 13, 14, 14, 14}}, {4, {1, 3, 5, 7, 9, 11, 13, 14, 15}}}, 1},
      {"a value out of order goes the usual way", 0, true, {{3, {5, 9, 4}}}, 0},
      {"gaps within the granularity", 1000, true, {{6, {5, 700, 1500, 2600, 2601, 9000}}}, 1},
      {"a negative granularity", -1, true, {{6, {1, 2, 3, 3, 5}}}, 1},
      {"a gap one past the granularity after a range starts anew", 3, true, {{6, {1, 2, 7, 8, 12, 13}}}, 1},
      {"a range's run stops at the fourth value of four", 0, true, {{6, {1, 2, 3, 4, 5, 9, 10, 11}}}, 1},
      {"a granularity near the largest value", kLargestListValue - 1, true, {{6, {3, 4, 1000, 60000, 60000}}}, 1},
      {"a range's end repeated, then a value inside it", 0, true, {{6, {5, 6, 7, 7, 8, 6, 9, 10, 2}}}, 0},
      {"new lists in any order beside a list that grows, then more runs the usual way", 0, true,
       {{9, {1, 2}}, {0, rows}, {4, {8}}, {7, {3, 5, 20}}, {9, {4, 10, 11}}, {4, {9, 12, 30}}, {0, {500}}}, 3},
  };
  int store = 0;
  for (const Case& c : cases) {
    std::string usualName = "usual" + std::to_string(store);
    std::string newName = "new" + std::to_string(store++);
    IntegerLists* a = OpenStore(usualName, false, false, c.granularity);
    IntegerLists* b = OpenStore(newName, false, false, c.granularity);
    int64_t largest = 0;
    for (const Run& run : c.runs) largest = std::max(largest, run.list);
    for (IntegerLists* s : {a, b}) {
      if (c.listBefore) s->AddItemToList(ts, 0, 77);
      s->EnsureListExists(ts, largest);
    }
    const int64_t firstNew = c.listBefore ? 1 : 0;
    std::set<int64_t> used;
    int placed = 0;
    for (const Run& run : c.runs) {
      const int64_t count = static_cast<int64_t>(run.values.size());
      for (int64_t v : run.values) a->AddItemToList(ts, run.list, v);
      bool fresh = run.list >= firstNew && used.insert(run.list).second;
      if (fresh && b->AddItemsToNewList(ts, run.list, run.values.data(), count))
        placed++;
      else
        b->AddItemsToList(ts, run.list, run.values.data(), count);
    }
    EXPECT_EQ(placed, c.placedNew) << c.label;
    ExpectTheSameStoreAndClose(a, usualName, b, newName, largest, 1000, c.label);
  }
  // Refused, nothing changed: a value out of bounds, a list whose record is held, a list
  // not made yet, a store that buffers its insertions, a read-only store.
  IntegerLists* lists = OpenStore("refused");
  lists->EnsureListExists(ts, 3);
  std::vector<int64_t> bad = {4, -2};
  EXPECT_FALSE(lists->AddItemsToNewList(ts, 1, bad.data(), 2));
  lists->GetListInfoInBufferForReading(ts, 2);
  std::vector<int64_t> good = {4, 5};
  EXPECT_FALSE(lists->AddItemsToNewList(ts, 2, good.data(), 2));
  EXPECT_FALSE(lists->AddItemsToNewList(ts, 4, good.data(), 2));
  EXPECT_TRUE(Entries(lists, 1).empty());
  EXPECT_TRUE(Entries(lists, 2).empty());
  EXPECT_EQ(lists->GetNumLists(), 4);
  EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 1)->offset, -1);
  lists->Close(ts);
  delete lists;
  IntegerLists* buffered = OpenStore("buffered", false, true);
  buffered->EnsureListExists(ts, 1);
  EXPECT_FALSE(buffered->AddItemsToNewList(ts, 1, good.data(), 2));
  delete buffered;
  IntegerLists* reader = OpenStore("refused", true);
  EXPECT_FALSE(reader->AddItemsToNewList(ts, 3, good.data(), 2));
  delete reader;
}

// New lists that follow one another, planned and then written together (more than one
// chunk of them, a list past the first space left to the usual way in between), make the
// store that writing each as it comes makes: entries, records, working records, files.
TEST_F(IntegerListsTest, NewListsWrittenTogetherMakeTheStoreThatOneByOneMakes) {
  IntegerLists* a = OpenStore("oneByOne");
  IntegerLists* b = OpenStore("together");
  constexpr int64_t kLists = 300;
  constexpr int64_t kTooLong = 200;  // nine separate values: planned by neither
  auto runOf = [](int64_t n) {
    std::vector<int64_t> values;
    const int64_t count = n == kTooLong ? 9 : 1 + n % 4;
    for (int64_t k = 0; k < count; k++) values.push_back(n * 10 + k * (n % 3 == 0 ? 1 : 2));
    return values;
  };
  for (IntegerLists* s : {a, b}) {
    s->AddItemToList(ts, 0, 77);
    s->EnsureListExists(ts, kLists);
  }
  for (int64_t n = 1; n <= kLists; n++) {
    std::vector<int64_t> run = runOf(n);
    if (!a->AddItemsToNewList(ts, n, run.data(), static_cast<int64_t>(run.size())))
      a->AddItemsToList(ts, n, run.data(), static_cast<int64_t>(run.size()));
  }
  std::vector<IntegerLists::NewList> planned;
  int64_t first = 1;
  for (int64_t n = 1; n <= kLists; n++) {
    std::vector<int64_t> run = runOf(n);
    IntegerLists::NewList list;
    if (b->PlanNewList(n, run.data(), static_cast<int64_t>(run.size()), &list)) {
      if (planned.empty()) first = n;
      planned.push_back(list);
      continue;
    }
    EXPECT_EQ(n, kTooLong);
    b->WriteNewLists(ts, first, planned.data(), static_cast<int64_t>(planned.size()));
    planned.clear();
    b->AddItemsToList(ts, n, run.data(), static_cast<int64_t>(run.size()));
  }
  b->WriteNewLists(ts, first, planned.data(), static_cast<int64_t>(planned.size()));
  ExpectTheSameStoreAndClose(a, "oneByOne", b, "together", kLists, 100000, "written together");
}

// Runs known to ascend are taken into a range a stretch at a time: the lists, records,
// working records and files must be those of adding the values one by one, for gaps
// just within and just past the granularity wherever they fall in a stretch, a first
// value below or at the range's end, new lists and lists that grow, and a granularity
// too wide for the stretches.
TEST_F(IntegerListsTest, AscendingRunsMakeTheStoreThatSingleAppendsMake) {
  std::mt19937_64 random(80);
  for (int64_t granularity : {int64_t{0}, int64_t{3}, int64_t{1000}, kLargestListValue - 1}) {
    const std::string label = "granularity " + std::to_string(granularity);
    const std::string single = "ascSingle" + std::to_string(granularity);
    const std::string runs = "ascRuns" + std::to_string(granularity);
    IntegerLists* a = OpenStore(single, false, false, granularity);
    IntegerLists* b = OpenStore(runs, false, false, granularity);
    constexpr int64_t kLists = 40;
    for (IntegerLists* s : {a, b}) {
      s->AddItemToList(ts, 0, 77);
      s->EnsureListExists(ts, kLists);
    }
    // A gap that is mostly small beside the granularity (so that whole stretches fit in
    // it), sometimes exactly at its edge or one past it, and sometimes wide.
    const int64_t reach = std::min<int64_t>(granularity, 5000) + 1;
    const int64_t small = std::max<int64_t>(1, reach / 40);
    std::vector<int64_t> next(kLists + 1, 0);
    for (int block = 0; block < 6; block++) {
      for (int64_t n = 1; n <= kLists; n++) {
        std::vector<int64_t> run;
        const int64_t count = 1 + static_cast<int64_t>(random() % (n % 5 == 0 ? 3 : 200));
        int64_t v = next[n];
        for (int64_t k = 0; k < count; k++) {
          const uint64_t pick = random() % 100;
          const int64_t gap = pick < 85 ? 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(small))
                              : pick < 92 ? reach
                              : pick < 97 ? reach + 1
                                          : reach + 1 + static_cast<int64_t>(random() % 50000);
          v += gap;
          run.push_back(v);
        }
        next[n] = v;
        // Now and then a run starts at or below the list's last value.
        if (block > 0 && random() % 8 == 0) run.insert(run.begin(), run.front() - 1 - static_cast<int64_t>(random() % 3));
        if (!std::is_sorted(run.begin(), run.end()) || std::adjacent_find(run.begin(), run.end()) != run.end() ||
            run.front() < 0)
          run.erase(run.begin());
        const int64_t length = static_cast<int64_t>(run.size());
        for (int64_t value : run) a->AddItemToList(ts, n, value);
        if (block > 0 || !b->AddItemsToNewList(ts, n, run.data(), length, true))
          b->AddItemsToList(ts, n, run.data(), length, true);
      }
    }
    ExpectTheSameStoreAndClose(a, single, b, runs, kLists, kLargestListValue - 1, label);
  }
}

TEST_F(IntegerListsTest, ARunWithAValueOutOfBoundsKeepsWhatCameBeforeIt) {
  IntegerLists* lists = MemoryStore(false);
  std::vector<int64_t> run = {4, 6, -2, 8};
  EXPECT_EQ(Raised([&] { lists->AddItemsToList(ts, 1, run.data(), 4); }),
            "Internal: attempt to add -2 to list 1 of IntegerLists ; list values lie between 0 and 9223372036854775805");
  EXPECT_EQ(Values(lists, 1), (std::vector<int64_t>{4, 6}));
  delete lists;
  // Nor does a granularity wide enough to take any value into the range let one past
  // the largest in: the range ends before it.
  lists = OpenStore("wide", false, false, kListIterationEnd);
  std::vector<int64_t> ranged = {4, 5, 9, kLargestListValue + 1, 12};
  EXPECT_EQ(Raised([&] { lists->AddItemsToList(ts, 1, ranged.data(), 5); }),
            "Internal: attempt to add 9223372036854775806 to list 1 of IntegerLists " + StoreDir("wide").string() +
                "; list values lie between 0 and 9223372036854775805");
  EXPECT_EQ(Entries(lists, 1), (std::vector<int64_t>{-4, 9}));
  delete lists;
  // A granularity just under the largest value reaches so far past a large range end
  // that a negative value's distance wraps back under it: still refused, the range kept.
  lists = OpenStore("near", false, false, kLargestListValue - 1);
  std::vector<int64_t> wrapping = {4, 5, kLargestListValue, INT64_MIN, 7};
  EXPECT_EQ(Raised([&] { lists->AddItemsToList(ts, 1, wrapping.data(), 5); }),
            "Internal: attempt to add -9223372036854775808 to list 1 of IntegerLists " + StoreDir("near").string() +
                "; list values lie between 0 and 9223372036854775805");
  EXPECT_EQ(Entries(lists, 1), (std::vector<int64_t>{-4, kLargestListValue}));
  delete lists;
  // A run that climbs past the largest value within a narrow granularity stops at it,
  // also where four values at a time would reach beyond it.
  lists = OpenStore("top", false, false, 10);
  const int64_t top = kLargestListValue;
  std::vector<int64_t> climbing = {top - 6, top - 5, top - 4, top - 3, top - 2, top - 1, top, top + 1, top + 2,
                                   std::numeric_limits<int64_t>::max(), 5};
  EXPECT_EQ(Raised([&] { lists->AddItemsToList(ts, 1, climbing.data(), static_cast<int64_t>(climbing.size())); }),
            "Internal: attempt to add 9223372036854775806 to list 1 of IntegerLists " + StoreDir("top").string() +
                "; list values lie between 0 and 9223372036854775805");
  EXPECT_EQ(Entries(lists, 1), (std::vector<int64_t>{-(top - 6), top}));
  // A read-only store refuses the run as it refuses a single value.
  delete lists;
  IntegerLists* writer = OpenStore("ro");
  writer->AddItemToList(ts, 0, 1);
  delete writer;
  IntegerLists* reader = OpenStore("ro", true);
  EXPECT_NE(Raised([&] { reader->AddItemsToList(ts, 0, run.data(), 2); }).find("read-only"), std::string::npos);
  delete reader;
}

// A list's new space is zeros past what it copies, whether the space lies past the end
// of lists.dat (the file grows over it) or inside it: a clean store whose lists.dat runs
// on past the pool holds bytes there that must not show through.
TEST_F(IntegerListsTest, GrownSpaceReadsAsZerosPastTheCopiedEntries) {
  IntegerLists* lists = OpenStore("stale");
  lists->AddItemToList(ts, 0, 5);
  delete lists;
  fs::path pool = StoreDir("stale") / "lists.dat";
  ASSERT_EQ(fs::file_size(pool), 80u);
  {
    std::ofstream out(pool, std::ios::binary | std::ios::app);
    out << std::string(4096, '\xff');
  }
  lists = OpenStore("stale");
  ASSERT_EQ(lists->poolPos, 80);
  // Separate values: the list grows to 10, 30, 70, 150 and 310 entries, its spaces lying
  // inside the file, across its end, then past it.
  std::vector<int64_t> values;
  for (int64_t v = 0; v < 200; v++) values.push_back(2 * v);
  for (int64_t v : values) lists->AddItemToList(ts, 1, v);
  lists->AddItemsToList(ts, 2, values.data(), static_cast<int64_t>(values.size()));
  for (int64_t n : {1, 2}) {
    ListInfo info = *lists->GetListInfoInBufferForReading(ts, n);
    EXPECT_EQ(info.length, 200) << n;
    EXPECT_EQ(info.max, 310) << n;
    for (int64_t j = info.length; j < info.max; j++) ASSERT_EQ(lists->GetListItem(ts, n, j), 0) << n << " " << j;
    EXPECT_EQ(Values(lists, n), values) << n;
  }
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{5}));
  delete lists;
  // What the file keeps: list 1's last space and list 2's read the same from disk.
  lists = OpenStore("stale", true);
  for (int64_t n : {1, 2}) {
    ListInfo info = *lists->GetListInfoInBufferForReading(ts, n);
    for (int64_t j = info.length; j < info.max; j++) ASSERT_EQ(lists->GetListItem(ts, n, j), 0) << n << " " << j;
  }
  delete lists;
}
