// The first stage of the cross-reference build: while the database-filter pass visits
// the main table's rows, each row is added to every group being built. A group keeps a
// hash map from the row's key (its key columns' values) to a row of its current segment
// table, whose aggregated cells the row then updates in place. When segmenting is on
// and the map outgrows its byte budget, the segment is sorted by its key columns and
// closed, and the next one starts with an empty map; the merge combines the segments.
//
// Maxima start as NULL, like minima, so that the maximum of negative values is right;
// the first value seen takes the place of NULL. A sum that no longer fits its column is
// an error naming the group and the field, never a silent wrap (a narrow column would
// also read a total whose bits are all set as NULL).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/test_kill_point.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "tables/local_file_table.h"
#include "tables/multi_integer_hash_map.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

constexpr int kXrefDebugCategory = 23;

bool IsBuilt(ThreadStruct* ts, int64_t group) { return ts->xrefGroupToBuild == -1 || ts->xrefGroupToBuild == group; }

// Hash-map files of this process get a number of their own: two builds of one process
// (two threads, two profiles) never share a file.
std::atomic<int64_t> hashMapFileCounter{0};

// Slots of a group's table of recent keys (powers of two): a segment's table starts
// small, so that a small log's groups touch a few pages each rather than megabytes, and
// grows four times larger, keeping its keys, each time the segment's keys reach half its
// slots.
constexpr size_t kFirstRecentKeySlots = 256;
constexpr size_t kRecentKeySlots = 16384;

// The slot of a key in its group's table of recent keys of slots slots: every integer of
// the key is mixed in, then the high bits taken.
inline size_t RecentKeySlot(const int64_t* key, int64_t numKeys, size_t slots) {
  uint64_t h = 0;
  for (int64_t i = 0; i < numKeys; i++) {
    h = (h + static_cast<uint64_t>(key[i])) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h >> 40) & (slots - 1);
}

// Makes the group's table of recent keys four times larger, keeping its keys: each goes
// to the slot it names in the larger table, which no other key shares (the smaller
// table's slots are the low bits of the new ones). Out of line: it runs a few times a
// segment, and the row's loop stays small.
[[gnu::noinline]] void GrowRecentKeys(XrefGroupBuildInfo& b) {
  const size_t slotWidth = static_cast<size_t>(b.numKeyColumns + 1);
  const size_t slots = std::min(b.recentKeySlots * 4, kRecentKeySlots);
  std::vector<int64_t> grown(slots * slotWidth, 0);
  for (size_t from = 0; from < b.recentKeySlots; from++) {
    const int64_t* kept = &b.recentKeyRows[from * slotWidth];
    if (kept[0] == 0) continue;
    std::copy(kept, kept + slotWidth, &grown[RecentKeySlot(kept + 1, b.numKeyColumns, slots) * slotWidth]);
  }
  b.recentKeyRows.swap(grown);
  b.recentKeySlots = slots;
}

// In a group's array of rows by key: the key's row is in the map (a row number too
// large for the array).
constexpr uint32_t kRowInMap = std::numeric_limits<uint32_t>::max();

// The most memory a group's array of rows by key takes.
constexpr int64_t kRowByKeyMaxBytes = int64_t(64) << 20;

// Makes the group's array of rows by key large enough for key (below its limit): twice
// as large at least, so that a segment's keys, met in no order, cost few copies.
[[gnu::noinline]] void GrowRowByKey(XrefGroupBuildInfo& b, size_t key) {
  size_t size = std::max({b.rowByKey.size() * 2, key + 1, size_t{4096}});
  b.rowByKey.resize(std::min(size, b.rowByKeyLimit), 0);
}

// The most integer sums of a group that the aggregation thread's quick path adds.
constexpr size_t kQuickSums = 4;

// What the aggregation thread's quick path reads of a group (null build: the general
// path only).
struct XrefQuickGroup {
  XrefGroupBuildInfo* build = nullptr;
  const uint32_t* rowByKey = nullptr;
  uint64_t keys = 0;
  int64_t heldRows = 0;
  int64_t* heldTotals = nullptr;
  size_t keySlot = 0;
  size_t sums = 0;
  size_t sumSlots[kQuickSums] = {};
  int64_t widths[kQuickSums] = {};
  bool wide = false;  // every sum's column 64 bits wide
};

// The rows of an open segment whose sums a group holds in memory: this many, or where
// the group has an array of rows by key, as many as a quarter of the group's map budget
// holds the totals of, up to the most.
constexpr int64_t kHeldTotalRows = 16384;
constexpr int64_t kMostHeldTotalRows = int64_t{1} << 20;

// A sum that no longer fits its column: the error names the group and the field.
[[noreturn]] void RaiseSumTooLarge(ThreadStruct* ts, int64_t xrefGroupNum, const XrefAggregatedColumn& a,
                                   LocalFileTable* segment) {
  XrefGroupInfo* info = get_xref_group_info(ts, xrefGroupNum);
  DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, info->fieldNumbers[a.segmentColumn]);
  SetErrorParameter(ts, 1, info->name);
  SetErrorParameter(ts, 2, field->GetName(ts));
  SetErrorParameter(ts, 3, DecimalText(segment->columns[static_cast<size_t>(a.segmentColumn)].width * 8));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_XREF_SUM_TOO_LARGE");
}

// The width in bytes of a source column: the filter table's when the pass has one, else
// the width the main table gives the source field.
int64_t SourceColumnWidth(ThreadStruct* ts, DatabaseFieldsInfo* fields, int64_t databaseFieldNum, int32_t column) {
  Table* filterTable = ts->currentDatabaseFilterTable;
  if (filterTable != nullptr && column >= 0 && column < static_cast<int32_t>(filterTable->columns.size()))
    return filterTable->columns[static_cast<size_t>(column)].width;
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  int64_t source = field->GetSourceDatabaseFieldNum(ts);
  if (source >= 0) field = fields->GetFieldInfo(ts, source);
  return field->GetSingleValueIntegerBits(ts) / 8;
}

// Destroys a map and deletes the file that holds its slots (the map leaves that to its
// owner).
void DestroyHashMap(MultiIntegerHashMap*& map) {
  if (map == nullptr) return;
  sstring path = map->GetCurrentPath();
  delete map;
  map = nullptr;
  std::remove(path.text);
}

// The most memory a segment's map of keys takes before it moves to its file.
constexpr int64_t kXrefMapMemoryBytes = int64_t(4) << 20;

// The null text key: a text no log value is, so NULL stays apart from every text.
const char* const kNullTextKey = "\x01NULL\x01";

}  // namespace

bool FitsIntColumn(int64_t value, int64_t width) {
  if (width >= 8) return value != kTableNullInt;
  int64_t bits = width * 8;
  int64_t high = (int64_t{1} << (bits - 1)) - 1;
  int64_t low = -(int64_t{1} << (bits - 1));
  return value >= low && value <= high && value != -1;
}

int64_t XrefTextKeySource::GetNumRows() { return build->currentTable != nullptr ? build->currentTable->GetNumRows() : 0; }

int64_t XrefTextKeySource::GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  return build->currentTable->GetIntCell(ts, row, segmentColumn, setSize);
}

const char* XrefTextKeySource::GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) {
  if (offset == kTableNullInt || offset == -1) return kNullTextKey;
  if ((offset & kFilterOffsetTag) != 0) {
    int64_t filterOffset = offset & ~kFilterOffsetTag;
    if (filterOffset == (kTableNullInt & ~kFilterOffsetTag)) return kNullTextKey;
    return filterTable->GetStringValueFromOffset(ts, filterColumn, filterOffset);
  }
  return build->currentTable->GetStringValueFromOffset(ts, segmentColumn, offset);
}

XrefGroupBuildInfo::~XrefGroupBuildInfo() {
  DestroyHashMap(hashMap);
  if (currentTable != nullptr) {
    ThreadStruct* ts = threadStruct;
    try {
      release_table(ts, currentTable);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
}

void SQLDatabase::PrepareXrefGroupBuilds(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* segmentNode =
      profile != nullptr ? profile->GetSubnode(ts, "database.tuning.segment_xrefs", false, false, false, true) : nullptr;
  ts->segmentXrefs = segmentNode != nullptr && segmentNode->GetBoolValue(ts);
  if (std::ostream* debug = ts->DebugLine(kXrefDebugCategory))
    *debug << "segment_xrefs=" << (ts->segmentXrefs ? "true" : "false") << "\n";

  bool internalSQL = GetSQLServerType(ts) == SQL_SERVER_TYPE_INTERNAL_SQL;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t numFields = fields->GetNumberOfFields();
  int64_t numGroups = get_number_of_xref_groups(ts);
  ts->xrefGroupBuilds.clear();
  ts->xrefGroupBuildsPrepared = false;
  for (int64_t i = 0; i < numGroups; i++) {
    auto record = std::make_shared<XrefGroupBuildInfo>();
    ts->xrefGroupBuilds.push_back(record);
    XrefGroupInfo* group = get_xref_group_info(ts, i);
    if (!IsBuilt(ts, i) || group->disabled) continue;
    XrefGroupBuildInfo& b = *record;
    b.groupNum = i;
    b.threadStruct = ts;
    size_t n = static_cast<size_t>(group->numberOfFields);
    b.columnClasses.assign(n, 0);
    b.columnSourceMap.assign(n, 0);
    b.columnTypes.assign(n, 0);
    b.sourceColumnByGroupField.assign(n, 0);
    b.fieldOperators.assign(n, 0);
    b.textKeyFields.assign(n, false);
    b.foldedTextKeyFields.assign(n, false);

    auto isKey = [&](int32_t op) { return op == AGGREGATION_NONE || (op == AGGREGATION_UNIQUE && !internalSQL); };
    for (size_t k = 0; k < n; k++) {
      int32_t op = fields->GetFieldInfo(ts, group->fieldNumbers[k])->GetAggregationOperator(ts);
      if (isKey(op)) {
        b.numKeyColumns++;
      } else {
        b.numAggregatedColumns++;
      }
    }
    // A group without key fields sums every row into one row: its map has one key that
    // is always 0.
    b.groupByKey.assign(static_cast<size_t>(std::max<int64_t>(b.numKeyColumns, 1)), 0);

    // Where each database field's values come from: its source field's main-table
    // column, the datetime column for a date/time maximum or minimum.
    b.sourceColumnByField.assign(static_cast<size_t>(numFields), -1);
    for (int64_t j = 0; j < numFields; j++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, j);
      sstring sourceName = field->GetSourceFieldName(ts);
      if (sourceName.IsEmpty()) sourceName = field->GetName(ts);
      int64_t source = get_database_field_num(ts, sourceName.text);
      if (source < 0) {
        ts->xrefGroupBuilds.clear();
        RAISE_ESCAPED_MESSAGE(ts, sstring("Unknown database field '") + sourceName +
                                      "' as source field of database field '" + field->GetName(ts) + "'");
      }
      // Fields that no group reads need no column (a unique field kept outside the
      // main table, for instance).
      if (!fields->GetFieldInfo(ts, source)->IsMainTableField(ts)) continue;
      int32_t column = GetMainTableColumnNum(ts, source);
      int32_t op = field->GetAggregationOperator(ts);
      if (source == fields->date_time_dbfieldnum &&
          (op == AGGREGATION_DATE_TIME_MAXIMUM || op == AGGREGATION_DATE_TIME_MINIMUM))
        column--;
      b.sourceColumnByField[static_cast<size_t>(j)] = column;
    }

    for (size_t k = 0; k < n; k++) {
      int64_t f = group->fieldNumbers[k];
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, f);
      int32_t op = field->GetAggregationOperator(ts);
      int32_t c = b.sourceColumnByField[static_cast<size_t>(f)];
      if (c < 0) {
        ts->xrefGroupBuilds.clear();
        GetMainTableColumnNum(ts, f);  // raises the internal error naming the field
      }
      b.sourceColumnByGroupField[k] = c;
      b.columnSourceMap[k] = static_cast<int32_t>(k);
      if (isKey(op)) {
        b.keySourceColumns.push_back(c);
        bool text = field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING;
        std::ostream* debug = ts->DebugLine(kXrefDebugCategory);
        if (debug != nullptr)
          *debug << "Adding xref table segment (xrefgroupnum=" << i << ") sort on column " << k << "; dbfieldnum=" << f
                 << " (dbfield=" << field->GetName(ts).text << "); descending\n";
        // The hash map, the segment sort and the merge compare text keys alike: without
        // regard to ASCII case unless the field's log field is case-sensitive, so that
        // case variants combine (or stay apart) whatever the number of segments.
        bool folded = text && !field->IsCaseSensitive(ts);
        SortColumn sort;
        sort.column = static_cast<uint32_t>(k);
        sort.kind = !text ? SORT_COMPARISON_INTEGER : folded ? SORT_COMPARISON_ALPHABETICAL : SORT_COMPARISON_TEXT_BYTES;
        sort.databaseFieldNum = f;
        sort.ascending = true;
        sort.extraFlag = false;
        b.sortColumns.push_back(sort);
        if ((debug = ts->DebugLine(kXrefDebugCategory)) != nullptr)
          *debug << "Added xref table segment (xrefgroupnum=" << i << ") sort on column " << k << "; dbfieldnum=" << f
                 << "; descending\n";
        b.keyColumnPositions.push_back(static_cast<int32_t>(k));
        b.columnClasses[k] = AGGREGATION_CLASS_NONE;
        b.textKeyFields[k] = text;
        b.foldedTextKeyFields[k] = folded;
        b.fieldOperators[k] = op;
      } else {
        b.columnClasses[k] = aggregation_operator_class(ts, op);
        XrefAggregatedColumn entry;
        entry.sourceColumn = c;
        entry.segmentColumn = static_cast<int64_t>(k);
        entry.aggregationOperator = op;
        if (op == AGGREGATION_INT_SUM && SourceColumnWidth(ts, fields, f, c) == 8)
          entry.aggregationOperator = AGGREGATION_INT64_SUM;
        b.aggregatedColumns.push_back(entry);
        b.fieldOperators[k] = entry.aggregationOperator;
      }
    }
    XrefAggregatedColumn end;
    end.aggregationOperator = AGGREGATION_END;
    b.aggregatedColumns.push_back(end);

    int64_t memoryMax = MemoryManager::Instance().GetMaximumMemoryUsage();
    b.maxMIHMBufferSizeInBytes = memoryMax / 10;
    if (ts->gs != nullptr && ts->gs->internal != nullptr) {
      if (ConfigNode* budget =
              ts->gs->internal->GetSubnode(ts, "max_mihm_buffer_size_bytes", false, false, false, true))
        b.maxMIHMBufferSizeInBytes = budget->GetIntValue(ts);
    }
    if (std::ostream* debug = ts->DebugLine(kXrefDebugCategory))
      *debug << "Set xgbi.maxMIHMBufferSizeInBytes=" << b.maxMIHMBufferSizeInBytes << " (mm.MemoryMax()=" << memoryMax
             << ")\n";
    b.textKeySources.resize(static_cast<size_t>(b.numKeyColumns));
    for (size_t c = 0; c < b.keyColumnPositions.size(); c++) {
      size_t k = static_cast<size_t>(b.keyColumnPositions[c]);
      if (b.textKeyFields[k])
        b.textKeySources[c] = std::make_unique<XrefTextKeySource>(&b, static_cast<uint32_t>(k),
                                                                  static_cast<uint32_t>(b.sourceColumnByGroupField[k]));
    }
    b.segmentNum = 0;
    b.filled = true;
    StartXrefSegment(ts, i);
  }
  ts->xrefGroupBuildsPrepared = true;
}

void SQLDatabase::StartXrefSegment(ThreadStruct* ts, int64_t xrefGroupNum) {
  XrefGroupBuildInfo& b = *ts->xrefGroupBuilds.at(static_cast<size_t>(xrefGroupNum));
  DestroyHashMap(b.hashMap);
  if (b.currentTable != nullptr) {
    WriteHeldXrefTotals(ts, b);
    LocalFileTable* closing = b.currentTable;
    b.currentTable = nullptr;
    if (!b.sortColumns.empty()) closing->Sort(ts, b.sortColumns);
    release_table(ts, closing);
  }
  sstring group = DecimalText(xrefGroupNum);
  sstring file = sstring("xrefnaf") + group + "_" + DecimalText(++hashMapFileCounter) + "_mihm";
  b.hashMap = new MultiIntegerHashMap(ts, sstring("xrefnaf") + group, TaskTemporaryFilePath(ts, file),
                                     std::max<int64_t>(b.numKeyColumns, 1));
  // A segment of few keys keeps its map in memory: each doubling through the file
  // would write a new file and delete the last (a dozen of each per group even for a
  // small log).
  b.hashMap->KeepInMemory(ts, std::min<int64_t>(kXrefMapMemoryBytes, b.maxMIHMBufferSizeInBytes));

  // Making the work table drops a segment left under the name first.
  sstring name = GetXrefTableName(ts, xrefGroupNum) + "_update_segment" + DecimalText(b.segmentNum);
  b.currentTable = MakeXrefWorkTable(ts, xrefGroupNum, name);
  for (size_t c = 0; c < b.textKeySources.size(); c++) {
    if (XrefTextKeySource* source = b.textKeySources[c].get())
      b.hashMap->SetTextKey(static_cast<int64_t>(c), source, source->segmentColumn,
                            b.foldedTextKeyFields[source->segmentColumn]);
  }
  for (size_t k = 0; k < b.columnTypes.size(); k++)
    b.columnTypes[k] = b.currentTable->GetColumnType(static_cast<uint32_t>(k));
  bool integerKeys = b.numKeyColumns >= 1;
  for (const std::unique_ptr<XrefTextKeySource>& source : b.textKeySources)
    if (source != nullptr) integerKeys = false;
  b.recentKeySlots = integerKeys ? kFirstRecentKeySlots : 0;
  b.recentKeyRows.assign(b.recentKeySlots * static_cast<size_t>(b.numKeyColumns + 1), 0);
  // A quarter of the map's budget, and never more than 64 MiB a group. Not while
  // segmenting: the map's size decides where a segment ends, so the map must get every
  // key (for the same segments), and the array would be memory beyond the map's budget.
  b.rowByKey = std::vector<uint32_t>();
  b.rowByKeyLimit = integerKeys && b.numKeyColumns == 1 && !ts->segmentXrefs
                        ? static_cast<size_t>(std::clamp<int64_t>(b.maxMIHMBufferSizeInBytes / 4, 0, kRowByKeyMaxBytes)) /
                              sizeof(uint32_t)
                        : 0;
  b.heldSums.clear();
  for (size_t j = 0; j < b.aggregatedColumns.size(); j++) {
    int32_t op = b.aggregatedColumns[j].aggregationOperator;
    if (op == AGGREGATION_END) break;
    if (op != AGGREGATION_INT_SUM && op != AGGREGATION_INT64_SUM) {
      b.heldSums.clear();
      break;
    }
    b.heldSums.push_back(static_cast<uint32_t>(j));
  }
  // More held rows where the array keeps the map small (they take its memory).
  b.heldRowLimit = b.heldSums.empty()  ? 0
                   : b.rowByKeyLimit == 0 ? kHeldTotalRows
                                          : std::clamp<int64_t>(b.maxMIHMBufferSizeInBytes / 4 /
                                                                    static_cast<int64_t>(sizeof(int64_t) * b.heldSums.size()),
                                                                kHeldTotalRows, kMostHeldTotalRows);
  b.heldSumSources.clear();
  b.heldSumWidths.clear();
  for (uint32_t j : b.heldSums) {
    const XrefAggregatedColumn& a = b.aggregatedColumns[j];
    b.heldSumSources.push_back(a.sourceColumn);
    b.heldSumWidths.push_back(b.currentTable->columns[static_cast<size_t>(a.segmentColumn)].width);
  }
  b.hasTextKeys = false;
  for (const std::unique_ptr<XrefTextKeySource>& source : b.textKeySources)
    if (source != nullptr) b.hasTextKeys = true;
  b.heldTotals.clear();
  b.heldRows = 0;
  b.heldMost.assign(b.heldSums.size(), 0);
  b.heldLeast.assign(b.heldSums.size(), 0);
}

void WriteHeldXrefTotals(ThreadStruct* ts, XrefGroupBuildInfo& b) {
  LocalFileTable* segment = b.currentTable;
  if (segment == nullptr) return;
  const size_t sums = b.heldSums.size();
  if (sums == 0) return;
  // Sums in neighbouring columns, in order (the usual layout), go into a row as one run.
  const int64_t firstColumn = b.aggregatedColumns[b.heldSums[0]].segmentColumn;
  bool run = firstColumn >= 0;
  for (size_t j = 1; run && j < sums; j++)
    run = b.aggregatedColumns[b.heldSums[j]].segmentColumn == firstColumn + static_cast<int64_t>(j);
  for (int64_t r = 0; r < b.heldRows; r++) {
    const int64_t* totals = &b.heldTotals[static_cast<size_t>(r) * sums];
    if (run) {
      segment->SetIntCellsDirect(ts, r, static_cast<uint32_t>(firstColumn), totals, static_cast<uint32_t>(sums));
      continue;
    }
    for (size_t j = 0; j < sums; j++)
      segment->SetIntCell(ts, r, static_cast<uint32_t>(b.aggregatedColumns[b.heldSums[j]].segmentColumn), totals[j]);
  }
}

namespace {

// A full segment: segmenting is on and the group's hash map has outgrown its budget.
bool XrefSegmentFull(bool segmenting, const XrefGroupBuildInfo& b) {
  if (!segmenting) return false;
  int64_t mapBytes = static_cast<int64_t>(b.hashMap->GetSlotCount()) * b.hashMap->GetRecordSize();
  return mapBytes > b.maxMIHMBufferSizeInBytes;
}

// Closes the group's full segment and opens the next, with the warning a group of many
// segments gets.
void NextXrefSegment(ThreadStruct* ts, SQLDatabase* database, int64_t group) {
  XrefGroupBuildInfo& b = *ts->xrefGroupBuilds.at(static_cast<size_t>(group));
  b.segmentNum++;
  database->StartXrefSegment(ts, group);
  if (b.segmentNum > 10 && ts->gs != nullptr && ts->gs->volatileRoot != nullptr) {
    XrefGroupInfo* info = get_xref_group_info(ts, group);
    config_set_string(ts, ts->gs->volatileRoot, "pw_xreflabel", info->label.text);
    config_set_string(ts, ts->gs->volatileRoot, "pw_xrefname", info->name.text);
    config_set_string(ts, ts->gs->volatileRoot, "pw_numsegments", DecimalText(b.segmentNum).text);
    sstring id = sstring("PERFWARN_LARGE_XREF_") + DecimalText(group);
    sstring text(ExpandLangExpression(ts, "$lang_messages.PERFWARN_LARGE_XREF"));
    if (ts->progressMeter != nullptr) {
      ts->progressMeter->ReportWarning(ts, id, text);
    } else if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('e'))) {
      *debug << "WARNING: " << text.text << "\n";
    }
  }
}

// The cells of the row being added, read from the filter table.
struct FilterTableRow {
  Table* table;
  int64_t row;
  int64_t Int(ThreadStruct* ts, int32_t column) const {
    return table->GetIntCell(ts, row, static_cast<uint32_t>(column), false);
  }
  double Float(ThreadStruct* ts, int32_t column) const {
    return table->GetFloatCell(ts, row, static_cast<uint32_t>(column));
  }
  Table* TextTable() const { return table; }
  [[noreturn]] void SumTooLarge(ThreadStruct* ts, int64_t group, const XrefAggregatedColumn& a,
                                LocalFileTable* segment) const {
    RaiseSumTooLarge(ts, group, a, segment);
  }
};

// A sum of copied rows that no longer fits its column: the thread that met it stops
// there, and the loader's thread raises the error (its message comes from the profile).
struct XrefSumOverflow {
  size_t aggregatedColumn;
};

// The cells of a row copied out of the filter table: integers only, at the slot each
// column was given.
struct CopiedRow {
  const int64_t* cells;
  const int32_t* slotOfColumn;
  const XrefGroupBuildInfo* build;
  int64_t Int(ThreadStruct*, int32_t column) const { return cells[slotOfColumn[column]]; }
  double Float(ThreadStruct* ts, int32_t) const {
    RAISE_ESCAPED_MESSAGE(ts, "Internal: a copied row has no floating-point cells");
  }
  Table* TextTable() const { return nullptr; }
  [[noreturn]] void SumTooLarge(ThreadStruct*, int64_t, const XrefAggregatedColumn& a, LocalFileTable*) const {
    throw XrefSumOverflow{static_cast<size_t>(&a - build->aggregatedColumns.data())};
  }
};

// Adds one row to the group's current segment.
template <class Row>
void AggregateRow(ThreadStruct* ts, XrefGroupBuildInfo& b, int64_t xrefGroupNum, const Row& cells) {
  LocalFileTable* segment = b.currentTable;
  // The key; a narrow NULL cell reads as the null integer, a varchar cell as its text's
  // offset.
  for (int64_t c = 0; c < b.numKeyColumns; c++)
    b.groupByKey[static_cast<size_t>(c)] = cells.Int(ts, b.keySourceColumns[static_cast<size_t>(c)]);

  // A text key is looked up by its text in the filter table's row.
  for (size_t c = 0; b.hasTextKeys && c < b.textKeySources.size(); c++) {
    if (XrefTextKeySource* source = b.textKeySources[c].get()) {
      source->filterTable = cells.TextTable();
      int64_t& key = b.groupByKey[c];
      key = key == kTableNullInt || key == -1 ? kTableNullInt : (key | XrefTextKeySource::kFilterOffsetTag);
    }
  }
  int64_t segmentRow = -1;
  const size_t slotWidth = static_cast<size_t>(b.numKeyColumns + 1);
  // A key below the array's limit is found there or is new: every such key of the
  // segment was entered there when its row was added.
  uint32_t* direct = nullptr;
  int64_t* recent = nullptr;
  if (const uint64_t key = static_cast<uint64_t>(b.groupByKey[0]); key < b.rowByKeyLimit) {
    if (key >= b.rowByKey.size()) GrowRowByKey(b, static_cast<size_t>(key));
    direct = &b.rowByKey[static_cast<size_t>(key)];
    if (*direct != kRowInMap) {
      segmentRow = static_cast<int64_t>(*direct) - 1;
    } else if (int64_t* value = b.hashMap->GetValue(ts, b.groupByKey.data()); value != nullptr && *value != 0) {
      segmentRow = *value - 1;
    } else {
      RAISE_ESCAPED_MESSAGE(ts, "Internal: a cross-reference key missing from its map");
    }
  } else {
    recent = b.recentKeyRows.empty()
                 ? nullptr
                 : &b.recentKeyRows[RecentKeySlot(b.groupByKey.data(), b.numKeyColumns, b.recentKeySlots) * slotWidth];
    if (recent != nullptr && recent[0] != 0 && std::equal(recent + 1, recent + slotWidth, b.groupByKey.data())) {
      segmentRow = recent[0] - 1;
    } else if (int64_t* value = b.hashMap->GetValue(ts, b.groupByKey.data()); value != nullptr && *value != 0) {
      segmentRow = *value - 1;
    }
  }
  if (segmentRow < 0) {
    segmentRow = segment->GetNumRows();
    // The map gets only the keys the array leaves to it.
    bool mapped = direct == nullptr;
    if (direct != nullptr) {
      if (segmentRow + 1 < int64_t{kRowInMap}) {
        *direct = static_cast<uint32_t>(segmentRow + 1);
      } else {
        *direct = kRowInMap;
        mapped = true;
      }
    }
    // The segment's keys (one row each) reach half the table's slots: it grows.
    if (recent != nullptr && static_cast<size_t>(segmentRow) >= b.recentKeySlots / 2 &&
        b.recentKeySlots < kRecentKeySlots) {
      GrowRecentKeys(b);
      recent = &b.recentKeyRows[RecentKeySlot(b.groupByKey.data(), b.numKeyColumns, b.recentKeySlots) * slotWidth];
    }
    int64_t keyIndex = 0;
    for (size_t k = 0; k < b.fieldOperators.size(); k++) {
      uint32_t column = static_cast<uint32_t>(k);
      switch (b.fieldOperators[k]) {
        case AGGREGATION_INT_SUM:
        case AGGREGATION_INT64_SUM:
        case AGGREGATION_UNIQUE:
          if (b.columnClasses[k] == AGGREGATION_CLASS_NONE) {  // a key column on a server
            segment->SetIntCell(ts, segmentRow, column, b.groupByKey[static_cast<size_t>(keyIndex++)]);
          } else {
            segment->SetIntCell(ts, segmentRow, column, 0);
          }
          break;
        case AGGREGATION_INT_MAXIMUM:
        case AGGREGATION_DATE_TIME_MAXIMUM:
        case AGGREGATION_INT_MINIMUM:
        case AGGREGATION_DATE_TIME_MINIMUM: segment->SetIntCell(ts, segmentRow, column, kTableNullInt); break;
        case AGGREGATION_FLOAT_SUM: segment->SetFloatCell(ts, segmentRow, column, 0.0); break;
        case AGGREGATION_FLOAT_MAXIMUM:
        case AGGREGATION_FLOAT_MINIMUM: segment->SetFloatCell(ts, segmentRow, column, kTableNullFloat); break;
        case AGGREGATION_NONE:
          if (b.textKeyFields[k]) {
            // The map keeps the key by the offset of its copy in the segment table.
            int64_t& key = b.groupByKey[static_cast<size_t>(keyIndex)];
            if (key == kTableNullInt) {
              segment->SetStringCell(ts, segmentRow, column, nullptr);
            } else {
              uint32_t source = static_cast<uint32_t>(b.sourceColumnByGroupField[k]);
              Table* filterTable = cells.TextTable();
              if (filterTable == nullptr) RAISE_ESCAPED_MESSAGE(ts, "Internal: a text key without its filter table");
              sstring text(filterTable->GetStringValueFromOffset(ts, source, key & ~XrefTextKeySource::kFilterOffsetTag));
              segment->SetStringCell(ts, segmentRow, column, text.text);
              key = segment->GetIntCell(ts, segmentRow, column, false);
            }
            keyIndex++;
          } else {
            segment->SetIntCell(ts, segmentRow, column, b.groupByKey[static_cast<size_t>(keyIndex++)]);
          }
          break;
        default:
          RAISE_ESCAPED_MESSAGE(
              ts, sstring("Internal: unknown aggregation operator in xref table: ") + DecimalText(b.fieldOperators[k]));
      }
    }
    if (segment->GetNumRows() <= segmentRow) segment->SetNumRows(segmentRow + 1);
    if (mapped) {
      if (b.hashMap->FindRecord(ts, b.groupByKey.data(), true) == INTEGER_HASH_MAP_NULL_RECORD_POS)
        RAISE_ESCAPED_MESSAGE(ts, "Internal: got INTEGER_HASH_MAP_NULL_RECORD_POS as recordPos in SetValue()");
      b.hashMap->SetValue(ts, b.groupByKey.data(), segmentRow + 1);
    }
  }
  if (recent != nullptr && recent[0] != segmentRow + 1) {
    recent[0] = segmentRow + 1;
    std::copy(b.groupByKey.data(), b.groupByKey.data() + b.numKeyColumns, recent + 1);
  }

  if (!b.heldSums.empty() && segmentRow < b.heldRowLimit) {
    const size_t sums = b.heldSums.size();
    if (segmentRow >= b.heldRows) {
      b.heldRows = segmentRow + 1;
      b.heldTotals.resize(static_cast<size_t>(b.heldRows) * sums, 0);
    }
    int64_t* totals = &b.heldTotals[static_cast<size_t>(segmentRow) * sums];
    const int32_t* sources = b.heldSumSources.data();
    const int64_t* widths = b.heldSumWidths.data();
    for (size_t j = 0; j < sums; j++) {
      int64_t v = cells.Int(ts, sources[j]);
      if (v == kTableNullInt) continue;
      int64_t total = 0;
      if (__builtin_add_overflow(totals[j], v, &total) || !FitsIntColumn(total, widths[j]))
        cells.SumTooLarge(ts, xrefGroupNum, b.aggregatedColumns[b.heldSums[j]], segment);
      totals[j] = total;
      if (total > b.heldMost[j]) b.heldMost[j] = total;
      if (total < b.heldLeast[j]) b.heldLeast[j] = total;
    }
    return;
  }

  for (const XrefAggregatedColumn& a : b.aggregatedColumns) {
    if (a.aggregationOperator == AGGREGATION_END) break;
    uint32_t column = static_cast<uint32_t>(a.segmentColumn);
    switch (a.aggregationOperator) {
      case AGGREGATION_INT_SUM:
      case AGGREGATION_INT64_SUM: {
        int64_t v = cells.Int(ts, a.sourceColumn);
        if (v == kTableNullInt) break;
        int64_t cell = segment->GetIntCell(ts, segmentRow, column, false);
        int64_t total = 0;
        if (__builtin_add_overflow(cell, v, &total) || !FitsIntColumn(total, segment->columns[column].width))
          cells.SumTooLarge(ts, xrefGroupNum, a, segment);
        segment->SetIntCell(ts, segmentRow, column, total);
        break;
      }
      case AGGREGATION_INT_MAXIMUM:
      case AGGREGATION_DATE_TIME_MAXIMUM: {
        int64_t v = cells.Int(ts, a.sourceColumn);
        if (v == kTableNullInt) break;
        int64_t cell = segment->GetIntCell(ts, segmentRow, column, false);
        if (cell == kTableNullInt || v > cell) segment->SetIntCell(ts, segmentRow, column, v);
        break;
      }
      case AGGREGATION_INT_MINIMUM:
      case AGGREGATION_DATE_TIME_MINIMUM: {
        int64_t v = cells.Int(ts, a.sourceColumn);
        if (v == kTableNullInt) break;
        int64_t cell = segment->GetIntCell(ts, segmentRow, column, false);
        if (cell == kTableNullInt || v < cell) segment->SetIntCell(ts, segmentRow, column, v);
        break;
      }
      case AGGREGATION_FLOAT_SUM: {
        double v = cells.Float(ts, a.sourceColumn);
        if (v == kTableNullFloat) break;
        segment->SetFloatCell(ts, segmentRow, column, segment->GetFloatCell(ts, segmentRow, column) + v);
        break;
      }
      case AGGREGATION_FLOAT_MAXIMUM: {
        double v = cells.Float(ts, a.sourceColumn);
        if (v == kTableNullFloat) break;
        double cell = segment->GetFloatCell(ts, segmentRow, column);
        if (cell == kTableNullFloat || v > cell) segment->SetFloatCell(ts, segmentRow, column, v);
        break;
      }
      case AGGREGATION_FLOAT_MINIMUM: {
        double v = cells.Float(ts, a.sourceColumn);
        if (v == kTableNullFloat) break;
        double cell = segment->GetFloatCell(ts, segmentRow, column);
        if (v < cell) segment->SetFloatCell(ts, segmentRow, column, v);
        break;
      }
      case AGGREGATION_UNIQUE: {
        int64_t v = cells.Int(ts, a.sourceColumn);
        if (v != 0 && v != kTableNullInt) segment->AddSetItem(ts, segmentRow, column, v);
        break;
      }
      default:
        RAISE_ESCAPED_MESSAGE(
            ts, sstring("Internal: unknown aggregation operator in xref table: ") + DecimalText(a.aggregationOperator));
    }
  }
}

}  // namespace

void SQLDatabase::AddCurrentRowToXrefGroups(ThreadStruct* ts) {
  if (!ts->xrefGroupBuildsPrepared) PrepareXrefGroupBuilds(ts);
  Table* filterTable = ts->currentDatabaseFilterTable;
  int64_t row = ts->currentDatabaseFilterRow;
  for (size_t i = 0; i < ts->xrefGroupBuilds.size(); i++) {
    XrefGroupBuildInfo& b = *ts->xrefGroupBuilds[i];
    if (!b.filled) continue;
    int64_t group = static_cast<int64_t>(i);
    AggregateRow(ts, b, group, FilterTableRow{filterTable, row});
    if (XrefSegmentFull(ts->segmentXrefs, b)) NextXrefSegment(ts, this, group);
  }
}

// ---- The aggregation thread of a load ----

std::unique_ptr<XrefAggregationThread> XrefAggregationThread::StartFor(ThreadStruct* ts, SQLDatabase* database,
                                                                       const Table* table, bool threaded) {
  std::unique_ptr<XrefAggregationThread> helper(new XrefAggregationThread());
  helper->database = database;
  helper->segmenting = ts->segmentXrefs;
  helper->slotOfColumn.assign(static_cast<size_t>(std::max<int64_t>(table->numColumns, 0)), -1);
  auto use = [&](int32_t column) {
    if (column < 0 || column >= table->numColumns) return false;
    int32_t& slot = helper->slotOfColumn[static_cast<size_t>(column)];
    if (slot < 0) {
      slot = static_cast<int32_t>(helper->columns.size());
      helper->columns.push_back(static_cast<uint32_t>(column));
    }
    return true;
  };
  bool any = false;
  for (const std::shared_ptr<XrefGroupBuildInfo>& record : ts->xrefGroupBuilds) {
    XrefGroupBuildInfo* b = record.get();
    if (b == nullptr || !b->filled) {
      helper->groups.push_back(nullptr);
      continue;
    }
    for (const std::unique_ptr<XrefTextKeySource>& source : b->textKeySources)
      if (source != nullptr) return nullptr;
    for (int64_t c = 0; c < b->numKeyColumns; c++)
      if (!use(b->keySourceColumns[static_cast<size_t>(c)])) return nullptr;
    for (const XrefAggregatedColumn& a : b->aggregatedColumns) {
      if (a.aggregationOperator == AGGREGATION_END) break;
      switch (a.aggregationOperator) {
        case AGGREGATION_INT_SUM:
        case AGGREGATION_INT64_SUM:
        case AGGREGATION_INT_MAXIMUM:
        case AGGREGATION_INT_MINIMUM:
        case AGGREGATION_DATE_TIME_MAXIMUM:
        case AGGREGATION_DATE_TIME_MINIMUM:
          if (!use(a.sourceColumn)) return nullptr;
          break;
        default: return nullptr;
      }
    }
    helper->groups.push_back(b);
    any = true;
  }
  if (!any) return nullptr;
  if (threaded) helper->worker = std::make_unique<WorkerThread>("xref rows");
  return helper;
}

XrefAggregationThread::~XrefAggregationThread() { Stop(); }

namespace {

// The place of a key's row among a group's held rows, or heldRows or more when it has
// none (held rows are 1 to heldRows in the array; 0, no row, wraps past every count).
inline uint64_t HeldRowOfKey(const uint32_t* rowByKey, uint64_t keys, int64_t key) {
  const uint64_t k = static_cast<uint64_t>(key);
  return k < keys ? uint64_t{rowByKey[k]} - 1 : std::numeric_limits<uint64_t>::max();
}

// A group's quick path over the rows from first on, up to the first whose key has no
// held row in the group or whose sums do not fit: the sums of each row go to its
// totals, in row order, and all of a row's or none. Returns that row (end when there is
// none); the rows before it are added. kSums is the group's number of sums, or 0 for
// any number (read from the group); with kWide every sum's column is 64 bits wide,
// where a total fits unless it is the null value.
template <size_t kSums, bool kWide>
int64_t AddHeldRun(const XrefQuickGroup& q, const int64_t* cells, size_t width, int64_t first, int64_t end) {
  const size_t sums = kSums != 0 ? kSums : q.sums;
  const uint32_t* const rowByKey = q.rowByKey;
  const uint64_t keys = q.keys;
  const uint64_t heldRows = static_cast<uint64_t>(q.heldRows);
  int64_t* const heldTotals = q.heldTotals;
  const size_t keySlot = q.keySlot;
  size_t slots[kQuickSums];
  for (size_t j = 0; j < sums; j++) slots[j] = q.sumSlots[j];
  const int64_t* rowCells = cells + static_cast<size_t>(first) * width;
  for (int64_t r = first; r < end; r++, rowCells += width) {
    const uint64_t held = HeldRowOfKey(rowByKey, keys, rowCells[keySlot]);
    if (held >= heldRows) return r;
    int64_t* const totals = &heldTotals[held * sums];
    int64_t after[kQuickSums];
    size_t j = 0;
    for (; j < sums; j++) {
      const int64_t v = rowCells[slots[j]];
      after[j] = totals[j];
      if (v == kTableNullInt) continue;
      if (__builtin_add_overflow(after[j], v, &after[j])) [[unlikely]]
        break;
      if (kWide ? after[j] == kTableNullInt : !FitsIntColumn(after[j], q.widths[j])) [[unlikely]]
        break;
    }
    if (j < sums) [[unlikely]]
      return r;
    for (j = 0; j < sums; j++) totals[j] = after[j];
  }
  return end;
}

// AddHeldRun for rows that can take no total out of its column (see RunRoom): every
// non-null value added, with no check; it stops at the first key with no held row only.
template <size_t kSums>
int64_t AddHeldRunWithin(const XrefQuickGroup& q, const int64_t* cells, size_t width, int64_t first, int64_t end) {
  const size_t sums = kSums != 0 ? kSums : q.sums;
  const uint32_t* const rowByKey = q.rowByKey;
  const uint64_t keys = q.keys;
  const uint64_t heldRows = static_cast<uint64_t>(q.heldRows);
  int64_t* const heldTotals = q.heldTotals;
  const size_t keySlot = q.keySlot;
  size_t slots[kQuickSums];
  for (size_t j = 0; j < sums; j++) slots[j] = q.sumSlots[j];
  const int64_t* rowCells = cells + static_cast<size_t>(first) * width;
  for (int64_t r = first; r < end; r++, rowCells += width) {
    const uint64_t held = HeldRowOfKey(rowByKey, keys, rowCells[keySlot]);
    if (held >= heldRows) return r;
    int64_t* const totals = &heldTotals[held * sums];
    for (size_t j = 0; j < sums; j++) {
      const int64_t v = rowCells[slots[j]];
      totals[j] += v == kTableNullInt ? 0 : v;
    }
  }
  return end;
}

// What a run of rows adds to the totals of one column: whether every non-null value is
// 0 or more, and then their sum (exact when known; unknown otherwise).
struct RunRoom {
  bool nonNegative = false;
  bool known = false;
  int64_t sum = 0;
};

RunRoom RoomOfRun(const int64_t* cells, size_t width, size_t slot, int64_t first, int64_t end) {
  int64_t least = 0;
  int64_t most = 0;
  uint64_t sum = 0;
  const int64_t* cell = cells + static_cast<size_t>(first) * width + slot;
  for (int64_t r = first; r < end; r++, cell += width) {
    const int64_t v = *cell == kTableNullInt ? 0 : *cell;
    least = std::min(least, v);
    most = std::max(most, v);
    sum += static_cast<uint64_t>(v);
  }
  RunRoom room;
  room.nonNegative = least >= 0;
  // Values of 0 to most, end - first of them, add up to no more than their product: when
  // that is below 2^63 the unsigned sum never wrapped.
  room.known = room.nonNegative && static_cast<unsigned __int128>(most) * static_cast<uint64_t>(end - first) <=
                                        static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  room.sum = room.known ? static_cast<int64_t>(sum) : 0;
  return room;
}

// Whether a group's totals stay in their columns when the run is added, from the bounds
// of every total it holds and each sum column's room; and widens the bounds to cover
// every value the run can give them (so they hold whichever way the run is added, or
// if it is taken back).
// When the bounds are too wide for that and the totals are few beside the rows (at most
// rescanRows of them), they are first narrowed to the totals' own extremes.
bool RunFitsAndWidenBounds(XrefQuickGroup& q, const RunRoom* roomOfSlot, int64_t rescanRows) {
  XrefGroupBuildInfo& b = *q.build;
  bool fits = true;
  for (size_t j = 0; j < q.sums; j++) {
    const RunRoom& room = roomOfSlot[q.sumSlots[j]];
    int64_t& most = b.heldMost[j];
    int64_t& least = b.heldLeast[j];
    const int64_t width = q.widths[j];
    // Totals from least ≥ 0 up to most, never -1 nor the null value.
    const int64_t high = width <= 0   ? -1
                         : width >= 8 ? std::numeric_limits<int64_t>::max() - 1
                                      : (int64_t{1} << (width * 8 - 1)) - 1;
    int64_t after = 0;
    bool fitsHere = room.known && !__builtin_add_overflow(most, room.sum, &after) && least >= 0 && after <= high;
    if (!fitsHere && room.known && q.heldRows <= rescanRows) {
      // The held rows' totals (a row added later starts at 0).
      int64_t low = 0;
      int64_t top = 0;
      const int64_t* total = q.heldTotals + j;
      for (int64_t r = 0; r < q.heldRows; r++, total += q.sums) {
        low = std::min(low, *total);
        top = std::max(top, *total);
      }
      least = low;
      most = top;
      fitsHere = !__builtin_add_overflow(most, room.sum, &after) && least >= 0 && after <= high;
    }
    if (!room.known || __builtin_add_overflow(most, room.sum, &after)) {
      most = std::numeric_limits<int64_t>::max();
      if (!room.nonNegative) least = std::numeric_limits<int64_t>::min();
    } else {
      most = after;
    }
    if (!fitsHere) fits = false;
  }
  return fits;
}

// Takes back what AddHeldRun added for rows [first, end): each sum was added without
// overflow, so subtracting it gives the total before.
void TakeBackHeldRun(const XrefQuickGroup& q, const int64_t* cells, size_t width, int64_t first, int64_t end) {
  for (int64_t r = first; r < end; r++) {
    const int64_t* const rowCells = cells + static_cast<size_t>(r) * width;
    int64_t* const totals = &q.heldTotals[(size_t{q.rowByKey[rowCells[q.keySlot]]} - 1) * q.sums];
    for (size_t j = 0; j < q.sums; j++) {
      const int64_t v = rowCells[q.sumSlots[j]];
      if (v != kTableNullInt) totals[j] -= v;
    }
  }
}

// The group's quick path from row first on (see AddHeldRun): where it stopped.
int64_t AddHeldRows(const XrefQuickGroup& q, bool within, const int64_t* cells, size_t width, int64_t first,
                    int64_t end) {
  if (within) {
    switch (q.sums) {
      case 1: return AddHeldRunWithin<1>(q, cells, width, first, end);
      case 2: return AddHeldRunWithin<2>(q, cells, width, first, end);
      default: return AddHeldRunWithin<0>(q, cells, width, first, end);
    }
  }
  switch (q.sums + (q.wide ? kQuickSums : 0)) {
    case 1: return AddHeldRun<1, false>(q, cells, width, first, end);
    case 2: return AddHeldRun<2, false>(q, cells, width, first, end);
    case kQuickSums + 1: return AddHeldRun<1, true>(q, cells, width, first, end);
    case kQuickSums + 2: return AddHeldRun<2, true>(q, cells, width, first, end);
    default: return AddHeldRun<0, false>(q, cells, width, first, end);
  }
}

}  // namespace

void XrefAggregationThread::AddRows(ThreadStruct* ts, Batch& batch) {
  const size_t width = columns.size();
  if (batch.rawPending) {
    DecodeKept(batch, batch.raw.data(), batch.rawStride, batch.rawWidths.data());
    batch.rawPending = false;
  }
  // The common case of a group, taken without the general row's indirections: its one
  // integer key has a row in the array of rows by key, among the rows whose integer sums
  // the group holds. A sum too large puts back the totals already changed and leaves the
  // row to the general path, which raises it.
  // A group's array of rows by key, held rows and totals are read through copies that
  // the general path (which may add a key, and so grow them) renews after it runs on it.
  std::vector<XrefQuickGroup> quick(groups.size());
  bool allQuick = true;
  for (size_t g = 0; g < groups.size(); g++) {
    XrefGroupBuildInfo* b = groups[g];
    if (b == nullptr) continue;
    if (b->rowByKeyLimit == 0 || b->heldSums.empty() || b->heldSums.size() > kQuickSums) {
      allQuick = false;
      continue;
    }
    XrefQuickGroup& q = quick[g];
    q.build = b;
    q.keySlot = static_cast<size_t>(slotOfColumn[static_cast<size_t>(b->keySourceColumns[0])]);
    q.sums = b->heldSums.size();
    for (size_t j = 0; j < q.sums; j++) {
      q.sumSlots[j] = static_cast<size_t>(slotOfColumn[static_cast<size_t>(b->heldSumSources[j])]);
      q.widths[j] = b->heldSumWidths[j];
    }
    q.wide = std::all_of(q.widths, q.widths + q.sums, [](int64_t w) { return w >= 8; });
  }
  auto renew = [&](XrefQuickGroup& q) {
    if (q.build == nullptr) return;
    q.rowByKey = q.build->rowByKey.data();
    q.keys = q.build->rowByKey.size();
    q.heldRows = q.build->heldRows;
    q.heldTotals = q.build->heldTotals.data();
  };
  for (XrefQuickGroup& q : quick) renew(q);
  // What the rows left in the batch can add to each sum column, once for every group that
  // adds it; a group whose totals stay in their columns whatever keys the rows add to takes
  // its runs without a check on every row. The bounds cover every total the batch can
  // give, whichever path adds its rows.
  // (Every group with a quick path is widened, run or not, so that the rows it adds one by
  // one need no bounds of their own.)
  std::vector<char> within(groups.size(), 0);
  {
    std::vector<RunRoom> roomOfSlot(width);
    std::vector<char> measured(width, 0);
    for (size_t g = 0; g < groups.size(); g++) {
      XrefQuickGroup& q = quick[g];
      if (q.build == nullptr) continue;
      for (size_t j = 0; j < q.sums; j++) {
        const size_t slot = q.sumSlots[j];
        if (measured[slot]) continue;
        measured[slot] = 1;
        roomOfSlot[slot] = RoomOfRun(batch.cells.data(), width, slot, batch.next, batch.rows);
      }
      within[g] = RunFitsAndWidenBounds(q, roomOfSlot.data(), batch.rows - batch.next);
    }
  }
  XrefQuickGroup* const quickGroups = quick.data();
  const size_t groupCount = groups.size();
  const int64_t* const cells = batch.cells.data();
  // One row, group after group, as the general path needs: false when the batch stops
  // here (a sum too large, or a segment filled by the row). A group whose quick path
  // already added the row (ahead past r) is left out.
  auto addRow = [&](int64_t r, const int64_t* ahead) {
    const int64_t* rowCells = &cells[static_cast<size_t>(r) * width];
    CopiedRow row{rowCells, slotOfColumn.data(), nullptr};
    for (size_t g = 0; g < groupCount; g++) {
      const XrefQuickGroup& q = quickGroups[g];
      if (q.build != nullptr) {
        if (ahead != nullptr && ahead[g] > r) continue;
        const uint64_t key = static_cast<uint64_t>(rowCells[q.keySlot]);
        const uint32_t held = key < q.keys ? q.rowByKey[key] : 0;
        if (held != 0 && int64_t{held} <= q.heldRows) {
          int64_t* const totals = &q.heldTotals[static_cast<size_t>(held - 1) * q.sums];
          int64_t before[kQuickSums];
          size_t j = 0;
          for (; j < q.sums; j++) {
            const int64_t v = rowCells[q.sumSlots[j]];
            before[j] = totals[j];
            if (v == kTableNullInt) continue;
            int64_t total = 0;
            if (__builtin_add_overflow(before[j], v, &total) || !FitsIntColumn(total, q.widths[j])) [[unlikely]]
              break;
            totals[j] = total;
          }
          // All added: no key was, so the segment is no fuller than after the last row.
          if (j == q.sums) [[likely]]
            continue;
          while (j-- > 0) totals[j] = before[j];
        }
      }
      XrefGroupBuildInfo* b = groups[g];
      if (b == nullptr) continue;
      row.build = b;
      try {
        AggregateRow(ts, *b, static_cast<int64_t>(g), row);
        renew(quickGroups[g]);
      } catch (const XrefSumOverflow& overflow) {
        batch.overflow = true;
        batch.overflowGroup = g;
        batch.overflowColumn = overflow.aggregatedColumn;
        batch.next = r;
        return false;
      }
      if (XrefSegmentFull(segmenting, *b)) batch.fullGroups.push_back(static_cast<int64_t>(g));
    }
    if (!batch.fullGroups.empty()) {
      batch.next = r + 1;
      return false;
    }
    return true;
  };
  int64_t r = batch.next;
  if (allQuick) {
    // Each group adds the rows from r on at once, in row order, up to the first whose key
    // it does not hold (or whose sums outgrow its column): row after row gives its totals
    // the same. Only the group's own totals change, so it may run ahead of the others;
    // added[g] is where it stopped. The first row that some group stopped at goes through
    // the general path for the groups that stopped there, in group order, as row after
    // row takes it; a sum too large is raised there, the first in row and group order.
    std::vector<int64_t> added(groupCount, r);
    while (true) {
      int64_t end = batch.rows;
      for (size_t g = 0; g < groupCount; g++) {
        const XrefQuickGroup& q = quickGroups[g];
        if (q.build == nullptr) continue;
        if (added[g] <= r) added[g] = AddHeldRows(q, within[g] != 0, cells, width, r, batch.rows);
        end = std::min(end, added[g]);
      }
      r = end;
      if (r >= batch.rows) break;
      if (!addRow(r, added.data())) {
        // The batch stops at row r (the groups before a sum too large took that row, the
        // rest not; a full segment's row every group took): what the groups that ran
        // ahead added past it is taken back, so that every group holds what row after
        // row gives there, and the rows from batch.next on are added once when it goes on.
        for (size_t g = 0; g < groupCount; g++) {
          if (quickGroups[g].build == nullptr) continue;
          const int64_t from = batch.overflow && g >= batch.overflowGroup ? r : r + 1;
          if (added[g] > from) TakeBackHeldRun(quickGroups[g], cells, width, from, added[g]);
        }
        return;
      }
      r++;
    }
    batch.next = batch.rows;
    return;
  }
  for (; r < batch.rows; r++)
    if (!addRow(r, nullptr)) return;
  batch.next = batch.rows;
}

XrefAggregationThread::Batch& XrefAggregationThread::BatchToFill(int64_t rows) {
  Batch& batch = batches[nextFill];
  batch.rows = rows;
  batch.rawPending = false;
  batch.cells.resize(static_cast<size_t>(rows) * columns.size());
  return batch;
}

int64_t* XrefAggregationThread::CellsToFill(int64_t rows) {
  if (worker != nullptr || rows <= 0) return nullptr;
  return BatchToFill(rows).cells.data();
}

void XrefAggregationThread::Add(ThreadStruct* ts, Table* table, int64_t first, int64_t end) {
  if (end <= first) return;
  Batch& batch = BatchToFill(end - first);
  const size_t width = columns.size();
  for (int64_t r = 0; r < batch.rows; r++)
    table->GetIntCells(ts, first + r, columns.data(), width, &batch.cells[static_cast<size_t>(r) * width]);
  HandOver(ts);
}

void XrefAggregationThread::AddKept(ThreadStruct* ts, const int64_t* cells, size_t stride,
                                    const LocalFileTable::CellLayout* layout, int64_t first, int64_t end) {
  if (end <= first) return;
  Batch& batch = BatchToFill(end - first);
  batch.rawWidths.resize(columns.size());
  for (size_t k = 0; k < columns.size(); k++) batch.rawWidths[k] = layout[columns[k]].width;
  if (worker != nullptr) {
    // The thread reads the cells it needs out of a copy of the block: one copy here
    // rather than a read of every group column's cell of every row.
    batch.raw.assign(cells, cells + static_cast<size_t>(batch.rows) * stride);
    batch.rawStride = stride;
    batch.rawPending = true;
  } else {
    DecodeKept(batch, cells, stride, batch.rawWidths.data());
  }
  HandOver(ts);
}

const int64_t* XrefAggregationThread::AddKeptTaking(ThreadStruct* ts, Cells& cells, size_t stride,
                                                    const LocalFileTable::CellLayout* layout, int64_t first,
                                                    int64_t end) {
  if (worker == nullptr || end <= first) {
    AddKept(ts, cells.data(), stride, layout, first, end);
    return cells.data();
  }
  Batch& batch = BatchToFill(end - first);
  batch.rawWidths.resize(columns.size());
  for (size_t k = 0; k < columns.size(); k++) batch.rawWidths[k] = layout[columns[k]].width;
  // The batch filled now was last handed over two hand-overs ago and settled at the
  // last one: the thread no longer reads its buffer, which goes back to the caller.
  batch.raw.swap(cells);
  batch.rawStride = stride;
  batch.rawPending = true;
  const int64_t* rows = batch.raw.data();
  HandOver(ts);
  return rows;
}

void XrefAggregationThread::DecodeKept(Batch& batch, const int64_t* kept, size_t stride,
                                       const uint32_t* widths) const {
  const size_t width = columns.size();
  const size_t rows = static_cast<size_t>(batch.rows);
  int64_t* out = batch.cells.data();
  // A few rows at a time, which stay in the processor's first cache while each column
  // of theirs is read (a column at a time keeps its width fixed in the loop).
  constexpr size_t kTileRows = 64;
  for (size_t tile = 0; tile < rows; tile += kTileRows) {
    const size_t end = std::min(rows, tile + kTileRows);
    for (size_t k = 0; k < width; k++) {
      const uint32_t cellWidth = widths[k];
      const int64_t* in = kept + columns[k];
      for (size_t r = tile; r < end; r++)
        out[r * width + k] = LocalFileTable::StoredCellValue(in[r * stride], cellWidth);
    }
  }
}

void XrefAggregationThread::HandOver(ThreadStruct* ts) {
  Batch& batch = batches[nextFill];
  batch.next = 0;
  batch.fullGroups.clear();
  batch.overflow = false;
  Finish(ts);
  unsettled = nextFill;
  if (worker != nullptr) {
    worker->Post([this, &batch](ThreadStruct* context) { AddRows(context, batch); });
  } else {
    Finish(ts);
  }
  nextFill ^= 1;
  // Killed while the thread adds these rows (or once this one has), the build or update
  // has written segment tables and map files that nothing reads: a build's database is
  // unfinished, and the next run builds it again; an update is not committed, and the
  // next one reads its lines again.
  TestKillPoint("xref_rows");
}

void XrefAggregationThread::Finish(ThreadStruct* ts) {
  CarriedError error;
  bool ran = worker == nullptr || worker->Wait(&error);
  if (unsettled < 0) return;
  Batch& batch = batches[unsettled];
  // Whatever happens below, this batch is taken care of here or not at all.
  unsettled = -1;
  try {
    if (!ran) RaiseCarriedError(ts, error, __FILE__, __LINE__);
    while (true) {
      if (batch.overflow) {
        XrefGroupBuildInfo* b = groups[batch.overflowGroup];
        RaiseSumTooLarge(ts, static_cast<int64_t>(batch.overflowGroup), b->aggregatedColumns[batch.overflowColumn],
                         b->currentTable);
      }
      for (int64_t g : batch.fullGroups) NextXrefSegment(ts, database, g);
      batch.fullGroups.clear();
      if (batch.next >= batch.rows) return;
      AddRows(ts, batch);
    }
  } catch (...) {
    broken = true;
    throw;
  }
}

bool XrefAggregationThread::Stop() {
  // The worker ends once its batch is done.
  worker.reset();
  return !broken && unsettled < 0;
}
