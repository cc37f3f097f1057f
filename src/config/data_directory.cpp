#include "config/data_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

std::atomic<bool> dataDirectoryKnown{false};

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The folder as an absolute path ending in "/", so that it stays right whatever the
// working directory becomes later.
sstring AbsoluteFolder(ThreadStruct* ts, const sstring& path) {
  char resolved[PATH_MAX];
  if (realpath(path.text, resolved) != nullptr) return NormalizeDirectoryPath(ts, sstring(resolved));
  return NormalizeDirectoryPath(ts, path);
}

void UseDataDirectory(const sstring& folder, const sstring& defaultProfile) {
  set_log_analysis_info_directory(folder);
  set_default_profile_path(defaultProfile);
  dataDirectoryKnown.store(true);
}

// Tries to create and remove a file nothing else uses; false when the folder cannot be
// written.
bool FolderIsWritable(const char* folder) {
  std::string probe = std::string(folder) + "/.quorlin-write-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool ReadPointerFile(const char* path, std::string& text) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char buffer[1001];
  size_t n = fread(buffer, 1, 1000, f);
  fclose(f);
  buffer[n] = 0;
  text = buffer;  // up to the first NUL
  return true;
}

}  // namespace

bool is_log_analysis_info_directory_known() { return dataDirectoryKnown.load(); }
void set_log_analysis_info_directory_known(bool known) { dataDirectoryKnown.store(known); }

void set_log_analysis_info_directory_from_option(ThreadStruct* ts, const sstring& path) {
  sstring folder = AbsoluteFolder(ts, path);
  UseDataDirectory(folder, JoinPath(folder, "default_profile.cfg"));
}

void find_log_analysis_info_directory(ThreadStruct* ts, bool raiseOnFailure) {
  if (dataDirectoryKnown.load()) return;
  if (!Exists("VedIvuzidarInfo") && Exists("QuorlinInfo")) rename("QuorlinInfo", "VedIvuzidarInfo");

  if (IsDirectory(ts, "VedIvuzidarInfo")) {
    if (!FolderIsWritable("VedIvuzidarInfo") && ts->gs != nullptr) ts->gs->dataDirectoryNotWritable = true;
    if (ts->gs == nullptr || !ts->gs->dataDirectoryNotWritable) {
      sstring folder = AbsoluteFolder(ts, "VedIvuzidarInfo");
      UseDataDirectory(folder, JoinPath(folder, "default_profile.cfg"));
      return;
    }
  }

  std::string pointed;
  if (ReadPointerFile("VedIvuzidarInfoDirLoc", pointed) ||
      ReadPointerFile("/etc/quorlin/VedIvuzidarInfoDirLoc", pointed)) {
    // Only trailing white space is removed; whether the folder exists is not tested.
    sstring folder = NormalizeDirectoryPath(ts, sstring(pointed.c_str()));
    UseDataDirectory(folder, JoinPath(folder, "default_profile.cfg"));
    return;
  }
  if (IsDirectory(ts, "/etc/quorlin/VedIvuzidarInfo")) {
    sstring folder = NormalizeDirectoryPath(ts, "/etc/quorlin/VedIvuzidarInfo");
    UseDataDirectory(folder, JoinPath(folder, "default_profile.cfg"));
    return;
  }
  if (IsDirectory(ts, "/var/quorlin/VedIvuzidarInfo")) {
    sstring folder = NormalizeDirectoryPath(ts, "/var/quorlin/VedIvuzidarInfo");
    UseDataDirectory(folder, JoinPath(JoinPath(folder, "profiles"), "default_profile.cfg"));
    return;
  }

  // A usual folder that cannot be written, with no other place to go to, is still the
  // data directory: every action that only reads it runs there.
  if (IsDirectory(ts, "VedIvuzidarInfo")) {
    sstring folder = AbsoluteFolder(ts, "VedIvuzidarInfo");
    UseDataDirectory(folder, JoinPath(folder, "default_profile.cfg"));
    return;
  }

  set_log_analysis_info_directory("VedIvuzidarInfo/");
  if (!MakeDirectory(ts, "VedIvuzidarInfo", false, 0750)) {
    // Reported once, by the caller that cannot go on without it (the configuration
    // roots name the folder); a warning from every search would only repeat it.
    if (raiseOnFailure) {
      int error = errno;
      char cwd[PATH_MAX];
      sstring where = getcwd(cwd, sizeof(cwd)) != nullptr ? JoinPath(sstring(cwd), "VedIvuzidarInfo")
                                                          : sstring("VedIvuzidarInfo");
      sstring message = sstring("There is no data directory at ") + EscapeForMessage(where) +
                        ", and it cannot be created (" + EscapeForMessage(ErrnoText(error)) + ")";
      RAISE_MESSAGE(ts, message.text);
    }
    return;
  }
  {
    MutexLockHolder hold(ProcessOutputLock());
    std::cout << "#### WARNING: No VedIvuzidarInfo directory found in current directory; this directory must be present!\n";
    std::cout.flush();
  }
  // Not known yet: the next search finds the new folder at its usual place.
  set_default_profile_path("VedIvuzidarInfo/default_profile.cfg");
}

void ensure_default_profile_exists(ThreadStruct* ts) {
  sstring path = get_default_profile_path();
  if (path.IsEmpty() || FileExists(ts, path)) return;
  int permissions = PermissionsPreference(ts, "default_profile_permissions");
  int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd >= 0) {
    SetExactModeOfNewFile(fd, permissions);
    close(fd);
  }
}

void make_directory_if_missing(const sstring& path) {
  if (path.IsEmpty()) return;
  std::string p(path.text);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (Exists(p.c_str())) return;
  mkdir(p.c_str(), 0750);
}
