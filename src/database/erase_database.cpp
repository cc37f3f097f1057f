// Erasing a database: the tables on the back end first, then the folder, so that a
// failing drop leaves the folder (and its information) to try again.

#include "database/erase_database.h"

#include <cctype>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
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

namespace {

sstring MapCase(const sstring& name, int (*map)(int)) {
  std::string text(name.text);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  }
  return sstring(text.c_str());
}

// The prefixes of the work tables that runs leave behind.
const char* const kWorkTablePrefixes[] = {"rows_", "filtertmp_", "_select_result_", "right_value_to_row_num_map_",
                                          "rep_"};

}  // namespace

void DropTableIfListed(Database* database, ThreadStruct* ts, std::set<sstring>& listed, const sstring& name) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  for (const sstring& form : {name, MapCase(name, ::toupper), MapCase(name, ::tolower)}) {
    auto found = listed.find(form);
    if (found == listed.end()) continue;
    connection->DropTable(ts, form.text);
    listed.erase(found);
  }
}

void DropDatabaseTables(Database* database, ThreadStruct* ts) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  std::set<sstring> listed = connection->ListTables(ts);
  DropTableIfListed(database, ts, listed, sql_table_name_of(ts, get_main_table_name(ts)));
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) {
    DropTableIfListed(database, ts, listed, database->ItemnumTableName(ts, i));
    DropTableIfListed(database, ts, listed, database->SubitemsTableName(ts, i));
    DropTableIfListed(database, ts, listed, database->BottomLevelItemsTableName(ts, i));
  }
  std::string prefix;
  if (ConfigNode* node = ts->gs->currentProfile->GetSubnode(ts, "database.options.server.sql_table_name_prefix", false,
                                                            false, false, false))
    prefix = node->GetStringValue(ts);
  std::set<sstring> remaining = listed;
  for (const sstring& name : remaining) {
    std::string lower(MapCase(name, ::tolower).text);
    for (const char* kind : kWorkTablePrefixes) {
      std::string start = prefix + kind;
      if (lower.compare(0, start.size(), start) != 0) continue;
      connection->DropTable(ts, name.text);
      listed.erase(name);
      break;
    }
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
  sstring info = get_database_info_pathname(ts);
  if (FileExists(ts, info)) DeleteFileWithRetry(ts, info, true);
  if (ts->useSQLDatabase != 0) {
    if (gs->theDatabase == nullptr) gs->theDatabase = new SQLDatabase(ts, main, sstring(), false);
    if (gs->theDatabase == nullptr) RAISE_MESSAGE(ts, "Internal: EraseDatabase called, but ts.gs.theDatabase is NULL");
    gs->theDatabase->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    DropDatabaseTables(gs->theDatabase, ts);
  }
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('d')))
    *debug << "Erasing database directory: " << main.text << " for profile " << gs->currentProfile->GetName() << "\n";
  DeleteInBackground(ts, directory);
  // The thread's information node described the erased database: it starts empty again.
  if (ts->databaseInfo != nullptr) delete_ConfigNode(ts, ts->databaseInfo);
  if (ts->databaseInfoBaseline != nullptr) delete_ConfigNode(ts, ts->databaseInfoBaseline);
  ts->databaseInfo = nullptr;
  ts->databaseInfoBaseline = nullptr;
  ts->databaseInfoLoaded = false;
}
