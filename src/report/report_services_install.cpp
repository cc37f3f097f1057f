/*
 * Connects the database layer to the report code at run time, by filling one struct of filter
 * functions and one of report queries and handing each to its setter.
 */
#include "report/report_services_install.h"

#include "database/database.h"
#include "database/report_query_services.h"
#include "database/row_filter_services.h"
#include "report/sql_database_report_filter.h"

void InstallReportServices() {
  RowFilterServices filters;
  filters.filterExpressionTree = get_filter_expression_tree;
  filters.compileFilter = compile_statistics_filter;
  filters.addWithinMatchesJoins = add_within_matches_joins;
  SetRowFilterServices(filters);

  ReportQueryServices queries;
  // The lambdas capture nothing: the database to query arrives as the first argument.
  // ReportComputeOverview ignores the flag passed on here.
  queries.computeOverview = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* result, bool flag) {
    d->ReportComputeOverview(ts, result, flag);
  };
  queries.queryOverviewElement = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* result, ConfigNode* info) {
    d->ReportQueryOverviewElement(ts, result, info);
  };
  queries.queryLogDetail = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* result, ConfigNode* info) {
    d->ReportQueryLogDetail(ts, result, info);
  };
  queries.querySessionsOverview = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* result, ConfigNode* info) {
    d->ReportQuerySessionsOverview(ts, result, info);
  };
  // The two path queries take info before result, the reverse of the three slots above; both are
  // ConfigNode pointers, so a swap would still compile.
  queries.querySessionPaths = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* info, ConfigNode* result) {
    d->ReportQuerySessionPaths(ts, info, result);
  };
  queries.querySessionPagePaths = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* info, ConfigNode* result) {
    d->ReportQuerySessionPagePaths(ts, info, result);
  };
  // Here the header comes before the result, and top carries the row limit and sort column.
  queries.queryReportTable = [](SQLDatabase* d, ThreadStruct* ts, ConfigNode* header, ConfigNode* result,
                                const ReportTableTop& top) { d->ReportQueryReportTable(ts, header, result, top); };
  queries.queryDetailRows = [](SQLDatabase* d, ThreadStruct* ts) { d->ReportQueryDetailRows(ts); };
  SetReportQueryServices(queries);
}
