// The report tables a run makes for its templates (query_db_for_report names them): each
// lives in the profile database's table folder, which every run on the profile shares, so
// none may outlive the run that made it. The templates drop each table once they have
// read it; what an error left behind goes when the run ends. A run that dies leaves its
// tables to the database clean-up, which reads the process id in their names.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Notes a report table of the current profile's database that this process makes.
void NoteReportWorkTable(ThreadStruct* ts, const sstring& tableName);

// Drops every noted table that is still there, and forgets them; quiet about tables
// that cannot be removed.
void DropReportWorkTables(ThreadStruct* ts);
