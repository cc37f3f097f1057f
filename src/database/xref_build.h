// The cross-reference build's record of one group while the database-filter pass adds
// rows to it: the key of the row being added, the hash map from keys to rows of the
// current segment table, the column lists worked out once before the first row, and the
// sort order a segment gets when it closes.
#pragma once

#include <cstdint>
#include <vector>

#include "tables/table_sort.h"

class ThreadStruct;
class MultiIntegerHashMap;
class LocalFileTable;

// One aggregated column: where its values come from in the filter table, its column in
// the segment table and how rows are combined into it.
struct XrefAggregatedColumn {
  int32_t sourceColumn = 0;
  int64_t segmentColumn = 0;
  int32_t aggregationOperator = 0;
};

class XrefGroupBuildInfo {
 public:
  XrefGroupBuildInfo() = default;
  // Destroys the hash map and releases the open segment table.
  ~XrefGroupBuildInfo();
  XrefGroupBuildInfo(const XrefGroupBuildInfo&) = delete;
  XrefGroupBuildInfo& operator=(const XrefGroupBuildInfo&) = delete;

  // The group is being built (and is not disabled); the other records stay empty.
  bool filled = false;
  std::vector<int64_t> groupByKey;
  MultiIntegerHashMap* hashMap = nullptr;
  LocalFileTable* currentTable = nullptr;
  int64_t numKeyColumns = 0;
  int64_t numAggregatedColumns = 0;
  std::vector<int32_t> sourceColumnByField;
  std::vector<int32_t> sourceColumnByGroupField;
  std::vector<int32_t> keySourceColumns;
  // In group order, closed by an entry whose operator is the end code.
  std::vector<XrefAggregatedColumn> aggregatedColumns;
  int64_t segmentNum = 0;
  int64_t maxMIHMBufferSizeInBytes = 0;
  std::vector<SortColumn> sortColumns;
  std::vector<int32_t> columnClasses;
  std::vector<int32_t> columnSourceMap;
  std::vector<int32_t> columnTypes;
  std::vector<int32_t> keyColumnPositions;
  // Per group field: its aggregation operator (int_sum promoted to int64_sum where the
  // source is 64 bits wide) and whether its key is a text of the filter table.
  std::vector<int32_t> fieldOperators;
  std::vector<bool> textKeyFields;
  // The group's number, for the names of its work tables and files.
  int64_t groupNum = -1;
  ThreadStruct* threadStruct = nullptr;
  // The current map's text keys are tied to the filter table.
  bool textKeysBound = false;
};
