// Rebuilding a local table in a work folder and putting it in place of the old one: the
// way DELETE FROM and ALTER TABLE change a table.
//
// The new table is built completely beside the old one (its rows, its strings, its
// item-number dictionaries and set stores, and its info.cfg), and then the two folders
// trade places in one rename, so that a process that dies at any moment leaves the
// table whole: old or new, never missing or half written. The old folder is deleted
// last. Item-number dictionaries and set stores of kept columns are copied as they are,
// so every item and list number a kept cell holds keeps its meaning.
//
// The work folder is Tables/.<table>_rowsleft_<process id>_<n>: hidden from listings of
// tables, and deleted by a later rebuild of the table once its process is gone.
//
// The new info.cfg is the old one (auto-increment counters, index entries) with every
// rows_indexed set to 0: indexes are built again, from row 0, when they are next asked
// for.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

struct TableRebuild {
  // The header of the new table (copied); null keeps the old header.
  ConfigNode* header = nullptr;
  // Per column of the new table, the old column it takes its cells from; -1 for a new
  // column, which is NULL in every row. Empty: column i from column i.
  std::vector<int32_t> sourceColumns;
  // Per old row, whether it stays; empty: every row stays.
  std::vector<bool> keep;
  // Index entries on this column are dropped with it (empty: none).
  sstring droppedColumn;
};

void RebuildLocalTable(ThreadStruct* ts, const sstring& tableName, const TableRebuild& rebuild);

// Test hook: called with "copied" when the new folder is complete, "swapped" when it has
// taken the old one's place and "done" at the end. Null (the default) calls nothing.
using TableRebuildHook = void (*)(const char* stage);
void SetTableRebuildHook(TableRebuildHook hook);
