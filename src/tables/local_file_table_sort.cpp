// Sorting local tables: key preparation, the row comparison, the buffer pass and the
// merge of sorted segments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/operation_tracker.h"
#include "core/paging_caching_buffer.h"
#include "core/sync_batch.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tables/fast_sequential_reader.h"
#include "tables/fast_sequential_writer.h"
#include "tables/itemnums_database.h"
#include "tables/local_file_table.h"
#include "tables/profile_database_access.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/table_support.h"

namespace {

const int kMergeFanIn = 7;
const int64_t kLargestSortBuffer = int64_t{1} << 30;

// Numbers the item-order and item-sequence tables of the process, so that sorts on
// several threads never share one.
std::atomic<int64_t> itemSequenceTableCounter{0};

// The stored integer of a key's width, sign-extended (so a narrow cell of all ones
// reads as -1, and only the 8-byte NULL orders last).
inline int64_t ReadSortInteger(ThreadStruct* ts, const char* at, int64_t width) {
  switch (width) {
    case 8: {
      int64_t v;
      memcpy(&v, at, 8);
      return v;
    }
    case 4: {
      int32_t v;
      memcpy(&v, at, 4);
      return v;
    }
    case 2: {
      int16_t v;
      memcpy(&v, at, 2);
      return v;
    }
    case 1: {
      int8_t v;
      memcpy(&v, at, 1);
      return v;
    }
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Unknown integer size ") + DecimalText(width) + " in sort");
  }
}

inline int Order(int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

// The number a text begins with, read as strtol reads base 10 (leading white space and
// a sign allowed, no digits give 0), held to the 32-bit range.
int64_t LeadingNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n <= int64_t{1} << 40) n = n * 10 + (*p - '0');
    p++;
  }
  if (negative) n = -n;
  return std::clamp<int64_t>(n, INT32_MIN, INT32_MAX);
}

// Two texts that may be missing (NULL cells, numbers without an item): missing texts
// come after every text and equal each other.
int CompareOptionalTexts(const char* x, const char* y) {
  if (x == nullptr || y == nullptr) return x == nullptr ? (y == nullptr ? 0 : 1) : -1;
  return compare_ignoring_ascii_case(x, y);
}

// A new or emptied file for sorted rows, readable and writable, permissions 0640.
FILE* OpenSortOutput(ThreadStruct* ts, const sstring& path) {
  int fd = OpenCreatingWithExactMode(path.text, O_RDWR | O_TRUNC, 0640);
  if (fd < 0)
    RAISE_TABLE_MESSAGE(ts, sstring("Can't open file ") + path + " (mode=w+b) (" + LastWindowsErrorText() + ")");
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    sstring error = LastWindowsErrorText();
    close(fd);
    RAISE_TABLE_MESSAGE(ts, sstring("Can't open file ") + path + " (mode=w+b) (" + error + ")");
  }
  ts->OpenFileNames[file] = path;
  return file;
}

// Makes what was written to the file durable before it is renamed into place.
void SyncFile(ThreadStruct* ts, FILE* file) {
  if (fflush(file) != 0 || !SyncFileOrDefer(fileno(file)))
    RAISE_TABLE_MESSAGE(ts, sstring("Can't write file ") + FileNameOf(ts, file) + " (" + LastWindowsErrorText() + ")");
}

void SyncPath(ThreadStruct* ts, const sstring& path) {
  if (!SyncPathOrDefer(path.text))
    RAISE_TABLE_MESSAGE(ts, sstring("Can't write file ") + path + " (" + LastWindowsErrorText() + ")");
}

// Makes a rename in the folder durable; a folder that refuses is no reason to fail.
void SyncFolder(const sstring& folder) { SyncFolderOrDefer(folder.text); }

void CloseQuietly(ThreadStruct* ts, FILE*& file) {
  if (file == nullptr) return;
  ts->OpenFileNames.erase(file);
  fclose(file);
  file = nullptr;
}

sstring PercentText(int64_t done, int64_t total) {
  char text[64];
  snprintf(text, sizeof(text), "%.2f", total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total));
  return sstring(text);
}

int64_t ElapsedSeconds(int64_t startMicroseconds) { return (MicrosecondClock() - startMicroseconds) / 1000000; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The sort state and its keys

TableSortState::~TableSortState() {
  if (releaseOnDestruction && !sortKeys.empty() && sortThreadStruct != nullptr) ReleaseKeys(sortThreadStruct, true);
}

TableSortState* GetThreadSortState() {
  // At the thread's end its context may be gone: keys a caller left prepared are
  // abandoned, not released.
  struct Holder {
    TableSortState state;
    Holder() { state.releaseOnDestruction = false; }
  };
  thread_local Holder holder;
  return &holder.state;
}

int LocalFileTableRowComparison(const void* rowA, const void* rowB) {
  return GetThreadSortState()->Compare(static_cast<const char*>(rowA), static_cast<const char*>(rowB));
}

void TableSortState::PrepareKeys(ThreadStruct* ts, LocalFileTable* table, const std::vector<SortColumn>& sortColumns) {
  sortThreadStruct = ts;
  sortFirstRowTable = table;
  sortSecondRowTable = table;
  for (const SortColumn& sortColumn : sortColumns) {
    int64_t count = table->headerNode->NumNodes(ts);
    if (static_cast<int64_t>(sortColumn.column) >= count || static_cast<int64_t>(sortColumn.column) >= table->numColumns)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to get node number ") + DecimalText(sortColumn.column) +
                                  " from node " + table->headerNode->GetName() + ", which has only " +
                                  DecimalText(count) + " subnodes");
    ConfigNode* columnNode = table->headerNode->SubnodeAt(sortColumn.column);
    const TableColumnInfo& info = table->columns[sortColumn.column];
    ConfigNode* fieldNameNode = FindTableNode(ts, columnNode, "database_field_name");
    sstring fieldName = fieldNameNode != nullptr ? sstring(fieldNameNode->GetStringValue(ts)) : sstring();

    SortKey key;
    key.column = sortColumn.column;
    key.offset = info.offset;
    key.width = info.width;
    key.ascending = sortColumn.ascending;
    if (info.type == TABLE_COLUMN_DATABASE_ITEMNUM) {
      key.databaseFieldNum = fieldNameNode != nullptr ? GetProfileDatabaseFieldNum(ts, fieldName.text) : -1;
    } else if (info.type == TABLE_COLUMN_VARCHAR) {
      key.isVarchar = true;
    } else if (fieldName == "day_of_week") {
      key.databaseFieldNum = GetProfileDatabaseFieldNum(ts, "day_of_week");
    }

    bool hasField = key.databaseFieldNum != -1;
    // The special fields matter only for a column of a database field.
    ProfileDateFieldNums special = hasField ? GetProfileDateFieldNums(ts) : ProfileDateFieldNums();
    bool isDayOfWeek = hasField && key.databaseFieldNum == special.dayOfWeek;
    bool isHourOfDay = hasField && key.databaseFieldNum == special.hourOfDay;
    bool isDateTime = hasField && key.databaseFieldNum == special.dateTime;
    int32_t comparison = sortColumn.kind;
    if (comparison == SORT_COMPARISON_AUTOMATIC) {
      if (isDayOfWeek) comparison = SORT_COMPARISON_DAY_OF_WEEK;
      else if (info.type == TABLE_COLUMN_INT) comparison = SORT_COMPARISON_INTEGER;
      else if (info.type == TABLE_COLUMN_VARCHAR) comparison = SORT_COMPARISON_ALPHABETICAL;
      else if (info.type == TABLE_COLUMN_FLOAT) comparison = SORT_COMPARISON_FLOAT;
      else if (!hasField) comparison = SORT_COMPARISON_INTEGER;
      else if (isDateTime || isHourOfDay) comparison = SORT_COMPARISON_CHRONOLOGICAL;
      else comparison = SORT_COMPARISON_ITEM_SEQUENCE;
    }
    bool bytewiseText = comparison == SORT_COMPARISON_TEXT_BYTES && key.isVarchar;
    bool setSize = comparison == SORT_COMPARISON_SET_SIZE && info.type == TABLE_COLUMN_SET;
    if (!bytewiseText && !setSize && (comparison < SORT_COMPARISON_INTEGER || comparison > SORT_COMPARISON_DAY_OF_WEEK))
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: Unknown table comparison type ") + DecimalText(comparison) +
                                  " in LocalFileTableRowComparison()");
    // Item ranks, texts and date/times need a field; without one the numbers compare.
    if (!hasField && !key.isVarchar &&
        (comparison == SORT_COMPARISON_ITEM_SEQUENCE || comparison == SORT_COMPARISON_ALPHABETICAL ||
         comparison == SORT_COMPARISON_CHRONOLOGICAL))
      comparison = SORT_COMPARISON_INTEGER;
    if (comparison == SORT_COMPARISON_INTEGER && isDayOfWeek)
      RAISE_TABLE_MESSAGE(ts, "DFSI->day_of_week_dbfieldnum sort unimplemented");
    key.comparison = comparison;

    bool itemTexts = hasField && !key.isVarchar &&
                     (comparison == SORT_COMPARISON_INTEGER || comparison == SORT_COMPARISON_ALPHABETICAL ||
                      comparison == SORT_COMPARISON_CHRONOLOGICAL);
    if (itemTexts) {
      OpenProfileDatabase(ts, true);
      key.itemnums = GetProfileDatabase(ts)->GetItemnums(ts, key.databaseFieldNum);
      key.numericItems = isHourOfDay || isDayOfWeek;
      readsItemTexts = true;
    }
    if (comparison == SORT_COMPARISON_DAY_OF_WEEK) {
      ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
      int64_t firstWeekday = config_get_int(ts, profile, "statistics.miscellaneous.first_weekday");
      key.weekdayShift = std::clamp<int64_t>(firstWeekday, -1000, 1000) - 1;
    }
    sortKeys.push_back(key);
    if (comparison == SORT_COMPARISON_ITEM_SEQUENCE) BuildItemSequenceTable(ts, sortKeys.back(), fieldName);
  }
}

// The item numbers 1 to N of the key's field, sorted by their texts, give each item
// number its rank: row n of the sequence table holds the rank of item n.
void TableSortState::BuildItemSequenceTable(ThreadStruct* ts, SortKey& key, const sstring& fieldName) {
  OpenProfileDatabase(ts, true);
  int64_t numItems = GetProfileDatabase(ts)->GetItemnums(ts, key.databaseFieldNum)->GetNumItems(ts);
  sstring number = DecimalText(itemSequenceTableCounter.fetch_add(1));
  sstring pid = DecimalText(CurrentProcessId());
  // Both names carry the process id, which makes the tables this process's work tables
  // (TemporaryTableProcessId): their files do not wait for the disk, since only this sort
  // reads them and drops them before it returns; after a crash the next start's clean-up
  // drops them as orphans, whatever they hold.
  sstring orderName = sstring("itemnums_in_order_") + pid + "_" + number;
  sstring sequenceName = sstring("itemnum_to_sequence_number_") + pid + "_" + number;

  auto makeTable = [&](const sstring& tableName, bool itemColumn) {
    if (Table::TableExists(ts, tableName)) Table::DropTable(ts, tableName, true);
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    LocalFileTable* table = nullptr;
    try {
      ConfigNode* column = EnsureTableNode(ts, header, "itemnum");
      SetTableTextNode(ts, column, "field_name", "itemnum");
      if (itemColumn) SetTableTextNode(ts, column, "database_field_name", fieldName.text);
      SetTableTextNode(ts, column, "table_field_type", itemColumn ? "database_itemnum" : "int");
      table = NewLocalFileTableFromSstring(ts, header, tableName, true, false, nullptr, false, 0);
    } catch (...) {
      delete_ConfigNode(ts, header);
      throw;
    }
    delete_ConfigNode(ts, header);
    return table;
  };

  LocalFileTable* order = makeTable(orderName, true);
  LocalFileTable* sequence = nullptr;
  try {
    for (int64_t i = 1; i <= numItems; i++) order->SetIntCell(ts, i - 1, 0, i);
    // A sort of its own, with its own keys: this sort's keys are left alone.
    SortColumn byText;
    byText.column = 0;
    byText.kind = SORT_COMPARISON_ALPHABETICAL;
    byText.databaseFieldNum = key.databaseFieldNum;
    order->Sort(ts, {byText});
    sequence = makeTable(sequenceName, false);
    key.sequenceTableName = sequenceName;
    for (int64_t i = 0; i < numItems; i++) sequence->SetIntCell(ts, order->GetIntCell(ts, i, 0, false), 0, i);
    release_table(ts, sequence);
    sequence = nullptr;
    release_table(ts, order);
    order = nullptr;
    Table::DropTable(ts, orderName, true);
    key.sequenceTable = NewLocalFileTableFromSstring(ts, nullptr, sequenceName, true, true, nullptr, false, 0);
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, sequence); });
    RunQuietly(ts, [&] { release_table(ts, order); });
    RunQuietly(ts, [&] { Table::DropTable(ts, orderName, false); });
    throw;
  }
}

void TableSortState::ReleaseKeys(ThreadStruct* ts, bool quiet) {
  std::vector<SortKey> keys;
  keys.swap(sortKeys);
  readsItemTexts = false;
  for (SortKey& key : keys) {
    auto release = [&] {
      LocalFileTable* table = key.sequenceTable;
      key.sequenceTable = nullptr;
      release_table(ts, table);
      if (!key.sequenceTableName.IsEmpty()) Table::DropTable(ts, key.sequenceTableName, true);
    };
    if (quiet) RunQuietly(ts, release);
    else release();
  }
}

bool TableSortState::HasIntegerValue(const SortKey& key) {
  return key.comparison == SORT_COMPARISON_INTEGER || key.comparison == SORT_COMPARISON_ITEM_SEQUENCE ||
         key.comparison == SORT_COMPARISON_DAY_OF_WEEK || key.comparison == SORT_COMPARISON_SET_SIZE;
}

int64_t TableSortState::KeyInteger(SortKey& key, const char* row, bool cacheLookup, LocalFileTable* table) {
  ThreadStruct* ts = sortThreadStruct;
  int64_t x = ReadSortInteger(ts, row + key.offset, key.width);
  switch (key.comparison) {
    case SORT_COMPARISON_SET_SIZE:
      return table->GetSetItemCount(ts, key.column, x);
    case SORT_COMPARISON_INTEGER: {
      if (key.itemnums == nullptr) return x;
      // Item numbers start at 1: NULL, 0 and negative cells name no item.
      if (x == kTableNullInt || x <= 0) return kTableNullInt;
      const char* text = key.itemnums->GetItemFromNum(ts, x);
      return text == nullptr ? kTableNullInt : LeadingNumber(text);
    }
    case SORT_COMPARISON_ITEM_SEQUENCE: {
      // Numbers without a rank (NULL, or items added after the ranks were taken) come last.
      if (cacheLookup && x == key.cachedItemnum && x != 0) return key.cachedSequence;
      int64_t rank = kTableNullInt;
      if (x > 0 && x < key.sequenceTable->GetNumRows()) rank = key.sequenceTable->GetIntCell(ts, x, 0, false);
      if (cacheLookup) {
        key.cachedItemnum = x;
        key.cachedSequence = rank;
      }
      return rank;
    }
    case SORT_COMPARISON_DAY_OF_WEEK: {
      if (x == kTableNullInt) return x;
      int64_t day;
      if (__builtin_sub_overflow(x, key.weekdayShift, &day)) return x;
      return day < 1 ? day + 7 : day;
    }
    default:
      return x;
  }
}

int TableSortState::CompareKey(SortKey& key, const char* a, const char* b) {
  ThreadStruct* ts = sortThreadStruct;
  switch (key.comparison) {
    case SORT_COMPARISON_INTEGER:
    case SORT_COMPARISON_ITEM_SEQUENCE:
    case SORT_COMPARISON_DAY_OF_WEEK:
    case SORT_COMPARISON_SET_SIZE: {
      if (key.comparison == SORT_COMPARISON_INTEGER && key.itemnums == nullptr)
        return Order(ReadSortInteger(ts, a + key.offset, key.width), ReadSortInteger(ts, b + key.offset, key.width));
      return Order(KeyInteger(key, a, false, sortFirstRowTable), KeyInteger(key, b, true, sortSecondRowTable));
    }
    case SORT_COMPARISON_FLOAT: {
      double x, y;
      memcpy(&x, a + key.offset, 8);
      memcpy(&y, b + key.offset, 8);
      // NaN orders after every number, so that the order stays consistent.
      bool xNaN = std::isnan(x), yNaN = std::isnan(y);
      if (xNaN || yNaN) return xNaN == yNaN ? 0 : (xNaN ? 1 : -1);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case SORT_COMPARISON_ALPHABETICAL:
    case SORT_COMPARISON_CHRONOLOGICAL:
    case SORT_COMPARISON_TEXT_BYTES: {
      int64_t x = ReadSortInteger(ts, a + key.offset, key.width);
      int64_t y = ReadSortInteger(ts, b + key.offset, key.width);
      if (key.isVarchar) {
        if (x == kTableNullInt || y == kTableNullInt) return x == y ? 0 : (x == kTableNullInt ? 1 : -1);
        if (x == y && sortFirstRowTable == sortSecondRowTable) return 0;
        firstText = sortFirstRowTable->GetStringValueFromOffset(ts, key.column, x);
        const char* second = sortSecondRowTable->GetStringValueFromOffset(ts, key.column, y);
        if (key.comparison == SORT_COMPARISON_TEXT_BYTES) {
          int order = strcmp(firstText.c_str(), second);
          return order < 0 ? -1 : (order > 0 ? 1 : 0);
        }
        return compare_ignoring_ascii_case(firstText.c_str(), second);
      }
      if (x == y) return 0;
      // Item numbers start at 1: NULL, 0 and negative cells name no item.
      const char* textX = x == kTableNullInt || x <= 0 ? nullptr : key.itemnums->GetItemFromNum(ts, x);
      if (textX != nullptr) {
        firstText = textX;
        textX = firstText.c_str();
      }
      const char* textY = y == kTableNullInt || y <= 0 ? nullptr : key.itemnums->GetItemFromNum(ts, y);
      if (key.comparison == SORT_COMPARISON_ALPHABETICAL || textX == nullptr || textY == nullptr)
        return CompareOptionalTexts(textX, textY);
      if (key.numericItems) return Order(LeadingNumber(textX), LeadingNumber(textY));
      return Order(DateTimeToEpoch(ts, textX), DateTimeToEpoch(ts, textY));
    }
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: Unknown table comparison type ") + DecimalText(key.comparison) +
                                  " in LocalFileTableRowComparison()");
  }
}

int TableSortState::CompareFrom(const char* a, const char* b, size_t firstKey) {
  if (readsItemTexts && !sortThreadStruct->retiredTempStringPools.empty()) sortThreadStruct->ResetTempStrings();
  for (size_t k = firstKey; k < sortKeys.size(); k++) {
    SortKey& key = sortKeys[k];
    int order = CompareKey(key, a, b);
    if (order != 0) return key.ascending ? order : -order;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Sorting a table

namespace {

// Leading keys whose integers an entry carries.
constexpr int kMostInlineKeys = 3;

// A row of a buffer being sorted, with the integers of the leading keys that order by
// one integer each (up to three, descending ones bit-inverted so that every one sorts
// ascending): most comparisons are settled without touching the row.
template <int K>
struct KeyedEntry {
  int64_t key[K];
  const char* row;
};

// Sorts the rows of a buffer through an array of keyed entries, then hands them out in
// order or puts them in order where they are.
class RowSorter {
 public:
  explicit RowSorter(TableSortState* sortState) : state(sortState) {
    while (inlineKeys < kMostInlineKeys && inlineKeys < static_cast<int>(state->sortKeys.size()) &&
           TableSortState::HasIntegerValue(state->sortKeys[static_cast<size_t>(inlineKeys)]))
      inlineKeys++;
    slots = std::max(inlineKeys, 1);
  }
  // Bytes of one entry.
  int64_t EntryBytes() const { return 8 * (slots + 1); }

  // Sorts the n rows at rows; entries has room for n entries.
  void Sort(ThreadStruct* ts, char* rows, int64_t n, int64_t rowSize, char* entries) {
    entryMemory = entries;
    switch (slots) {
      case 1: SortKeyed<1>(ts, rows, n, rowSize); break;
      case 2: SortKeyed<2>(ts, rows, n, rowSize); break;
      default: SortKeyed<3>(ts, rows, n, rowSize); break;
    }
  }
  // The i-th row in order.
  const char* Row(int64_t i) const {
    const char* row;
    memcpy(&row, entryMemory + i * EntryBytes() + 8 * slots, sizeof(row));
    return row;
  }
  // Puts the n rows in sorted order where they are, moving each row once.
  void Permute(char* rows, int64_t n, int64_t rowSize, char* spare) {
    auto from = [&](int64_t i) { return Row(i) == nullptr ? -1 : (Row(i) - rows) / rowSize; };
    auto done = [&](int64_t i) {
      const char* none = nullptr;
      memcpy(entryMemory + i * EntryBytes() + 8 * slots, &none, sizeof(none));
    };
    for (int64_t i = 0; i < n; i++) {
      int64_t k = from(i);
      if (k < 0) continue;
      done(i);
      if (k == i) continue;
      memcpy(spare, rows + i * rowSize, static_cast<size_t>(rowSize));
      int64_t j = i;
      while (k != i) {
        memcpy(rows + j * rowSize, rows + k * rowSize, static_cast<size_t>(rowSize));
        j = k;
        k = from(j);
        done(j);
      }
      memcpy(rows + j * rowSize, spare, static_cast<size_t>(rowSize));
    }
  }

 private:
  template <int K>
  void SortKeyed(ThreadStruct* ts, char* rows, int64_t n, int64_t rowSize) {
    KeyedEntry<K>* entries = reinterpret_cast<KeyedEntry<K>*>(entryMemory);
    bool readsTexts = false;
    for (int j = 0; j < inlineKeys; j++) readsTexts = readsTexts || state->sortKeys[static_cast<size_t>(j)].itemnums != nullptr;
    for (int64_t i = 0; i < n; i++) {
      const char* row = rows + i * rowSize;
      KeyedEntry<K>& e = entries[i];
      e.row = row;
      if (readsTexts && !ts->retiredTempStringPools.empty()) ts->ResetTempStrings();
      for (int j = 0; j < K; j++) {
        if (j >= inlineKeys) {
          e.key[j] = 0;
          continue;
        }
        SortKey& key = state->sortKeys[static_cast<size_t>(j)];
        int64_t v = state->KeyInteger(key, row, false, state->sortFirstRowTable);
        e.key[j] = key.ascending ? v : ~v;
      }
    }
    size_t rest = static_cast<size_t>(inlineKeys);
    // Rows that every key finds equal keep their order (the rows lie in the buffer in
    // the order they came), so a sort gives the same rows in the same order every time.
    std::sort(entries, entries + n, [&](const KeyedEntry<K>& x, const KeyedEntry<K>& y) {
      for (int j = 0; j < K; j++)
        if (x.key[j] != y.key[j]) return x.key[j] < y.key[j];
      int order = state->CompareFrom(x.row, y.row, rest);
      return order != 0 ? order < 0 : x.row < y.row;
    });
  }

  TableSortState* state;
  int inlineKeys = 0;
  int slots = 1;
  char* entryMemory = nullptr;
};

}  // namespace

int64_t InMemorySortBytesPerRow(int64_t rowSize) { return rowSize + 8 * (kMostInlineKeys + 1); }

sstring LocalFileTable::SegmentPath(int64_t phase, int64_t segment) const {
  return dataPath + "_phase" + DecimalText(phase) + "_segment" + DecimalText(segment);
}

sstring LocalFileTable::SortedDataPath() const { return dataPath + "_sorted"; }

void LocalFileTable::PrepareItemnumSortTables(LocalFileTable* table, ThreadStruct* ts,
                                              const std::vector<SortColumn>& sortColumns) {
  GetThreadSortState()->PrepareKeys(ts, table, sortColumns);
}

void LocalFileTable::ReleaseSortKeys(ThreadStruct* ts) { GetThreadSortState()->ReleaseKeys(ts, false); }

void LocalFileTable::Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) {
  int64_t start = MicrosecondClock();
  FlushRowBuffer(ts);
  MergeSort(this, ts, sortColumns, false, 0, 0);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Total sort time: " << ElapsedSeconds(start) << " seconds\n";
}

void LocalFileTable::MergeSort(LocalFileTable* table, ThreadStruct* ts, const std::vector<SortColumn>& sortColumns,
                               bool segmentsGiven, uint64_t segmentCount, int64_t rowCount) {
  if (segmentsGiven ? rowCount == 0 : table->numRows == 0) {
    if (segmentsGiven) table->SetNumRows(0);
    return;
  }
  if (table->readOnly) table->RaiseReadOnly(ts, table->dataPath);
  OpenProfileDatabase(ts, true);
  TableSortState state;
  state.PrepareKeys(ts, table, sortColumns);
  int64_t rowsBefore = table->numRows;
  if (segmentsGiven) table->SetNumRows(rowCount);

  if (table->onlyInMemory) {
    try {
      table->SortRowsInMemory(ts, &state);
    } catch (...) {
      state.ReleaseKeys(ts, true);
      throw;
    }
    state.ReleaseKeys(ts, false);
    return;
  }

  // From here on the rows are read from data.tbl itself, and the table has no data
  // buffer until the sorted rows are in place. The sorted rows reach the disk before
  // they replace data.tbl, except in a scratch table, which no crash leaves to be read again.
  table->FlushRowBuffer(ts);
  PagingCachingBuffer* buffer = table->dataBuffer;
  table->dataBuffer = nullptr;
  uint64_t written = 0;  // phase-0 segments this sort wrote
  try {
    if (!buffer->onlyInMemory) buffer->FlushOldestHalfPages(ts);
    delete buffer;
    buffer = nullptr;
    sstring sorted = table->SortedDataPath();
    if (segmentsGiven && segmentCount == 0)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: no sorted segments given for the ") + DecimalText(rowCount) +
                                  " rows of table " + table->name);
    if (segmentsGiven && segmentCount == 1) {
      if (!table->IsScratchTable()) SyncPath(ts, table->SegmentPath(0, 0));
      RenameWithRetry(ts, table->SegmentPath(0, 0), table->dataPath, true, false);
    } else {
      bool allInOneBuffer = false;
      if (segmentsGiven) {
        written = 0;
      } else {
        table->SplitIntoSortedBuffers(ts, &state, allInOneBuffer, segmentCount);
        written = allInOneBuffer ? 0 : segmentCount;
      }
      if (!allInOneBuffer) table->MergeSegments(ts, &state, segmentCount);
      RenameWithRetry(ts, sorted, table->dataPath, true, false);
      // The last phase's inputs go only once the sorted rows are in place.
      if (!allInOneBuffer) {
        uint64_t inputs = segmentCount;
        int64_t phase = 0;
        while (inputs > kMergeFanIn) {
          inputs = (inputs + kMergeFanIn - 1) / kMergeFanIn;
          phase++;
        }
        for (uint64_t s = 0; s < inputs; s++) DeleteFileWithRetry(ts, table->SegmentPath(phase, static_cast<int64_t>(s)), false);
      }
    }
    if (!table->IsScratchTable()) SyncFolder(table->directory);
    table->OpenDataBuffer(ts);
  } catch (...) {
    delete buffer;
    RunQuietly(ts, [&] {
      DeleteFileWithRetry(ts, table->SortedDataPath(), false);
      for (uint64_t s = 0; s < written; s++) DeleteFileWithRetry(ts, table->SegmentPath(0, static_cast<int64_t>(s)), false);
      for (int64_t phase = 1;; phase++) {
        bool any = false;
        for (int64_t s = 0;; s++) {
          sstring path = table->SegmentPath(phase, s);
          if (!FileExists(ts, path)) break;
          any = true;
          DeleteFileWithRetry(ts, path, false);
        }
        if (!any) break;
      }
    });
    if (table->dataBuffer == nullptr) RunQuietly(ts, [&] { table->OpenDataBuffer(ts); });
    // data.tbl still holds the rows it held before.
    table->numRows = rowsBefore;
    state.ReleaseKeys(ts, true);
    throw;
  }
  state.ReleaseKeys(ts, false);
  // The rows moved: every index of the table points at the old places.
  if (FindTableNode(ts, table->infoNode, "indices") != nullptr) table->ClearAllIndexData(ts);
}

void LocalFileTable::SortRowsInMemory(ThreadStruct* ts, TableSortState* state) {
  FlushRowBuffer(ts);
  int64_t size = static_cast<int64_t>(rowSize);
  int64_t bytes = numRows * size;
  bool inPlace = dataBuffer->maxSizeInBytes != 0 && bytes <= dataBuffer->GetFileSize();
  char* copy = nullptr;
  char* entries = nullptr;
  char* spare = nullptr;
  RowSorter sorter(state);
  try {
    char* rows;
    if (inPlace) {
      rows = static_cast<char*>(dataBuffer->GetPointerToSolePage(ts, false));
    } else {
      copy = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(bytes), "allocating table sort buffer"));
      EnsureDataCapacity(ts, bytes);
      if (dataBuffer->GetFileSize() < bytes) dataBuffer->ExtendFile(ts, bytes);
      dataBuffer->ReadWrite(ts, 0, copy, bytes, false);
      rows = copy;
    }
    entries = static_cast<char*>(
        MM_ALLOCATE(ts, static_cast<size_t>(numRows * sorter.EntryBytes()), "allocating table sort entries"));
    spare = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(size), "allocating table row for merge sort"));
    sorter.Sort(ts, rows, numRows, size, entries);
    sorter.Permute(rows, numRows, size, spare);
    if (!inPlace) dataBuffer->Write(ts, 0, copy, bytes);
  } catch (...) {
    if (copy != nullptr) MM_FREE(copy);
    if (entries != nullptr) MM_FREE(entries);
    if (spare != nullptr) MM_FREE(spare);
    throw;
  }
  if (copy != nullptr) MM_FREE(copy);
  MM_FREE(entries);
  MM_FREE(spare);
}

void LocalFileTable::SplitIntoSortedBuffers(ThreadStruct* ts, TableSortState* state, bool& allInOneBuffer,
                                            uint64_t& segmentCount) {
  int64_t start = MicrosecondClock();
  MemoryManager& memory = MemoryManager::Instance();
  int64_t size = static_cast<int64_t>(rowSize);
  // The buffer holds the rows and an entry per row.
  RowSorter sorter(state);
  int64_t bufferBytes =
      std::min(std::max(memory.GetAvailableMemory() / 2, memory.GetMaximumMemoryUsage() / 4), kLargestSortBuffer);
  int64_t rowsPerBuffer = std::clamp<int64_t>(bufferBytes / (size + sorter.EntryBytes()), 1, numRows);
  allInOneBuffer = rowsPerBuffer >= numRows;

  char* rows = nullptr;
  char* entries = nullptr;
  FILE* input = nullptr;
  FILE* output = nullptr;
  FastSequentialWriter* writer = nullptr;
  uint64_t count = 0;
  try {
    rows = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(rowsPerBuffer * size), "allocating table sort buffer"));
    entries = static_cast<char*>(
        MM_ALLOCATE(ts, static_cast<size_t>(rowsPerBuffer * sorter.EntryBytes()), "allocating table sort entries"));
    input = OpenFileOrFail(ts, dataPath, "rb");
    int64_t remaining = numRows;
    while (remaining > 0) {
      int64_t n = std::min(rowsPerBuffer, remaining);
      ReadExactly(ts, input, rows, n * size);
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Sorting buffer in memory " << n << " rows\n";
      int64_t sortStart = MicrosecondClock();
      sorter.Sort(ts, rows, n, size, entries);
      int64_t elapsed = MicrosecondClock() - sortStart;
      int64_t done = numRows - remaining;
      sstring percent = PercentText(done, numRows);
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
        *d << "SORT PERFORMANCE: " << (elapsed > 0 ? n * 1000000 / elapsed : 0) << " rps [" << done << " of "
           << numRows << "; " << percent << "% done; " << format_byte_count(memory.GetCurrentMemoryUsage())
           << " used, " << format_byte_count(memory.GetAvailableMemory()) << " avail]\n";
      if (ts->progressMeter != nullptr) ts->progressMeter->SetSubstepPercent(ts, "sorting", percent);

      sstring path = allInOneBuffer ? SortedDataPath() : SegmentPath(0, static_cast<int64_t>(count));
      output = OpenSortOutput(ts, path);
      count++;
      writer = new FastSequentialWriter(ts, output, size, n);
      for (int64_t i = 0; i < n; i++) {
        if (i + 16 < n) __builtin_prefetch(sorter.Row(i + 16));
        writer->WriteBlock(sorter.Row(i));
      }
      writer->Finish();
      delete writer;
      writer = nullptr;
      if (allInOneBuffer && !IsScratchTable()) SyncFile(ts, output);
      CloseFile(ts, output);
      remaining -= n;
    }
    CloseFile(ts, input);
  } catch (...) {
    delete writer;
    CloseQuietly(ts, output);
    CloseQuietly(ts, input);
    if (rows != nullptr) MM_FREE(rows);
    if (entries != nullptr) MM_FREE(entries);
    if (!allInOneBuffer) {
      for (uint64_t s = 0; s < count; s++) DeleteFileWithRetry(ts, SegmentPath(0, static_cast<int64_t>(s)), false);
    }
    throw;
  }
  MM_FREE(rows);
  MM_FREE(entries);
  segmentCount = allInOneBuffer ? 1 : count;
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Total time to split into sorted buffers: " << ElapsedSeconds(start) << " seconds\n";
}

void LocalFileTable::MergeSegments(ThreadStruct* ts, TableSortState* state, uint64_t segmentCount) {
  int64_t start = MicrosecondClock();
  int64_t size = static_cast<int64_t>(rowSize);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Merging sorted buffers\n";
  struct Slot {
    FILE* file = nullptr;
    FastSequentialReader* reader = nullptr;
    char* row = nullptr;
    sstring path;
    bool open = false;
  };
  Slot slots[kMergeFanIn];
  FILE* output = nullptr;
  FastSequentialWriter* writer = nullptr;
  auto closeSlot = [&](Slot& slot) {
    delete slot.reader;
    slot.reader = nullptr;
    CloseQuietly(ts, slot.file);
    slot.open = false;
  };
  try {
    for (Slot& slot : slots)
      slot.row = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(size), "allocating table row for merge sort"));
    uint64_t inputs = segmentCount;
    for (int64_t phase = 1;; phase++) {
      uint64_t outputs = (inputs + kMergeFanIn - 1) / kMergeFanIn;
      bool lastPhase = outputs == 1;
      for (uint64_t group = 0; group < outputs; group++) {
        // The last phase writes the sorted file that replaces data.tbl.
        sstring outputPath = lastPhase ? SortedDataPath() : SegmentPath(phase, static_cast<int64_t>(group));
        if (lastPhase)
          if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
            *d << "SORTING: This is the last phase of the merge; merging into " << outputPath
               << ", which then replaces " << dataPath << "\n";
        output = OpenSortOutput(ts, outputPath);
        writer = new FastSequentialWriter(ts, output, size, numRows);
        if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
          *d << "SORTING: Merge phase " << phase << ", step " << group << ": Merging sorted buffers into "
             << outputPath << "\n";
        for (int i = 0; i < kMergeFanIn; i++) {
          uint64_t input = group * kMergeFanIn + static_cast<uint64_t>(i);
          if (input >= inputs) continue;
          Slot& slot = slots[i];
          slot.path = SegmentPath(phase - 1, static_cast<int64_t>(input));
          slot.file = OpenFileOrFail(ts, slot.path, "rb");
          slot.reader = new FastSequentialReader(ts, slot.file, size, FileSize(ts, slot.path));
          slot.open = true;
          if (slot.reader->AtEnd()) {
            closeSlot(slot);
            if (!lastPhase) DeleteFileWithRetry(ts, slot.path, false);
            continue;
          }
          slot.reader->ReadBlock(ts, slot.row);
        }
        OperationTracker tracker(ts, "Sort merge", "row", "row/s", 0, numRows, 100000, "merging", false, false, false);
        int64_t rowsWritten = 0;
        for (;;) {
          int chosen = -1;
          for (int i = 0; i < kMergeFanIn; i++) {
            if (!slots[i].open) continue;
            // Among equal rows the lowest slot (the earliest segment) goes first.
            if (chosen < 0 || state->Compare(slots[i].row, slots[chosen].row) < 0) chosen = i;
          }
          if (chosen < 0) break;
          Slot& slot = slots[chosen];
          writer->WriteBlock(slot.row);
          tracker.Update(ts, ++rowsWritten);
          if (slot.reader->AtEnd()) {
            closeSlot(slot);
            if (!lastPhase) DeleteFileWithRetry(ts, slot.path, false);
          } else {
            slot.reader->ReadBlock(ts, slot.row);
          }
        }
        writer->Finish();
        delete writer;
        writer = nullptr;
        if (lastPhase && !IsScratchTable()) SyncFile(ts, output);
        CloseFile(ts, output);
      }
      if (lastPhase) break;
      inputs = outputs;
    }
  } catch (...) {
    delete writer;
    CloseQuietly(ts, output);
    for (Slot& slot : slots) {
      closeSlot(slot);
      if (slot.row != nullptr) MM_FREE(slot.row);
    }
    throw;
  }
  for (Slot& slot : slots) MM_FREE(slot.row);
  int64_t elapsed = MicrosecondClock() - start;
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Total merge time: " << elapsed / 1000000 << " seconds (" << (elapsed > 0 ? numRows * 1000000 / elapsed : 0)
       << "rps)\n";
}

// ---------------------------------------------------------------------------------------
// Sorting for the first rows only

namespace {

// A row held among the first rows of the order so far: the integers of its leading keys
// (as the buffer sort makes them), its place in the table, and its copy.
struct HeldRow {
  int64_t key[kMostInlineKeys];
  int64_t position;
  char* row;
};

}  // namespace

void LocalFileTable::SortAndKeepRows(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns, int64_t first,
                                     int64_t last) {
  int64_t start = 0, end = 0;
  PrepareRowCut(ts, first, last, start, end);
  int64_t rows = numRows;
  // No row kept: there is nothing to order.
  if (start > end) {
    KeepRows(ts, first, last);
    return;
  }
  int64_t wanted = end + 1;
  int64_t size = static_cast<int64_t>(rowSize);
  // The held rows and their entries take memory as the buffer sort's rows would, within
  // the same bound; and when most rows are wanted, sorting them all costs no more.
  MemoryManager& memory = MemoryManager::Instance();
  int64_t budget =
      std::min(std::max(memory.GetAvailableMemory() / 2, memory.GetMaximumMemoryUsage() / 4), kLargestSortBuffer);
  if (wanted > rows / 2 || wanted > budget / (size + static_cast<int64_t>(sizeof(HeldRow)))) {
    Sort(ts, sortColumns);
    KeepRows(ts, first, last);
    return;
  }

  int64_t startTime = MicrosecondClock();
  OpenProfileDatabase(ts, true);
  TableSortState state;
  state.PrepareKeys(ts, this, sortColumns);
  char* held = nullptr;
  char* chunk = nullptr;
  try {
    int inlineKeys = 0;
    bool readsTexts = false;
    while (inlineKeys < kMostInlineKeys && inlineKeys < static_cast<int>(state.sortKeys.size()) &&
           TableSortState::HasIntegerValue(state.sortKeys[static_cast<size_t>(inlineKeys)])) {
      readsTexts = readsTexts || state.sortKeys[static_cast<size_t>(inlineKeys)].itemnums != nullptr;
      inlineKeys++;
    }
    size_t rest = static_cast<size_t>(inlineKeys);
    // The order of the full sort: the keys, then the place in the table.
    auto before = [&](const HeldRow& x, const HeldRow& y) {
      for (int j = 0; j < inlineKeys; j++)
        if (x.key[j] != y.key[j]) return x.key[j] < y.key[j];
      int order = state.CompareFrom(x.row, y.row, rest);
      return order != 0 ? order < 0 : x.position < y.position;
    };
    auto fillKeys = [&](HeldRow& entry) {
      if (readsTexts && !ts->retiredTempStringPools.empty()) ts->ResetTempStrings();
      for (int j = 0; j < inlineKeys; j++) {
        SortKey& key = state.sortKeys[static_cast<size_t>(j)];
        int64_t v = state.KeyInteger(key, entry.row, false, this);
        entry.key[j] = key.ascending ? v : ~v;
      }
    };

    held = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(wanted * size), "allocating the first rows of a sort"));
    const int64_t chunkRows = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(size, 1));
    chunk = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(chunkRows * size), "reading rows to sort"));
    // A heap whose top is the last of the rows held; a row read later goes in only when
    // it comes before that one (a row equal by every key comes after it, as it lies
    // later in the table).
    std::vector<HeldRow> heap;
    heap.reserve(static_cast<size_t>(wanted));
    HeldRow candidate{};
    for (int64_t r = 0; r < rows;) {
      int64_t n = std::min(chunkRows, rows - r);
      dataBuffer->ReadWrite(ts, r * size, chunk, n * size, false);
      for (int64_t i = 0; i < n; i++, r++) {
        candidate.row = chunk + i * size;
        candidate.position = r;
        fillKeys(candidate);
        if (static_cast<int64_t>(heap.size()) < wanted) {
          char* copy = held + static_cast<int64_t>(heap.size()) * size;
          memcpy(copy, candidate.row, static_cast<size_t>(size));
          candidate.row = copy;
          heap.push_back(candidate);
          std::push_heap(heap.begin(), heap.end(), before);
          continue;
        }
        if (!before(candidate, heap.front())) continue;
        std::pop_heap(heap.begin(), heap.end(), before);
        HeldRow& slot = heap.back();
        memcpy(slot.row, candidate.row, static_cast<size_t>(size));
        char* copy = slot.row;
        slot = candidate;
        slot.row = copy;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    }
    std::sort_heap(heap.begin(), heap.end(), before);
    MM_FREE(chunk);
    chunk = nullptr;
    ReplaceRows(ts, end - start + 1, [&](int64_t offset, char* into, int64_t bytes) {
      for (int64_t done = 0; done < bytes; done += size)
        memcpy(into + done, heap[static_cast<size_t>(start + (offset + done) / size)].row, static_cast<size_t>(size));
    });
  } catch (...) {
    if (held != nullptr) MM_FREE(held);
    if (chunk != nullptr) MM_FREE(chunk);
    state.ReleaseKeys(ts, true);
    throw;
  }
  MM_FREE(held);
  state.ReleaseKeys(ts, false);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Total time to keep the first " << wanted << " rows in order: " << ElapsedSeconds(startTime) << " seconds\n";
}

// ---------------------------------------------------------------------------------------
// Cutting a table to a range of its rows

void LocalFileTable::PrepareRowCut(ThreadStruct* ts, int64_t first, int64_t last, int64_t& start, int64_t& end) {
  if (readOnly) RaiseReadOnly(ts, dataPath);
  FlushRowBuffer(ts);
  FlushAppendedRows(ts);
  start = std::max<int64_t>(first, 0);
  end = std::min<int64_t>(last, numRows - 1);
}

void LocalFileTable::KeepRows(ThreadStruct* ts, int64_t first, int64_t last) {
  int64_t start = 0, end = 0;
  PrepareRowCut(ts, first, last, start, end);
  int64_t rows = numRows;
  int64_t kept = start <= end ? end - start + 1 : 0;
  if (start == 0 && kept == rows) return;
  int64_t size = static_cast<int64_t>(rowSize);
  // In memory each chunk lands at or before where it was read.
  ReplaceRows(ts, kept, [&](int64_t offset, char* into, int64_t bytes) {
    dataBuffer->ReadWrite(ts, start * size + offset, into, bytes, false);
  });
}

void LocalFileTable::ReplaceRows(ThreadStruct* ts, int64_t kept,
                                 const std::function<void(int64_t offset, char* into, int64_t bytes)>& read) {
  int64_t size = static_cast<int64_t>(rowSize);
  const int64_t chunkBytes = std::max<int64_t>(size, (int64_t{1} << 20) / std::max<int64_t>(size, 1) * size);
  if (onlyInMemory) {
    // The kept rows go to the front of the buffer, a chunk at a time.
    std::vector<char> chunk(static_cast<size_t>(std::min(chunkBytes, std::max<int64_t>(kept * size, 1))));
    for (int64_t done = 0; done < kept * size;) {
      int64_t n = std::min(static_cast<int64_t>(chunk.size()), kept * size - done);
      read(done, chunk.data(), n);
      dataBuffer->Write(ts, done, chunk.data(), n);
      done += n;
    }
    bufferedRow = -1;
    lastReadRow = -1;
    currentRow = nullptr;
    ForgetReadAhead();
    numRows = kept;
    return;
  }
  sstring keptPath = dataPath + ".kept";
  FILE* output = OpenSortOutput(ts, keptPath);
  char* chunk = nullptr;
  try {
    chunk = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(chunkBytes), "copying the rows a table keeps"));
    for (int64_t done = 0; done < kept * size;) {
      int64_t n = std::min(chunkBytes, kept * size - done);
      read(done, chunk, n);
      WriteBytes(ts, output, chunk, n);
      done += n;
    }
    if (!IsScratchTable()) SyncFile(ts, output);
    CloseFile(ts, output);
    MM_FREE(chunk);
    chunk = nullptr;
    // The old file stays whole (its pages written back) until the new one replaces it.
    dataBuffer->FlushOldestHalfPages(ts);
    delete dataBuffer;
    dataBuffer = nullptr;
    RenameWithRetry(ts, keptPath, dataPath, true, false);
    if (!IsScratchTable()) SyncFolder(directory);
  } catch (...) {
    if (chunk != nullptr) MM_FREE(chunk);
    CloseQuietly(ts, output);
    RunQuietly(ts, [&] { DeleteFileWithRetry(ts, keptPath, false); });
    if (dataBuffer == nullptr) RunQuietly(ts, [&] { OpenDataBuffer(ts); });
    throw;
  }
  bufferedRow = -1;
  lastReadRow = -1;
  currentRow = nullptr;
  ForgetReadAhead();
  numRows = kept;
  OpenDataBuffer(ts);
  // The rows moved: every index of the table points at the old places.
  if (FindTableNode(ts, infoNode, "indices") != nullptr) ClearAllIndexData(ts);
}
