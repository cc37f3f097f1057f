// Shared by the files of IntegerLists only.
#pragma once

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

// The bytes of a bitmap of size bits.
inline int64_t ArrayCacheBytes(int64_t bits) { return bits / 8 + 1; }

// Debug categories: the table engine ("Q") and memory matters ("m").
constexpr int kIntegerListsTableCategory = 23;
constexpr int kIntegerListsMemoryCategory = 16;
