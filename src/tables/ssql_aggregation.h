// Row copy and aggregation: how SELECT moves a selected source row into a row of its
// result table. copy_row_with_aggregation folds one source row into one destination
// row, column by column, by each result column's operator; aggregate_row_into_group_map
// starts the destination row of a new group with the initial value each operator needs
// and records it under the group's key.
//
// Operators (SSQLAggregationOperator, plus the constant operator below), with the NULL
// rules of SQL: SUM, MAX, MIN and AVG pass over NULL source values and are NULL when a
// group holds no other value; COUNT counts every row folded in; SET collects the
// distinct values (read as a number, a set cell gives its size: COUNT(DISTINCT x)).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tables/ssql_query.h"

class ThreadStruct;
class Table;
class LocalFileTable;
class MultiIntegerHashMap;

// The select-list integer constant: every result row holds the same value.
constexpr int32_t SSQL_AGGREGATION_CONSTANT = 7;

// What AVG columns need beyond their cell: the destination cell holds the sum of the
// values folded in, and counts holds, per AVG column and destination row, how many
// there were. FinishAverages turns the sums into averages (NULL where there was none).
struct SSQLAverageState {
  // Per destination column: its AVG counts by destination row (empty for other columns).
  std::vector<std::vector<int64_t>> counts;
  // Makes room for the destination's columns; AVG columns get counts.
  void Prepare(const int32_t* columnOperators, int32_t columnCount);
  void FinishAverages(ThreadStruct* ts, LocalFileTable* destination);
};

// Folds the source row into the destination row, for every column of the destination.
// AVG needs averages (without it AVG is refused).
void copy_row_with_aggregation(ThreadStruct* ts, Table* source, LocalFileTable* destination, int64_t sourceRow,
                               int64_t destinationRow, const uint32_t* sourceColumnMap,
                               const int32_t* columnOperators, const int32_t* sourceColumnTypes,
                               const int64_t* columnConstants, SSQLAverageState* averages = nullptr);

// Appends a row with each column's initial value (its number is returned in
// destinationRow) and, when there are GROUP BY columns and a map, records it (row + 1)
// under groupKey. Constants are read from the select columns' texts.
void aggregate_row_into_group_map(ThreadStruct* ts, LocalFileTable* destination, int64_t& destinationRow,
                                  const int32_t* columnOperators, const uint32_t* sourceColumnMap,
                                  const std::vector<int32_t>& groupByColumnNumbers, MultiIntegerHashMap* groupByMap,
                                  const int64_t* groupKey, const std::vector<SSQLSelectColumn>& selectColumns);

// The groups of a GROUP BY folded in memory, for a statement whose result cells are all
// integers fed by integer columns (the group keys and other plain columns, SUM, MAX,
// MIN and COUNT over integers, constants) and whose group keys are integers: each
// group's cells are held as the result table would store them, found through a hash of
// the keys, and the rows are appended in the order their groups first appeared once
// the scan ends. The rows, their order and the errors are those of the fold above
// (aggregate_row_into_group_map, then copy_row_with_aggregation for each row), without
// a trip through the table and the map of groups for every source row.
//
// The groups' memory is bounded, counted by what their vectors hold (their capacity,
// and old and new storage at once while one grows): a new group that would pass the
// bound is not made, and the caller hands the groups over to the result table and the
// map of groups (HandOver), where that row and the rest fold.
class SSQLIntegerGroups {
 public:
  // Null when a column does not suit, when the source rows are not known (sourceRows
  // -1), or when not even a few groups fit the bound.
  static std::unique_ptr<SSQLIntegerGroups> ForStatement(ThreadStruct* ts, Table* source, LocalFileTable* destination,
                                                         int64_t sourceRows, const int32_t* columnOperators,
                                                         const uint32_t* sourceColumnMap,
                                                         const int32_t* sourceColumnTypes,
                                                         const int64_t* columnConstants,
                                                         const std::vector<int32_t>& groupByColumnNumbers,
                                                         const std::vector<SSQLSelectColumn>& selectColumns);
  // Folds the source row into the group of its keys (its GROUP BY columns' cells).
  // False, with nothing folded, when the row's group is new and would take the groups
  // past their memory bound.
  bool Fold(ThreadStruct* ts, Table* source, int64_t sourceRow);
  // Fold in two steps, for a scan that looks at a row's cells before it folds them:
  // AlsoRead adds a column to those a row is read for (before the first Read), unless it
  // is among them, and gives its place among the cells Read returns; FoldRead folds the
  // row Read read last, as
  // Fold does.
  size_t AlsoRead(uint32_t column);
  const int64_t* Read(ThreadStruct* ts, Table* source, int64_t sourceRow);
  bool FoldRead(ThreadStruct* ts);
  // Whether every column a row is read for numbers below count (a join's left table's
  // columns, which another table with those columns may be read for instead).
  bool ReadsOnlyColumnsBelow(uint32_t count) const {
    for (uint32_t c : readColumns)
      if (c >= count) return false;
    return true;
  }
  // The same for a run of rows of a stored table: ReadRows reads count rows from
  // firstRow on, each as the cells Read gives, ReadWidth() values a row one after
  // another (valid until the next ReadRows); FoldCells folds the row of those cells.
  const int64_t* ReadRows(ThreadStruct* ts, LocalFileTable* source, int64_t firstRow, int64_t count);
  size_t ReadWidth() const { return readColumns.size(); }
  bool FoldCells(ThreadStruct* ts, const int64_t* values);
  // Appends the groups' rows to the destination, in order; once (a second call does
  // nothing). A scan that fails part-way writes them too, so that the result table
  // holds what the fold through it would have left. With top, whose column is a
  // full-width integer column, only the groups among its first rows are written, in
  // their order.
  void WriteRows(ThreadStruct* ts, const ResultTopRows* top = nullptr);
  // Writes the rows and records each group's row (+ 1) in the map of groups under its
  // keys, as aggregate_row_into_group_map does, then lets the groups' memory go.
  void HandOver(ThreadStruct* ts, MultiIntegerHashMap* groupByMap);
  int64_t NumGroups() const { return groups; }
  // The most bytes the groups may hold, the default for 0 or less. For tests only.
  static void SetMemoryBoundForTesting(int64_t bytes);

 private:
  SSQLIntegerGroups(LocalFileTable* destination, size_t width, size_t keys);
  // The group of the keys, made (with each column's first value) when new; null when a
  // new group would pass the memory bound.
  int64_t* FindOrAddGroup(ThreadStruct* ts, const int64_t* groupKey);
  // The same for one key, the group key a report's table has: without a loop over keys.
  int64_t* FindOrAddGroupOfKey(int64_t key);
  // Makes the group of the keys, whose slot is at (empty); null when it would pass the
  // memory bound.
  int64_t* AddGroup(const int64_t* groupKey, uint64_t at);
  // The value as the column's cell gives it back once stored.
  int64_t Stored(ThreadStruct* ts, uint32_t column, int64_t value);
  // Bytes held with room for that many groups and slots, plus the old slots while they
  // grow (zero when they do not).
  int64_t Footprint(size_t capacity, size_t slotCount, size_t oldSlots) const;
  void Grow();

  LocalFileTable* destination;
  size_t width;
  size_t keys;
  int64_t memoryBound = 0;
  bool written = false;
  std::vector<int32_t> operators;
  std::vector<int32_t> types;
  std::vector<int64_t> constants;
  // The source cells a row is read for, in one call: the GROUP BY columns, then those
  // that feed a column; read[k] is where column k's cell lies among them (-1: none).
  std::vector<uint32_t> readColumns;
  std::vector<int32_t> read;
  std::vector<int64_t> readValues;
  std::vector<int64_t> readBlock;
  // Each column's first value in a new group.
  std::vector<int64_t> initial;
  // How each column folds, in one place (read once a row): its operator, where its
  // source cell lies among the cells read (-1: none), whether its source is a plain
  // integer column, its width when narrower than 8 bytes (0 for 8), and the constant.
  struct FoldPlan {
    int32_t op;
    int32_t read;
    bool integerSource;
    char narrow;
    int64_t constant;
  };
  std::vector<FoldPlan> plans;
  // The same plan when every column is a copy of a cell read, a full-width sum of an
  // integer column or a constant (its value as stored): simpleFold.
  struct SimpleFold {
    enum Kind : char { kCopy, kSum, kConstant };
    Kind kind;
    char narrow;
    int32_t read;
    int64_t constant;
  };
  bool simpleFold = false;
  std::vector<SimpleFold> simplePlans;
  // Columns narrower than 8 bytes, whose stored value may differ from the one written:
  // their width (1, 2 or 4), 0 for 8 bytes.
  std::vector<char> narrow;
  std::vector<char> scratchRow;
  int64_t groups = 0;
  // The groups cells and groupKeys have room for, reserved once.
  size_t groupCapacity = 0;
  // The groups' cells (width a group) and keys (keys a group), in order of arrival:
  // room for groupCapacity groups, left unwritten (a page of it costs memory only once
  // a group reaches it), each group written whole when it is made.
  std::unique_ptr<int64_t[]> cells;
  std::unique_ptr<int64_t[]> groupKeys;
  // The groups whose room has been made present (PrefaultWritableRange), a stretch of
  // about kPrefaultBytes at a time.
  size_t prefaultedGroups = 0;
  static constexpr size_t kPrefaultBytes = 64 * 1024;
  // Open addressing: group + 1, 0 for an empty slot; a power of two, at most half full.
  std::vector<uint32_t> slots;
};
