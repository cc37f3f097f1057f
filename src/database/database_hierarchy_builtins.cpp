// The built-ins that read a database field's item tree: the whole tree copied into a
// node, whether one item has subitems, and the calendar of the days under the date/time
// field's tree. Each brings the field's hierarchy tables up to date first, as every
// reader of the tree does.
#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_builtins.h"
#include "database/database_field_info.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// The node named by a result parameter: a text is a dotted path from the root (created
// when missing), any other value the node it holds.
ConfigNode* ResultParameter(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  if (value->nodeType == CONFIG_NODE_STRING)
    return ts->gs->root->GetSubnode(ts, value->GetStringValue(ts), false, true, true);
  return value->GetNodeValue(ts);
}

int64_t DatabaseFieldNumber(ThreadStruct* ts, const std::string& name) {
  int64_t field = get_database_field_num(ts, name.c_str());
  if (field < 0) {
    SetErrorParameter(ts, 1, EscapeForMessage(sstring(name.c_str())));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_NAME");
  }
  return field;
}

ConfigNode* builtin_get_db_field_hierarchy(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  open_database(ts, true);
  std::string fieldName = TextParameter(ts, node, 1);
  ConfigNode* result = ResultParameter(ts, node, 2);
  DatabaseFieldNumber(ts, fieldName);
  Database* database = get_database(ts);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  database->GetFieldHierarchy(ts, fieldName.c_str(), result);
  // The next database built-in opens the database anew.
  delete ts->gs->theDatabase;
  ts->gs->theDatabase = nullptr;
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_db_item_has_subitems(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  open_database(ts, true);
  std::string fieldName = TextParameter(ts, node, 1);
  std::string item = TextParameter(ts, node, 2);
  if (item.find('%') != std::string::npos) {
    url_decode_in_place(item.data());
    item.resize(strlen(item.c_str()));
  }
  int64_t field = DatabaseFieldNumber(ts, fieldName);
  Database* database = get_database(ts);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  database->UpdateHierarchyTables(ts, field, false);
  int64_t itemNum = database->GetNumFromItem(ts, field, item.c_str());
  return new_bool_value_node(ts, itemNum > 0 && database->HasSubitems(ts, field, itemNum));
}

// query_db_calendar(result): the days that hold data, as year.month.day nodes under the
// result node (a text names it from the root; its value is set to the empty text first).
ConfigNode* builtin_query_db_calendar(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  open_database(ts, true);
  Database* database = get_database(ts);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  ConfigNode* result;
  {
    NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
    if (value->nodeType == CONFIG_NODE_STRING) {
      std::string path = value->GetStringValue(ts);
      config_set_string(ts, ts->gs->root, path.c_str(), "");
      result = ts->gs->root->GetSubnode(ts, path.c_str(), false, true, true);
    } else {
      result = value->GetNodeValue(ts);
    }
  }
  database->generate_calendar_table(ts, result);
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterDatabaseHierarchyBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_get_db_field_hierarchy] = builtin_get_db_field_hierarchy;
  slots[kTarvic_db_item_has_subitems] = builtin_db_item_has_subitems;
  slots[kTarvic_query_db_calendar] = builtin_query_db_calendar;
}
