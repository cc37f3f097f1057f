// What log entries and the log field descriptions read of the profile's database fields.
// The database field descriptions belong to the profile database, which sits above the
// log entries and installs these functions once at start-up (SetDatabaseFieldsView).
// The descriptions are seen here as their configuration cache: its node and the node's
// stamp tell whether knowledge taken from them still holds. Until the view is installed
// a profile has no database fields.
#pragma once

#include <cstdint>

class ThreadStruct;
class ConfigNodeCache;

struct DatabaseFieldsView {
  // The current profile's database field descriptions, brought up to date; null when
  // there is no current profile or it has no database.fields.
  ConfigNodeCache* (*find)(ThreadStruct* ts) = nullptr;
  // The number of fields of the descriptions.
  int64_t (*count)(ConfigNodeCache* fields) = nullptr;
  // Field d's log field (-1 when it has none; found once and kept) and type code.
  int64_t (*logFieldNum)(ThreadStruct* ts, ConfigNodeCache* fields, int64_t d) = nullptr;
  int32_t (*type)(ThreadStruct* ts, ConfigNodeCache* fields, int64_t d) = nullptr;
  // Whether field d is an int or float column of the main table; then whether it is a
  // float, and the integer bits of its single values.
  bool (*numericColumn)(ThreadStruct* ts, ConfigNodeCache* fields, int64_t d, bool* isFloat,
                        int32_t* integerBits) = nullptr;
};

void SetDatabaseFieldsView(const DatabaseFieldsView& view);
const DatabaseFieldsView& GetDatabaseFieldsView();
// The current profile's descriptions through the installed view, or null.
ConfigNodeCache* FindDatabaseFieldsView(ThreadStruct* ts);
