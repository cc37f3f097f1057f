/*
 * Upkeep of a profile database that already exists: rebuilding hierarchy tables, cross-reference
 * tables and main-table indices, removing rows, and checking or printing what is stored. The
 * rebuild and removal actions make a fresh writable database the current one, take the write lock
 * and call RecoverBeforeWriting. They then fetch the current database again, because recovery can
 * replace the object and leave older pointers dead. ActionDatabaseEnd closes the database and
 * gives up the locks on the way out. The filter, cross-reference and index actions all pass
 * through RunUpdateDatabaseFilters, told apart by scope, selection and the command line's
 * force_rebuild. The checks and printouts open the database with open_database and delete it
 * themselves.
 */
#include "program/database_upkeep_actions.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/database_actions.h"
#include "program/database_recovery.h"
#include "program/listing_actions.h"
#include "program/main.h"
#include "control/progress_meter.h"
#include "program/run.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/date_time.h"
#include "core/file_lock.h"
#include "core/format_value.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/test_kill_point.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/database_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "tables/itemnums.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "control/task_log.h"
#include "database/column_indexes.h"

namespace {

// An option that is missing and one that is set to nothing both come back as empty text, so
// callers need only one test.
sstring CommandLineValue(ThreadStruct* ts, const char* name) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// The action's own writable database over the main folder, made current.
SQLDatabase* NewWritableDatabase(ThreadStruct* ts) {
  // The former current database is deleted here, so pointers taken from it must not be used
  // afterwards. The returned pointer in turn lasts only until the next DeleteCurrentDatabase,
  // which recovery may also call.
  DeleteCurrentDatabase(ts);
  SQLDatabase* database = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  ts->gs->theDatabase = database;
  return database;
}

// Deletes the action's database and gives up its locks, also when the action fails.
struct ActionDatabaseEnd {
  ThreadStruct* ts;
  ~ActionDatabaseEnd() {
    // The database is closed while the locks are still held, so the next writer cannot start while
    // this object is still open on the folder.
    DeleteCurrentDatabase(ts);
    ReleaseActionLocks(ts);
  }
};

// A setting that is absent from the profile counts as false.
bool ProfileFlag(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ts->gs->currentProfile->GetSubnode(ts, path, false, false, false, false);
  return node != nullptr && node->GetBoolValue(ts);
}

bool CommandLineTrueDatabaseUpkeepActions(ThreadStruct* ts, const char* name) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr && node->GetBoolValue(ts);
}

void RequireSQL(ThreadStruct* ts, const char* what) {
  if (ts->useSQLDatabase == 0) RAISE_MESSAGE(ts, (std::string("Internal: ") + what + " needs an SQL database").c_str());
}

void DebugQDatabaseUpkeepActions(ThreadStruct* ts, const std::string& text) {
  // Nothing is written when DebugLine gives no stream; callers build the text either way.
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('Q'))) *out << text << "\n";
}

[[noreturn]] void RaiseUnknownField(ThreadStruct* ts, const sstring& name) {
  // The parameter is set before the raise, so that the message can name the field.
  SetErrorParameter(ts, 1, name);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_NAMED");
}

void Print(ThreadStruct* ts, const std::string& text) { WriteActionOutput(ts, text.c_str()); }

// Goes through the fields one by one, or only the one in field_name, and brings each one's
// hierarchy tables up to date. With force, a field's progress file and both its tables go first,
// so that UpdateHierarchyTables starts from nothing. An unknown field_name is refused before the
// database is opened or locked.
void RebuildHierarchies(ThreadStruct* ts, bool force) {
  RegisterTaskInIPC(ts);
  RequireSQL(ts, "rebuilding hierarchies");
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  sstring named = CommandLineValue(ts, "field_name");
  // -1 stands for every field; real field numbers start at 0.
  int64_t only = -1;
  if (!named.IsEmpty()) {
    only = get_database_field_num(ts, named.text);
    if (only < 0) RaiseUnknownField(ts, named);
  }
  // Declared before the database is made and locked, so that an error raised by the locking or by
  // recovery also runs the clean-up.
  ActionDatabaseEnd end{ts};
  NewWritableDatabase(ts);
  AcquireDatabaseWriteLock(ts);
  RecoverBeforeWriting(ts);
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  SQLConnection* connection = database->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    std::string name(field->GetName(ts).text);
    if (only != -1 && i != only) {
      DebugQDatabaseUpkeepActions(ts, "Skipping hierarchy build of " + name + " because it is not the field specified with field_name");
      continue;
    }
    // This applies to a field chosen by field_name too: if it aggregates, the action ends without
    // having rebuilt anything.
    if (field->GetAggregationOperator(ts) != AGGREGATION_NONE) {
      DebugQDatabaseUpkeepActions(ts, "Skipping hierarchy build of " + name + " because it is an aggregating field");
      continue;
    }
    if (force) {
      sstring subitems = database->SubitemsTableName(ts, i);
      sstring bottom = database->BottomLevelItemsTableName(ts, i);
      sstring progress = HierarchyProgressPath(ts, database, field->GetName(ts));
      // The progress file must go before the tables. In the opposite order, a run that ended in
      // between would leave a file that records progress for tables that no longer exist.
      if (FileExists(ts, progress)) DeleteFileWithRetry(ts, progress, false);
      connection->DropTableIfExistsByName(ts, subitems);
      connection->DropTableIfExistsByName(ts, bottom);
      // Without its progress file the field's tables are made anew by the next writer.
      TestKillPoint("rebuild");
    }
    // The steps are declared again for each field, so the meter describes one field's build at a
    // time and not the whole run.
    std::vector<sstring> steps;
    AddHierarchyTableSteps(ts, steps);
    ProgressMeter::SetSteps(ts, steps);
    database->UpdateHierarchyTables(ts, i, true);
  }
}

// What a filter update works on: every filter, only the main-table indices, or only
// the cross-reference tables.
enum class FilterScope { kAll, kIndicesOnly, kXrefsOnly };

// Removes the record of how far the filters have come, so that a forced pass does not take rows as
// already done. A missing file is no error.
void DeleteFilterProgress(ThreadStruct* ts, SQLDatabase* database) {
  sstring progress = JoinPath(database->GetDatabaseDirectory(ts), "database_filters_info.cfg");
  if (FileExists(ts, progress)) DeleteFileWithRetry(ts, progress, false);
}

// The task flags of the filter pass go back to their defaults when the action ends, so
// that nothing else run by this thread inherits them.
struct FilterTaskFlags {
  ThreadStruct* ts;
  ~FilterTaskFlags() {
    // These are fixed defaults, not the values found at the start, so a caller's own settings of
    // these flags do not survive the action. The force_rebuild option on the command line is not
    // among them and stays as the action left it.
    ts->databaseFilter.skipIndexBuild = false;
    ts->databaseFilter.indexFieldToBuild = -1;
    ts->xrefGroupToBuild = -1;
    ts->rebuildingAllRows = false;
  }
};

// For selectedIndexField and selectedXrefGroup, -1 means all. kXrefsOnly drops the chosen groups'
// tables and refills them from every row; with group 2, only group 2's tables go and
// xrefGroupToBuild is 2. kAll runs the filters over the new rows, or over all rows when forced.
// kIndicesOnly empties the chosen indices and stops there.
void RunUpdateDatabaseFilters(ThreadStruct* ts, FilterScope scope, int64_t selectedIndexField,
                              int64_t selectedXrefGroup) {
  RegisterTaskInIPC(ts);
  ActionDatabaseEnd end{ts};
  FilterTaskFlags flags{ts};
  SQLDatabase* database = NewWritableDatabase(ts);
  AcquireDatabaseWriteLock(ts);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  RecoverBeforeWriting(ts);
  database = static_cast<SQLDatabase*>(get_database(ts));
  SQLConnection* connection = database->GetSQLConnection(ts);
  bool force = CommandLineTrueDatabaseUpkeepActions(ts, "force_rebuild");
  if (force) DeleteFilterProgress(ts, database);
  if (scope == FilterScope::kXrefsOnly) {
    // Only the groups' tables are made anew, from every row of the main table: the pass
    // runs internal_optimize alone over all rows and leaves the rows' filter marks (and
    // with them the other filters' progress) as they are. A run that dies before the
    // pass is through leaves the mark, and the next writer makes the tables anew.
    SetDerivedTablesMark(ts);
    DropXrefTables(ts, selectedXrefGroup);
    TestKillPoint("rebuild");
    ts->databaseFilter.skipIndexBuild = true;
    ts->xrefGroupToBuild = selectedXrefGroup;
    ts->rebuildingAllRows = true;
    config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
    FinishPendingDatabaseFilterWriteBack(ts);
    DropLeftoverDatabaseFilterTables(ts);
    sstring mainTable = sql_table_name_of(ts, get_main_table_name(ts));
    // The cached count is dropped so that the pass gets the number of rows the table holds now. A
    // table that does not exist counts as 0 rows.
    connection->ClearTableNumRowsCache(ts, mainTable);
    int64_t rows = connection->TableExists(ts, mainTable.text) ? connection->GetTableNumRows(ts, mainTable) : 0;
    ApplyDatabaseFilters(ts, rows);
    ClearDerivedTablesMark(ts);
    return;
  }
  // A pass over every row rebuilds the cross-reference tables from scratch. A pass over
  // the new rows only extends them, as an update does: dropping them first would leave
  // tables that hold the new rows alone.
  if (scope == FilterScope::kAll) SetDerivedTablesMark(ts);
  if (scope == FilterScope::kAll && force) DropXrefTables(ts, -1);
  // Done with or without force. An emptied index is filled again from the first row and not merely
  // extended. On other server types nothing is cleared, so kIndicesOnly leaves their indices as
  // they are.
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) ClearMainTableIndices(ts, selectedIndexField);
  TestKillPoint("rebuild");
  // kIndicesOnly ends here. It set no derived-tables mark above, so there is none to clear.
  if (scope != FilterScope::kAll) return;
  ApplyDatabaseFiltersToNewRows(ts);
  ClearDerivedTablesMark(ts);
}

}  // namespace

// Works on whichever database is current and takes no lock of its own. Pointers from get_database
// are dead after the call.
void CleanUpDatabase(ThreadStruct* ts) {
  drop_orphaned_temporary_tables(ts);
  DeleteCurrentDatabase(ts);
}

void Convert70Database(ThreadStruct* ts) {
  if (ts->useSQLDatabase == 0)
    RAISE_MESSAGE(ts, "Database conversion is only support (and only necessary) when using MySQL");
  RegisterTaskInIPC(ts);
  ProgressMeter::SetSteps(ts, {sstring("building_hierarchy_tables"), sstring("building_xrefs_separately")});
  ActionDatabaseEnd end{ts};
  NewWritableDatabase(ts);
  AcquireDatabaseWriteLock(ts);
}

void MergeDatabaseAction(ThreadStruct* ts) {
  RegisterTaskInIPC(ts);
  ProgressMeter::SetSteps(ts, {sstring("merging_items__part_0"), sstring("merging_subitems__part_0"),
                               sstring("merging_main_table__part_0"), sstring("merging_xref_tables__part_0")});
  if (ts->useSQLDatabase == 0) RAISE_MESSAGE(ts, "Internal: merge_database needs an SQL database");
  RAISE_MESSAGE(ts, "Database merge is not supported in SQL");
}

namespace {

// The main table's files on internal_sql: a header that reads, and a data file of whole
// rows. A problem is printed and counted.
int64_t CheckMainTableFiles(ThreadStruct* ts, SQLDatabase* database) {
  // Only internal_sql keeps the main table in files this check can read; for other servers it
  // reports 0 problems.
  if (database->GetSQLServerType(ts) != SQL_SERVER_TYPE_INTERNAL_SQL) return 0;
  sstring name = database->MainTableSQLName(ts);
  LocalFileTable* table = nullptr;
  try {
    table = NewLocalFileTableFromSstring(ts, nullptr, name, false, true, nullptr, false, 0);
  } catch (const sstring& error) {
    // The error is cleared and turned into a printed problem, so that the check goes on to its
    // totals instead of ending the action.
    ts->ClearError();
    Print(ts, std::string("    !!! The main table cannot be opened: ") + error.text + "\n");
    return 1;
  }
  // A missing data file counts as 0 bytes, which passes as zero whole rows.
  int64_t size = FileExists(ts, table->dataPath) ? FileSize(ts, table->dataPath) : 0;
  int64_t rowSize = static_cast<int64_t>(table->rowSize);
  // Size, row size and path are copied out because the table must not be used after release_table.
  sstring path = table->dataPath;
  release_table(ts, table);
  // The test for a positive row size comes first to keep the remainder from dividing by zero; a
  // row size of 0 is itself reported. With 40-byte rows, 4000 bytes pass as 100 rows, while 4010
  // leave 10 over and are reported.
  if (rowSize > 0 && size % rowSize == 0) return 0;
  Print(ts, std::string("    !!! The main table's data file ") + path.text + " holds " + std::to_string(size) +
                " bytes, not a whole number of " + std::to_string(rowSize) + "-byte rows: it was cut short or damaged\n");
  return 1;
}

}  // namespace

// First notes for each checked field which item numbers exist, then reads the main table once and
// compares the cells with those notes. Nothing is repaired: problems are printed and counted, and
// a table that cannot be read to its end adds one error while the totals still appear.
void CheckMainTableIntegrity(ThreadStruct* ts) {
  open_database(ts, true);
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  SQLConnection* connection = database->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  database->DownloadItemnumTables(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  // The fields whose cells are item numbers: each must name an item of the field's
  // dictionary (a number a purge took back names none).
  struct Checked {
    int32_t column;
    int64_t items;
    sstring name;
    std::vector<bool> present;  // empty: the number is the value (day of week, hour of day)
  };
  std::vector<Checked> checked;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsNormalized(ts) || !field->IsMainTableField(ts) || field->GetType(ts) != DATABASE_FIELD_TYPE_STRING)
      continue;
    Checked c{database->GetMainTableColumnNum(ts, i), database->GetNumItems(ts, i), field->GetName(ts), {}};
    // For these two fields the list stays empty, so only the range is tested: with 7 items, 7
    // passes and 8 is an error.
    if (i != fields->day_of_week_dbfieldnum && i != fields->hour_of_day_dbfieldnum) {
      // A field with a source field is looked up in that field's dictionary; a negative number
      // means it uses its own.
      int64_t source = field->GetSourceDatabaseFieldNum(ts);
      Itemnums* items = database->GetItemnums(ts, source >= 0 ? source : i);
      // One slot more than there are items, so that item numbers, which start at 1, serve directly
      // as indices. Slot 0 stays false.
      c.present.assign(static_cast<size_t>(c.items) + 1, false);
      for (int64_t n = 1; n <= c.items; n++) {
        c.present[static_cast<size_t>(n)] = items->GetItemFromNum(ts, n) != nullptr;
        // Resetting after each item keeps temporary strings from piling up over a large
        // dictionary.
        ts->ResetTempStrings();
      }
    }
    checked.push_back(std::move(c));
  }
  int64_t errors = CheckMainTableFiles(ts, database);
  int64_t rows = 0;
  try {
    std::unique_ptr<SQLQueryResult> result(
        connection->RunQuery(ts, sstring("select * from ") + database->MainTableSQLName(ts), __FILE__, __LINE__));
    // A null result ends the loop at once, as a table without rows does.
    while (SQLQueryResultRow* row = result != nullptr ? result->FetchRow(ts) : nullptr) {
      for (const Checked& c : checked) {
        int64_t value = row->GetColumnAsInt64(c.column);
        // The range is tested before the list is indexed, so a damaged cell cannot read past its
        // end. With 5 items of which number 3 was purged, 1, 2, 4 and 5 are known, while 0, 3 and
        // 6 are errors.
        bool known = value >= 1 && value <= c.items && (c.present.empty() || c.present[static_cast<size_t>(value)]);
        if (known) continue;
        // Only the first error is described; later ones are just counted. The count starts with
        // what CheckMainTableFiles found, so after a file problem no unknown item number is
        // described at all.
        if (errors++ == 0) {
          Print(ts, "    !!! Found unknown itemnum in main table, row " + std::to_string(rows) + "; itemnum=" +
                        std::to_string(value) + " but numitem=" + std::to_string(c.items) + ", for the " + c.name.text +
                        " field\n");
          Print(ts, "    !!! (Further unknown itemnums suppressed)\n");
        }
      }
      // Raised after the row's cells are checked, so the row number in the message counts from 0.
      // Rows read before a failure remain in the total.
      rows++;
    }
  } catch (const sstring& error) {
    ts->ClearError();
    errors++;
    Print(ts, std::string("    !!! The main table cannot be read: ") + error.text + "\n");
  }
  Print(ts, "Done checking main table integrity: " + std::to_string(rows) + " rows checked\n");
  Print(ts, std::string(errors > 0 ? "!!! " : "") + std::to_string(errors) + " errors found\n");
  DeleteCurrentDatabase(ts);
}

// Runs RepairItemnums on each field that has a dictionary, or only on the field in
// volatile.check_only_dbfield. The same call serves checking and repairing: volatile.repair only
// decides whether the database is opened read-only.
void CheckItemnumsIntegrity(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* repairNode = gs->volatileRoot->GetSubnode(ts, "repair", false, false, false, false);
  bool repair = repairNode != nullptr && repairNode->GetBoolValue(ts);
  // A database that is already open may be in the other mode, so it is closed before one is opened
  // in the mode asked for.
  DeleteCurrentDatabase(ts);
  open_database(ts, !repair);
  Database* database = get_database(ts);
  Print(ts, std::string("Checking integrity of itemnums for '") + gs->currentProfile->GetName() + "\n");
  ConfigNode* onlyNode = gs->volatileRoot->GetSubnode(ts, "check_only_dbfield", false, false, false, false);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t items = 0;
  int64_t errors = 0;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    std::string name(field->GetName(ts).text);
    // The names must match exactly. A name that fits no field skips them all, and the action ends
    // with 0 items checked and 0 errors.
    if (onlyNode != nullptr && name != onlyNode->GetStringValue(ts)) {
      Print(ts, "Not checking field " + name + ", because volatile.check_only_dbfield=" + onlyNode->GetStringValue(ts) +
                    "\n");
      continue;
    }
    Print(ts, "Checking itemnums for " + name + "\n");
    // Only fields with a dictionary have items to check.
    if (!field->IsNormalized(ts) || !field->IsMainTableField(ts)) continue;
    int64_t checked = 0;
    // The return value is the number of errors; the number of items looked at comes back through
    // the pointer.
    errors += database->RepairItemnums(ts, i, &checked);
    items += checked;
    // Closed before the next field, so that the dictionaries are not all held open together.
    database->CloseItemnums(ts, i);
  }
  Print(ts, "Done checking main table integrity: " + std::to_string(items) + " items checked\n");
  Print(ts, std::string(errors > 0 ? "!!! " : "") + std::to_string(errors) + " errors found\n");
  DeleteCurrentDatabase(ts);
}

// Computes the overview into the internal "hits" node and prints a line "name: value" for each
// aggregating field that has a value there. Other fields are passed over.
void PrintValues(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  WaitForDatabaseAccess(ts);
  open_database(ts, true);
  LockProfileDatabaseForWriting(ts, "$lang_messages.ERROR_CANT_GENERATE_REPORT_WRITING", true);
  // GetDateFilterInfo runs with the database open. The database is then opened anew, so that the
  // overview is computed on one opened with the date filter in place.
  if (CommandLineValue(ts, "date_filter").length > 0) {
    GetDateFilterInfo(ts);
    DeleteCurrentDatabase(ts);
    open_database(ts, true);
  }
  ConfigNode* hits = config_set_string(ts, gs->internal, "hits", "");
  // Setting the node to empty text does not take its subnodes away. Values left from an earlier
  // overview would otherwise be found and printed below.
  hits->DeleteAllSubnodes(ts);
  get_database(ts)->ComputeOverview(ts, hits, false);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    sstring name = field->GetName(ts);
    int32_t code = field->GetAggregationOperator(ts);
    if (code == AGGREGATION_NONE) continue;
    // A count and a 64-bit sum print as integers, as int_sum does.
    bool integerTotal = code == AGGREGATION_COUNT || code == AGGREGATION_INT64_SUM;
    // The range test relies on the order of the aggregation constants, with count and the 64-bit
    // sum admitted separately. A new kind outside the range stops the action with an error until
    // it is admitted here.
    if ((code < AGGREGATION_INT_SUM || code > AGGREGATION_UNIQUE) && !integerTotal) {
      RAISE_MESSAGE(ts, (std::string("Aggregation type ") + std::to_string(code) + " not handled in report build").c_str());
    }
    ConfigNode* value = hits->FindDirectSubnode(ts, name.text, static_cast<size_t>(name.length));
    // A field the overview gave no value is left out of the output, not printed as empty.
    if (value == nullptr) continue;
    std::string text;
    if (code == AGGREGATION_DATE_TIME_MAXIMUM || code == AGGREGATION_DATE_TIME_MINIMUM) {
      int64_t seconds = value->GetIntValue(ts);
      // The two extreme values are no dates, so they print as NULL and are never passed to
      // EpochToDateTime.
      text = seconds == INT64_MAX || seconds == INT64_MIN ? "NULL" : EpochToDateTime(ts, seconds);
    } else {
      text = FormatByFieldDisplayType(ts, i, value->GetStringValue(ts)).text;
    }
    Print(ts, std::string(name.text) + ": " + text + "\n");
  }
  DeleteCurrentDatabase(ts);
}

void DumpMainTable(ThreadStruct* ts) {
  WaitForDatabaseAccess(ts);
  open_database(ts, true);
  get_database(ts)->QueryDetailRows(ts);
  DeleteCurrentDatabase(ts);
}

void RebuildDatabaseHierarchies(ThreadStruct* ts) { RebuildHierarchies(ts, CommandLineTrueDatabaseUpkeepActions(ts, "force_rebuild")); }

void ForceRebuildDatabaseHierarchies(ThreadStruct* ts) {
  // Set on the command line as well as passed as an argument, for code that looks at the option
  // and not at the parameter.
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  RebuildHierarchies(ts, true);
}

void UpdateDatabaseFilters(ThreadStruct* ts) { RunUpdateDatabaseFilters(ts, FilterScope::kAll, -1, -1); }

void RebuildDatabaseFilters(ThreadStruct* ts) {
  // RunUpdateDatabaseFilters has no parameter for force and reads it from the command line, so
  // this must come before the call.
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  RunUpdateDatabaseFilters(ts, FilterScope::kAll, -1, -1);
}

void UpdateCrossReferenceTable(ThreadStruct* ts) {
  int64_t selected = -1;
  sstring group = CommandLineValue(ts, "cross_reference_table");
  // Text that is no number reads as group 0; a number that names no group builds none.
  if (!group.IsEmpty()) selected = parse_signed_integer(group.text);
  RunUpdateDatabaseFilters(ts, FilterScope::kXrefsOnly, -1, selected);
}

void RebuildCrossReferenceTables(ThreadStruct* ts) {
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  UpdateCrossReferenceTable(ts);
  // The database now holds the profile's current groups.
  write_database_config_snapshot(GetDatabaseInfoHolder(), ts);
}

// Deletes the group's information file before its tables, so that an interrupted drop leaves no
// file describing tables that are gone. The file lies under the current main table's name: for
// group 3 it is <database directory>/<main table>/xrefs/3.cfg. RecoverInterruptedDerivedTables
// therefore resets that name before it drops anything.
void DropXrefTable(ThreadStruct* ts, int64_t group) {
  auto* database = static_cast<SQLDatabase*>(get_database(ts));
  SQLConnection* connection = database->GetSQLConnection(ts);
  sstring info = JoinPath(JoinPath(JoinPath(database->GetDatabaseDirectory(ts), get_main_table_name(ts)), "xrefs"),
                          DecimalText(group) + ".cfg");
  if (FileExists(ts, info)) DeleteFileWithRetry(ts, info, false);
  connection->DropTableIfExistsByName(ts, database->GetXrefTableName(ts, group));
  connection->DropTableIfExistsByName(ts, database->GetBottomLevelXrefTableName(ts, group));
}

// -1 drops every group's tables, those of disabled groups included. A number outside 0 to groups -
// 1 matches none, and nothing is dropped.
void DropXrefTables(ThreadStruct* ts, int64_t selectedGroup) {
  int64_t groups = get_number_of_xref_groups(ts);
  for (int64_t g = 0; g < groups; g++)
    if (selectedGroup == -1 || selectedGroup == g) DropXrefTable(ts, g);
}

void RebuildDatabaseIndices(ThreadStruct* ts) {
  RegisterTaskInIPC(ts);
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  int64_t selected = -1;
  sstring named = CommandLineValue(ts, "field_name");
  if (!named.IsEmpty()) selected = get_database_field_num(ts, named.text);
  // Every negative lookup result becomes -1, so a field_name that is not found selects all fields,
  // as an empty one does.
  if (selected < 0) selected = -1;
  RunUpdateDatabaseFilters(ts, FilterScope::kIndicesOnly, selected, -1);
}

// Drops the sessions table, removes the rows, recomputes the database information, and then
// reports and mails the result. The locks are held until the function returns, so the mail goes
// out before another writer can begin.
void RemoveDatabaseDataAction(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  RegisterTaskInIPC(ts);
  std::vector<sstring> steps{sstring("removing_database_data")};
  if (ts->useSQLDatabase != 0) {
    steps.emplace_back("building_hierarchy_tables");
    steps.emplace_back("building_xrefs_separately");
  } else {
    steps.emplace_back(ProfileFlag(ts, "database.tuning.build_all_indices_simultaneously")
                           ? "building_indices_simultaneously"
                           : "building_indices_separately");
    steps.emplace_back(ProfileFlag(ts, "database.tuning.build_all_xref_tables_simultaneously")
                           ? "building_xrefs_simultaneously"
                           : "building_xrefs_separately");
  }
  ProgressMeter::SetSteps(ts, steps);
  RequireSQL(ts, "removing database data");

  ActionDatabaseEnd end{ts};
  SQLDatabase* database = NewWritableDatabase(ts);
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  AcquireDatabaseWriteLock(ts);
  RecoverBeforeWriting(ts);
  database = static_cast<SQLDatabase*>(get_database(ts));
  database->DropSessionsTable(ts);
  database->RemoveDatabaseData(ts);
  // The cached range may still reach over rows that are now gone, so it is cleared before the
  // information is computed again.
  GetDatabaseInfoHolder()->ClearCachedDateRange(ts);
  {
    // A scratch node: what is computed into it is not read here. It is a plain pointer, so the
    // error path has to delete it before raising the error again.
    ConfigNode* info = new_ConfigNode_named(ts, nullptr, "database_info");
    try {
      compute_database_info(ts, sstring(gs->currentProfile->GetName()), info, true);
    } catch (...) {
      delete_ConfigNode(ts, info);
      throw;
    }
    delete_ConfigNode(ts, info);
  }
  // A fresh object carries over nothing the old one remembered from before the removal. The write
  // lock is held by the thread and not by the database object, so it stays in force.
  database = NewWritableDatabase(ts);

  // The result names the filter whose rows went.
  sstring filter("true");
  // volatile.filters wins over the command line's filters option; with neither, the result text
  // names "true", the filter that matches every row.
  ConfigNode* requested = gs->root->GetSubnode(ts, "volatile.filters", false, false, false, true);
  if (requested != nullptr) {
    filter = requested->GetStringValue(ts);
  } else if (!CommandLineValue(ts, "filters").IsEmpty()) {
    filter = CommandLineValue(ts, "filters");
  }
  // Must be set before the description is expanded, since the text takes the filter from param1.
  // Escaping keeps expression markers inside the filter as plain text.
  config_set_string(ts, gs->root, "volatile.param1", EscapeExpressionMarkers(filter).text);
  sstring text(ExpandLangExpression(ts, "$lang_admin.log.remove_database_data_description"));
  SetActionResult(ts, database->GetDatabaseDirectory(ts), text);
  // Comes after SetActionResult, because the mail is made from the thread's action result.
  SendActionEmail(ts);
}
