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
