// Operations of the SQL database whose work belongs to the database build (the main
// table, item-number and hierarchy tables, column indexes, pausing a load) and to report
// generation. Until each is built it raises "Internal:
// <operation> is not available yet"; its owner replaces the body here by the real one.
#include "core/pending_services.h"
#include "database/database.h"

void SQLDatabase::ComputeOverview(ThreadStruct* ts, ConfigNode* result, bool flag) {
  RaiseServiceNotAvailable(ts, "SQLDatabase::ComputeOverview()");
}

void SQLDatabase::QueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  RaiseServiceNotAvailable(ts, "SQLDatabase::QueryOverviewElement()");
}

void SQLDatabase::QueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  RaiseServiceNotAvailable(ts, "SQLDatabase::QueryLogDetail()");
}

void SQLDatabase::QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result) {
  RaiseServiceNotAvailable(ts, "SQLDatabase::QueryReportTable()");
}

void SQLDatabase::QueryDetailRows(ThreadStruct* ts) { RaiseServiceNotAvailable(ts, "SQLDatabase::QueryDetailRows()"); }

