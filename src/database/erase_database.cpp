// Erasing a database: the tables on the back end first, then the folder, so that a
// failing drop leaves the folder (and its information) to try again.

#include "database/erase_database.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/tasks.h"
#include "core/test_kill_point.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "tables/local_file_table.h"

namespace {

sstring MapCase(const sstring& name, int (*map)(int)) {
  std::string text(name.text);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  }
  return sstring(text.c_str());
}

// The work tables that runs leave behind, as their creators name them: a marker, then
// decimal numbers (process id, counters) joined by "_". A table of another program
// that merely begins with a marker ("rows_x", "rep_summary") is not one of them.
const char* const kWorkTableMarkers[] = {"rows_", "filtertmp_", "_select_result_", "right_value_to_row_num_map_",
                                         "rep_"};

// "123", "3_4711", "1_2_3": decimal numbers joined by single "_".
bool IsNumberList(const std::string& text) {
  if (text.empty()) return false;
  bool digitBefore = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '_' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

std::string TablePrefixEraseDatabase(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->currentProfile->GetSubnode(ts, "database.options.server.sql_table_name_prefix", false,
                                                        false, false, false);
  return node != nullptr ? MapCase(sstring(node->GetStringValue(ts)), ::tolower).text : std::string();
}

std::string Canonical(const sstring& path) {
  char resolved[PATH_MAX];
  if (realpath(path.text, resolved) == nullptr) return std::string();
  return resolved;
}

// The folder an erase deletes must be the profile's own: below Databases/ of the data
// directory (a link that leads elsewhere is refused) unless the profile names its own
// database directory, and then a real folder, never a link.
void CheckErasableDirectory(ThreadStruct* ts, const sstring& directory) {
  ConfigNode* configured = ts->gs->currentProfile->GetSubnode(ts, "database.options.server.database_directory", false,
                                                              false, false, true);
  bool own = configured != nullptr && *configured->GetStringValue(ts) != 0;
  struct stat status;
  bool refused = lstat(directory.text, &status) != 0 || !S_ISDIR(status.st_mode);
  if (!refused && !own) {
    std::string databases = Canonical(JoinPath(get_log_analysis_info_directory(), "Databases"));
    std::string resolved = Canonical(directory);
    refused = databases.empty() || resolved.size() <= databases.size() + 1 ||
              resolved.compare(0, databases.size() + 1, databases + "/") != 0;
  }
  if (refused) {
    SetErrorParameter(ts, 1, directory);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_DIRECTORY_OUTSIDE");
  }
}

}  // namespace

bool IsLeftoverWorkTableName(const sstring& name, const sstring& tablePrefix) {
  std::string lower(MapCase(name, ::tolower).text);
  std::string prefix(MapCase(tablePrefix, ::tolower).text);
  if (lower.compare(0, prefix.size(), prefix) != 0) return false;
  for (const char* marker : kWorkTableMarkers) {
    std::string start = prefix + marker;
    if (lower.size() > start.size() && lower.compare(0, start.size(), start) == 0 &&
        IsNumberList(lower.substr(start.size())))
      return true;
  }
  return false;
}

void DropTableIfListed(Database* database, ThreadStruct* ts, std::set<sstring>& listed, const sstring& name) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  for (const sstring& form : {name, MapCase(name, ::toupper), MapCase(name, ::tolower)}) {
    auto found = listed.find(form);
    if (found == listed.end()) continue;
    connection->DropTable(ts, form.text);
    TestKillPoint("erase");
    listed.erase(found);
  }
}

std::vector<sstring> DatabaseTableNames(Database* database, ThreadStruct* ts) {
  std::vector<sstring> names{sql_table_name_of(ts, get_main_table_name(ts))};
  if (SQLDatabase* sql = dynamic_cast<SQLDatabase*>(database)) {
    int64_t groups = get_number_of_xref_groups(ts);
    for (int64_t i = 0; i < groups; i++) {
      names.push_back(sql->GetBottomLevelXrefTableName(ts, i));
      sstring xref = sql->GetXrefTableName(ts, i);
      names.push_back(xref + "_update");
      names.push_back(xref);
    }
  }
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) {
    names.push_back(database->ItemnumTableName(ts, i));
    names.push_back(database->SubitemsTableName(ts, i));
    names.push_back(database->BottomLevelItemsTableName(ts, i));
  }
  return names;
}

void DropDatabaseTables(Database* database, ThreadStruct* ts) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  std::set<sstring> listed = connection->ListTables(ts);
  for (const sstring& name : DatabaseTableNames(database, ts)) DropTableIfListed(database, ts, listed, name);
  sstring prefix(TablePrefixEraseDatabase(ts).c_str());
  std::set<sstring> remaining = listed;
  for (const sstring& name : remaining) {
    if (!IsLeftoverWorkTableName(name, prefix)) continue;
    connection->DropTable(ts, name.text);
    listed.erase(name);
  }
}

void EraseDatabase(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  MakeParentDirectory(ts, get_erase_database_lock_pathname(), PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  FileLock eraseLock(ts, get_erase_database_lock_pathname(), true, false, true);
  sstring main = get_main_database_directory(ts);
  if (main.IsEmpty()) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  sstring directory = main;
  while (directory.length > 1 && directory.text[directory.length - 1] == '/') directory = directory.Substring(0, directory.length - 1);
  if (!FileExists(ts, directory)) return;
  CheckErasableDirectory(ts, directory);
  // Another task that writes the database keeps it: its lock file and its marks live in
  // the folder that would go.
  int64_t writer = DatabaseWriterTaskId(ts, directory);
  if (writer != 0 && writer != ts->taskProcessId && TaskIsRunning(ts, writer)) {
    SetErrorParameter(ts, 1, sstring(gs->currentProfile->GetName()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_BUILD_DATABASE_WRITING");
  }
  sstring info = get_database_info_pathname(ts);
  if (FileExists(ts, info)) DeleteFileWithRetry(ts, info, true);
  // From here the folder holds no database: a run that stops now builds again.
  TestKillPoint("erase");
  if (ts->useSQLDatabase != 0) {
    if (gs->theDatabase == nullptr) gs->theDatabase = new SQLDatabase(ts, main, sstring(), false);
    if (gs->theDatabase == nullptr) RAISE_MESSAGE(ts, "Internal: EraseDatabase called, but ts.gs.theDatabase is NULL");
    // Rows a load still holds go now, while their table is there; nothing may write
    // into the folder once it is being deleted.
    gs->theDatabase->ReleaseTableLoader(ts);
    // The internal engine keeps its tables in the folder, which goes below in one rename
    // aside: dropping them one by one first would only move each out of it on its own.
    // (Their cached row counts live in the information, forgotten below.)
    SQLConnection* connection = gs->theDatabase->GetSQLConnection(ts);
    if (connection->GetServerType() != SQL_SERVER_TYPE_INTERNAL_SQL) {
      connection->UseDatabase(ts, nullptr, true);
      DropDatabaseTables(gs->theDatabase, ts);
    }
  }
  if (gs->theDatabase != nullptr) {
    gs->theDatabase->ReleaseTableLoader(ts);
    for (int64_t i = 0; i < gs->theDatabase->numberOfFields; i++) gs->theDatabase->CloseItemnums(ts, i);
  }
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('d')))
    *debug << "Erasing database directory: " << main.text << " for profile " << gs->currentProfile->GetName() << "\n";
  // A report that opened an index store of one of the tables may still load its pages
  // by their paths, which a build then fills anew: it is told to answer as a scan.
  std::vector<std::unique_ptr<FileLock>> retired;
  sstring tables = JoinPath(directory, "Tables");
  std::vector<sstring> names;
  ReadDirectoryNames(ts, tables, &names);
  for (const sstring& name : names)
    for (std::unique_ptr<FileLock>& lock : LocalFileTable::RetireIndexStoresOfTable(ts, JoinPath(tables, name)))
      retired.push_back(std::move(lock));
  DeleteInBackground(ts, directory);
  retired.clear();
  TestKillPoint("erase");
  // The thread's information node described the erased database: it starts empty again.
  GetDatabaseInfoHolder()->Forget(ts);
}
