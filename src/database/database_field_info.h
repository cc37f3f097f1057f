// The settings of the profile's database fields (the subnodes of database.fields),
// parsed once and read many times per log entry and per row.
//
// A database field is known everywhere by its number: its position in database.fields,
// from 0. DatabaseFieldsInfo holds one DatabaseFieldInfo per field in that order, and
// the numbers of the fields with a special role (the date/time field, the hour of day
// ...). Both are configuration caches: every getter first compares the node's stamp
// with the object's and computes the settings again only when the node has changed.
// The DatabaseFieldsInfo of the current profile is owned by its database.fields node
// and found through the globals object.
#pragma once

#include <cstdint>
#include <vector>

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "core/sstring.h"
#include "tables/itemnums_database.h"

class ThreadStruct;
class ConfigNode;
class DatabaseFieldsInfo;

// Type codes of database fields (code 4 repeats "int" and is never chosen by name).
enum DatabaseFieldType : int32_t {
  DATABASE_FIELD_TYPE_STRING = 1,
  DATABASE_FIELD_TYPE_INT = 2,
  DATABASE_FIELD_TYPE_FLOAT = 3,
  DATABASE_FIELD_TYPE_INT_ALTERNATE = 4,
  DATABASE_FIELD_TYPE_UNIQUE = 5,
  DATABASE_FIELD_TYPE_UNNORMALIZED_STRING = 6,
};

// Aggregation codes. start, end and int64_sum never come from configuration: the
// cross-reference build uses them in its own column lists.
enum DatabaseFieldAggregation : int32_t {
  AGGREGATION_START = 0,
  AGGREGATION_INT_SUM = 1,
  AGGREGATION_INT_MAXIMUM = 2,
  AGGREGATION_INT_MINIMUM = 3,
  AGGREGATION_FLOAT_SUM = 4,
  AGGREGATION_FLOAT_MAXIMUM = 5,
  AGGREGATION_FLOAT_MINIMUM = 6,
  AGGREGATION_DATE_TIME_MAXIMUM = 7,
  AGGREGATION_DATE_TIME_MINIMUM = 8,
  AGGREGATION_UNIQUE = 9,
  AGGREGATION_COUNT = 10,
  AGGREGATION_NONE = 11,
  AGGREGATION_END = 12,
  AGGREGATION_INT64_SUM = 13,
};

// Aggregation classes (aggregation_operator_class).
enum AggregationClass : int32_t {
  AGGREGATION_CLASS_NONE = 0,
  AGGREGATION_CLASS_UNIQUE = 1,
  AGGREGATION_CLASS_SUM = 2,
  AGGREGATION_CLASS_MAXIMUM = 3,
  AGGREGATION_CLASS_MINIMUM = 4,
};

class DatabaseFieldInfo : public ConfigNodeCache {
 public:
  DatabaseFieldInfo(ThreadStruct* ts, ConfigNode* fieldNode, DatabaseFieldsInfo* owner);
  // Reads the field's settings from its node.
  void Refresh(ThreadStruct* ts) override;

  const sstring& GetName(ThreadStruct* ts) { RefreshIfStale(ts); return name; }
  int32_t GetType(ThreadStruct* ts) { RefreshIfStale(ts); return type; }
  int32_t GetAggregationOperator(ThreadStruct* ts) { RefreshIfStale(ts); return aggregationOperator; }
  // True unless the field is computed from another field.
  bool IsMainTableField(ThreadStruct* ts) { RefreshIfStale(ts); return !hasSourceField; }
  // The name as statements on the back end write it. Found while the thread works on an
  // SQL back end; otherwise the text found last (empty at first).
  const sstring& GetSQLColumnName(ThreadStruct* ts);
  bool GetAlwaysIncludeBottomLevelItems(ThreadStruct* ts) { RefreshIfStale(ts); return alwaysIncludeBottomLevelItems; }
  bool IsIndexed(ThreadStruct* ts) { RefreshIfStale(ts); return indexed; }
  bool IsCaseSensitive(ThreadStruct* ts) { RefreshIfStale(ts); return caseSensitive; }
  int64_t GetSuppressTop(ThreadStruct* ts) { RefreshIfStale(ts); return suppressTop; }
  int64_t GetSuppressBottom(ThreadStruct* ts) { RefreshIfStale(ts); return suppressBottom; }
  int64_t GetSQLFieldLength(ThreadStruct* ts) { RefreshIfStale(ts); return sqlFieldLength; }
  int32_t GetSingleValueIntegerBits(ThreadStruct* ts) { RefreshIfStale(ts); return singleValueIntegerBits; }
  int32_t GetAggregatedValueIntegerBits(ThreadStruct* ts) { RefreshIfStale(ts); return aggregatedValueIntegerBits; }
  const sstring& GetSingleValueSQLType(ThreadStruct* ts) { RefreshIfStale(ts); return singleValueSQLType; }
  const sstring& GetAggregatedValueSQLType(ThreadStruct* ts) { RefreshIfStale(ts); return aggregatedValueSQLType; }
  int32_t GetItemnumsHashFunction(ThreadStruct* ts) { RefreshIfStale(ts); return itemnumsHashFunction; }
  const sstring& GetLogField(ThreadStruct* ts) { RefreshIfStale(ts); return logField; }
  const sstring& GetDerivationMethod(ThreadStruct* ts) { RefreshIfStale(ts); return derivationMethod; }
  const sstring& GetColor(ThreadStruct* ts) { RefreshIfStale(ts); return color; }
  // The log field behind the field, created in log.fields when missing; -1 for a field
  // that a database filter computes. Found once and kept.
  int64_t GetLogFieldNum(ThreadStruct* ts);
  // The field this one is computed from (empty when none); not refreshed.
  const sstring& GetSourceFieldName(ThreadStruct* ts) const { return sourceFieldName; }
  // Kept in an item dictionary and an item-number table: aggregation none on a string
  // field, or unique on a unique field.
  bool IsNormalized(ThreadStruct* ts) {
    RefreshIfStale(ts);
    return IsNormalizedKind(type, aggregationOperator);
  }
  // The number of the source field; the field's own number when it has none; -1 when
  // the name is no database field. Found once and kept.
  int64_t GetSourceDatabaseFieldNum(ThreadStruct* ts);

  static bool IsNormalizedKind(int32_t type, int32_t aggregation) {
    return (aggregation == AGGREGATION_NONE && type == DATABASE_FIELD_TYPE_STRING) ||
           (aggregation == AGGREGATION_UNIQUE && type == DATABASE_FIELD_TYPE_UNIQUE);
  }
  // The name of an aggregation code; a code outside 0..13 raises.
  static const char* AggregationOperatorAsString(ThreadStruct* ts, int32_t code);

  sstring name;
  sstring sqlColumnName;
  sstring logField;
  int64_t logFieldNum = -1;
  bool logFieldNumComputed = false;
  sstring sourceFieldName;
  int64_t sourceDatabaseFieldNum = -1;
  bool hasSourceField = false;
  int64_t suppressTop = 0;
  int64_t suppressBottom = 2;
  int64_t sqlFieldLength = 200;
  int32_t singleValueIntegerBits = 0;
  int32_t aggregatedValueIntegerBits = 0;
  sstring singleValueSQLType;
  sstring aggregatedValueSQLType;
  bool alwaysIncludeBottomLevelItems = false;
  bool caseSensitive = false;
  bool indexed = true;
  int32_t type = DATABASE_FIELD_TYPE_STRING;
  int32_t aggregationOperator = AGGREGATION_NONE;
  sstring derivationMethod;
  sstring color = "000000";
  int32_t itemnumsHashFunction = 0;

 private:
  DatabaseFieldsInfo* owner;
  // The stamp of the compute that the SQL column name was found for.
  uint64_t sqlColumnNameGeneration = 0;
};

class DatabaseFieldsInfo : public ConfigNodeCache {
 public:
  DatabaseFieldsInfo(ThreadStruct* ts, ConfigNode* fieldsNode) : ConfigNodeCache(ts, fieldsNode) {}
  ~DatabaseFieldsInfo() override;
  // Finds the special fields and builds the field list again.
  void Refresh(ThreadStruct* ts) override;

  int64_t GetNumberOfFields() const { return static_cast<int64_t>(fields.size()); }
  // The settings of field n, which must be a field number; raises otherwise.
  DatabaseFieldInfo* GetFieldInfo(ThreadStruct* ts, int64_t n);

  // The fields, in configuration order (owned).
  std::vector<DatabaseFieldInfo*> fields;
  // Field lists of earlier computes, kept until this object goes: another thread may
  // still be reading one of their fields.
  std::vector<DatabaseFieldInfo*> retiredFields;

  // The fields with a special role; -1 when no field has it (the last field in
  // configuration order with a role holds it).
  int64_t date_time_dbfieldnum = -1;
  int64_t host_dbfieldnum = -1;
  int64_t page_dbfieldnum = -1;
  int64_t url_dbfieldnum = -1;
  int64_t agent_dbfieldnum = -1;
  int64_t day_of_week_dbfieldnum = -1;
  int64_t hour_of_day_dbfieldnum = -1;
  int64_t search_engine_dbfieldnum = -1;
  int64_t search_phrase_dbfieldnum = -1;
  int64_t week_of_year_dbfieldnum = -1;
  int64_t domain_description_dbfieldnum = -1;
  int64_t referrer_description_dbfieldnum = -1;
  int64_t web_browser_dbfieldnum = -1;
  int64_t operating_system_dbfieldnum = -1;
  int64_t entries_dbfieldnum = -1;
};

// The current profile's DatabaseFieldsInfo, made over its database.fields on first use
// (the lookup error when the profile has none; ERROR_INTERNAL_MISC without a profile),
// brought up to date.
DatabaseFieldsInfo* get_database_fields_info(ThreadStruct* ts);
int64_t get_number_of_database_fields(ThreadStruct* ts);
// The same, or null when there is no current profile or it has no database.fields. Cheap
// when the descriptions are current: for the per-entry paths.
// Asked for every log line: while the profile is unchanged since the thread's last full
// look-up (ProfileUnchangedSince), the descriptions then found are returned inline.
DatabaseFieldsInfo* CheckDatabaseFieldsInfo(ThreadStruct* ts);
inline DatabaseFieldsInfo* find_database_fields_info(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr) return nullptr;
  DatabaseFieldsInfo* info = gs->databaseFieldsInfo;
  if (info != nullptr && info == ts->databaseFieldsInfoMarked &&
      ProfileUnchangedSince(ts->databaseFieldsInfoMark, gs->currentProfile))
    return info;
  return CheckDatabaseFieldsInfo(ts);
}
// The number of the first database field named exactly name; -1 when there is none (or
// no profile, or no database.fields).
int64_t get_database_field_num(ThreadStruct* ts, const char* name);
// The aggregation class of a code; a code outside the classes raises.
int32_t aggregation_operator_class(ThreadStruct* ts, int32_t code);
// Fills the context's type and aggregation arrays from the current profile's fields;
// nothing without a current profile.
void CacheDatabaseFieldTypes(ThreadStruct* ts);

// The facts of the current profile's database field n that shape its item dictionary;
// false when there is no such field. Installed for dictionaries made without a
// database object.
bool GetProfileItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info);
// The same for a field's settings object.
void FillItemnumsFieldInfo(ThreadStruct* ts, DatabaseFieldInfo* field, ItemnumsFieldInfo& info);
// By log field (logFields of them), how many database fields read it: a log field that
// more than one reads is worked out as always, not only for the one that derives it.
std::vector<int> DatabaseFieldReadersOfLogFields(ThreadStruct* ts, int64_t logFields);
