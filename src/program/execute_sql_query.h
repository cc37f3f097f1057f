// The action execute_sql_query (esq): one SQL statement (command_line.sql_query, -sq)
// run against the database of the profile (-p), its result printed on standard output:
// the column names joined by ", ", then one line per row, the values joined by ", "
// (integer NULL and SQL NULL as "NULL"). A statement without a result set prints
// nothing. With volatile.metaprofile the statement goes to the system's own SSQL
// engine instead. A split-query part (a subprocess) writes "DONE" to the IPC file
// volatile.subquery_done_filename when it has finished.
#pragma once

#include <ostream>

#include "core/sstring.h"

class ThreadStruct;

void execute_sql_query(ThreadStruct* ts);

// The statement through the SSQL engine over the current profile's local tables, written
// to out as the action writes it: a header line with the result columns, then the rows,
// the cells separated by "," (a set cell as its items in braces).
void RunSSQLStatement(ThreadStruct* ts, const sstring& text, std::ostream& out);
