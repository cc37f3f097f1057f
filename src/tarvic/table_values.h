// Tables handed to Tarvic code as table values. A table value (a node of type table)
// holds only the table's address, which is good while the table lives; unload_table
// destroys the table whatever other nodes still refer to it. So every table that the
// built-ins hand out is recorded here with the thread that owns it, and every built-in
// that takes a table value looks it up first: a released table, or one that another
// thread owns or that was never handed out, gives a clear error instead of a read
// through a dangling pointer.
#pragma once

class ThreadStruct;
class ConfigNode;
class Table;

// Records the table as owned by ts and returns a new table value for it.
ConfigNode* NewTarvicTableValue(ThreadStruct* ts, Table* table);
// The open table of a table value, or ERROR_TABLE_VALUE_NOT_OPEN naming the built-in.
Table* TarvicTableOfValue(ThreadStruct* ts, ConfigNode* value, const char* builtinName);
// Forgets the table and releases it (writing what is pending; a temporary table's files
// go). The report-generation table of the thread is cleared when it is this one.
void ReleaseTarvicTable(ThreadStruct* ts, Table* table);
// True when the table is recorded as owned by ts.
bool IsOpenTarvicTable(ThreadStruct* ts, Table* table);
// Releases every table ts still owns, as a context that ends does: what they hold is
// written, their files are closed. A table that fails to write is let go all the same.
void ReleaseTarvicTablesOf(ThreadStruct* ts);

// How a table is let go (writing what is pending; a temporary table's files go): the
// table engine installs it at start-up, before any built-in hands out a table.
using TarvicTableRelease = void (*)(ThreadStruct* ts, Table* table);
void SetTarvicTableRelease(TarvicTableRelease release);
