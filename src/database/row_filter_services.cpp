#include "database/row_filter_services.h"

#include "core/pending_services.h"

namespace {
RowFilterServices installedServices;
}  // namespace

void SetRowFilterServices(const RowFilterServices& services) { installedServices = services; }

const RowFilterServices& GetRowFilterServices(ThreadStruct* ts) {
  if (installedServices.filterExpressionTree == nullptr) RaiseServiceNotAvailable(ts, "the report filters");
  return installedServices;
}
