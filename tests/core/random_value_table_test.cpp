#include "core/random_value_table.h"

#include <gtest/gtest.h>

#include <set>

// The values are part of what stored hash tables and scrambled texts mean: they must
// never change between builds, and each must fit in 32 bits.
TEST(RandomValueTable, FixedValuesBelowTwoToThe32) {
  EXPECT_EQ(RandomValueTable[0], 2690103521u);
  EXPECT_EQ(RandomValueTable[1000], RandomValueTable.values[1000]);
  EXPECT_EQ(RandomValueTable[kRandomValueTableSize - 1], 726909943u);
  std::set<uint64_t> distinct;
  for (size_t i = 0; i < kRandomValueTableSize; i++) {
    ASSERT_LT(RandomValueTable[i], uint64_t{1} << 32) << i;
    if (i < 65536) distinct.insert(RandomValueTable[i]);
  }
  // Pseudo-random 32-bit values: hardly any repeat among the first 65,536.
  EXPECT_GT(distinct.size(), 65000u);
}
