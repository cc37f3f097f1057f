// The main table: one row per accepted log entry. AddMainTableRow is the innermost step
// of a database build; it follows a per-field plan made with the loader, takes item
// numbers from the local dictionaries and leaves the sending to the loader's blocks.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/raise_text.h"
#include "core/text_bytes.h"
#include "core/test_kill_point.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database_filters.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "database/write_database.h"
#include "log/date_hour_key.h"
#include "log/derived_web_fields.h"
#include "log/log_entry_inline.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "tables/itemnums.h"

namespace {

bool HasDateTimeLogField(ThreadStruct* ts, int64_t databaseFieldNum) {
  int64_t logField = GetLogFieldIndexOfDatabaseField(ts, databaseFieldNum);
  return logField >= 0 && IsDateTimeLogField(ts, logField);
}

// The field's dictionary: the one already made, read straight from its slot (every
// field of every row asks), else made by GetItemnums.
inline Itemnums* FieldDictionary(Database* database, ThreadStruct* ts, int64_t databaseFieldNum) {
  if (databaseFieldNum >= 0 && databaseFieldNum < database->numberOfFields) {
    if (Itemnums* dictionary = database->itemnumsByField[databaseFieldNum]) return dictionary;
  }
  return database->GetItemnums(ts, databaseFieldNum);
}

// Copies n bytes (n <= kPreviousShortBytes) by fixed-size moves that may overlap, so
// that no byte past the text is read: a copy of a run-time size would be a call.
inline void CopyShortText(char* to, const char* from, size_t n) {
  if (n >= 8) {
    uint64_t word;
    for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, from + i, 8);
      memcpy(to + i, &word, 8);
    }
    memcpy(&word, from + n - 8, 8);
    memcpy(to + n - 8, &word, 8);
  } else if (n >= 4) {
    uint32_t low, high;
    memcpy(&low, from, 4);
    memcpy(&high, from + n - 4, 4);
    memcpy(to, &low, 4);
    memcpy(to + n - 4, &high, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A text of 1 to 7 bytes as one word, by loads that may overlap and never pass the
// text; two texts of one length give the same word exactly when they have the same
// bytes. Only the previous text's word is compared with it, so it need not be
// LoadTailWord's: a method or a status (three bytes) takes two loads of two bytes here,
// not three loads of one byte at places worked out from the length.
inline uint64_t ShortTextWord(const char* p, size_t n) {
  if (n >= 4) return LoadTailWord(p, n);
  if (n >= 2) {
    uint16_t low, high;
    memcpy(&low, p, 2);
    memcpy(&high, p + n - 2, 2);
    return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 16);
  }
  return static_cast<unsigned char>(p[0]);
}

// Whether the text is the field's previous one.
inline bool IsPreviousText(const Database::ItemLookupCache& cache, const char* text, size_t length) {
  if (cache.previousNumber <= 0 || cache.previousLength != length) return false;
  if (length < 8) return length == 0 || ShortTextWord(text, length) == cache.previousWord;
  const char* previous =
      length <= Database::kPreviousShortBytes ? cache.previousShort : cache.previousText.data();
  return SameBytes(previous, text, length);
}

// Keeps the answer as the field's previous one, with the text's epoch (a date/time
// field's; any other field's is never read).
inline void KeepPreviousText(Database::ItemLookupCache& cache, const char* text, size_t length, int64_t number,
                             int64_t epoch) {
  cache.previousNumber = number;
  cache.previousEpoch = epoch;
  cache.previousLength = length;
  cache.previousWord = length > 0 && length < 8 ? ShortTextWord(text, length) : 0;
  if (length <= Database::kPreviousShortBytes) {
    CopyShortText(cache.previousShort, text, length);
  } else {
    cache.previousText.assign(text, length);
  }
}

// A date/time text that the field's walker reads whole: twenty bytes with no "_" (which
// would mark a part as masked already) and no zero byte. The walker masks the same parts
// of every such text, so two of them that agree outside those parts get one stored form.
inline bool IsPlainDateTimeText(const char* text, size_t length) {
  if (length != 20) return false;
#ifdef __SSE2__
  // Bytes 0-15 and 4-19 (every byte of the twenty read, none past them).
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 4));
  const __m128i mask = _mm_set1_epi8('_');
  const __m128i zero = _mm_setzero_si128();
  const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(low, mask), _mm_cmpeq_epi8(low, zero)),
                                   _mm_or_si128(_mm_cmpeq_epi8(high, mask), _mm_cmpeq_epi8(high, zero)));
  return _mm_movemask_epi8(bad) == 0;
#else
  for (size_t i = 0; i < 20; i++)
    if (text[i] == '_' || text[i] == 0) return false;
  return true;
#endif
}

// The number of the stored bucket the text falls in, when it is the bucket last worked
// out; else 0.
inline int64_t SameDateTimeBucket(const Database::ItemLookupCache& cache, const char* text, size_t length) {
  if (cache.bucketNumber <= 0 || !IsPlainDateTimeText(text, length)) return 0;
#ifdef __SSE2__
  // A byte differs where the stored form keeps it (no "_"): bytes 0-15, then 4-19.
  const __m128i mask = _mm_set1_epi8('_');
  for (size_t at : {size_t{0}, size_t{4}}) {
    const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cache.bucketStored + at));
    const __m128i known = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cache.bucketText + at));
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i kept = _mm_cmpeq_epi8(stored, mask);  // masked bytes: any text matches
    const __m128i same = _mm_or_si128(_mm_cmpeq_epi8(now, known), kept);
    if (_mm_movemask_epi8(same) != 0xFFFF) return 0;
  }
#else
  for (size_t i = 0; i < 20; i++)
    if (cache.bucketStored[i] != '_' && text[i] != cache.bucketText[i]) return 0;
#endif
  return cache.bucketNumber;
}

// Keeps the stored form of a plain date/time text and its number as the bucket last
// worked out.
inline void KeepDateTimeBucket(Database::ItemLookupCache& cache, const char* text, size_t length,
                               const char* stored, int64_t number) {
  cache.bucketNumber = 0;
  if (number <= 0 || !IsPlainDateTimeText(text, length) || strnlen(stored, 21) != 20) return;
  memcpy(cache.bucketText, text, 20);
  memcpy(cache.bucketStored, stored, 20);
  cache.bucketNumber = number;
}

}  // namespace

SQLDatabase::ItemLookupCache& SQLDatabase::ItemLookupCacheFor(int64_t databaseFieldNum, const Itemnums* dictionary) {
  if (databaseFieldNum >= static_cast<int64_t>(itemLookupCaches.size()))
    itemLookupCaches.resize(static_cast<size_t>(databaseFieldNum) + 1);
  ItemLookupCache& cache = itemLookupCaches[static_cast<size_t>(databaseFieldNum)];
  // Another dictionary object (one closed and made anew) starts the answers over.
  if (cache.entries.empty() || cache.dictionary != dictionary) {
    cache = ItemLookupCache();
    cache.entries.assign(kItemLookupCacheFirstSize, ItemLookupCacheEntry());
    cache.longTexts.assign(kItemLookupCacheFirstSize, std::string());
    cache.mask = kItemLookupCacheFirstSize - 1;
    cache.dictionary = dictionary;
  }
  return cache;
}

// Inline in the row's loop, which is its only caller: the call cost as much as a hit.
__attribute__((always_inline)) inline SQLDatabase::ItemLookupCacheEntry& SQLDatabase::RecentItemLookup(
    ItemLookupCache& cache, const char* text, size_t length, uint64_t hash) {
  size_t index = static_cast<size_t>(hash) & cache.mask;
  ItemLookupCacheEntry& entry = cache.entries[index];
  cache.lookups++;
  if (entry.number > 0 && entry.hash == hash && entry.length == length) {
    const char* known = length <= kItemLookupInlineBytes ? entry.text : cache.longTexts[index].data();
    if (SameBytes(known, text, length)) return entry;
  }
  // A miss. A table too small for the field's values (too many misses of texts the
  // dictionary already held) grows, its answers dropped: they come back on their next
  // misses. A new text is no fault of the table.
  if (cache.lookups >= 4 * cache.entries.size()) {
    if (cache.misses * 16 > cache.lookups && cache.entries.size() < kItemLookupCacheSize) {
      size_t size = cache.entries.size() * 4;
      cache.entries.assign(size, ItemLookupCacheEntry());
      cache.longTexts.assign(size, std::string());
      cache.mask = size - 1;
    }
    cache.lookups = 0;
    cache.misses = 0;
  }
  // The entry is the caller's to fill with the new answer.
  ItemLookupCacheEntry& empty = cache.entries[static_cast<size_t>(hash) & cache.mask];
  empty.hash = hash;
  empty.number = 0;
  return empty;
}

void SQLDatabase::KeepDateTimeBucketOf(int64_t databaseFieldNum, const Itemnums* dictionary, const char* text,
                                       size_t length, const char* stored, int64_t number) {
  // The table may have been started over since the miss (a dictionary closed on the way).
  if (databaseFieldNum >= static_cast<int64_t>(itemLookupCaches.size())) return;
  ItemLookupCache& cache = itemLookupCaches[static_cast<size_t>(databaseFieldNum)];
  if (cache.entries.empty() || cache.dictionary != dictionary) return;
  KeepDateTimeBucket(cache, text, length, stored, number);
}

void SQLDatabase::RememberItemLookup(int64_t databaseFieldNum, uint64_t hash, const char* text, size_t length,
                                     int64_t number, int64_t epoch, bool tabled, bool wasHeld) {
  // The table may have been started over since the miss (a dictionary closed on the way).
  if (databaseFieldNum >= static_cast<int64_t>(itemLookupCaches.size()) || length > UINT32_MAX) return;
  ItemLookupCache& cache = itemLookupCaches[static_cast<size_t>(databaseFieldNum)];
  if (cache.entries.empty()) return;
  KeepPreviousText(cache, text, length, number, epoch);
  if (!tabled) return;
  if (wasHeld) cache.misses++;
  size_t index = static_cast<size_t>(hash) & cache.mask;
  ItemLookupCacheEntry& entry = cache.entries[index];
  entry.hash = hash;
  entry.number = number;
  entry.length = static_cast<uint32_t>(length);
  if (length <= kItemLookupInlineBytes) {
    memcpy(entry.text, text, length);
  } else {
    cache.longTexts[index].assign(text, length);
  }
}

sstring SQLDatabase::MainTableSQLName(ThreadStruct* ts) { return sql_table_name_of(ts, get_main_table_name(ts)); }

void SQLDatabase::CreateMainTable(ThreadStruct* ts) {
  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  sstring table = MainTableSQLName(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  QueryBuilder builder(ts, type);
  builder.SetCreateTable(ts, table, false);
  builder.AddColumn(ts, "loadorder", "int64");
  builder.AddColumn(ts, "db_filters_computed", "int8");
  // Every column is known before anything is dropped: a field of an unknown type
  // leaves the old table as it was.
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsMainTableField(ts)) continue;
    const sstring& column = field->GetSQLColumnName(ts);
    switch (field->GetType(ts)) {
      case DATABASE_FIELD_TYPE_STRING:
        if (HasDateTimeLogField(ts, i)) builder.AddDateTimeColumn(ts, "date_time");
        builder.AddColumn(ts, column, field->GetSingleValueSQLType(ts));
        break;
      case DATABASE_FIELD_TYPE_INT:
      case DATABASE_FIELD_TYPE_UNIQUE: builder.AddColumn(ts, column, field->GetSingleValueSQLType(ts)); break;
      case DATABASE_FIELD_TYPE_FLOAT: builder.AddColumn(ts, column.text, "double precision"); break;
      case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: {
        const int64_t length = field->GetSQLFieldLength(ts);
        builder.AddColumn(ts, column,
                          type == SQL_SERVER_TYPE_MYSQL || type == SQL_SERVER_TYPE_ODBC_MYSQL
                              ? MySQLTextColumnType(length)
                              : sstring("varchar(") + DecimalText(length) + ")");
        break;
      }
      default:
        RAISE_INTERNAL_MISC(ts);
    }
  }
  connection->DropTableIfExistsByName(ts, table);
  delete builder.Execute(ts, connection);
  connection->ClearTableNumRowsCache(ts, table);
}

SQLTableLoader* SQLDatabase::CreateMainTableLoader(ThreadStruct* ts) {
  SQLConnection* connection = GetSQLConnection(ts);
  sstring table = MainTableSQLName(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  std::vector<MainTableFieldPlan> plan;
  std::unique_ptr<SQLTableLoader> loader(new SQLTableLoader(ts, connection, table.text, false, false, false));
  loader->OptimizeRowsAsStored();
  // loadorder counts every row ever loaded: 64 bits on every back end.
  loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "loadorder", 64, false);
  loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "db_filters_computed", 8, false);
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsMainTableField(ts)) continue;
    MainTableFieldPlan entry;
    entry.databaseFieldNum = i;
    entry.logFieldNum = GetLogFieldIndexOfDatabaseField(ts, i);
    entry.type = field->GetType(ts);
    entry.normalized = field->IsNormalized(ts);
    entry.bits = field->GetSingleValueIntegerBits(ts);
    const sstring& column = field->GetSQLColumnName(ts);
    // Each integer column is declared as wide as the table's column, so a value that
    // does not fit is refused rather than cut.
    switch (entry.type) {
      case DATABASE_FIELD_TYPE_STRING:
        entry.kind = MainTableCellKind::kItem;
        if (HasDateTimeLogField(ts, i)) {
          entry.dateTime = true;
          loader->AddColumn(ts, SQL_LOADER_COLUMN_DATETIME, "date_time", 0, false);
        }
        loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, column.text, entry.bits, false);
        break;
      case DATABASE_FIELD_TYPE_INT:
      case DATABASE_FIELD_TYPE_UNIQUE:
        entry.kind = entry.type == DATABASE_FIELD_TYPE_INT ? MainTableCellKind::kInt : MainTableCellKind::kUnique;
        // A unique field has a column that no entry fills: it gets NULL, so that every
        // later cell stays in its own column.
        loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, column.text, entry.bits, false);
        break;
      case DATABASE_FIELD_TYPE_FLOAT:
        entry.kind = MainTableCellKind::kFloat;
        loader->AddColumn(ts, SQL_LOADER_COLUMN_DOUBLE, column.text, 0, false);
        break;
      case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
        entry.kind = MainTableCellKind::kString;
        loader->AddColumn(ts, SQL_LOADER_COLUMN_STRING, column.text,
                          static_cast<int32_t>(field->GetSQLFieldLength(ts)), false);
        break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, sstring("Internal Error: unknown database field type: ") + DecimalText(entry.type));
    }
    plan.push_back(entry);
  }
  // Where each cell goes: the integer-like ones (loadorder and db_filters_computed
  // first) into the row's values in column order, sent in runs between the others.
  std::vector<MainTableSend> sends(1);
  uint32_t values = 2;
  for (size_t c = 0; c < plan.size(); c++) {
    MainTableFieldPlan& f = plan[c];
    if (f.kind == MainTableCellKind::kFloat || f.kind == MainTableCellKind::kString) {
      sends.back().count = values - sends.back().begin;
      sends.back().cell = static_cast<int64_t>(c);
      sends.emplace_back();
      sends.back().begin = values;
      continue;
    }
    if (f.dateTime) values++;
    f.valueIndex = values++;
  }
  sends.back().count = values - sends.back().begin;
  mainTableSends = sends;
  mainTableRowValues.assign(values, 0);
  mainTableRowsFilteredAsStored = UpdateRowsFilteredAsStored(ts);
  mainTablePendingCells.assign(plan.size(), 0);
  // The row's cells and its notes of the fields' tables go with the plan: a row finds
  // them sized for it.
  mainTableCells.assign(plan.size(), MainTableCell{});
  mainTableWalkCaches.assign(plan.size(), nullptr);
  mainTableLogFieldEnd = 0;
  for (const MainTableFieldPlan& f : plan) mainTableLogFieldEnd = std::max(mainTableLogFieldEnd, f.logFieldNum + 1);
  mainTablePlan = plan;
  // A new load asks its dictionaries afresh.
  ForgetItemLookups(-1);
  PlanDerivedGroups(ts);
  DeferItemWrites(ts, true);
  return loader.release();
}

void SQLDatabase::PlanDerivedGroups(ThreadStruct* ts) {
  derivedGroups.clear();
  rowPendingGroups = 0;
  deferredLogFields.clear();
  LogFieldsInfo* info = get_log_fields_info(ts);
  const int64_t logFields = info->GetNumberOfFields();
  // How many database fields read each log field: a log field another one reads too
  // (outside the main table, say) is worked out as always.
  const std::vector<int> readers = DatabaseFieldReadersOfLogFields(ts, logFields);
  // Null for a new source past kMostDerivedGroups: its fields are derived as always.
  auto groupOf = [&](int64_t source) -> DerivedGroup* {
    for (DerivedGroup& g : derivedGroups)
      if (g.sourceLogField == source) return &g;
    if (derivedGroups.size() >= kMostDerivedGroups) return nullptr;
    derivedGroups.emplace_back();
    derivedGroups.back().sourceLogField = source;
    derivedGroups.back().sourceIsDateTime = source == info->dateTime;
    return &derivedGroups.back();
  };
  auto soleItemCell = [&](const MainTableFieldPlan& f) {
    return f.kind == MainTableCellKind::kItem && !f.dateTime && f.logFieldNum >= 0 && f.logFieldNum < logFields &&
           readers[static_cast<size_t>(f.logFieldNum)] == 1;
  };
  for (size_t c = 0; c < mainTablePlan.size(); c++) {
    const MainTableFieldPlan& f = mainTablePlan[c];
    if (!soleItemCell(f)) continue;
    const int64_t source = info->SourceOfDerivedField(f.logFieldNum);
    if (source < 0) continue;
    DerivedGroup* group = groupOf(source);
    if (group == nullptr || group->cells.size() >= kDerivedMembers) continue;
    group->cells.push_back(c);
    if (deferredLogFields.size() <= static_cast<size_t>(f.logFieldNum))
      deferredLogFields.resize(static_cast<size_t>(f.logFieldNum) + 1, 0);
    deferredLogFields[static_cast<size_t>(f.logFieldNum)] = 1;
  }
  // The agent's browser reads the spider field as well as the agent text (a spider a
  // filter set decides it): the agent's answers follow from its text alone only while
  // the spider is one of the group's own fields, left unset until the group answers.
  if (info->agent >= 0 && info->spider >= 0) {
    for (size_t g = 0; g < derivedGroups.size(); g++) {
      DerivedGroup& group = derivedGroups[g];
      if (group.sourceLogField != info->agent) continue;
      bool spiderMember = false;
      for (size_t c : group.cells) spiderMember = spiderMember || mainTablePlan[c].logFieldNum == info->spider;
      if (spiderMember) break;
      for (size_t c : group.cells) deferredLogFields[static_cast<size_t>(mainTablePlan[c].logFieldNum)] = 0;
      derivedGroups.erase(derivedGroups.begin() + static_cast<std::ptrdiff_t>(g));
      break;
    }
  }
  // The source's own number follows from its text too, as its post-processing does;
  // a page's does not when the screen fields may read a query into it.
  const bool screen = info->screenDepth >= 0 || info->screenDimensions >= 0;
  for (DerivedGroup& group : derivedGroups) {
    if (group.cells.size() >= kDerivedMembers || (group.sourceLogField == info->page && screen && info->query >= 0))
      continue;
    for (size_t c = 0; c < mainTablePlan.size(); c++)
      if (mainTablePlan[c].logFieldNum == group.sourceLogField && soleItemCell(mainTablePlan[c]))
        group.cells.push_back(c);
  }
  for (DerivedGroup& group : derivedGroups) {
    // In plan order (the source, added last, goes to its place), so that members whose
    // values lie side by side in the row are in that order too. The derived fields keep
    // their order: they were added in plan order.
    std::sort(group.cells.begin(), group.cells.end());
    group.hourKeyed = false;
    if (group.sourceIsDateTime) {
      group.hourKeyed = true;
      for (size_t c : group.cells) {
        const int64_t n = mainTablePlan[c].logFieldNum;
        const LogFieldRule rule = n != group.sourceLogField ? info->GetRule(n) : LogFieldRule::kTokens;
        if (rule != LogFieldRule::kHourOfDay && rule != LogFieldRule::kDayOfWeek) group.hourKeyed = false;
      }
    }
    group.answers.Start(kDerivedFirstSlots, kDerivedGroupSlots, (kDerivedGroupSlots + 1) * kDerivedTextLimit);
    group.readsAddress = false;
    group.locationHandle = nullptr;
    group.locationResets = 0;
    group.derivedLogFields.clear();
    for (size_t c : group.cells)
      if (mainTablePlan[c].logFieldNum != group.sourceLogField)
        group.derivedLogFields.push_back(mainTablePlan[c].logFieldNum);
    group.memberCount = static_cast<uint32_t>(group.cells.size());
    group.membersSideBySide = !group.cells.empty();
    for (size_t m = 0; m < group.cells.size(); m++) {
      group.memberCells[m] = static_cast<uint32_t>(group.cells[m]);
      group.memberValueIndexes[m] = mainTablePlan[group.cells[m]].valueIndex;
      if (group.memberValueIndexes[m] != group.memberValueIndexes[0] + m) group.membersSideBySide = false;
    }
    group.derivedCount = static_cast<uint32_t>(group.derivedLogFields.size());
    for (size_t m = 0; m < group.derivedLogFields.size(); m++) {
      group.derivedFields[m] = group.derivedLogFields[m];
      if (info->GetRule(group.derivedLogFields[m]) == LogFieldRule::kLocation) group.readsAddress = true;
    }
  }
  // The window of set flags that holds every group's derived fields, when one does.
  derivedFlagBase = 0;
  derivedFlagWords = 0;
  for (uint64_t& mask : derivedFlagMasks) mask = 0;
  {
    int64_t lowest = -1, highest = -1;
    for (const DerivedGroup& group : derivedGroups)
      for (int64_t n : group.derivedLogFields) {
        if (lowest < 0 || n < lowest) lowest = n;
        if (n > highest) highest = n;
      }
    if (lowest >= 0 && highest - lowest < static_cast<int64_t>(8 * kDerivedFlagWords)) {
      // The window ends at the highest field, which lies within the entry's slots when
      // any does, so that its last word reads no flag past them.
      derivedFlagWords = static_cast<uint32_t>((highest - lowest) / 8 + 1);
      derivedFlagBase = std::max<int64_t>(0, highest + 1 - 8 * static_cast<int64_t>(derivedFlagWords));
      for (const DerivedGroup& group : derivedGroups)
        for (int64_t n : group.derivedLogFields) {
          const int64_t at = n - derivedFlagBase;
          // The flags are bytes of 0 or 1, read in memory order (little-endian words).
          derivedFlagMasks[at / 8] |= uint64_t{0xFF} << (8 * (at % 8));
        }
    }
  }
  derivedSourceEnd = 0;
  for (const DerivedGroup& group : derivedGroups)
    derivedSourceEnd = std::max(derivedSourceEnd, group.sourceLogField + 1);
  mainTableCellGroup.assign(mainTablePlan.size(), -1);
  for (size_t g = 0; g < derivedGroups.size(); g++)
    for (size_t c : derivedGroups[g].cells) mainTableCellGroup[c] = static_cast<int8_t>(g);
  std::vector<std::vector<MainTableWalkStep>>(size_t{1} << derivedGroups.size()).swap(mainTableWalks);
}

void SQLDatabase::MakeMainTableWalk(uint32_t answered) {
  std::vector<MainTableWalkStep>& walk = mainTableWalks[answered];
  walk.clear();
  for (size_t c = 0; c < mainTablePlan.size(); c++) {
    const int g = mainTableCellGroup[c];
    if (g >= 0 && (answered & (uint32_t{1} << g)) != 0) continue;
    const MainTableFieldPlan& f = mainTablePlan[c];
    MainTableWalkStep step;
    step.logFieldNum = f.logFieldNum;
    step.cell = static_cast<uint32_t>(c);
    step.valueIndex = f.valueIndex;
    step.bits = f.bits;
    step.kind = f.kind;
    step.dateTime = f.dateTime;
    walk.push_back(step);
  }
}

bool SQLDatabase::AnyDerivedFieldSet(const LogEntry* entry) const {
  const uint32_t words = derivedFlagWords;
  // Words past the entry's slots are not read: each group then reads its own flags.
  if (words == 0 || derivedFlagBase + 8 * static_cast<int64_t>(words) > entry->slotCount) return true;
  const uint8_t* const flags = entry->setFlags + derivedFlagBase;
  uint64_t any = 0;
  for (uint32_t w = 0; w < words; w++) {
    uint64_t word;
    memcpy(&word, flags + 8 * w, 8);
    any |= word & derivedFlagMasks[w];
  }
  return any != 0;
}

// Asked on every row with a location member: the answer noted for the thread, its state
// and the profile is told here, inline; only a change makes the call below.
inline const void* SQLDatabase::LocationHandleOfRows(ThreadStruct* ts) {
  const ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (ts == locationHandleThread && ts->derivedFieldState.get() == locationHandleState &&
      ProfileUnchangedSince(locationHandleMark, profile))
    return locationHandleOfRows;
  return NoteLocationHandleOfRows(ts, profile);
}

const void* SQLDatabase::NoteLocationHandleOfRows(ThreadStruct* ts, const ConfigNode* profile) {
  // The stamp is read before the handle is asked for, so a change after it is seen.
  const uint64_t stamp = profile != nullptr ? ProfileStampBefore(profile) : 0;
  const void* handle = GeoIPHandle(ts, GeoIPKind::kCity);
  locationHandleOfRows = handle;
  locationHandleThread = ts;
  locationHandleState = ts->derivedFieldState.get();
  if (profile != nullptr)
    NoteProfileStamp(locationHandleMark, profile, stamp);
  else
    locationHandleMark = ProfileStampMark{};
  return handle;
}

namespace {

// A group's answers into the row's values: members side by side take two copies of a
// fixed size that overlap for a count between them, the others one store each.
inline void PutMemberNumbers(const SQLDatabase::DerivedGroup& group, const int64_t* numbers, int64_t* values) {
  const uint32_t members = group.memberCount;
  if (group.membersSideBySide) {
    int64_t* const to = values + group.memberValueIndexes[0];
    static_assert(SQLDatabase::kDerivedMembers <= 8, "two copies of four cover every member count");
    constexpr size_t kWord = sizeof *numbers;
    if (members >= 4) {
      memcpy(to, numbers, 4 * kWord);
      memcpy(to + members - 4, numbers + members - 4, 4 * kWord);
    } else if (members >= 2) {
      memcpy(to, numbers, 2 * kWord);
      memcpy(to + members - 2, numbers + members - 2, 2 * kWord);
    } else if (members == 1) {
      to[0] = numbers[0];
    }
    return;
  }
  const uint32_t* place = group.memberValueIndexes;
  for (uint32_t m = 0; m < members; m++) values[place[m]] = numbers[m];
}

}  // namespace

void SQLDatabase::TakeDerivedGroupAnswers(ThreadStruct* ts, LogEntry* entry, int64_t* const values) {
  // The field texts are shown on the debug lines: every field then has one.
  const bool textsShown = ts->DebugLine(DebugCategoryOfLetter('D')) != nullptr;
  // The row's state of each group as a bit of a mask (bit g for derivedGroups[g]), so
  // that nothing is reset group by group and the second pass visits only the groups
  // with work left: keyed (its source text is asked for), hashed (rowHash is that
  // text's), answered (its answers gave the row's numbers of all its members).
  uint32_t answered = 0;
  uint32_t keyed = 0;
  uint32_t hashed = 0;
  uint32_t pending = 0;
  // The groups in locals too: nothing the row calls plans them again, and the calls
  // would otherwise have each pass read the vector's bounds anew.
  DerivedGroup* const groups = derivedGroups.data();
  const size_t groupCount = derivedGroups.size();
  // Most rows have no derived field set before the row store: one read of the window of
  // flags answers for every group, and only a row with one set reads each group's own.
  const bool someDerivedSet = AnyDerivedFieldSet(entry);
  // Every group's source has its slot, for the whole row (slots are only added).
  const bool sourcesInSlots = derivedSourceEnd <= entry->slotCount && entry->values != nullptr;
  // First every group's slot is found and fetched, so that the memory waits overlap. The
  // pass in two forms: on the usual row (no texts shown, no derived field set, every
  // source in its slot) no group asks about those; otherwise each does.
  const auto firstPass = [&]<bool kUsualRow>() {
    for (size_t g = 0; g < groupCount; g++) {
      DerivedGroup& group = groups[g];
      const uint32_t bit = uint32_t{1} << g;
      if (!kUsualRow && textsShown) continue;
      // A derived field set already (by a filter, say) keeps its text. The flags are read
      // in place: every member's field number is a slot number (none is negative).
      if (!kUsualRow && someDerivedSet) {
        const uint8_t* const setFlags = entry->setFlags;
        const int64_t slots = entry->slotCount;
        bool anySet = false;
        for (uint32_t d = 0; d < group.derivedCount; d++) {
          const int64_t n = group.derivedFields[d];
          if (n < slots && setFlags[n] != 0) {
            anySet = true;
            break;
          }
        }
        if (anySet) continue;
      }
      if (group.readsAddress) {
        // A host whose name was looked up is located by its address, not by its text.
        if (entry->ipNumberAsRead[0] != 0) continue;
        // Another database file, or none (the option is read as the look-up reads it),
        // answers otherwise; so may answers started afresh on any thread.
        const void* handle = LocationHandleOfRows(ts);
        const uint64_t resets = LocationAnswerResets();
        if (handle != group.locationHandle || resets != group.locationResets) {
          group.answers.Drop();
          group.locationHandle = handle;
          group.locationResets = resets;
        }
      }
      const int64_t source = group.sourceLogField;  // never negative (see PlanDerivedGroups)
      // A source the line has set already (most rows' agent, referrer, page and host), and
      // a date_time read as stored already, are read in place; the others are worked out
      // first.
      if ((!kUsualRow && !sourcesInSlots) || entry->setFlags[source] == 0 ||
          (group.sourceIsDateTime && entry->postProcessedFlags[source] == 0)) {
        entry->EnsureFieldCapacity(ts, source);
        // The date_time text is read as stored: the date rules read that one, and the raw
        // text may not hold the date at all (a date and a time read apart).
        if (group.sourceIsDateTime)
          entry->GetFieldValue(ts, source);
        else if (!entry->IsFieldSet(source))
          entry->ComputeField(ts, source);
        if (!entry->IsFieldSet(source)) continue;
      }
      if (entry->valueLengths[source] > kDerivedTextLimit) continue;
      keyed |= bit;
      const char* text = entry->values[source];
      size_t length = entry->valueLengths[source];
      uint8_t processed = entry->postProcessedFlags[source];
      if (group.hourKeyed && HasStoredTimeTail(text, length)) {
        length = kDerivedHourKeyBytes;
        processed |= kDerivedHourKey;
      }
      group.rowLength = length;
      group.rowProcessed = processed;
      // The previous row's text needs no hash, and its answers (while they hold, see
      // below) are taken at once: most rows repeat the previous row's text.
      if (const DerivedAnswers::Slot* previous = group.answers.Previous(text, length, processed)) {
        if (group.generation == itemLookupGeneration) {
          PutMemberNumbers(group, previous->answer.numbers, values);
          answered |= bit;
        }
        continue;
      }
      group.rowHash = RecentTextHash(text, length);
      hashed |= bit;
      group.answers.Prefetch(group.rowHash);
    }
  };
  if (!textsShown && !someDerivedSet && sourcesInSlots)
    firstPass.template operator()<true>();
  else
    firstPass.template operator()<false>();
  // The groups the first pass did not answer, lowest first (as the groups' order).
  const uint32_t every = groupCount == 0 ? 0 : ~uint32_t{0} >> (32 - groupCount);
  for (uint32_t left = every & ~answered; left != 0; left &= left - 1) {
    const size_t g = static_cast<size_t>(__builtin_ctz(left));
    const uint32_t bit = uint32_t{1} << g;
    DerivedGroup& group = groups[g];
    if ((keyed & bit) != 0) {
      // The answers hold for the dictionaries they were made with. A dictionary is
      // replaced only after it is closed, which moves itemLookupGeneration on (as a
      // changed profile does): while the generation stands, so do the answers.
      if (group.generation != itemLookupGeneration) {
        group.answers.Drop();
        group.generation = itemLookupGeneration;
      }
      // The first pass hashed exactly the texts that are not the previous row's (answers
      // dropped just above, as the generation moved on, are no previous row's either).
      const DerivedAnswers::Slot* known = nullptr;
      size_t at = 0;
      if ((hashed & bit) == 0 && group.answers.PreviousSlot() >= 0) {
        known = &group.answers.SlotAt(static_cast<size_t>(group.answers.PreviousSlot()));
      } else {
        const char* text = entry->values[group.sourceLogField];
        const size_t length = group.rowLength;
        const uint8_t processed = group.rowProcessed;
        if ((hashed & bit) == 0) group.rowHash = RecentTextHash(text, length);
        const int64_t found = group.answers.Find(group.rowHash, text, length, processed);
        if (found >= 0)
          known = &group.answers.SlotAt(static_cast<size_t>(found));
        else
          // A miss: the slot takes this text, and its numbers once every member has one.
          at = group.answers.Claim(group.rowHash, text, length, processed);
      }
      if (known != nullptr) {
        PutMemberNumbers(group, known->answer.numbers, values);
        answered |= bit;
        continue;
      }
      // Derived and normalized here, as the hierarchy step would have; the answers are
      // kept only when every derived member follows from the source's text alone.
      bool fromSource = true;
      for (int64_t n : group.derivedLogFields) fromSource = entry->NormalizeDerivedField(ts, n) && fromSource;
      // A key of a date and hour keeps answers only where the rules read it by position.
      if ((group.rowProcessed & kDerivedHourKey) != 0 && !IsPositionReadDateHour(entry->values[group.sourceLogField]))
        fromSource = false;
      if (fromSource) {
        group.pendingSlot = at;
        pending |= bit;
      }
      continue;
    }
    for (int64_t n : group.derivedLogFields) entry->NormalizeDerivedField(ts, n);
  }
  rowAnsweredGroups = answered;
  rowPendingGroups = pending;
}

void SQLDatabase::KeepDerivedGroupAnswers() {
  for (uint32_t left = rowPendingGroups; left != 0; left &= left - 1) {
    DerivedGroup& group = derivedGroups[static_cast<size_t>(__builtin_ctz(left))];
    // Answers emptied on the way (a dictionary closed) start the table over next row.
    if (group.generation != itemLookupGeneration) continue;
    const size_t at = group.pendingSlot;
    const size_t members = group.cells.size();
    bool all = true;
    for (size_t m = 0; m < members; m++) all = all && mainTableCells[group.cells[m]].value > 0;
    // Only numbers are answers that last (0 comes from a read-only dictionary).
    if (!all) continue;
    DerivedNumbers& answer = group.answers.AnswerAt(at);
    for (size_t m = 0; m < members; m++) answer.numbers[m] = mainTableCells[group.cells[m]].value;
    group.answers.Fill(at);
  }
}

// The number of an item field's text that is not its previous row's: from the field's
// recent answers, its last date/time bucket, or its dictionary.
__attribute__((always_inline)) inline int64_t SQLDatabase::LookUpItem(ThreadStruct* ts, const MainTableFieldPlan& f,
                                                                      const MainTableCell& cell, Itemnums* dictionary,
                                                                      ItemLookupCache& cache) {
  const char* text = cell.text;
  const size_t length = cell.length;
  if (!f.dateTime) {
    ItemLookupCacheEntry& recent = RecentItemLookup(cache, text, length, cell.hash);
    if (recent.number > 0) {
      KeepPreviousText(cache, text, length, recent.number, cell.epoch);
      return recent.number;
    }
  }
  const bool bucketed = f.dateTime && f.normalized;
  if (bucketed) {
    const int64_t number = SameDateTimeBucket(cache, text, length);
    if (number > 0) {
      KeepPreviousText(cache, text, length, number, cell.epoch);
      return number;
    }
  }
  const char* stored = text;
  if (f.normalized) {
    stored = StoredFormOfItem(ts, f.databaseFieldNum, text, length);
    if (stored == nullptr) stored = "";
  }
  const int64_t held = dictionary->numItems;
  const int64_t number = dictionary->GetNumFromItemUncopied(ts, stored, true);
  if (bucketed) KeepDateTimeBucketOf(f.databaseFieldNum, dictionary, text, length, stored, number);
  // Only a number is an answer that lasts: 0 (a read-only dictionary) is not.
  if (number > 0) RememberItemLookup(f.databaseFieldNum, cell.hash, text, length, number, cell.epoch, !f.dateTime,
                                     number <= held);
  return number;
}

SQLDatabase::ItemLookupCache& SQLDatabase::NoteWalkCache(ThreadStruct* ts, size_t c) {
  const int64_t field = mainTablePlan[c].databaseFieldNum;
  ItemLookupCache& cache = ItemLookupCacheOf(field, FieldDictionary(this, ts, field));
  // Making this field's table may have moved the others: the notes start over.
  if (walkCachesGeneration != itemLookupGeneration || walkCachesData != itemLookupCaches.data()) {
    std::fill(mainTableWalkCaches.begin(), mainTableWalkCaches.end(), nullptr);
    walkCachesGeneration = itemLookupGeneration;
    walkCachesData = itemLookupCaches.data();
  }
  mainTableWalkCaches[c] = &cache;
  return cache;
}

void SQLDatabase::AddMainTableRow(ThreadStruct* ts, LogEntry* entry) {
  // A report waiting for this database gets it here, between two rows (the load ends,
  // the readers work, the load goes on with a new loader); otherwise nothing happens.
  // Looking for a newly waiting report reads the clock, so it is done on the first row
  // and every 64th after it (a fraction of a millisecond apart, where the look itself
  // acts at most once a tenth of a second), and on every row once a report waits.
  if (ts->gs != nullptr && ((rowsSinceReportLook++ & 63) == 0 || IsReportGenerationWaiting()))
    wait_for_database_users(this, ts, ts->gs->logEntriesAccepted);
  TestKillPoint("load");
  if (mainTableLoader == nullptr) mainTableLoader = CreateMainTableLoader(ts);
  SQLTableLoader* loader = mainTableLoader;

  // The stored form of a text follows the profile's limits: another profile, or the
  // same one changed, starts the recent answers over (the
  // groups' answers too, which are taken first).
  {
    ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
    uint64_t incarnation = profile != nullptr ? profile->incarnation : 0;
    if (profile != itemLookupProfile || incarnation != itemLookupIncarnation) {
      ForgetItemLookups(-1);
      itemLookupProfile = profile;
      itemLookupIncarnation = incarnation;
    }
  }

  // The raw texts of the entry, as the log gave them: a text is escaped only where it
  // enters a quoted literal, never in what is stored.
  // The entry keeps each value's length, so no text is measured again here. The row's
  // cells were sized with the plan (both are made only with the loader).
  // The row's values: built where the loader holds the row back when the row goes to it
  // in one run, so that it copies nothing. Every value is written on every row (by the
  // groups that answer, or by the walk), so none is left from an earlier row, and
  // nothing before the row's SetIntCells calls the loader.
  int64_t* const values = [&] {
    const size_t width = mainTableRowValues.size();
    int64_t* slot = mainTableSends.size() == 1 ? loader->HeldRowSlot(width) : nullptr;
    return slot != nullptr ? slot : mainTableRowValues.data();
  }();
  TakeDerivedGroupAnswers(ts, entry, values);
  // The plan, the row's cells and values in locals: the row's calls and stores through
  // text pointers would otherwise have every loop read the vectors' bounds again.
  // Nothing below makes a loader, so none of them changes during the row.
  const MainTableFieldPlan* const plan = mainTablePlan.data();
  const size_t fieldCount = mainTablePlan.size();
  MainTableCell* const cells = mainTableCells.data();
  uint32_t* const pending = mainTablePendingCells.data();
  // The plan entries other than the members of the groups that answered, in plan order.
  // An empty list is one not made yet (a list that is empty when made is made again on
  // each row that asks for it, which costs only the look at the plan).
  if (mainTableWalks[rowAnsweredGroups].empty()) MakeMainTableWalk(rowAnsweredGroups);
  const std::vector<MainTableWalkStep>& walk = mainTableWalks[rowAnsweredGroups];
  const MainTableWalkStep* const steps = walk.data();
  const size_t walkCount = walk.size();
  // The item fields' tables as noted on earlier rows, while they hold.
  // (Sized with the plan, as the cells are.)
  if (walkCachesGeneration != itemLookupGeneration || walkCachesData != itemLookupCaches.data()) {
    mainTableWalkCaches.assign(fieldCount, nullptr);
    walkCachesGeneration = itemLookupGeneration;
    walkCachesData = itemLookupCaches.data();
  }
  ItemLookupCache* const* const walkCaches = mainTableWalkCaches.data();

  // One walk over the fields: each takes its text, a number field reads it, and an item
  // field whose text repeats the field's previous row has its number at once; the
  // others' recent answers are fetched here and looked at after the walk, since each
  // field's table may be large. No dictionary is asked during the walk, so a refused
  // value (raised after it) leaves every dictionary as it was.
  size_t pendingCount = 0;
  int64_t refused = -1;
  // The walk in two forms: where the entry has the slot of every plan field (nearly every
  // row, and then for the whole row, since slots are only ever added) no field checks
  // its own; otherwise each does.
  const auto walkFields = [&]<bool kPlanInSlots>() {
    for (size_t w = 0; w < walkCount; w++) {
      const MainTableWalkStep& f = steps[w];
      const size_t c = f.cell;
      MainTableCell& cell = cells[c];
      if (f.logFieldNum < 0) {
        cell.text = "unknown";
        cell.length = 7;
      } else {
        // GetFieldValue less its check of the sign (a log field number here is never
        // negative), with a plain value marked inline. Its slot holds the value once it is
        // given.
        const int64_t n = f.logFieldNum;
        cell.text = kPlanInSlots ? entry->RowFieldValueInSlots(ts, n) : entry->RowFieldValue(ts, n);
        cell.length = entry->valueLengths[n];
      }
      const char* text = cell.text;
      // Item fields first: most of the walk's fields are.
      if (f.kind == MainTableCellKind::kItem) {
        ItemLookupCache& cache = walkCaches[c] != nullptr ? *walkCaches[c] : NoteWalkCache(ts, c);
        if (IsPreviousText(cache, text, cell.length)) {
          // A date/time text that repeats the previous row's names the same second.
          if (f.dateTime) values[f.valueIndex - 1] = cache.previousEpoch;
          cell.value = cache.previousNumber;
          values[f.valueIndex] = cell.value;
          continue;
        }
        // The epoch goes with the text when the look-up keeps it as the previous one.
        if (f.dateTime) values[f.valueIndex - 1] = cell.epoch = DateTimeToEpochOfLength(ts, text, cell.length);
        pending[pendingCount++] = static_cast<uint32_t>(c);
        // A date/time text names one second: seen again, it is nearly always on the next
        // row, so its field keeps no table.
        if (f.dateTime) continue;
        cell.hash = RecentTextHash(text, cell.length);
        size_t slot = static_cast<size_t>(cell.hash) & cache.mask;
        __builtin_prefetch(&cache.entries[slot]);
        // A long text is compared with its copy beside the table: that string's place too.
        if (cell.length > kItemLookupInlineBytes) __builtin_prefetch(&cache.longTexts[slot]);
        continue;
      }
      switch (f.kind) {
        // Log reading rejects a line whose value does not read (so that every path stores
        // the same rows); a row that comes here otherwise is refused, never cut.
        case MainTableCellKind::kInt:
          // The entry's check read most of them already (the same text reads the same).
          if (!entry->TakeReadInteger(text, cell.length, f.bits, values[f.valueIndex]) &&
              !ParseLogInteger(text, f.bits, values[f.valueIndex]) && refused < 0)
            refused = static_cast<int64_t>(c);
          break;
        case MainTableCellKind::kFloat:
          if (!ParseLogFloat(text, cell.real) && refused < 0) refused = static_cast<int64_t>(c);
          break;
        case MainTableCellKind::kUnique: values[f.valueIndex] = kSQLNullInteger; break;
        case MainTableCellKind::kString: break;
        case MainTableCellKind::kItem: break;  // above
      }
    }
  };
  if (mainTableLogFieldEnd <= entry->slotCount)
    walkFields.template operator()<true>();
  else
    walkFields.template operator()<false>();

  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('D'))) {
    DatabaseFieldsInfo* fields = get_database_fields_info(ts);
    for (size_t c = 0; c < fieldCount; c++)
      *debug << fields->GetFieldInfo(ts, plan[c].databaseFieldNum)->GetName(ts).text << "=" << cells[c].text << ", ";
    *debug << "\n";
  }
  if (refused >= 0)
    RAISE_ESCAPED_MESSAGE(
        ts, sstring("The value ") + cells[refused].text + " of the database field " +
                get_database_fields_info(ts)->GetFieldInfo(ts, plan[refused].databaseFieldNum)->GetName(ts) +
                " is no number its column can hold");

  // The item fields that were not their previous row's text, in field order.
  for (size_t p = 0; p < pendingCount; p++) {
    const size_t c = pending[p];
    const MainTableFieldPlan& f = plan[c];
    MainTableCell& cell = cells[c];
    Itemnums* dictionary = FieldDictionary(this, ts, f.databaseFieldNum);
    // The table is fetched again: an earlier field's dictionary work may have started
    // another field's answers over.
    ItemLookupCache& cache = ItemLookupCacheOf(f.databaseFieldNum, dictionary);
    values[f.valueIndex] = cell.value = LookUpItem(ts, f, cell, dictionary, cache);
  }

  // Only a group that missed keeps the row's answers.
  if (rowPendingGroups != 0) KeepDerivedGroupAnswers();

  // The integer-like cells go to the loader in runs, each through one row look-up.
  values[0] = GetNextLoadOrder(ts);
  values[1] = LoadedRowsFilteredMark(ts);
  for (const MainTableSend& send : mainTableSends) {
    loader->SetIntCells(ts, values + send.begin, send.count);
    if (send.cell < 0) break;
    const MainTableCell& cell = cells[send.cell];
    if (plan[send.cell].kind == MainTableCellKind::kFloat) {
      loader->SetDoubleCell(ts, cell.real);
    } else {
      loader->SetStringCell(ts, nullptr, cell.text);
    }
  }
}

int64_t SQLDatabase::LoadedRowsFilteredMark(ThreadStruct* ts) {
  return ts->rebuildingAllRows || mainTableRowsFilteredAsStored ? 1 : 0;
}

int64_t SQLDatabase::GetLastMainTableRow(ThreadStruct* ts) {
  FlushFeederMainTableLoader(ts);
  return GetSQLConnection(ts)->GetTableNumRows(ts, MainTableSQLName(ts)) - 1;
}

void SQLDatabase::DropSessionsTable(ThreadStruct* ts) {
  GetSQLConnection(ts)->DropTableIfExistsByName(ts, sql_table_name_of(ts, sstring("sessions") + tableNameSuffix));
}
