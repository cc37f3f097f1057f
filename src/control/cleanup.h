// Housekeeping: what processes leave behind in the data directory is removed once it is
// old, never while a live process still holds it; and the two duties that run on the
// same beat in the web server's serving process: ending when the service asks for it
// (IPC/Terminate) and ending a child whose master process has gone.
//
// DoPeriodicTasks starts a clean-up pass at most once an hour per globals object; across
// processes a pass runs at most once a minute, judged by the age of IPC/LastCleanup.
// Live files are protected by file locks: a task holds IPC/Task-<id>-Lock (which also
// guards the task's other Task-<id>-* files), the master holds
// IPC/MasterProcessLock.<pid>. A lock file is deleted only while the deleting process
// holds its lock, so nobody can be holding a lock on a file that is gone. Deletion never
// follows a symbolic link. Diagnostic lines go to the debug category "c".
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// One beat: a clean-up pass when the last one of this globals object is an hour old (or
// there was none). With ipcChecks, IPC/Terminate ends the process (exit code 0, after
// writing IPC/Killed), and a child whose master has gone ends.
void DoPeriodicTasks(ThreadStruct* ts, bool ipcChecks);

// One clean-up pass over the temporary folders, the lock, export, graph and session
// folders and the IPC folder, unless LastCleanup is younger than a minute or the process
// is a numbered subprocess.
void CleanupTemporaryData(ThreadStruct* ts);

// Deletes the entries of a temporary folder older than
// miscellaneous.temporary_files_lifespan, except the folders of running tasks.
void CleanTemporaryDirectory(ThreadStruct* ts, const sstring& folder);

// Deletes the files below folder older than maximumAge seconds that nobody holds locked
// (folders stay, also when left empty).
void CleanDirectoryByAge(ThreadStruct* ts, const sstring& folder, int64_t maximumAge);

// Deletes the file unless it is locked: a Task-<id>-<name> file is guarded by that
// task's Task-<id>-Lock (its StartTime too: only a pass that finds the task's lock free
// reads it, and the lock goes first), any other file by a lock on itself; a folder is
// cleaned by age instead (a day).
void DeleteFileIfNotLocked(ThreadStruct* ts, const sstring& path);

// The IPC folder's clean-up, at most once a minute (LastCleanup). One pass deletes at most
// kIPCDeletionsPerPass entries, so that a folder left full of ended tasks' files is
// emptied over several processes rather than inside one request; a pass that stops short
// takes back its LastCleanup, and the next pass (the one at this process's exit, or the
// next process's) goes on.
void CleanIPCDirectory(ThreadStruct* ts);
constexpr int64_t kIPCDeletionsPerPass = 100;

// True when the path's last name is "Task" followed by digits and that task runs.
bool IsActiveTaskDirectory(ThreadStruct* ts, const sstring& path);

// The final clean-up of a process: a clean-up pass when the context's clean-up-at-exit
// flag is on, then closes the debug file of the leading word "debug".
void Cleanup(ThreadStruct* ts);
