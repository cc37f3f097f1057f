/*
 * Keeps one process-wide table of function pointers and forwards the report operations of
 * SQLDatabase to it, adding the database object as the first argument. Each forwarding method
 * fetches the table through GetReportQueryServices, so the check that it is installed runs on each
 * call.
 */
#include "database/report_query_services.h"

#include "core/pending_services.h"
#include "database/database.h"

namespace {
ReportQueryServices installedServices;
}  // namespace

// Copies the whole struct, so the caller's own may go away afterwards; a second call replaces
// every entry.
void SetReportQueryServices(const ReportQueryServices& services) { installedServices = services; }

const ReportQueryServices& GetReportQueryServices(ThreadStruct* ts) {
  // Only computeOverview is tested and it stands for the whole table, so the installer must fill
  // in all eight functions together.
  if (installedServices.computeOverview == nullptr) RaiseServiceNotAvailable(ts, "the report queries");
  return installedServices;
}

// The database's report operations call through what the report generator installed.
void SQLDatabase::ComputeOverview(ThreadStruct* ts, ConfigNode* result, bool flag) {
  GetReportQueryServices(ts).computeOverview(this, ts, result, flag);
}
void SQLDatabase::QueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  GetReportQueryServices(ts).queryOverviewElement(this, ts, result, queryInfo);
}
void SQLDatabase::QueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  GetReportQueryServices(ts).queryLogDetail(this, ts, result, queryInfo);
}
void SQLDatabase::QuerySessionsOverview(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  GetReportQueryServices(ts).querySessionsOverview(this, ts, result, queryInfo);
}
// From here queryInfo comes before result, the reverse of the operations above; both are
// ConfigNode pointers, so the compiler does not notice a swap.
void SQLDatabase::QuerySessionPaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) {
  GetReportQueryServices(ts).querySessionPaths(this, ts, queryInfo, result);
}
void SQLDatabase::QuerySessionPagePaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) {
  GetReportQueryServices(ts).querySessionPagePaths(this, ts, queryInfo, result);
}
void SQLDatabase::QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                                   const ReportTableTop& top) {
  GetReportQueryServices(ts).queryReportTable(this, ts, reportHeader, result, top);
}
void SQLDatabase::QueryDetailRows(ThreadStruct* ts) { GetReportQueryServices(ts).queryDetailRows(this, ts); }
