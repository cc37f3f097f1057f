// The report tables a run makes for its templates (query_db_for_report names them): each
// lives in the profile database's table folder, which every run on the profile shares, so
// none may outlive the run that made it. The templates drop each table once they have
// read it; what an error left behind goes when the run ends. A run that dies leaves its
// tables to the database clean-up, which reads the process id in their names.
//
// A small report table is kept in memory instead (no folder or files): it is held here
// under its name until load_table takes it, or until the run ends.
//
// A run is the context (ThreadStruct) its templates go through: two runs on threads of
// one process each keep, take and drop only their own tables, even of the same names.
#pragma once

#include "core/sstring.h"

class LocalFileTable;
class ThreadStruct;

// Holds a report table made in memory for the template that loads it by name (a table
// already held under the name is released).
void KeepReportWorkTable(ThreadStruct* ts, LocalFileTable* table);

// The held report table of the current profile's database of that name, now the
// caller's; null when none is held.
LocalFileTable* TakeReportWorkTable(ThreadStruct* ts, const sstring& tableName);

// Notes a report table of the current profile's database that this process makes.
void NoteReportWorkTable(ThreadStruct* ts, const sstring& tableName);

// Whether this run noted the report table of that name (query_db_for_report names the
// table its template then loads by that name).
bool IsNotedReportWorkTable(ThreadStruct* ts, const sstring& tableName);

// Drops every noted table that is still there and releases every held one (the named
// work tables its statements hold in memory too), and forgets them; quiet about tables
// that cannot be removed.
void DropReportWorkTables(ThreadStruct* ts);
