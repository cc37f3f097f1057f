#include "control/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/process_state.h"
#include "control/tasks.h"
#include "control/upper_layer_hooks.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"

namespace {

const int64_t kPassesPerProcessSeconds = 3600;
const int64_t kPassesAcrossProcessesSeconds = 60;
const int64_t kDay = 86400;
const int64_t kThirtyDays = 2592000;
const int64_t kRecentSeconds = 600;
// Used when the preferences do not say (an older data directory).
const int64_t kDefaultTemporaryFilesLifespan = 86400;

std::ostream* Debug(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('c')); }

sstring DataPath(const char* name) { return JoinPath(get_log_analysis_info_directory(), name); }

// Seconds since the entry itself (a link, not what it points to) was modified; -1 when
// it is gone.
int64_t EntryAge(const sstring& path) {
  struct stat st;
  if (lstat(path.text, &st) != 0) return -1;
  return platform::WallClockSeconds() - static_cast<int64_t>(st.st_mtime);
}

bool IsRealDirectory(const sstring& path) {
  struct stat st;
  return lstat(path.text, &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryExists(const sstring& path) {
  struct stat st;
  return lstat(path.text, &st) == 0;
}

sstring BaseName(const sstring& path) {
  int64_t slash = path.FindLastChar('/');
  return slash < 0 ? path : path.SubstringFrom(slash + 1);
}

sstring FolderOf(const sstring& path) {
  int64_t slash = path.FindLastChar('/');
  return slash < 0 ? sstring() : path.Substring(0, slash);
}

// A preference as a whole number; fallback when it is missing or not a number.
int64_t PreferenceNumber(ThreadStruct* ts, const char* path, int64_t fallback) {
  sstring value;
  if (!LookupConfigValue(ts, path, value) || value.IsEmpty()) return fallback;
  const char* end = nullptr;
  int64_t n = parse_signed_integer(value.text, &end);
  if (end == value.text) return fallback;
  return n;
}

// The entries of a folder as full paths in byte order (dot-names left out).
std::set<std::string> SortedEntries(ThreadStruct* ts, const sstring& folder) {
  std::list<sstring> names;
  ListDirectory(ts, folder, names, false);
  std::set<std::string> paths;
  for (const sstring& name : names) paths.insert(JoinPath(folder, name).text);
  return paths;
}

// Deletes a lock file only while holding its lock, with the debug line.
void DeleteLockFile(ThreadStruct* ts, const sstring& path) {
  LockProbe result = DeleteLockFileIfFree(path.text);
  if (result == LockProbe::kFree) {
    if (std::ostream* d = Debug(ts)) *d << "Deleted " << path << "\n";
  } else if (CountsAsHeld(result)) {
    if (std::ostream* d = Debug(ts)) *d << "Not deleting " << path << " because it is locked\n";
  }
}

// Writes LastCleanup; false when the IPC folder cannot take it (a data directory that
// cannot be written is not cleaned either).
bool MarkCleanup(ThreadStruct* ts) { return WriteIPCFile(ts, "LastCleanup", "LastCleanup", false, true, true); }

// One entry of the IPC folder as a pass sees it: its name and type from the listing,
// and its modification time once asked for (one fstatat, kept for the pass).
struct IPCEntry {
  // Into the pass's buffer of names, each followed by a NUL.
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
  // A plain task file's task (an index into the pass's tasks), else -1.
  int32_t task = -1;
  bool statted = false;
  bool exists = false;
  // Files of its task were deleted: its state is asked afresh.
  bool touched = false;
  int64_t mtime = 0;
};

// A task seen in the listing: its lock's place in the sorted listing (-1 when the listing
// has none) and what the lock was found as, asked once a pass.
struct IPCTask {
  int64_t lock = -1;
  bool asked = false;
  LockProbe probe = LockProbe::kMissing;
};

// The length of "Task-<digits>-" when the name is a plain task file: a regular file
// whose word has no '-' and is "Lock" (isLock) or does not end in "Lock". Only such
// files' fate follows from their task's lock alone, so only they may be passed over
// while the task runs; every other name (0) takes the full path.
size_t PlainTaskPrefix(std::string_view name, unsigned char type, bool& isLock) {
  isLock = false;
  if (type != DT_REG || name.compare(0, 5, "Task-") != 0) return 0;
  size_t i = 5;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
  if (i == 5 || i > 5 + 18 || i >= name.size() || name[i] != '-') return 0;
  const char* word = name.data() + i + 1;
  size_t wordLength = name.size() - i - 1;
  if (wordLength == 0 || memchr(word, '-', wordLength) != nullptr) return 0;
  isLock = wordLength == 4 && memcmp(word, "Lock", 4) == 0;
  if (!isLock && wordLength >= 4 && memcmp(word + wordLength - 4, "Lock", 4) == 0) return 0;
  if (strstr(word, "MasterProcessLock.") != nullptr) return 0;
  return i + 1;
}

bool NameEndsWith(std::string_view name, const char* tail, size_t length) {
  return name.size() >= length && memcmp(name.data() + name.size() - length, tail, length) == 0;
}

// The IPC folder's two stages, deleting at most kIPCDeletionsPerPass entries (a task's
// lock with its request and result counts once). When that budget runs out before the
// folder is gone through, the pass's mark is taken back, so that the next pass goes on
// where this one stopped instead of a minute later.
//
// A busy server's folder holds thousands of recent files of tasks that ended minutes
// ago, so the pass lists the folder once, asks each task's lock once, passes over the
// plain files of a running task without a look (none of them can go while it runs), and
// reads every other entry's time once, relative to the open folder; a young file that no
// rule could take costs no path.
void CleanIPCStages(ThreadStruct* ts) {
  sstring folder = DataPath("IPC");
  int dirFd = open(folder.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  // The names go into one buffer (no allocation for each), the entries point into it
  // once it is whole.
  std::string names;
  std::vector<std::pair<size_t, unsigned char>> listed;
  while (struct dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    listed.emplace_back(names.size(), d->d_type);
    names += d->d_name;
    names += '\0';
  }
  std::vector<IPCEntry> entries(listed.size());
  for (size_t k = 0; k < listed.size(); k++) {
    const char* name = names.data() + listed[k].first;
    entries[k].name = std::string_view(name, strlen(name));
    entries[k].type = listed[k].second;
  }
  // Byte order, as the folder was always gone through. Names share long beginnings
  // (Task-<id>-...), so the sort compares their first 16 bytes as two numbers and only
  // ties by the whole name.
  struct Keyed {
    uint64_t high, low;
    IPCEntry* entry;
  };
  auto bytesAt = [](std::string_view name, size_t from) {
    unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (from < name.size()) memcpy(bytes, name.data() + from, std::min<size_t>(8, name.size() - from));
    uint64_t key = 0;
    for (unsigned char b : bytes) key = key << 8 | b;
    return key;
  };
  std::vector<Keyed> keyed(entries.size());
  for (size_t k = 0; k < entries.size(); k++)
    keyed[k] = Keyed{bytesAt(entries[k].name, 0), bytesAt(entries[k].name, 8), &entries[k]};
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.entry->name < b.entry->name;
  });
  std::vector<IPCEntry*> order(entries.size());
  for (size_t k = 0; k < keyed.size(); k++) order[k] = keyed[k].entry;

  // A folder path naming a task itself would make every entry look like a task's: then
  // every entry takes the full path.
  bool plainFolder = !folder.Contains("Task-");
  bool folderNamesMaster = folder.Contains("MasterProcessLock.");
  // A task's plain files sit together in byte order (other names may sit among them).
  std::vector<IPCTask> tasks;
  const IPCEntry* lastPlain = nullptr;
  size_t lastPrefix = 0;
  for (size_t k = 0; k < order.size() && plainFolder; k++) {
    IPCEntry& e = *order[k];
    bool isLock;
    size_t prefix = PlainTaskPrefix(e.name, e.type, isLock);
    if (prefix == 0) continue;
    if (lastPlain == nullptr || prefix != lastPrefix || e.name.compare(0, prefix, lastPlain->name, 0, prefix) != 0)
      tasks.emplace_back();
    e.task = static_cast<int32_t>(tasks.size() - 1);
    if (isLock) tasks.back().lock = static_cast<int64_t>(k);
    lastPlain = &e;
    lastPrefix = prefix;
  }

  auto pathOf = [&](const IPCEntry& e) { return JoinPath(folder, e.name.data()); };
  auto findEntry = [&](std::string_view name) -> IPCEntry* {
    auto it = std::lower_bound(order.begin(), order.end(), name,
                               [](const IPCEntry* a, std::string_view n) { return a->name < n; });
    return it != order.end() && (*it)->name == name ? *it : nullptr;
  };
  // What the task's lock was found as (a deletion asks again under the lock, so a task
  // that ends meanwhile only waits for the next pass). A lock the listing lacks is taken
  // as missing: its task's files then take the full path, whose deletions ask again.
  auto taskLockState = [&](const IPCEntry& e) {
    IPCTask& t = tasks[static_cast<size_t>(e.task)];
    if (!t.asked) {
      t.asked = true;
      t.probe = t.lock < 0 ? LockProbe::kMissing : ProbeFileLock(pathOf(*order[static_cast<size_t>(t.lock)]).text);
    }
    return t.probe;
  };
  auto heldTask = [&](const IPCEntry& e) { return e.task >= 0 && CountsAsHeld(taskLockState(e)); };
  auto isTaskLock = [&](const IPCEntry& e) {
    return e.task >= 0 && tasks[static_cast<size_t>(e.task)].lock >= 0 &&
           order[static_cast<size_t>(tasks[static_cast<size_t>(e.task)].lock)] == &e;
  };
  // Seconds since the entry was modified, -1 when it is gone; asked once unless fresh.
  auto ageOf = [&](IPCEntry& e, bool fresh) -> int64_t {
    if (!e.statted || fresh) {
      struct stat st;
      e.statted = true;
      e.exists = fstatat(dirFd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      e.mtime = e.exists ? static_cast<int64_t>(st.st_mtime) : 0;
    }
    return e.exists ? platform::WallClockSeconds() - e.mtime : -1;
  };
  // Age of a name that may or may not be in the listing.
  auto nameAge = [&](const sstring& path) -> int64_t {
    if (IPCEntry* e = findEntry(BaseName(path).text)) return ageOf(*e, e->touched);
    return EntryAge(path);
  };
  auto touch = [&](const sstring& name) {
    if (IPCEntry* t = findEntry(name.text)) t->touched = true;
  };

  int64_t budget = kIPCDeletionsPerPass;
  // Entries that a live task keeps cost nothing: only a deletion spends.
  auto spentOn = [&](const sstring& path) {
    if (!EntryExists(path)) budget--;
  };
  auto finish = [&]() { closedir(dir); };
  auto stopShort = [&]() {
    if (std::ostream* d = Debug(ts)) *d << "IPC cleanup stopped after " << kIPCDeletionsPerPass << " deletions\n";
    DeleteIPCFile(ts, "LastCleanup");
    finish();
  };

  for (IPCEntry* entry : order) {
    IPCEntry& e = *entry;
    if (!NameEndsWith(e.name, "Lock", 4)) continue;
    if (plainFolder && e.name.find("Task-") == std::string::npos) continue;
    // A running task's lock is held; nothing more to ask.
    if (heldTask(e)) continue;
    LockProbe probe = isTaskLock(e) ? taskLockState(e) : ProbeFileLock(pathOf(e).text);
    if (probe != LockProbe::kFree || ageOf(e, false) <= kPassesAcrossProcessesSeconds) continue;
    sstring path = pathOf(e);
    if (budget <= 0) return stopShort();
    DeleteFileIfNotLocked(ts, path);
    spentOn(path);
    sstring stem = path.Substring(0, path.length - 4);
    sstring stemName = BaseName(stem);
    e.touched = true;
    touch(stemName + "Request");
    touch(stemName + "Result");
    DeleteFileIfNotLocked(ts, stem + "Request");
    sstring result = stem + "Result";
    int64_t resultAge = nameAge(result);
    if (resultAge >= 0 && resultAge > kRecentSeconds) DeleteFileIfNotLocked(ts, result);
  }

  if (std::ostream* d = Debug(ts)) *d << "IPC cleanup stage 2\n";
  for (IPCEntry* entry : order) {
    IPCEntry& e = *entry;
    // A plain file of a running task stays whatever its age: the only deletions that
    // could reach it are guarded by that task's lock.
    if (!e.touched && heldTask(e)) continue;
    int64_t age = ageOf(e, e.touched);
    if (age < 0) continue;
    if (std::ostream* d = Debug(ts)) *d << "Considering deleting " << pathOf(e) << " (age=" << age << ")\n";
    bool dashLock = NameEndsWith(e.name, "-Lock", 5);
    // Young and no lock: no rule below takes it.
    if (age <= kRecentSeconds && !dashLock) continue;
    sstring path = pathOf(e);
    bool masterLock = folderNamesMaster || e.name.find("MasterProcessLock.") != std::string::npos;
    if (age > kRecentSeconds && budget <= 0) return stopShort();
    if (age > kThirtyDays) {
      if (masterLock) {
        if (std::ostream* d = Debug(ts)) *d << "Not deleting olf MasterProcessLock file " << path << "\n";
      } else {
        // Old, but a live task's files stay however old they are: the web server's
        // serving process runs for months.
        if (std::ostream* d = Debug(ts)) *d << "Deleting old file (" << age << ") unlocked HTTPRequest file " << path << "\n";
        DeleteFileIfNotLocked(ts, path);
        spentOn(path);
        continue;
      }
    }
    if (age > kRecentSeconds) {
      if (path.Contains("HTTPRequest-")) {
        int64_t again = ageOf(e, true);
        if (again > kDay) {
          if (std::ostream* d = Debug(ts))
            *d << "Deleting very old old (" << again << ") unlocked HTTPRequest file " << path << "\n";
          DeleteFileWithRetry(ts, path, false);
          spentOn(path);
          continue;
        }
      }
      if (masterLock) {
        if (ProbeFileLock(path.text) == LockProbe::kFree) {
          if (std::ostream* d = Debug(ts))
            *d << "Deleting old (" << age << ") unlocked master process file " << path << "\n";
          DeleteLockFileIfFree(path.text);
          spentOn(path);
        }
        continue;
      }
      DeleteFileIfNotLocked(ts, path);
      spentOn(path);
      continue;
    }
    // A young lock nobody holds.
    LockProbe probe = isTaskLock(e) && !e.touched ? taskLockState(e) : ProbeFileLock(path.text);
    if (probe != LockProbe::kFree) continue;
    if (budget <= 0) return stopShort();
    sstring startTime = path;
    startTime.ReplaceAll(ts, "-Lock", "-StartTime");
    int64_t startAge = nameAge(startTime);
    if (startAge < 0) {
      if (std::ostream* d = Debug(ts)) *d << "Deleting unlocked lockfile of unknown age\n";
      DeleteLockFileIfFree(path.text);
      spentOn(path);
    } else if (startAge > kRecentSeconds) {
      if (std::ostream* d = Debug(ts)) *d << "Deleting old (" << startAge << ") unlocked lockfile " << path << "\n";
      if (DeleteLockFileIfFree(path.text) == LockProbe::kFree) {
        if (std::ostream* d = Debug(ts)) *d << "Deleting associated StartTime file " << startTime << "\n";
        // Its own turn then asks afresh.
        touch(BaseName(startTime));
        DeleteFileWithRetry(ts, startTime, false);
        spentOn(path);
      }
    }
  }
  finish();
}

// True (with its debug line) when the last pass of any process was less than a minute
// ago.
bool CleanedRecently(ThreadStruct* ts, bool& found, int64_t& age) {
  sstring last = IPCFilePath("LastCleanup");
  age = FileAgeSeconds(ts, last);
  found = age >= 0;
  if (found && age < kPassesAcrossProcessesSeconds) {
    if (std::ostream* d = Debug(ts))
      *d << "Not cleaning IPC directory because last cleanup was only " << age << " seconds ago\n";
    return true;
  }
  return false;
}

}  // namespace

bool IsActiveTaskDirectory(ThreadStruct* ts, const sstring& path) {
  int64_t slash = path.FindLastChar('/');
  if (slash < 0) return false;
  sstring name = path.SubstringFrom(slash + 1);
  if (!name.StartsWith("Task")) return false;
  const char* digits = name.text + 4;
  if (!IsAllDigits(digits) || strlen(digits) > 18) return false;
  return TaskIsRunning(ts, parse_signed_integer(digits));
}

void CleanTemporaryDirectory(ThreadStruct* ts, const sstring& folder) {
  if (std::ostream* d = Debug(ts)) *d << "Cleaning up temporary files from directory " << folder << "\n";
  if (folder.length < 2) {
    AppendToMessagesLog("Returning because length < 2");
    return;
  }
  if (!IsRealDirectory(folder)) return;
  int64_t lifespan = PreferenceNumber(ts, "preferences.miscellaneous.temporary_files_lifespan",
                                      kDefaultTemporaryFilesLifespan);
  std::list<sstring> names;
  ListDirectory(ts, folder, names, false);
  int64_t now = RefreshProcessCurrentTime();
  std::vector<sstring> doomed;
  for (const sstring& name : names) {
    sstring path = JoinPath(folder, name);
    if (std::ostream* d = Debug(ts)) *d << "Checking for active task directory: " << path << "\n";
    if (IsActiveTaskDirectory(ts, path)) {
      if (std::ostream* d = Debug(ts)) *d << "Skipping cleanup of active task directory: " << path << "\n";
      continue;
    }
    struct stat st;
    if (lstat(path.text, &st) == 0 && now - static_cast<int64_t>(st.st_mtime) > lifespan) doomed.push_back(path);
  }
  for (const sstring& path : doomed) {
    if (std::ostream* d = Debug(ts)) *d << "Deleting recursively: " << path << "\n";
    try {
      DeletePath(ts, path, true, false, false);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
}

// What a process moved into the folder to delete in the background (named
// <pid>_<seconds>_<n>) and left at its end: deleted once that process no longer runs. A process on another machine sharing the
// data directory cannot be asked: its entries go after a day. An entry named otherwise
// goes after a minute.
namespace {

void CleanBackgroundDeletions(ThreadStruct* ts, const sstring& folder) {
  int64_t now = platform::WallClockSeconds();
  for (const std::string& entry : SortedEntries(ts, folder)) {
    sstring path(entry.c_str());
    sstring name = BaseName(path);
    const char* end = nullptr;
    int64_t owner = parse_signed_integer(name.text, &end);
    int64_t seconds = -1;
    if (end != name.text && *end == '_') {
      const char* after = end + 1;
      seconds = parse_signed_integer(after, &end);
      if (end == after || *end != '_') seconds = -1;
    }
    bool left;
    if (seconds < 0) {
      int64_t age = EntryAge(path);
      left = age < 0 || age > 60;
    } else if (owner == CurrentProcessId()) {
      left = false;
    } else {
      left = now - seconds > kDay || owner <= 0 || (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH);
    }
    if (!left) continue;
    if (std::ostream* d = Debug(ts)) *d << "Deleting " << path << ", left by an earlier process\n";
    DeletePath(ts, path, true, false, false);
  }
}

}  // namespace

void CleanDirectoryByAge(ThreadStruct* ts, const sstring& folder, int64_t maximumAge) {
  if (folder.length < 2) return;
  for (const std::string& entry : SortedEntries(ts, folder)) {
    sstring path(entry.c_str());
    if (IsRealDirectory(path)) {
      CleanDirectoryByAge(ts, path, maximumAge);
      continue;
    }
    int64_t age = EntryAge(path);
    // A file gone meanwhile counts as old; the deletion then finds nothing.
    if (age < 0 || age > maximumAge) DeleteFileIfNotLocked(ts, path);
  }
}

void DeleteFileIfNotLocked(ThreadStruct* ts, const sstring& path) {
  if (std::ostream* d = Debug(ts)) *d << "DeleteFileIfNotLocked(" << path << ")\n";
  if (IsRealDirectory(path)) {
    if (std::ostream* d = Debug(ts))
      *d << "Not checking " << path << " for lock because it is a directory; cleaning it recursively\n";
    CleanDirectoryByAge(ts, path, kDay);
    return;
  }
  sstring name = BaseName(path);
  int64_t task = name.Find("Task-");
  int64_t dash = task >= 0 ? name.FindCharFrom('-', task + 5) : -1;
  if (dash < 0) {
    // Any other file is its own lock.
    DeleteLockFile(ts, path);
    return;
  }
  // Task-<id>-<name> is guarded by the task's Task-<id>-Lock.
  sstring lock = JoinPath(FolderOf(path), name.Substring(0, dash + 1) + "Lock");
  if (lock == path) {
    DeleteLockFile(ts, path);
    return;
  }
  LockProbe result = DeleteLockFileIfFree(lock.text, path.text);
  if (CountsAsHeld(result)) {
    if (std::ostream* d = Debug(ts)) *d << "Not deleting " << path << " because lock file is locked\n";
    return;
  }
  if (result == LockProbe::kMissing) DeleteFileWithRetry(ts, path, false);
  if (std::ostream* d = Debug(ts)) *d << "Deleted " << path << "\n";
}

void CleanIPCDirectory(ThreadStruct* ts) {
  if (std::ostream* d = Debug(ts)) *d << "Cleaning IPC directory\n";
  bool found;
  int64_t age;
  if (CleanedRecently(ts, found, age)) return;
  if (!MarkCleanup(ts)) return;
  if (std::ostream* d = Debug(ts)) *d << "Last IPC cleanup was " << age << " seconds ago\n";
  CleanIPCStages(ts);
}

void CleanupTemporaryData(ThreadStruct* ts) {
  sstring subprocess;
  if (LookupConfigValue(ts, "internal.subprocess", subprocess) && parse_signed_integer(subprocess.text) != 0) return;
  bool found;
  int64_t age;
  if (CleanedRecently(ts, found, age)) return;
  if (std::ostream* d = Debug(ts)) {
    if (found)
      *d << "Last IPC cleanup was " << age << " seconds ago\n";
    else
      *d << "No LastCleanup file found; cleaning temp files\n";
  }
  if (!MarkCleanup(ts)) return;

  // The server's temporary folder comes from the preferences only (a request could set
  // the web variable), and only an absolute one: never a folder relative to wherever the
  // process runs.
  sstring temporary;
  if (LookupConfigValue(ts, "preferences.server.temporary_directory_pathname", temporary) &&
      temporary.StartsWithChar('/'))
    CleanTemporaryDirectory(ts, JoinPath(temporary, "TempImages"));
  CleanTemporaryDirectory(ts, DataPath("TempLogs"));
  CleanTemporaryDirectory(ts, TemporaryFilesDirectory());
  CleanDirectoryByAge(ts, DataPath("Locks"), kDay);
  sstring webRoot = DataPath("WebServerRoot");
  CleanDirectoryByAge(ts, JoinPath(webRoot, "csv_export"), kDay);
  CleanDirectoryByAge(ts, JoinPath(webRoot, "graphs"), kDay);
  CleanDirectoryByAge(ts, DataPath("auth_sessions"), kDay);
  int64_t sessionTimeout = PreferenceNumber(ts, "preferences.security.server_session_timeout", 0);
  if (sessionTimeout != 0) CleanDirectoryByAge(ts, DataPath("sessions_cache"), sessionTimeout + 300);
  CleanDirectoryByAge(ts, DataPath("session_files"), kDay);
  CleanBackgroundDeletions(ts, JoinPath(TemporaryFilesDirectory(), "DeleteMe"));
  // The IPC folder in the same pass: the minute's throttle was judged once above.
  CleanIPCStages(ts);
}

void DoPeriodicTasks(ThreadStruct* ts, bool ipcChecks) {
  GlobalsStruct* gs = ts->gs;
  int64_t now = RefreshProcessCurrentTime();
  if (gs->lastCleanupTime == 0 || now - gs->lastCleanupTime > kPassesPerProcessSeconds) {
    CleanupTemporaryData(ts);
    gs->lastCleanupTime = GetProcessCurrentTime();
  }
  if (!ipcChecks) return;
  if (IPCFileExistsNamed(ts, "Terminate")) {
    DeleteIPCFile(ts, "Terminate");
    WriteIPCFileLine(ts, "Killed", "Killed");
    exit(0);
  }
  CheckMasterProcessAlive();
}

void Cleanup(ThreadStruct* ts) {
  if (ts->cleanupAtExit) CleanupTemporaryData(ts);
  GlobalsStruct* gs = ts->gs;
  // The open database is closed: its dictionaries written, its connection ended.
  if (gs != nullptr && gs->theDatabase != nullptr) {
    Database* database = gs->theDatabase;
    gs->theDatabase = nullptr;
    DeleteDatabaseObject(database);
  }
  if (gs != nullptr && gs->debugFile != nullptr) {
    gs->debugFile->flush();
    delete gs->debugFile;
    gs->debugFile = nullptr;
  }
}
