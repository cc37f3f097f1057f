// Local copies of remote compressed log files. The remote sources download such a file
// whole into the data directory's TempLogs folder and read it from there through the
// compressed-file reader.
//
// A copy lies in TempLogs/<seconds since 1970>/<process id>/ and is named by a counter
// of the process and the remote name's compression ending only: nothing of the remote
// name reaches the local path. Copies are readable by the owner only (0600); the
// folders get security.temporary_profile_permissions. A copy is removed as soon as it
// has been read (or a download fails), with the folders it leaves empty; the periodic
// clean-up of TempLogs removes what a process that died left behind.
#pragma once

#include <cstdint>
#include <functional>

#include "core/sstring.h"

class ThreadStruct;

// Downloads into a new copy: read is called with a buffer of 10000 bytes until it returns
// 0, and each block is written (with progress, when given, called with the count). The
// copy's path. A failure of read or of the writing (ERROR_WRITING_GZIPPED_LOG_LOCAL)
// removes the copy and raises.
sstring DownloadToTempLogs(ThreadStruct* ts, const char* ending, const std::function<int64_t(char*, int64_t)>& read,
                           const std::function<void(int64_t)>& progress);

// Removes the copy and the per-download folders above it that are left empty; quiet.
void RemoveTempLogsCopy(ThreadStruct* ts, const sstring& path);
