// IPC files, the master process and task registration.
//
// Processes of the system exchange small files in the folder "IPC" of the data
// directory; callers pass bare names. One process is the master: it holds
// IPC/MasterProcessLock.<pid> locked for its whole life, and processes started with
// -mpi <pid> end once that file is no longer locked. A thread context registers its
// task once, writing Task-<pid>-{StartTime,PID,MasterPID,ParentPID,Username,Config}
// and holding Task-<pid>-Lock while the task runs (released when the context ends).
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// ---- Process-wide values ----
// The master process id: from -mpi at start-up, or this process's id once it made
// itself the master; 0 while none is known.
void SetMasterProcessId(int64_t pid);
int64_t GetMasterProcessId();
bool IsMasterProcess();
// The -ppi value (0 when none was given).
void SetParentProcessId(int64_t pid);
int64_t GetParentProcessId();

// Data directory + "IPC/" + name.
sstring IPCFilePath(const sstring& name);
// Makes the IPC folder when it is missing, mode 0700 (an existing folder keeps its mode).
// False when it neither exists nor could be made.
bool MakeIPCFolder(ThreadStruct* ts);

bool IPCFileExistsNamed(ThreadStruct* ts, const sstring& name);
// True when some holder has the IPC file locked (the probe creates a missing file).
bool IsIPCFileLocked(ThreadStruct* ts, const sstring& name);
// Deletes the IPC file; a missing file is no error.
void DeleteIPCFile(ThreadStruct* ts, const sstring& name);
// The file's whole text (the errors of ReadWholeFile).
sstring ReadIPCFile(ThreadStruct* ts, const sstring& name);
// Writes text (and "\n" with newline) to the IPC file, replacing it (the new content
// is complete on disk before it replaces the old) or appending. Nothing happens before
// the preferences are loaded. When the write fails, EmergencySpace is deleted and the
// whole write is tried once more; a second failure raises ERROR_WRITE_FILE (param1 the
// path), or returns false when quiet. True when the file was written.
bool WriteIPCFile(ThreadStruct* ts, const sstring& name, const sstring& text, bool append,
                  bool quiet, bool newline);
// The same for any bytes (NUL bytes included), written as given.
bool WriteIPCFileBytes(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool append,
                       bool quiet);
// The same, replacing, for a file that may hold secrets (a request with its cookies, the
// page made for it): readable by this account only (0600).
bool WriteIPCPrivateFile(ThreadStruct* ts, const sstring& name, const std::string& bytes, bool quiet);
// WriteIPCFile replacing, not quiet, with a newline.
void WriteIPCFileLine(ThreadStruct* ts, const sstring& name, const sstring& text);
// Waits for the IPC file to exist, polling every 10 ms growing by 1 ms to 250 ms, up
// to miscellaneous.ipc_timeout seconds (60 when absent or 0); then raises "Timeout
// while waiting for IPC file to appear (<name>)".
void WaitForIPCFile(ThreadStruct* ts, const sstring& name);

// The master process id (0 in CGI mode). The first call in a process without -mpi
// makes this process the master, once, whichever threads ask at the same time.
int64_t BecomeMasterProcess(ThreadStruct* ts);
// Gives up the master role and forgets the known master: the master file's lock is
// released when this process holds it, and the master id becomes 0. For a process that
// goes through the program's life more than once, as a test program does.
void ForgetMasterProcess();
// Registers the thread's task once (nothing before the preferences are loaded).
void RegisterTaskInIPC(ThreadStruct* ts);
// Data directory + "TemporaryFiles/Task<pid>/" + name; the Task<pid> folder is made
// when missing, unless makeFolder is false (for a file that may never be written: its
// writer calls MakeTaskTemporaryFolder first). The name must be a plain file name.
sstring TaskTemporaryFilePath(ThreadStruct* ts, const sstring& name, bool makeFolder = true);
// Makes the TemporaryFiles/Task<pid> folder of the data directory when missing.
void MakeTaskTemporaryFolder(ThreadStruct* ts);

// Outside CGI mode, a process that knows a master id and is not itself the master ends
// quietly (exit code 0) when the master's lock file is no longer locked. Needs no
// context.
// With QUORLIN_DEBUG exactly "1" it says so on standard output first.
void CheckMasterProcessAlive();
// True when the master process of that id holds its lock file (a lock file that cannot
// be looked at counts as held; a missing one as free).
bool IsMasterProcessAlive(int64_t master);
