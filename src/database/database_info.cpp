#include "database/database_info.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"

namespace {

sstring WithoutTrailingSlash(sstring path) {
  while (path.length > 1 && path.text[path.length - 1] == '/') path = path.Substring(0, path.length - 1);
  return path;
}

sstring FileText(ThreadStruct* ts, const sstring& path) {
  if (!FileExists(ts, path)) return sstring();
  return ReadWholeFileToString(ts, path.text);
}

// The info file read afresh into a new node (null when there is none).
ConfigNode* ReadInfoFile(ThreadStruct* ts) {
  sstring path = JoinPath(WithoutTrailingSlash(get_main_database_directory(ts)), "info.cfg");
  if (!FileExists(ts, path)) return nullptr;
  FileLock lock(ts, path + ".lock", true, false, true);
  sstring text = ReadWholeFileToString(ts, path.text);
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, "database_info");
  try {
    ParseConfigText(ts, node, text.text, path.text, CFG_MODE_FILE);
  } catch (...) {
    delete_ConfigNode(ts, node);
    throw;
  }
  return node;
}

bool InfoFlag(ThreadStruct* ts, ConfigNode* info, const char* name) {
  if (info == nullptr) return false;
  ConfigNode* inner = info->GetSubnode(ts, "database_info", false, false, false, false);
  ConfigNode* base = inner != nullptr ? inner : info;
  ConfigNode* flag = base->GetSubnode(ts, name, false, false, false, false);
  return flag != nullptr && flag->GetBoolValue(ts);
}

std::string TimeText(time_t seconds, bool local) {
  struct tm broken;
  if (local)
    localtime_r(&seconds, &broken);
  else
    gmtime_r(&seconds, &broken);
  char text[64];
  strftime(text, sizeof(text), "%d/%b/%Y %H:%M:%S", &broken);
  return text;
}

}  // namespace

bool database_initial_build_done(ThreadStruct* ts) {
  MakeParentDirectory(ts, get_erase_database_lock_pathname(), PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  FileLock eraseLock(ts, get_erase_database_lock_pathname(), false, false, true);
  ConfigNode* node = ReadInfoFile(ts);
  bool done = InfoFlag(ts, node, "initial_build_done");
  if (node != nullptr) delete_ConfigNode(ts, node);
  return done;
}

void compute_database_info(ThreadStruct* ts, const sstring& profileName, ConfigNode* result, bool wantDateRange) {
  GlobalsStruct* gs = ts->gs;
  bool databaseWasOpen = gs->theDatabase != nullptr;
  MakeParentDirectory(ts, get_erase_database_lock_pathname(), PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  FileLock eraseLock(ts, get_erase_database_lock_pathname(), false, false, true);
  ConfigNode* profile = gs->root->GetSubnode(ts, (sstring("profiles.") + profileName).text);
  gs->currentProfile = profile;
  config_set_sstring(ts, gs->internal, "profile_name", profileName);
  config_set_sstring(ts, result, "profile_name", profileName);
  config_set_sstring(ts, result, "database_directory", get_database_directory(ts));
  ts->CacheDatabaseFieldTypes();
  sstring main = WithoutTrailingSlash(get_main_database_directory(ts));
  ConfigNode* info = ReadInfoFile(ts);
  if (info != nullptr) {
    ConfigNode* copy = info->Clone(ts);
    copy->SetName(ts, "database_info");
    if (ConfigNode* old = result->GetSubnode(ts, "database_info", false, false, false, false)) result->DeleteNode(ts, old);
    result->AddSubnode(ts, copy);
  }
  bool built = FileExists(ts, main) && FileExists(ts, JoinPath(main, "config"));
  config_set_bool(ts, result, "built", built);
  ConfigNode* realTime = profile->GetSubnode(ts, "log.processing.real_time", false, false, false, false);
  bool ready = (realTime != nullptr && realTime->GetBoolValue(ts)) ? InfoFlag(ts, info, "database_build_started")
                                                                   : InfoFlag(ts, info, "initial_build_done");
  if (info != nullptr) delete_ConfigNode(ts, info);
  config_set_bool(ts, result, "database_is_ready_for_reporting", ready);
  config_set_bool(ts, result, "write_locked", false);
  sstring writer = JoinPath(main, "writing_task_id");
  if (FileExists(ts, writer)) config_set_sstring(ts, result, "writing_task_id", FileText(ts, writer));
  sstring forReport = JoinPath(main, "writing_for_report_id");
  if (FileExists(ts, forReport)) config_set_sstring(ts, result, "writing_for_report_id", FileText(ts, forReport));
  int64_t dateField = get_database_fields_info(ts)->date_time_dbfieldnum;
  if (built && ts->useSQLDatabase != 0 && dateField >= 0) {
    config_set_bool(ts, result, "date_info_requires_complex_query", true);
    // The date range needs the hierarchy tables, which this build does not make yet.
    (void)wantDateRange;
    config_set_string(ts, result, "earliest_date_time", wantDateRange ? "01/Jan/1970" : "01/Jan/1990");
    config_set_string(ts, result, "latest_date_time", wantDateRange ? "01/Jan/1970" : "01/Jan/2010");
    if (wantDateRange) config_set_bool(ts, result, "no_date_range", true);
  }
  sstring lastOperation = JoinPath(main, "lastoperation");
  if (FileExists(ts, lastOperation)) config_set_sstring(ts, result, "last_operation", FileText(ts, lastOperation));
  struct stat status;
  time_t modified = stat(JoinPath(main, "config").text, &status) == 0 ? status.st_mtime : time(nullptr);
  config_set_string(ts, result, "last_modification_time", TimeText(modified, false).c_str());
  config_set_string(ts, result, "last_modification_time_localtime", TimeText(modified, true).c_str());
  if (built && dateField >= 0) config_set_integer(ts, result, "date_time_dbfieldnum", dateField);
  if (!databaseWasOpen && gs->theDatabase != nullptr) {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  }
}

void ApplyDatabaseFiltersToNewRows(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* filters = gs->currentProfile->GetSubnode(ts, "database.filters", false, false, false, false);
  if (filters != nullptr && filters->NumNodes(ts) > 0)
    RAISE_MESSAGE(ts, "Database filters are not available in this build yet");
  sstring table = get_main_table_name(ts);
  if (table != "main_table_update") return;
  Database* database = get_database(ts);
  SQLConnection* connection = database->GetSQLConnection(ts);
  sstring from = sql_table_name(ts, table);
  sstring into = sql_table_name(ts, sstring("main_table"));
  if (!connection->TableExists(ts, from.text)) return;
  std::unique_ptr<SQLQueryResult> done(connection->RunQuery(
      ts, sstring("insert into ") + into + " select * from " + from, __FILE__, __LINE__));
  done.reset();
  connection->DropTable(ts, from.text);
  connection->ClearTableNumRowsCache(ts, into);
}
