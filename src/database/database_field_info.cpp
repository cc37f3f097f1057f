/*
 * Turns the nodes under a profile's database.fields into typed descriptions and keeps them until
 * the configuration changes. The list object works out which field plays which role and makes one
 * field object per subnode; a field object reads its own keys when it is refreshed, and looks back
 * at the list for the date/time role, so roles come before fields. The list hangs on the
 * configuration node as its cache, while the globals object holds a shortcut to it that is checked
 * before each use. Name look-ups take a separate path through a per-thread table that is rebuilt
 * when the profile's stamp changes.
 */
#include "database/database_field_info.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/sql_connection.h"
#include "log/log_field_info.h"
#include "log/log_fields_info.h"

namespace {

// A function's code is its position here, so "shift_sum" is 2. The search in Refresh runs over
// exactly five names; a longer list needs that bound raised too.
const char* const kHashFunctionNames[] = {"mult_sum_c_i", "mult_sum_c_i_8", "shift_sum", "rand_sum",
                                          "rand_sum_shift"};

// Indexed by operator code: 0 gives "start" and 13 gives "int64_sum". The order must follow the
// AGGREGATION_ constants, and AggregationOperatorAsString holds the last index as a literal 13.
const char* const kAggregationNames[] = {"start",         "int_sum",           "int_maximum",
                                         "int_minimum",   "float_sum",         "float_maximum",
                                         "float_minimum", "date_time_maximum", "date_time_minimum",
                                         "unique",        "count",             "none",
                                         "end",           "int64_sum"};

// A literal message that carries outside text.
ConfigNode* Key(ThreadStruct* ts, ConfigNode* node, const char* key) {
  // Returns null for a missing key, which each caller here tests for; nothing is added to the tree
  // by this look-up.
  return node->GetSubnode(ts, key, false, false, false, false);
}

// The key's text; present gets whether the key exists.
sstring KeyText(ThreadStruct* ts, ConfigNode* node, const char* key, bool* present = nullptr) {
  ConfigNode* found = Key(ts, node, key);
  // A missing key and an empty one both give an empty text, so callers that treat them differently
  // need this flag. A color key that is there but empty stays empty, while a missing one becomes
  // "000000".
  if (present != nullptr) *present = found != nullptr;
  return found != nullptr ? sstring(found->GetStringValue(ts)) : sstring();
}

// The fallback stands in for a missing key only. A suppress_bottom of 0 is kept as 0 and does not
// turn into the default 2.
int64_t KeyInt(ThreadStruct* ts, ConfigNode* node, const char* key, int64_t fallback) {
  ConfigNode* found = Key(ts, node, key);
  return found != nullptr ? found->GetIntValue(ts) : fallback;
}

bool KeyBool(ThreadStruct* ts, ConfigNode* node, const char* key, bool fallback) {
  ConfigNode* found = Key(ts, node, key);
  return found != nullptr ? found->GetBoolValue(ts) : fallback;
}

// The profile that a database.fields node belongs to (<profile>.database.fields), else
// the current profile.
ConfigNode* ProfileOfFieldsNode(ThreadStruct* ts, ConfigNode* fieldsNode) {
  // Two steps up: the parent of the fields node is "database", and its parent is the profile. A
  // node without both ancestors is taken to belong to the current profile, and the result can
  // still be null when there is none.
  if (fieldsNode != nullptr && fieldsNode->parentNode != nullptr && fieldsNode->parentNode->parentNode != nullptr)
    return fieldsNode->parentNode->parentNode;
  return ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
}

// The database server type of the profile begins with "odbc".
bool ProfileUsesODBC(ThreadStruct* ts, ConfigNode* profile) {
  if (profile == nullptr) return false;
  ConfigNode* type = profile->GetSubnode(ts, "database.options.server.type", false, false, false, false);
  // Only the first four characters count, so a longer type name that starts with "odbc" matches
  // too.
  return type != nullptr && strncmp(type->GetStringValue(ts), "odbc", 4) == 0;
}

// Width 0 means that no width was chosen and gives the plain "int". For a width outside the list
// the null result makes Refresh leave the type word as it is.
const char* SQLTypeOfBits(int32_t bits) {
  switch (bits) {
    case 0: return "int";
    case 8: return "int8";
    case 16: return "int16";
    case 32: return "int32";
    case 64: return "int64";
    default: return nullptr;
  }
}

// The widths a cell can have. Any other count would give a column without a type, which
// the back end refuses only when the table is made, far from the field's settings.
void CheckIntegerBits(ThreadStruct* ts, const sstring& field, const char* key, int64_t bits) {
  // Zero passes because Refresh reads it as "use the default width". The test is made on the
  // 64-bit value, before Refresh narrows it: 4294967304 is refused here, where a cast to 32 bits
  // first would have turned it into a valid-looking 8.
  if (bits == 0 || bits == 8 || bits == 16 || bits == 32 || bits == 64) return;
  SetErrorParameter(ts, 1, field);
  SetErrorParameter(ts, 2, sstring(key));
  SetErrorParameter(ts, 3, DecimalText(bits));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_FIELD_INTEGER_BITS");
}

// The first key of the list that is present, with its name.
ConfigNode* FirstKey(ThreadStruct* ts, ConfigNode* node, std::initializer_list<const char*> keys,
                     const char** found) {
  // The order of the list is the priority, so callers put the specific key before the general one.
  // When no key is present, found is left untouched.
  for (const char* key : keys) {
    if (ConfigNode* value = Key(ts, node, key)) {
      *found = key;
      return value;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// One field

DatabaseFieldInfo::DatabaseFieldInfo(ThreadStruct* ts, ConfigNode* fieldNode, DatabaseFieldsInfo* ownerInfo)
    : ConfigNodeCache(ts, fieldNode), owner(ownerInfo) {}

// Reads the whole description from the field's node. The steps build on each other: the type
// decides the default aggregation, both decide whether the field is normalized, that decides the
// default widths, and the aggregated width may copy the single one. Moving a step up makes it work
// with values from the previous reading.
void DatabaseFieldInfo::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  ConfigNode* profile = ProfileOfFieldsNode(ts, node->parentNode);

  // 1. Name (the SQL column name is found on request, see GetSQLColumnName).
  name = node->GetName();
  // Marks the quoted name as out of date, since the name may just have changed.
  sqlColumnNameGeneration = 0;

  // 2. Type, by name without regard to case, the first match winning.
  bool typePresent = false;
  sstring typeText = KeyText(ts, node, "type", &typePresent);
  if (!typePresent) typeText = "string";
  int32_t typeCode = 0;
  // Codes start at 1, which leaves 0 free to mean "no match yet" and ends the loop at the first
  // hit.
  for (int32_t code = 1; code <= 6 && typeCode == 0; code++)
    if (strings_equal_ignore_case(typeText.text, kDatabaseFieldTypeNames[code])) typeCode = code;
  if (typeCode == 0) {
    SetErrorParameter(ts, 1, typeText);
    SetErrorParameter(ts, 2, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_TYPE");
  }
  type = typeCode;

  // 3. Hash function of the field's item dictionary.
  bool hashPresent = false;
  sstring hashText = KeyText(ts, node, "itemnums_hash_function", &hashPresent);
  itemnumsHashFunction = 0;
  if (hashPresent) {
    // The search starts from -1 because 0 is a real code, "mult_sum_c_i", which is also what a
    // field without the key gets.
    int32_t code = -1;
    for (int32_t k = 0; k < 5 && code < 0; k++)
      if (hashText == kHashFunctionNames[k]) code = k;
    if (code < 0) RAISE_ESCAPED_MESSAGE(ts, sstring("Unknown itemnums_hash_function '") + hashText + "'");
    itemnumsHashFunction = code;
  }

  // 4. Derivation method.
  bool derivationPresent = false;
  sstring derivation = KeyText(ts, node, "derivation_method", &derivationPresent);
  if (derivationPresent) derivationMethod = derivation;

  // 5. Aggregation.
  const char* aggregationKey = nullptr;
  // With both keys present, aggregation_operator wins and aggregation_method is ignored.
  ConfigNode* aggregationNode = FirstKey(ts, node, {"aggregation_operator", "aggregation_method"}, &aggregationKey);
  sstring aggregation;
  if (aggregationNode != nullptr) {
    aggregation = aggregationNode->GetStringValue(ts);
  } else if (type == DATABASE_FIELD_TYPE_INT || type == DATABASE_FIELD_TYPE_FLOAT) {
    aggregation = "sum";
  } else if (type == DATABASE_FIELD_TYPE_UNIQUE) {
    aggregation = "unique";
  } else {
    aggregation = "none";
  }
  // The long words are folded into the short ones here, since the operator choice below and the
  // aggregated width in step 10 compare with "max" and "min" only.
  if (aggregation == "maximum") aggregation = "max";
  if (aggregation == "minimum") aggregation = "min";
  // A maximum or minimum of the date/time field's values is a date/time.
  auto ofDateTimeField = [&]() {
    // The role is set by the list's Refresh before it creates its field objects; -1 means that no
    // field reads the date/time log field, or that there is no list to ask.
    int64_t dateTime = owner != nullptr ? owner->date_time_dbfieldnum : -1;
    if (dateTime < 0) return false;
    bool present = false;
    sstring source = KeyText(ts, node, "source_database_field", &present);
    ConfigNode* fields = node->parentNode;
    // The position was found when the list was last read, so it is checked against the present
    // number of subnodes before it is used.
    if (!present || fields == nullptr || dateTime >= fields->SubnodeCount()) return false;
    return source == fields->SubnodeAt(dateTime)->GetName();
  };
  if (aggregation == "count") {
    aggregationOperator = AGGREGATION_COUNT;
  } else if (aggregation == "unique") {
    aggregationOperator = AGGREGATION_UNIQUE;
  } else if (aggregation == "none") {
    aggregationOperator = AGGREGATION_NONE;
  } else if (aggregation == "sum" || aggregation == "average") {
    // An average is gathered with the same operator as a sum. Every type other than int, not just
    // float, takes the float sum.
    aggregationOperator = type == DATABASE_FIELD_TYPE_INT ? AGGREGATION_INT_SUM : AGGREGATION_FLOAT_SUM;
  } else if (aggregation == "max") {
    // The date/time test comes first: an int field whose source_database_field names the date/time
    // field gets the date/time maximum, not the int maximum.
    aggregationOperator = ofDateTimeField()                 ? AGGREGATION_DATE_TIME_MAXIMUM
                          : type == DATABASE_FIELD_TYPE_INT ? AGGREGATION_INT_MAXIMUM
                                                            : AGGREGATION_FLOAT_MAXIMUM;
  } else if (aggregation == "min") {
    aggregationOperator = ofDateTimeField()                 ? AGGREGATION_DATE_TIME_MINIMUM
                          : type == DATABASE_FIELD_TYPE_INT ? AGGREGATION_INT_MINIMUM
                                                            : AGGREGATION_FLOAT_MINIMUM;
  } else {
    // An unrecognised word raises no error, unlike an unknown type: the field then counts as not
    // aggregated in the steps below.
    aggregationOperator = AGGREGATION_NONE;
  }
  // Unique and count are aggregated as well, since everything except none is. This flag and the
  // next steer the default widths and the index.
  const bool aggregated = aggregationOperator != AGGREGATION_NONE;
  const bool normalized = IsNormalizedKind(type, aggregationOperator);

  // 6. Log field.
  bool logFieldPresent = false;
  logField = KeyText(ts, node, "log_field", &logFieldPresent);
  // From here on logField can hold the field's own name, so it no longer tells whether the key had
  // a text; step 15 reads the key again for that reason.
  if (logField.IsEmpty()) logField = name;

  // 7. Suppression and length.
  suppressTop = KeyInt(ts, node, "suppress_top", 0);
  sqlFieldLength = KeyInt(ts, node, "sql_field_length", ProfileUsesODBC(ts, profile) ? 255 : 200);

  // 8. Configured widths.
  const char* bitsKey = nullptr;
  // The general integer_bits serves both widths. With integer_bits 16 and
  // aggregated_value_integer_bits 64, single values get 16 and aggregated ones 64; with
  // integer_bits alone, both get 16.
  ConfigNode* bits = FirstKey(ts, node, {"single_value_integer_bits", "integer_bits"}, &bitsKey);
  int64_t single = bits != nullptr ? bits->GetIntValue(ts) : 0;
  if (bits != nullptr) CheckIntegerBits(ts, name, bitsKey, single);
  bits = FirstKey(ts, node, {"aggregated_value_integer_bits", "integer_bits"}, &bitsKey);
  int64_t aggregatedBits = bits != nullptr ? bits->GetIntValue(ts) : 0;
  // bitsKey names the key that was really found, so the error points at the setting the user
  // wrote.
  if (bits != nullptr) CheckIntegerBits(ts, name, bitsKey, aggregatedBits);

  // 9. Default single-value width, by the field's name first.
  const bool entriesField = KeyBool(ts, node, "entries_field", false);
  const bool dayOrHour = name == "day_of_week" || name == "hour_of_day";
  // The first match decides, and names come before kinds: a normalized field called "spider" gets
  // 8 bits, not 32. A field that matches nothing keeps 0. A configured width never gets here.
  if (single == 0) {
    if (name == "search_engine" || name == "web_browser" || name == "operating_system" || name == "file_type" ||
        name == "domain_description") {
      single = 16;
    } else if (name == "screen_dimensions" || name == "screen_depth" || name == "spider" || name == "worm" ||
               name == "hit_type") {
      single = 8;
    } else if (normalized) {
      single = 32;
    } else if (dayOrHour || entriesField) {
      single = 8;
    } else if (aggregated) {
      single = 32;
    }
  }
  // 10. Default aggregated width.
  if (aggregatedBits == 0) {
    // For a plain int sum that is not normalized, single values default to 32 bits and totals to
    // 64. With entries_field set, that becomes 8 and 64: one value is small, but the sum over many
    // rows is not.
    if (normalized) {
      aggregatedBits = single;
    } else if (dayOrHour) {
      aggregatedBits = 8;
    } else if (entriesField) {
      aggregatedBits = 64;
    } else if (aggregation == "min" || aggregation == "max") {
      // The largest or smallest of some values is itself one of them, so it needs no more room
      // than a single value.
      aggregatedBits = single;
    } else if (aggregated) {
      aggregatedBits = 64;
    }
  }
  // Both widths are 0, 8, 16, 32 or 64 by now, checked when configured and chosen from those
  // otherwise, so the narrowing loses nothing.
  singleValueIntegerBits = static_cast<int32_t>(single);
  aggregatedValueIntegerBits = static_cast<int32_t>(aggregatedBits);
  // 11. Their type words.
  if (const char* word = SQLTypeOfBits(singleValueIntegerBits)) singleValueSQLType = word;
  if (const char* word = SQLTypeOfBits(aggregatedValueIntegerBits)) aggregatedValueSQLType = word;

  // 12. Suppression, bottom-level items, index.
  suppressBottom = KeyInt(ts, node, "suppress_bottom", 2);
  alwaysIncludeBottomLevelItems = KeyBool(ts, node, "always_include_bottom_level_items", false);
  // For an aggregated field the index key is not even read; any other field is indexed unless the
  // key says no.
  indexed = aggregated ? false : KeyBool(ts, node, "index", true);

  // 13. Case sensitivity belongs to the log field.
  caseSensitive = false;
  // Looked up with the logField of step 6, so a field without a log_field key is matched by its
  // own name. When the profile, its log.fields or the log field is missing, the answer stays
  // false.
  ConfigNode* logFields = profile != nullptr ? profile->GetSubnode(ts, "log.fields", false, false, false, false) : nullptr;
  if (logFields != nullptr) {
    ConfigNode* logFieldNode = logFields->FindDirectSubnode(ts, logField.text, static_cast<size_t>(logField.length));
    if (logFieldNode != nullptr) caseSensitive = KeyBool(ts, logFieldNode, "case_sensitive", false);
  }

  // 14. Color.
  bool colorPresent = false;
  sstring colorText = KeyText(ts, node, "color", &colorPresent);
  color = colorPresent ? colorText : sstring("000000");

  // 15. Source field.
  bool sourcePresent = false;
  sstring source = KeyText(ts, node, "source_database_field", &sourcePresent);
  // An explicit source wins. Without one, a unique field counts the distinct values of the field
  // named by its log_field, but only if that key has a text; the field's own name as a substitute
  // does not count.
  if (sourcePresent && !source.IsEmpty()) {
    sourceFieldName = source;
    hasSourceField = true;
  } else if (aggregationOperator == AGGREGATION_UNIQUE && logFieldPresent && !KeyText(ts, node, "log_field").IsEmpty()) {
    sourceFieldName = KeyText(ts, node, "log_field");
    hasSourceField = true;
  } else {
    hasSourceField = false;
  }
}

// The refresh has to come first, because it can change both the name and the generation compared
// below. The name is then quoted at most once per generation.
const sstring& DatabaseFieldInfo::GetSQLColumnName(ThreadStruct* ts) {
  RefreshIfStale(ts);
  // Quoting needs the back end and the reserved words; a thread that works on no SQL
  // back end keeps the name found before.
  if (ts->useSQLDatabase != 0 && sqlColumnNameGeneration != generation) {
    sqlColumnName = QuoteSQLIdentifier(ts, name.text, get_database_server_type(ts));
    sqlColumnNameGeneration = generation;
  }
  return sqlColumnName;
}

// A database_filter field has no log field and gives -1 without a look-up, in line with the list's
// Refresh, which gives such fields no log field role.
int64_t DatabaseFieldInfo::GetLogFieldNum(ThreadStruct* ts) {
  RefreshIfStale(ts);
  // A separate flag is needed because -1 is a proper answer and cannot also mean "not looked up
  // yet".
  if (!logFieldNumComputed) {
    logFieldNum = derivationMethod == "database_filter" ? -1 : GetOrCreateLogFieldIndex(ts, logField.text);
    logFieldNumComputed = true;
  }
  return logFieldNum;
}

int64_t DatabaseFieldInfo::GetSourceDatabaseFieldNum(ThreadStruct* ts) {
  RefreshIfStale(ts);
  // Here -1 means both "not looked up" and "not found", so a failed look-up is tried again at the
  // next call. A field without a source name counts as its own source.
  if (sourceDatabaseFieldNum == -1)
    sourceDatabaseFieldNum = get_database_field_num(ts, sourceFieldName.IsEmpty() ? name.text : sourceFieldName.text);
  return sourceDatabaseFieldNum;
}

const char* DatabaseFieldInfo::AggregationOperatorAsString(ThreadStruct* ts, int32_t code) {
  if (code < 0 || code > 13)
    RAISE_ESCAPED_MESSAGE(
        ts, sstring("Unknown op ") + DecimalText(code) + " in DatabaseFieldInfo::AggregationOperatorAsString()");
  return kAggregationNames[code];
}

// Groups operators by how two values combine, whatever their number type: int, float and 64-bit
// sums all give the sum class.
int32_t aggregation_operator_class(ThreadStruct* ts, int32_t code) {
  switch (code) {
    case AGGREGATION_NONE: return AGGREGATION_CLASS_NONE;
    case AGGREGATION_UNIQUE: return AGGREGATION_CLASS_UNIQUE;
    case AGGREGATION_INT_SUM:
    case AGGREGATION_FLOAT_SUM:
    case AGGREGATION_INT64_SUM: return AGGREGATION_CLASS_SUM;
    case AGGREGATION_INT_MAXIMUM:
    case AGGREGATION_FLOAT_MAXIMUM:
    case AGGREGATION_DATE_TIME_MAXIMUM: return AGGREGATION_CLASS_MAXIMUM;
    case AGGREGATION_INT_MINIMUM:
    case AGGREGATION_FLOAT_MINIMUM:
    case AGGREGATION_DATE_TIME_MINIMUM: return AGGREGATION_CLASS_MINIMUM;
    default: break;
  }
  // AGGREGATION_COUNT has no class and ends up here. A code outside the name table raises inside
  // this call, before the message below is built.
  const char* opName = DatabaseFieldInfo::AggregationOperatorAsString(ts, code);
  RAISE_ESCAPED_MESSAGE(
      ts, sstring("Unknown database field aggregation type ") + opName + " (" + DecimalText(code) + ")\n");
}

// ---------------------------------------------------------------------------
// All fields

DatabaseFieldsInfo::~DatabaseFieldsInfo() {
  // The list owns both its present and its retired fields, so pointers from GetFieldInfo must not
  // outlive it.
  for (DatabaseFieldInfo* field : fields) delete field;
  for (DatabaseFieldInfo* field : retiredFields) delete field;
}

void DatabaseFieldsInfo::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  // 1. No roles yet.
  date_time_dbfieldnum = host_dbfieldnum = page_dbfieldnum = url_dbfieldnum = agent_dbfieldnum = -1;
  day_of_week_dbfieldnum = hour_of_day_dbfieldnum = search_engine_dbfieldnum = search_phrase_dbfieldnum = -1;
  week_of_year_dbfieldnum = domain_description_dbfieldnum = referrer_description_dbfieldnum = -1;
  web_browser_dbfieldnum = operating_system_dbfieldnum = entries_dbfieldnum = -1;

  // 2. Roles, by the log field behind each field. The log field descriptions are read
  // only when the profile has log fields; no log field is created here.
  ConfigNode* profile = ProfileOfFieldsNode(ts, node);
  LogFieldsInfo* logInfo = nullptr;
  // get_log_fields_info is given no profile, so it is asked only when this node belongs to the
  // current one. Otherwise the log field roles all stay -1 and just the entries field can be
  // found.
  if (profile != nullptr && profile == ts->gs->currentProfile &&
      profile->GetSubnode(ts, "log.fields", false, false, false, false) != nullptr)
    logInfo = get_log_fields_info(ts);
  const int64_t count = node->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* field = node->SubnodeAt(i);
    sstring logFieldName = KeyText(ts, field, "log_field");
    if (logFieldName.IsEmpty()) logFieldName = field->GetName();
    ConfigNode* typeNode = Key(ts, field, "type");
    if (typeNode == nullptr) {
      // The default type is written into the configuration tree itself, so later readers find the
      // key there.
      typeNode = field->GetSubnode(ts, "type", false, false, true, false);
      typeNode->SetStringValue(ts, "string");
    }
    // Done before the skips below, so that the entries field is found even when it is a
    // database_filter field or no log fields were read. For this role and those below, the last
    // matching field wins.
    if (KeyBool(ts, field, "entries_field", false)) entries_dbfieldnum = i;
    if (KeyText(ts, field, "derivation_method") == "database_filter") continue;
    if (logInfo == nullptr) continue;
    int64_t n = logInfo->FindFieldIndex(ts, logFieldName.text);
    // A failed look-up must stop here; compared further down, it could match a role that is itself
    // held as a negative number.
    if (n < 0) continue;
    if (n == logInfo->dateTime) date_time_dbfieldnum = i;
    // A unique field that reads the host log field counts hosts instead of listing them, so it
    // must not take the role from the real host field.
    if (n == logInfo->host && strcmp(typeNode->GetStringValue(ts), "unique") != 0) host_dbfieldnum = i;
    if (n == logInfo->page) page_dbfieldnum = i;
    if (n == logInfo->url) url_dbfieldnum = i;
    if (n == logInfo->agent) agent_dbfieldnum = i;
    if (n == logInfo->dayOfWeek) day_of_week_dbfieldnum = i;
    if (n == logInfo->hourOfDay) hour_of_day_dbfieldnum = i;
    if (n == logInfo->searchEngine) search_engine_dbfieldnum = i;
    if (n == logInfo->searchPhrase) search_phrase_dbfieldnum = i;
    if (n == logInfo->weekOfYear) week_of_year_dbfieldnum = i;
    if (n == logInfo->domainDescription) domain_description_dbfieldnum = i;
    if (n == logInfo->referrerDescription) referrer_description_dbfieldnum = i;
    if (n == logInfo->webBrowser) web_browser_dbfieldnum = i;
    if (n == logInfo->operatingSystem) operating_system_dbfieldnum = i;
  }

  // 3. The field list, anew. The previous fields stay readable until this object goes.
  retiredFields.insert(retiredFields.end(), fields.begin(), fields.end());
  // Only the pointers go; the objects live on in retiredFields. Each refresh therefore adds a full
  // set: with 10 fields, the third refresh leaves 10 current and 20 retired.
  fields.clear();
  for (int64_t i = 0; i < count; i++) fields.push_back(new DatabaseFieldInfo(ts, node->SubnodeAt(i), this));
}

// Does not refresh, so n must be a position in the list as last read; callers get the list through
// a function that refreshes it first.
DatabaseFieldInfo* DatabaseFieldsInfo::GetFieldInfo(ThreadStruct* ts, int64_t n) {
  if (n < 0 || n >= static_cast<int64_t>(fields.size())) RAISE_INTERNAL_MISC(ts);
  return fields[static_cast<size_t>(n)];
}

// ---------------------------------------------------------------------------
// The current profile's fields

namespace {

// Finds or makes the list under the tree lock. The node's cache is looked at again while the lock
// is held, since another thread may have attached a list in the meantime; two lists on one node
// would break the identity test in CurrentDatabaseFieldsInfo.
DatabaseFieldsInfo* AttachDatabaseFieldsInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigTreeLockHolder hold(ts);
  if (gs->currentProfile == nullptr) RAISE_INTERNAL_MISC(ts);
  ConfigNode* node = gs->currentProfile->GetSubnode(ts, "database.fields", false, true, false, true);
  // A cache of some other kind gives null here and is treated like no cache.
  auto* info = node->cache != nullptr ? dynamic_cast<DatabaseFieldsInfo*>(node->cache) : nullptr;
  if (info == nullptr) {
    info = new DatabaseFieldsInfo(ts, node);
    AttachConfigNodeCache(node, info);
  }
  // These three belong together: the incarnation is what later shows that the node's memory has
  // been reused for another node.
  gs->databaseFieldsInfo = info;
  gs->databaseFieldsInfoNode = node;
  gs->databaseFieldsInfoNodeIncarnation = node->incarnation;
  return info;
}

// The descriptions the globals object holds, when they are the current profile's.
DatabaseFieldsInfo* CurrentDatabaseFieldsInfo(GlobalsStruct* gs) {
  DatabaseFieldsInfo* info = gs->databaseFieldsInfo;
  ConfigNode* node = gs->databaseFieldsInfoNode;
  // The recorded node is checked before it is read further: a freed node may already be
  // another node (its memory stays in the pool, so reading these fields is safe).
  bool current = info != nullptr && !node->deleted && node->incarnation == gs->databaseFieldsInfoNodeIncarnation &&
                 node->cache == info && gs->currentProfile != nullptr && node->parentNode != nullptr &&
                 node->parentNode->parentNode == gs->currentProfile;
  // The test on the grandparent catches a change of profile: the old node can be intact and still
  // hold this list, yet belong to a profile that is no longer current.
  return current ? info : nullptr;
}

}  // namespace

// Raises when there is no current profile; callers that can do without fields use
// find_database_fields_info, which gives null.
DatabaseFieldsInfo* get_database_fields_info(ThreadStruct* ts) {
  DatabaseFieldsInfo* info = CurrentDatabaseFieldsInfo(ts->gs);
  if (info == nullptr) info = AttachDatabaseFieldsInfo(ts);
  info->RefreshIfStale(ts);
  return info;
}

// The checks of find_database_fields_info.
DatabaseFieldsInfo* CheckDatabaseFieldsInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* profile = gs->currentProfile;
  // Cleared first, so that a null result or a raise on the way leaves no mark that would vouch for
  // an old list.
  ts->databaseFieldsInfoMark.profile = nullptr;
  // Taken before the list is looked at: a change made during the refresh then makes the mark
  // outdated, instead of being covered by it.
  const uint64_t stamp = profile != nullptr ? ProfileStampBefore(profile) : 0;
  if (DatabaseFieldsInfo* info = CurrentDatabaseFieldsInfo(gs)) {
    info->RefreshIfStale(ts);
    // The mark is set only if the refresh left the same profile and list in place and the list has
    // caught up with its node. Failing that, the list is still returned, but the next call checks
    // again.
    if (profile != nullptr && profile == gs->currentProfile && info == gs->databaseFieldsInfo &&
        info->generation >= info->cachedNode->generation.Peek()) {
      NoteProfileStamp(ts->databaseFieldsInfoMark, profile, stamp);
      ts->databaseFieldsInfoMarked = info;
    }
    return info;
  }
  profile = gs->currentProfile;
  if (profile == nullptr || profile->GetSubnode(ts, "database.fields", false, false, false, true) == nullptr)
    return nullptr;
  // A list attached here is not marked yet; the next call finds it through the globals object and
  // marks it.
  return get_database_fields_info(ts);
}

int64_t get_number_of_database_fields(ThreadStruct* ts) { return get_database_fields_info(ts)->GetNumberOfFields(); }

namespace {

// The names of the current profile's database fields in their order, as this thread
// last read them, good while the profile is unchanged since (ProfileUnchangedSince):
// every table column, cross-reference group and loader column a step opens asks for its
// field's number, and the path look-up cost more than the answer.
struct FieldNumbers {
  ProfileStampMark mark;
  bool present = false;
  std::vector<std::string> names;
  // The number of each name's first field (an exact match), over the strings of names.
  std::unordered_map<std::string_view, int64_t> numbers;
};

// One table per thread, so no lock is needed to read or rebuild it.
thread_local FieldNumbers fieldNumbers;

}  // namespace

int64_t get_database_field_num(ThreadStruct* ts, const char* name) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return -1;
  FieldNumbers& known = fieldNumbers;
  if (!ProfileUnchangedSince(known.mark, profile)) {
    // Read before the look-up, so that a change made during it shows at the next call.
    const uint64_t stamp = ProfileStampBefore(profile);
    // Without a mark, a raise during the rebuild leaves a table that the next call reads anew, not
    // a half-filled one that passes for current.
    known.mark.profile = nullptr;
    known.present = false;
    // The map goes before the names, because its keys are views into those strings.
    known.numbers.clear();
    known.names.clear();
    ConfigNode* fields = profile->GetSubnode(ts, "database.fields", false, false, false, true);
    if (fields != nullptr) {
      const int64_t count = fields->NumNodes(ts);
      known.names.reserve(static_cast<size_t>(count));
      // All names are in place before the first view is taken. Adding to the vector later could
      // move the strings and leave the keys pointing at freed memory.
      for (int64_t i = 0; i < count; i++) known.names.emplace_back(fields->SubnodeAt(i)->GetName());
      known.numbers.reserve(known.names.size());
      for (size_t i = 0; i < known.names.size(); i++)
        known.numbers.emplace(std::string_view(known.names[i]), static_cast<int64_t>(i));
      known.present = true;
    }
    // Noted even when the profile has no database.fields, so that the repeated answer -1 costs no
    // new look-up.
    NoteProfileStamp(known.mark, profile, stamp);
  }
  if (!known.present) return -1;
  auto found = known.numbers.find(std::string_view(name));
  // emplace keeps an existing entry, so with fields "a", "b", "a" the name "a" gives 0.
  return found != known.numbers.end() ? found->second : -1;
}

// Copies the type and operator of each field into the thread, indexed by field number. Without a
// current profile the old arrays stay.
void CacheDatabaseFieldTypes(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->currentProfile == nullptr) return;
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  const int64_t count = info->GetNumberOfFields();
  std::vector<int32_t> types(static_cast<size_t>(count));
  std::vector<int32_t> aggregations(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) {
    DatabaseFieldInfo* field = info->GetFieldInfo(ts, i);
    types[static_cast<size_t>(i)] = field->GetType(ts);
    aggregations[static_cast<size_t>(i)] = field->GetAggregationOperator(ts);
  }
  // Swapped in only when both are complete, so a raise in a getter leaves the previous pair, still
  // of equal length.
  ts->databaseFieldTypes.swap(types);
  ts->databaseFieldAggregationOperators.swap(aggregations);
}

// ---------------------------------------------------------------------------
// What item dictionaries need of a field

void FillItemnumsFieldInfo(ThreadStruct* ts, DatabaseFieldInfo* field, ItemnumsFieldInfo& info) {
  // Starts from defaults, so nothing of a field described earlier in the same object remains.
  info = ItemnumsFieldInfo();
  info.name = field->GetName(ts);
  info.label = KeyText(ts, field->cachedNode, "label");
  if (info.label.IsEmpty()) info.label = info.name;
  info.type = field->GetType(ts);
  info.hashFunction = field->GetItemnumsHashFunction(ts);
  info.caseSensitive = field->IsCaseSensitive(ts);
  // The host's texts are kept in the compact host form: the field's log field is one
  // whose type is host.
  info.hostField = false;
  ConfigNode* profile = ProfileOfFieldsNode(ts, field->cachedNode->parentNode);
  ConfigNode* logFields = profile != nullptr ? profile->GetSubnode(ts, "log.fields", false, false, false, false) : nullptr;
  const sstring& logField = field->GetLogField(ts);
  ConfigNode* logFieldNode =
      logFields != nullptr ? logFields->FindDirectSubnode(ts, logField.text, static_cast<size_t>(logField.length))
                           : nullptr;
  // Stays false when the profile, its log.fields or the log field itself cannot be found.
  if (logFieldNode != nullptr) info.hostField = KeyText(ts, logFieldNode, "type") == "host";
}

// On false, info is left as it was. A missing profile or a number out of range is an ordinary
// answer here, where GetFieldInfo would raise.
bool GetProfileItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) {
  DatabaseFieldsInfo* fields = find_database_fields_info(ts);
  if (fields == nullptr || databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) return false;
  FillItemnumsFieldInfo(ts, fields->GetFieldInfo(ts, databaseFieldNum), info);
  return true;
}

// Counts, for each log field, the database fields that read it. With three log fields and database
// fields that read 0, 2 and 0, the result is 2, 0, 1. A field without a log field, or with a
// number at or above logFields, is not counted.
std::vector<int> DatabaseFieldReadersOfLogFields(ThreadStruct* ts, int64_t logFields) {
  std::vector<int> readers(static_cast<size_t>(logFields), 0);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (int64_t d = 0; d < fields->GetNumberOfFields(); d++) {
    const int64_t n = GetLogFieldIndexOfDatabaseField(ts, d);
    if (n >= 0 && n < logFields) readers[static_cast<size_t>(n)]++;
  }
  return readers;
}
