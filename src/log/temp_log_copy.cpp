/*
 * Copies a stream, pulled block by block through a callback, into a new local file and returns its
 * path. The folder is made first, then the file, and the caller passes the path to
 * RemoveTempLogsCopy when done with it. A download that fails goes through the same removal before
 * the error travels on, so the caller gets either a whole copy or an exception.
 */
#include "log/temp_log_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <ostream>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

constexpr int64_t kDownloadBlockTempLogCopy = 10000;

// Keeps names apart when one process makes several copies within the same second; the first is
// copy-1.
std::atomic<int64_t> copyCounter{0};

// The folder permissions of security.temporary_profile_permissions (0750 when unset);
// the owner can always enter the folders it makes.
int FolderPermissions(ThreadStruct* ts) {
  int permissions = 0750;
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  ConfigNode* setting = preferences != nullptr
                            ? preferences->GetSubnode(ts, "security.temporary_profile_permissions", false, false)
                            : nullptr;
  if (setting != nullptr) {
    char* end = nullptr;
    long value = strtol(setting->GetStringValue(ts), &end, 8);
    // The whole text must be octal and above zero: "750" is read as 0750, while "75x" stops at the
    // x and leaves the default.
    if (end != nullptr && *end == 0 && value > 0) permissions = static_cast<int>(ModeForPermissions(value));
  }
  return permissions | 0700;
}

[[noreturn]] void RaiseWriting(ThreadStruct* ts, const sstring& path, int error) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITING_GZIPPED_LOG_LOCAL");
}

// Makes TempLogs/<seconds>/<pid> (another process may be removing an empty seconds
// folder at the same moment: the chain is tried again then).
sstring MakeDownloadFolder(ThreadStruct* ts) {
  int permissions = FolderPermissions(ts);
  sstring tempLogs = JoinPath(get_log_analysis_info_directory(), "TempLogs");
  MakeDirectory(ts, tempLogs, true, permissions);
  sstring folder;
  for (int attempt = 0; attempt < 3; attempt++) {
    // The clock is read again on each attempt, so a retry may use a new seconds folder.
    sstring seconds = JoinPath(tempLogs, DecimalText(static_cast<int64_t>(time(nullptr))));
    folder = JoinPath(seconds, DecimalText(CurrentProcessId()));
    if (MakeDirectory(ts, seconds, false, permissions) && MakeDirectory(ts, folder, false, permissions)) return folder;
  }
  MakeDirectory(ts, folder, true, permissions);
  return folder;
}

}  // namespace

sstring DownloadToTempLogs(ThreadStruct* ts, const char* ending, const std::function<int64_t(char*, int64_t)>& read,
                           const std::function<void(int64_t)>& progress) {
  sstring folder = MakeDownloadFolder(ts);
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('U'))) *out << "thisTempLogsDirectory=" << folder << "\n";
  sstring path = JoinPath(folder, sstring("copy-") + DecimalText(++copyCounter) + ending);
  int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved first, because the unlink and rmdir calls of the removal can overwrite errno.
    int error = errno;
    RemoveTempLogsCopy(ts, path);
    RaiseWriting(ts, path, error);
  }
  char* buffer = static_cast<char*>(MM_ALLOCATE(ts, kDownloadBlockTempLogCopy, "allocating gunzip buffer"));
  try {
    for (;;) {
      int64_t n = read(buffer, kDownloadBlockTempLogCopy);
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('t')))
        *out << "ReadFromOpenFile return " << n << " bytes read\n";
      // A negative count ends the copy just as 0 does, so read has to raise to report a failure.
      if (n <= 0) break;
      if (progress) progress(n);
      int64_t written = 0;
      // write may take only part of a block: after 4096 of 10000 bytes, the next pass writes the
      // remaining 5904 from offset 4096.
      while (written < n) {
        ssize_t w = write(fd, buffer + written, static_cast<size_t>(n - written));
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        if (w <= 0) RaiseWriting(ts, path, w < 0 ? errno : ENOSPC);
        written += w;
      }
    }
    if (close(fd) != 0) {
      // Cleared before raising, so that the handler does not close the same descriptor number
      // again.
      fd = -1;
      RaiseWriting(ts, path, errno);
    }
    fd = -1;
  } catch (...) {
    MM_FREE(buffer);
    if (fd >= 0) close(fd);
    RemoveTempLogsCopy(ts, path);
    throw;
  }
  MM_FREE(buffer);
  return path;
}

void RemoveTempLogsCopy(ThreadStruct* ts, const sstring& path) {
  if (path.IsEmpty()) return;
  unlink(path.text);
  // The process folder, then the seconds folder, when nothing else is in them.
  sstring folder = path;
  // For TempLogs/1700000000/4242/copy-1.gz this removes 4242, then 1700000000, and leaves
  // TempLogs. rmdir refuses a folder that still holds something, which keeps other copies and ends
  // the climb.
  for (int level = 0; level < 2; level++) {
    int64_t slash = folder.FindLastChar('/');
    if (slash <= 0) return;
    folder = folder.Substring(0, slash);
    if (rmdir(folder.text) != 0) return;
  }
}
