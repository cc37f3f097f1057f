#include "tables/ssql_aggregation.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "platform/machine.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/multi_integer_hash_map.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"

namespace {

// Source columns that do not exist (a constant, a declared column the select list does
// not feed) are all ones in the column map.
constexpr uint32_t kNoSourceColumn = 0xFFFFFFFFu;

inline bool IsFloatNull(double v) { return v == kTableNullFloat || v != v; }

const char* TypeName(ThreadStruct* ts, int32_t type) { return Table::TableColumnTypeToString(ts, type); }

// The item text of an item-number cell in the source's own dictionary; null for NULL.
const char* SourceItemText(ThreadStruct* ts, Table* source, int64_t row, uint32_t column) {
  int64_t v = source->GetIntCell(ts, row, column, false);
  if (v == kTableNullInt) return nullptr;
  if (column < source->columns.size() && source->columns[column].itemnums != nullptr)
    return source->columns[column].itemnums->GetItemFromNum(ts, v);
  return source->GetCellValueAsString(ts, row, column, false);
}

// A varchar cell's text, null for NULL.
const char* SourceString(ThreadStruct* ts, Table* source, int64_t row, uint32_t column) {
  // A NULL cell shows as the text "NULL"; its stored offset tells (a join gives NULL for
  // the right columns of a row without a right row).
  if (source->GetIntCell(ts, row, column, false) == kTableNullInt) return nullptr;
  return source->GetStringCell(ts, row, column);
}

[[noreturn]] void RefuseCopy(ThreadStruct* ts, Table* source, LocalFileTable* destination, uint32_t c,
                             int32_t sourceType, int32_t destinationType) {
  RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to copy '") + TypeName(ts, sourceType) + "' column '" +
                              source->GetColumnName(c) + "' from table '" + source->name + "' to table " +
                              destination->name + "', but the column type is '" + TypeName(ts, destinationType) +
                              "' in the destination table");
}

void CopyPlain(ThreadStruct* ts, Table* source, LocalFileTable* destination, int64_t sourceRow,
               int64_t destinationRow, uint32_t c, uint32_t i, int32_t sourceType) {
  int32_t destinationType = destination->columns[i].type;
  switch (sourceType) {
    case TABLE_COLUMN_FLOAT:
      destination->SetFloatCell(ts, destinationRow, i, source->GetFloatCell(ts, sourceRow, c));
      return;
    case TABLE_COLUMN_CUSTOM_ITEMNUM: {
      // By text: the destination gives the item a number of its own.
      const char* text = SourceItemText(ts, source, sourceRow, c);
      if (text == nullptr) {
        destination->SetIntCellDirect(ts, destinationRow, i, kTableNullInt);
        return;
      }
      // The text may live in a buffer the destination's lookup reuses.
      sstring copy(text);
      destination->SetCellValueAsString(ts, destinationRow, i, copy.text);
      return;
    }
    case TABLE_COLUMN_SET:
      if (destinationType != TABLE_COLUMN_SET)
        RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to copy 'set' column from table '") + source->name +
                                    "' to table " + destination->name + "', but the column type is '" +
                                    TypeName(ts, destinationType) + "' in the destination table");
      // A NULL set stays NULL; any other is copied item by item.
      if (source->GetSetCellListNum(ts, sourceRow, c) == kTableNullInt) {
        destination->SetIntCellDirect(ts, destinationRow, i, kTableNullInt);
        return;
      }
      destination->SetIntCellDirect(ts, destinationRow, i, 0);
      destination->MergeSetCell(ts, destinationRow, i, source, sourceRow, c);
      return;
    case TABLE_COLUMN_VARCHAR: {
      if (destinationType != TABLE_COLUMN_VARCHAR) RefuseCopy(ts, source, destination, c, sourceType, destinationType);
      const char* text = SourceString(ts, source, sourceRow, c);
      if (text == nullptr) {
        destination->SetStringCell(ts, destinationRow, i, nullptr);
        return;
      }
      sstring copy(text);
      destination->SetStringCell(ts, destinationRow, i, copy.text);
      return;
    }
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_DATABASE_ITEMNUM:
      if (destinationType != TABLE_COLUMN_INT && destinationType != TABLE_COLUMN_DATABASE_ITEMNUM)
        RefuseCopy(ts, source, destination, c, sourceType, destinationType);
      destination->SetIntCellDirect(ts, destinationRow, i, source->GetIntCell(ts, sourceRow, c, true));
      return;
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: Unsupported table column type '") + TypeName(ts, sourceType) +
                                  "' in no-aggregation column");
  }
}

// Whether a sum can be stored in an integer cell of that width and read back: within
// the width's range, and not the 8-byte NULL (a narrow cell of all ones reads as NULL,
// as every narrow -1 does).
bool FitsIntegerCell(int64_t v, int64_t width) {
  if (width >= 8) return v != kTableNullInt;
  int64_t limit = int64_t{1} << (8 * width - 1);
  return v >= -limit && v < limit;
}

// A sum beyond the range of its column is refused: wrapped, it would be a wrong number.
[[noreturn]] void RaiseSumOverflow(ThreadStruct* ts, LocalFileTable* destination, uint32_t column) {
  SetErrorParameter(ts, 1, sstring(destination->GetColumnName(column)));
  SetErrorParameter(ts, 2, DecimalText(destination->columns[column].width * 8));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_SUM_OVERFLOW");
}

// The decimal value of a constant's text: an optional "-", then its digits.
int64_t ConstantValue(const sstring& text) {
  const char* p = text.text;
  bool negative = *p == '-';
  if (negative) p++;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AVG

void SSQLAverageState::Prepare(const int32_t* columnOperators, int32_t columnCount) {
  counts.assign(static_cast<size_t>(columnCount), std::vector<int64_t>());
  for (int32_t i = 0; i < columnCount; i++)
    if (columnOperators[i] == SSQL_AGGREGATION_AVG) counts[static_cast<size_t>(i)].reserve(16);
}

void SSQLAverageState::FinishAverages(ThreadStruct* ts, LocalFileTable* destination) {
  int64_t rows = destination->GetNumRows();
  for (size_t i = 0; i < counts.size() && i < static_cast<size_t>(destination->numColumns); i++) {
    if (counts[i].capacity() == 0) continue;
    uint32_t column = static_cast<uint32_t>(i);
    if (destination->columns[i].type != TABLE_COLUMN_FLOAT) continue;
    for (int64_t row = 0; row < rows; row++) {
      int64_t n = row < static_cast<int64_t>(counts[i].size()) ? counts[i][static_cast<size_t>(row)] : 0;
      double sum = destination->GetFloatCell(ts, row, column);
      destination->SetFloatCell(ts, row, column, n == 0 ? kTableNullFloat : sum / static_cast<double>(n));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Folding a row

void copy_row_with_aggregation(ThreadStruct* ts, Table* source, LocalFileTable* destination, int64_t sourceRow,
                               int64_t destinationRow, const uint32_t* sourceColumnMap,
                               const int32_t* columnOperators, const int32_t* sourceColumnTypes,
                               const int64_t* columnConstants, SSQLAverageState* averages) {
  int32_t count = destination->numColumns;
  for (int32_t k = 0; k < count; k++) {
    uint32_t i = static_cast<uint32_t>(k);
    uint32_t c = sourceColumnMap[i];
    int32_t op = columnOperators[i];
    int32_t t = sourceColumnTypes[i];
    switch (op) {
      case SSQL_AGGREGATION_NONE:
        if (c == kNoSourceColumn) {
          // A column the select list does not feed: NULL (an auto-increment column
          // numbers the row).
          destination->SetCellNull(ts, destinationRow, i);
          break;
        }
        CopyPlain(ts, source, destination, sourceRow, destinationRow, c, i, t);
        break;
      case SSQL_AGGREGATION_SET:
        switch (t) {
          case TABLE_COLUMN_INT:
          case TABLE_COLUMN_DATABASE_ITEMNUM: {
            int64_t v = source->GetIntCell(ts, sourceRow, c, true);
            if (v == 0 || v == kTableNullInt)
              destination->GetSetColumnIntegerLists(ts, i);
            else
              destination->AddSetItem(ts, destinationRow, i, v);
            break;
          }
          case TABLE_COLUMN_SET:
            destination->MergeSetCell(ts, destinationRow, i, source, sourceRow, c);
            break;
          default:
            RAISE_TABLE_MESSAGE(ts, sstring("Attempt to use SET() aggregation for field '") + source->GetColumnName(c) +
                                        "' of table '" + source->name +
                                        "', but SET() aggregation is supported only for int fields, and that is a '" +
                                        TypeName(ts, t) + "' field");
        }
        break;
      case SSQL_AGGREGATION_SUM:
        if (t == TABLE_COLUMN_INT) {
          int64_t b = source->GetIntCell(ts, sourceRow, c, true);
          if (b == kTableNullInt) break;
          int64_t d = destination->GetIntCell(ts, destinationRow, i, false);
          int64_t sum = b;
          if (d != kTableNullInt && __builtin_add_overflow(d, b, &sum)) RaiseSumOverflow(ts, destination, i);
          if (!FitsIntegerCell(sum, destination->columns[i].width)) RaiseSumOverflow(ts, destination, i);
          destination->SetIntCellDirect(ts, destinationRow, i, sum);
        } else if (t == TABLE_COLUMN_FLOAT) {
          double b = source->GetFloatCell(ts, sourceRow, c);
          if (IsFloatNull(b)) break;
          double d = destination->GetFloatCell(ts, destinationRow, i);
          destination->SetFloatCell(ts, destinationRow, i, IsFloatNull(d) ? b : d + b);
        }
        break;
      case SSQL_AGGREGATION_MAX:
      case SSQL_AGGREGATION_MIN: {
        bool isMax = op == SSQL_AGGREGATION_MAX;
        if (t == TABLE_COLUMN_INT) {
          int64_t b = source->GetIntCell(ts, sourceRow, c, true);
          if (b == kTableNullInt) break;
          int64_t d = destination->GetIntCell(ts, destinationRow, i, false);
          if (d == kTableNullInt || (isMax ? d < b : b < d)) destination->SetIntCellDirect(ts, destinationRow, i, b);
        } else if (t == TABLE_COLUMN_FLOAT) {
          double b = source->GetFloatCell(ts, sourceRow, c);
          if (IsFloatNull(b)) break;
          double d = destination->GetFloatCell(ts, destinationRow, i);
          if (IsFloatNull(d) || (isMax ? d < b : b < d)) destination->SetFloatCell(ts, destinationRow, i, b);
        }
        break;
      }
      case SSQL_AGGREGATION_AVG: {
        if (averages == nullptr || i >= averages->counts.size())
          RAISE_TABLE_MESSAGE(ts, "AVG aggregation operator is not yet implemented");
        if (destination->columns[i].type != TABLE_COLUMN_FLOAT) break;
        double b;
        if (t == TABLE_COLUMN_INT) {
          int64_t v = source->GetIntCell(ts, sourceRow, c, true);
          if (v == kTableNullInt) break;
          b = static_cast<double>(v);
        } else if (t == TABLE_COLUMN_FLOAT) {
          b = source->GetFloatCell(ts, sourceRow, c);
          if (IsFloatNull(b)) break;
        } else {
          break;
        }
        std::vector<int64_t>& counts = averages->counts[i];
        if (static_cast<int64_t>(counts.size()) <= destinationRow)
          counts.resize(static_cast<size_t>(destinationRow) + 1, 0);
        int64_t& n = counts[static_cast<size_t>(destinationRow)];
        double d = n == 0 ? 0.0 : destination->GetFloatCell(ts, destinationRow, i);
        destination->SetFloatCell(ts, destinationRow, i, d + b);
        n++;
        break;
      }
      case SSQL_AGGREGATION_COUNT: {
        int64_t d = destination->GetIntCell(ts, destinationRow, i, false);
        if (d != kTableNullInt) destination->SetIntCellDirect(ts, destinationRow, i, d + 1);
        break;
      }
      case SSQL_AGGREGATION_CONSTANT:
        destination->SetIntCell(ts, destinationRow, i, columnConstants[i]);
        break;
      default:
        RAISE_TABLE_MESSAGE(ts, "Unknown table aggregation operator");
    }
  }
}

// ---------------------------------------------------------------------------------------
// A new group's row

void aggregate_row_into_group_map(ThreadStruct* ts, LocalFileTable* destination, int64_t& destinationRow,
                                  const int32_t* columnOperators, const uint32_t* sourceColumnMap,
                                  const std::vector<int32_t>& groupByColumnNumbers, MultiIntegerHashMap* groupByMap,
                                  const int64_t* groupKey, const std::vector<SSQLSelectColumn>& selectColumns) {
  int64_t n = destination->GetNumRows();
  destinationRow = n;
  int32_t count = destination->numColumns;
  // The row exists from here on, zeros in every cell, even where no rule below writes.
  if (count > 0) destination->AddToIntCell(ts, n, 0, 0);
  for (int32_t k = 0; k < count; k++) {
    uint32_t i = static_cast<uint32_t>(k);
    int32_t type = destination->columns[i].type;
    switch (columnOperators[i]) {
      case SSQL_AGGREGATION_NONE:
        if (type == TABLE_COLUMN_INT) destination->SetIntCellDirect(ts, n, i, 0);
        if (type == TABLE_COLUMN_FLOAT) destination->SetFloatCell(ts, n, i, 0.0);
        break;
      case SSQL_AGGREGATION_SUM:
      case SSQL_AGGREGATION_MAX:
      case SSQL_AGGREGATION_MIN:
        // NULL until a value that is not NULL is folded in (GROUP BY columns too: every
        // row of the group holds the same value there). Only numbers are folded: over
        // texts, item numbers and sets the result stays NULL.
        destination->SetCellNull(ts, n, i);
        break;
      case SSQL_AGGREGATION_AVG:
        if (type == TABLE_COLUMN_FLOAT) destination->SetFloatCell(ts, n, i, 0.0);
        break;
      case SSQL_AGGREGATION_SET:
        if (type != TABLE_COLUMN_SET)
          RAISE_TABLE_MESSAGE(ts, "Unsupported table column type for SET aggregator: " + DecimalText(type));
        destination->SetIntCellDirect(ts, n, i, 0);
        break;
      case SSQL_AGGREGATION_COUNT:
        if (type != TABLE_COLUMN_INT)
          RAISE_TABLE_MESSAGE(ts, "Unsupported table column type for COUNT aggregator: " + DecimalText(type));
        destination->SetIntCellDirect(ts, n, i, 0);
        break;
      case SSQL_AGGREGATION_CONSTANT:
        destination->SetIntCellDirect(ts, n, i,
                                      k < static_cast<int32_t>(selectColumns.size())
                                          ? ConstantValue(selectColumns[static_cast<size_t>(k)].fieldName)
                                          : 0);
        break;
      default:
        RAISE_TABLE_MESSAGE(ts, "Internal: Unknown table aggregation operator " + DecimalText(columnOperators[i]) +
                                    " in SSQL query");
    }
  }
  if (!groupByColumnNumbers.empty() && groupByMap != nullptr) groupByMap->SetValue(ts, groupKey, n + 1);
}

// ---------------------------------------------------------------------------------------
// Integer groups in memory

namespace {

// The most memory the groups of one statement may hold in memory; past it they move to
// the result table and the map of groups.
constexpr int64_t kIntegerGroupsMemoryBytes = int64_t(64) << 20;
std::atomic<int64_t> integerGroupsMemoryBoundForTesting{0};

// The slots a group may need at most: a power of two at most half full has fewer than
// 4 a group, and while it doubles the old ones are held with the new.
constexpr size_t kSlotsPerGroupAtMost = 6;

bool IsIntegerType(int32_t type) { return type == TABLE_COLUMN_INT || type == TABLE_COLUMN_DATABASE_ITEMNUM; }

uint64_t HashKeys(const int64_t* keys, size_t count) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < count; k++) {
    h ^= static_cast<uint64_t>(keys[k]) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

}  // namespace

SSQLIntegerGroups::SSQLIntegerGroups(LocalFileTable* table, size_t columns, size_t keyCount)
    : destination(table), width(columns), keys(keyCount) {}

void SSQLIntegerGroups::SetMemoryBoundForTesting(int64_t bytes) { integerGroupsMemoryBoundForTesting = bytes; }

int64_t SSQLIntegerGroups::Footprint(size_t capacity, size_t slotCount, size_t oldSlots) const {
  return static_cast<int64_t>(capacity * (width + keys) * sizeof(int64_t) +
                              (slotCount + oldSlots) * sizeof(uint32_t));
}

namespace {

// The value a cell of the width (1, 2, 4, or 0 for 8 bytes) gives back once value is
// stored in it: the low bytes sign-extended, all ones as NULL (Stored, for the widths
// the groups allow).
inline int64_t StoredInWidth(char narrow, int64_t value) {
  switch (narrow) {
    case 1:
      return static_cast<int8_t>(value) == -1 ? kTableNullInt : static_cast<int8_t>(value);
    case 2:
      return static_cast<int16_t>(value) == -1 ? kTableNullInt : static_cast<int16_t>(value);
    case 4:
      return static_cast<int32_t>(value) == -1 ? kTableNullInt : static_cast<int32_t>(value);
    default:
      return value;
  }
}

}  // namespace

std::unique_ptr<SSQLIntegerGroups> SSQLIntegerGroups::ForStatement(
    ThreadStruct* ts, Table* source, LocalFileTable* destination, int64_t sourceRows, const int32_t* columnOperators,
    const uint32_t* sourceColumnMap, const int32_t* sourceColumnTypes, const int64_t* columnConstants,
    const std::vector<int32_t>& groupByColumnNumbers, const std::vector<SSQLSelectColumn>& selectColumns) {
  const size_t width = static_cast<size_t>(destination->numColumns);
  const size_t keys = groupByColumnNumbers.size();
  if (keys == 0 || width == 0 || sourceRows < 0 || destination->GetNumRows() != 0) return nullptr;
  for (int32_t column : groupByColumnNumbers)
    if (column < 0 || !IsIntegerType(source->GetColumnType(static_cast<uint32_t>(column)))) return nullptr;
  std::unique_ptr<SSQLIntegerGroups> groups(new SSQLIntegerGroups(destination, width, keys));
  for (int32_t column : groupByColumnNumbers) groups->readColumns.push_back(static_cast<uint32_t>(column));
  for (size_t i = 0; i < width; i++) {
    const TableColumnInfo& cell = destination->columns[i];
    if (!IsIntegerType(cell.type) || cell.autoIncrement) return nullptr;
    if (cell.width != 1 && cell.width != 2 && cell.width != 4 && cell.width != 8) return nullptr;
    const uint32_t c = sourceColumnMap[i];
    const int32_t t = sourceColumnTypes[i];
    int64_t first = 0;
    switch (columnOperators[i]) {
      case SSQL_AGGREGATION_NONE:
        // A plain copy of an integer column (or NULL where nothing feeds the column).
        if (c != kNoSourceColumn && !IsIntegerType(t)) return nullptr;
        break;
      case SSQL_AGGREGATION_SUM:
      case SSQL_AGGREGATION_MAX:
      case SSQL_AGGREGATION_MIN:
        // Floats fold as floats; every other type leaves the cell NULL.
        if (c == kNoSourceColumn || t == TABLE_COLUMN_FLOAT) return nullptr;
        first = kTableNullInt;
        break;
      case SSQL_AGGREGATION_COUNT:
        if (cell.type != TABLE_COLUMN_INT) return nullptr;
        break;
      case SSQL_AGGREGATION_CONSTANT:
        first = i < selectColumns.size() ? ConstantValue(selectColumns[i].fieldName) : 0;
        break;
      default:
        return nullptr;
    }
    // A column that reads its source: the source cell must be an integer one (a set
    // cell would read as its number of items).
    int32_t at = -1;
    bool reads = c != kNoSourceColumn && (columnOperators[i] == SSQL_AGGREGATION_NONE || t == TABLE_COLUMN_INT);
    if (columnOperators[i] == SSQL_AGGREGATION_COUNT || columnOperators[i] == SSQL_AGGREGATION_CONSTANT) reads = false;
    if (reads) {
      if (!IsIntegerType(source->GetColumnType(c))) return nullptr;
      at = static_cast<int32_t>(groups->readColumns.size());
      groups->readColumns.push_back(c);
    }
    groups->read.push_back(at);
    groups->operators.push_back(columnOperators[i]);
    groups->types.push_back(t);
    groups->constants.push_back(columnConstants[i]);
    groups->initial.push_back(first);
    groups->narrow.push_back(cell.width == 8 ? 0 : static_cast<char>(cell.width));
  }
  groups->readValues.assign(groups->readColumns.size(), 0);
  groups->scratchRow.assign(destination->rowSize, 0);
  for (size_t i = 0; i < width; i++)
    groups->plans.push_back({groups->operators[i], groups->read[i], groups->types[i] == TABLE_COLUMN_INT,
                             groups->narrow[i], groups->constants[i]});
  for (size_t i = 0; i < width; i++)
    groups->initial[i] = groups->Stored(ts, static_cast<uint32_t>(i), groups->initial[i]);
  // A report's columns (its keys copied, full-width sums of integer columns, constants)
  // fold by a shorter plan.
  groups->simpleFold = true;
  for (const FoldPlan& plan : groups->plans) {
    if (plan.op == SSQL_AGGREGATION_NONE && plan.read >= 0)
      groups->simplePlans.push_back({SimpleFold::kCopy, plan.narrow, plan.read, 0});
    else if (plan.op == SSQL_AGGREGATION_SUM && plan.integerSource && plan.narrow == 0)
      groups->simplePlans.push_back({SimpleFold::kSum, 0, plan.read, 0});
    else if (plan.op == SSQL_AGGREGATION_CONSTANT)
      groups->simplePlans.push_back({SimpleFold::kConstant, 0, 0, StoredInWidth(plan.narrow, plan.constant)});
    else
      groups->simpleFold = false;
  }
  // The groups' cells and keys get their room once, for as many groups as rows (a
  // cross-reference table often has a group per row) or as the bound leaves beside the
  // slots those groups may need: they never move, and pages a large table with few
  // groups leaves untouched take no memory. The slots start small and double.
  const int64_t forTesting = integerGroupsMemoryBoundForTesting;
  groups->memoryBound = forTesting > 0 ? forTesting : kIntegerGroupsMemoryBytes;
  const int64_t perGroup =
      static_cast<int64_t>((width + keys) * sizeof(int64_t) + kSlotsPerGroupAtMost * sizeof(uint32_t));
  const size_t capacity =
      static_cast<size_t>(std::min(std::max<int64_t>(sourceRows, 1), groups->memoryBound / perGroup));
  size_t slotCount = 64;
  while (slotCount < 2 * std::min<size_t>(capacity, 32768)) slotCount *= 2;
  if (capacity == 0 || groups->Footprint(capacity, slotCount, 0) > groups->memoryBound) return nullptr;
  // Every slot is written now: its pages are made present in one call, not a fault each.
  groups->slots.reserve(slotCount);
  platform::PrefaultWritableRange(groups->slots.data(), slotCount * sizeof(uint32_t));
  groups->slots.assign(slotCount, 0);
  // Not value-initialized: only the groups made are written, and read.
  groups->cells.reset(new int64_t[capacity * width]);
  groups->groupKeys.reset(new int64_t[capacity * keys]);
  groups->groupCapacity = capacity;
  return groups;
}

int64_t SSQLIntegerGroups::Stored(ThreadStruct* ts, uint32_t column, int64_t value) {
  // A narrow cell keeps the low bytes of the value and reads back sign-extended, all
  // ones as NULL: worked out here for the usual widths, through a row image for others.
  const char width = narrow[column];
  if (width == 0 || width == 1 || width == 2 || width == 4) return StoredInWidth(width, value);
  destination->SetIntInRowBuffer(ts, scratchRow.data(), column, value);
  return destination->GetIntCell(ts, scratchRow.data(), column);
}

void SSQLIntegerGroups::Grow() {
  std::vector<uint32_t> larger(slots.size() * 2, 0);
  const uint64_t mask = larger.size() - 1;
  for (int64_t g = 0; g < groups; g++) {
    uint64_t at = HashKeys(&groupKeys[static_cast<size_t>(g) * keys], keys) & mask;
    while (larger[at] != 0) at = (at + 1) & mask;
    larger[at] = static_cast<uint32_t>(g + 1);
  }
  slots.swap(larger);
}

inline int64_t* SSQLIntegerGroups::AddGroup(const int64_t* groupKey, uint64_t at) {
  const size_t g = static_cast<size_t>(groups);
  // A new group: the cells and keys have room for so many; the slots may have to
  // double, holding the old ones with the new while they do.
  if (g == groupCapacity) return nullptr;
  const bool growSlots = (g + 1) * 2 > slots.size();
  if (growSlots && Footprint(groupCapacity, 2 * slots.size(), slots.size()) > memoryBound) return nullptr;
  groups++;
  slots[at] = static_cast<uint32_t>(g + 1);
  // The groups fill their room in order: its pages are made present a stretch at a
  // time ahead of them (never past the room), not a fault each.
  if (g == prefaultedGroups) {
    prefaultedGroups = std::min(groupCapacity, g + std::max<size_t>(kPrefaultBytes / ((width + keys) * sizeof(int64_t)), 1));
    platform::PrefaultWritableRange(&cells[g * width], (prefaultedGroups - g) * width * sizeof(int64_t));
    platform::PrefaultWritableRange(&groupKeys[g * keys], (prefaultedGroups - g) * keys * sizeof(int64_t));
  }
  int64_t* key = &groupKeys[g * keys];
  if (keys == 1)
    *key = *groupKey;
  else
    std::memcpy(key, groupKey, keys * sizeof(int64_t));
  int64_t* row = &cells[g * width];
  std::memcpy(row, initial.data(), width * sizeof(int64_t));
  if (growSlots) Grow();
  return row;
}

int64_t* SSQLIntegerGroups::FindOrAddGroup(ThreadStruct* ts, const int64_t* groupKey) {
  const uint64_t mask = slots.size() - 1;
  uint64_t at = HashKeys(groupKey, keys) & mask;
  while (uint32_t entry = slots[at]) {
    const size_t g = entry - 1;
    if (std::equal(groupKey, groupKey + keys, &groupKeys[g * keys])) return &cells[g * width];
    at = (at + 1) & mask;
  }
  return AddGroup(groupKey, at);
}

inline int64_t* SSQLIntegerGroups::FindOrAddGroupOfKey(int64_t key) {
  // One key (a report's item column): hashed and compared as one value, in the slot
  // HashKeys gives it, so that the groups and their slots are the same either way.
  const uint64_t mask = slots.size() - 1;
  uint64_t h = 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(key) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  uint64_t at = h & mask;
  while (uint32_t entry = slots[at]) {
    if (groupKeys[entry - 1] == key) return &cells[(entry - 1) * width];
    at = (at + 1) & mask;
  }
  return AddGroup(&key, at);
}

bool SSQLIntegerGroups::Fold(ThreadStruct* ts, Table* source, int64_t sourceRow) {
  // The row's cells in one read (integer cells: the set rule of GetIntCell never applies).
  Read(ts, source, sourceRow);
  return FoldRead(ts);
}

const int64_t* SSQLIntegerGroups::Read(ThreadStruct* ts, Table* source, int64_t sourceRow) {
  source->GetIntCells(ts, sourceRow, readColumns.data(), readColumns.size(), readValues.data());
  return readValues.data();
}

size_t SSQLIntegerGroups::AlsoRead(uint32_t column) {
  // A column read already (an anti-join's value is often the group key) is read once.
  for (size_t k = 0; k < readColumns.size(); k++)
    if (readColumns[k] == column) return k;
  // After the keys and the columns' cells, so that neither moves.
  readColumns.push_back(column);
  readValues.push_back(0);
  return readColumns.size() - 1;
}

const int64_t* SSQLIntegerGroups::ReadRows(ThreadStruct* ts, LocalFileTable* source, int64_t firstRow, int64_t count) {
  readBlock.resize(static_cast<size_t>(count) * readColumns.size());
  source->GetIntCellsOfRows(ts, firstRow, count, readColumns.data(), readColumns.size(), readBlock.data());
  return readBlock.data();
}

bool SSQLIntegerGroups::FoldRead(ThreadStruct* ts) { return FoldCells(ts, readValues.data()); }

bool SSQLIntegerGroups::FoldCells(ThreadStruct* ts, const int64_t* values) {
  int64_t* row = keys == 1 ? FindOrAddGroupOfKey(values[0]) : FindOrAddGroup(ts, values);
  if (row == nullptr) return false;
  if (simpleFold) {
    // As the general fold below does for these operators, column by column in the same
    // order (a sum that overflows leaves the columns after it as they were).
    const SimpleFold* plan = simplePlans.data();
    for (size_t k = 0; k < width; k++, plan++) {
      int64_t& d = row[k];
      switch (plan->kind) {
        case SimpleFold::kCopy:
          d = StoredInWidth(plan->narrow, values[plan->read]);
          break;
        case SimpleFold::kSum: {
          const int64_t b = values[plan->read];
          if (b == kTableNullInt) break;
          if (d == kTableNullInt) {
            d = b;
            break;
          }
          int64_t sum;
          if (__builtin_add_overflow(d, b, &sum) || sum == kTableNullInt)
            RaiseSumOverflow(ts, destination, static_cast<uint32_t>(k));
          d = sum;
          break;
        }
        case SimpleFold::kConstant:
          d = plan->constant;
          break;
      }
    }
    return true;
  }
  // Column by column as copy_row_with_aggregation folds a row into its group's row.
  const FoldPlan* plan = plans.data();
  for (size_t k = 0; k < width; k++, plan++) {
    int64_t& d = row[k];
    switch (plan->op) {
      case SSQL_AGGREGATION_NONE:
        d = plan->read < 0 ? kTableNullInt : StoredInWidth(plan->narrow, values[plan->read]);
        break;
      case SSQL_AGGREGATION_SUM: {
        if (!plan->integerSource) break;
        const int64_t b = values[plan->read];
        if (b == kTableNullInt) break;
        int64_t sum = b;
        if (d != kTableNullInt && __builtin_add_overflow(d, b, &sum))
          RaiseSumOverflow(ts, destination, static_cast<uint32_t>(k));
        if (!FitsIntegerCell(sum, plan->narrow == 0 ? 8 : plan->narrow))
          RaiseSumOverflow(ts, destination, static_cast<uint32_t>(k));
        d = StoredInWidth(plan->narrow, sum);
        break;
      }
      case SSQL_AGGREGATION_MAX:
      case SSQL_AGGREGATION_MIN: {
        if (!plan->integerSource) break;
        const int64_t b = values[plan->read];
        if (b == kTableNullInt) break;
        const bool isMax = plan->op == SSQL_AGGREGATION_MAX;
        if (d == kTableNullInt || (isMax ? d < b : b < d)) d = StoredInWidth(plan->narrow, b);
        break;
      }
      case SSQL_AGGREGATION_COUNT:
        if (d != kTableNullInt) d = StoredInWidth(plan->narrow, d + 1);
        break;
      case SSQL_AGGREGATION_CONSTANT:
        d = StoredInWidth(plan->narrow, plan->constant);
        break;
    }
  }
  return true;
}

void SSQLIntegerGroups::WriteRows(ThreadStruct* ts, const ResultTopRows* top) {
  if (written) return;
  written = true;
  const bool keepsTop = top != nullptr && top->rows >= 0 && top->rows < groups && top->column < width &&
                        destination->columns[top->column].type == TABLE_COLUMN_INT && narrow[top->column] == 0;
  if (!keepsTop) {
    destination->AppendIntRows(ts, destination->GetNumRows(), cells.get(), groups);
    return;
  }
  // The groups the reader keeps: by the column's value as it reads it (NULL as 0), then
  // by their order, which is the order their rows arrive in. Its own way: a bounded heap
  // whose front is the worst group held, which a later group displaces only by a better
  // value (it loses every tie), so that most groups cost one comparison. They are
  // written in their order.
  const size_t column = top->column;
  const bool ascending = top->ascending;
  const size_t wanted = static_cast<size_t>(top->rows);
  struct Held {
    int64_t value;
    uint32_t group;
  };
  // a before b in the reader's order: the heap's front is the last of the groups held.
  auto before = [ascending](const Held& a, const Held& b) {
    if (a.value != b.value) return ascending ? a.value < b.value : a.value > b.value;
    return a.group < b.group;
  };
  std::vector<Held> heap;
  heap.reserve(wanted);
  for (uint32_t g = 0; wanted > 0 && g < static_cast<uint32_t>(groups); g++) {
    int64_t v = cells[static_cast<size_t>(g) * width + column];
    if (v == kTableNullInt) v = 0;
    if (heap.size() < wanted) {
      heap.push_back({v, g});
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (ascending ? v < heap.front().value : v > heap.front().value) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = {v, g};
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::vector<uint32_t> order;
  order.reserve(heap.size());
  for (const Held& held : heap) order.push_back(held.group);
  std::sort(order.begin(), order.end());
  std::vector<int64_t> rows(static_cast<size_t>(top->rows) * width);
  for (size_t k = 0; k < static_cast<size_t>(top->rows); k++)
    std::copy_n(cells.get() + static_cast<std::ptrdiff_t>(static_cast<size_t>(order[k]) * width), width,
                rows.begin() + static_cast<std::ptrdiff_t>(k * width));
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Grouped in memory: writing the " << top->rows << " of " << groups << " groups the reader keeps.\n";
  destination->AppendIntRows(ts, destination->GetNumRows(), rows.data(), top->rows);
}

void SSQLIntegerGroups::HandOver(ThreadStruct* ts, MultiIntegerHashMap* groupByMap) {
  const int64_t first = destination->GetNumRows();
  WriteRows(ts);
  for (int64_t g = 0; g < groups; g++)
    groupByMap->SetValue(ts, &groupKeys[static_cast<size_t>(g) * keys], first + g + 1);
  cells.reset();
  groupKeys.reset();
  std::vector<uint32_t>().swap(slots);
}
