#include "report/report_services_install.h"

#include "database/row_filter_services.h"
#include "report/sql_database_report_filter.h"

void InstallReportServices() {
  RowFilterServices filters;
  filters.filterExpressionTree = get_filter_expression_tree;
  filters.compileFilter = compile_statistics_filter;
  filters.addWithinMatchesJoins = add_within_matches_joins;
  SetRowFilterServices(filters);
}
