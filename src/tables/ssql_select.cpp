// SELECT execution: SELECT, CREATE TABLE ... SELECT, INSERT INTO ... SELECT and the
// plain CREATE TABLE with a column list. The statement's FROM table is scanned once; each
// selected row goes straight into its result row (appended, or folded into its group's
// row; groups of integer cells are folded in memory and appended once the scan ends),
// the result is sorted for ORDER BY (in memory, or through sorted segments when it may
// not fit) and cut to the LIMIT range; with a LIMIT that ends early, only the rows up to
// its end are put in order, gathered from the unsorted result through a bounded heap.
//
// LIMIT is applied exactly once on every path: while scanning when rows are copied as
// they are selected (the selected rows are counted), else by cutting the finished,
// sorted or aggregated result. INSERT INTO ... SELECT with grouping, aggregation or
// ORDER BY builds its rows in a work table first and appends them to the target, so the
// target's own rows never take part in the aggregation or the cut.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/operation_tracker.h"
#include "core/pending_services.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "tables/join_table.h"
#include "tables/local_file_table.h"
#include "tables/ssql_aggregation.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/ssql_text.h"
#include "tables/table.h"
#include "tables/table_column_lookup.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/multi_integer_hash_map.h"
#include "tables/named_work_tables.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"
#include "tables/work_table_names.h"

namespace {

constexpr uint32_t kNoSourceColumnSsqlSelect = 0xFFFFFFFFu;
const int64_t kMaximumSegmentBytes = 1073741824;  // 1 GiB
// An ORDER BY whose LIMIT ends before this row is not sorted in segments: the rows it
// keeps are gathered through a bounded heap.
constexpr int64_t kMostRowsGatheredUnsorted = int64_t{1} << 20;

// Numbers the group maps of the process, so that two statements never share a file.
std::atomic<int64_t> groupByMapCounter{0};
// The most memory a GROUP BY's map of groups takes before it moves to its file (half a
// million groups of one key: the map doubles when half full).
constexpr int64_t kGroupByMapMemoryBytes = int64_t(32) << 20;
// The most groups a GROUP BY's map makes room for before its first row (2 MiB of slots
// for one key).
constexpr int64_t kGroupByMapReservedGroups = 32768;

bool StartsWithDigit(const sstring& text) { return text.text[0] >= '0' && text.text[0] <= '9'; }

int64_t LeadingDigitsValue(const sstring& text) {
  int64_t v = 0;
  for (const char* p = text.text; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

bool IsTrueCondition(const SSQLCondition* condition) {
  return condition == nullptr || condition->type == SSQL_CONDITION_TRUE;
}

// The one test of a compiled condition that is "x IS NULL" of an integer column, alone
// or joined by AND to TRUE operands; null for any other condition.
const SSQLCondition* SoleIntegerIsNullTest(const SSQLCondition* condition) {
  while (condition != nullptr && condition->type == SSQL_CONDITION_AND) {
    bool leftTrue = IsTrueCondition(condition->left);
    bool rightTrue = IsTrueCondition(condition->right);
    if (leftTrue == rightTrue) return nullptr;
    condition = leftTrue ? condition->right : condition->left;
  }
  if (condition == nullptr || condition->type != SSQL_CONDITION_IS_NULL || condition->left == nullptr ||
      condition->left->type != SSQL_CONDITION_IDENTIFIER || condition->left->isFloat)
    return nullptr;
  return condition;
}

// The one test of a compiled condition that is "x = <integer constant>" of an integer or
// item-number column of table, alone or joined by AND to TRUE operands; null for any
// other condition. A row whose cell differs from the constant never matches it.
const SSQLCondition* SoleIntegerEquality(const SSQLCondition* condition, Table* table) {
  while (condition != nullptr && condition->type == SSQL_CONDITION_AND) {
    bool leftTrue = IsTrueCondition(condition->left);
    bool rightTrue = IsTrueCondition(condition->right);
    if (leftTrue == rightTrue) return nullptr;
    condition = leftTrue ? condition->right : condition->left;
  }
  if (condition == nullptr || condition->type != SSQL_CONDITION_EQUAL) return nullptr;
  const SSQLCondition* column = condition->left;
  const SSQLCondition* constant = condition->right;
  if (column == nullptr || constant == nullptr || column->type != SSQL_CONDITION_IDENTIFIER || column->isFloat ||
      constant->type != SSQL_CONDITION_CONSTANT || constant->isFloat || constant->hasFraction)
    return nullptr;
  if (column->columnNumber < 0 || column->columnNumber >= table->numColumns) return nullptr;
  const int32_t type = table->GetColumnType(static_cast<uint32_t>(column->columnNumber));
  if (type != TABLE_COLUMN_INT && type != TABLE_COLUMN_DATABASE_ITEMNUM) return nullptr;
  return condition;
}

// The value of a switch under volatile read as an integer; -1 when it is missing.
int64_t VolatileInteger(ThreadStruct* ts, const char* name) {
  if (ts->gs == nullptr || ts->gs->root == nullptr) return -1;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, (sstring("volatile.") + name).text, false, false, false, true);
  return node == nullptr ? -1 : node->GetInt64Value(ts);
}

// Raises ERROR_SSQL_NO_SUCH_TABLE unless the table exists (has its header, or is held in
// memory by the run).
void RequireTableSsqlSelect(ThreadStruct* ts, const sstring& name) {
  if (IsNamedWorkTableHeld(ts, name)) return;
  if (FileExists(ts, JoinPath(get_table_directory(ts, name), "header.cfg"))) return;
  SetErrorParameter(ts, 1, name);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
}

// An ORDER BY entry that is a plain number k names result column k (counting from 1),
// as in SQL; -1 otherwise.
int32_t PositionalOrderColumn(const sstring& text, int32_t columnCount) {
  if (text.IsEmpty() || text.length > 9) return -1;
  for (const char* p = text.text; *p; p++)
    if (*p < '0' || *p > '9') return -1;
  int64_t k = LeadingDigitsValue(text);
  return k >= 1 && k <= columnCount ? static_cast<int32_t>(k - 1) : -1;
}

// Deletes the nodes of names under node.
void DeleteTableNodes(ThreadStruct* ts, ConfigNode* node, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (ConfigNode* child = FindTableNode(ts, node, name)) node->DeleteNode(ts, child);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Preparing

void SSQLQuery::MakeGroupByMap(ThreadStruct* ts) {
  sstring path = TaskTemporaryFilePath(ts, "groupbymap_" + DecimalText(groupByMapCounter.fetch_add(1)), false);
  groupByMap = new MultiIntegerHashMap(ts, "groupbymap", path, static_cast<int64_t>(groupByColumnNumbers.size()));
  groupByMap->makeFolder = MakeTaskTemporaryFolder;
  // A query's groups are looked up once a row: in memory while they are few, through
  // the file only when they are many.
  groupByMap->KeepInMemory(ts, kGroupByMapMemoryBytes);
  // A table has at most as many groups as rows: room for them up front spares the
  // doublings of a map that grows from one slot (a cross-reference table often has a
  // group per row). A large table may hold few groups: it gets a bounded start.
  int64_t rows = joinedTable->GetNumRows();
  if (rows > 0) groupByMap->Reserve(ts, std::min(rows, kGroupByMapReservedGroups));
  for (size_t k = 0; k < groupByColumnNumbers.size(); k++) {
    uint32_t column = static_cast<uint32_t>(groupByColumnNumbers[k]);
    if (joinedTable->GetColumnType(column) == TABLE_COLUMN_VARCHAR)
      groupByMap->SetTextKey(static_cast<int64_t>(k), joinedTable, column);
  }
}

void SSQLQuery::PrepareSelect(ThreadStruct* ts) {
  if (isPrepared) return;
  isPrepared = true;

  if (queryType == SSQL_CREATE_TABLE || queryType == SSQL_CREATE_TABLE_SELECT) {
    // The new table replaces any table of its name; one the statement reads from would
    // be gone before it is read.
    if (queryType == SSQL_CREATE_TABLE_SELECT) {
      sstring created = LowerCaseTableName(createTableName);
      bool readsIt = LowerCaseTableName(fromTableName) == created;
      for (const SSQLJoin* join : joins) readsIt = readsIt || LowerCaseTableName(join->tableName) == created;
      if (readsIt) {
        SetErrorParameter(ts, 1, createTableName);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_CREATE_READS_ITSELF");
      }
    }
    Table::DropTable(ts, createTableName, false);
  }

  joinedTable = GetJoinedTable(ts);
  if (joinedTable != nullptr) ExpandAllColumnEntries(ts);
  resultColumnsNode = BuildResultColumnsNode(ts, joinedTable);

  // GROUP BY columns. An entry written "a,b" reaches here as "a b": each word is a
  // column of its own.
  if (joinedTable != nullptr) {
    for (const sstring& entry : groupByFields) {
      const char* p = entry.text;
      while (*p != 0) {
        while (*p == ' ') p++;
        const char* end = p;
        while (*end != 0 && *end != ' ') end++;
        if (end == p) break;
        SSQLSelectColumn field;
        ParseFieldDescription(sstring(p, end - p), field);
        groupByColumnNumbers.push_back(
            FindColumnNumFromTableAliasAndFieldName(ts, joinedTable, field.tableName, field.fieldName, true));
        p = end;
      }
    }
  }
  isSelectResult = false;
  if (queryType == SSQL_SELECT) {
    createTableName = NextSelectResultName();
    isSelectResult = true;
  } else if (queryType == SSQL_INSERT_SELECT) {
    createTableName = insertTableName;
  }

  // Compiling folds the parts that read no row: a leading "1 = 1 and" of a query builder
  // costs nothing.
  if (whereCondition != nullptr && joinedTable != nullptr) CompileCondition(ts, whereCondition, joinedTable);

  limitDuringIteration = groupByColumnNumbers.empty() && !hasAggregation && orderByColumns.empty();
  limitDuringScan = limitDuringIteration && IsTrueCondition(whereCondition);
  skipTarget = 0;
  rowsSkipped = 0;
  skipDone = true;
  rowsReturned = 0;
  currentRow = 0;

  if (isCountStar || joinedTable == nullptr) return;
  int64_t w = resultColumnsNode->NumNodes(ts);
  columnOperators.assign(static_cast<size_t>(w), SSQL_AGGREGATION_NONE);
  columnConstants.assign(static_cast<size_t>(w), 0);
  sourceColumnTypes.assign(static_cast<size_t>(w), 0);
  sourceColumnMap.resize(std::max<size_t>(sourceColumnMap.size(), static_cast<size_t>(w)), kNoSourceColumnSsqlSelect);
  for (size_t i = 0; i < static_cast<size_t>(w); i++) {
    bool selected = i < selectColumns.size();
    if (selected && StartsWithDigit(selectColumns[i].fieldName)) {
      columnOperators[i] = SSQL_AGGREGATION_CONSTANT;
      if (!SSQLLeadingInteger(selectColumns[i].fieldName.text, columnConstants[i])) {
        SetErrorParameter(ts, 1, selectColumns[i].fieldName);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_NUMBER_OUT_OF_RANGE");
      }
    } else if (!hasAggregation) {
      columnOperators[i] = SSQL_AGGREGATION_NONE;
    } else if (isSelectStar) {
      columnOperators[i] = SSQL_AGGREGATION_SUM;
    } else {
      columnOperators[i] = selected ? selectColumns[i].aggregation : SSQL_AGGREGATION_NONE;
    }
    if (sourceColumnMap[i] != kNoSourceColumnSsqlSelect) sourceColumnTypes[i] = joinedTable->GetColumnType(sourceColumnMap[i]);
  }
}

void SSQLQuery::ExpandAllColumnEntries(ThreadStruct* ts) {
  std::vector<SSQLSelectColumn> expanded;
  bool any = false;
  for (SSQLSelectColumn& column : selectColumns) {
    if (!(column.fieldName == "*")) {
      expanded.push_back(column);
      continue;
    }
    any = true;
    sstring qualifier = column.tableName.IsEmpty() ? fromTableName : column.tableName;
    std::vector<int32_t> found = ColumnsOfQualifier(joinedTable, qualifier);
    for (int32_t j : found) {
      SSQLSelectColumn one;
      one.tableName = qualifier;
      one.fieldName = joinedTable->columns[static_cast<size_t>(j)].tableFieldName;
      expanded.push_back(one);
    }
    if (found.empty())
      RAISE_MESSAGE_TEXT(ts, "Can't find tableAlias=" + EscapeForMessage(column.tableName) + ", fieldName=* in table " +
                                 EscapeForMessage(joinedTable->name));
  }
  if (any) selectColumns = expanded;
}

Table* SSQLQuery::GetJoinedTable(ThreadStruct* ts) {
  // A multi-profile database answers from the other profiles' servers; nothing local is
  // opened for it.
  if (IsMultiProfileDatabase(ts)) return OpenMultiProfileMergeTable(ts);
  if (fromTableName.IsEmpty()) return nullptr;
  RequireTableSsqlSelect(ts, fromTableName);
  for (const SSQLJoin* join : joins) RequireTableSsqlSelect(ts, join->tableName);
  if (joins.empty()) return OpenTableWithAlias(ts, fromTableName, fromTableAlias, false);

  Table* left = OpenTableWithAlias(ts, fromTableName, fromTableAlias, false);
  try {
    left->Verify(ts);
    for (size_t joinIndex = 0; joinIndex < joins.size(); joinIndex++) {
      SSQLJoin* join = joins[joinIndex];
      left->Verify(ts);
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Getting joined table " << join->tableName << "\n";
      // Joined tables stay writable: the join may give one an index of its join column.
      Table* right = OpenTableWithAlias(ts, join->tableName, join->tableAlias, true);
      SSQLSelectColumn leftSpec;
      SSQLSelectColumn rightSpec;
      try {
        right->Verify(ts);
        // The ON equality may name its two columns in either order.
        SSQLSelectColumn first;
        SSQLSelectColumn second;
        ParseFieldDescription(join->leftField, first);
        ParseFieldDescription(join->rightField, second);
        if (FindColumnNumFromTableAliasAndFieldName(ts, left, second.tableName, second.fieldName, false) >= 0 &&
            FindColumnNumFromTableAliasAndFieldName(ts, right, first.tableName, first.fieldName, false) >= 0) {
          leftSpec = second;
          rightSpec = first;
        } else if (FindColumnNumFromTableAliasAndFieldName(ts, left, first.tableName, first.fieldName, false) >= 0 &&
                   FindColumnNumFromTableAliasAndFieldName(ts, right, second.tableName, second.fieldName, false) >= 0) {
          leftSpec = first;
          rightSpec = second;
        } else {
          RAISE_MESSAGE_TEXT(ts,
                             "SSQL 2: Attempt to join " + EscapeForMessage(fromTableName) + " to " +
                                 EscapeForMessage(join->tableName) + " on '" + EscapeForMessage(first.tableName) + "." +
                                 EscapeForMessage(first.fieldName) + " = " + EscapeForMessage(second.tableName) + "." +
                                 EscapeForMessage(second.fieldName) +
                                 "', but there must be one column from each of the two tables in the ON condition, and "
                                 "there doesn't seem to be");
        }
        if (join->extraCondition != nullptr) CompileCondition(ts, join->extraCondition, left);
      } catch (...) {
        RunQuietly(ts, [&] { release_table(ts, right); });
        throw;
      }
      // The join owns both tables from here on, also when it cannot be built.
      Table* joinedLeft = left;
      left = nullptr;
      bool unmatchedOnly = WhereRequiresNull(whereCondition, rightSpec, static_cast<int32_t>(joinIndex) + 1);
      left = new JoinTable(ts, joinedLeft, leftSpec.tableName, right, rightSpec.tableName, leftSpec.fieldName,
                           rightSpec.fieldName, join->extraCondition, join->joinType, unmatchedOnly);
    }
  } catch (...) {
    if (left != nullptr) RunQuietly(ts, [&] { release_table(ts, left); });
    throw;
  }
  return left;
}

bool SSQLQuery::WhereRequiresNull(const SSQLCondition* condition, const SSQLSelectColumn& column,
                                  int32_t occurrence) {
  if (condition == nullptr) return false;
  if (condition->type == SSQL_CONDITION_AND)
    return WhereRequiresNull(condition->left, column, occurrence) ||
           WhereRequiresNull(condition->right, column, occurrence);
  if (condition->type != SSQL_CONDITION_IS_NULL || condition->left == nullptr ||
      condition->left->type != SSQL_CONDITION_IDENTIFIER || condition->left->text.FindChar('.') < 0)
    return false;
  SSQLSelectColumn named;
  ParseFieldDescription(condition->left->text, named);
  return named.fieldName == column.fieldName && TableOccurrence(named.tableName) == occurrence &&
         TableOccurrence(column.tableName) == occurrence;
}

ConfigNode* SSQLQuery::BuildResultColumnsNode(ThreadStruct* ts, Table* joined) {
  ConfigNode* columns = new_ConfigNode_named(ts, nullptr, "columns");
  try {
    sourceColumnMap.clear();
    if (isCountStar) {
      ConfigNode* count = EnsureTableNode(ts, columns, "count(*)");
      SetTableTextNode(ts, count, "field_name", "count(*)");
      SetTableTextNode(ts, count, "table_field_type", "int");
    }
    if (isSelectStar) {
      for (int64_t i = 0; joined != nullptr && i < joined->headerNode->NumNodes(ts); i++) {
        ConfigNode* clone = joined->headerNode->SubnodeAt(i)->Clone(ts);
        columns->AddSubnode(ts, clone);
        // sum(*) adds up every column: narrow integers become 64-bit, as for sum(x).
        if (hasAggregation) AdjustAggregatedColumnType(ts, clone, SSQL_AGGREGATION_SUM);
        sourceColumnMap.push_back(static_cast<uint32_t>(i));
      }
      return columns;
    }
    for (size_t i = 0; i < selectColumns.size(); i++) {
      SSQLSelectColumn& column = selectColumns[i];
      // An unqualified column is read before FROM is: it belongs to the FROM table.
      if (column.tableName.IsEmpty()) column.tableName = fromTableName;
      uint32_t source = kNoSourceColumnSsqlSelect;
      if (!StartsWithDigit(column.fieldName)) {
        if (joined == nullptr)
          RAISE_MESSAGE_TEXT(ts,
                             "SSQL: the column '" + EscapeForMessage(column.fieldName) + "' has no table to come from");
        source = static_cast<uint32_t>(
            FindColumnNumFromTableAliasAndFieldName(ts, joined, column.tableName, column.fieldName, true));
      }
      sourceColumnMap.push_back(source);
      if (!createColumns.empty()) continue;
      ConfigNode* node;
      if (source != kNoSourceColumnSsqlSelect) {
        node = joined->headerNode->SubnodeAt(source)->Clone(ts);
        columns->AddSubnode(ts, node);
        AdjustAggregatedColumnType(ts, node, column.aggregation);
      } else {
        node = EnsureTableNode(ts, columns, DecimalText(static_cast<int64_t>(i)).text);
        SetTableTextNode(ts, node, "table_field_type", "int");
        SetTableTextNode(ts, node, "table_field_name", column.alias.text);
        SetTableTextNode(ts, node, "field_name", column.alias.text);
      }
      node->SetName(ts, DecimalText(static_cast<int64_t>(i)).text);
      if (!column.alias.IsEmpty()) {
        SetTableTextNode(ts, node, "table_field_name", column.alias.text);
      } else if (column.aggregation != SSQL_AGGREGATION_NONE) {
        sstring name = sstring(AggregationOperatorToString(ts, column.aggregation)) + "(" + column.fieldName + ")";
        SetTableTextNode(ts, node, "table_field_name", name.text);
      }
      switch (column.aggregation) {
        case SSQL_AGGREGATION_SET:
          SetTableTextNode(ts, node, "table_field_type", "set");
          break;
        case SSQL_AGGREGATION_COUNT:
          // A count is a 64-bit number whatever it counts.
          SetTableTextNode(ts, node, "table_field_type", "int");
          SetTableIntNode(ts, node, "table_field_integer_bytes", 8);
          break;
        case SSQL_AGGREGATION_AVG:
          SetTableTextNode(ts, node, "table_field_type", "float");
          DeleteTableNodes(ts, node, {"table_field_integer_bytes", "table_field_integer_is_big_endian", "integer_bits"});
          break;
        default:
          break;
      }
    }
    for (const SSQLColumnDefinition& declared : createColumns) {
      ConfigNode* node = EnsureTableNode(ts, columns, declared.name.text);
      SetTableTextNode(ts, node, "field_name", declared.name.text);
      SetTableTextNode(ts, node, "table_field_type", declared.type.text);
      if (declared.autoIncrement) SetTableBoolNode(ts, node, "auto_increment", true);
    }
  } catch (...) {
    delete_ConfigNode(ts, columns);
    throw;
  }
  return columns;
}

// ---------------------------------------------------------------------------------------
// Executing

LocalFileTable* SSQLQuery::OpenResultTable(ThreadStruct* ts, bool throughWorkTable) {
  bool randomAccess = !groupByColumnNumbers.empty();
  if (queryType == SSQL_INSERT_SELECT && !throughWorkTable) {
    RequireTableSsqlSelect(ts, createTableName);
    return NewLocalFileTableFromSstring(ts, nullptr, createTableName, randomAccess, false, nullptr, false, 0);
  }
  if (queryType == SSQL_CREATE_TABLE_SELECT && !isTemporaryTable && IsNamedWorkTableMarked(ts, createTableName)) {
    if (LocalFileTable* inMemory = OpenNamedWorkTableInMemory(ts, randomAccess)) return inMemory;
  }
  sstring name = createTableName;
  if (throughWorkTable)
    name = NextSelectResultName();
  // A SELECT's result is read through the table returned, never by its name.
  if (throughWorkTable || isSelectResult) {
    if (LocalFileTable* inMemory = OpenWorkTableInMemory(ts, name, randomAccess)) return inMemory;
    Table::DropTable(ts, name, false);
  }
  LocalFileTable* table =
      NewLocalFileTableFromSstring(ts, resultColumnsNode, name, randomAccess, false, nullptr, false, 0);
  if (throughWorkTable) table->temporary = true;
  return table;
}

// The work table (and a SELECT's result) holds at most one row per row selected from
// (one per group when grouped), and goes when the statement's user is done with it: a
// small one never needs a folder and files of its own. It stays on disk when the rows
// selected from are not counted and when it sorts in segments (written beside its data
// file).
LocalFileTable* SSQLQuery::OpenWorkTableInMemory(ThreadStruct* ts, const sstring& name, bool randomAccess) {
  int64_t sourceRows = joinedTable != nullptr ? joinedTable->GetNumRows() : 1;
  if (SortsInSegments()) return nullptr;
  return NewInMemoryWorkTable(ts, resultColumnsNode, name, randomAccess, sourceRows);
}

LocalFileTable* SSQLQuery::OpenNamedWorkTableInMemory(ThreadStruct* ts, bool randomAccess) {
  // At most one row per row selected from, as for a SELECT's result.
  const int64_t sourceRows = joinedTable != nullptr ? joinedTable->GetNumRows() : 1;
  if (sourceRows < 0 || sourceRows > kNamedWorkTableRows || SortsInSegments()) return nullptr;
  LocalFileTable* table = NewInMemoryWorkTable(ts, resultColumnsNode, createTableName, randomAccess, sourceRows);
  if (table == nullptr) return nullptr;
  // A copy is read back and stored again cell by cell as an integer.
  bool integers = true;
  const LocalFileTable::CellLayout* layout = table->GetCellLayout();
  for (int32_t c = 0; integers && c < table->numColumns; c++)
    integers = table->GetColumnType(static_cast<uint32_t>(c)) == TABLE_COLUMN_INT && !layout[c].autoIncrement;
  if (!integers) {
    release_table(ts, table);
    return nullptr;
  }
  return table;
}

bool SSQLQuery::ReadsNamedWorkTable(ThreadStruct* ts) const {
  if (IsNamedWorkTableHeld(ts, fromTableName)) return true;
  for (const SSQLJoin* join : joins)
    if (IsNamedWorkTableHeld(ts, join->tableName)) return true;
  return false;
}

bool SSQLQuery::SortsInSegments() const {
  // A LIMIT that ends early, before half of the rows selected from, needs only its first
  // rows in order: they are gathered from the unsorted result in one pass instead.
  int64_t sourceRows = joinedTable != nullptr ? joinedTable->GetNumRows() : -1;
  bool fewRowsWanted = hasLimit && limitEnd < kMostRowsGatheredUnsorted && sourceRows >= 0 && limitEnd < sourceRows / 2;
  return !orderByColumns.empty() && groupByColumnNumbers.empty() && !hasAggregation && !fewRowsWanted;
}

void SSQLQuery::ExecuteSelect(ThreadStruct* ts) {
  // 1-3. The result table.
  bool isInsert = queryType == SSQL_INSERT_SELECT;
  bool throughWorkTable =
      isInsert && (hasAggregation || !groupByColumnNumbers.empty() || !orderByColumns.empty());
  LocalFileTable* result = OpenResultTable(ts, throughWorkTable);
  resultTable = result;
  numResultColumns = static_cast<uint32_t>(result->numColumns);
  if (resultColumnsNode != nullptr) delete_ConfigNode(ts, resultColumnsNode);
  resultColumnsNode = nullptr;
  if (isSelectResult) result->temporary = true;
  if (isTemporaryTable) {
    // Kept until its connection drops it; the owner is recorded so that a table left
    // behind by a process that is gone can be recognised.
    result->SetTemporaryTableOwnerPid(ts, CurrentProcessId());
  }
  if (!isInsert || throughWorkTable) result->Clear(ts);

  // The plan covers every column of the table written (an INSERT target may have more
  // columns than the select list feeds).
  size_t width = static_cast<size_t>(result->numColumns);
  if (columnOperators.size() < width) {
    columnOperators.resize(width, SSQL_AGGREGATION_NONE);
    columnConstants.resize(width, 0);
    sourceColumnTypes.resize(width, 0);
  }
  if (sourceColumnMap.size() < width) sourceColumnMap.resize(width, kNoSourceColumnSsqlSelect);

  bool limitInScan = hasLimit && limitDuringIteration && !isCountStar;
  bool limitApplied = false;
  if (isCountStar) {
    // 4. count(*).
    int64_t count = 0;
    if (joinedTable != nullptr) {
      SSQLRowSelector* selector = IsTrueCondition(whereCondition) ? nullptr : GetWhereRowSelector(ts, joinedTable);
      int64_t rows = joinedTable->GetNumRows();
      // Every row of one stored table, unfiltered and ungrouped: its row count is the
      // answer (its rows are all there to visit, so the scan below would count as many).
      bool wholeTable = selector == nullptr && !mergedPartialCounts && groupByColumnNumbers.empty() &&
                        joinedTable->IsLocalFileTable() && rows >= 0;
      if (wholeTable) count = rows;
      for (int64_t r = 0; !wholeTable && (rows < 0 || r < rows); r++) {
        if (!joinedTable->PrepareRow(ts, r)) break;
        if (mergedPartialCounts) {
          int64_t partial = joinedTable->GetIntCell(ts, r, 0, false);
          if (partial != kTableNullInt) count += partial;
        } else if (selector == nullptr || selector->RowMatches(ts, r)) {
          count++;
        }
      }
    }
    result->SetIntCell(ts, 0, 0, count);
  } else {
    // 5. The sort keys.
    std::vector<SortColumn> sortColumns;
    for (const SSQLOrderByColumn& entry : orderByColumns) {
      SSQLSelectColumn field;
      ParseFieldDescription(entry.fieldName, field);
      int32_t column = PositionalOrderColumn(entry.fieldName, result->numColumns);
      if (column < 0) column = result->GetColumnNumber(ts, field.fieldName.text);
      if (column < 0)
        RAISE_MESSAGE_TEXT(ts, "Attempt to ORDER BY non-existent field '" + EscapeForMessage(field.fieldName) + "'");
      SortColumn key;
      key.column = static_cast<uint32_t>(column);
      key.kind = entry.byItemnum ? SORT_COMPARISON_INTEGER : SORT_COMPARISON_AUTOMATIC;
      // A set column (COUNT(DISTINCT x) among them) reads as its number of items: it
      // orders so.
      bool isSet = result->GetColumnType(key.column) == TABLE_COLUMN_SET ||
                   (key.column < columnOperators.size() && columnOperators[key.column] == SSQL_AGGREGATION_SET);
      if (key.kind == SORT_COMPARISON_AUTOMATIC && isSet) key.kind = SORT_COMPARISON_SET_SIZE;
      key.ascending = !entry.descending;
      sortColumns.push_back(key);
    }

    bool segmented = SortsInSegments();
    LocalFileTable* segment = nullptr;
    int64_t segmentCount = 0;
    int64_t segmentedRows = 0;
    try {
      if (joinedTable != nullptr) {
        // 6-7. The selector and the row range.
        SSQLRowSelector* selector = IsTrueCondition(whereCondition) ? nullptr : GetWhereRowSelector(ts, joinedTable);
        int64_t rows = joinedTable->GetNumRows();
        int64_t first = 0;
        int64_t last = rows < 0 ? kTableNullInt - 1 : rows - 1;
        int64_t k = ts->subprocessNumber;
        if (k > 0 && rows >= 0) {
          int64_t splits = NumberOfSplitThreads(ts);
          int64_t share = splits > 0 ? static_cast<int64_t>(static_cast<uint64_t>(rows) / static_cast<uint64_t>(splits)) : 0;
          if (share > 0) {
            first = (k - 1) * share;
            last = k == splits ? rows - 1 : k * share - 1;
          } else if (k != 1) {
            first = 0;
            last = -1;
          }
        }

        // 8. Progress, set columns, the group key.
        OperationTracker tracker(ts, "Query", "row", "r/s", first, last, 100000, "querying", false, false, false);
        for (size_t i = 0; i < width; i++)
          if (columnOperators[i] == SSQL_AGGREGATION_SET && result->GetColumnType(static_cast<uint32_t>(i)) == TABLE_COLUMN_INT) {
            result->SetColumnType(ts, static_cast<uint32_t>(i), TABLE_COLUMN_SET);
            result->GetSetColumnIntegerLists(ts, static_cast<uint32_t>(i));
          }
        std::vector<int64_t> groupKey(groupByColumnNumbers.size(), 0);
        std::vector<bool> textKey(groupByColumnNumbers.size(), false);
        for (size_t j = 0; j < groupByColumnNumbers.size(); j++)
          textKey[j] = joinedTable->GetColumnType(static_cast<uint32_t>(groupByColumnNumbers[j])) == TABLE_COLUMN_VARCHAR;
        ProgressMeter* meter = SSQLVolatileSwitch(ts, "this_is_main_query") ? ts->progressMeter : nullptr;
        if (meter != nullptr) meter->SetCurrentStepMaximum(static_cast<double>(last - first));
        int64_t exitAfterRow = VolatileInteger(ts, "exit_query_after_rows");

        // 9. Sorted segments.
        int64_t rowsPerSegment = 0;
        if (segmented) {
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "Optimizing sort by writing query data to sorted segments.\n";
          MemoryManager& memory = MemoryManager::Instance();
          int64_t m = std::max(memory.GetAvailableMemory() / 2, memory.GetMaximumMemoryUsage() / 4);
          m = std::min(m, kMaximumSegmentBytes);
          // A segment is sorted in memory before it is written: its rows, and what that
          // sort takes for each row, share the memory.
          int64_t rowSize = static_cast<int64_t>(result->rowSize);
          rowsPerSegment = m / (rowSize + InMemorySortBytesPerRow(rowSize));
          if (last >= first) rowsPerSegment = std::min(rowsPerSegment, last - first + 1);
          rowsPerSegment = std::max<int64_t>(rowsPerSegment, 1);
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Rows per sort segment: " << rowsPerSegment << "\n";
        }

        SSQLAverageState averages;
        averages.Prepare(columnOperators.data(), static_cast<int32_t>(width));
        int64_t selected = 0;

        // A plain copy of integer cells (every column fed from an integer column of the
        // view, no aggregation, grouping or segments: an append of one table's rows to
        // another) reads each row's cells in one look-up and writes them in another;
        // the cells stored are the ones the column-by-column copy stores.
        bool plainIntegerRows = !hasAggregation && groupByColumnNumbers.empty() && !segmented && width > 0 &&
                                width == static_cast<size_t>(result->numColumns);
        auto integerType = [](int32_t type) { return type == TABLE_COLUMN_INT || type == TABLE_COLUMN_DATABASE_ITEMNUM; };
        for (size_t i = 0; plainIntegerRows && i < width; i++)
          plainIntegerRows = columnOperators[i] == SSQL_AGGREGATION_NONE && sourceColumnMap[i] != kNoSourceColumnSsqlSelect &&
                             integerType(sourceColumnTypes[i]) &&
                             integerType(result->GetColumnType(static_cast<uint32_t>(i)));
        std::vector<int64_t> rowCells(plainIntegerRows ? width : 0);
        // Groups of integer cells are folded in memory and written once the scan ends;
        // the map of groups and the fold through the result table serve the others.
        std::unique_ptr<SSQLIntegerGroups> integerGroups;
        if (!groupByColumnNumbers.empty())
          integerGroups = SSQLIntegerGroups::ForStatement(
              ts, joinedTable, result, rows < 0 ? -1 : std::max<int64_t>(last - first + 1, 0), columnOperators.data(),
              sourceColumnMap.data(), sourceColumnTypes.data(), columnConstants.data(), groupByColumnNumbers,
              selectColumns);
        if (!groupByColumnNumbers.empty() && integerGroups == nullptr && groupByMap == nullptr) MakeGroupByMap(ts);

        // An anti-join grouped in memory ("... left join s on s.k = x.k where s.k IS NULL
        // group by x.a"): its rows are the left table's, and the one condition asks
        // whether the right table holds a row's join value. The left table's rows are
        // read here, the join value with the cells the groups need in one read, and the
        // rows whose value the right table holds are passed over: the rows folded are
        // the ones the scan below selects, without a trip through the join, the
        // condition and the join again for each row.
        JoinTable* antiJoin = nullptr;
        if (integerGroups != nullptr && selector != nullptr && !limitInScan && exitAfterRow < 0 &&
            joinedTable->IsJoinTable()) {
          auto* join = static_cast<JoinTable*>(joinedTable);
          const SSQLCondition* test = SoleIntegerIsNullTest(whereCondition);
          // The groups may read only the left table's columns: a right column's cell (NULL
          // in every row kept) is not in the left row.
          if (join->LeftRowsReadDirectly() && test != nullptr &&
              test->left->columnNumber == join->leftTable->numColumns + static_cast<int32_t>(join->rightJoinColumn) &&
              integerGroups->ReadsOnlyColumnsBelow(static_cast<uint32_t>(join->leftTable->numColumns)))
            antiJoin = join;
        }
        int64_t scanFrom = first;
        if (antiJoin != nullptr) {
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "Anti-join grouped in memory: reading the rows of " << antiJoin->leftTable->name << " directly.\n";
          Table* left = antiJoin->leftTable;
          size_t joinValue = integerGroups->AlsoRead(antiJoin->leftJoinColumn);
          // A stored left table is read a block of rows at a time.
          auto* stored = left->IsLocalFileTable() ? static_cast<LocalFileTable*>(left) : nullptr;
          constexpr int64_t kBlockRows = 256;
          const size_t readWidth = integerGroups->ReadWidth();
          const int64_t* block = nullptr;
          int64_t blockFirst = 0;
          int64_t blockEnd = 0;
          try {
            for (; scanFrom <= last; scanFrom++) {
              const int64_t* cells;
              if (stored != nullptr) {
                if (scanFrom >= blockEnd) {
                  blockFirst = scanFrom;
                  blockEnd = scanFrom + std::min(kBlockRows, last - scanFrom + 1);
                  block = integerGroups->ReadRows(ts, stored, blockFirst, blockEnd - blockFirst);
                }
                cells = block + static_cast<size_t>(scanFrom - blockFirst) * readWidth;
              } else {
                cells = integerGroups->Read(ts, left, scanFrom);
              }
              if (antiJoin->RightTableHolds(cells[joinValue])) continue;
              if (meter != nullptr) meter->SetPosition(static_cast<double>(scanFrom - first));
              tracker.Update(ts, scanFrom);
              // The groups outgrew their memory: the scan below hands them over and
              // goes on from this row.
              if (!integerGroups->FoldCells(ts, cells)) break;
            }
          } catch (...) {
            RunQuietly(ts, [&] { integerGroups->WriteRows(ts); });
            throw;
          }
        }

        // A WHERE of one integer column equal to a constant (a report's "x.page = 1")
        // over a stored table: that column's cells are read a block of rows at a time,
        // and only the rows holding the constant go on to the selector, which decides
        // as before; the others could not match.
        const SSQLCondition* equality = nullptr;
        if (selector != nullptr && rows >= 0 && joinedTable->IsLocalFileTable() && joinedTable != result)
          equality = SoleIntegerEquality(whereCondition, joinedTable);
        if (equality != nullptr)
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "Equality on one integer column: reading the cells of " << joinedTable->name << " in blocks.\n";
        constexpr int64_t kEqualityBlockRows = 512;
        std::vector<int64_t> equalityCells(equality != nullptr ? kEqualityBlockRows : 0);
        const uint32_t equalityColumn = equality != nullptr ? static_cast<uint32_t>(equality->left->columnNumber) : 0;
        int64_t equalityFirst = 0;
        int64_t equalityEnd = 0;

        // 10. The scan. One that fails part-way leaves in the result table the groups
        // folded so far, on either path.
        try {
          for (int64_t i = scanFrom; i <= last; i++) {
            if (equality != nullptr) {
              // The rows up to the next one holding the constant are passed over here, a
              // block at a time; past the last row the scan ends.
              const int64_t wanted = equality->right->value;
              for (;;) {
                if (i >= equalityEnd) {
                  if (i > last) break;
                  equalityFirst = i;
                  equalityEnd = i + std::min(kEqualityBlockRows, last - i + 1);
                  static_cast<LocalFileTable*>(joinedTable)
                      ->GetIntCellsOfRows(ts, i, equalityEnd - i, &equalityColumn, 1, equalityCells.data());
                }
                const int64_t* cell = equalityCells.data() + (i - equalityFirst);
                const int64_t* end = equalityCells.data() + (equalityEnd - equalityFirst);
                while (cell != end && *cell != wanted) cell++;
                i = equalityFirst + (cell - equalityCells.data());
                if (cell != end) break;
              }
              if (i > last) break;
            }
            if (!joinedTable->PrepareRow(ts, i)) break;
            if (selector != nullptr && !selector->RowMatches(ts, i)) continue;
            if (meter != nullptr) meter->SetPosition(static_cast<double>(i - first));
            tracker.Update(ts, i);
            if (exitAfterRow >= 0 && i > exitAfterRow) {
              std::cout << "#### DEBUG EXIT AT ROW " << i << " because volatile.exit_query_after_rows=" << exitAfterRow
                        << std::endl;
              exit(0);
            }
            if (limitInScan) {
              if (selected < limitStart) {
                selected++;
                continue;
              }
              if (selected > limitEnd) break;
              selected++;
            }

            LocalFileTable* destination = result;
            int64_t n;
            if (integerGroups != nullptr) {
              if (integerGroups->Fold(ts, joinedTable, i)) continue;
              // The groups outgrew their memory: they move to the result table and the map
              // of groups, where this row and the rest fold.
              if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
                *d << "Groups in memory reached their bound at " << integerGroups->NumGroups()
                   << " groups; folding through the result table.\n";
              if (groupByMap == nullptr) MakeGroupByMap(ts);
              integerGroups->HandOver(ts, groupByMap);
              integerGroups.reset();
            }
            if (!groupByColumnNumbers.empty()) {
              for (size_t j = 0; j < groupKey.size(); j++) {
                int64_t v = joinedTable->GetIntCell(ts, i, static_cast<uint32_t>(groupByColumnNumbers[j]), false);
                // A text key's NULL is the all-ones value.
                groupKey[j] = textKey[j] && v == kTableNullInt ? -1 : v;
              }
              // One probe finds the group or places its key (value 0: no row yet), which
              // the row's aggregation then finds again at once.
              int64_t* value = groupByMap->FindOrInsertValue(ts, groupKey.data());
              if (*value > 0) {
                n = *value - 1;
              } else {
                aggregate_row_into_group_map(ts, result, n, columnOperators.data(), sourceColumnMap.data(),
                                             groupByColumnNumbers, groupByMap, groupKey.data(), selectColumns);
              }
            } else if (hasAggregation) {
              if (result->GetNumRows() > 0)
                n = 0;
              else
                aggregate_row_into_group_map(ts, result, n, columnOperators.data(), sourceColumnMap.data(),
                                             groupByColumnNumbers, nullptr, nullptr, selectColumns);
            } else if (segmented) {
              if (segment == nullptr || segment->GetNumRows() >= rowsPerSegment) {
                if (segment != nullptr) {
                  segmentedRows += segment->GetNumRows();
                  LocalFileTable* full = segment;
                  segment = nullptr;
                  WriteSortedSegment(ts, full, result, sortColumns, segmentCount++);
                }
                sstring name = result->name + "_phase0_segment" + DecimalText(segmentCount);
                // The segment grows as rows arrive: a statement that selects few rows of a
                // large table takes little memory.
                segment = NewLocalFileTableFromSstring(ts, result->headerNode, name, false, false, nullptr, true, 0);
                segment->itemnumsSourceTable = result;
                segment->stringsTable = result;
                segment->setsTable = result;
                if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
                  *d << "New sort buffer table name: " << name << " (" << rowsPerSegment << " rows)\n";
              }
              destination = segment;
              n = segment->GetNumRows();
            } else {
              n = result->GetNumRows();
            }
            if (plainIntegerRows) {
              joinedTable->GetIntCells(ts, i, sourceColumnMap.data(), width, rowCells.data());
              result->SetIntCellsDirect(ts, n, 0, rowCells.data(), static_cast<uint32_t>(width));
              continue;
            }
            copy_row_with_aggregation(ts, joinedTable, destination, i, n, sourceColumnMap.data(), columnOperators.data(),
                                      sourceColumnTypes.data(), columnConstants.data(), &averages);
          }
        } catch (...) {
          if (integerGroups != nullptr) RunQuietly(ts, [&] { integerGroups->WriteRows(ts); });
          throw;
        }

        // A reader that keeps only the top rows of the result gets only the groups among
        // them, when the result is the groups as written: no ORDER BY or LIMIT reorders
        // or cuts them, and this process folded every row.
        const bool groupsAreTheResult = queryType == SSQL_SELECT && !throughWorkTable && sortColumns.empty() &&
                                        !hasLimit && orderByColumns.empty() && ts->subprocessNumber == 0 && first == 0;
        if (integerGroups != nullptr) integerGroups->WriteRows(ts, groupsAreTheResult ? &resultTop : nullptr);

        // 11. An aggregate over no rows is one row of initial values.
        if (hasAggregation && groupByColumnNumbers.empty() && result->GetNumRows() == 0) {
          int64_t n;
          aggregate_row_into_group_map(ts, result, n, columnOperators.data(), sourceColumnMap.data(),
                                       groupByColumnNumbers, nullptr, nullptr, selectColumns);
        }
        averages.FinishAverages(ts, result);
      }

      // 12. ORDER BY.
      if (!sortColumns.empty()) {
        if (segmented) {
          if (segment != nullptr) {
            segmentedRows += segment->GetNumRows();
            LocalFileTable* full = segment;
            segment = nullptr;
            WriteSortedSegment(ts, full, result, sortColumns, segmentCount++);
          }
          if (segmentCount > 0)
            LocalFileTable::MergeSort(result, ts, sortColumns, true, static_cast<uint64_t>(segmentCount), segmentedRows);
        } else if (hasLimit && !limitInScan) {
          // Only the rows up to the end of the LIMIT range are put in order.
          result->SortAndKeepRows(ts, sortColumns, limitStart, limitEnd);
          limitApplied = true;
        } else if (result->GetNumRows() > 0) {
          result->Sort(ts, sortColumns);
        }
      }
    } catch (...) {
      RunQuietly(ts, [&] { release_table(ts, segment); });
      for (int64_t s = 0; s < segmentCount; s++)
        RunQuietly(ts, [&] { DeleteFileWithRetry(ts, result->SegmentPath(0, s), false); });
      throw;
    }
  }

  // 13. The joined table is read to its end.
  delete whereRowSelector;
  whereRowSelector = nullptr;
  if (joinedTable != nullptr) {
    Table* joined = joinedTable;
    joinedTable = nullptr;
    release_table(ts, joined);
  }

  // 14. LIMIT, where the scan did not apply it.
  if (hasLimit && !limitInScan && !limitApplied) result->KeepRows(ts, limitStart, limitEnd);

  if (queryType == SSQL_CREATE_TABLE || queryType == SSQL_CREATE_TABLE_SELECT) {
    result->Verify(ts);
    resultTable = nullptr;
    // A table made in memory is held under its name for the run's next statements.
    if (result->onlyInMemory)
      KeepNamedWorkTable(ts, result);
    else
      release_table(ts, result);
  } else if (throughWorkTable) {
    resultTable = nullptr;
    AppendToInsertTarget(ts, result);
  }
}

void SSQLQuery::AppendToInsertTarget(ThreadStruct* ts, LocalFileTable* work) {
  LocalFileTable* target = nullptr;
  try {
    RequireTableSsqlSelect(ts, insertTableName);
    target = NewLocalFileTableFromSstring(ts, nullptr, insertTableName, false, false, nullptr, false, 0);
    // Work column i feeds target column i.
    size_t width = static_cast<size_t>(target->numColumns);
    std::vector<uint32_t> map(width, kNoSourceColumnSsqlSelect);
    std::vector<int32_t> operators(width, SSQL_AGGREGATION_NONE);
    std::vector<int32_t> types(width, 0);
    std::vector<int64_t> constants(width, 0);
    for (size_t i = 0; i < width && i < static_cast<size_t>(work->numColumns); i++) {
      map[i] = static_cast<uint32_t>(i);
      types[i] = work->GetColumnType(static_cast<uint32_t>(i));
    }
    int64_t rows = work->GetNumRows();
    for (int64_t r = 0; r < rows; r++)
      copy_row_with_aggregation(ts, work, target, r, target->GetNumRows(), map.data(), operators.data(), types.data(),
                                constants.data());
    target->Verify(ts);
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, target); });
    RunQuietly(ts, [&] { release_table(ts, work); });
    throw;
  }
  LocalFileTable* done = target;
  target = nullptr;
  release_tables(ts, done, work);
}

void SSQLQuery::WriteSortedSegment(ThreadStruct* ts, LocalFileTable* segment, LocalFileTable* finalTable,
                                   const std::vector<SortColumn>& sortColumns, int64_t segmentNumber) {
  try {
    int64_t rows = segment->GetNumRows();
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Sorting in-memory segment of query result (" << rows << " rows)\n";
    segment->Sort(ts, sortColumns);
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
      *d << "Done sorting in-memory segment of query result (" << rows << " rows)\n";
      *d << "Writing sorted in-memory segment of query result to disk (" << rows << " rows)\n";
    }
    FILE* file = OpenFileOrFail(ts, finalTable->SegmentPath(0, segmentNumber), "wb");
    try {
      segment->WriteDataToStream(ts, file, false);
    } catch (...) {
      CloseFile(ts, file);
      throw;
    }
    CloseFile(ts, file);
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Done writing sorted in-memory segment of query result to disk (" << rows << " rows)\n";
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, segment); });
    throw;
  }
  release_table(ts, segment);
}

SSQLRowSelector* SSQLQuery::GetWhereRowSelector(ThreadStruct* ts, Table* table) {
  if (whereRowSelector == nullptr) {
    if (whereCondition == nullptr) whereCondition = new SSQLCondition();
    whereRowSelector = whereCondition->CreateRowSelector(ts, table);
  }
  return whereRowSelector;
}

void SSQLQuery::ReleaseExecutionState(ThreadStruct* ts) {
  delete whereRowSelector;
  whereRowSelector = nullptr;
  iterationSelector = nullptr;
  if (groupByMap != nullptr) {
    // The map's file is the query's own work file.
    sstring mapPath = groupByMap->GetCurrentPath();
    delete groupByMap;
    groupByMap = nullptr;
    if (!mapPath.IsEmpty()) RunQuietly(ts, [&] { DeleteFileWithRetry(ts, mapPath, false); });
  }
  if (joinedTable != nullptr) {
    Table* joined = joinedTable;
    joinedTable = nullptr;
    RunQuietly(ts, [&] { release_table(ts, joined); });
  }
  if (resultTable != nullptr) {
    Table* result = resultTable;
    resultTable = nullptr;
    RunQuietly(ts, [&] { release_table(ts, result); });
  }
  if (queryResultSourceTable != nullptr) {
    Table* source = queryResultSourceTable;
    queryResultSourceTable = nullptr;
    RunQuietly(ts, [&] { release_table(ts, source); });
  }
  if (resultColumnsNode != nullptr) delete_ConfigNode(ts, resultColumnsNode);
  resultColumnsNode = nullptr;
}

// This source's own macros end here (a unity build compiles the next source after it).
