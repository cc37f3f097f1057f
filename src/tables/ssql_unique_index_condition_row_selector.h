// The row selector that answers a range leaf (column >= constant or column <= constant)
// of a uniquely indexed column of a local table. When it is built it writes, once, a
// one-column int8 table, row_in_set, whose row r is 1 when row r of the base table is
// selected; afterwards each row costs one cell read.
//
// The row_in_set table lives in the task's temporary folder. Its name comes from a
// digest of the base table's folder, the column, the operator and the constant (never
// from the texts themselves, which are outside input), and it is reused by later
// selectors of the process for the same leaf as long as the base table and its index
// are as they were when it was built: it records their state, and a changed table gets
// a new row_in_set table.
//
// Rows the index cannot show (NULL, negative values, values shared by several rows)
// are decided from their own cells, so the selector selects exactly the rows a scan
// would.
#pragma once

#include <cstdint>

#include "core/sstring.h"
#include "tables/ssql_row_selector.h"

class LocalFileTable;
class LocalFileTableUniqueIndex;

class SSQLUniqueIndexConditionRowSelector : public SSQLRowSelector {
 public:
  // Takes over the index (deleted with the selector). The condition is compiled over
  // table.
  SSQLUniqueIndexConditionRowSelector(ThreadStruct* ts, LocalFileTable* table, LocalFileTableUniqueIndex* index,
                                      SSQLCondition* condition);
  // Releases the row_in_set table (its folder stays for later selectors).
  ~SSQLUniqueIndexConditionRowSelector() override;

  bool RowMatches(ThreadStruct* ts, int64_t row) override;
  int64_t EstimateNumRows(ThreadStruct* ts) override;

  ThreadStruct* threadStruct;
  LocalFileTable* baseTable;
  LocalFileTableUniqueIndex* uniqueIndex;  // owned
  SSQLCondition* conditionLeaf;
  LocalFileTable* rowInSetTable = nullptr;  // owned
  sstring rowInSetName;

 private:
  // The state of the base table and its index that the row_in_set table reflects.
  sstring SourceState(ThreadStruct* ts);
  // Writes a complete row_in_set table into folder.
  void Build(ThreadStruct* ts, const sstring& folder, const sstring& state);
};
