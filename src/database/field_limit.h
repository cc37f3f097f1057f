// FieldLimit: a walk over the bottom-level items (leaves) under a list of items of one
// database field, in the order the hierarchy gives them; an item without leaves stands
// for itself. It reads the current database's bottom-level list between its calls, so
// no other bottom-level request may run on that database during a walk.
#pragma once

#include <cstdint>
#include <vector>

class ThreadStruct;

class FieldLimit {
 public:
  // A walk over the leaves under one item.
  FieldLimit(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  FieldLimit(const FieldLimit&) = delete;
  FieldLimit& operator=(const FieldLimit&) = delete;

  // The first leaf (rewinding the list), or 0.
  int64_t First();
  // The next leaf, or 0 at the end (and on every later call).
  int64_t Next();
  // The next item of the list, 0 after the last; a read position beyond that raises
  // the internal error.
  int64_t NextListedItem();

 private:
  // The first leaf under the listed item, or the item itself when it has none.
  int64_t FirstLeafOf(int64_t listed);

  ThreadStruct* ts;
  int64_t databaseFieldNum;
  std::vector<int64_t> items;
  int64_t position = 0;
  int64_t listedItem = 0;
  int64_t current = 0;
};
