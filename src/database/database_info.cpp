#include "database/database_info.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/test_kill_point.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "core/paging_caching_buffer.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tables/work_table_names.h"
#include "tarvic/source_place.h"
#include "core/date_time.h"
#include "control/tasks.h"
#include "core/thread_ostream.h"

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

// The table whose dates the range is read from: the main table, else the first enabled
// cross-reference group that holds the date_time field.
sstring DateRangeTable(ThreadStruct* ts, SQLDatabase* database, int64_t dateField) {
  SQLConnection* connection = database->GetSQLConnection(ts);
  sstring main = sql_table_name_of(ts, get_main_table_name(ts));
  if (connection->TableExists(ts, main.text)) return main;
  int64_t groups = get_number_of_xref_groups(ts);
  for (int64_t i = 0; i < groups; i++) {
    XrefGroupInfo* group = get_xref_group_info(ts, i);
    if (group->disabled || !group->ContainsField(dateField)) continue;
    sstring xref = database->GetXrefTableName(ts, i);
    return connection->TableExists(ts, xref.text) ? xref : sstring();
  }
  return sstring();
}

// The date items that rows of the table use and the bottom-level item table holds, in
// ascending order: what joining the two on the item and grouping by it gives, read
// straight from the tables of the internal engine (a page after a build would otherwise
// join every row of the table, over a second for a million rows). False, with nothing
// read that counts, where the statement is left to answer: another engine, a missing
// table or column, a column that is not plain integers, item numbers that are not small
// positive ones, or a table replaced while it was read.
bool DatesWithRowsRead(ThreadStruct* ts, SQLConnection* connection, const sstring& table, const sstring& bottom,
                       std::vector<int64_t>* dates) {
  if (connection->GetServerType() != SQL_SERVER_TYPE_INTERNAL_SQL) return false;
  if (!connection->TableExistsByName(ts, bottom) || !connection->TableExistsByName(ts, table)) return false;
  std::vector<LocalFileTable*> open;
  struct Release {
    ThreadStruct* ts;
    std::vector<LocalFileTable*>& tables;
    ~Release() {
      for (LocalFileTable* t : tables) {
        try {
          release_table(ts, t);
        } catch (const sstring&) {
          ts->ClearError();
        }
      }
    }
  } release{ts, open};
  // Reads a whole integer column in blocks, each value through visit; false where the
  // column is missing or not of plain integers, or visit refuses a value.
  auto readColumn = [&](LocalFileTable* t, const char* name, auto visit) {
    const int32_t column = t->GetColumnNumber(ts, name);
    if (column < 0 || t->GetColumnType(static_cast<uint32_t>(column)) != TABLE_COLUMN_INT) return false;
    const uint32_t columns[1] = {static_cast<uint32_t>(column)};
    const int64_t rows = t->GetNumRows();
    constexpr int64_t kBlockRows = 65536;
    std::vector<int64_t> cells(static_cast<size_t>(std::min(rows, kBlockRows)));
    for (int64_t first = 0; first < rows; first += kBlockRows) {
      const int64_t count = std::min(kBlockRows, rows - first);
      t->GetIntCellsOfRows(ts, first, count, columns, 1, cells.data());
      for (int64_t k = 0; k < count; k++)
        if (!visit(cells[static_cast<size_t>(k)])) return false;
    }
    return true;
  };
  try {
    // The items of the bottom-level table. Item numbers are positive and dense; a NULL
    // matches nothing in the join.
    LocalFileTable* items = NewLocalFileTableFromSstring(ts, nullptr, bottom, false, true, nullptr, false, 0);
    open.push_back(items);
    const int64_t largest = items->GetNumRows() + (int64_t{1} << 24);
    std::vector<uint8_t> held;
    bool itemsRead = readColumn(items, "bottomlevelitem", [&](int64_t item) {
      if (item == kTableNullInt) return true;
      if (item <= 0 || item > largest) return false;
      if (static_cast<size_t>(item) >= held.size()) held.resize(static_cast<size_t>(item) + 1, 0);
      held[static_cast<size_t>(item)] = 1;
      return true;
    });
    if (!itemsRead) return false;
    // The items the rows use, of those: a row's item that the table lacks (or a NULL)
    // has no partner in the join.
    LocalFileTable* rows = NewLocalFileTableFromSstring(ts, nullptr, table, false, true, nullptr, false, 0);
    open.push_back(rows);
    std::vector<uint8_t> used(held.size(), 0);
    bool rowsRead = readColumn(rows, "bottomleveldate", [&](int64_t item) {
      if (item > 0 && static_cast<uint64_t>(item) < held.size()) used[static_cast<size_t>(item)] = held[static_cast<size_t>(item)];
      return true;
    });
    if (!rowsRead) return false;
    for (size_t item = 1; item < used.size(); item++)
      if (used[item] != 0) dates->push_back(static_cast<int64_t>(item));
  } catch (const PagesChangedUnderReader&) {
    return false;
  }
  return true;
}

// Earliest and latest date of the database: from the cached range of the database
// information, else from the dates the table uses (only full "dd/Mon/yyyy hh:mm:ss"
// items count). A range found is cached; only that key is saved, so the status of a
// database never writes back anything else of its information.
void SetDateRange(ThreadStruct* ts, ConfigNode* result, int64_t dateField, bool wantDateRange) {
  if (!wantDateRange) {
    config_set_string(ts, result, "earliest_date_time", "01/Jan/1990");
    config_set_string(ts, result, "latest_date_time", "01/Jan/2010");
    return;
  }
  SQLDatabase* database = static_cast<SQLDatabase*>(ts->gs->theDatabase);
  int64_t earliest = std::numeric_limits<int64_t>::max();
  int64_t latest = std::numeric_limits<int64_t>::min();
  sstring table = DateRangeTable(ts, database, dateField);
  if (!table.IsEmpty()) {
    DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
    ConfigNode* info = holder->GetDatabaseInfoNode(ts);
    ConfigNode* cached = info->GetSubnode(ts, "cached_date_range", false, false, false, false);
    ConfigNode* cachedEarliest =
        cached != nullptr ? cached->GetSubnode(ts, "earliest_date_time_timet", false, false, false, false) : nullptr;
    ConfigNode* cachedLatest =
        cached != nullptr ? cached->GetSubnode(ts, "latest_date_time_timet", false, false, false, false) : nullptr;
    bool fromCache = cachedEarliest != nullptr && cachedLatest != nullptr;
    if (fromCache) {
      earliest = cachedEarliest->GetInt64Value(ts);
      latest = cachedLatest->GetInt64Value(ts);
    } else {
      database->UpdateHierarchyTables(ts, dateField, false);
      sstring bottom = database->BottomLevelItemsTableName(ts, dateField);
      SQLConnection* connection = database->GetSQLConnection(ts);
      std::vector<int64_t> dates;
      if (!DatesWithRowsRead(ts, connection, table, bottom, &dates)) {
        dates.clear();
        std::unique_ptr<SQLQueryResult> rows(connection->RunQuery(
            ts,
            sstring("select x.bottomleveldate, count(x.bottomleveldate) from ") + table + " x inner join " + bottom +
                " b on x.bottomleveldate = b.bottomlevelitem group by x.bottomleveldate",
            __FILE__, __LINE__));
        while (SQLQueryResultRow* row = rows != nullptr ? rows->FetchRow(ts) : nullptr)
          dates.push_back(row->GetColumnAsInt64(0));
      }
      for (int64_t date : dates) {
        const char* text = database->GetItemFromNum(ts, dateField, date);
        if (text == nullptr || strlen(text) != 20) continue;
        int64_t seconds = DateTimeToEpoch(ts, text);
        if (seconds < earliest) earliest = seconds;
        if (seconds > latest) latest = seconds;
      }
    }
    bool found = earliest != std::numeric_limits<int64_t>::max() || latest != std::numeric_limits<int64_t>::min();
    if (found && !fromCache) {
      ConfigNode* range = info->GetSubnode(ts, "cached_date_range", false, false, true, false);
      config_set_integer(ts, range, "earliest_date_time_timet", earliest);
      config_set_integer(ts, range, "latest_date_time_timet", latest);
      holder->Save(ts);
    }
  }
  bool noRange = false;
  auto datePart = [&](int64_t value, int64_t start) -> sstring {
    if (value == start) {
      noRange = true;
      return sstring("01/Jan/1970");
    }
    return sstring(EpochToDateTime(ts, value)).Substring(0, 11);
  };
  sstring first = datePart(earliest, std::numeric_limits<int64_t>::max());
  sstring last = datePart(latest, std::numeric_limits<int64_t>::min());
  if (noRange) config_set_bool(ts, result, "no_date_range", true);
  config_set_sstring(ts, result, "earliest_date_time", first);
  config_set_sstring(ts, result, "latest_date_time", last);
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

void RaiseIfDatabaseNotBuilt(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* profile = gs != nullptr ? gs->currentProfile : nullptr;
  if (profile == nullptr || database_initial_build_done(ts)) return;
  // A first build that was cut short leaves tables a report can still read; its own
  // error then says what it ran into.
  if (gs->theDatabase != nullptr && ts->useSQLDatabase != 0 &&
      gs->theDatabase->GetSQLConnection(ts)->TableExists(ts, sql_table_name_of(ts, get_main_table_name(ts)).text))
    return;
  // The reader's error was registered already; what users see is this one.
  ts->ClearError();
  SetErrorParameter(ts, 1, sstring(profile->GetName()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_NOT_BUILT");
}

namespace {

// Sets writing_task_id to the id of every active task that writes the profile's
// database (the last one wins).
void AddLiveWriter(ThreadStruct* ts, const sstring& profileName, ConfigNode* result) {
  ConfigNode* tasks = new_ConfigNode_named(ts, nullptr, "task_info");
  try {
    GetTaskList(ts, tasks, true);
    for (int64_t i = 0; i < tasks->NumNodes(ts); i++) {
      ConfigNode* task = tasks->GetSubnodeByNumber(ts, i);
      ConfigNode* active = task->GetSubnode(ts, "active", false, false, false, false);
      ConfigNode* writing = task->GetSubnode(ts, "writing_db", false, false, false, false);
      ConfigNode* taskProfile = task->GetSubnode(ts, "profile", false, false, false, false);
      ConfigNode* id = task->GetSubnode(ts, "id", false, false, false, false);
      if (active == nullptr || !active->GetBoolValue(ts) || writing == nullptr || !writing->GetBoolValue(ts)) continue;
      if (taskProfile == nullptr || profileName != taskProfile->GetStringValue(ts)) continue;
      config_set_string(ts, result, "writing_task_id", id != nullptr ? id->GetStringValue(ts) : task->GetName());
    }
  } catch (...) {
    delete_ConfigNode(ts, tasks);
    throw;
  }
  delete_ConfigNode(ts, tasks);
}

void FillDatabaseInfo(ThreadStruct* ts, const sstring& profileName, ConfigNode* result, bool wantDateRange) {
  GlobalsStruct* gs = ts->gs;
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
  // A task that writes the database says so in the task list, also before its mark
  // reaches the folder. It holds a write lock of the database meanwhile: while neither is
  // held, no task writes, and the list (which looks at every task file of the IPC folder,
  // of ended tasks too) is not read; a page pays the same however many tasks ran before.
  if (ProfileDatabaseMayBeWritten(ts, profileName, main)) AddLiveWriter(ts, profileName, result);
  sstring forReport = JoinPath(main, "writing_for_report_id");
  if (FileExists(ts, forReport)) config_set_sstring(ts, result, "writing_for_report_id", FileText(ts, forReport));
  int64_t dateField = get_database_fields_info(ts)->date_time_dbfieldnum;
  if (built && ts->useSQLDatabase != 0) {
    if (gs->theDatabase == nullptr) gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), true);
    gs->theDatabase->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    config_set_bool(ts, result, "date_info_requires_complex_query", true);
    if (dateField >= 0) SetDateRange(ts, result, dateField, wantDateRange);
  }
  sstring lastOperation = JoinPath(main, "lastoperation");
  if (FileExists(ts, lastOperation)) config_set_sstring(ts, result, "last_operation", FileText(ts, lastOperation));
  struct stat status;
  time_t modified = stat(JoinPath(main, "config").text, &status) == 0 ? status.st_mtime : time(nullptr);
  config_set_string(ts, result, "last_modification_time", TimeText(modified, false).c_str());
  config_set_string(ts, result, "last_modification_time_localtime", TimeText(modified, true).c_str());
  if (built && dateField >= 0) config_set_integer(ts, result, "date_time_dbfieldnum", dateField);
}

}  // namespace

void compute_database_info(ThreadStruct* ts, const sstring& profileName, ConfigNode* result, bool wantDateRange) {
  GlobalsStruct* gs = ts->gs;
  // An open database of another profile is set aside for the call (its dates are not
  // this profile's) and made current again afterwards; one this call opens is deleted.
  Database* setAside = nullptr;
  if (gs->theDatabase != nullptr) {
    ConfigNode* previous = gs->currentProfile;
    bool sameProfile = previous != nullptr && profileName == previous->GetName();
    if (!sameProfile) {
      setAside = gs->theDatabase;
      gs->theDatabase = nullptr;
    }
  }
  bool databaseWasOpen = gs->theDatabase != nullptr;
  auto restore = [&] {
    if (!databaseWasOpen && gs->theDatabase != nullptr) {
      delete gs->theDatabase;
      gs->theDatabase = nullptr;
    }
    if (setAside != nullptr) gs->theDatabase = setAside;
  };
  try {
    FillDatabaseInfo(ts, profileName, result, wantDateRange);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

namespace {

const char* const kFilterProgressKey = "last_main_table_row_computed_plus_one";

sstring FilterProgressPath(ThreadStruct* ts) {
  return JoinPath(WithoutTrailingSlash(get_main_database_directory(ts)), "database_filters_info.cfg");
}

// The rows the filters have seen, from the progress file; 0 without one.
int64_t ReadFilterProgress(ThreadStruct* ts) {
  sstring path = FilterProgressPath(ts);
  if (!FileExists(ts, path)) return 0;
  sstring text = ReadWholeFileToString(ts, path.text);
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, "database_filters_info");
  int64_t value = 0;
  try {
    ParseConfigText(ts, node, text.text, path.text, CFG_MODE_FILE);
    if (ConfigNode* seen = node->FindDirectSubnode(ts, kFilterProgressKey, strlen(kFilterProgressKey)))
      value = static_cast<int64_t>(seen->GetUInt64Value(ts));
  } catch (...) {
    delete_ConfigNode(ts, node);
    throw;
  }
  delete_ConfigNode(ts, node);
  return value;
}

void WriteFilterProgress(ThreadStruct* ts, int64_t rows) {
  sstring path = FilterProgressPath(ts);
  sstring text = sstring("database_filters_info = {\n  ") + kFilterProgressKey + " = \"" + DecimalText(rows) + "\"\n}\n";
  // The same progress as the file already holds (an update that added nothing): no new
  // file.
  if (FileHoldsText(ts, path, text.text, text.length)) return;
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  WriteWholeFile(ts, text, path);
}

}  // namespace

void ApplyDatabaseFiltersToNewRows(ThreadStruct* ts) {
  Database* database = get_database(ts);
  // A write-back that a crash cut short is finished before anything else touches the
  // main table; then the partition tables of a failed run can go.
  FinishPendingDatabaseFilterWriteBack(ts);
  DropLeftoverDatabaseFilterTables(ts);
  int64_t first = ReadFilterProgress(ts);
  // Counted as the table stands: flushing the parsing servers' loader here, in the
  // middle of a load that pauses, would store its held rows twice.
  SQLConnection* connection = database->GetSQLConnection(ts);
  sstring mainTable = sql_table_name_of(ts, get_main_table_name(ts));
  connection->ClearTableNumRowsCache(ts, mainTable);
  int64_t last = connection->TableExists(ts, mainTable.text) ? connection->GetTableNumRows(ts, mainTable) - 1 : -1;
  // An update that found nothing new gives the filters no row, and the cross-reference
  // tables and indices nothing to add: the pass would only make and drop empty tables.
  if (last == -1 && get_main_table_name(ts) == "main_table_update") {
    // Not a commit point, though it lands before the update's commit: the progress
    // only lets a later pass skip rows already filtered, and every pass selects the rows
    // whose db_filters_computed is still 0, so a kill after this write (the update rolled
    // back, the progress 0) costs the next pass at most a look at those rows.
    RecordNothingNewForDatabaseFilters(ts);
    return;
  }
  if (last < first && last != -1) {
    ConfigNode* action = ts->gs->commandLine != nullptr
                             ? ts->gs->commandLine->GetSubnode(ts, "action", false, false, false, false)
                             : nullptr;
    if (action == nullptr || strcmp(action->GetStringValue(ts), "update_database") != 0) return;
    last = connection->GetTableNumRows(ts, mainTable) - 1;
  }
  ApplyDatabaseFilters(ts, last + 1);
  WriteFilterProgress(ts, last + 1);
}
void RecordNothingNewForDatabaseFilters(ThreadStruct* ts) {
  WriteFilterProgress(ts, 0);
  TestKillPoint("filter_progress");
}

void drop_orphaned_temporary_tables(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  // A writable database object already current serves; a read-only one makes way.
  if (gs->theDatabase != nullptr && gs->theDatabase->readOnly) {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  }
  if (gs->theDatabase == nullptr) gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  SQLConnection* connection = gs->theDatabase->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  std::set<sstring> tables = connection->ListTables(ts);
  auto debug = [&](const std::string& line) {
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('c'))) *out << line << "\n";
  };
  debug("Examining all tables for temporary tables with no-longer-running processes");
  for (const sstring& name : tables) {
    debug(std::string("Considering table '") + name.text + "'");
    int64_t id = TemporaryTableProcessId(name);
    if (id != 0) {
      debug(std::string("Table '") + name.text + "' appears to be a temporary table with PID=" + std::to_string(id));
      if (!TaskIsRunning(ts, id)) {
        debug(std::string("Dropping table '") + name.text +
              "' because it is a temporary table, and its parent process (" + std::to_string(id) + ") is not running");
        connection->DropTableIfExists(ts, name.text);
        continue;
      }
    }
    debug(std::string("Sparing table '") + name.text + "' because though it is a temporary table, its parent process (" +
          std::to_string(id) + ") is running");
  }
  // The report tables of the templates (and the sessions' work tables) are local tables
  // on every back end; on internal_sql the list above held them already.
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) return;
  sstring folder = JoinPath(get_main_database_directory(ts), "Tables");
  DIR* dir = opendir(folder.text);
  if (dir == nullptr) return;
  std::vector<sstring> orphans;
  while (struct dirent* entry = readdir(dir)) {
    int64_t id = entry->d_name[0] != '.' ? TemporaryTableProcessId(sstring(entry->d_name)) : 0;
    if (id != 0 && !TaskIsRunning(ts, id)) orphans.push_back(sstring(entry->d_name));
  }
  closedir(dir);
  for (const sstring& name : orphans) {
    debug(std::string("Dropping local table '") + name.text + "' because its parent process is not running");
    DeletePath(ts, JoinPath(folder, name), true, false, false);
  }
}

void GetDateFilterInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* info = new_ConfigNode_named(ts, nullptr, "database_info");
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
    SourcePlace place(ts, info);
    delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str()));
  } catch (...) {
    delete_ConfigNode(ts, info);
    throw;
  }
  delete_ConfigNode(ts, info);
  ConfigNode* expression =
      gs->root->GetSubnode(ts, "volatile.pv_date_filter_info.expression", false, false, false, true);
  config_set_string(ts, gs->commandLine, "filters", expression != nullptr ? expression->GetStringValue(ts) : "");
}
