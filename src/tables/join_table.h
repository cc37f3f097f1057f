// JoinTable: the read-only table of a JOIN. Its rows pair a row of the left table with
// a row of the right table whose join column holds the same value; in a left join a left
// row without such a right row stands once, with NULL in every right column. The SELECT
// executor builds one join per JOIN clause, each taking the previous one as its left
// table, so a chain of joins is a left-deep chain over one leftmost local table, the
// base table. The columns are the left table's followed by the right table's.
//
// Rows: every (left row, right row) pair whose values are equal, in left-row order and,
// within one left row, in increasing right row order; a left join adds each unmatched
// left row once. No cell is copied: the join records which rows make each join row, and
// forwards every read to the table that holds the column. Three ways of recording:
//
//   on demand   join row r is left row r; its right row is looked up in the right
//               table's index when a right column is read. No work up front.
//   row map     join row r is left row r; an in-memory map from left row to right row.
//   rows table  the (left row, right row) pairs, one per join row: held in memory up to
//               a bound (volatile.join_pairs_in_memory, 1 M pairs by default), a
//               temporary local table once there are more.
//
// The first two hold one join row per left row, so they serve left joins in which every
// left value has at most one right row; they are chosen for an indexed left join
// according to how many rows pair up. Every other join lists its pairs in a rows table.
//
// The right side is reached through a non-unique index of the right join column, made
// on the spot when the right table has none (it stays with that table); a scratch right
// table without one (a work table this process drops again) is read into a sorted
// in-memory list of its values instead, up to a size. Text columns join by their texts,
// byte for byte. NULL never equals anything.
//
// An extra condition E of "ON x = y AND E" is bound to the left table by the caller; a
// left row that does not satisfy it pairs with no right row.
//
// An anti-join (a left join whose statement keeps only the rows without a right row, as
// "left join s on s.k = x.k where s.k IS NULL" does) needs no more than whether a left
// row has a match: how many right rows it meets never shows, since all its join rows
// are dropped. Its rows are therefore the left rows, the right row looked up on demand
// (the first one), whatever the right table holds twice; the right values are read into
// memory rather than indexed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/sstring.h"
#include "tables/table.h"

class ThreadStruct;
class IntegerLists;
class LocalFileTable;
class SSQLCondition;

enum JoinRowMode : int32_t {
  JOIN_ROWS_ON_DEMAND = 0,
  JOIN_ROWS_ROW_MAP = 1,
  JOIN_ROWS_TABLE = 2,
};

class JoinTable : public Table {
 public:
  // Builds the join and computes its rows. The join owns both tables from the start:
  // when construction fails they are released before the error travels on. joinType is
  // an SSQLJoinType; a right join is refused.
  // unmatchedOnly: the statement keeps only join rows without a right row (an
  // anti-join); it matters only to a left join without an extra condition.
  JoinTable(ThreadStruct* ts, Table* leftTable, const sstring& leftAlias, Table* rightTable, const sstring& rightAlias,
            const sstring& leftField, const sstring& rightField, SSQLCondition* extraCondition, int32_t joinType,
            bool unmatchedOnly = false);
  // Releases both tables (so the last join of a chain releases the whole chain), the rows
  // table and the indexes.
  ~JoinTable() override;

  // ---- Table operations ----
  bool IsLocalFileTable() override { return false; }
  bool IsJoinTable() override { return true; }
  void SetNumRows(int64_t count) override;
  int64_t GetNumRows() override;
  void Clear(ThreadStruct* ts) override;
  void SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) override;
  int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) override;
  // Cells all of the left table's are read from its row in one call.
  void GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columnList, size_t count, int64_t* values) override;
  void SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) override;
  double GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  // A right column of a row without a right row reads as "NULL", as a NULL cell of a
  // local table does (its GetIntCell gives NULL).
  const char* GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  int64_t SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) override;
  const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) override;
  void AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) override;
  void MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                    uint32_t otherColumn) override;
  IntegerLists* GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) override;
  int64_t GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) override;
  void Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) override;
  void EmptyHook(ThreadStruct* ts) override {}
  IntegerLists* GetNonUniqueIndex(ThreadStruct* ts, const char* columnName, bool requireZeroGranularity,
                                  bool readOnly) override {
    return nullptr;
  }
  int64_t GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) override { return 0; }
  SSQLRowSelector* GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) override;
  void Verify(ThreadStruct* ts) override;
  bool PrepareRow(ThreadStruct* ts, int64_t row) override { return true; }
  // Only join rows that have a right row, in increasing order.
  int64_t GetFirstRowNum(ThreadStruct* ts, TableIterationState* state) override;
  int64_t GetNextRowNum(ThreadStruct* ts, TableIterationState* state) override;
  int64_t GetNumIterationRows(ThreadStruct* ts) override;
  Table* GetBaseTable(ThreadStruct* ts) override { return baseTable; }
  int64_t GetBaseRowNum(ThreadStruct* ts, int64_t row) override;

  // The left row of join row r, and its right row (-1 for none).
  int64_t GetLeftRowNum(ThreadStruct* ts, int64_t row);
  int64_t GetRightRowNum(ThreadStruct* ts, int64_t row);
  // Join row r is row r of the base table, for every r (so a later join may address the
  // base table's rows and this join's rows alike).
  bool RowsAreBaseRows() const;
  // Join row r is row r of the base (left) table, a local table, and whether a left
  // value has a right row is known in memory: a scan may read the left table's rows
  // itself and ask RightTableHolds of their join values (an anti-join's rows).
  bool LeftRowsReadDirectly() const {
    return mode == JOIN_ROWS_ON_DEMAND && rightValuesInMemory && rightJoinCellIsValue && leftTable == baseTable &&
           leftTable->IsLocalFileTable();
  }
  // Whether a left row whose join column holds v has a right row (NULL never has).
  bool RightTableHolds(int64_t v) const { return v != kTableNullInt && RightValuesHold(v); }

  // ---- Members ----
  ThreadStruct* threadStruct;
  int32_t joinType;
  JoinRowMode mode = JOIN_ROWS_TABLE;
  // No left value matched more than one right row.
  bool oneToOne = true;
  Table* leftTable;   // owned
  Table* rightTable;  // owned
  Table* baseTable;
  Table* leftColumnTable = nullptr;
  uint32_t leftJoinColumn = 0;
  uint32_t rightJoinColumn = 0;
  // The right table's index of its join column; owned. Its granularity (0 when exact).
  IntegerLists* rightTableJoinValueIndex = nullptr;
  int64_t rightIndexGranularity = 0;
  // A scratch right table without an index: its (value, row) pairs, ascending.
  bool rightValuesInMemory = false;
  std::vector<std::pair<int64_t, int64_t>> rightValues;
  // The values of rightValues as bits from rightValuesLow on, when they lie close
  // enough together (at most a word for each value); empty otherwise.
  std::vector<uint64_t> rightValueBits;
  int64_t rightValuesLow = 0;
  int64_t rightValuesHigh = 0;
  // rightValues is in order (by value, then row). With rightValueBits it is put in order
  // only when a right row is first looked for.
  bool rightValuesSorted = true;
  // The right join column reads as the value it joined by (an integer column, not a
  // set's list number): a row with a right row holds there its left value.
  bool rightJoinCellIsValue = false;
  // The base table's index of the left join column (when the column is the base
  // table's), used to pair the rows of an indexed left join; owned.
  IntegerLists* leftJoinColumnTableJoinColumnIndex = nullptr;
  int64_t leftJoinColumnTableJoinColumnIndexGranularity = 0;
  SSQLCondition* extraCondition;  // not owned
  sstring joinRowsTableName;
  // Rows table mode: the pairs while they fit in memory (right -1 for none), else the
  // table that holds them all.
  std::vector<std::pair<int64_t, int64_t>> joinPairs;
  int64_t joinPairsInMemory = 0;
  LocalFileTable* joinRowsTable = nullptr;  // owned
  // Row map mode: (left row, right row), ascending by left row.
  std::vector<std::pair<int64_t, int64_t>> joinRowMap;
  // Pairs with a right row.
  int64_t numJoinedRows = 0;

 private:
  void BuildHeader(ThreadStruct* ts, const sstring& leftAlias, const sstring& rightAlias);
  void ComputeJoinRows(ThreadStruct* ts);
  // The indexed left join: on demand or a row map when each left row meets at most one
  // right row; false when it does not apply.
  bool TryIndexedLeftJoin(ThreadStruct* ts);
  void FullScanJoin(ThreadStruct* ts);
  // Appends (left, right) to the rows; right -1 for none.
  void WritePair(ThreadStruct* ts, int64_t& outputRow, int64_t left, int64_t right);
  // Writes (left, right) as row of the rows table; right -1 for none.
  void StorePairInTable(ThreadStruct* ts, int64_t row, int64_t left, int64_t right);
  // True when the right rows are reached by value: through the index or the in-memory
  // list (a text join has neither).
  bool HasRightLookup() const { return rightTableJoinValueIndex != nullptr || rightValuesInMemory; }
  // Reads the right table's non-NULL join values, with their rows, into rightValues.
  void ReadRightValues(ThreadStruct* ts);
  // Lets go of the right table's index, whose store a filter pass began to change after
  // it was opened (a page load found it out), and reads the values instead.
  void ReadRightValuesInsteadOfIndex(ThreadStruct* ts);
  // Puts rightValues in order, by value and then row.
  void SortRightValues();
  using RightValue = std::pair<int64_t, int64_t>;
  // The entries of rightValues holding v.
  std::pair<RightValue*, RightValue*> RightValueRange(int64_t v);
  // Right rows holding value v, ascending, into rows (cleared first).
  void FindRightRows(ThreadStruct* ts, int64_t v, std::vector<int64_t>& rows);
  // The first right row holding v, or -1.
  int64_t FirstRightRow(ThreadStruct* ts, int64_t v);
  // Whether rightValues holds v: asked for every row of an anti-join, so the bits of
  // item numbers are looked at here, without a call.
  bool RightValuesHold(int64_t v) const {
    if (!rightValueBits.empty()) {
      const uint64_t bit = static_cast<uint64_t>(v) - static_cast<uint64_t>(rightValuesLow);
      return bit / 64 < rightValueBits.size() && (rightValueBits[bit / 64] >> (bit % 64) & 1) != 0;
    }
    return SortedRightValuesHold(v);
  }
  // The same, for values in order (no bits).
  bool SortedRightValuesHold(int64_t v) const;
  bool LeftRowSatisfiesExtraCondition(ThreadStruct* ts, int64_t leftRow);
  void ReleaseResources(ThreadStruct* ts);
  bool IsRightColumn(uint32_t column) const { return column >= static_cast<uint32_t>(leftTable->numColumns); }
  uint32_t RightColumn(uint32_t column) const { return column - static_cast<uint32_t>(leftTable->numColumns); }
  [[noreturn]] void RaiseReadOnly(ThreadStruct* ts, const char* text);

  // Rows table mode: the last row read from the rows table, cached.
  int64_t cachedRow = -1;
  int64_t cachedLeft = -1;
  int64_t cachedRight = -1;
  void LoadPair(ThreadStruct* ts, int64_t row);
};
