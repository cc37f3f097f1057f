#include "tables/ssql_aggregation.h"

#include <cstring>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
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
