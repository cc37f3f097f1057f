#include "core/make_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/async_io_manager.h"
#include "core/config_lookup.h"
#include "core/file_io.h"
#include "core/numbers.h"
#include "core/retry_wait.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"

namespace {

const int64_t kDeleteLimitMilliseconds = 10000;

std::atomic<int64_t> backgroundDeleteCounter{0};

std::atomic<HeldFilesReleaseHook> heldFilesReleaseHook{nullptr};

// Set on the thread that deletes in the background: the walk stops when it turns true.
thread_local const std::atomic<bool>* deletionStop = nullptr;

sstring GaveUpText(const RetryWaiter& waiter) {
  return sstring(" [retry=1; gave up after ") + DecimalText(waiter.waits) +
         " tries, total time waited: " + DecimalText(waiter.waited) + "ms]";
}

// Removes the entry name of the folder dirFd (a file or link with flags 0, an empty
// folder with AT_REMOVEDIR) under the waiting rule. An entry already gone counts as
// removed. Raises with retry when the rule gives up; quiet without it.
void RemoveEntryAt(ThreadStruct* ts, int dirFd, const char* name, const sstring& fullPath,
                   int flags, bool retry) {
  RetryWaiter waiter(kDeleteLimitMilliseconds);
  for (;;) {
    if (unlinkat(dirFd, name, flags) == 0 || errno == ENOENT) return;
    int error = errno;
    if (!retry) return;
    if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('c')))
      *debug << "Retrying delete of " << fullPath << " (" << strerror(error) << ")\n";
    if (!waiter.WaitAfterFailure()) {
      const char* what = (flags & AT_REMOVEDIR) ? "Can't delete directory " : "Can't delete file ";
      RAISE_MESSAGE(ts, (sstring(what) + EscapeForMessage(fullPath) + " (" + ErrnoText(error) + ")" +
                         GaveUpText(waiter))
                            .text);
    }
  }
}

void RaiseReadDirContents(ThreadStruct* ts, const sstring& path, int error) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_DIR_CONTENTS");
}

// One folder of a tree being deleted: its entries (every name but "." and "..", each
// marked whether it is a folder, examined without following a link), read whole before
// anything is deleted so that the listing never changes under the reader; the next
// entry to delete; and the folder's identity.
struct FolderLevel {
  sstring path;
  std::string name;  // in the folder above
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  size_t next = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Lists the folder open as fd into a new level. False, with fd closed, when it cannot be
// listed or (refuseSubdirectories) holds a folder; with retry that raises instead.
bool EnterFolder(ThreadStruct* ts, int fd, const sstring& path, const std::string& name,
                 bool refuseSubdirectories, bool retry, std::vector<FolderLevel>& levels) {
  FolderLevel level;
  level.path = path;
  level.name = name;
  struct stat st;
  int listFd = fstat(fd, &st) == 0 ? dup(fd) : -1;
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    int error = errno;
    if (listFd >= 0) close(listFd);
    close(fd);
    if (retry) RaiseReadDirContents(ts, path, error);
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* entryName = entry->d_name;
    if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) continue;
    // The listing tells the entry's own type on most filesystems (a link is a link): a
    // look at each entry is needed only where it does not.
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat entrySt;
      folder = fstatat(fd, entryName, &entrySt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(entrySt.st_mode);
    }
    if (folder && refuseSubdirectories) {
      closedir(dir);
      close(fd);
      if (retry) {
        SetErrorParameter(ts, 1, path);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_SUBDIRECTORIES_FOUND");
      }
      return false;
    }
    level.entries.push_back(FolderLevel::Entry{entryName, folder});
  }
  closedir(dir);
  level.device = st.st_dev;
  level.inode = st.st_ino;
  levels.push_back(std::move(level));
  return true;
}

// Deletes the content of the folder open as dirFd (which this call closes), never
// following a link: each entry is examined without following it, and folders are
// entered through openat with O_NOFOLLOW, so a link swapped in meanwhile is not entered.
// False when the folder was left as it was (unreadable, or refused for a subfolder).
//
// However deep the tree, the walk holds the descriptors of two folders at the most and
// no stack frame per level: entering a subfolder closes the folder's own descriptor, and
// leaving the subfolder opens the folder again through the subfolder's "..", which must
// be the same folder (device and inode) or the walk stops, so that a tree moved
// meanwhile is never deleted elsewhere.
bool DeleteFolderContent(ThreadStruct* ts, int dirFd, const sstring& path,
                         bool refuseSubdirectories, bool retry) {
  std::vector<FolderLevel> levels;
  if (!EnterFolder(ts, dirFd, path, std::string(), refuseSubdirectories, retry, levels)) return false;
  int fd = dirFd;  // the folder of levels.back()
  try {
    for (;;) {
      // Asked to stop (the process ends): what is left stays for a later run's cleanup.
      if (deletionStop != nullptr && deletionStop->load(std::memory_order_relaxed)) {
        close(fd);
        return false;
      }
      FolderLevel& level = levels.back();
      if (level.next < level.entries.size()) {
        const FolderLevel::Entry& entry = level.entries[level.next++];
        const std::string name = entry.name;
        sstring entryPath = JoinPath(level.path, sstring(name.c_str()));
        if (entry.folder) {
          int childFd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (childFd >= 0) {
            // A subfolder that cannot be listed stays, and the walk goes on beside it.
            if (EnterFolder(ts, childFd, entryPath, name, refuseSubdirectories, retry, levels)) {
              close(fd);
              fd = childFd;
            }
            continue;
          }
          if (errno != ELOOP && errno != ENOTDIR) {
            if (errno == ENOENT) continue;
            if (retry) RaiseReadDirContents(ts, entryPath, errno);
            continue;
          }
          // Replaced by a link or a file since it was listed: remove that instead.
        }
        RemoveEntryAt(ts, fd, name.c_str(), entryPath, 0, retry);
        continue;
      }
      if (levels.size() == 1) break;
      // The folder is empty now: back to the folder above, which removes it.
      int parentFd = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int error = errno;
      close(fd);
      fd = parentFd;
      const FolderLevel done = std::move(levels.back());
      levels.pop_back();
      struct stat st;
      bool same = parentFd >= 0 && fstat(parentFd, &st) == 0 && st.st_dev == levels.back().device &&
                  st.st_ino == levels.back().inode;
      if (!same) {
        if (parentFd >= 0) close(parentFd);
        fd = -1;
        if (!retry) return false;
        RAISE_MESSAGE(ts, (sstring("Can't delete directory ") + EscapeForMessage(levels.back().path) + " (" +
                           (parentFd < 0 ? ErrnoText(error) : sstring("it was moved while it was deleted")) + ")")
                              .text);
      }
      RemoveEntryAt(ts, fd, done.name.c_str(), done.path, AT_REMOVEDIR, retry);
    }
  } catch (...) {
    if (fd >= 0) close(fd);
    throw;
  }
  close(fd);
  return true;
}

}  // namespace

int PermissionsPreference(ThreadStruct* ts, const char* key) {
  sstring value;
  if (LookupConfigValue(ts, (sstring("preferences.security.") + key).text, value)) {
    char* end = nullptr;
    long permissions = strtol(value.text, &end, 8);
    if (end != value.text && *end == 0 && permissions > 0)
      return static_cast<int>(ModeForPermissions(permissions));
  }
  // Before the preferences are read (or when a value is unusable) the shipped defaults
  // hold: nothing world-accessible.
  return string_ends_with(key, "directory_permissions") ? 0750 : 0640;
}

DirectoryListing* OpenDirectoryListing(ThreadStruct* ts, const char* path, bool includeDotNames) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return nullptr;
  DirectoryListing* listing = new DirectoryListing();
  listing->dir = dir;
  listing->includeDotNames = includeDotNames;
  return listing;
}

const char* ReadDirectoryEntry(ThreadStruct* ts, DirectoryListing* listing,
                               const char* folderPath, bool fullPath) {
  while (struct dirent* entry = readdir(listing->dir)) {
    const char* name = entry->d_name;
    listing->lastType = entry->d_type;
    if (listing->includeDotNames) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    } else if (name[0] == '.') {
      continue;
    }
    if (!fullPath) return name;
    if (string_ends_with(folderPath, "/")) return ts->TempConcat2(folderPath, name);
    return ts->TempConcat3(folderPath, "/", name);
  }
  return nullptr;
}

bool LastDirectoryEntryIsDirectory(ThreadStruct* ts, const DirectoryListing* listing, const char* fullPath) {
  switch (listing->lastType) {
    case DT_DIR:
      return true;
    case DT_UNKNOWN:
    case DT_LNK:
      return IsDirectory(ts, fullPath);
    default:
      return false;
  }
}

void CloseDirectoryListing(ThreadStruct* ts, DirectoryListing* listing) {
  if (listing == nullptr) return;
  if (listing->dir != nullptr) closedir(listing->dir);
  delete listing;
}

bool ReadDirectoryNames(ThreadStruct* ts, const sstring& path, std::vector<sstring>* names) {
  DirectoryListing* listing = OpenDirectoryListing(ts, path.text);
  if (listing == nullptr) return false;
  try {
    while (const char* entry = ReadDirectoryEntry(ts, listing, path.text, false)) names->emplace_back(entry);
  } catch (...) {
    CloseDirectoryListing(ts, listing);
    throw;
  }
  CloseDirectoryListing(ts, listing);
  return true;
}

namespace {

// The process umask as last read; -1 until it is read, and again once a change is noted.
// The program never sets it, so one look serves every file and folder it creates.
std::atomic<int> knownUmask{-1};

mode_t ProcessUmask() {
  int known = knownUmask.load(std::memory_order_relaxed);
  if (known >= 0) return static_cast<mode_t>(known);
  // Read where it can be read without setting it; where it cannot, any bit may be taken.
  int mask = 0777;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr) {
      unsigned int value;
      if (sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<int>(value & 0777);
        break;
      }
    }
    fclose(status);
  }
  knownUmask.store(mask, std::memory_order_relaxed);
  return static_cast<mode_t>(mask);
}

// Whether open or mkdir may have left out a bit of permissions: the umask takes some of
// them, or they hold bits beyond the nine of owner, group and others.
bool CreationMayNarrow(int permissions) {
  return (permissions & ~0777) != 0 || (static_cast<mode_t>(permissions) & ProcessUmask()) != 0;
}

}  // namespace

void NoteProcessUmaskChanged() { knownUmask.store(-1, std::memory_order_relaxed); }

void SetExactModeOfNewFile(int fd, int permissions) {
  if (!CreationMayNarrow(permissions)) return;
  // The file exists whatever happens here; a refusal leaves the umask's mode.
  (void)fchmod(fd, static_cast<mode_t>(permissions));
}

void SetExactModeOfNewFolder(const char* path, int permissions) {
  if (!CreationMayNarrow(permissions)) return;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    SetExactModeOfNewFile(fd, permissions);
    close(fd);
    return;
  }
  // A mode without read permission for the owner: by name, still never through a link.
  (void)fchmodat(AT_FDCWD, path, static_cast<mode_t>(permissions), AT_SYMLINK_NOFOLLOW);
}

int OpenCreatingWithExactMode(const char* path, int flags, int permissions) {
  mode_t mode = static_cast<mode_t>(permissions);
  // A file appended to (a log) is there nearly always: opened as it is first, it costs one
  // call rather than a refused creation and an open. A missing one is made as below.
  if ((flags & O_APPEND) != 0) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      SetExactModeOfNewFile(fd, permissions);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two attempts: try again.
  }
  // A link to a missing file, say: created where it points, as open would.
  return open(path, flags | O_CREAT | O_CLOEXEC, mode);
}

namespace {

bool MakeDirectoryLooking(ThreadStruct* ts, const char* path, bool raiseOnError, int permissions, bool look,
                          bool* madeHere = nullptr) {
  int error = ENOENT;  // an empty path names no folder
  if (path[0] != 0) {
    sstring p = WithoutTrailingSlash(path);
    struct stat st;
    if (look && stat(p.text, &st) == 0) return true;
    if (mkdir(p.text, static_cast<mode_t>(permissions)) == 0) {
      SetExactModeOfNewFolder(p.text, permissions);
      if (madeHere != nullptr) *madeHere = true;
      return true;
    }
    if (errno == EEXIST) return true;  // made by someone else meanwhile
    error = errno;
  }
  if (!raiseOnError) return false;
  // The message shows the folder and the system's reason; both are needed for it to
  // expand.
  SetErrorParameter(ts, 1, sstring(path));
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_CREATE_DIRECTORY");
}

}  // namespace

bool MakeDirectory(ThreadStruct* ts, const char* path, bool raiseOnError, int permissions) {
  return MakeDirectoryLooking(ts, path, raiseOnError, permissions, true);
}

bool MakeDirectory(ThreadStruct* ts, const sstring& path, bool raiseOnError, int permissions) {
  return MakeDirectory(ts, path.text, raiseOnError, permissions);
}

void MakeDirectoryPath(ThreadStruct* ts, const char* path, int permissions) {
  if (strcmp(path, "/") == 0) return;
  if (MakeDirectory(ts, path, false, permissions)) return;
  int error = errno;
  sstring p = WithoutTrailingSlash(path);
  int64_t slash = p.FindLastChar('/');
  if (slash < 0) {
    RAISE_MESSAGE(ts, (sstring("Can't create directory ") + EscapeForMessage(p) + " (" +
                       ErrnoText(error) + ")")
                          .text);
  }
  sstring parent = slash == 0 ? sstring("/") : p.Substring(0, slash);
  MakeDirectoryPath(ts, parent.text, permissions);
  MakeDirectory(ts, p.text, true, permissions);
}

void MakeParentDirectory(ThreadStruct* ts, const char* filePath, int permissions) {
  sstring p(filePath);
  int64_t slash = p.FindLastChar('/');
  if (slash < 0) return;
  if (permissions == 0) permissions = PermissionsPreference(ts, "database_directory_permissions");
  sstring parent = slash == 0 ? sstring("/") : p.Substring(0, slash);
  MakeDirectoryPath(ts, parent.text, permissions);
}

void MakeParentDirectory(ThreadStruct* ts, const sstring& filePath, int permissions) {
  MakeParentDirectory(ts, filePath.text, permissions);
}

bool MakeDirectoryWithVedIvuzidarInfoPermissions(ThreadStruct* ts, const sstring& path, bool knownMissing) {
  bool madeHere = false;
  MakeDirectoryLooking(ts, path.text, true, PermissionsPreference(ts, "log_analysis_info_directory_permissions"),
                       !knownMissing, &madeHere);
  return madeHere;
}

void DeleteFileWithRetry(ThreadStruct* ts, const char* path, bool retry) {
  RemoveEntryAt(ts, AT_FDCWD, path, sstring(path), 0, retry);
}

void DeleteFileWithRetry(ThreadStruct* ts, const sstring& path, bool retry) {
  DeleteFileWithRetry(ts, path.text, retry);
}

void DeleteFileRetrying(ThreadStruct* ts, const char* path) { DeleteFileWithRetry(ts, path, true); }

void DeleteFileRetrying(ThreadStruct* ts, const sstring& path) {
  DeleteFileWithRetry(ts, path.text, true);
}

void DeletePath(ThreadStruct* ts, const char* path, bool deleteItself, bool refuseSubdirectories,
                bool retry) {
  sstring p = WithoutTrailingSlash(path);
  if (p.IsEmpty()) return;
  struct stat st;
  if (lstat(p.text, &st) != 0) return;  // nothing there
  ReleaseHeldFiles(ts, p.text);
  if (!S_ISDIR(st.st_mode)) {
    if (deleteItself) {
      DeleteFileWithRetry(ts, p.text, retry);
    } else if (retry) {
      RaiseReadDirContents(ts, p, ENOTDIR);
    }
    return;
  }
  int dirFd = open(p.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (retry) RaiseReadDirContents(ts, p, errno);
    return;
  }
  if (DeleteFolderContent(ts, dirFd, p, refuseSubdirectories, retry) && deleteItself)
    RemoveEntryAt(ts, AT_FDCWD, p.text, p, AT_REMOVEDIR, retry);
}

void DeletePath(ThreadStruct* ts, const sstring& path, bool deleteItself,
                bool refuseSubdirectories, bool retry) {
  DeletePath(ts, path.text, deleteItself, refuseSubdirectories, retry);
}

namespace {

// TemporaryFiles/DeleteMe of the data directory.
sstring DeleteMeFolder() { return JoinPath(TemporaryFilesDirectory(), "DeleteMe"); }

// That folder, made when missing (its parent first).
void MakeBackgroundDeleteFolder(ThreadStruct* ts) {
  int permissions = PermissionsPreference(ts, "log_analysis_info_directory_permissions");
  sstring folder = DeleteMeFolder();
  MakeDirectory(ts, TemporaryFilesDirectory(), true, permissions);
  MakeDirectory(ts, folder, true, permissions);
}

// The next name in that folder.
sstring BackgroundDeleteName() {
  int64_t n = backgroundDeleteCounter.fetch_add(1);
  return JoinPath(DeleteMeFolder(), DecimalText(platform::ProcessId()) + "_" + DecimalText(platform::WallClockSeconds()) +
                                        "_" + DecimalText(n));
}

}  // namespace

sstring NextBackgroundDeleteTarget(ThreadStruct* ts) {
  MakeBackgroundDeleteFolder(ts);
  return BackgroundDeleteName();
}

void SetHeldFilesReleaseHook(HeldFilesReleaseHook hook) { heldFilesReleaseHook = hook; }

void ReleaseHeldFiles(ThreadStruct* ts, const char* path, const struct stat* file) {
  if (HeldFilesReleaseHook hook = heldFilesReleaseHook.load()) hook(ts, path, file);
}

void SetDeletionStopFlag(const std::atomic<bool>* stop) { deletionStop = stop; }

void DeleteInBackground(ThreadStruct* ts, const char* path) {
  ReleaseHeldFiles(ts, WithoutTrailingSlash(path).text);
  // The folder is there for all but a data directory's first deletion, and nothing
  // stands at a new name: the move is tried first, without a look at either. When it
  // fails the folder is made and the move tried again, clearing the target if something
  // is in the way.
  sstring target = BackgroundDeleteName();
  if (rename(path, target.text) != 0) {
    MakeBackgroundDeleteFolder(ts);
    RenameWithRetry(ts, path, target.text, false, true);
  }
  // When the rename failed the path was deleted in place, and the queued deletion
  // finds nothing to do.
  AsyncIOManager::QueueDelete(ts, target);
}

void DeleteInBackground(ThreadStruct* ts, const sstring& path) { DeleteInBackground(ts, path.text); }

sstring LastWindowsErrorText() {
  int error = errno;
  sstring text = ErrnoText(error);
  if (error == ENOMEM) return sstring("$lang_messages.ERROR_OUT_OF_MEMORY3 [") + text + "]";
  return text;
}
