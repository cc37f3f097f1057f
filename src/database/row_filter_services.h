// The report generator's filter language as the database uses it to select rows of the
// main table (remove_database_data removes the rows a filter selects). The report
// generator sits above the database and installs the functions once at start-up
// (SetRowFilterServices); until then GetRowFilterServices raises "Internal: the report
// filters are not available yet".
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class ReportQueryInfo;

struct RowFilterServices {
  // The filter tree of the run (owned by the caller), as get_filter_expression_tree.
  ConfigNode* (*filterExpressionTree)(ThreadStruct* ts) = nullptr;
  // The condition text of the tree, and the joins it needs, as a report query compiles
  // them (compile_statistics_filter, add_within_matches_joins).
  sstring (*compileFilter)(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                           ReportQueryInfo* query) = nullptr;
  void (*addWithinMatchesJoins)(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                                ReportQueryInfo* query) = nullptr;
};

void SetRowFilterServices(const RowFilterServices& services);
// The installed services; raises when the report generator has not installed them.
const RowFilterServices& GetRowFilterServices(ThreadStruct* ts);
