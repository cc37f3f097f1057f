// LogFieldInfo: the parsed description of one log field, the node log.fields.<name> of
// the current profile. It is that node's cache (owned by the node) and is read again
// whenever the node has changed since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config_node_cache.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Log field type codes (the names are kLogFieldTypeNames of config/globals_struct.h).
enum LogFieldType : int32_t {
  kLogFieldPage = 2,
  kLogFieldUrl = 3,
  kLogFieldDateTime = 4,
  kLogFieldDate = 5,
  kLogFieldTime = 6,
  kLogFieldHost = 7,
  kLogFieldVisitorId = 8,
  kLogFieldResponse = 9,
  kLogFieldAgent = 10,
  kLogFieldSize = 11,
  kLogFieldInteger = 12,
  kLogFieldHierarchical = 13,
  kLogFieldFlat = 14,
  kLogFieldDurationHms = 15,
};

class LogFieldInfo : public ConfigNodeCache {
 public:
  using ConfigNodeCache::ConfigNodeCache;

  // Reads the field's keys. An unknown type raises ERROR_UNKNOWN_LOG_FIELD_TYPE (param1
  // the type, param2 the field); a hierarchical field without dividers raises too.
  void Refresh(ThreadStruct* ts) override;

  // Each brings the description up to date first.
  const sstring& GetName(ThreadStruct* ts);
  int32_t GetType(ThreadStruct* ts);
  int64_t GetIndex(ThreadStruct* ts);
  int64_t GetSubindex(ThreadStruct* ts);
  const sstring& GetHierarchyDividers(ThreadStruct* ts);
  bool GetLeftToRight(ThreadStruct* ts);
  bool GetLeadingDivider(ThreadStruct* ts);
  bool GetCaseSensitive(ThreadStruct* ts);
  // The value an entry gets for the field when its line gives none (the key default,
  // as a counting field such as hits has it); null when the field has no default.
  const char* GetDefaultValue(ThreadStruct* ts);
  // The same with its length (up to its first zero byte), inline: a field the line
  // gives no value for, as hits, asks on every line.
  const char* GetDefaultValue(ThreadStruct* ts, size_t& length) {
    RefreshIfStale(ts);
    length = defaultLength;
    return hasDefault ? defaultValue.text : nullptr;
  }

  sstring name;
  int32_t typeCode = kLogFieldFlat;
  int64_t index = 0;
  int64_t subindex = 0;
  sstring hierarchyDividers = "/";
  bool leftToRight = true;
  bool leadingDivider = false;
  bool caseSensitive = false;
  bool hasDefault = false;
  sstring defaultValue;
  size_t defaultLength = 0;  // strlen of defaultValue's text
  // The value was written with "+" for each space (plus_means_space; IIS does so in its
  // user-agent and referrer columns): post-processing puts the spaces back.
  bool plusMeansSpace = false;
};
