// Opening, creating and releasing local tables. Code outside the table classes opens
// tables through NewLocalFileTable and gives them back with release_table; every call
// makes a new, independent table object owned by the caller. A table whose `temporary`
// member is set (right after opening) has its folder deleted when it is released.
#pragma once

#include <cstdint>

#include "core/sstring.h"
#include "tables/local_file_table.h"

class ThreadStruct;
class ConfigNode;

// A table named tableName (see LocalFileTable for the other arguments). A name that
// contains "main_table" is never opened for random access: the main table is read in
// long runs and gets large pages.
LocalFileTable* NewLocalFileTable(ThreadStruct* ts, ConfigNode* header, const char* tableName,
                                  bool optimizeForRandomAccess, bool readOnly, const char* pathname,
                                  bool onlyInMemory, int64_t initialRows);
LocalFileTable* NewLocalFileTableFromSstring(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                                             bool optimizeForRandomAccess, bool readOnly,
                                             const char* pathname, bool onlyInMemory, int64_t initialRows);

// A work table that goes when its user is done with it is kept in memory when it can
// never outgrow this many bytes.
constexpr int64_t kWorkTableMemoryBytes = int64_t(16) << 20;
// What a row's text in a varchar column is counted as towards that bound: the texts stay
// whole in memory beside the rows (a URL or a user agent is often this long or longer).
constexpr int64_t kWorkTableTextBytes = 64;

// A new work table named tableName with the header's columns, kept in memory (no folder
// or files of its own, never opened by name) when maxRows rows of it fit in
// kWorkTableMemoryBytes; null when it must live on disk: its rows are not counted
// (maxRows < 0), too many, or a column keeps its values in files of its own (a set, a
// dictionary).
LocalFileTable* NewInMemoryWorkTable(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                                     bool optimizeForRandomAccess, int64_t maxRows);

// Writes back what the table holds and deletes it (a temporary table's folder goes to
// background deletion). Null does nothing. A failure to write back is raised after the
// table object is gone.
void release_table(ThreadStruct* ts, Table* table);

// Releases the first table and then the second; the second goes even when the first's
// write-back fails, and that failure is raised once both are gone.
void release_tables(ThreadStruct* ts, Table* first, Table* second);

// <main database folder>/Tables/<name>, the name lower-cased as tables store it.
sstring get_table_directory(ThreadStruct* ts, const sstring& tableName);

// New, empty work tables (an old table of the name is dropped first): one int8 column;
// two columns of the given type texts; two 8-byte integer columns.
LocalFileTable* create_int8_column_table(ThreadStruct* ts, const sstring& tableName,
                                         const char* columnName, bool optimizeForRandomAccess);
LocalFileTable* create_two_column_table(ThreadStruct* ts, const sstring& tableName,
                                        const char* firstColumnName, const char* firstType,
                                        const char* secondColumnName, const char* secondType,
                                        bool optimizeForRandomAccess);
LocalFileTable* create_two_int_column_table(ThreadStruct* ts, const sstring& tableName,
                                            const char* firstColumnName, const char* secondColumnName,
                                            bool optimizeForRandomAccess);
