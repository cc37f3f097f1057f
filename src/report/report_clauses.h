// The clauses of a report element's SELECT statement: the select list, the FROM clause
// with its joins and the WHERE condition. Each builder makes the same table choice
// (choose_xref_group), so the clauses of one statement address the same table, always
// under the alias x, and records that choice in the query. Each returns its clause
// without the keyword.
//
// Building the WHERE condition records joins in the query that the FROM clause emits, so
// a statement builds its select list, then its WHERE condition, then its FROM clause.
//
// The kind of select list comes from the query's flags: allFieldsQuery (no header: every
// aggregated field, for the overview), rawRowsQuery (the main table's plain values of the
// header's columns) or neither (the header's columns aggregated per group).
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class ReportQueryInfo;

sstring build_report_select_list(Database* database, ThreadStruct* ts, ConfigNode* filterTree, ConfigNode* header,
                                 ReportQueryInfo* query);
// The table (alias x) and every join recorded in the query, in order.
sstring build_report_from_clause(Database* database, ThreadStruct* ts, ConfigNode* filterTree, ConfigNode* header,
                                 ReportQueryInfo* query);
// "1=1" without a filter tree; else the compiled filter, with every non-aggregating field
// of a hierarchical cross-reference group that the report neither shows nor filters on
// pinned to item 1 (the root of its hierarchy, so that each row is counted once), and
// the query's extra conditions.
sstring build_report_where_clause(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filterTree,
                                  ReportQueryInfo* query);
// The WHERE condition and, with a header, the conditions of its columns (whose drill-down
// joins are recorded in the query).
sstring build_full_report_where_clause(Database* database, ThreadStruct* ts, ConfigNode* filterTree,
                                       ConfigNode* header, ReportQueryInfo* query);
