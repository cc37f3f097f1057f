// LocalFileTable: set columns. A set cell holds a list number of the column's
// IntegerLists store (sets/<column> in the table's folder under Tables): 0 is the empty
// set without a list, and list number 0 is never given to a cell. A NULL cell counts as
// the empty set wherever a set is added to or read from; its size reads as NULL.
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/table_support.h"

namespace {

// A new list number for a cell of the store: never 0.
int64_t NewSetListNum(ThreadStruct* ts, IntegerLists* lists) {
  int64_t n = lists->GetNextListNum(ts);
  if (n == 0) n = lists->GetNextListNum(ts);
  return n;
}

}  // namespace

int64_t LocalFileTable::GetSetItemCount(ThreadStruct* ts, uint32_t column, int64_t listNum) {
  if (listNum == 0) return 0;
  if (listNum == kTableNullInt) return kTableNullInt;
  return GetSetColumnIntegerLists(ts, column)->GetListItemCount(ts, listNum);
}

// The cell's list number, a new one stored in the cell when it has none (0, NULL, or a
// row not written yet).
static int64_t CellListNum(ThreadStruct* ts, LocalFileTable* table, IntegerLists* lists, int64_t row,
                           uint32_t column) {
  int64_t n = row < table->numRows ? table->GetIntCell(ts, row, column, false) : 0;
  if (n != 0 && n != kTableNullInt) return n;
  n = NewSetListNum(ts, lists);
  table->SetIntCell(ts, row, column, n);
  return n;
}

void LocalFileTable::AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) {
  if (columns[column].type != TABLE_COLUMN_SET)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to add set value to column ") + DecimalText(column) +
                                " of table " + name + ", but that column is not a SET column");
  IntegerLists* lists = GetSetColumnIntegerLists(ts, column);
  int64_t n = CellListNum(ts, this, lists, row, column);
  lists->AddItemToList(ts, n, item);
}

void LocalFileTable::MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                                  uint32_t otherColumn) {
  if (columns[column].type != TABLE_COLUMN_SET)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to do set merge to non-set column ") + DecimalText(column) +
                                " of table " + name);
  if (other->columns[otherColumn].type != TABLE_COLUMN_SET)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to do set merge from non-set column ") +
                                DecimalText(otherColumn) + " of table " + other->name);
  IntegerLists* lists = GetSetColumnIntegerLists(ts, column);
  int64_t n = CellListNum(ts, this, lists, row, column);
  int64_t m = other->GetSetCellListNum(ts, otherRow, otherColumn);
  if (m == kTableNullInt) return;  // the empty set
  IntegerLists* source = other->GetSetColumnIntegerLists(ts, otherColumn);
  lists->MergeList(ts, n, source, m);
  source->FreeArrayCache(ts, m);
}
