// Work tables that one run's statements make by name and then read by name, kept in
// memory: a report's drill-down tables, each made by a CREATE TABLE ... SELECT, read by
// the next statements and dropped before the element ends. On disk each would cost a
// folder, a header, a data file, a lock file and a background deletion, for a few
// hundred rows.
//
// A name is held only once its maker asks for it (HoldNamedWorkTablesInMemory), and only
// by the internal back end's statements: a CREATE TABLE ... SELECT of a marked name makes
// the table in memory when its rows are sure to fit (at most kNamedWorkTableRows, within
// the work-table bound), else on disk as ever. A held table is read by its name as a
// copy in memory (every statement owns the tables it opens), dropped by its name, and
// released when the run ends.
//
// The tables are the run's own: they are kept per context (ThreadStruct), so two runs on
// threads of one process never see each other's, even of the same names, and no other
// process ever sees them (a statement that reads one is never split over subprocesses).
#pragma once

#include <cstdint>

#include "core/sstring.h"

class LocalFileTable;
class ThreadStruct;

// The most rows a held table may have: a right table of a join up to this size is joined
// through its values read into memory, which an in-memory table needs (it has no folder
// to hold an index).
constexpr int64_t kNamedWorkTableRows = int64_t(1) << 20;

// Marks the name for the rest of the run: a CREATE TABLE ... SELECT of it by this run's
// statements may make it in memory.
void HoldNamedWorkTableInMemory(ThreadStruct* ts, const sstring& tableName);

// Whether the name is marked for this run.
bool IsNamedWorkTableMarked(ThreadStruct* ts, const sstring& tableName);

// Stores the table (in memory, made for a marked name) under its name for this run, which
// owns it from now on (also when this raises); one held under the name before is
// released.
void KeepNamedWorkTable(ThreadStruct* ts, LocalFileTable* table);

// Whether this run holds a table of that name.
bool IsNamedWorkTableHeld(ThreadStruct* ts, const sstring& tableName);

// A new in-memory copy of the held table of that name, owned by the caller (its rows,
// its header and its column types); null when none is held.
LocalFileTable* OpenNamedWorkTableCopy(ThreadStruct* ts, const sstring& tableName, bool optimizeForRandomAccess);

// Releases the held table of that name (the mark stays for the run); false when none
// was held.
bool DropNamedWorkTable(ThreadStruct* ts, const sstring& tableName);

// Releases every table this run holds and forgets every mark (quiet about failures).
void DropNamedWorkTables(ThreadStruct* ts);
