#include "tables/integer_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tables_test_support.h"

namespace {

// The longest run of occupied slots: with keys spread well it stays short even at
// hundreds of thousands of keys; keys that pile up on few start slots make it huge.
uint64_t LongestRun(const IntegerHashMap& map) {
  uint64_t longest = 0, run = 0;
  for (uint64_t i = 0; i < map.slotCount; i++) {
    run = map.slots[i].state == IntegerHashMap::kSlotOccupied ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

TEST(IntegerHashMap, GrowsWhenMoreThanHalfFull) {
  TablesContext c;
  IntegerHashMap map(c.ts, "growth");
  EXPECT_EQ(map.slotCount, 1u);
  const uint64_t expected[] = {2, 4, 8, 8, 16, 16, 16, 16, 32};
  for (int64_t i = 0; i < 9; i++) {
    map.SetValue(c.ts, 1000 + i, i * 10);
    EXPECT_EQ(map.slotCount, expected[i]) << "after insertion " << i + 1;
    EXPECT_EQ(map.usedCount, static_cast<uint64_t>(i + 1));
  }
  for (int64_t i = 0; i < 9; i++) {
    int64_t* value = map.GetValue(c.ts, 1000 + i);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, i * 10);
  }
}

TEST(IntegerHashMap, AbsentKeysAreNotInserted) {
  TablesContext c;
  IntegerHashMap map(c.ts, "absent");
  map.SetValue(c.ts, 5, 50);
  EXPECT_EQ(map.GetValue(c.ts, 6), nullptr);
  EXPECT_EQ(map.FindRecord(c.ts, 7, false), INTEGER_HASH_MAP_NULL_RECORD_POS);
  EXPECT_EQ(map.usedCount, 1u);
  // A fresh insertion leaves the value to the caller, starting at 0.
  uint64_t position = map.FindRecord(c.ts, 8, true);
  ASSERT_NE(position, INTEGER_HASH_MAP_NULL_RECORD_POS);
  EXPECT_EQ(map.slots[position].value, 0);
  EXPECT_EQ(map.slots[position].key, 8);
  // Negative keys and the extremes are keys like any other.
  map.SetValue(c.ts, -1, 11);
  map.SetValue(c.ts, INT64_MIN, 12);
  map.SetValue(c.ts, INT64_MAX, 13);
  EXPECT_EQ(*map.GetValue(c.ts, -1), 11);
  EXPECT_EQ(*map.GetValue(c.ts, INT64_MIN), 12);
  EXPECT_EQ(*map.GetValue(c.ts, INT64_MAX), 13);
  map.SetValue(c.ts, 5, 55);
  EXPECT_EQ(*map.GetValue(c.ts, 5), 55);
  EXPECT_EQ(map.usedCount, 5u);
}

// Dense keys (item numbers) and keys that share their low 16 bits both spread over the
// whole table: no long runs of occupied slots.
TEST(IntegerHashMap, ManyKeysDoNotCluster) {
  TablesContext c;
  const int64_t kKeys = 200000;
  for (int64_t stride : {int64_t{1}, int64_t{1} << 16, int64_t{1} << 32}) {
    IntegerHashMap map(c.ts, "spread");
    for (int64_t i = 1; i <= kKeys; i++) map.SetValue(c.ts, i * stride, i);
    EXPECT_EQ(map.usedCount, static_cast<uint64_t>(kKeys));
    EXPECT_LE(2 * map.usedCount, map.slotCount);
    EXPECT_LT(LongestRun(map), 100u) << "stride " << stride;
    for (int64_t i = 1; i <= kKeys; i += 997) {
      int64_t* value = map.GetValue(c.ts, i * stride);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, i);
    }
    EXPECT_EQ(map.GetValue(c.ts, (kKeys + 1) * stride), nullptr);
  }
}

TEST(IntegerHashMap, ResizeKeepsEveryKeyAndRefusesWhenNotExpandable) {
  TablesContext c;
  IntegerHashMap map(c.ts, "fixed map");
  for (int64_t i = 0; i < 100; i++) map.SetValue(c.ts, i, -i);
  map.ResizeBuffer(c.ts, 1000);  // not a power of two
  EXPECT_EQ(map.slotCount, 1000u);
  for (int64_t i = 100; i < 300; i++) map.SetValue(c.ts, i, -i);
  for (int64_t i = 0; i < 300; i++) ASSERT_EQ(*map.GetValue(c.ts, i), -i);

  map.expandable = false;
  EXPECT_EQ(c.Raised([&] { map.ResizeBuffer(c.ts, 2000); }),
            "Internal: IntegerHashMap fixed map is not expandable, but ResizeBuffer() was called");
  map.ResizeBuffer(c.ts, map.slotCount);  // the same size is allowed
  EXPECT_EQ(*map.GetValue(c.ts, 299), -299);
}

TEST(IntegerHashMap, FullFixedMapReportsWrapAround) {
  TablesContext c;
  IntegerHashMap map(c.ts, "small");
  map.ResizeBuffer(c.ts, 4);
  map.expandable = false;
  for (int64_t i = 0; i < 4; i++) map.SetValue(c.ts, i, i);
  EXPECT_EQ(c.Raised([&] { map.SetValue(c.ts, 99, 1); }),
            "Internal: IntegerHashMap::FindRecord(): Linear probe wrapped around");
  EXPECT_EQ(map.usedCount, 4u);
  EXPECT_EQ(*map.GetValue(c.ts, 3), 3);
}
