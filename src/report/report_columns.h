// The report side of item hierarchies (whether an item has subitems, the restriction of a
// query to leaf items) and the clauses that a report element's columns add to its query:
// which columns are filled through a drill-down rows table, which repeat a field, the
// column conditions of the WHERE text and the GROUP BY list.
//
// A header is a list of column nodes: `field_name` (the column's database field; may be
// empty), `database_field_name` (the field whose values fill it; empty for computed
// columns), `is_expression` (true for a computed column) and `subitems_level` (the
// drill-down depth; 1 when absent).
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class ReportQueryInfo;

// True when the item has direct subitems. False for a field without item numbers and for
// a text that is no item (which is looked up, never added).
bool item_has_subitems(Database* database, ThreadStruct* ts, int64_t databaseFieldNum, const char* itemText);
// Restricts the query to rows whose column (of the queried table, alias x) holds a leaf
// item of the field: a work table of the field's leaf items, left-joined, and a condition
// that the join found one.
void restrict_to_bottom_level_items(Database* database, ThreadStruct* ts, ReportQueryInfo* query,
                                    int64_t databaseFieldNum, const sstring& column);
// The request's breakdown item of a field (the volatile breakdown.<field>), or null
// when none is set.
ConfigNode* report_breakdown_item(ThreadStruct* ts, const char* fieldName);
// True when the column's rows come from a drill-down rows table rather than from the
// queried table's own column. A column of all leaf items (level -1) needs one on a
// hierarchical cross-reference table, and below a breakdown item on any table.
bool column_needs_rows_table(Database* database, ThreadStruct* ts, ReportQueryInfo* query, ConfigNode* column);
// True when two columns of the header have equal database_field_name texts (two empty
// ones included).
bool header_has_duplicate_fields(Database* database, ThreadStruct* ts, ConfigNode* header);
// The columns' conditions for the WHERE text, joined by " and " (empty when there are
// none); may add joins to the query.
sstring build_report_column_conditions(Database* database, ThreadStruct* ts, ConfigNode* header,
                                       ReportQueryInfo* query);
// The comma-separated GROUP BY list of the report table query (empty when nothing is
// grouped).
sstring build_report_group_by_list(Database* database, ThreadStruct* ts, ConfigNode* header, ReportQueryInfo* query);
