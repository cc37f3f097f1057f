#include "tables/join_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "platform/machine.h"
#include "core/operation_tracker.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/ssql_condition.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/table_column_lookup.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

// A scratch right table (a work table of this process, dropped before it ends) of at
// most this many rows joins through its values read into memory (16 bytes a row) rather
// than through an index written for it: the table is joined once and then dropped, and
// writing an index costs several times reading the column.
constexpr int64_t kRightValuesInMemoryRows = 1 << 20;

// The pairs of a join held in memory (16 bytes each) before they go to a rows table on
// disk: a join statement of an update or a report pairs far fewer rows, and writing a
// table for them (its folder, header and data file, deleted again at the end of the
// statement) costs more than the join itself.
constexpr int64_t kJoinPairsInMemory = 1 << 20;

// Numbers the rows tables of the process, so that two joins never share one.
std::atomic<int64_t> joinRowsTableCounter{0};

const char* OptionalText(ThreadStruct* ts, ConfigNode* node, const char* key) {
  ConfigNode* child = FindTableNode(ts, node, key);
  return child == nullptr ? nullptr : child->GetStringValue(ts);
}

// The text a cell joins by, false for NULL: a varchar cell's string, another cell's text.
bool JoinText(ThreadStruct* ts, Table* table, int64_t row, uint32_t column, std::string& text) {
  if (table->GetIntCell(ts, row, column, false) == kTableNullInt) return false;
  const char* value = table->GetColumnType(column) == TABLE_COLUMN_VARCHAR
                          ? table->GetStringCell(ts, row, column)
                          : table->GetCellValueAsString(ts, row, column, true);
  text.assign(value != nullptr ? value : "");
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

JoinTable::JoinTable(ThreadStruct* ts, Table* left, const sstring& leftAlias, Table* right, const sstring& rightAlias,
                     const sstring& leftField, const sstring& rightField, SSQLCondition* extra, int32_t type,
                     bool unmatchedOnly)
    : Table(ts, "join"),
      threadStruct(ts),
      joinType(type),
      leftTable(left),
      rightTable(right),
      baseTable(nullptr),
      extraCondition(extra) {
  numRows = -1;
  try {
    name = leftTable->name + "_join_" + rightTable->name;
    if (joinType == SSQL_RIGHT_JOIN) {
      SetErrorParameter(ts, 1, rightTable->name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_RIGHT_JOIN_UNSUPPORTED");
    }
    if (extraCondition != nullptr && extraCondition->type == SSQL_CONDITION_TRUE) extraCondition = nullptr;
    baseTable = leftTable->GetBaseTable(ts);
    BuildHeader(ts, leftAlias, rightAlias);

    int32_t right = FindColumnNumFromTableAliasAndFieldName(ts, rightTable, rightAlias, rightField, false);
    if (right < 0 || right >= rightTable->numColumns)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: rightTableJoinColumnNum=") + DecimalText(right));
    rightJoinColumn = static_cast<uint32_t>(right);
    int32_t leftColumn = FindColumnNumFromTableAliasAndFieldName(ts, leftTable, leftAlias, leftField, false);
    if (static_cast<uint32_t>(leftColumn) >= static_cast<uint32_t>(leftTable->numColumns))
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: leftTableJoinColumnNum=") + DecimalText(leftColumn));
    leftJoinColumn = static_cast<uint32_t>(leftColumn);
    leftColumnTable = leftJoinColumn < static_cast<uint32_t>(baseTable->numColumns) ? baseTable : leftTable;

    bool textJoin = leftTable->GetColumnType(leftJoinColumn) == TABLE_COLUMN_VARCHAR ||
                    rightTable->GetColumnType(rightJoinColumn) == TABLE_COLUMN_VARCHAR;
    bool leftRowsAreBase = leftTable == baseTable ||
                           (leftTable->IsJoinTable() && static_cast<JoinTable*>(leftTable)->RowsAreBaseRows());
    bool antiJoin = unmatchedOnly && !textJoin && joinType == SSQL_LEFT_JOIN && extraCondition == nullptr &&
                    leftRowsAreBase && rightTable->IsLocalFileTable() &&
                    rightTable->GetNumRows() <= kRightValuesInMemoryRows;
    if (antiJoin) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "Anti-join: reading the values of " << rightTable->GetColumnName(rightJoinColumn) << " of "
           << rightTable->name << " into memory; the join rows are the left rows\n";
      ReadRightValues(ts);
      mode = JOIN_ROWS_ON_DEMAND;
      numRows = leftTable->GetNumRows();
      numJoinedRows = numRows;  // not counted: taken as many
      return;
    }
    if (!textJoin) {
      // Texts join by their strings; only numbers reach the right table through its index.
      const char* rightName = rightTable->GetColumnName(rightJoinColumn);
      sstring rightColumnName(rightName);
      rightTableJoinValueIndex = rightTable->GetNonUniqueIndex(ts, rightColumnName.text, false, true);
      if (rightTableJoinValueIndex == nullptr) {
        if (!rightTable->IsLocalFileTable()) RAISE_TABLE_MESSAGE(ts, "Internal: right table is not local");
        auto* local = static_cast<LocalFileTable*>(rightTable);
        if (local->IsScratchTable() && local->GetNumRows() <= kRightValuesInMemoryRows) {
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "Reading the values of " << rightColumnName << " of scratch table " << rightTable->name
               << " into memory to use in the JOIN\n";
          ReadRightValues(ts);
        } else {
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "Adding index on " << rightColumnName << " of " << rightColumnName << " to use in the JOIN\n";
          local->AddNonUniqueIndex(ts, rightColumnName.text, rightColumnName.text);
          rightTableJoinValueIndex = rightTable->GetNonUniqueIndex(ts, rightColumnName.text, false, true);
          if (rightTableJoinValueIndex == nullptr)
            RAISE_TABLE_MESSAGE(ts, sstring("Internal: no index on ") + rightColumnName + " of " + rightTable->name +
                                        " after adding one");
        }
      }
      if (rightTableJoinValueIndex != nullptr)
        rightIndexGranularity = rightTable->GetNonUniqueIndexGranularity(ts, rightColumnName.text);
      // The base table's own index pairs the rows of a left join without a scan.
      if (joinType == SSQL_LEFT_JOIN && extraCondition == nullptr && leftColumnTable == baseTable &&
          leftRowsAreBase && baseTable->IsLocalFileTable()) {
        sstring leftColumnName(baseTable->GetColumnName(leftJoinColumn));
        leftJoinColumnTableJoinColumnIndex = baseTable->GetNonUniqueIndex(ts, leftColumnName.text, false, true);
        leftJoinColumnTableJoinColumnIndexGranularity =
            baseTable->GetNonUniqueIndexGranularity(ts, leftColumnName.text);
      }
    }
    ComputeJoinRows(ts);
  } catch (...) {
    ReleaseResources(ts);
    throw;
  }
}

JoinTable::~JoinTable() { ReleaseResources(threadStruct); }

void JoinTable::ReleaseResources(ThreadStruct* ts) {
  delete rightTableJoinValueIndex;
  rightTableJoinValueIndex = nullptr;
  delete leftJoinColumnTableJoinColumnIndex;
  leftJoinColumnTableJoinColumnIndex = nullptr;
  Table* tables[] = {joinRowsTable, leftTable, rightTable};
  joinRowsTable = nullptr;
  leftTable = rightTable = nullptr;
  for (Table* table : tables) {
    if (table == nullptr) continue;
    sstring tableName = table->name;
    if (!RunQuietly(ts, [&] { release_table(ts, table); }) && ts->outputStream != nullptr)
      *ts->outputStream << "Error while releasing table " << tableName << " of join " << name << "\n";
  }
  if (headerNode != nullptr) delete_ConfigNode(ts, headerNode);
  headerNode = nullptr;
}

void JoinTable::BuildHeader(ThreadStruct* ts, const sstring& leftAlias, const sstring& rightAlias) {
  headerNode = leftTable->headerNode->Clone(ts);
  headerNode->SetName(ts, "header");
  int64_t leftCount = headerNode->NumNodes(ts);
  int64_t rightCount = rightTable->headerNode->NumNodes(ts);
  for (int64_t i = 0; i < rightCount; i++) headerNode->AddSubnode(ts, rightTable->headerNode->SubnodeAt(i)->Clone(ts));

  std::vector<std::string> used;
  for (int64_t i = 0; i < leftCount + rightCount; i++) {
    bool isLeft = i < leftCount;
    ConfigNode* column = headerNode->SubnodeAt(i);
    if (FindTableNode(ts, column, "table_alias") == nullptr)
      SetTableTextNode(ts, column, "table_alias", (isLeft ? leftAlias : rightAlias).text);
    std::string nodeName = column->GetName();
    if (nodeName.find(':') == std::string::npos) {
      // A column of a table of its own: named after its table, so that the columns of
      // the two sides stay apart. A table_field_name it has (a result column's alias)
      // stays its name.
      const char* fieldName = OptionalText(ts, column, "table_field_name");
      if (fieldName == nullptr) fieldName = OptionalText(ts, column, "field_name");
      sstring field(fieldName != nullptr ? fieldName : nodeName.c_str());
      SetTableTextNode(ts, column, "table_field_name", field.text);
      const sstring& tableName = isLeft ? leftTable->name : rightTable->name;
      SetTableTextNode(ts, column, "table_name", tableName.text);
      nodeName = std::string(tableName.text) + ":" + field.text;
    }
    // A table joined with itself would name two columns alike.
    if (std::find(used.begin(), used.end(), nodeName) != used.end()) nodeName += "_" + std::to_string(i);
    used.push_back(nodeName);
    column->SetName(ts, nodeName.c_str());
  }
  ReadHeader(ts);
  // Item texts and set stores stay with the tables that hold the columns.
  for (int32_t i = 0; i < numColumns; i++) {
    Table* side = i < leftTable->numColumns ? leftTable : rightTable;
    const TableColumnInfo& source = side->columns[static_cast<size_t>(i < leftTable->numColumns ? i : i - leftTable->numColumns)];
    columns[static_cast<size_t>(i)].itemnums = source.itemnums;
    columns[static_cast<size_t>(i)].integerLists = source.integerLists;
  }
}

// ---------------------------------------------------------------------------------------
// Computing the join rows

bool JoinTable::RowsAreBaseRows() const { return mode == JOIN_ROWS_ON_DEMAND || mode == JOIN_ROWS_ROW_MAP; }

void JoinTable::ComputeJoinRows(ThreadStruct* ts) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
    *d << "Computing all join rows for joined table " << name << "\n";
    *d << "leftTable->Name(): " << leftTable->name << "\n";
    *d << "rightTable->Name(): " << rightTable->name << "\n";
    *d << "leftmostTable: " << baseTable->name << "\n";
  }
  OperationTracker tracker(ts, "Joining table rows", "row", "r/s", 0, leftTable->GetNumRows(), 10000, nullptr, false,
                           false, false);
  bool indexed = false;
  try {
    indexed = TryIndexedLeftJoin(ts);
  } catch (const PagesChangedUnderReader&) {
    // A filter pass began to change the left index's store after it was opened: the
    // scan pairs the rows instead.
    delete leftJoinColumnTableJoinColumnIndex;
    leftJoinColumnTableJoinColumnIndex = nullptr;
    joinRowMap.clear();
  }
  if (!indexed) FullScanJoin(ts);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
    if (mode == JOIN_ROWS_TABLE)
      *d << "Done joining all rows with full scan; " << numRows << " join rows"
         << (joinRowsTable != nullptr ? " in table " + std::string(joinRowsTable->name.text) : " in memory") << "\n";
    else
      *d << "Done joining all rows with full scan\n";
  }
}

bool JoinTable::TryIndexedLeftJoin(ThreadStruct* ts) {
  // Opened only for a left join whose join row r can be base row r (the left table is
  // the base table, or a join whose rows are the base table's).
  if (leftJoinColumnTableJoinColumnIndex == nullptr || !HasRightLookup()) return false;
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Counting joined rows in CURRENT join by iterating through all rows in right table, and using left index "
          "to select joined rows in the left table\n";

  // One pass over the right rows: the number of pairs, and whether any left value can
  // meet two right rows (then a left row may stand for several join rows, which only
  // the rows table can hold).
  int64_t rightRows = rightTable->GetNumRows();
  int64_t sum = 0;
  IntegerLists* leftIndex = leftJoinColumnTableJoinColumnIndex;
  for (int64_t i = 0; i < rightRows; i++) {
    int64_t v = rightTable->GetIntCell(ts, i, rightJoinColumn, false);
    if (v == kTableNullInt) continue;
    if (FirstRightRow(ts, v) != i) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "Right table " << rightTable->name << " holds value " << v << " more than once; joining with full scan\n";
      return false;
    }
    sum += leftIndex->GetListItemCount(ts, NonUniqueIndexListOf(v));
  }

  int64_t leftRows = leftTable->GetNumRows();
  bool fewRowsJoinedCurrent = sum < leftRows / 10;
  bool fewRowsJoinedPrevious = leftTable->GetNumIterationRows(ts) < leftRows / 10;
  if (fewRowsJoinedPrevious && !fewRowsJoinedCurrent) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Joining on demand, because fewRowsJoinedPrevious=1, and fewRowsJoinedCurrent=0\n";
    mode = JOIN_ROWS_ON_DEMAND;
    numRows = leftRows;
    return true;
  }
  if (leftJoinColumnTableJoinColumnIndexGranularity != 0) {
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Joining on demand, because leftJoinColumnTableJoinColumnIndexGranularity="
         << leftJoinColumnTableJoinColumnIndexGranularity << " is not 0\n";
    mode = JOIN_ROWS_ON_DEMAND;
    numRows = leftRows;
    return true;
  }
  // Many pairs: the rows table, filled by the scan in left-row order.
  if (!fewRowsJoinedPrevious && !fewRowsJoinedCurrent) return false;

  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Precomputing all join rows\nUsing joinRowMap\n";
  mode = JOIN_ROWS_ROW_MAP;
  joinRowMap.clear();
  ListIterator it;
  for (int64_t i = 0; i < rightRows; i++) {
    int64_t v = rightTable->GetIntCell(ts, i, rightJoinColumn, false);
    if (v == kTableNullInt) continue;
    int64_t list = NonUniqueIndexListOf(v);
    bool compare = list != v || v == 0;
    leftIndex->IntegratePendingItems(ts, list);
    for (int64_t t = leftIndex->StartListIteration(ts, list, &it); t != kListIterationEnd;
         t = leftIndex->GetNextListItem(ts, &it)) {
      int64_t j = t - 1;
      if (j >= leftRows) break;
      if (compare && baseTable->GetIntCell(ts, j, leftJoinColumn, false) != v) continue;
      joinRowMap.emplace_back(j, i);
    }
  }
  std::sort(joinRowMap.begin(), joinRowMap.end());
  numJoinedRows = static_cast<int64_t>(joinRowMap.size());
  numRows = leftRows;
  return true;
}

void JoinTable::StorePairInTable(ThreadStruct* ts, int64_t row, int64_t left, int64_t right) {
  joinRowsTable->SetIntCell(ts, row, 0, left);
  joinRowsTable->SetIntCell(ts, row, 1, right < 0 ? kTableNullInt : right);
}

void JoinTable::WritePair(ThreadStruct* ts, int64_t& outputRow, int64_t left, int64_t right) {
  if (joinRowsTable == nullptr && outputRow >= joinPairsInMemory) {
    // Too many pairs for memory: the table takes the ones held so far and every later one.
    joinRowsTableName = sstring("join_maptable_") + DecimalText(CurrentProcessId()) + "_" +
                        DecimalText(joinRowsTableCounter.fetch_add(1));
    joinRowsTable =
        create_two_int_column_table(ts, joinRowsTableName, "left_rownum_plus_one", "right_rownum_plus_one", true);
    joinRowsTable->temporary = true;
    for (size_t i = 0; i < joinPairs.size(); i++)
      StorePairInTable(ts, static_cast<int64_t>(i), joinPairs[i].first, joinPairs[i].second);
    std::vector<std::pair<int64_t, int64_t>>().swap(joinPairs);
  }
  if (joinRowsTable == nullptr) joinPairs.emplace_back(left, right);
  else StorePairInTable(ts, outputRow, left, right);
  outputRow++;
  if (right >= 0) numJoinedRows++;
}

bool JoinTable::LeftRowSatisfiesExtraCondition(ThreadStruct* ts, int64_t leftRow) {
  return extraCondition == nullptr || extraCondition->RowMatches(ts, leftTable, leftRow);
}

void JoinTable::FullScanJoin(ThreadStruct* ts) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Joining with full scan2\n";
  mode = JOIN_ROWS_TABLE;
  joinPairsInMemory = VolatileIntegerSwitch(ts, "join_pairs_in_memory", kJoinPairsInMemory);

  bool isLeftJoin = joinType == SSQL_LEFT_JOIN;
  int64_t leftRows = leftTable->GetNumRows();
  int64_t outputRow = 0;
  std::vector<int64_t> matches;
  if (!HasRightLookup()) {
    // The right rows by their texts, each text's rows ascending.
    std::unordered_map<std::string, std::vector<int64_t>> rightRowsByText;
    std::string text;
    int64_t rightRows = rightTable->GetNumRows();
    for (int64_t k = 0; k < rightRows; k++)
      if (JoinText(ts, rightTable, k, rightJoinColumn, text)) rightRowsByText[text].push_back(k);
    for (int64_t j = 0; j < leftRows; j++) {
      const std::vector<int64_t>* found = nullptr;
      if (LeftRowSatisfiesExtraCondition(ts, j) && JoinText(ts, leftTable, j, leftJoinColumn, text)) {
        auto entry = rightRowsByText.find(text);
        if (entry != rightRowsByText.end()) found = &entry->second;
      }
      if (found == nullptr) {
        if (isLeftJoin) WritePair(ts, outputRow, j, -1);
        continue;
      }
      if (found->size() > 1) oneToOne = false;
      for (int64_t k : *found) WritePair(ts, outputRow, j, k);
    }
  } else {
    for (int64_t j = 0; j < leftRows; j++) {
      matches.clear();
      if (LeftRowSatisfiesExtraCondition(ts, j)) {
        int64_t v = leftTable->GetIntCell(ts, j, leftJoinColumn, false);
        if (v != kTableNullInt) FindRightRows(ts, v, matches);
      }
      if (matches.empty()) {
        if (isLeftJoin) WritePair(ts, outputRow, j, -1);
        continue;
      }
      if (matches.size() > 1) oneToOne = false;
      for (int64_t h : matches) WritePair(ts, outputRow, j, h);
    }
  }
  numRows = outputRow;
}

void JoinTable::ReadRightValues(ThreadStruct* ts) {
  rightValuesInMemory = true;
  int64_t rightRows = rightTable->GetNumRows();
  rightValues.reserve(static_cast<size_t>(rightRows));
  int64_t low = kTableNullInt;
  int64_t high = INT64_MIN;
  auto take = [&](int64_t h, int64_t v) {
    if (v == kTableNullInt) return;
    rightValues.emplace_back(v, h);
    low = std::min(low, v);
    high = std::max(high, v);
  };
  if (rightTable->IsLocalFileTable()) {
    // A stored table's column is read a block of rows at a time.
    auto* stored = static_cast<LocalFileTable*>(rightTable);
    constexpr int64_t kBlockRows = 1024;
    int64_t cells[kBlockRows];
    const uint32_t column = rightJoinColumn;
    // The values fill the room reserved for them in order: its pages are made present a
    // stretch at a time ahead of the values, not a fault each (a report's anti-join
    // reads some 30,000 values, 120 pages).
    size_t present = 0;
    for (int64_t first = 0; first < rightRows; first += kBlockRows) {
      const int64_t count = std::min(kBlockRows, rightRows - first);
      if (rightValues.size() + static_cast<size_t>(count) > present) {
        present = std::min(rightValues.capacity(), rightValues.size() + 4 * static_cast<size_t>(kBlockRows));
        platform::PrefaultWritableRange(rightValues.data() + rightValues.size(),
                                        (present - rightValues.size()) * sizeof(RightValue));
      }
      stored->GetIntCellsOfRows(ts, first, count, &column, 1, cells);
      for (int64_t k = 0; k < count; k++) take(first + k, cells[k]);
    }
  } else {
    for (int64_t h = 0; h < rightRows; h++) take(h, rightTable->GetIntCell(ts, h, rightJoinColumn, false));
  }
  rightJoinCellIsValue = rightTable->GetColumnType(rightJoinColumn) != TABLE_COLUMN_SET;
  rightValueBits.clear();
  rightValuesSorted = true;
  if (rightValues.empty()) return;
  rightValuesLow = low;
  rightValuesHigh = high;
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  // Item numbers lie close together: a bit for each number between the least and the
  // largest answers whether a value is there at once. That is all an anti-join asks,
  // so the values are put in order only when a right row is looked for.
  if (span / 64 + 1 <= rightValues.size()) {
    rightValueBits.assign(static_cast<size_t>(span / 64 + 1), 0);
    for (const RightValue& entry : rightValues) {
      uint64_t bit = static_cast<uint64_t>(entry.first) - static_cast<uint64_t>(rightValuesLow);
      rightValueBits[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    rightValuesSorted = false;
    return;
  }
  SortRightValues();
}

void JoinTable::SortRightValues() {
  rightValuesSorted = true;
  const int64_t low = rightValuesLow;
  const uint64_t span = static_cast<uint64_t>(rightValuesHigh) - static_cast<uint64_t>(low);
  // By value, and the rows of one value ascending, as an index lists them. Values that
  // lie close together (item numbers: their range at most twice their number) are
  // counted into place; the rows were read in order, so each value's rows stay
  // ascending.
  if (span / 2 < rightValues.size()) {
    auto place = [low](int64_t v) { return static_cast<size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(low)); };
    std::vector<uint32_t> starts(static_cast<size_t>(span) + 2, 0);
    for (const RightValue& entry : rightValues) starts[place(entry.first) + 1]++;
    for (size_t k = 1; k < starts.size(); k++) starts[k] += starts[k - 1];
    std::vector<RightValue> sorted(rightValues.size());
    for (const RightValue& entry : rightValues) sorted[starts[place(entry.first)]++] = entry;
    rightValues.swap(sorted);
  } else {
    std::sort(rightValues.begin(), rightValues.end());
  }
}

bool JoinTable::SortedRightValuesHold(int64_t v) const {
  return std::binary_search(rightValues.begin(), rightValues.end(), RightValue{v, 0},
                            [](const RightValue& a, const RightValue& b) { return a.first < b.first; });
}

std::pair<JoinTable::RightValue*, JoinTable::RightValue*> JoinTable::RightValueRange(int64_t v) {
  if (!rightValuesSorted) SortRightValues();
  // By value alone: a value's entries stand together, its rows ascending.
  RightValue* begin = rightValues.data();
  return std::equal_range(begin, begin + rightValues.size(), RightValue{v, 0},
                          [](const RightValue& a, const RightValue& b) { return a.first < b.first; });
}

void JoinTable::FindRightRows(ThreadStruct* ts, int64_t v, std::vector<int64_t>& rows) {
  rows.clear();
  if (rightValuesInMemory) {
    auto [first, last] = RightValueRange(v);
    for (RightValue* entry = first; entry != last; entry++) rows.push_back(entry->second);
    return;
  }
  if (rightTableJoinValueIndex == nullptr) RAISE_TABLE_MESSAGE(ts, "Internal: rightTableJoinValueIndex is NULL");
  int64_t list = NonUniqueIndexListOf(v);
  // List 0 also holds NULL and values no list can number, and a coarse index names rows
  // in gaps: their cells are compared.
  bool compare = list != v || v == 0 || rightIndexGranularity != 0;
  int64_t rightRows = rightTable->GetNumRows();
  ListIterator it;
  try {
    rightTableJoinValueIndex->IntegratePendingItems(ts, list);
    for (int64_t t = rightTableJoinValueIndex->StartListIteration(ts, list, &it); t != kListIterationEnd;
         t = rightTableJoinValueIndex->GetNextListItem(ts, &it)) {
      int64_t h = t - 1;
      if (h >= rightRows) break;
      if (compare && rightTable->GetIntCell(ts, h, rightJoinColumn, false) != v) continue;
      rows.push_back(h);
    }
  } catch (const PagesChangedUnderReader&) {
    ReadRightValuesInsteadOfIndex(ts);
    FindRightRows(ts, v, rows);
  }
}

void JoinTable::ReadRightValuesInsteadOfIndex(ThreadStruct* ts) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "A filter pass changed the index store of " << rightTable->name
       << " under the join; reading its join values into memory\n";
  delete rightTableJoinValueIndex;
  rightTableJoinValueIndex = nullptr;
  rightValues.clear();
  ReadRightValues(ts);
}

int64_t JoinTable::FirstRightRow(ThreadStruct* ts, int64_t v) {
  if (rightValuesInMemory) {
    if (!RightValuesHold(v)) return -1;
    if (!rightValuesSorted) SortRightValues();
    // The first entry of the value: its lowest row.
    auto first = std::lower_bound(rightValues.begin(), rightValues.end(), RightValue{v, 0},
                                  [](const RightValue& a, const RightValue& b) { return a.first < b.first; });
    return first->second;
  }
  if (rightTableJoinValueIndex == nullptr) RAISE_TABLE_MESSAGE(ts, "Internal: rightTableJoinValueIndex is NULL");
  int64_t list = NonUniqueIndexListOf(v);
  bool compare = list != v || v == 0 || rightIndexGranularity != 0;
  int64_t rightRows = rightTable->GetNumRows();
  ListIterator it;
  try {
    for (int64_t t = rightTableJoinValueIndex->StartListIteration(ts, list, &it); t != kListIterationEnd;
         t = rightTableJoinValueIndex->GetNextListItem(ts, &it)) {
      int64_t h = t - 1;
      if (h >= rightRows) break;
      if (!compare || rightTable->GetIntCell(ts, h, rightJoinColumn, false) == v) return h;
    }
  } catch (const PagesChangedUnderReader&) {
    ReadRightValuesInsteadOfIndex(ts);
    return FirstRightRow(ts, v);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// Rows

void JoinTable::LoadPair(ThreadStruct* ts, int64_t row) {
  if (row == cachedRow) return;
  if (joinRowsTable == nullptr) {
    if (row < 0 || row >= static_cast<int64_t>(joinPairs.size()))
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: join row ") + DecimalText(row) + " is out of range in " + name);
    std::tie(cachedLeft, cachedRight) = joinPairs[static_cast<size_t>(row)];
  } else {
    int64_t left = joinRowsTable->GetIntCell(ts, row, 0, false);
    int64_t right = joinRowsTable->GetIntCell(ts, row, 1, false);
    cachedLeft = left;
    cachedRight = right == kTableNullInt ? -1 : right;
  }
  cachedRow = row;
}

int64_t JoinTable::GetLeftRowNum(ThreadStruct* ts, int64_t row) {
  if (mode != JOIN_ROWS_TABLE) return row;
  LoadPair(ts, row);
  return cachedLeft;
}

int64_t JoinTable::GetRightRowNum(ThreadStruct* ts, int64_t row) {
  switch (mode) {
    case JOIN_ROWS_ON_DEMAND: {
      int64_t v = leftTable->GetIntCell(ts, row, leftJoinColumn, false);
      return v == kTableNullInt ? -1 : FirstRightRow(ts, v);
    }
    case JOIN_ROWS_ROW_MAP: {
      auto entry = std::lower_bound(joinRowMap.begin(), joinRowMap.end(), std::make_pair(row, int64_t{-1}));
      return entry != joinRowMap.end() && entry->first == row ? entry->second : -1;
    }
    default:
      if (row < 0 || row >= numRows) return -1;
      LoadPair(ts, row);
      return cachedRight;
  }
}

int64_t JoinTable::GetNumRows() {
  if (numRows == -1) RAISE_TABLE_MESSAGE(threadStruct, sstring("Internal: numRows not computed in JoinTable ") + name);
  return numRows;
}

int64_t JoinTable::GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  if (!IsRightColumn(column)) return leftTable->GetIntCell(ts, GetLeftRowNum(ts, row), column, setSize);
  if (mode == JOIN_ROWS_ON_DEMAND && rightValuesInMemory && rightJoinCellIsValue &&
      RightColumn(column) == rightJoinColumn) {
    // The right join cell of a row that has a right row is the value it joined by (as
    // rightValues holds it): the right row need not be read, only known to be there
    // (an anti-join's "IS NULL" asks this of every row).
    int64_t v = leftTable->GetIntCell(ts, row, leftJoinColumn, false);
    return v != kTableNullInt && RightValuesHold(v) ? v : kTableNullInt;
  }
  int64_t right = GetRightRowNum(ts, row);
  return right < 0 ? kTableNullInt : rightTable->GetIntCell(ts, right, RightColumn(column), setSize);
}

void JoinTable::GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columnList, size_t count, int64_t* values) {
  bool allLeft = true;
  for (size_t k = 0; k < count && allLeft; k++) allLeft = !IsRightColumn(columnList[k]);
  if (!allLeft) {
    for (size_t k = 0; k < count; k++) values[k] = GetIntCell(ts, row, columnList[k], false);
    return;
  }
  // The left table's columns keep their numbers in the join.
  leftTable->GetIntCells(ts, GetLeftRowNum(ts, row), columnList, count, values);
}

double JoinTable::GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  if (!IsRightColumn(column)) return leftTable->GetFloatCell(ts, GetLeftRowNum(ts, row), column);
  int64_t right = GetRightRowNum(ts, row);
  return right < 0 ? kTableNullFloat : rightTable->GetFloatCell(ts, right, RightColumn(column));
}

const char* JoinTable::GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  if (!IsRightColumn(column)) return leftTable->GetStringCell(ts, GetLeftRowNum(ts, row), column);
  int64_t right = GetRightRowNum(ts, row);
  return right < 0 ? "NULL" : rightTable->GetStringCell(ts, right, RightColumn(column));
}

int64_t JoinTable::GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) {
  if (!IsRightColumn(column)) return leftTable->GetSetCellListNum(ts, GetLeftRowNum(ts, row), column);
  int64_t right = GetRightRowNum(ts, row);
  return right < 0 ? kTableNullInt : rightTable->GetSetCellListNum(ts, right, RightColumn(column));
}

const char* JoinTable::GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) {
  if (!IsRightColumn(column)) return leftTable->GetStringValueFromOffset(ts, column, offset);
  return rightTable->GetStringValueFromOffset(ts, RightColumn(column), offset);
}

IntegerLists* JoinTable::GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) {
  if (!IsRightColumn(column)) return leftTable->GetSetColumnIntegerLists(ts, column);
  return rightTable->GetSetColumnIntegerLists(ts, RightColumn(column));
}

int64_t JoinTable::GetFirstRowNum(ThreadStruct* ts, TableIterationState* state) {
  state->nextRowNum = 0;
  state->extra1 = 0;
  return GetNextRowNum(ts, state);
}

int64_t JoinTable::GetNextRowNum(ThreadStruct* ts, TableIterationState* state) {
  if (mode == JOIN_ROWS_ROW_MAP) {
    if (state->extra1 >= static_cast<int64_t>(joinRowMap.size())) return kTableNullInt;
    return joinRowMap[static_cast<size_t>(state->extra1++)].first;
  }
  while (state->nextRowNum < GetNumRows()) {
    int64_t row = state->nextRowNum++;
    if (GetRightRowNum(ts, row) >= 0) return row;
  }
  return kTableNullInt;
}

int64_t JoinTable::GetNumIterationRows(ThreadStruct* ts) {
  if (mode == JOIN_ROWS_ROW_MAP) return static_cast<int64_t>(joinRowMap.size());
  return numJoinedRows;
}

int64_t JoinTable::GetBaseRowNum(ThreadStruct* ts, int64_t row) {
  return leftTable->GetBaseRowNum(ts, GetLeftRowNum(ts, row));
}

SSQLRowSelector* JoinTable::GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) {
  return new SSQLConditionRowSelector(ts, this, condition);
}

void JoinTable::Verify(ThreadStruct* ts) {
  leftTable->Verify(ts);
  rightTable->Verify(ts);
}

// ---------------------------------------------------------------------------------------
// A join is read-only

void JoinTable::RaiseReadOnly(ThreadStruct* ts, const char* text) { RAISE_TABLE_MESSAGE(ts, text); }

void JoinTable::SetNumRows(int64_t count) {
  RaiseReadOnly(threadStruct, "Attempt to set the number of rows in read-only join table");
}

void JoinTable::Clear(ThreadStruct* ts) { RaiseReadOnly(ts, "Attempt to clear read-only join table"); }

void JoinTable::SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  RaiseReadOnly(ts, "Attempt to set integer cell in read-only join table");
}

void JoinTable::SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) {
  RaiseReadOnly(ts, "Attempt to set float cell in read-only join table");
}

int64_t JoinTable::SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) {
  RaiseReadOnly(ts, "Internal: Unsupported operation JoinTable::SetStringCell()");
}

void JoinTable::AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) {
  RaiseReadOnly(ts, "Attempt to add set item in read-only join table");
}

void JoinTable::MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                             uint32_t otherColumn) {
  RaiseReadOnly(ts, "Attempt to call set method JoinTable::MergeSetCell() on table which does not support sets");
}

void JoinTable::Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) {
  RaiseReadOnly(ts, "Attempt to sort read-only join table");
}
