#include "program/builtin_handlers_install.h"

#include "control/progress_meter.h"
#include "core/thread_struct.h"
#include "database/database_builtins.h"
#include "log/log_builtins.h"
#include "log_processing/log_processing_builtins.h"
#include "net/net_builtins.h"
#include "report/report_builtins.h"
#include "tables/table_factory.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/table_values.h"
#include "tarvic/tarvic_function_map.h"
#include "web/web_builtins.h"

void InstallTarvicBuiltinHandlers() {
  // Where two families fill the same slot the later one's handler stands: the collected
  // entries' get/set_collected_field over the log fields', the tasks' sleep_milliseconds
  // over the interpreter's own.
  for (TarvicBuiltinRegistration family :
       {RegisterNetworkBuiltins, RegisterLdapBuiltins, RegisterDirectoryListingBuiltins, RegisterSocketBuiltins,
        RegisterProgressBuiltins, RegisterLogFieldBuiltins, RegisterTableBuiltins, RegisterCollectedEntryBuiltins,
        RegisterDatabaseBuiltins, RegisterProfileCreationBuiltins, RegisterSessionBuiltins,
        RegisterDatabaseHierarchyBuiltins, RegisterDistributedParsingBuiltins, RegisterDatabaseFilterBuiltins,
        RegisterDatabaseUpkeepBuiltins, RegisterImageBuiltins, RegisterReportQueryBuiltins,
        RegisterReportElementBuiltins, RegisterLogDateBuiltins})
    RegisterTarvicBuiltinHandlers(family);
  SetLoopCancelCheck([](ThreadStruct* ts) { ProgressMeter::StopIfCancelled(ts); });
  SetTarvicTableRelease(release_table);
}
