// Statistics filters compiled to SQL. A statistics filter is a Tarvic boolean
// expression over database fields (the request's or the command line's "filters", after
// page descriptors are expanded), parsed into a tree of ConfigNodes. The compiler turns
// the tree into a condition for the WHERE clause of a query on the main table or on a
// cross-reference table (alias x); what SQL cannot say directly on that table becomes a
// temporary table of matching item numbers, joined to x by a join text kept in the
// query's ReportQueryInfo together with the table, which the query drops at its end.
//
// Every text of the filter reaches SQL as an escaped literal or as a number that was
// read and written back; a filter that came with a web request compares fields only
// with constants, so request text never runs as code.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class ReportQueryInfo;

// The deepest nesting of and/or/not that the compiler and the tree predicates follow.
constexpr int kMaxStatisticsFilterDepth = 200;

// The filter tree of the current report request (owned by the caller): the volatile
// "filters" when it exists, else the command line's non-empty "filters", else "true";
// page descriptors expanded; "x = v" rewritten into "x within v".
ConfigNode* get_report_filter_tree(ThreadStruct* ts);
// The same tree without the rewrite of "x = v".
ConfigNode* get_filter_expression_tree(ThreadStruct* ts);
// Reads a filter text as the report queries read theirs (page descriptors expanded, a
// request's filter held to constants) and drops the tree: raises what a query given
// this filter would raise while reading it. A blank text is no filter.
void check_report_filter_text(ThreadStruct* ts, const sstring& text);

// The condition text of the tree for the query; adds join texts, extra conditions,
// temporary tables and field marks to query.
sstring compile_statistics_filter(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                                  ReportQueryInfo* query);
// The joins of the "x within (y matches z)" conditions that compile_statistics_filter
// made tables for.
void add_within_matches_joins(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                              ReportQueryInfo* query);
// A new "filtertmp_" table (its SQL name returned, registered with the query) holding
// the item numbers of the field's leaf items (or the field's values, for a field without
// item numbers) that the regular expression matches.
sstring create_regexp_filter_table(Database* database, ThreadStruct* ts, int64_t databaseFieldNum,
                                   const char* fieldName, const char* regularExpression, ReportQueryInfo* query);

// True when the tree holds only constants, "within" conditions and "and".
bool filter_is_within_only(ThreadStruct* ts, ConfigNode* filter);
// True when a condition of the tree is on the field.
bool filter_mentions_field(ThreadStruct* ts, ConfigNode* filter, int64_t databaseFieldNum);
// True when a field shown by a header column is mentioned by the tree (false without
// a header).
bool within_field_is_column(ThreadStruct* ts, ConfigNode* header, ConfigNode* filter);
// True when a condition of the tree touches the field or a field shown by the header.
bool filter_touches_columns(ThreadStruct* ts, ConfigNode* filter, ConfigNode* header, int64_t databaseFieldNum);
