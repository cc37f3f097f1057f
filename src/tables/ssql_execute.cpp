// SSQLQuery::Execute: the one entry point that runs a parsed statement.
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_stand_ins.h"

namespace {

// The thread's part of a split query (internal.subprocess): 0 outside one.
int64_t ConfiguredSubprocessNumber(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->root == nullptr) return 0;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, "internal.subprocess", false, false, false, true);
  return node == nullptr ? 0 : node->GetInt64Value(ts);
}

}  // namespace

Table* SSQLQuery::Execute(ThreadStruct* ts, bool allowSplit) {
  open_database(ts, true);
  ts->subprocessNumber = ConfiguredSubprocessNumber(ts);
  // Splitting a SELECT over subprocesses is not available yet: every statement runs
  // here, in one process.
  if (queryType > SSQL_ALTER_TABLE_DROP_COLUMN || queryType < 0)
    RaiseMessage(ts, ("Internal: Unknown SSQL query type: " + DecimalText(queryType) + " in SSQLQuery::Execute()").text,
                 __FILE__, __LINE__);
  switch (queryType) {
    case SSQL_CREATE_TABLE:
    case SSQL_CREATE_TABLE_SELECT:
    case SSQL_INSERT_SELECT:
    case SSQL_SELECT: {
      PrepareSelect(ts);
      ExecuteSelect(ts);
      if (queryType == SSQL_SELECT) {
        Table* result = resultTable;
        resultTable = nullptr;
        return result;
      }
      if (resultTable != nullptr) {
        // The INSERT target, appended to directly.
        resultTable->Verify(ts);
        Table* target = resultTable;
        resultTable = nullptr;
        release_table(ts, target);
      }
      return nullptr;
    }
    default:
      RaiseServiceNotAvailable(ts, "SSQL statements other than SELECT, CREATE TABLE and INSERT INTO");
  }
}
