// How tasks on one data directory see each other and share profile databases.
//
// A task is one process, known by its process id once registered; it is live while it
// holds IPC/Task-<id>-Lock. Its IPC values describe it (GetTaskList). A profile's
// database is marked by writing_task_id and reading_task_id in its folder and locked
// through the folder's "lock" file (exclusive for the writer, shared for readers); a
// writing action also holds Locks/<profile>/db_write_lock from its check to its end, so
// that two writers can never both pass the check. A reader of a profile processed in
// real time announces itself and waits until the writer has flushed its rows and lets
// it in (WaitForDatabaseAccess on one side, wait_for_database_users on the other).
// Everything crosses processes through files and file locks and is found by polling.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;

// Fills node with one subnode per task named by its id: profile, username,
// error_message, error_traceback, error_id, writing_db, autodetecting_id, pid,
// master_pid, parent_pid, status, action, using_database_for_profile, report_id (each
// when its IPC value exists) and active (whether the task holds its lock). The IPC
// folder is cleaned first. With activeOnly, only the tasks that hold their lock are
// listed, the values of the others are never read (the folder keeps every ended task's
// values until it is cleaned), and the folder is not cleaned.
void GetTaskList(ThreadStruct* ts, ConfigNode* node, bool activeOnly = false);

// True when IPC/Task-<id>-Lock exists and is held.
bool TaskIsRunning(ThreadStruct* ts, int64_t taskId);

// Whether some live task may be writing the profile's database, judged by its two write
// locks alone: Locks/<profile>/db_write_lock, which a writing action holds from its
// check to its end, and an exclusive hold on the "lock" file of the database folder
// (mainDirectory), which a writer holds while it writes. False only when neither is
// held: then no task writes the database, and nobody needs to read the task list (whose
// cost grows with the IPC folder) to find its writer. A profile name that cannot be a
// folder name gives true.
bool ProfileDatabaseMayBeWritten(ThreadStruct* ts, const sstring& profileName, const sstring& mainDirectory);

// The words of extra options: blanks end words; a quote (", ' or `) opens a section up
// to the same quote (dropped), which ends the word even when it is empty.
std::vector<sstring> SplitExtraOptions(const sstring& text);

// The arguments StartBackgroundTask gives the program (before the foreground run's
// parent id and the automatic options).
std::vector<sstring> BackgroundTaskArguments(ThreadStruct* ts, const sstring& action, const sstring& command,
                                             const sstring& profile, const sstring& reportId, ConfigNode* options,
                                             const sstring& extraOptions, const sstring& originator);

// Closes the database this task has open and gives up its database lock, so that a
// child run of the program can take them.
void ReleaseDatabaseForChild(ThreadStruct* ts);

// Starts the program itself as a task for the action. Foreground: waits and returns
// the child's exit status, leaving the child's error text in ts->childErrorMessage.
// Background: returns 0 once the child is started; withoutAutomaticOptions leaves out
// the master and parent ids and the verbose letters, so the child does not end with
// this process.
int StartBackgroundTask(ThreadStruct* ts, const sstring& action, const sstring& command, const sstring& profile,
                        const sstring& reportId, ConfigNode* options, const sstring& extraOptions,
                        const sstring& originator, bool foreground, bool withoutAutomaticOptions);

// The main folder of the current profile's database, without a trailing "/": the folder
// its database works in, as get_main_database_directory finds it (the configured
// database_directory, expanded, or Databases/<profile>/main for a profile whose name is a
// plain file name).
sstring ProfileDatabaseDirectory(ThreadStruct* ts);

// Marks the thread's task as the writer (or a reader) of the database (null: the current
// database): writing_task_id (reading_task_id) in its folder, the IPC value
// Task-<id>-WritingDB (ReadingDB) = "true", and the exclusive (shared) lock on the
// folder's "lock" file, kept as ts->databaseLock. A reader takes no lock when the
// thread holds one already. Nothing in a subprocess.
void AcquireDatabaseWriteLock(ThreadStruct* ts, Database* database = nullptr);
void AcquireDatabaseReadLock(ThreadStruct* ts, Database* database = nullptr);

// The writer of the current profile's database named by its writing_task_id, or 0.
int64_t DatabaseWriterTaskId(ThreadStruct* ts, const sstring& databaseDirectory);

// Refuses (raising messageKey with the profile's name) when another task writes the
// current profile's database: when Locks/<profile>/db_write_lock is held, or the
// database's writer is another live task. Unless reportOnly, the thread then takes the
// db_write_lock itself (ts->profileWriteLock) and keeps it until the action ends, so no
// second writer passes the check meanwhile. With reportOnly and a profile processed in
// real time it returns at once.
void LockProfileDatabaseForWriting(ThreadStruct* ts, const char* messageKey, bool reportOnly);

// Takes the current profile's db_write_lock (ts->profileWriteLock) for the rest of the
// action, waiting while another writer holds it (the progress label says so, and a
// cancel ends the wait). A thread of a subprocess takes none.
void WaitToLockProfileDatabaseForWriting(ThreadStruct* ts);

// Waits for access to the current profile's database: in real time, announces the
// reader and waits until the writer lets readers in; otherwise refuses with
// ERROR_CANT_ACCESS_DATABASE_WRITING while another live task writes it.
void WaitForDatabaseAccess(ThreadStruct* ts);

// The writer's side of the real-time wait, called where its tables are consistent:
// when a report waits (IsReportGenerationWaiting) and entries were accepted, finishes
// the rows the database loaded so far (Database::FinishLoad), posts
// GeneratingReport_<profile>_ready and waits until no live task announces the profile
// any more, then reloads the database's item tables (Database::LoadItemTables) and
// lowers the flag.
void wait_for_database_users(Database* database, ThreadStruct* ts, int64_t entriesAccepted);

// Writes what changed of the preferences, the schedule (leaving out entries marked
// delete_this_node_before_saving) and the profiles (each under its profile lock), then
// clears the modified marks of the tree.
void save_profile_config(ThreadStruct* ts);
