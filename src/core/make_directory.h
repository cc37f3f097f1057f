// Folders: listing, creation with permissions, deletion with retries, deletion in the
// background, and the text of the last system error.
//
// Deletion never follows a symbolic link: a link inside a deleted tree is removed as a
// link, and what it points to is left alone. It sees every entry of a folder, dot-names
// included, so a folder holding a ".something" can be emptied. The listing that
// configuration scans use keeps skipping dot-names.
//
// Folder permissions are given to mkdir explicitly; the process umask is never changed.
// A folder or file the program creates with a configured mode then gets that mode set
// exactly, so the umask never narrows it (a group-writable setting stays one).
#pragma once

#include <atomic>

#include <dirent.h>

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
struct stat;

// An open folder listing, owned by the caller from open to close.
struct DirectoryListing {
  DIR* dir = nullptr;
  bool includeDotNames = false;
  // The kind of the entry ReadDirectoryEntry gave last, as the listing tells it
  // (DT_DIR, DT_REG, ...): DT_UNKNOWN where the file system does not say, and DT_LNK for
  // a link, whose target only a status call tells.
  unsigned char lastType = 0;
};

// A listing of the folder, or null when it cannot be read. Without includeDotNames
// (the usual case) names that begin with "." are skipped; with it only "." and "..".
DirectoryListing* OpenDirectoryListing(ThreadStruct* ts, const char* path,
                                       bool includeDotNames = false);
// The next entry's name, or null at the end. Without fullPath the bare name, valid until
// the next call on the listing; with it folderPath joined with the name, in the thread's
// temporary strings. Files and folders alike, in the order the system lists them.
const char* ReadDirectoryEntry(ThreadStruct* ts, DirectoryListing* listing,
                               const char* folderPath, bool fullPath);
// Whether the entry ReadDirectoryEntry gave last is a folder (a link to one included),
// from the listing where it says, else from a status call on fullPath (its path).
bool LastDirectoryEntryIsDirectory(ThreadStruct* ts, const DirectoryListing* listing, const char* fullPath);
// Closes and frees the listing; null is allowed.
void CloseDirectoryListing(ThreadStruct* ts, DirectoryListing* listing);
// Appends the folder's names (those beginning with "." left out) to names; false when
// the folder cannot be read. An error while listing raises as ReadDirectoryEntry does,
// the listing closed.
bool ReadDirectoryNames(ThreadStruct* ts, const sstring& path, std::vector<sstring>* names);

// Opens path with flags (O_WRONLY or O_RDWR, and O_APPEND or O_TRUNC as wanted), creating
// it when missing with exactly the permissions given, whatever the umask; an existing
// file keeps its mode. Close-on-exec. -1 with errno set on failure.
int OpenCreatingWithExactMode(const char* path, int flags, int permissions);
// Sets the mode of a file or folder just created to exactly the permissions (mkdir and
// open narrow the mode given by the umask): nothing to do, and no system call, when the
// umask takes none of them. A link is never followed.
void SetExactModeOfNewFile(int fd, int permissions);
void SetExactModeOfNewFolder(const char* path, int permissions);
// The umask is read once; whoever changes it (a test) says so here.
void NoteProcessUmaskChanged();

// Creates one folder with exactly the given permissions (an existing folder keeps its
// own). True when the folder (or a file of that name) exists afterwards. An empty path is a failure. Failure raises
// ERROR_CREATE_DIRECTORY with raiseOnError, else returns false.
bool MakeDirectory(ThreadStruct* ts, const char* path, bool raiseOnError, int permissions);
bool MakeDirectory(ThreadStruct* ts, const sstring& path, bool raiseOnError, int permissions);
// Creates the folder and every missing parent, from the top down.
void MakeDirectoryPath(ThreadStruct* ts, const char* path, int permissions);
// Creates the folder part of a file path (everything before the last "/"); permissions 0
// means security.database_directory_permissions. A bare name does nothing.
void MakeParentDirectory(ThreadStruct* ts, const char* filePath, int permissions);
void MakeParentDirectory(ThreadStruct* ts, const sstring& filePath, int permissions);
// MakeDirectory, raising, with security.log_analysis_info_directory_permissions.
// knownMissing: the caller's own look just found nothing at path, so the folder is made
// without a second look (one made meanwhile by someone else is taken as made).
// True only when this call made the folder (new and empty then, as far as this process
// goes); false when it was there already.
bool MakeDirectoryWithVedIvuzidarInfoPermissions(ThreadStruct* ts, const sstring& path, bool knownMissing = false);

// Deletes one file (a symbolic link is deleted as a link). With retry a failure is
// retried by the waiting rule (141 tries, 10,011 ms) and then raised; without it a
// failure ends the operation silently. A file that is already gone counts as deleted.
void DeleteFileWithRetry(ThreadStruct* ts, const char* path, bool retry);
void DeleteFileWithRetry(ThreadStruct* ts, const sstring& path, bool retry);
void DeleteFileRetrying(ThreadStruct* ts, const char* path);
void DeleteFileRetrying(ThreadStruct* ts, const sstring& path);

// Deletes a file, or everything in a folder, and with deleteItself the folder too. A
// missing path does nothing. With refuseSubdirectories a folder that holds a folder is
// left untouched (raising ERROR_SUBDIRECTORIES_FOUND with retry). A path whose last
// component is a symbolic link is not followed: with deleteItself the link is removed,
// without it there is no folder to empty. Without retry every failure is quiet.
void DeletePath(ThreadStruct* ts, const char* path, bool deleteItself, bool refuseSubdirectories,
                bool retry);
void DeletePath(ThreadStruct* ts, const sstring& path, bool deleteItself,
                bool refuseSubdirectories, bool retry);

// Called by DeletePath and DeleteInBackground with the path they are about to delete (a
// file, or a folder with everything under it) before they touch it: a cache that holds
// files open there closes them first. An open file deleted on NFS stays behind as a
// ".nfs..." file until closed, and keeps its folder from being removed; elsewhere it
// keeps its disk space. One hook, installed by the layer that keeps such a cache.
// Called too by a writer about to overwrite a file's bytes in place, with that file's
// status (file): the cache lets go of what it keeps of that file, by path and by device
// and inode (another spelling of the path). A cache that tells files apart by inode,
// size and times cannot see such a rewrite where the times are coarse (one clock tick):
// the same length written within the tick of its read leaves all of them equal.
using HeldFilesReleaseHook = void (*)(ThreadStruct* ts, const char* path, const struct stat* file);
void SetHeldFilesReleaseHook(HeldFilesReleaseHook hook);
// Calls the hook, if one is installed.
void ReleaseHeldFiles(ThreadStruct* ts, const char* path, const struct stat* file = nullptr);

// The calling thread's folder deletions stop, leaving the rest of the tree, once stop
// turns true (nullptr: never). The background deleter's, whose work the end of the
// process may cut short.
void SetDeletionStopFlag(const std::atomic<bool>* stop);

// Moves the file or folder into TemporaryFiles/DeleteMe/<pid>_<seconds>_<n> of the data
// directory and has the asynchronous file writer delete it there. When it cannot be
// moved it is deleted in place at once.
void DeleteInBackground(ThreadStruct* ts, const char* path);
void DeleteInBackground(ThreadStruct* ts, const sstring& path);

// The next name DeleteInBackground moves a path to (the folders above it are created):
// data directory + "TemporaryFiles/DeleteMe/" + pid + "_" + seconds + "_" + counter.
sstring NextBackgroundDeleteTarget(ThreadStruct* ts);

// The system's text for the current errno (no line end). For ENOMEM it is
// "$lang_messages.ERROR_OUT_OF_MEMORY3 [" + text + "]".
sstring LastWindowsErrorText();

// The octal permissions of preferences key security.<key>. Until the preferences are
// loaded: folders 0750, files 0640 (keys ending in "directory_permissions" are folders).
int PermissionsPreference(ThreadStruct* ts, const char* key);
