#include "program/listing_actions.h"

#include <iostream>
#include <sstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "program/run.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_info.h"
#include "database/sql_connection.h"
#include "tables/integer_lists.h"

namespace {

void ListProfileNode(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  ConfigNode* node = profile->GetSubnode(ts, path);
  std::string text;
  for (int64_t i = 0; i < node->NumNodes(ts); i++) text += std::string(node->GetSubnodeByNumber(ts, i)->GetName()) + "\n";
  WriteActionOutput(ts, text.c_str());
}

sstring FieldNameOption(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, "field_name", false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// Opens the database read-only and finds the field; an unknown one raises key.
int64_t OpenDatabaseField(ThreadStruct* ts, const char* key) {
  open_database(ts, true);
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  sstring name = FieldNameOption(ts);
  int64_t field = get_database_field_num(ts, name.text);
  if (field < 0) {
    SetErrorParameter(ts, 1, EscapeForMessage(name));
    RAISE_MESSAGE(ts, key);
  }
  return field;
}

}  // namespace

sstring GetReportNameOption(ThreadStruct* ts) {
  sstring name(config_get_string(ts, ts->gs->commandLine, "report_name"));
  if (name.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_REPORT_NAME");
  return name;
}

sstring GetOutputDirectoryOption(ThreadStruct* ts) {
  sstring folder(config_get_string(ts, ts->gs->commandLine, "generate_html_to_directory"));
  if (folder.IsEmpty()) folder = config_get_string(ts, ts->gs->commandLine, "output_directory");
  if (folder.IsEmpty()) RAISE_MESSAGE(ts, "No output directory specified (use -od)");
  return folder;
}

void ListReports(ThreadStruct* ts) { ListProfileNode(ts, "statistics.reports"); }
void ListLogFields(ThreadStruct* ts) { ListProfileNode(ts, "log.fields"); }
void ListDatabaseFields(ThreadStruct* ts) { ListProfileNode(ts, "database.fields"); }

void PrintItems(ThreadStruct* ts) {
  int64_t field = OpenDatabaseField(ts, "$lang_messages.ERROR_UNKNOWN_PRINT_ITEMS_FIELD");
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  if (ts->useSQLDatabase != 0) database->DownloadItemnumTable(ts, field);
  std::ostringstream out;
  database->DumpItemnums(ts, field, &out);
  WriteActionOutput(ts, out.str().c_str());
}

void PrintSubitems(ThreadStruct* ts) {
  if (ts->gs->currentProfile != nullptr) localize_field_labels_if_profile(ts);
  int64_t field = OpenDatabaseField(ts, "$lang_messages.ERROR_UNKNOWN_PRINT_SUBITEMS_FIELD");
  std::ostringstream out;
  print_hierarchy(ts, field, out);
  WriteActionOutput(ts, out.str().c_str());
}

void PrintIntegerLists(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->volatileRoot->GetSubnode(ts, "pathname", false, false, false, false);
  sstring folder(node != nullptr ? node->GetStringValue(ts) : "");
  if (folder.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_INTEGER_LISTS_FOLDER");
  // A folder without a store is said as such; opening would make one there.
  if (!FileExists(ts, JoinPath(folder, "lists.dat")) || !FileExists(ts, JoinPath(folder, "header.dat"))) {
    SetErrorParameter(ts, 1, folder);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NOT_INTEGER_LISTS_FOLDER");
  }
  std::ostringstream out;
  IntegerLists lists(ts, folder.text, true, false, 0);
  lists.Dump(ts, &out);
  lists.Close(ts);
  WriteActionOutput(ts, out.str().c_str());
}

void GetDateFilterInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* info = new_ConfigNode_named(ts, nullptr, "database_info");
  ConfigNode* savedSource = ts->sourceFileNode;
  int64_t savedLine = ts->sourceFileLine;
  try {
    compute_database_info(ts, sstring(gs->currentProfile->GetName()), info, true);
    ConfigNode* earliestNode = info->GetSubnode(ts, "earliest_date_time", false, false, false, false);
    ConfigNode* latestNode = info->GetSubnode(ts, "latest_date_time", false, false, false, false);
    sstring earliest(earliestNode != nullptr ? earliestNode->GetStringValue(ts) : "");
    sstring latest(latestNode != nullptr ? latestNode->GetStringValue(ts) : "");
    // A database without dates has no last day to count back from ("last 7 days" then
    // ends today); its range holds stand-in dates.
    ConfigNode* noRange = info->GetSubnode(ts, "no_date_range", false, false, false, false);
    if (noRange != nullptr && noRange->GetBoolValue(ts)) {
      earliest = sstring();
      latest = sstring();
    }
    ConfigNode* dateFilter = gs->commandLine->GetSubnode(ts, "date_filter", false, false, false, false);
    sstring filter(dateFilter != nullptr ? dateFilter->GetStringValue(ts) : "");
    config_set_string(ts, gs->root, "volatile.pv_date_filter_info", "");
    // The filter and the dates reach the template as variables: text from the command
    // line or a request never becomes part of the code.
    config_set_sstring(ts, gs->volatileRoot, "pv_date_filter", filter);
    config_set_sstring(ts, gs->volatileRoot, "pv_earliest_date_time", earliest);
    config_set_sstring(ts, gs->volatileRoot, "pv_latest_date_time", latest);
    std::string code =
        "     include 'templates.util.date_filter.get_date_filter_info';\t\t    get_date_filter_info("
        "volatile.pv_date_filter, 'volatile.pv_date_filter_info', true, volatile.pv_earliest_date_time, "
        "volatile.pv_latest_date_time); ";
    ts->sourceFileNode = info;
    ts->sourceFileLine = 1;
    delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str()));
  } catch (...) {
    ts->sourceFileNode = savedSource;
    ts->sourceFileLine = savedLine;
    delete_ConfigNode(ts, info);
    throw;
  }
  ts->sourceFileNode = savedSource;
  ts->sourceFileLine = savedLine;
  delete_ConfigNode(ts, info);
  ConfigNode* expression =
      gs->root->GetSubnode(ts, "volatile.pv_date_filter_info.expression", false, false, false, true);
  config_set_string(ts, gs->commandLine, "filters", expression != nullptr ? expression->GetStringValue(ts) : "");
}
