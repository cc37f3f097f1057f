// SSQL query results read row by row. A SELECT whose rows need no grouping, aggregation
// or sorting is answered by reading its FROM table directly (mode 0: every row, or the
// LIMIT range of rows; mode 1: the rows the WHERE selector admits, LIMIT counted among
// them); any other is executed into a result table whose rows are then read (mode 2).
#include <algorithm>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/profile_database_access.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/table.h"
#include "tables/table_stand_ins.h"

namespace {

constexpr uint32_t kNoSourceColumnSsqlQueryResults = 0xFFFFFFFFu;

}  // namespace

void SSQLQuery::StartResultIteration(ThreadStruct* ts) {
  // A select-list constant has no column to be read from: such a query is executed.
  bool everyColumnHasSource = joinedTable != nullptr && !isCountStar;
  for (size_t i = 0; everyColumnHasSource && i < sourceColumnMap.size(); i++)
    if (sourceColumnMap[i] == kNoSourceColumnSsqlQueryResults) everyColumnHasSource = false;
  bool direct = everyColumnHasSource && limitDuringIteration;
  if (direct) {
    iterationMode = IsTrueConditionForResults() ? 0 : 1;
    queryResultSourceTable = joinedTable;
    joinedTable = nullptr;
    resultColumnMap = sourceColumnMap.data();
    numResultColumns = static_cast<uint32_t>(resultColumnsNode->NumNodes(ts));
    if (iterationMode == 0) {
      if (hasLimit && queryResultSourceTable->GetNumRows() < 0) {
        // A table read in order only (a merge table) is skipped through row by row.
        skipTarget = limitStart;
        rowsSkipped = 0;
        skipDone = limitStart == 0;
      } else if (hasLimit) {
        currentRow = limitStart;
      }
    } else {
      iterationSelector = GetWhereRowSelector(ts, queryResultSourceTable);
      skipTarget = limitStart;
      rowsSkipped = 0;
      skipDone = !hasLimit || limitStart == 0;
    }
    return;
  }
  iterationMode = 2;
  resultColumnMap = nullptr;
  queryResultSourceTable = Execute(ts, true);
}

int64_t SSQLQuery::GetResultRowsBound() {
  if (queryResultSourceTable == nullptr) return 0;
  int64_t rows = queryResultSourceTable->GetNumRows();
  return rows < 0 ? -1 : rows;
}

bool SSQLQuery::IsTrueConditionForResults() const {
  return whereCondition == nullptr || whereCondition->type == SSQL_CONDITION_TRUE;
}

SSQLResultRow* SSQLQuery::GetNextResultRow(ThreadStruct* ts) {
  int64_t row = NextResultRowNumber(ts);
  if (row < 0) return nullptr;
  return new SSQLResultRow(queryResultSourceTable, resultColumnMap, row);
}

bool SSQLQuery::NextResultRow(ThreadStruct* ts, SSQLResultRow* row) {
  int64_t next = NextResultRowNumber(ts);
  if (next < 0) return false;
  *row = SSQLResultRow(queryResultSourceTable, resultColumnMap, next);
  return true;
}

int64_t SSQLQuery::NextResultIntegerRows(ThreadStruct* ts, const uint32_t* columnList, size_t count, int64_t* values,
                                         int64_t maxRows) {
  Table* table = queryResultSourceTable;
  if (table == nullptr) return 0;
  std::vector<uint32_t> cells(count);
  for (size_t k = 0; k < count; k++) {
    if (columnList[k] >= numResultColumns) return -1;
    const uint32_t column = resultColumnMap != nullptr ? resultColumnMap[columnList[k]] : columnList[k];
    const int32_t type = table->GetColumnType(column);
    if (type != TABLE_COLUMN_INT && type != TABLE_COLUMN_DATABASE_ITEMNUM) return -1;
    cells[k] = column;
  }
  // Every row in turn (no selector, no LIMIT range): the rows are read as one run.
  if (iterationMode != 1 && !hasLimit && skipDone && table->IsLocalFileTable() && table->GetNumRows() >= 0) {
    const int64_t rows = std::clamp<int64_t>(table->GetNumRows() - currentRow, 0, maxRows);
    static_cast<LocalFileTable*>(table)->GetIntCellsOfRows(ts, currentRow, rows, cells.data(), count, values);
    currentRow += rows;
    rowsReturned += rows;
    return rows;
  }
  int64_t rows = 0;
  while (rows < maxRows) {
    const int64_t row = NextResultRowNumber(ts);
    if (row < 0) break;
    // Without set cells, the cells read alike with and without set sizes.
    table->GetIntCells(ts, row, cells.data(), count, values + static_cast<size_t>(rows) * count);
    rows++;
  }
  return rows;
}

int64_t SSQLQuery::NextResultRowNumber(ThreadStruct* ts) {
  Table* table = queryResultSourceTable;
  if (table == nullptr) return -1;
  // A table that does not know its row count is read until its next row is not there.
  auto rowExists = [&](int64_t row) {
    int64_t rows = table->GetNumRows();
    if (rows >= 0) return row < rows;
    return table->PrepareRow(ts, row);
  };
  if (!rowExists(currentRow)) return -1;
  if (hasLimit && iterationMode == 0 && currentRow > limitEnd) return -1;
  if (hasLimit && iterationMode == 1 && rowsReturned > limitEnd - limitStart) return -1;
  for (;;) {
    if (iterationMode == 1) {
      while (!iterationSelector->RowMatches(ts, currentRow)) {
        currentRow++;
        if (!rowExists(currentRow)) return -1;
      }
    }
    if (skipDone) break;
    rowsSkipped++;
    currentRow++;
    if (rowsSkipped == skipTarget) skipDone = true;
    if (!rowExists(currentRow)) return -1;
  }
  int64_t row = currentRow;
  currentRow++;
  rowsReturned++;
  return row;
}

// ---------------------------------------------------------------------------------------
// A result row

int64_t SSQLResultRow::GetIntValue(ThreadStruct* ts, uint32_t i) { return table->GetIntCell(ts, row, Column(i), true); }

double SSQLResultRow::GetFloatValue(ThreadStruct* ts, uint32_t i) { return table->GetFloatCell(ts, row, Column(i)); }

int32_t SSQLResultRow::GetColumnType(ThreadStruct* ts, uint32_t i) { return table->GetColumnType(Column(i)); }

const char* SSQLResultRow::GetStringValue(ThreadStruct* ts, uint32_t i) {
  uint32_t j = Column(i);
  const TableColumnInfo& c = table->columns[j];
  if (c.type == TABLE_COLUMN_VARCHAR) return table->GetStringCell(ts, row, j);
  int64_t v = table->GetIntCell(ts, row, j, true);
  if (v == kTableNullInt) return "NULL";
  if (v <= 0) return "";
  const char* text = nullptr;
  if (c.itemnums != nullptr) {
    text = c.itemnums->GetItemFromNum(ts, v);
  } else if (c.type == TABLE_COLUMN_DATABASE_ITEMNUM && c.databaseFieldNum >= 0) {
    OpenProfileDatabase(ts, true);
    text = GetProfileDatabaseItem(ts, c.databaseFieldNum, v);
  } else {
    return table->GetCellValueAsString(ts, row, j, false);
  }
  return text != nullptr ? text : "";
}
