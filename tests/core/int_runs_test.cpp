#include "core/int_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The run's end as a plain walk finds it.
size_t WalkedEnd(const std::vector<int32_t>& list, size_t from, int32_t value) {
  size_t end = from;
  while (end < list.size() && list[end] == value) end++;
  return end;
}

// From every place of lists of every length up to 40 (runs of one to a dozen, values
// that differ in one bit or in the sign, the list at the end of its allocation so that
// a read past it is caught) the end found is the walk's, for the place's own value and
// for another.
TEST(IntRunsTest, EndOfRunIsThePlainWalksFromEveryPlace) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 400; trial++) {
    const size_t length = static_cast<size_t>(trial % 41);
    std::vector<int32_t> list;
    list.reserve(length);
    const int32_t values[] = {0, 1, -1, INT32_MIN, INT32_MAX, 1 << 16, 3};
    while (list.size() < length) {
      const int32_t value = values[random() % 7];
      const size_t run = 1 + random() % 12;
      for (size_t r = 0; r < run && list.size() < length; r++) list.push_back(value);
    }
    list.shrink_to_fit();
    for (size_t from = 0; from <= length; from++) {
      const int32_t own = from < length ? list[from] : 7;
      ASSERT_EQ(EndOfRun(list.data(), from, length, own), WalkedEnd(list, from, own)) << trial << " " << from;
      ASSERT_EQ(EndOfRun(list.data(), from, length, own ^ 1), WalkedEnd(list, from, own ^ 1)) << trial << " " << from;
    }
  }
}

}  // namespace
