// The kept-cell loops against the plain per-cell computation they replace: every cell
// width, run lengths around the unrolled body, strides, and the list bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tables/kept_cells.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/table.h"

namespace {

// The old computation, one cell at a time.
int32_t PlainList(int64_t cell, uint32_t width) {
  return static_cast<int32_t>(NonUniqueIndexListOf(LocalFileTable::StoredCellValue(cell, width)));
}

// Cells that sit on a bound of some width or of the lists, or on neither.
std::vector<int64_t> BoundCells() {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  return {0,
          1,
          -1,
          -2,
          kMin,
          kTableNullInt,
          kTableNullInt - 1,
          0x7f,
          0x80,
          0xfe,
          0xff,
          0x100,
          0x7fff,
          0x8000,
          0xffff,
          0x10000,
          kLargestNonUniqueIndexList - 1,
          kLargestNonUniqueIndexList,
          kLargestNonUniqueIndexList + 1,
          -kLargestNonUniqueIndexList,
          0x7fffffff,
          0x80000000,
          0xffffffff,
          int64_t{1} << 32,
          (int64_t{1} << 32) + 5,
          (int64_t{1} << 32) + kLargestNonUniqueIndexList + 1,
          int64_t{0x1234567890},
          kMin + 7};
}

// A column of count cells stride apart, drawn from the bound cells and from random ones.
std::vector<int64_t> Column(size_t count, size_t stride, std::mt19937_64& random) {
  const std::vector<int64_t> bounds = BoundCells();
  std::vector<int64_t> cells(count * stride + 1, int64_t{0x5a5a});
  for (size_t i = 0; i < count; i++) {
    int64_t cell;
    switch (random() % 3) {
      case 0: cell = bounds[random() % bounds.size()]; break;
      case 1: cell = static_cast<int64_t>(random() % (static_cast<uint64_t>(kLargestNonUniqueIndexList) + 3)); break;
      default: cell = static_cast<int64_t>(random()); break;
    }
    cells[i * stride] = cell;
  }
  return cells;
}

constexpr int32_t kUntouchedList = -77;
constexpr int64_t kUntouchedCell = -7777;

// Runs the three loops of width kWidth over columns of every length and stride, and
// checks each list and each copied cell against the plain computation, and that nothing
// past the run (or between the copy's slots) is written.
template <uint32_t kWidth>
void CheckWidth() {
  std::mt19937_64 random(kWidth * 1000003u);
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 9; n++) counts.push_back(n);
  for (size_t n : {15u, 16u, 17u, 63u, 130u, 1023u}) counts.push_back(n);
  for (size_t count : counts) {
    for (size_t stride : {1u, 3u}) {
      for (size_t outStride : {1u, 4u}) {
        SCOPED_TRACE("width " + std::to_string(kWidth) + ", " + std::to_string(count) + " rows, stride " +
                     std::to_string(stride) + ", copy stride " + std::to_string(outStride));
        const std::vector<int64_t> in = Column(count, stride, random);
        std::vector<int32_t> lists(count + 4, kUntouchedList);
        std::vector<int32_t> bothLists(count + 4, kUntouchedList);
        std::vector<int64_t> bothCopy(count * outStride + 4, kUntouchedCell);
        std::vector<int64_t> copy(count * outStride + 4, kUntouchedCell);
        ListsOfKeptCells<kWidth>(in.data(), stride, count, lists.data());
        ListsAndCopyOfKeptCells<kWidth>(in.data(), stride, count, bothLists.data(), bothCopy.data(), outStride);
        CopyOfKeptCells<kWidth>(in.data(), stride, count, copy.data(), outStride);
        for (size_t i = 0; i < count; i++) {
          const int64_t cell = in[i * stride];
          const int64_t readBack = LocalFileTable::StoredCellValue(cell, kWidth);
          ASSERT_EQ(lists[i], PlainList(cell, kWidth)) << "row " << i << ", cell " << cell;
          ASSERT_EQ(bothLists[i], PlainList(cell, kWidth)) << "row " << i << ", cell " << cell;
          ASSERT_EQ(bothCopy[i * outStride], readBack) << "row " << i << ", cell " << cell;
          ASSERT_EQ(copy[i * outStride], readBack) << "row " << i << ", cell " << cell;
        }
        for (size_t i = count; i < lists.size(); i++) {
          ASSERT_EQ(lists[i], kUntouchedList) << "list written past the run at " << i;
          ASSERT_EQ(bothLists[i], kUntouchedList) << "list written past the run at " << i;
        }
        for (size_t i = 0; i < copy.size(); i++) {
          if (i < count * outStride && i % outStride == 0) continue;
          ASSERT_EQ(copy[i], kUntouchedCell) << "copy written outside its slots at " << i;
          ASSERT_EQ(bothCopy[i], kUntouchedCell) << "copy written outside its slots at " << i;
        }
      }
    }
  }
}

TEST(KeptCells, LoopsMatchThePerCellComputationForEveryWidthAndRunLength) {
  CheckWidth<1>();
  CheckWidth<2>();
  CheckWidth<4>();
  CheckWidth<8>();
}

// The one unsigned comparison of the lists takes exactly the cells the two signed checks
// took: a negative value, a null of either kind and a value past the largest list go to 0.
TEST(KeptCells, ListBoundsAreTheOldChecks) {
  const int64_t kLargest = kLargestNonUniqueIndexList;
  struct Case {
    int64_t cell;
    uint32_t width;
    int32_t list;
  };
  const Case cases[] = {
      {0, 8, 0},
      {1, 8, 1},
      {-1, 8, 0},
      {std::numeric_limits<int64_t>::min(), 8, 0},
      {kTableNullInt, 8, 0},
      {kLargest, 8, static_cast<int32_t>(kLargest)},
      {kLargest + 1, 8, 0},
      {int64_t{1} << 32, 8, 0},
      {kLargest, 4, static_cast<int32_t>(kLargest)},
      {kLargest + 1, 4, 0},
      {0xffffffff, 4, 0},                         // the narrow null
      {0xfffffffe, 4, 0},                         // -2
      {(int64_t{1} << 32) + 5, 4, 5},             // high bytes are not stored
      {(int64_t{1} << 32) + kLargest, 4, static_cast<int32_t>(kLargest)},
      {0x7fff, 2, 0x7fff},
      {0x8000, 2, 0},
      {0xffff, 2, 0},
      {0x1ffff, 2, 0},
      {0x10005, 2, 5},
      {0x7f, 1, 0x7f},
      {0x80, 1, 0},
      {0xff, 1, 0},
      {-1, 1, 0},
      {0x105, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cell " + std::to_string(c.cell) + ", width " + std::to_string(c.width));
    ASSERT_EQ(PlainList(c.cell, c.width), c.list);
    int32_t list = kUntouchedList;
    int32_t bothList = kUntouchedList;
    int64_t copied = kUntouchedCell;
    switch (c.width) {
      case 1:
        ListsOfKeptCells<1>(&c.cell, 1, 1, &list);
        ListsAndCopyOfKeptCells<1>(&c.cell, 1, 1, &bothList, &copied, 1);
        break;
      case 2:
        ListsOfKeptCells<2>(&c.cell, 1, 1, &list);
        ListsAndCopyOfKeptCells<2>(&c.cell, 1, 1, &bothList, &copied, 1);
        break;
      case 4:
        ListsOfKeptCells<4>(&c.cell, 1, 1, &list);
        ListsAndCopyOfKeptCells<4>(&c.cell, 1, 1, &bothList, &copied, 1);
        break;
      default:
        ListsOfKeptCells<8>(&c.cell, 1, 1, &list);
        ListsAndCopyOfKeptCells<8>(&c.cell, 1, 1, &bothList, &copied, 1);
        break;
    }
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(bothList, c.list);
    // A narrow null copies out as the table's null, not as -1.
    EXPECT_EQ(copied, LocalFileTable::StoredCellValue(c.cell, c.width));
  }
}

}  // namespace
