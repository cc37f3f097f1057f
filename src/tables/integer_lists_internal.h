// Shared by the files of IntegerLists only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tables/integer_lists.h"

// Marks a store busy for the length of an operation: the memory manager's clean-up then
// leaves its bitmaps alone, except inside a ShrinkWindow.
class StoreOperation {
 public:
  explicit StoreOperation(IntegerLists* s) : store(s) { store->busyDepth++; }
  ~StoreOperation() { store->busyDepth--; }
  StoreOperation(const StoreOperation&) = delete;
  StoreOperation& operator=(const StoreOperation&) = delete;

 private:
  IntegerLists* store;
};

// Where an operation allocates a bitmap for list n, the memory manager may shrink the
// store's other bitmaps (list n is in use, and its working record is the held one).
// Afterwards the operation fetches its records again, since the shrink moved the held
// ones; the list in use is set back to n.
class ShrinkWindow {
 public:
  ShrinkWindow(IntegerLists* s, int64_t n) : store(s), list(n) {
    store->listInUse = n;
    store->shrinkWindows++;
  }
  ~ShrinkWindow() {
    store->shrinkWindows--;
    store->listInUse = list;
  }
  ShrinkWindow(const ShrinkWindow&) = delete;
  ShrinkWindow& operator=(const ShrinkWindow&) = delete;

 private:
  IntegerLists* store;
  int64_t list;
};

// Sets a value for the length of a scope, and puts the old one back (also when an
// error passes through).
template <typename T>
class ScopedValue {
 public:
  ScopedValue(T& variable, T value) : variable(variable), saved(variable) { variable = value; }
  ~ScopedValue() { variable = saved; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& variable;
  T saved;
};

inline int64_t LoadInt64(const void* at) {
  int64_t v;
  memcpy(&v, at, 8);
  return v;
}

inline void StoreInt64(void* at, int64_t v) { memcpy(at, &v, 8); }

// The values from values[from] on that a list ending in a range at end takes into that
// range under a granularity of limit - 1 (0 up to the largest value less one): each at
// most limit past the end as it moves, the end itself included. Returns the index of the
// first value not taken (count when all are) and moves end to the last value taken.
// One unsigned difference decides a value: a value below the end wraps past every limit
// when both are list values (their distance is then below 2^63). A negative value stops
// the scan (under a wide granularity it could wrap back under the limit), and so does one
// past the largest value: the caller's full decision refuses them.
inline int64_t TakeIntoRange(const int64_t* values, int64_t from, int64_t count, uint64_t limit, int64_t& end) {
  int64_t j = from;
  // Four values at a time while all four are taken (an index's rows mostly are). Under a
  // limit of at most an eighth of the largest value, four differences within it from an
  // end that is a list value cannot wrap past 2^64: the four are then in order, so the
  // fourth is the largest and alone needs the bound. A block with any value not taken
  // goes to the loop below, which stops at that value.
  if (limit <= static_cast<uint64_t>(kLargestListValue) / 8) {
    uint64_t at = static_cast<uint64_t>(end);
    while (j + 4 <= count) {
      const uint64_t w0 = static_cast<uint64_t>(values[j]);
      const uint64_t w1 = static_cast<uint64_t>(values[j + 1]);
      const uint64_t w2 = static_cast<uint64_t>(values[j + 2]);
      const uint64_t w3 = static_cast<uint64_t>(values[j + 3]);
      const bool taken = (w0 - at <= limit) & (w1 - w0 <= limit) & (w2 - w1 <= limit) & (w3 - w2 <= limit) &
                         (w3 <= static_cast<uint64_t>(kLargestListValue));
      if (!taken) break;
      at = w3;
      j += 4;
    }
    end = static_cast<int64_t>(at);
  }
  while (j < count) {
    const int64_t w = values[j];
    if (static_cast<uint64_t>(w) - static_cast<uint64_t>(end) > limit || w > kLargestListValue || w < 0) break;
    end = w;
    j++;
  }
  return j;
}

// TakeIntoRange for values that ascend strictly (the caller knows they do). A stretch
// whose first value is not below the end and whose last lies within limit of it has
// every step within limit, so it is taken whole after two reads; a stretch that fails
// that test is decided value by value, and the scan stops where TakeIntoRange stops.
// Same result as TakeIntoRange on such values.
inline int64_t TakeAscendingIntoRange(const int64_t* values, int64_t from, int64_t count, uint64_t limit,
                                      int64_t& end) {
  constexpr int64_t kStretch = 32;
  if (limit > static_cast<uint64_t>(kLargestListValue) / 8) return TakeIntoRange(values, from, count, limit, end);
  int64_t j = from;
  while (j < count) {
    if (j + kStretch <= count) {
      const int64_t first = values[j];
      const int64_t last = values[j + kStretch - 1];
      if (first >= end && last <= kLargestListValue && static_cast<uint64_t>(last - end) <= limit) {
        end = last;
        j += kStretch;
        continue;
      }
    }
    const int64_t stop = std::min(count, j + kStretch);
    const int64_t k = TakeIntoRange(values, j, stop, limit, end);
    if (k < stop) return k;
    j = k;
  }
  return j;
}

// The bytes of a bitmap of size bits.
inline int64_t ArrayCacheBytes(int64_t bits) { return bits / 8 + 1; }

// Debug categories: the table engine ("Q") and memory matters ("m").
constexpr int kIntegerListsTableCategory = 23;
constexpr int kIntegerListsMemoryCategory = 16;
