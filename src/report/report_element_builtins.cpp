// The report elements that templates reach without a table query of their own: the
// overview of one item (query_one_db_item), the one-row totals of the columns of a
// header.
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_info.h"
#include "report/report_builtins.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// query_one_db_item(result [, query_info]): the overview element into the result node
// (a dotted path from the root, emptied first, or a node). The element takes its columns
// from query_info.header; without a query_info it stops with its missing-header error.
ConfigNode* builtin_query_one_db_item(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  open_database(ts, true);
  ConfigNode* result;
  {
    NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
    if (value->nodeType == CONFIG_NODE_STRING) {
      result = ts->gs->root->GetSubnode(ts, value->GetStringValue(ts), false, true, true);
    } else {
      result = value->GetNodeValue(ts);
    }
  }
  result->DeleteAllSubnodes(ts);
  result->SetStringValue(ts, "");
  ConfigNode* queryInfo = nullptr;
  NodeGuard queryInfoValue(ts, nullptr);
  if (node->SubnodeCount() > 2) {
    queryInfoValue.reset(EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    queryInfo = queryInfoValue->GetNodeValue(ts);
  }
  ReadProfileDatabase(ts, [&] { get_database(ts)->QueryOverviewElement(ts, result, queryInfo); });
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterReportElementBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_query_one_db_item] = builtin_query_one_db_item;
}
