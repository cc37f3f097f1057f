// Shared pieces of the SQL report queries: the names of their temporary tables, the
// escaping of text for SQL string literals on the profile database's back end, and the
// trimming of a WHERE clause that says nothing. The query state itself is
// ReportQueryInfo (database/page_descriptor.h).
//
// Temporary tables carry the process id right after their prefix, so that the database
// upkeep can drop the tables of processes that no longer run, and a number from one
// counter of the process, so that two queries alive at once never share a table.
#pragma once

#include <cstdint>

#include "core/sstring.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"

class ThreadStruct;

// The next number of the process's temporary-table counter.
int64_t NextReportTemporaryTableNumber();

// "<prefix><pid>_<n>" with n taken through the query ("filtertmp_", "dategetmp_",
// "blitmp_", "wmtmp"), without the configured table-name prefix and suffix.
sstring report_temporary_table_base_name(ReportQueryInfo* query, const char* prefix);

// "rows_<column>_<pid>"; callers add a suffix and the configured prefix and suffix.
sstring report_rows_table_name(ThreadStruct* ts, int64_t columnPosition);

// The text made safe for the inside of an SQL string literal on the back end of the
// current profile database: on mysql and odbc_mysql each backslash is doubled, then a
// backslash goes before each double quote, apostrophe and dollar sign; on the other
// back ends each apostrophe is doubled and nothing else changes.
sstring sql_escape_string(ThreadStruct* ts, const char* text);
sstring sql_escape_string(ThreadStruct* ts, const sstring& text);
// The same for a given back end.
sstring sql_escape_string_for(SQLServerType type, const char* text);

// Empty for " where 1=1" in any letter case, else the text unchanged.
sstring trim_trivial_where_clause(const sstring& text);
