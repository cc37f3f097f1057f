// The one-row totals of a profile database (the overview, and the overview report
// element), the raw rows of the log-detail element a page at a time, and the dump of
// every main-table row that passes the statistics filter. The queries themselves are
// operations of SQLDatabase (ComputeOverview, QueryOverviewElement, QueryLogDetail,
// QueryDetailRows); this header holds the checks and texts they share, which the tests
// also reach.
#pragma once

#include <cstdint>

#include "core/sstring.h"
#include "database/sql_connection.h"

class ThreadStruct;
class ConfigNode;

// The column a log detail is sorted by, as an identifier of the back end: sortBy must
// be the field_name of one of the header's database-field columns, or
// "date_time_timestamp" (the row's own time). Any other text raises
// ERROR_LOG_DETAIL_SORT_COLUMN; nothing of the request reaches the statement unchecked.
sstring log_detail_sort_column(ThreadStruct* ts, ConfigNode* header, const char* sortBy, SQLServerType type);

// Checks the columns of a report element's header before any statement is built: a
// column with a database_field_name must name a database field in field_name, and a
// subitems_level below -2 (no drill-down depth means anything there) is refused.
void check_report_element_columns(ThreadStruct* ts, ConfigNode* header);

// The page of a log detail as the back end pages it: select list, FROM text (" from
// ..."), WHERE text (" where ..." or empty) and sort text (" ORDER BY ..." or empty) as
// built; first and last are the 0-based first and last rows, inclusive; paged false
// gives every row. The statement reads at most last + 1 rows on every back end.
sstring log_detail_statement(SQLServerType type, const sstring& selectList, const sstring& fromText,
                             const sstring& whereText, const sstring& sortText, bool paged, int64_t first,
                             int64_t last);
