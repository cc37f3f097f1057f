// Small helpers shared by the table classes (not an interface of the table engine).
#pragma once

#include <cstdint>
#include <functional>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The debug category ("Q") of the table engine's reads, writes, sorts, index builds and
// statements.
inline constexpr int kTableDebugCategory = 23;

// Raises a literal message that may carry names and values from outside (table and
// column names, header texts): they are escaped, so the message shows them as they are.
[[noreturn]] void RaiseTableMessage(ThreadStruct* ts, const sstring& text, const char* sourceFile,
                                    int64_t sourceLine);
#define RAISE_TABLE_MESSAGE(ts, text) RaiseTableMessage((ts), (text), __FILE__, __LINE__)

// Runs a clean-up step while an error is already on its way (or where a failure is
// only to be reported): a failure of the step is swallowed and leaves the thread's
// error message, traceback and place as they were. True when the step succeeded.
bool RunQuietly(ThreadStruct* ts, const std::function<void()>& step);

// The direct subnode of that exact name (no dotted paths, no loading of data folders);
// null when missing. Column and index names may hold dots and colons.
ConfigNode* FindTableNode(ThreadStruct* ts, ConfigNode* node, const char* name);
// The direct subnode of that name, created as an empty text node when missing.
ConfigNode* EnsureTableNode(ThreadStruct* ts, ConfigNode* node, const char* name);
// Sets a typed value subnode; an existing subnode whose value already equals it is left
// alone (so re-reading and re-writing a file changes nothing). True when it changed.
bool SetTableIntNode(ThreadStruct* ts, ConfigNode* node, const char* name, int64_t value);
bool SetTableUInt64Node(ThreadStruct* ts, ConfigNode* node, const char* name, uint64_t value);
bool SetTableBoolNode(ThreadStruct* ts, ConfigNode* node, const char* name, bool value);
bool SetTableTextNode(ThreadStruct* ts, ConfigNode* node, const char* name, const char* value);

// The main table's name as the profile's SQL back end knows it: the thread's main table
// name between the profile's database.options.server.sql_table_name_prefix and
// sql_table_name_suffix.
sstring MainTableSQLName(ThreadStruct* ts);

// An integer switch under the volatile node; fallback when it is missing.
int64_t VolatileIntegerSwitch(ThreadStruct* ts, const char* name, int64_t fallback);
