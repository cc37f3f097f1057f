// What the parser asks of the subsystems that own the profile's fields: in log-filter
// mode a word naming one of the current profile's log fields is a field read, and in
// report-filter and database-filter texts a word naming a database field is. The owners
// (the log-field information and the profile database) install their cached lookups
// here when they are built; until then the lookups read the current profile's
// configuration directly, which gives the same answers without the caches.
#pragma once

#include <cstdint>

class ThreadStruct;

// The index of the current profile's field whose name equals name exactly, or -1.
using FieldNumberFunction = int64_t (*)(ThreadStruct* ts, const char* name);

// The log field of that name (log.fields of the current profile, in order from 0).
int64_t ParserFindLogFieldIndex(ThreadStruct* ts, const char* name);
// The database field of that name (database.fields of the current profile, from 0).
int64_t ParserFindDatabaseFieldNumber(ThreadStruct* ts, const char* name);

// Install the owners' lookups (null goes back to reading the configuration); return the
// previous ones.
FieldNumberFunction SetLogFieldIndexFunction(FieldNumberFunction function);
FieldNumberFunction SetDatabaseFieldNumberFunction(FieldNumberFunction function);
