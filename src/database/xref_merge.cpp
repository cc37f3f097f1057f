// The last stages of the cross-reference build: the sorted segments of a group become
// one local table with one row per key (the merged table, "xref<N>_update"), which is
// uploaded to an SQL server when the database lives on one, and whose rows are then
// grouped once more into the group's cross-reference table by one SQL statement. A
// hierarchical group's statement replaces each bottom-level item by every one of its
// super items through the field's bottom-level item table.
//
// Keys compare in the merge exactly as in the hash map and the segment sort (texts by
// their bytes, or without regard to ASCII case for a field whose log field is not
// case-sensitive), so the rows never depend on how many segments the budget made. Of
// case variants that combine, the row keeps the text seen first in the pass: the
// lowest segment's, and within a segment the first one the hash map saw.
#include <algorithm>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/raise_text.h"
#include "core/test_kill_point.h"
#include "core/unset_allocator.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/operation_tracker.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/multi_integer_hash_map.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"

namespace {

constexpr int kXrefDebugCategoryXrefMerge = 23;
// Up to this many segments a linear scan picks the next row; past it a heap does.
constexpr size_t kLinearPickSegments = 8;

const char* TableColumnTypeName(int32_t type) {
  switch (type) {
    case TABLE_COLUMN_INT: return "int";
    case TABLE_COLUMN_FLOAT: return "float";
    case TABLE_COLUMN_DATABASE_ITEMNUM: return "database_itemnum";
    case TABLE_COLUMN_CUSTOM_ITEMNUM: return "custom_itemnum";
    case TABLE_COLUMN_SET: return "set";
    case TABLE_COLUMN_VARCHAR: return "varchar";
    default: return "unknown";
  }
}

// The key of one row, read once: an integer per key column, and for a text key its
// text (NULL as a missing text, after every text, as the segment sort orders it).
struct RowKey {
  std::vector<int64_t> integers;
  std::vector<std::string> texts;
  std::vector<bool> nullTexts;
};

// How the key columns compare: the segments' sort order.
struct KeyOrder {
  std::vector<uint32_t> columns;
  std::vector<bool> text;
  std::vector<bool> folded;

  void Read(ThreadStruct* ts, LocalFileTable* table, int64_t row, RowKey& key) const {
    size_t n = columns.size();
    key.integers.resize(n);
    key.texts.resize(n);
    key.nullTexts.resize(n);
    for (size_t i = 0; i < n; i++) {
      int64_t value = table->GetIntCell(ts, row, columns[i], false);
      key.integers[i] = value;
      if (!text[i]) continue;
      key.nullTexts[i] = value == kTableNullInt;
      if (!key.nullTexts[i]) key.texts[i] = table->GetStringValueFromOffset(ts, columns[i], value);
    }
  }

  int Compare(const RowKey& a, const RowKey& b) const {
    for (size_t i = 0; i < columns.size(); i++) {
      int order;
      if (!text[i]) {
        order = a.integers[i] < b.integers[i] ? -1 : (a.integers[i] > b.integers[i] ? 1 : 0);
      } else if (a.nullTexts[i] || b.nullTexts[i]) {
        order = a.nullTexts[i] == b.nullTexts[i] ? 0 : (a.nullTexts[i] ? 1 : -1);
      } else if (folded[i]) {
        order = compare_ignoring_ascii_case(a.texts[i].c_str(), b.texts[i].c_str());
      } else {
        int c = strcmp(a.texts[i].c_str(), b.texts[i].c_str());
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      if (order != 0) return order;
    }
    return 0;
  }
};

struct SegmentCursor {
  LocalFileTable* table = nullptr;
  int64_t number = 0;
  int64_t position = 0;
  int64_t rows = 0;
  RowKey key;
};

// Releases the merge's open tables however it ends.
struct OpenTables {
  ThreadStruct* ts;
  std::vector<SegmentCursor>* segments;
  LocalFileTable** output;
  ~OpenTables() {
    for (SegmentCursor& s : *segments) {
      if (s.table == nullptr) continue;
      try {
        release_table(ts, s.table);
      } catch (const sstring&) {
        ts->ClearError();
      }
      s.table = nullptr;
    }
    if (*output != nullptr) {
      try {
        release_table(ts, *output);
      } catch (const sstring&) {
        ts->ClearError();
      }
      *output = nullptr;
    }
  }
};

[[noreturn]] void RaiseSumTooLarge(ThreadStruct* ts, int64_t group, int64_t position, int64_t width) {
  XrefGroupInfo* info = get_xref_group_info(ts, group);
  DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, info->fieldNumbers[position]);
  SetErrorParameter(ts, 1, info->name);
  SetErrorParameter(ts, 2, field->GetName(ts));
  SetErrorParameter(ts, 3, DecimalText(width * 8));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
}

// Starts output row r of a new key: the key cells copied from the source row, sums 0,
// sets empty, maxima and minima NULL.
void StartOutputRow(ThreadStruct* ts, XrefGroupBuildInfo& b, LocalFileTable* source, int64_t sourceRow,
                    LocalFileTable* output, int64_t r) {
  for (size_t k = 0; k < b.columnClasses.size(); k++) {
    uint32_t column = static_cast<uint32_t>(k);
    int32_t type = b.columnTypes[k];
    switch (b.columnClasses[k]) {
      case AGGREGATION_CLASS_NONE:
        if (type == TABLE_COLUMN_VARCHAR) {
          int64_t offset = source->GetIntCell(ts, sourceRow, column, false);
          if (offset == kTableNullInt) {
            output->SetStringCell(ts, r, column, nullptr);
          } else {
            sstring text(source->GetStringValueFromOffset(ts, column, offset));
            output->SetStringCell(ts, r, column, text.text);
          }
        } else {
          output->SetIntCell(ts, r, column, source->GetIntCell(ts, sourceRow, column, false));
        }
        break;
      case AGGREGATION_CLASS_UNIQUE: output->SetIntCell(ts, r, column, 0); break;
      case AGGREGATION_CLASS_SUM:
        if (type == TABLE_COLUMN_FLOAT) output->SetFloatCell(ts, r, column, 0.0);
        else output->SetIntCell(ts, r, column, 0);
        break;
      default:
        if (type == TABLE_COLUMN_FLOAT) output->SetFloatCell(ts, r, column, kTableNullFloat);
        else output->SetIntCell(ts, r, column, kTableNullInt);
    }
  }
  if (output->GetNumRows() <= r) output->SetNumRows(r + 1);
}

// Folds the source row into output row r by each column's class.
void CombineRow(ThreadStruct* ts, XrefGroupBuildInfo& b, LocalFileTable* source, int64_t sourceRow,
                LocalFileTable* output, int64_t r) {
  for (size_t k = 0; k < b.columnClasses.size(); k++) {
    uint32_t column = static_cast<uint32_t>(k);
    uint32_t from = static_cast<uint32_t>(b.columnSourceMap[k]);
    bool isFloat = b.columnTypes[k] == TABLE_COLUMN_FLOAT;
    switch (b.columnClasses[k]) {
      case AGGREGATION_CLASS_NONE: break;  // the key of the row's first source stays
      case AGGREGATION_CLASS_UNIQUE: {
        int64_t list = source->GetSetCellListNum(ts, sourceRow, from);
        if (list != 0 && list != kTableNullInt) output->MergeSetCell(ts, r, column, source, sourceRow, from);
        break;
      }
      case AGGREGATION_CLASS_SUM:
        if (isFloat) {
          double v = source->GetFloatCell(ts, sourceRow, from);
          if (v != kTableNullFloat) output->SetFloatCell(ts, r, column, output->GetFloatCell(ts, r, column) + v);
        } else {
          int64_t v = source->GetIntCell(ts, sourceRow, from, false);
          if (v == kTableNullInt) break;
          int64_t total = 0;
          int64_t width = output->columns[column].width;
          if (__builtin_add_overflow(output->GetIntCell(ts, r, column, false), v, &total) ||
              !FitsIntColumn(total, width))
            RaiseSumTooLarge(ts, b.groupNum, static_cast<int64_t>(k), width);
          output->SetIntCell(ts, r, column, total);
        }
        break;
      case AGGREGATION_CLASS_MAXIMUM:
      case AGGREGATION_CLASS_MINIMUM: {
        bool maximum = b.columnClasses[k] == AGGREGATION_CLASS_MAXIMUM;
        if (isFloat) {
          double v = source->GetFloatCell(ts, sourceRow, from);
          if (v == kTableNullFloat) break;
          double cell = output->GetFloatCell(ts, r, column);
          if (cell == kTableNullFloat || (maximum ? v > cell : v < cell)) output->SetFloatCell(ts, r, column, v);
        } else {
          int64_t v = source->GetIntCell(ts, sourceRow, from, false);
          if (v == kTableNullInt) break;
          int64_t cell = output->GetIntCell(ts, r, column, false);
          if (cell == kTableNullInt || (maximum ? v > cell : v < cell)) output->SetIntCell(ts, r, column, v);
        }
        break;
      }
      default:
        RAISE_ESCAPED_MESSAGE(
            ts, sstring("Internal: unknown aggregation class in xref merge: ") + DecimalText(b.columnClasses[k]));
    }
  }
}

// The next segment to take a row from: the smallest current key, of equal keys the
// lower segment. Past a handful of segments the pick goes through a heap.
class SegmentPicker {
 public:
  SegmentPicker(std::vector<SegmentCursor>& segments, const KeyOrder& order)
      : segments(segments), order(order), useHeap(segments.size() > kLinearPickSegments), heap(Later{this}) {
    if (useHeap) {
      for (size_t i = 0; i < segments.size(); i++)
        if (segments[i].position < segments[i].rows) heap.push(i);
    }
  }
  // -1 when every segment is used up.
  int64_t Pick() {
    if (useHeap) return heap.empty() ? -1 : static_cast<int64_t>(heap.top());
    int64_t best = -1;
    for (size_t i = 0; i < segments.size(); i++) {
      if (segments[i].position >= segments[i].rows) continue;
      if (best < 0 || order.Compare(segments[i].key, segments[static_cast<size_t>(best)].key) < 0)
        best = static_cast<int64_t>(i);
    }
    return best;
  }
  // The picked segment has moved on (its key is read again when it has rows left).
  void Advanced(size_t i) {
    if (!useHeap) return;
    heap.pop();
    if (segments[i].position < segments[i].rows) heap.push(i);
  }

 private:
  struct Later {
    SegmentPicker* picker;
    bool operator()(size_t a, size_t b) const {
      int c = picker->order.Compare(picker->segments[a].key, picker->segments[b].key);
      return c != 0 ? c > 0 : a > b;
    }
  };
  std::vector<SegmentCursor>& segments;
  const KeyOrder& order;
  bool useHeap;
  std::priority_queue<size_t, std::vector<size_t>, Later> heap;
};

sstring OrderClause(ThreadStruct* ts, XrefGroupInfo* group, SQLServerType type) {
  if (group->sortField < 0) return sstring();
  sstring clause = QuoteSQLIdentifier(ts, XrefColumnName(ts, group->sortField).text, type);
  if (group->sortDirection == "descending") clause += " desc";
  return clause;
}

// A key field that is joined to its bottom-level item table in a hierarchical group:
// only normalized fields have one.
bool JoinsHierarchy(ThreadStruct* ts, XrefGroupInfo* group, DatabaseFieldInfo* field) {
  return group->hierarchical && field->GetAggregationOperator(ts) == AGGREGATION_NONE &&
         field->GetType(ts) == DATABASE_FIELD_TYPE_STRING;
}

// The place of the one key field of a hierarchical group whose other fields are all
// integer sums (the group's rows then total under each super item of their key), or -1
// for another group.
int64_t HierarchicalSumsKey(ThreadStruct* ts, XrefGroupInfo* group) {
  if (!group->hierarchical) return -1;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t key = -1;
  for (int64_t i = 0; i < group->numberOfFields; i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, group->fieldNumbers[i]);
    int32_t op = field->GetAggregationOperator(ts);
    if (op == AGGREGATION_INT_SUM || op == AGGREGATION_INT64_SUM) continue;
    if (key >= 0 || !JoinsHierarchy(ts, group, field)) return -1;
    key = i;
  }
  return key;
}

// Sized without zeroing: written in whole right after (zeroing a bottom-level table's
// worth of cells first cost more than reading them).
using UnsetNumbers = std::vector<int64_t, UnsetAllocator<int64_t>>;

// Releases the tables of the grouping below however it ends.
struct ReleasedTables {
  ThreadStruct* ts;
  std::vector<LocalFileTable*> tables;
  ~ReleasedTables() {
    for (LocalFileTable* table : tables) {
      if (table == nullptr) continue;
      try {
        release_table(ts, table);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  }
};

// The rows of the merged table of a group of HierarchicalSumsKey, totalled under each
// super item of their key, written back in place of the merged rows (a row per super
// item): what
// joining the merged rows to the field's bottom-level item table and grouping them by
// super item gives, without the join. One pass through the bottom-level item table
// lists each item's super items (in the table's order, as the join meets them) in
// arrays indexed by item number; the merged rows, in their order, then add their sums
// to their super items' rows, which take their places in the order the join would
// first meet them. A key without super items (NULL, or an item the table lacks) totals
// under NULL, as the join's row without a right row does. A sum that no longer fits
// its column leaves the work to the statement (whose error names it): false, and
// nothing is written. The merged table is a work table of this step only, so its rows
// are replaced rather than a second work table made, written and dropped (a small
// build has several such groups, and each table costs its folder, header and lock).
bool GroupUnderSuperItems(ThreadStruct* ts, SQLDatabase* database, int64_t xrefGroupNum, int64_t keyPosition,
                          const sstring& merged) {
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  const sstring bottomName = database->BottomLevelItemsTableName(ts, group->fieldNumbers[keyPosition]);
  ReleasedTables open{ts, {}};
  LocalFileTable* bottom = NewLocalFileTableFromSstring(ts, nullptr, bottomName, false, false, nullptr, false, 0);
  open.tables.push_back(bottom);
  const int32_t superColumn = bottom->GetColumnNumber(ts, "superitem");
  const int32_t itemColumn = bottom->GetColumnNumber(ts, "bottomlevelitem");
  if (superColumn < 0 || itemColumn < 0) return false;
  // The join reads the bottom-level items through the table's index, which it adds when
  // the table has none: the index stays as the join leaves it. It is read here under its
  // shared lock, held until the look-ups end (the index goes first), so that only the
  // pages the look-ups reach are read, not the whole store.
  std::unique_ptr<FileLock> indexLock;
  std::unique_ptr<IntegerLists> index(bottom->GetNonUniqueIndexHeld(ts, "bottomlevelitem", &indexLock));
  if (index == nullptr && !bottom->IsScratchTable()) {
    bottom->AddNonUniqueIndex(ts, "bottomlevelitem", "bottomlevelitem");
    index.reset(bottom->GetNonUniqueIndexHeld(ts, "bottomlevelitem", &indexLock));
  }

  const int64_t bottomRows = bottom->GetNumRows();
  const uint32_t readColumns[2] = {static_cast<uint32_t>(superColumn), static_cast<uint32_t>(itemColumn)};
  LocalFileTable* source = NewLocalFileTableFromSstring(ts, nullptr, merged, false, false, nullptr, false, 0);
  open.tables.push_back(source);
  const int64_t rows = source->GetNumRows();
  // Few merged rows beside many bottom-level items (an update's new rows in a large
  // database): each merged item's super items are read through the index, rather than
  // the whole table; the answers are the same, the rows of an item coming in the table's
  // order either way. A look-up (the item's index list, then its rows) costs as much as
  // reading a few tens of bottom-level rows whole: below 24 rows a merged row, the table
  // is read whole (an update of a tenth of a database's lines reads its pages' table
  // whole).
  constexpr int64_t kItemsPerMergedRowToLookUp = 24;
  const bool lookUp = index != nullptr && rows * kItemsPerMergedRowToLookUp < bottomRows;

  // Each item's super items, in the table's order: firstSuper[item] .. firstSuper[item + 1)
  // of the super items read whole (see superCells below), or the span of supers recorded
  // for the item in lookedUp (looked up).
  int64_t largestItem = 0;
  // (Sized without zeroing: the pass in item order writes every entry; the other way
  // fills it with zeros first.)
  std::vector<uint32_t, UnsetAllocator<uint32_t>> firstSuper;
  UnsetNumbers supers;
  // The items looked up, by open addressing (item numbers are positive: 0 marks a free
  // slot), with twice as many slots as merged rows, so that it never fills.
  std::vector<int64_t> lookedUpItems;
  std::vector<std::pair<uint32_t, uint32_t>> lookedUpSpans;
  size_t lookedUpMask = 0;
  const int64_t granularity = lookUp ? bottom->GetNonUniqueIndexGranularity(ts, "bottomlevelitem") : 0;
  std::vector<int64_t> itemRows;
  std::vector<int64_t> itemPairs;
  // The super items of item (a positive item number) through the index, false for a
  // row whose numbers the statement must judge.
  auto lookUpItem = [&](int64_t item, std::pair<uint32_t, uint32_t>& span) {
    const int64_t list = NonUniqueIndexListOf(item);
    const bool compare = list != item || granularity != 0;
    itemRows.clear();
    ListIterator it;
    // The held lock keeps catch-ups and DROP INDEX out, not a table replaced through SQL:
    // its readers are told (PagesChangedUnderReader), and the statement then groups the
    // rows.
    try {
      index->IntegratePendingItems(ts, list);
      for (int64_t t = index->StartListIteration(ts, list, &it); t != kListIterationEnd;
           t = index->GetNextListItem(ts, &it)) {
        if (t - 1 >= bottomRows) break;
        if (t >= 1) itemRows.push_back(t - 1);
      }
    } catch (const PagesChangedUnderReader&) {
      return false;
    }
    std::sort(itemRows.begin(), itemRows.end());
    itemRows.erase(std::unique(itemRows.begin(), itemRows.end()), itemRows.end());
    span.first = static_cast<uint32_t>(supers.size());
    // An item's rows are mostly one run (its super items are added together): each run of
    // consecutive rows is read in one go.
    for (size_t at = 0, end; at < itemRows.size(); at = end) {
      for (end = at + 1; end < itemRows.size() && itemRows[end] == itemRows[end - 1] + 1;) end++;
      itemPairs.resize((end - at) * 2);
      bottom->GetIntCellsOfRows(ts, itemRows[at], static_cast<int64_t>(end - at), readColumns, 2, itemPairs.data());
      for (size_t k = 0; k < end - at; k++) {
        const int64_t* pair = &itemPairs[k * 2];
        if (compare && pair[1] != item) continue;
        if (pair[0] <= 0 || pair[0] == kTableNullInt) return false;
        supers.push_back(pair[0]);
      }
    }
    span.second = static_cast<uint32_t>(supers.size());
    return true;
  };
  // Read whole, the table needs no index here: it closes now, as the join would leave it.
  if (!lookUp) {
    index.reset();
    indexLock.reset();
  } else {
    size_t slots = 16;
    while (slots < static_cast<size_t>(rows) * 2) slots *= 2;
    lookedUpItems.assign(slots, 0);
    lookedUpSpans.resize(slots);
    lookedUpMask = slots - 1;
  }
  // Read whole: each row's pair (super item, item). A table in item order keeps it, and
  // its super items are read from it in place (superStride 2); otherwise they are copied
  // out into supers, sorted by item (superStride 1).
  UnsetNumbers pairs;
  const int64_t* superCells = nullptr;
  size_t superStride = 1;
  if (!lookUp) {
    pairs.resize(static_cast<size_t>(bottomRows) * 2);
    if (bottomRows > 0) bottom->GetIntCellsOfRows(ts, 0, bottomRows, readColumns, 2, pairs.data());
    // The table is written item by item, in item order (each item with its super
    // items): then its last row holds the largest item, and one pass finds each item's
    // run and sees the order hold. Items that never fall, from 1 up to the last row's,
    // are all positive numbers, so the pass compares each row's item with the one before
    // and does more only where a new item starts (a run is 3 or 4 rows of a page's
    // table). The super items are checked where a merged row uses them: a row no merged
    // item reaches is met by no join row either. Only a table out of item order
    // (rewritten through SQL, say) is passed again and sorted by item.
    bool inItemOrder = false;
    if (bottomRows > 0) {
      const int64_t lastItem = pairs[static_cast<size_t>(bottomRows) * 2 - 1];
      // Item numbers are positive; anything else is left to the statement, and so is a
      // largest item far past the rows (not dense item numbers), as below.
      if (lastItem <= 0 || lastItem == kTableNullInt) return false;
      if (lastItem > bottomRows + (int64_t{1} << 24)) return false;
      // firstSuper[k]: the first row of an item k or above (each entry written below).
      firstSuper.resize(static_cast<size_t>(lastItem) + 2);
      uint32_t* const first = firstSuper.data();
      const int64_t* const itemCells = pairs.data() + 1;
      inItemOrder = true;
      int64_t previous = itemCells[0];
      if (previous < 1 || previous > lastItem) {
        inItemOrder = false;
      } else {
        for (int64_t k = 0; k <= previous; k++) first[k] = 0;
        for (int64_t r = 1; r < bottomRows; r++) {
          const int64_t item = itemCells[static_cast<size_t>(r) * 2];
          if (item == previous) continue;
          // An item below the one before, or past the last row's, breaks the order (and
          // its entries would lie past firstSuper's).
          if (item < previous || item > lastItem) {
            inItemOrder = false;
            break;
          }
          for (int64_t k = previous + 1; k <= item; k++) first[k] = static_cast<uint32_t>(r);
          previous = item;
        }
      }
      if (inItemOrder) {
        // previous is lastItem here: the entries past it start past the last row.
        for (size_t k = static_cast<size_t>(lastItem) + 1; k < firstSuper.size(); k++)
          first[k] = static_cast<uint32_t>(bottomRows);
        largestItem = lastItem;
        superCells = pairs.data();
        superStride = 2;
      }
    }
    if (!inItemOrder) {
      for (int64_t r = 0; r < bottomRows; r++) {
        const int64_t* pair = &pairs[static_cast<size_t>(r) * 2];
        // Item numbers are positive; anything else is left to the statement.
        if (pair[0] <= 0 || pair[1] <= 0 || pair[0] == kTableNullInt || pair[1] == kTableNullInt) return false;
        largestItem = std::max(largestItem, pair[1]);
      }
      if (largestItem > bottomRows + (int64_t{1} << 24)) return false;  // not dense item numbers
      supers.resize(static_cast<size_t>(bottomRows));
      firstSuper.assign(static_cast<size_t>(largestItem) + 2, 0);
      for (int64_t r = 0; r < bottomRows; r++)
        firstSuper[static_cast<size_t>(pairs[static_cast<size_t>(r) * 2 + 1]) + 1]++;
      for (size_t k = 1; k < firstSuper.size(); k++) firstSuper[k] += firstSuper[k - 1];
      std::vector<uint32_t> next(firstSuper.begin(), firstSuper.end() - 1);
      for (int64_t r = 0; r < bottomRows; r++) {
        const int64_t* pair = &pairs[static_cast<size_t>(r) * 2];
        supers[next[static_cast<size_t>(pair[1])]++] = pair[0];
      }
    }
  }

  const size_t width = static_cast<size_t>(source->numColumns);
  if (static_cast<int64_t>(width) != group->numberOfFields) return false;
  std::vector<uint32_t> sumColumns;
  std::vector<int64_t> sumWidths;
  for (size_t c = 0; c < width; c++) {
    if (static_cast<int64_t>(c) == keyPosition) continue;
    if (source->GetColumnType(static_cast<uint32_t>(c)) != TABLE_COLUMN_INT) return false;
    sumColumns.push_back(static_cast<uint32_t>(c));
    sumWidths.push_back(source->columns[c].width);
  }
  const size_t sums = sumColumns.size();
  std::vector<uint32_t> rowColumns(sumColumns);
  rowColumns.push_back(static_cast<uint32_t>(keyPosition));
  // The merged rows are read a block at a time: cells points at the current row's.
  const size_t rowWidth = rowColumns.size();
  constexpr int64_t kBlockRows = 4096;
  UnsetNumbers block(static_cast<size_t>(std::min<int64_t>(rows, kBlockRows)) * rowWidth);
  const int64_t* cells = nullptr;

  // The groups in the order the join meets them: the super item of each (kTableNullInt
  // for NULL) and its totals (kTableNullInt while no value was added).
  std::vector<int64_t> groupKeys;
  std::vector<int64_t> totals;
  std::vector<uint32_t> groupOfSuper;  // by super item: its group + 1, 0 for none yet
  int64_t nullGroup = -1;
  auto groupOf = [&](int64_t super) -> size_t {
    if (super == kTableNullInt) {
      if (nullGroup < 0) {
        nullGroup = static_cast<int64_t>(groupKeys.size());
        groupKeys.push_back(kTableNullInt);
        totals.resize(totals.size() + sums, kTableNullInt);
      }
      return static_cast<size_t>(nullGroup);
    }
    if (static_cast<size_t>(super) >= groupOfSuper.size())
      groupOfSuper.resize(std::max(static_cast<size_t>(super) + 1, groupOfSuper.size() * 2), 0);
    uint32_t& entry = groupOfSuper[static_cast<size_t>(super)];
    if (entry == 0) {
      groupKeys.push_back(super);
      totals.resize(totals.size() + sums, kTableNullInt);
      entry = static_cast<uint32_t>(groupKeys.size());
    }
    return entry - 1;
  };
  for (int64_t r = 0; r < rows; r++) {
    if (r % kBlockRows == 0)
      source->GetIntCellsOfRows(ts, r, std::min(kBlockRows, rows - r), rowColumns.data(), rowWidth, block.data());
    cells = block.data() + static_cast<size_t>(r % kBlockRows) * rowWidth;
    const int64_t item = cells[sums];
    uint32_t from = 0;
    uint32_t to = 0;
    if (lookUp) {
      if (item > 0 && item != kTableNullInt) {
        size_t slot = static_cast<size_t>(static_cast<uint64_t>(item) * 0x9E3779B97F4A7C15ull >> 20) & lookedUpMask;
        while (lookedUpItems[slot] != 0 && lookedUpItems[slot] != item) slot = (slot + 1) & lookedUpMask;
        if (lookedUpItems[slot] == 0) {
          if (!lookUpItem(item, lookedUpSpans[slot])) return false;
          lookedUpItems[slot] = item;
        }
        from = lookedUpSpans[slot].first;
        to = lookedUpSpans[slot].second;
      }
    } else if (item > 0 && item != kTableNullInt && item <= largestItem) {
      from = firstSuper[static_cast<size_t>(item)];
      to = firstSuper[static_cast<size_t>(item) + 1];
    }
    auto add = [&](size_t g) {
      int64_t* total = totals.data() + g * sums;
      for (size_t j = 0; j < sums; j++) {
        const int64_t v = cells[j];
        if (v == kTableNullInt) continue;
        int64_t sum = v;
        if (total[j] != kTableNullInt && __builtin_add_overflow(total[j], v, &sum)) return false;
        if (!FitsIntColumn(sum, sumWidths[j])) return false;
        total[j] = sum;
      }
      return true;
    };
    if (from == to && !add(groupOf(kTableNullInt))) return false;
    // (Looked-up super items grow supers as the rows go, so it is read afresh here.)
    const int64_t* superOf = superCells != nullptr ? superCells : supers.data();
    for (uint32_t at = from; at < to; at++) {
      const int64_t super = superOf[static_cast<size_t>(at) * superStride];
      // Item numbers are positive; anything else is left to the statement.
      if (super <= 0 || super == kTableNullInt) return false;
      if (!add(groupOf(super))) return false;
    }
  }
  // The index closes before anything is written, as it does when the table is read whole.
  index.reset();
  indexLock.reset();
  open.tables = {source};
  release_table(ts, bottom);

  // Every total is known: the merged rows are read no more, and their table takes the
  // grouped rows instead.
  source->Clear(ts);
  // (Each row's key and sums are written below: every cell, so none is zeroed first.)
  UnsetNumbers grouped(groupKeys.size() * width);
  for (size_t g = 0; g < groupKeys.size(); g++) {
    int64_t* row = grouped.data() + g * width;
    row[static_cast<size_t>(keyPosition)] = groupKeys[g];
    for (size_t j = 0; j < sums; j++) row[sumColumns[j]] = totals[g * sums + j];
  }
  source->AppendIntRows(ts, 0, grouped.data(), static_cast<int64_t>(groupKeys.size()));
  open.tables.clear();
  release_table(ts, source);
  database->GetSQLConnection(ts)->ClearTableNumRowsCache(ts, merged);
  return true;
}

}  // namespace

void SQLDatabase::MergeXrefSegments(ThreadStruct* ts, int64_t xrefGroupNum) {
  XrefGroupBuildInfo& b = *ts->xrefGroupBuilds.at(static_cast<size_t>(xrefGroupNum));
  sstring mergedName = GetXrefTableName(ts, xrefGroupNum) + "_update";
  sstring segmentBase = mergedName + "_segment";
  bool internalSQL = GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL;

  if (b.hashMap != nullptr) {
    sstring path = b.hashMap->GetCurrentPath();
    delete b.hashMap;
    b.hashMap = nullptr;
    std::remove(path.text);
  }
  if (b.currentTable != nullptr) {
    WriteHeldXrefTotals(ts, b);
    LocalFileTable* last = b.currentTable;
    b.currentTable = nullptr;
    struct Release {
      ThreadStruct* ts;
      LocalFileTable* table;
      ~Release() { release_table(ts, table); }
    };
    Release release{ts, last};
    if (b.segmentNum > 0 && !b.sortColumns.empty()) last->Sort(ts, b.sortColumns);
  }

  if (b.segmentNum == 0 && internalSQL) {
    // One segment: its keys are distinct already, so it becomes the merged table as it is.
    sstring from = segmentBase + "0";
    if (std::ostream* debug = ts->DebugLine(kXrefDebugCategoryXrefMerge))
      *debug << "Moving " << from.text << " to " << mergedName.text << ", because there is only one xref table segment\n";
    Table::DropTable(ts, mergedName, false);
    RenameWithRetry(ts, get_table_directory(ts, from), get_table_directory(ts, mergedName), true, false);
    return;
  }

  if (std::ostream* debug = ts->DebugLine(kXrefDebugCategoryXrefMerge))
    *debug << "Merging " << (b.segmentNum + 1) << " segments to create final xref group " << xrefGroupNum << "\n";
  int64_t start = MicrosecondClock();
  std::vector<SegmentCursor> segments(static_cast<size_t>(b.segmentNum + 1));
  LocalFileTable* output = nullptr;
  OpenTables open{ts, &segments, &output};
  output = MakeXrefWorkTable(ts, xrefGroupNum, mergedName);

  KeyOrder order;
  for (const SortColumn& s : b.sortColumns) {
    order.columns.push_back(s.column);
    order.text.push_back(s.kind != SORT_COMPARISON_INTEGER);
    order.folded.push_back(s.kind == SORT_COMPARISON_ALPHABETICAL);
  }
  int64_t total = 0;
  for (size_t s = 0; s < segments.size(); s++) {
    SegmentCursor& cursor = segments[s];
    cursor.number = static_cast<int64_t>(s);
    cursor.table = NewLocalFileTableFromSstring(ts, nullptr, segmentBase + DecimalText(cursor.number), false, false,
                                                nullptr, false, 0);
    cursor.rows = cursor.table->GetNumRows();
    total += cursor.rows;
    if (cursor.rows > 0) order.Read(ts, cursor.table, 0, cursor.key);
  }

  OperationTracker tracker(ts, "Xref table merge", "row", "r/s", 0, total, 100000, "merging", false, false, true);
  SegmentPicker picker(segments, order);
  RowKey lastKey;
  int64_t outputRows = 0;
  int64_t merged = 0;
  for (int64_t picked; (picked = picker.Pick()) >= 0;) {
    SegmentCursor& cursor = segments[static_cast<size_t>(picked)];
    if (outputRows == 0 || order.Compare(cursor.key, lastKey) != 0) {
      StartOutputRow(ts, b, cursor.table, cursor.position, output, outputRows);
      outputRows++;
      lastKey = cursor.key;
    }
    CombineRow(ts, b, cursor.table, cursor.position, output, outputRows - 1);
    cursor.position++;
    if (cursor.position < cursor.rows) order.Read(ts, cursor.table, cursor.position, cursor.key);
    picker.Advanced(static_cast<size_t>(picked));
    tracker.Update(ts, ++merged);
  }
  int64_t finalRows = output->GetNumRows();
  release_table(ts, output);
  output = nullptr;
  for (SegmentCursor& cursor : segments) {
    LocalFileTable* table = cursor.table;
    cursor.table = nullptr;
    release_table(ts, table);
    Table::DropTable(ts, segmentBase + DecimalText(cursor.number), true);
  }
  if (std::ostream* debug = ts->DebugLine(kXrefDebugCategoryXrefMerge)) {
    *debug << "DONE merging " << (b.segmentNum + 1) << " segments to create final xref group " << xrefGroupNum << "\n";
    *debug << "totalRowsInAllSegmentsCombined=" << total << "; total rows in final table: " << finalRows << "\n";
    *debug << "Time taken for merge: " << (MicrosecondClock() - start) << "us\n";
  }
}

namespace {

// Appends the rows of the merged table source to the group's table target as they are,
// when that is what the grouping statement would append: every column of both an
// integer one of the same name and width (no auto-increment), each key (the columns
// without aggregation) on one row only, and no ordering or hierarchy join asked for.
// Grouping rows whose keys are unique gives each row back as it was, in the order the
// rows come (groups are written in the order they are first met), so the statement's
// result table, grouping and copy are spared. Under the target's write lock as the
// statement holds it. False, with nothing written, when the tables are not alike or a
// key repeats: the statement then does the work.
bool AppendUniqueXrefRows(ThreadStruct* ts, XrefGroupInfo* group, const sstring& sourceName,
                          const sstring& targetName) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  std::vector<bool> isKey;
  for (int64_t i = 0; i < group->numberOfFields; i++) {
    switch (fields->GetFieldInfo(ts, group->fieldNumbers[i])->GetAggregationOperator(ts)) {
      case AGGREGATION_NONE: isKey.push_back(true); break;
      case AGGREGATION_INT_SUM:
      case AGGREGATION_INT64_SUM:
      case AGGREGATION_INT_MAXIMUM:
      case AGGREGATION_INT_MINIMUM: isKey.push_back(false); break;
      default: return false;
    }
  }
  TableWriteLock lock(ts, targetName);
  LocalFileTable* source = NewLocalFileTableFromSstring(ts, nullptr, sourceName, false, false, nullptr, false, 0);
  LocalFileTable* target = nullptr;
  bool appended = false;
  try {
    target = NewLocalFileTableFromSstring(ts, nullptr, targetName, false, false, nullptr, false, 0);
    const size_t width = static_cast<size_t>(source->numColumns);
    bool alike = width == isKey.size() && static_cast<size_t>(target->numColumns) == width;
    for (size_t c = 0; alike && c < width; c++) {
      const uint32_t column = static_cast<uint32_t>(c);
      alike = source->GetColumnType(column) == TABLE_COLUMN_INT && target->GetColumnType(column) == TABLE_COLUMN_INT &&
              source->columns[c].name == target->columns[c].name &&
              source->GetCellLayout()[c].width == target->GetCellLayout()[c].width &&
              !source->GetCellLayout()[c].autoIncrement && !target->GetCellLayout()[c].autoIncrement;
    }
    if (alike) {
      const int64_t rows = source->GetNumRows();
      std::vector<uint32_t> columns(width);
      for (size_t c = 0; c < width; c++) columns[c] = static_cast<uint32_t>(c);
      std::vector<int64_t> cells(static_cast<size_t>(rows) * width);
      if (rows > 0) source->GetIntCellsOfRows(ts, 0, rows, columns.data(), width, cells.data());
      // The rows in the order of their keys, to find two with one key: NULL keys are
      // equal to each other in the grouping, as their cells are here.
      std::vector<size_t> keyColumns;
      for (size_t c = 0; c < width; c++)
        if (isKey[c]) keyColumns.push_back(c);
      auto keyOf = [&](int64_t r, size_t k) { return cells[static_cast<size_t>(r) * width + keyColumns[k]]; };
      auto sameKey = [&](int64_t a, int64_t b) {
        for (size_t k = 0; k < keyColumns.size(); k++)
          if (keyOf(a, k) != keyOf(b, k)) return false;
        return true;
      };
      bool unique = true;
      bool decided = false;
      if (keyColumns.size() == 1) {
        // One key column of item numbers (dense, from 1 up): each key is marked off in a
        // map by value, NULL apart, without sorting the rows.
        int64_t largest = 0;
        bool small = true;
        for (int64_t r = 0; r < rows && small; r++) {
          const int64_t key = keyOf(r, 0);
          if (key == kTableNullInt) continue;
          small = key >= 0 && key <= 4 * rows + (int64_t{1} << 20);
          largest = std::max(largest, key);
        }
        if (small) {
          std::vector<uint8_t> seen(static_cast<size_t>(largest) + 1, 0);
          uint8_t nullSeen = 0;
          for (int64_t r = 0; r < rows && unique; r++) {
            const int64_t key = keyOf(r, 0);
            uint8_t& mark = key == kTableNullInt ? nullSeen : seen[static_cast<size_t>(key)];
            unique = mark == 0;
            mark = 1;
          }
          decided = true;
        }
      }
      if (!decided) {
        std::vector<int64_t> order(static_cast<size_t>(rows));
        for (int64_t r = 0; r < rows; r++) order[static_cast<size_t>(r)] = r;
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
          for (size_t k = 0; k < keyColumns.size(); k++) {
            const int64_t x = keyOf(a, k), y = keyOf(b, k);
            if (x != y) return x < y;
          }
          return false;
        });
        for (size_t i = 1; unique && i < order.size(); i++) unique = !sameKey(order[i - 1], order[i]);
      }
      if (unique) {
        if (rows > 0) target->AppendIntRows(ts, target->GetNumRows(), cells.data(), rows);
        target->Verify(ts);
        appended = true;
      }
    }
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, target); });
    RunQuietly(ts, [&] { release_table(ts, source); });
    throw;
  }
  LocalFileTable* done = target;
  target = nullptr;
  release_tables(ts, done, source);
  // Killed here, the group's table holds the update's rows: the update is not
  // committed, and the derived-tables mark (set before its first row was stored) has the
  // next update make the cross-reference tables anew from the main table.
  if (appended) TestKillPoint("xref_appended");
  return appended;
}

}  // namespace

namespace {

sstring XrefGroupStep(int64_t xrefGroupNum) {
  return sstring("creating_hierarchical_xref_tables__part_") + DecimalText(xrefGroupNum);
}

// The group's progress step begun, with its label and description. A thread that writes
// the group for another (storingFor) shows no progress and leaves the configuration
// tree to that thread, which shows the step once the group is written.
void StartXrefGroupStep(ThreadStruct* ts, int64_t xrefGroupNum, bool joined) {
  if (ts->storingFor != nullptr) return;
  ProgressMeter::StartStep(ts, XrefGroupStep(xrefGroupNum), 1.0);
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_string(ts, ts->gs->volatileRoot, "xrefgrouplabel", get_xref_group_info(ts, xrefGroupNum)->label.text);
  if (ts->progressMeter != nullptr) {
    const char* key = joined ? "$lang_stats.progress.computing_hierarchical_xref_table"
                             : "$lang_stats.progress.writing_xref_table";
    ts->progressMeter->SetCurrentStepDescription(sstring(ExpandLangExpression(ts, key)));
  }
}

}  // namespace

void SQLDatabase::InsertAggregatedXrefRows(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& source,
                                           const sstring& target, const sstring& orderClause, bool joinHierarchy) {
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  bool internalSQL = type == SQL_SERVER_TYPE_INTERNAL_SQL;
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);

  QueryBuilder builder(ts, type);
  builder.SetInsertIntoTable(ts, target);
  builder.AddFrom(ts, source, sstring("fx"));
  bool joined = false;
  for (int64_t i = 0; i < group->numberOfFields; i++) {
    int64_t databaseFieldNum = group->fieldNumbers[i];
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
    sstring c = QuoteSQLIdentifier(ts, XrefColumnName(ts, databaseFieldNum).text, type);
    int32_t op = field->GetAggregationOperator(ts);
    switch (op) {
      case AGGREGATION_INT_SUM:
      case AGGREGATION_INT64_SUM:
      case AGGREGATION_FLOAT_SUM: builder.AddSelectColumn(ts, sstring("sum(fx.") + c + ") as " + c); break;
      case AGGREGATION_INT_MAXIMUM:
      case AGGREGATION_FLOAT_MAXIMUM:
      case AGGREGATION_DATE_TIME_MAXIMUM: builder.AddSelectColumn(ts, sstring("max(fx.") + c + ") as " + c); break;
      case AGGREGATION_INT_MINIMUM:
      case AGGREGATION_FLOAT_MINIMUM:
      case AGGREGATION_DATE_TIME_MINIMUM: builder.AddSelectColumn(ts, sstring("min(fx.") + c + ") as " + c); break;
      case AGGREGATION_UNIQUE:
        if (internalSQL) {
          builder.AddSelectColumn(ts, sstring("set(fx.") + c + ") as " + c);
        } else {
          builder.AddSelectColumn(ts, c);
          builder.AddGroupBy(ts, c);
        }
        break;
      case AGGREGATION_NONE:
        if (joinHierarchy && JoinsHierarchy(ts, group, field)) {
          sstring alias = sstring("b") + DecimalText(i);
          builder.AddSelectColumn(ts, alias + ".superitem as " + c);
          builder.AddGroupBy(ts, alias + ".superitem");
          builder.AddLeftJoin(ts, BottomLevelItemsTableName(ts, databaseFieldNum) + " " + alias + " on fx." + c +
                                      " = " + alias + ".bottomlevelitem");
          joined = true;
        } else {
          builder.AddSelectColumn(ts, sstring("fx.") + c + " as " + c);
          builder.AddGroupBy(ts, c);
        }
        break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, sstring("Aggregation type ") +
                                      DatabaseFieldInfo::AggregationOperatorAsString(ts, op) + " (" + DecimalText(op) +
                                      ") not handled in xref build");
    }
  }

  StartXrefGroupStep(ts, xrefGroupNum, joined);
  if (!orderClause.IsEmpty()) builder.AddOrderBy(ts, orderClause);
  if (!internalSQL || !orderClause.IsEmpty() || joined || !AppendUniqueXrefRows(ts, group, source, target))
    delete builder.Execute(ts, connection);
  connection->ClearTableNumRowsCache(ts, target);
  connection->DropTable(ts, source.text);
  connection->ClearTableNumRowsCache(ts, source);
  ProgressMeter::FinishStep(ts, XrefGroupStep(xrefGroupNum));
}

void ShowXrefGroupWritten(ThreadStruct* ts, int64_t xrefGroupNum) {
  std::vector<int64_t> joined;
  AddXrefGroupHierarchyFields(ts, xrefGroupNum, joined);
  StartXrefGroupStep(ts, xrefGroupNum, !joined.empty());
  ProgressMeter::FinishStep(ts, XrefGroupStep(xrefGroupNum));
}

void AddXrefGroupHierarchyFields(ThreadStruct* ts, int64_t xrefGroupNum, std::vector<int64_t>& fields) {
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  if (!group->hierarchical) return;
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  for (int64_t i = 0; i < group->numberOfFields; i++) {
    int64_t databaseFieldNum = group->fieldNumbers[i];
    if (JoinsHierarchy(ts, group, info->GetFieldInfo(ts, databaseFieldNum))) fields.push_back(databaseFieldNum);
  }
}

void SQLDatabase::UpdateXrefTable(ThreadStruct* ts, int64_t xrefGroupNum) {
  XrefGroupBuildInfo& b = *ts->xrefGroupBuilds.at(static_cast<size_t>(xrefGroupNum));
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  if (type != SQL_SERVER_TYPE_INTERNAL_SQL) UploadXrefTable(ts, xrefGroupNum);
  if (b.currentTable != nullptr) {
    LocalFileTable* merged = b.currentTable;
    b.currentTable = nullptr;
    release_table(ts, merged);
  }

  TestKillPoint("merge");
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  std::vector<int64_t> joined;
  AddXrefGroupHierarchyFields(ts, xrefGroupNum, joined);
  for (int64_t databaseFieldNum : joined) UpdateHierarchyTables(ts, databaseFieldNum, false);

  sstring table = GetXrefTableName(ts, xrefGroupNum);
  sstring merged = table + "_update";
  sstring order = OrderClause(ts, group, type);
  bool existed = connection->TableExistsByName(ts, table);
  if (!existed) CreateXrefTable(ts, xrefGroupNum, table, false);

  // A group of one hierarchical key and integer sums totals its rows under their super
  // items here, in place of the merged rows, and the statement only orders them (and
  // groups rows that are grouped already).
  int64_t keyPosition = type == SQL_SERVER_TYPE_INTERNAL_SQL ? HierarchicalSumsKey(ts, group) : -1;
  bool groupedHere = keyPosition >= 0 && GroupUnderSuperItems(ts, this, xrefGroupNum, keyPosition, merged);
  if (groupedHere) {
    // Killed here, the grouped rows are in a work table that nothing reads: a build is
    // unfinished, and the next run builds it again; an update is not committed, and the
    // next one reads its lines again (and replaces the work table).
    TestKillPoint("xref_grouped");
  }
  const sstring& newRows = merged;

  if (!existed || order.IsEmpty()) {
    InsertAggregatedXrefRows(ts, xrefGroupNum, newRows, table, order, !groupedHere);
    return;
  }
  // A sorted table that holds rows already: the old rows and the new ones are grouped
  // together into a new table, so that it stays in order with one row per key. The old
  // rows hold super items already; only the new ones go through the hierarchy.
  sstring unsorted = table + "_unsorted";
  CreateXrefTable(ts, xrefGroupNum, unsorted, false);
  delete connection->RunQuery(ts, sstring("insert into ") + unsorted + " select * from " + table, __FILE__, __LINE__);
  connection->DropTable(ts, table.text);
  connection->ClearTableNumRowsCache(ts, table);
  CreateXrefTable(ts, xrefGroupNum, table, false);
  InsertAggregatedXrefRows(ts, xrefGroupNum, newRows, unsorted, sstring(), !groupedHere);
  TestKillPoint("merge");
  InsertAggregatedXrefRows(ts, xrefGroupNum, unsorted, table, order, false);
}

void UploadXrefTableRow(ThreadStruct* ts, int64_t xrefGroupNum, LocalFileTable* source, SQLTableLoader* loader,
                        std::vector<int64_t>& rowValues, int64_t r, uint32_t firstColumn) {
  uint32_t numColumns = static_cast<uint32_t>(source->numColumns);
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (uint32_t c = firstColumn; c < numColumns; c++) {
    int32_t type = source->GetColumnType(c);
    if (type == TABLE_COLUMN_INT || type == TABLE_COLUMN_VARCHAR) continue;  // read when sent
    if (type == TABLE_COLUMN_FLOAT) continue;
    if (type != TABLE_COLUMN_SET)
      RAISE_ESCAPED_MESSAGE(ts, sstring("Unknown column type in UploadXrefTableRow(): ") + TableColumnTypeName(type));
    int64_t list = source->GetSetCellListNum(ts, r, c);
    if (list == 0 || list == kTableNullInt) {
      rowValues[c] = 0;
      continue;
    }
    IntegerLists* lists = source->GetSetColumnIntegerLists(ts, c);
    ListIterator it;
    for (int64_t m = lists->StartListIteration(ts, list, &it); m != kListIterationEnd;
         m = lists->GetNextListItem(ts, &it)) {
      rowValues[c] = m;
      UploadXrefTableRow(ts, xrefGroupNum, source, loader, rowValues, r, c + 1);
    }
    return;
  }
  for (uint32_t c = 0; c < numColumns; c++) {
    int32_t type = source->GetColumnType(c);
    int32_t op = fields->GetFieldInfo(ts, group->fieldNumbers[c])->GetAggregationOperator(ts);
    const char* name = source->columns[c].name.text;
    switch (type) {
      case TABLE_COLUMN_INT: {
        int64_t v = source->GetIntCell(ts, r, c, false);
        if (op == AGGREGATION_DATE_TIME_MAXIMUM || op == AGGREGATION_DATE_TIME_MINIMUM) {
          if (v == kTableNullInt) loader->SetIntCell(ts, name, kTableNullInt);
          else loader->SetDateTimeCell(ts, name, v);
        } else {
          loader->SetIntCell(ts, name, v);
        }
        break;
      }
      case TABLE_COLUMN_SET: loader->SetIntCell(ts, name, rowValues[c]); break;
      case TABLE_COLUMN_FLOAT: {
        loader->SetDoubleCell(ts, source->GetFloatCell(ts, r, c));
        break;
      }
      case TABLE_COLUMN_VARCHAR: {
        int64_t offset = source->GetIntCell(ts, r, c, false);
        loader->SetStringCell(ts, name, offset == kTableNullInt ? nullptr : source->GetStringValueFromOffset(ts, c, offset));
        break;
      }
      default:
        RAISE_ESCAPED_MESSAGE(
            ts, sstring("Unknown column type in UploadXrefTableRow() upload: ") + TableColumnTypeName(type));
    }
  }
}

void UploadXrefTable(ThreadStruct* ts, int64_t xrefGroupNum) {
  SQLDatabase* db = static_cast<SQLDatabase*>(get_database(ts));
  XrefGroupBuildInfo& b = *ts->xrefGroupBuilds.at(static_cast<size_t>(xrefGroupNum));
  sstring table = db->GetXrefTableName(ts, xrefGroupNum);
  sstring merged = table + "_update";
  SQLConnection* connection = db->GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  XrefGroupInfo* group = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);

  if (b.currentTable == nullptr) b.currentTable = NewLocalFileTableFromSstring(ts, nullptr, merged, false, false, nullptr, false, 0);
  LocalFileTable* source = b.currentTable;
  {
    auto loader = std::make_unique<SQLTableLoader>(ts, connection, merged.text, true, false, false);
    for (uint32_t j = 0; j < static_cast<uint32_t>(source->numColumns); j++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, group->fieldNumbers[j]);
      int32_t op = field->GetAggregationOperator(ts);
      sstring name = QuoteSQLIdentifier(ts, source->columns[j].name.text, type);
      switch (source->GetColumnType(j)) {
        case TABLE_COLUMN_INT:
          if (op == AGGREGATION_DATE_TIME_MAXIMUM || op == AGGREGATION_DATE_TIME_MINIMUM)
            loader->AddColumnByName(ts, SQL_LOADER_COLUMN_DATETIME, name, 0, false);
          else
            loader->AddColumnByName(ts, SQL_LOADER_COLUMN_INT, name,
                                    static_cast<int32_t>(field->GetAggregatedValueIntegerBits(ts)), false);
          break;
        case TABLE_COLUMN_FLOAT: loader->AddColumnByName(ts, SQL_LOADER_COLUMN_DOUBLE, name, 0, false); break;
        case TABLE_COLUMN_SET: loader->AddColumnByName(ts, SQL_LOADER_COLUMN_INT, name, 0, false); break;
        case TABLE_COLUMN_VARCHAR:
          loader->AddColumnByName(ts, SQL_LOADER_COLUMN_STRING, name,
                                  static_cast<int32_t>(field->GetSQLFieldLength(ts)), false);
          break;
        default:
          RAISE_ESCAPED_MESSAGE(ts, sstring("Unknown column type in UploadXrefTable(): ") +
                                        TableColumnTypeName(source->GetColumnType(j)));
      }
    }
    std::vector<int64_t> rowValues(static_cast<size_t>(source->numColumns), 0);
    for (int64_t r = 0; r < source->GetNumRows(); r++) {
      UploadXrefTableRow(ts, xrefGroupNum, source, loader.get(), rowValues, r, 0);
      ts->ResetTempStrings();
    }
    loader->Finish(ts);
  }
  connection->ClearTableNumRowsCache(ts, merged);
  if (!connection->TableExistsByName(ts, table)) db->CreateXrefTable(ts, xrefGroupNum, table, false);
}
