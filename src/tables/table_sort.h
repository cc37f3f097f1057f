// Sorting local tables: sort specifications, the prepared keys and the row comparison.
//
// A sort orders the rows of a LocalFileTable by an ordered list of SortColumn entries,
// most significant first (LocalFileTable::Sort and LocalFileTable::MergeSort). Before
// rows are compared, each entry becomes a SortKey: where the column lies in a row image,
// how its cells compare, and for item numbers ordered alphabetically, a table that gives
// each item number its rank among the field's item texts.
//
// Every sort keeps its keys in a TableSortState of its own, so sorts on several threads,
// and a sort started while another one compares rows, never see each other's keys.
// Callers that compare rows themselves (merging sorted tables) prepare the calling
// thread's own state with LocalFileTable::PrepareItemnumSortTables and compare with
// LocalFileTableRowComparison, then release its keys with LocalFileTable::ReleaseSortKeys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class LocalFileTable;
class Itemnums;

// How the cells of a sort column compare.
enum TableSortComparison : int32_t {
  // The stored signed integer; for a column tied to a database field, the number that
  // leads the item text.
  SORT_COMPARISON_INTEGER = 0,
  SORT_COMPARISON_FLOAT = 1,
  // Text without regard to ASCII case: a varchar cell's string, or an item's text.
  SORT_COMPARISON_ALPHABETICAL = 2,
  // Item texts as date/times (as numbers for the hour-of-day and day-of-week fields).
  SORT_COMPARISON_CHRONOLOGICAL = 3,
  // The rank of an item number among the texts of its field.
  SORT_COMPARISON_ITEM_SEQUENCE = 4,
  // The stored day number counted from the profile's first weekday.
  SORT_COMPARISON_DAY_OF_WEEK = 5,
  // One of the above, chosen from the column's type and field.
  SORT_COMPARISON_AUTOMATIC = 6,
  // A varchar cell's string, byte by byte (case variants are different texts).
  SORT_COMPARISON_TEXT_BYTES = 7,
  // A set cell's number of items (NULL last), which is what the cell reads as.
  SORT_COMPARISON_SET_SIZE = 8,
};

// What sorting the rows of a table in memory takes beyond the rows themselves, per row:
// a copy of the row (the rows of a table that grows page by page are gathered into one
// block first) and its entry in the array the sort orders.
int64_t InMemorySortBytesPerRow(int64_t rowSize);

// One key of a sort specification.
struct SortColumn {
  uint32_t column = 0;
  int32_t kind = SORT_COMPARISON_INTEGER;
  // Filled in by callers for their own use; the sort takes a column's field from the
  // table's header.
  int64_t databaseFieldNum = -1;
  bool ascending = true;
  // A flag callers keep with the key; the sort does not read it.
  bool extraFlag = false;
};

// A sort column prepared for comparing row images.
struct SortKey {
  uint32_t column = 0;
  uint64_t offset = 0;
  int64_t width = 8;
  // The resolved comparison: SORT_COMPARISON_INTEGER to SORT_COMPARISON_DAY_OF_WEEK,
  // SORT_COMPARISON_TEXT_BYTES or SORT_COMPARISON_SET_SIZE.
  int32_t comparison = SORT_COMPARISON_INTEGER;
  int64_t databaseFieldNum = -1;
  bool ascending = true;
  // The item-sequence table of an item-sequence key (dropped when the keys are released).
  sstring sequenceTableName;
  LocalFileTable* sequenceTable = nullptr;
  bool isVarchar = false;
  // The item number last looked up for the second row of a comparison, and its rank.
  int64_t cachedItemnum = 0;
  int64_t cachedSequence = 0;
  // The field's dictionary, for keys that compare item texts.
  Itemnums* itemnums = nullptr;
  // Chronological keys of the hour-of-day and day-of-week fields compare as numbers.
  bool numericItems = false;
  // Day-of-week keys: the profile's first weekday minus one.
  int64_t weekdayShift = 0;
};

class TableSortState {
 public:
  TableSortState() = default;
  ~TableSortState();
  TableSortState(const TableSortState&) = delete;
  TableSortState& operator=(const TableSortState&) = delete;

  // Sets the thread and both row tables to table, and appends one key per sort column
  // (making the item-sequence tables that keys need).
  void PrepareKeys(ThreadStruct* ts, LocalFileTable* table, const std::vector<SortColumn>& sortColumns);
  // Closes and drops the keys' item-sequence tables and empties the key list. With
  // quiet, failures are passed over (another error is on its way).
  void ReleaseKeys(ThreadStruct* ts, bool quiet);

  // -1 when rowA comes first, 1 when rowB comes first, 0 when every key finds them equal.
  int Compare(const char* rowA, const char* rowB) { return CompareFrom(rowA, rowB, 0); }
  // The same, by the keys from firstKey on.
  int CompareFrom(const char* rowA, const char* rowB, size_t firstKey);

  // True when the key's cells order as one signed integer each (KeyInteger), so that
  // the integer can be computed once per row.
  static bool HasIntegerValue(const SortKey& key);
  // That integer of a row image of table (ascending order; NULL and unknown items
  // last).
  int64_t KeyInteger(SortKey& key, const char* row, bool cacheLookup, LocalFileTable* table);

  // Keys still prepared when the state is destroyed are released (through
  // sortThreadStruct) unless this is cleared.
  bool releaseOnDestruction = true;
  ThreadStruct* sortThreadStruct = nullptr;
  // The tables whose varchar strings the first and the second row refer to.
  LocalFileTable* sortFirstRowTable = nullptr;
  LocalFileTable* sortSecondRowTable = nullptr;
  std::vector<SortKey> sortKeys;

 private:
  void BuildItemSequenceTable(ThreadStruct* ts, SortKey& key, const sstring& fieldName);
  int CompareKey(SortKey& key, const char* rowA, const char* rowB);
  // Some key reads item texts, which are temporary strings of the sorting thread.
  bool readsItemTexts = false;
  // The first row's text, kept while the second row's is fetched.
  std::string firstText;
};

// The calling thread's own sort state, for callers that compare rows themselves.
TableSortState* GetThreadSortState();

// Compares two row images by the calling thread's sort state; -1, 0 or 1.
int LocalFileTableRowComparison(const void* rowA, const void* rowB);
