// Which table a report query reads: the main table, with one row per accepted log entry,
// or the table of one cross-reference group, which holds the same data already summed
// over a subset of the fields. A query that needs only fields of one group is answered
// from that group's table; among several such groups the one with the fewest fields
// wins.
#pragma once

#include <cstdint>

class ThreadStruct;
class ConfigNode;
class Database;
class ReportQueryInfo;

// The number of the group whose table the query reads, or -1 for the main table. header:
// the report element's columns (null for the overview computation, which votes on every
// aggregated field); filterTree: the statistics filter (null for none).
int64_t choose_xref_group(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filterTree,
                          ReportQueryInfo* query);
// True when the filter can only be answered from the main table: a removal of rows, or a
// numerical comparison other than one on a whole day (">=" a time of 00:00:00, "<=" one
// of 23:59:59).
bool filter_needs_main_table(ThreadStruct* ts, ConfigNode* filterTree, ReportQueryInfo* query);
// Sets marks[f] to 1 for every database field f that a condition of the tree tests.
// marks has count bytes; a name that is no database field marks nothing.
void mark_filter_fields(ThreadStruct* ts, ConfigNode* filterTree, uint8_t* marks, int64_t count);
