// Building and updating a profile's database, and process_logs.
//
// A build and an update both hold the profile's write lock (Locks/<profile>/
// db_write_lock, taken before the action is dispatched) from start to end, so the
// database folder is never erased or rewritten while another writer is at work; the
// database's own "lock" file is taken once the folder has been erased and made anew.

#include "program/database_actions.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/database_recovery.h"
#include "program/database_upkeep_actions.h"
#include "control/progress_meter.h"
#include "program/run.h"
#include "program/talkback.h"
#include "control/task_log.h"
#include "control/tasks.h"
#include "program/main.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/file_lock.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "config/config_node_cache.h"
#include "core/format_value.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/sync_batch.h"
#include "core/test_kill_point.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/database_exporter.h"
#include "database/database_importer.h"
#include "database/database_info.h"
#include "database/erase_database.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/v7database.h"
#include "database/write_database.h"
#include "log_processing/log_reading.h"
#include "net/smtp.h"
#include "config/read_config_file.h"
#include "tarvic/profile_creation.h"
#include "platform/machine.h"
#include "web/language_module.h"

namespace {

const char* const kHierarchySteps[] = {
    "scanning_itemnum_table_for_hierarchy", "creating_bottomlevelitems_table", "creating_subitems_table",
    "indexing_bli_bli",
    "indexing_bli_superitem",
    "indexing_subitems_subitems",
    "indexing_subitems_superitem",
};

void DebugD(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('d'))) *out << text << "\n";
}

sstring MainDirectory(ThreadStruct* ts) {
  sstring main = get_main_database_directory(ts);
  while (main.length > 1 && main.text[main.length - 1] == '/') main = main.Substring(0, main.length - 1);
  return main;
}

// True unless the profile sets database.tuning.update_database_filters_on_update false.
bool FiltersRunOnUpdate(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->currentProfile->GetSubnode(ts, "database.tuning.update_database_filters_on_update", false,
                                                        false, false, false);
  return node == nullptr || node->GetBoolValue(ts);
}

void WriteReportIdFile(ThreadStruct* ts) {
  ConfigNode* id = ts->gs->volatileRoot->GetSubnode(ts, "update_report_id", false, false, false, false);
  if (id == nullptr) return;
  sstring path = JoinPath(MainDirectory(ts), "writing_for_report_id");
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  WriteWholeFile(ts, sstring(id->GetStringValue(ts)), path);
}

// The load order reached, set in the database information for its next save.
void SetLoadOrderSequence(ThreadStruct* ts, Database* database) {
  int64_t sequence = database->GetLoadOrderSequence(ts);
  if (sequence == -1) return;
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  std::string text = std::to_string(static_cast<uint64_t>(sequence));
  config_set_string(ts, info, "load_order_sequence_number", text.c_str());
}

void StoreLoadOrderSequence(ThreadStruct* ts, Database* database) {
  SetLoadOrderSequence(ts, database);
  // A load that added no row leaves the number as it was: the holder then finds
  // nothing to write.
  GetDatabaseInfoHolder()->Save(ts);
}

// The profile's log source as the summary names it: the pathname (or else the type) of
// each entry.
sstring LogSourceDescription(ThreadStruct* ts) {
  ConfigNode* source = ts->gs->currentProfile->GetSubnode(ts, "log.source", false, false, false, false);
  std::string text;
  int64_t count = source != nullptr ? source->NumNodes(ts) : 0;
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* entry = source->GetSubnodeByNumber(ts, i);
    ConfigNode* name = entry->GetSubnode(ts, "pathname", false, false, false, false);
    if (name == nullptr) name = entry->GetSubnode(ts, "type", false, false, false, false);
    if (!text.empty()) text += ", ";
    text += name != nullptr ? name->GetStringValue(ts) : entry->GetName();
  }
  return sstring(text.c_str());
}

}  // namespace

void ReleaseActionLocks(ThreadStruct* ts) {
  delete ts->taskLock;
  ts->taskLock = nullptr;
  if (ts->databaseLock != nullptr) {
    ts->databaseLock->Release();
    delete ts->databaseLock;
    ts->databaseLock = nullptr;
  }
}

// ---- Steps ----

void AddLogfileIndexSteps(ThreadStruct* ts, std::vector<sstring>& steps) {
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) steps.push_back(sstring("adding_logfile_indices__part_") + DecimalText(i));
}

// Extends the hierarchy tables of every field with the items of the load.
void UpdateAllHierarchyTables(ThreadStruct* ts, Database* database) {
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) database->UpdateHierarchyTables(ts, i, true);
}

void ResetHierarchiesToDictionaries(ThreadStruct* ts, Database* database) {
  // A field whose tables reach past its dictionary has them cut back to it.
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) database->UpdateHierarchyTables(ts, i, false);
}

void AddHierarchyTableSteps(ThreadStruct* ts, std::vector<sstring>& steps) {
  for (const char* name : kHierarchySteps) steps.push_back(sstring(name));
}

void ComputeDatabaseBuildSteps(ThreadStruct* ts, std::vector<sstring>& steps, bool forUpdate) {
  if (!forUpdate) steps.push_back(sstring("erasing_database"));
  ConfigNode* source = ts->gs->currentProfile->GetSubnode(ts, "log.source");
  int64_t sources = source->NumNodes(ts);
  if (sources >= 2) {
    for (int64_t i = 0; i < sources; i++) steps.push_back(sstring("reading_log_data__part_") + DecimalText(i));
  } else {
    steps.push_back(sstring("reading_log_data"));
  }
  steps.push_back(sstring("updating_normalization_tables"));
  AddLogfileIndexSteps(ts, steps);
  steps.push_back(sstring("computing_session_information"));
  int64_t fields = get_database_fields_info(ts)->GetNumberOfFields();
  for (int64_t i = 0; i < fields; i++) AddHierarchyTableSteps(ts, steps);
  if (ConfigNode* groups = ts->gs->currentProfile->GetSubnode(ts, "database.cross_reference_groups", false, false,
                                                              false, false)) {
    int64_t count = groups->NumNodes(ts);
    for (int64_t j = 0; j < count; j++) {
      ConfigNode* group = groups->GetSubnodeByNumber(ts, j);
      ConfigNode* disabled = group->GetSubnode(ts, "disabled", false, false, false, false);
      if (disabled != nullptr && disabled->GetBoolValue(ts)) continue;
      steps.push_back(sstring("building_xref_tables__part_") + DecimalText(j));
    }
  }
  ProgressMeter::SetSteps(ts, steps);
}

// ---- Results ----

void SendActionEmail(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) return;
  auto profileText = [&](const char* path) {
    ConfigNode* node = gs->currentProfile->GetSubnode(ts, path, false, false, false, false);
    return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
  };
  sstring recipient = profileText("network.actions_email_address");
  if (recipient.IsEmpty()) return;
  sstring profileName;
  LookupCurrentProfileName(ts, profileName);
  // The values are shown in the texts, never expanded themselves.
  config_set_sstring(ts, gs->volatileRoot, "param1",
                     EscapeExpressionMarkers(sstring(config_get_string(ts, gs->commandLine, "action"))));
  config_set_sstring(ts, gs->volatileRoot, "param2", EscapeExpressionMarkers(profileName));
  config_set_sstring(ts, gs->volatileRoot, "param3", EscapeExpressionMarkers(ts->actionResult));
  sstring subject(ExpandLangExpression(ts, "$lang_admin.action_emails.subject"));
  sstring body(ExpandLangExpression(ts, "$lang_admin.action_emails.content"));
  sstring sender;
  for (const char* path : {"network.action_return_address", "network.actions_return_address", "network.return_address"}) {
    if (gs->currentProfile->GetSubnode(ts, path, false, false, false, false) != nullptr) {
      sender = profileText(path);
      break;
    }
  }
  if (sender.IsEmpty()) {
    ConfigNode* node = gs->preferences->GetSubnode(ts, "email.return_address", false, false, false, false);
    sender = node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
  }
  if (sender.IsEmpty()) sender = "quorlin@localhost";
  // A line end inside a header value would start a header of its own.
  auto oneLine = [](const sstring& text) {
    std::string out;
    for (const char* p = text.text; *p; p++)
      if (*p != '\r' && *p != '\n') out.push_back(*p);
    return sstring(out.c_str());
  };
  subject = oneLine(subject);
  sender = oneLine(sender);
  recipient = oneLine(recipient);
  sstring message = sstring("Subject: ") + subject + "\r\nFrom: " + sender + "\r\nTo: " + recipient + "\r\n\r\n" + body + "\r\n";
  try {
    SendEmailViaSMTP(ts, sender, recipient, message);
  } catch (const sstring& error) {
    // The action's work is done and recorded; only the news of it did not go out.
    sstring reason = error;
    ts->ClearError();
    SetErrorParameter(ts, 1, sstring(config_get_string(ts, gs->commandLine, "action")));
    SetErrorParameter(ts, 2, recipient);
    SetErrorParameter(ts, 3, reason);
    sstring warning(ExpandLangExpression(ts, "$lang_messages.WARNING_ACTION_EMAIL_NOT_SENT"));
    TaskLog(ts, "WARNING", TaskLogAction(ts), TaskLogProfileName(ts), TaskLogRemoteHost(ts), "", "", warning);
    WriteActionOutput(ts, (sstring("Warning: ") + warning + "\n").text);
  }
}

void ReportDatabaseBuildStatistics(ThreadStruct* ts, const sstring& directory, bool isBuild) {
  GlobalsStruct* gs = ts->gs;
  int64_t lines = 0;
  int64_t bytes = 0;
  int64_t duration = 0;
  if (ts->progressMeter != nullptr) {
    lines = static_cast<int64_t>(ts->progressMeter->linesProcessed.load());
    bytes = static_cast<int64_t>(ts->progressMeter->bytesProcessed.load());
    if (ts->progressMeter->startTime != 0) duration = platform::WallClockSeconds() - ts->progressMeter->startTime;
  }
  if (duration < 0) duration = 0;
  auto set = [&](const char* key, const sstring& value) {
    set_language_string(ts, (std::string("lang_admin.log.") + key).c_str(), value.text);
  };
  // Pathnames are outside text: shown, never expanded.
  set("LOG_SOURCE_DESCRIPTION", EscapeForMessage(LogSourceDescription(ts)));
  set("NUM_LOG_ENTRIES", sstring());
  set("NUM_LOG_ENTRIES_PER_SECOND", sstring());
  set("LOG_ENTRIES_ACCEPTED", DecimalText(gs->logEntriesAccepted));
  set("LOG_LINES_PROCESSED", DecimalText(lines));
  set("LOG_LINES_PROCESSED_PER_SECOND",
      duration == 0 ? sstring("n/a") : format(ts, DecimalText(lines / duration).text, "integer"));
  set("LOG_BYTES_PROCESSED", format(ts, DecimalText(bytes).text, "bandwidth"));
  set("LOG_BYTES_PROCESSED_PER_SECOND",
      duration == 0 ? sstring("n/a") : format(ts, DecimalText(bytes / duration).text, "bandwidth"));
  set("DURATION", format(ts, DecimalText(duration).text, "duration_compact"));
  const char* key = isBuild ? "$lang_admin.log.build_database_description" : "$lang_admin.log.update_database_description";
  sstring text(ExpandLangExpression(ts, key));
  SetActionResult(ts, directory, text);
  // The summary is the run's answer on the command line too, below the last progress
  // line.
  if (ts->progressMeter != nullptr) ts->progressMeter->EndConsoleLine(true);
  WriteActionOutput(ts, (text + "\n").text);
}

// ---- Build ----

namespace {

// Stops asking for the visit of stored rows when the load and its pass end, in success
// or failure.
struct StoredRowsVisitScope {
  ThreadStruct* ts;
  ~StoredRowsVisitScope() {
    try {
      OptimizeRowsAsStored(ts, false);
    } catch (...) {
      ts->ClearError();
    }
  }
};

void BuildDatabaseSteps(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ts->rebuildingAllRows = true;
  RegisterTaskInIPC(ts);
  // A report that waits for the database is let in between two rows.
  if (ts->progressMeter != nullptr) ts->progressMeter->watchReportLock.store(true);
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  std::vector<sstring> steps;
  ComputeDatabaseBuildSteps(ts, steps, false);
  if (ts->useSQLDatabase == 0)
    RAISE_MESSAGE(ts, "Internal: build_database needs a profile whose database is on an SQL back end");
  if (ts->subprocessNumber == 0) {
    DeleteCurrentDatabase(ts);
    gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  }
  DebugD(ts, "Created SQL database");
  // The folder is erased before the database's lock file in it is taken; the profile's
  // write lock keeps other writers out meanwhile. An import that died leaves nothing
  // behind either.
  RecoverDatabaseImport(ts);
  ProgressMeter::StartStep(ts, sstring("erasing_database"), 1);
  EraseDatabase(ts);
  ProgressMeter::FinishStep(ts, sstring("erasing_database"));
  AcquireDatabaseWriteLock(ts);
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  database->DropSessionsTable(ts);
  ProgressMeter::StopIfCancelled(ts);
  WriteReportIdFile(ts);
  config_set_string(ts, gs->commandLine, "action", "build_database");

  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  config_set_bool(ts, holder->GetDatabaseInfoNode(ts), "database_build_started", true);
  holder->Save(ts);
  holder->ClearCachedDateRange(ts);
  // From here to the commit below nothing waits for the disk file by file: the erase
  // and the information saying the build has not finished are on disk already, and a
  // run that finds that information builds again whatever else a crash left (the
  // tables made next among it).
  sstring remade = MainDirectory(ts);
  SyncBatchScope batch(SyncBatchKind::kAllOrNothing, remade.text);
  database->CreateMainTable(ts);
  database->CreateItemnumTable(ts);
  DebugD(ts, "Created SQL tables");
  // The filter pass below would read every stored row again: the load feeds its builds
  // as it stores the rows instead, when the pass allows (only internal_optimize).
  bool filtersRun = FiltersRunOnUpdate(ts);
  StoredRowsVisitScope storedRowsVisit{ts};
  OptimizeRowsAsStored(ts, filtersRun);
  DebugD(ts, "Reading from log source");
  ProcessLogs(ts, true, false, false);
  DebugD(ts, "Done reading log source");

  config_set_string(ts, gs->commandLine, "force_rebuild", "true");
  ts->rebuildingAllRows = true;
  if (filtersRun) ApplyDatabaseFiltersToNewRows(ts);
  OptimizeRowsAsStored(ts, false);
  DebugD(ts, "Writing itemnums tables");
  // The dictionaries stay open for the hierarchy step right after, which scans each
  // whole and closes it: closed here, each would be written out and read back whole
  // in between.
  database->UpdateNormalizationTables(ts, true);
  DebugD(ts, "Done itemnums tables");
  UpdateAllHierarchyTables(ts, database);
  wait_for_database_users(database, ts, gs->logEntriesAccepted);
  // The last point where a cancel leaves the build unfinished, as any failed build; one
  // that comes later is answered when the task ends.
  ProgressMeter::StopIfCancelled(ts, true);
  // Only a build that got this far counts as done: the filter pass and the pause save
  // the information before, and a build that dies before here must be made again.
  TestKillPoint("commit");
  // The commit: every table, dictionary and folder the build wrote reaches the disk in
  // one sync of their filesystem, and only then the information saying the build is
  // done, synced on its own (the batch is closed). A crash before that sync returns, or
  // before the information is on disk, leaves a database that the next run builds
  // again; after it, the information names only what is whole on disk.
  CommitSyncBatch(ts, MainDirectory(ts).text);
  TestKillPoint("commit");
  config_set_bool(ts, holder->GetDatabaseInfoNode(ts), "initial_build_done", true);
  // The load order goes in the same save: one write of the information rather than
  // two after a build.
  SetLoadOrderSequence(ts, database);
  // The configuration snapshot comes after the commit: opening a database and its
  // information take a snapshot on disk as a built database's, so it must not exist
  // (nor be an empty file after a power loss) while the build can still be cut short.
  save_database_config_and_info(ts);
  ReportDatabaseBuildStatistics(ts, MainDirectory(ts), true);
  DeleteCurrentDatabase(ts);
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->Kill(true);
    delete ts->progressMeter;
    ts->progressMeter = nullptr;
  }
  ReleaseActionLocks(ts);
  AppendToMessagesLog("Done with BuildDatabase()");
}

}  // namespace

void BuildDatabase(ThreadStruct* ts) {
  int64_t start = platform::WallClockSeconds();
  try {
    BuildDatabaseSteps(ts);
  } catch (const sstring&) {
    StartUsageReport(ts, true, start);
    throw;
  }
  StartUsageReport(ts, false, start);
  SendActionEmail(ts);
}

// ---- Update ----

void PrepareDatabaseUpdateCopies(ThreadStruct* ts) {
  sstring main = MainDirectory(ts);
  sstring info = JoinPath(main, "info.cfg");
  sstring infoCopy = JoinPath(main, "info_update.cfg");
  DebugD(ts, std::string("Moving aside ") + info.text + " to " + infoCopy.text + " for database update");
  CopyFileContents(ts, info.text, infoCopy.text, false);
  DebugD(ts, std::string("Using copy ") + infoCopy.text + " as info.cfg during the update");
  // Every update makes its copy anew, so no crash needs what a save wrote to it.
  ts->SetDatabaseInfoPathname(infoCopy, true);
  sstring items = JoinPath(main, "items");
  sstring itemsCopy = JoinPath(main, "items_update");
  DebugD(ts, std::string("Moving aside ") + items.text + " to " + itemsCopy.text + " for database update");
  // A copy left by a failed update is stale: the update starts from the real items.
  if (FileExists(ts, itemsCopy)) DeletePath(ts, itemsCopy, true, false, false);
  if (FileExists(ts, items))
    // Linked, not copied: a dictionary unshares its files before its first change, so an
    // update that adds nothing copies nothing, and the committed items stay as they were.
    LinkDirectoryTree(ts, items, itemsCopy, PermissionsPreference(ts, "database_directory_permissions"));
  DebugD(ts, std::string("Using copy ") + itemsCopy.text + " as items during the update");
  ts->SetItemsDirectory(itemsCopy);
  ts->SetMainTableName(sstring("main_table_update"));
  // The update's load table and its filter tables: the next update drops or makes them
  // anew, so their bookkeeping files need not wait for the disk.
  // The filter tables are numbered between the configured prefix and suffix.
  sstring framed = sql_table_name(ts, sstring("f_main_table_p\x01"));
  int64_t mark = framed.FindChar('\x01');
  ts->scratchTableNames.clear();
  ts->scratchTableNames.emplace_back(sql_table_name(ts, sstring("main_table_update")), sstring());
  if (mark >= 0) ts->scratchTableNames.emplace_back(framed.Substring(0, mark), sstring(framed.text + mark + 1));
}

namespace {

// The commit of an update. Its information (info_update.cfg) and its dictionaries
// (items_update) become the database's in one step: once both are whole on disk, the
// mark file below is put into items_update, and from then on the update counts as done.
// The folders are then exchanged in one rename (items always names a whole folder),
// info.cfg is replaced by the update's information, the old folder goes, and the mark
// last. A run that finds the mark (in items_update or, after the exchange, in items)
// finishes those steps; one that finds items_update without it rolls the update back.
const char kUpdateCommittedMark[] = "update_committed";

struct UpdateCopyPaths {
  sstring info, infoCopy, items, itemsCopy, aside;
  explicit UpdateCopyPaths(ThreadStruct* ts) {
    sstring main = MainDirectory(ts);
    info = JoinPath(main, "info.cfg");
    infoCopy = JoinPath(main, "info_update.cfg");
    items = JoinPath(main, "items");
    itemsCopy = JoinPath(main, "items_update");
    aside = JoinPath(main, "items.moved");
  }
};

// The steps after the commit; each may have been done already by a run that died.
void CompleteUpdateCommit(ThreadStruct* ts, const UpdateCopyPaths& paths) {
  // The mark still in items_update: not exchanged yet (or, where the exchange goes by way
  // of the aside name, cut short with items missing, which the exchange then renames).
  if (FileExists(ts, JoinPath(paths.itemsCopy, kUpdateCommittedMark)))
    ExchangePaths(ts, paths.itemsCopy, paths.items, paths.aside);
  TestKillPoint("commit");
  sstring updated = ReadWholeFileToString(ts, paths.infoCopy);
  if (!FileHoldsText(ts, paths.info, updated.text, updated.length)) WriteWholeFile(ts, updated, paths.info);
  TestKillPoint("commit");
  // The old dictionaries leave the database folder in one rename each and are deleted
  // off the main thread: nothing reads them once the exchange is done.
  for (const sstring& old : {paths.itemsCopy, paths.aside})
    if (FileExists(ts, old)) DeleteInBackground(ts, old);
  TestKillPoint("commit");
  sstring mark = JoinPath(paths.items, kUpdateCommittedMark);
  if (FileExists(ts, mark)) DeleteFileWithRetry(ts, mark, false);
}

}  // namespace

void FinishDatabaseUpdateCopies(ThreadStruct* ts) {
  UpdateCopyPaths paths(ts);
  DebugD(ts, std::string("Moving ") + paths.infoCopy.text + " to " + paths.info.text + " after database update");
  DebugD(ts, std::string("Moving ") + paths.itemsCopy.text + " to " + paths.items.text + " after database update");
  TestKillPoint("commit");
  MakeDirectoryPath(ts, paths.itemsCopy.text, PermissionsPreference(ts, "database_directory_permissions"));
  // The commit. Nothing the update wrote waited for the disk file by file (the rows it
  // appended to the main table, the tables it made or merged, the dictionaries it
  // unshared or grew); its information's saves and its dictionaries' linked names never
  // did. All of them reach the disk here together, and only then is the mark written,
  // synced on its own (the batch is closed). What each guarantee needs stays in order:
  //  - a crash before the mark is on disk rolls the update back: items and info.cfg were
  //    never written, the rows past the committed load order go, and the hierarchy
  //    tables are made again from the dictionaries;
  //  - the tables the update changes in place are announced by the recovery mark, which
  //    reached the disk when it was set, before any of those changes could;
  //  - once the mark is on disk, everything it commits is whole on disk with it.
  CommitSyncBatch(ts, MainDirectory(ts).text);
  TestKillPoint("commit");
  WriteWholeFile(ts, sstring("committed\n"), JoinPath(paths.itemsCopy, kUpdateCommittedMark));
  TestKillPoint("commit");
  CompleteUpdateCommit(ts, paths);
  ts->SetDatabaseInfoPathname(sstring());
  ts->SetItemsDirectory(sstring());
  ts->SetMainTableName(sstring());
  ts->scratchTableNames.clear();
}

bool RecoverDatabaseUpdateCommit(ThreadStruct* ts) {
  UpdateCopyPaths paths(ts);
  if (FileExists(ts, JoinPath(paths.itemsCopy, kUpdateCommittedMark)) ||
      FileExists(ts, JoinPath(paths.items, kUpdateCommittedMark))) {
    DebugD(ts, "An update ended after its commit; putting its copies in place");
    CompleteUpdateCommit(ts, paths);
    // The information read so far is the one the update replaced.
    GetDatabaseInfoHolder()->Forget(ts);
    return false;
  }
  if (!FileExists(ts, paths.itemsCopy)) return false;
  DebugD(ts, "An update ended before its commit; its copies go");
  DeletePath(ts, paths.itemsCopy, true, false, false);
  return true;
}

namespace {

// Where an update's saves write: the committed database itself (an update that found
// nothing new) or the update's copies, which only its commit makes the database's.
enum class UpdateSavesGoTo { kCommittedDatabase, kUpdateCopies };

// What every update does once its read is done (none, where the log source held nothing
// new), so that a step added here reaches both kinds: the hierarchy tables extended with
// the new items, and made again where a killed rebuild left them dropped; the figures
// reported; the cached date range forgotten and the information and configuration
// snapshot saved (beforeSaves runs just before the saves). The last point where a cancel
// leaves the database as it was stands where the writes make that true. On the committed
// database each save (the date range's, then the information's and snapshot's) replaces
// its file whole and is a commit of its own, so the cancel is answered before the first
// of them: a cancel between two would leave half the update's records. On the copies no
// save reaches the database before the commit, so the cancel comes after them, the
// latest it can, and a cancel during the saves still rolls the update back.
void FinishUpdateAfterRead(ThreadStruct* ts, Database* database, UpdateSavesGoTo saves,
                           const std::function<void()>& beforeSaves = {}) {
  GlobalsStruct* gs = ts->gs;
  // On the committed database each field's tables are built in place (as a report
  // builds them), their progress file written after them, so a kill in the middle leaves
  // the work to the next writer.
  UpdateAllHierarchyTables(ts, database);
  config_set_bool(ts, gs->volatileRoot, "no_data_found", gs->logEntriesAccepted == 0);
  ReportDatabaseBuildStatistics(ts, MainDirectory(ts), false);
  if (saves == UpdateSavesGoTo::kCommittedDatabase) ProgressMeter::StopIfCancelled(ts, true);
  GetDatabaseInfoHolder()->ClearCachedDateRange(ts);
  if (beforeSaves) beforeSaves();
  save_database_config_and_info(ts);
  if (saves == UpdateSavesGoTo::kUpdateCopies) ProgressMeter::StopIfCancelled(ts, true);
}

// The end of an update that found nothing new, on the committed database (open and
// locked): what such an update reports and records, without the copies and the commit
// of one that adds rows. Its writes replace each file whole (info.cfg only where the
// cached date range goes or the information changed, the configuration snapshot only
// where the profile's fields changed), each a commit of its own.
void FinishNothingNewUpdate(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  DebugD(ts, "The log source holds nothing new; the database stays as it is");
  WriteReportIdFile(ts);
  RecordNothingNewForDatabaseFilters(ts);
  gs->logEntriesAccepted = 0;
  FinishUpdateAfterRead(ts, gs->theDatabase, UpdateSavesGoTo::kCommittedDatabase);
  TestKillPoint("nothing_new");
  ClearDerivedTablesMark(ts);
}

}  // namespace

void UpdateDatabase(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  // An import that committed is the database now, also when it replaced one whose
  // build never finished.
  RecoverDatabaseImport(ts);
  if (!database_initial_build_done(ts)) {
    BuildDatabase(ts);
    return;
  }
  RegisterTaskInIPC(ts);
  if (ts->progressMeter != nullptr) ts->progressMeter->watchReportLock.store(true);
  DeleteCurrentDatabase(ts);
  std::vector<sstring> steps;
  ComputeDatabaseBuildSteps(ts, steps, true);
  std::unique_ptr<SyncBatchScope> updateBatch;
  bool nothingNew = false;
  bool skip = true;
  try {
    ts->subprocessNumber = parse_signed_integer(
        gs->internal != nullptr && gs->internal->GetSubnode(ts, "subprocess", false, false, false, false) != nullptr
            ? gs->internal->GetSubnode(ts, "subprocess")->GetStringValue(ts)
            : "0");
    if (ConfigNode* node = gs->currentProfile->GetSubnode(ts, "log.processing.skip_previously_seen_data_on_update",
                                                          false, false, false, false)) {
      if (*node->GetStringValue(ts) != 0) skip = node->GetBoolValue(ts);
    }
    // What a writer that died left is made good on the committed database, before the
    // update copies it.
    if (ts->useSQLDatabase == 1) {
      gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
      AcquireDatabaseWriteLock(ts);
      RecoverBeforeWriting(ts);
      // Known before anything is written: an update that would read nothing new makes no
      // copies and commits nothing.
      nothingNew = skip && LogSourceHoldsNothingNew(ts);
      if (nothingNew) FinishNothingNewUpdate(ts);
      DeleteCurrentDatabase(ts);
    }
  } catch (...) {
    DeleteCurrentDatabase(ts);
    ReleaseActionLocks(ts);
    throw;
  }
  if (nothingNew) {
    ReleaseActionLocks(ts);
    SendActionEmail(ts);
    return;
  }
  try {
    // The update's writes wait for its commit (FinishDatabaseUpdateCopies).
    updateBatch = std::make_unique<SyncBatchScope>(SyncBatchKind::kOrdered);
    PrepareDatabaseUpdateCopies(ts);
    if (ts->useSQLDatabase == 1) gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
    SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
    WriteReportIdFile(ts);
    AcquireDatabaseWriteLock(ts);
    database->CreateMainTable(ts);
    {
      // With internal_optimize alone, the load feeds the indexes and cross-reference
      // groups as it stores the new rows, and the pass below only completes them
      // (see OptimizeRowsAsStored).
      StoredRowsVisitScope storedRowsVisit{ts};
      OptimizeRowsAsStored(ts, true);
      ProcessLogs(ts, true, false, skip);
      StoreLoadOrderSequence(ts, database);
      database->UpdateNormalizationTables(ts);
      // The new rows reach the main table here, also when the filters are off: otherwise
      // they would stay behind in main_table_update and be lost to the next update.
      ApplyDatabaseFiltersToNewRows(ts);
    }
    FinishUpdateAfterRead(ts, database, UpdateSavesGoTo::kUpdateCopies, [&] {
      SQLConnection* connection = database->GetSQLConnection(ts);
      sstring mainTable = sql_table_name(ts, sstring("main_table"));
      connection->ClearTableNumRowsCache(ts, mainTable);
      connection->GetTableNumRows(ts, mainTable);
      connection->ClearTableNumRowsCache(ts, sql_table_name(ts, sstring("main_table_update")));
    });
    DeleteCurrentDatabase(ts);
  } catch (...) {
    // The real info.cfg and items stay as they were; the thread works on them again.
    DeleteCurrentDatabase(ts);
    ts->SetDatabaseInfoPathname(sstring());
    ts->SetItemsDirectory(sstring());
    ts->SetMainTableName(sstring());
    ts->scratchTableNames.clear();
    ReleaseActionLocks(ts);
    throw;
  }
  FinishDatabaseUpdateCopies(ts);
  // The update's cross-reference tables and indices hold what its committed information
  // says.
  ClearDerivedTablesMark(ts);
  ReleaseActionLocks(ts);
  // The update is complete and its locks are free while the mail goes out.
  SendActionEmail(ts);
}

// ---- process_logs ----

namespace {
std::unique_ptr<std::ofstream> processLogsFile;
}

void InitProcessLogs(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  RegisterTaskInIPC(ts);
  ts->processLogsOutput = nullptr;
  processLogsFile.reset();
  if (!IsDistributedParsingEnabled(ts, false)) {
    ConfigNode* outputFile = gs->commandLine->GetSubnode(ts, "output_file", false, false, false, false);
    sstring name = outputFile != nullptr ? sstring(outputFile->GetStringValue(ts)) : sstring();
    if (name.IsEmpty()) {
      // The run's standard output (a web request's action shows it on its answer page).
      ts->processLogsOutput = gs->standardOutput != nullptr ? gs->standardOutput : &std::cout;
    } else if (name != "none") {
      processLogsFile = std::make_unique<std::ofstream>(name.text, std::ios::out | std::ios::trunc);
      if (!*processLogsFile) {
        SetErrorParameter(ts, 1, name);
        processLogsFile.reset();
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
      }
      ts->processLogsOutput = processLogsFile.get();
    }
  }
  ConfigNode* profile = gs->currentProfile;
  auto setMissing = [&](const char* path, const char* value) {
    if (profile->GetSubnode(ts, path, false, false, false, false) == nullptr) config_set_string(ts, profile, path, value);
  };
  setMissing("log.processing.output.field_delimiter", ",");
  setMissing("log.processing.output.output_date_time_format", "%d/%b/%Y %H:%M:%S");
  setMissing("log.processing.output.empty_output_value", "(empty)");
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields");
  bool changed = false;
  for (int64_t i = 0; i < fields->NumNodes(ts); i++) {
    ConfigNode* field = fields->GetSubnodeByNumber(ts, i);
    ConfigNode* type = field->GetSubnode(ts, "type", false, false, false, false);
    if (type == nullptr || strcmp(type->GetStringValue(ts), "string") != 0) continue;
    config_set_string(ts, field, "type", "unnormalized_string");
    changed = true;
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('l')))
      *out << "Overriding type of '" << field->GetName()
           << "' field to unnormalized_string, because we're using parse_logs and normalization is useless\n";
  }
  if (changed) RefreshConfigCaches(ts);
  ts->CacheDatabaseFieldTypes();
  ConfigNode* suppress = profile->GetSubnode(ts, "log.processing.output.suppress_output_header", false, false, false, false);
  if (ts->processLogsOutput != nullptr && (suppress == nullptr || !suppress->GetBoolValue(ts))) {
    std::string delimiter(config_get_string(ts, profile, "log.processing.output.field_delimiter"));
    std::string header;
    for (int64_t i = 0; i < fields->NumNodes(ts); i++) {
      if (i > 0) header += delimiter;
      header += fields->GetSubnodeByNumber(ts, i)->GetName();
    }
    header += "\n";
    *ts->processLogsOutput << header;
    ts->processLogsOutput->flush();
  }
  ts->processLogsInitialized = true;
  ProgressMeter::SetSteps(ts, {sstring("reading_log_data")});
}

void ProcessLogsToOutput(ThreadStruct* ts) {
  InitProcessLogs(ts);
  try {
    ProcessLogs(ts, true, false, false);
  } catch (...) {
    ts->processLogsOutput = nullptr;
    processLogsFile.reset();
    throw;
  }
  if (ts->processLogsOutput != nullptr) ts->processLogsOutput->flush();
  ts->processLogsOutput = nullptr;
  processLogsFile.reset();
}

void RecreateProfile(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* profile = gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  ConfigNode* wizard = profile->GetSubnode(ts, "create_profile_wizard_info", false, false, false, false);
  if (wizard == nullptr) {
    RAISE_MESSAGE(ts,
                  "This profile does not have a create_profile_wizard_info section; it must have been created by an "
                  "earlier version of $PRODUCT_NAME, and cannot be recreated automatically.  Delete the profile and "
                  "create it again from the web interface to recreate it");
  }
  sstring name(profile->GetName());

  DeleteCurrentDatabase(ts);
  gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  EraseDatabase(ts);
  DeleteCurrentDatabase(ts);

  sstring path = ProfileFilePath(ts, profile);
  sstring backup = path + ".bak";
  sstring former = ReadWholeFileToString(ts, path);
  WriteWholeFile(ts, former, backup);

  // The options outlive the profile node they come from.
  ConfigNode* optionsNode = wizard->Clone(ts);
  optionsNode->parentNode = nullptr;
  try {
    delete_node_by_path(ts, (sstring("profiles.") + name).text);
    gs->currentProfile = nullptr;
    gs->logFieldsInfo = nullptr;
    gs->logFieldsInfoNode = nullptr;
    gs->databaseFieldsInfo = nullptr;
    gs->databaseFieldsInfoNode = nullptr;
    create_profile_from_wizard_options(ts, name, optionsNode);
  } catch (const sstring& error) {
    sstring text = error;
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
      *out << "Error recreating profile '" << name.text << "' (" << text.text << "); restoring original profile\n";
    // The database is gone already; the profile must not be. The copy stays until the
    // former text is back in place (written whole, then renamed over the file).
    WriteWholeFile(ts, former, path);
    unlink(backup.text);
    delete_ConfigNode(ts, optionsNode);
    throw;
  }
  delete_ConfigNode(ts, optionsNode);
  unlink(backup.text);
}

// ---- Text export, import and the version-7 conversion ----

namespace {

sstring CommandLineText(ThreadStruct* ts, const char* name) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, name, false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// The import into a new writable database object, made the current one for the time of
// the import, under the database write lock.
void ImportIntoProfileDatabase(ThreadStruct* ts, const sstring& directory, const char* databaseName) {
  DeleteCurrentDatabase(ts);
  SQLDatabase* database = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  ts->gs->theDatabase = database;
  try {
    database->GetSQLConnection(ts)->UseDatabase(ts, databaseName, true);
    AcquireDatabaseWriteLock(ts, database);
    DatabaseImporter importer(ts, directory, database);
  } catch (...) {
    DeleteCurrentDatabase(ts);
    throw;
  }
  DeleteCurrentDatabase(ts);
}

}  // namespace

void ExportDatabaseAction(ThreadStruct* ts) {
  sstring directory = CommandLineText(ts, "directory");
  if (directory.IsEmpty()) RAISE_MESSAGE(ts, "You must specify the directory to export to with -d {pathname}");
  RegisterTaskInIPC(ts);
  ProgressMeter::SetSteps(ts, {sstring("exporting_itemnums"), sstring("exporting_main_table")});
  std::unique_ptr<SQLDatabase> database(new SQLDatabase(ts, get_main_database_directory(ts), sstring(), true));
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  DatabaseExporter exporter(ts, directory, database.get());
  database.reset();
  delete ts->taskLock;
  ts->taskLock = nullptr;
}

void ImportDatabaseAction(ThreadStruct* ts) {
  sstring directory = CommandLineText(ts, "directory");
  if (directory.IsEmpty()) RAISE_MESSAGE(ts, "You must specify the directory to import from with -d {pathname}");
  RegisterTaskInIPC(ts);
  ProgressMeter::SetSteps(ts, {sstring("importing_itemnums"), sstring("importing_main_table")});
  if (ts->useSQLDatabase == 0) RAISE_MESSAGE(ts, "Internal: import_database needs a profile whose database is on an SQL back end");
  try {
    ImportIntoProfileDatabase(ts, directory, nullptr);
  } catch (...) {
    ReleaseActionLocks(ts);
    throw;
  }
  ReleaseActionLocks(ts);
}

void ConvertDatabase7To8(ThreadStruct* ts) {
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('Q'))) *out << "Converting Database 7 To 8\n";
  sstring directory = CommandLineText(ts, "directory");
  if (directory.IsEmpty())
    RAISE_MESSAGE(ts, "You must specify the directory of the database to convert with -d {pathname}");
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  sstring targetName;
  if (ConfigNode* node = profile->GetSubnode(ts, "database.options.server.database_name", false, false, false, false))
    targetName = node->GetStringValue(ts);
  if (targetName.IsEmpty()) targetName = profile->GetName();
  sstring v7Name = CommandLineText(ts, "sql_database_name");
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('Q'))) *out << "v7SQLDatabaseName=" << v7Name.text << "\n";
  if (v7Name.IsEmpty() || v7Name == "\"\"") v7Name = targetName;
  sstring v7Directory = JoinPath(directory, "main");
  RegisterTaskInIPC(ts);
  sstring databaseDirectory = get_database_directory(ts);
  MakeDirectoryPath(ts, databaseDirectory.text, PermissionsPreference(ts, "database_directory_permissions"));
  sstring exportDirectory = JoinPath(databaseDirectory, "v7export");
  try {
    ConfigNode* type = profile->GetSubnode(ts, "database.options.server.type", false, false, false, false);
    if (type != nullptr && strcmp(type->GetStringValue(ts), "mysql") == 0) {
      export_v7_sql_database(ts, exportDirectory, v7Name);
    } else {
      export_v7_database(ts, v7Directory, exportDirectory);
    }
    DebugD(ts, std::string("Importing database from ") + exportDirectory.text);
    if (ts->useSQLDatabase == 0)
      RAISE_MESSAGE(ts, "Internal: convert_database_7_to_8 needs a profile whose database is on an SQL back end");
    // The import runs the database filters over every row again.
    ImportIntoProfileDatabase(ts, exportDirectory, targetName.text);
    DebugD(ts, "Done converting v7 database to v8 format");
  } catch (...) {
    ReleaseActionLocks(ts);
    throw;
  }
  ReleaseActionLocks(ts);
}
