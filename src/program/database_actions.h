// The actions that build a profile's database, add new log data to it, or read the log
// data out as text, and the operations they share with the other database actions:
// the build's progress steps, the statistics summary and the action result.
#pragma once

#include <vector>

#include "core/sstring.h"

class Database;
class ThreadStruct;

// build_database: erases the database, creates its tables and reads all the profile's
// log data into them.
void BuildDatabase(ThreadStruct* ts);
// update_database: adds the log data the database has not seen yet; a database whose
// first build never finished is built instead.
void UpdateDatabase(ThreadStruct* ts);
// process_logs: reads and filters the log data like a build and writes each accepted
// entry as a line of text (the console, or command_line.output_file; "none" for no
// output). Nothing is stored.
void ProcessLogsToOutput(ThreadStruct* ts);
void InitProcessLogs(ThreadStruct* ts);
// recreate_profile: erases the database and creates the profile again from the wizard
// options it kept. When that fails, the profile file gets its former text back (the
// ".bak" copy is kept unless the restore succeeded) and the error is raised again.
void RecreateProfile(ThreadStruct* ts);

// Appends the steps of a build (erasing_database only when not for an update) and
// declares them on the thread's progress meter.
void ComputeDatabaseBuildSteps(ThreadStruct* ts, std::vector<sstring>& steps, bool forUpdate);
void AddLogfileIndexSteps(ThreadStruct* ts, std::vector<sstring>& steps);
void AddHierarchyTableSteps(ThreadStruct* ts, std::vector<sstring>& steps);

// Lets go of the action's task lock and database lock.
void ReleaseActionLocks(ThreadStruct* ts);
// When the profile's network.actions_email_address is not empty, mails the result of the
// database action just finished (the thread's actionResult) there. A mail that cannot be
// sent leaves the action as it is: a warning in the task log and the run's output says
// why.
void SendActionEmail(ThreadStruct* ts);
// The statistics of the last read as language values, and the build (or update)
// description made of them as the action result.
void ReportDatabaseBuildStatistics(ThreadStruct* ts, const sstring& directory, bool isBuild);

// The copies an update works on (info_update.cfg, items_update, main_table_update),
// and putting them in place at the end.
void PrepareDatabaseUpdateCopies(ThreadStruct* ts);
// Commits the update: its copies become info.cfg and items in one step (see the source).
void FinishDatabaseUpdateCopies(ThreadStruct* ts);
// For the next writer of the database: finishes the putting in place of an update that
// ended after its commit, or deletes the copies of one that ended before it; true in the
// second case, when hierarchy tables may name items the committed dictionaries lack
// (ResetHierarchiesToDictionaries). Needs the profile's write lock.
bool RecoverDatabaseUpdateCommit(ThreadStruct* ts);
// Brings every field's hierarchy tables into line with its dictionary, cutting back
// rows of items the dictionary does not have.
void ResetHierarchiesToDictionaries(ThreadStruct* ts, Database* database);

// export_database: writes the database as a text export into command_line.directory.
// Takes no database write lock: the database is only read.
void ExportDatabaseAction(ThreadStruct* ts);
// import_database: replaces the database's content by the text export in
// command_line.directory, under the database write lock.
void ImportDatabaseAction(ThreadStruct* ts);
// convert_database_7_to_8: writes the version-7 database of command_line.directory (or,
// on a mysql profile, the version-7 database named by command_line.sql_database_name)
// as a text export into <database directory>/v7export and imports that.
void ConvertDatabase7To8(ThreadStruct* ts);
