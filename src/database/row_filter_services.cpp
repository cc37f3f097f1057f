/*
 * Holds the report filter functions that the database calls, and hands them out only once
 * filterExpressionTree is set, which stands for all three.
 */
#include "database/row_filter_services.h"

#include "core/pending_services.h"

namespace {
RowFilterServices installedServicesRowFilterServices;
}  // namespace

void SetRowFilterServices(const RowFilterServices& services) { installedServicesRowFilterServices = services; }

const RowFilterServices& GetRowFilterServices(ThreadStruct* ts) {
  if (installedServicesRowFilterServices.filterExpressionTree == nullptr) RaiseServiceNotAvailable(ts, "the report filters");
  return installedServicesRowFilterServices;
}
