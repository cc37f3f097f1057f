// query_db_for_report: runs one report element of a report template over the current
// profile's database into a result node (and, for tables, into the report table that
// the template names).

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_info.h"
#include "report/report_builtins.h"
#include "report/report_work_tables.h"
#include "report/sql_database_report_filter.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// "Evaluation error: " + key + " (at <file>:<line>)" raised for the call node.
[[noreturn]] void RaiseEvaluationError(ThreadStruct* ts, ConfigNode* call, const char* key) {
  std::string message = std::string("Evaluation error: ") + key;
  if (call->sourceNode != nullptr) {
    message += std::string(" (at ") + EscapeForMessage(call->sourceNode->GetFilePathname(ts)).text + ":" +
               std::to_string(call->sourceLine) + ")";
  }
  RAISE_MESSAGE(ts, message.c_str());
}

// The element's header for the length of the element: the header lives in the caller's
// query_info node, which the template may delete afterwards.
struct CurrentTableHeader {
  ThreadStruct* ts;
  ConfigNode* previous;
  CurrentTableHeader(ThreadStruct* context, ConfigNode* header) : ts(context), previous(context->currentTableHeader) {
    ts->currentTableHeader = header;
  }
  ~CurrentTableHeader() { ts->currentTableHeader = previous; }
};

// query_db_for_report(query_info, result, table_name): the report element that
// query_info.report_element_type names, into the node at the result path; a table
// element also leaves its rows in the report table table_name: all of them, or, with
// query_info.top_rows = N and top_column = C (top_ascending: smallest first), at least
// the first N of a stable sort by column C as an integer, in that order.
ConfigNode* QueryDbForReport(ThreadStruct* ts, ConfigNode* node) {
  open_database(ts, true);
  Database* database = get_database(ts);
  AcquireDatabaseReadLock(ts, database);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);

  NodeGuard infoValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* queryInfo = infoValue->GetNodeValue(ts);
  if (queryInfo == nullptr) RAISE_MESSAGE(ts, "query_db_for_report() called without a query_info node");
  GlobalsStruct* gs = ts->gs;
  if (ConfigNode* days = queryInfo->GetSubnode(ts, "number_of_days", false, false, false, false))
    config_set_integer(ts, gs->volatileRoot, "number_of_days", days->GetInt64Value(ts));

  // The result lands in an emptied node: a second element run into the same path must
  // not leave the first one's header in front of its own.
  std::string resultPath = TextParameter(ts, node, 2);
  config_set_string(ts, gs->root, resultPath.c_str(), "");
  ConfigNode* result = gs->root->GetSubnode(ts, resultPath.c_str(), false, true, false, true);
  result->DeleteAllSubnodes(ts);

  std::string tableName = TextParameter(ts, node, 3);
  config_set_string(ts, gs->volatileRoot, "report_table_name", tableName.c_str());
  NoteReportWorkTable(ts, sstring(tableName.c_str()));

  std::string type = queryInfo->GetSubnode(ts, "report_element_type", false, true, false, false)->GetStringValue(ts);
  if (type == "table") {
    ConfigNode* header = queryInfo->GetSubnode(ts, "header", false, true, false, false);
    CurrentTableHeader current(ts, header);
    ReportTableTop top;
    if (ConfigNode* rows = queryInfo->GetSubnode(ts, "top_rows", false, false, false, false)) {
      top.rows = rows->GetInt64Value(ts);
      top.column = queryInfo->GetSubnode(ts, "top_column", false, true, false, false)->GetInt64Value(ts);
      if (ConfigNode* ascending = queryInfo->GetSubnode(ts, "top_ascending", false, false, false, false))
        top.ascending = ascending->GetBoolValue(ts);
    }
    database->QueryReportTable(ts, header, result, top);
  } else if (type == "log_detail") {
    CurrentTableHeader current(ts, queryInfo->GetSubnode(ts, "header", false, true, false, false));
    database->QueryLogDetail(ts, result, queryInfo);
  } else if (type == "overview") {
    database->QueryOverviewElement(ts, result, queryInfo);
  } else if (type == "sessions_overview") {
    database->QuerySessionsOverview(ts, result, queryInfo);
  } else if (type == "session_paths") {
    database->QuerySessionPaths(ts, queryInfo, result);
  } else if (type == "session_page_paths") {
    database->QuerySessionPagePaths(ts, queryInfo, result);
  } else if (type == "calendar") {
    database->generate_calendar_table(ts, result);
  } else {
    config_set_string(ts, gs->volatileRoot, "type", EscapeForMessage(sstring(type.c_str())).text);
    RaiseEvaluationError(ts, node, "$lang_messages.ERROR_UNKNOWN_REPORT_TYPE");
  }
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_query_db_for_report(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return ReadProfileDatabase(ts, [&] { return QueryDbForReport(ts, node); });
}

// report_filter_error(filters): the message (as plain text) that a report query given
// this statistics filter would stop with while reading it, '' when the filter reads well
// (or is blank).
// A page can then say what is wrong with a typed filter beside its field instead of
// failing whole.
ConfigNode* builtin_report_filter_error(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string problem;
  TarvicStateGuard state(ts);
  try {
    check_report_filter_text(ts, sstring(text.c_str()));
  } catch (const sstring& message) {
    problem = message.text;
    state.Restore();
    ts->ClearError();
    // The refusal is this call's answer, not a failure of the task the thread runs.
    if (ts->progressMeter != nullptr) GetRuntimeServices().ClearProgressError(ts->progressMeter);
    // The parser follows its finding with a marked-up excerpt of the text, made for the
    // error page: a page that shows the finding as text beside the field keeps it alone.
    size_t excerpt = problem.find("<br />");
    if (excerpt != std::string::npos) problem.erase(excerpt);
    // A message without text still means the filter failed.
    if (problem.empty()) problem = "The filter cannot be read";
  }
  return new_string_value_node(ts, problem.c_str());
}

}  // namespace

void RegisterReportQueryBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_query_db_for_report] = builtin_query_db_for_report;
  slots[kTarvic_report_filter_error] = builtin_report_filter_error;
}
