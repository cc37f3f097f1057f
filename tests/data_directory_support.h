// Helpers for tests that need a data directory: a scratch copy of the shipped
// VedIvuzidarInfo, a process-like context bound to it, and a child-process helper mode
// of the test program itself.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "test_support.h"

// The shipped data directory in the source tree.
inline std::filesystem::path ShippedDataDirectory() {
  return std::filesystem::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo";
}

// Copies the shipped data directory to folder/VedIvuzidarInfo and returns that path.
inline std::string CopyShippedDataDirectory(const std::filesystem::path& folder) {
  std::filesystem::path target = folder / "VedIvuzidarInfo";
  std::filesystem::copy(ShippedDataDirectory(), target, std::filesystem::copy_options::recursive);
  return target.string();
}

// Makes dataDirectory the process's data directory (as -laid does).
inline void UseDataDirectory(ThreadStruct* ts, const std::string& dataDirectory) {
  set_log_analysis_info_directory_from_option(ts, sstring(dataDirectory.c_str()));
}

// The process-wide settings that binding a data directory changes (the data directory,
// whether it is known, the default profile's path, the installed tree loader) and the
// working directory, as they were when the guard was made; put back when it goes, so
// that the next test of the same process starts from them.
struct DataDirectoryStateGuard {
  sstring dataDirectory = get_log_analysis_info_directory();
  bool known = is_log_analysis_info_directory_known();
  sstring defaultProfile = get_default_profile_path();
  ConfigTreeLoader* loader = GetConfigTreeLoader();
  std::string workingDirectory = std::filesystem::current_path().string();
  DataDirectoryStateGuard() = default;
  DataDirectoryStateGuard(const DataDirectoryStateGuard&) = delete;
  DataDirectoryStateGuard& operator=(const DataDirectoryStateGuard&) = delete;
  ~DataDirectoryStateGuard() {
    set_log_analysis_info_directory(dataDirectory);
    set_log_analysis_info_directory_known(known);
    set_default_profile_path(defaultProfile);
    SetConfigTreeLoader(loader);
    if (chdir(workingDirectory.c_str()) != 0) {
      // The folder is gone; the tests name their paths in full, so nothing depends on it.
    }
  }
};

// A globals object and its first context whose configuration roots are bound to the
// data directory; the process-wide binding, and what the run changed process-wide
// meanwhile, is undone when it goes.
struct DataDirectoryContext {
  DataDirectoryStateGuard savedState;
  RunStateGuard savedRunState;
  GlobalsStruct* gs;
  ThreadStruct* ts;
  explicit DataDirectoryContext(const std::string& dataDirectory)
      : gs(NewGlobalsWithServices()), ts(new ThreadStruct(gs)) {
    gs->firstThreadStruct = ts;
    UseDataDirectory(ts, dataDirectory);
    gs->CreateConfigRoots(ts);
  }
  ~DataDirectoryContext() {
    delete ts;
    delete gs;
  }
};

inline void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Replaces the file whole, as the program replaces its own files: the text goes to a
// new file beside it, which is then renamed over it. A process that reads the file
// meanwhile (a running server) gets the old text or the new, never an empty or a cut
// one, which WriteFileText's rewrite in place can give it.
inline void ReplaceFileText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path fresh = path.parent_path() / ("." + path.filename().string() + ".new");
  WriteFileText(fresh, text);
  std::filesystem::rename(fresh, path);
}

// Inserts text after the first line of the file that holds marker (the file's lines may
// end in CR LF).
inline void InsertAfterLine(const std::filesystem::path& file, const std::string& marker, const std::string& text) {
  std::string content = ReadFileText(file);
  size_t at = content.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  at = content.find('\n', at + 1);
  ASSERT_NE(at, std::string::npos) << marker;
  content.insert(at + 1, text);
  WriteFileText(file, content);
}

// Sets a key of the security group of the copied data directory's preferences and of
// their defaults (which are bound while the roots are being created), for example
// ("profile_permissions", "0660"). False when the key is not there.
inline bool SetSecurityPreference(const std::string& dataDirectory, const std::string& key, const std::string& value) {
  for (const std::filesystem::path& file : {std::filesystem::path(dataDirectory) / "preferences.cfg",
                                            std::filesystem::path(dataDirectory) / "default" / "preferences.cfg"}) {
    std::string text = ReadFileText(file);
    std::string prefix = "    " + key + " = \"";
    size_t at = text.find(prefix);
    if (at == std::string::npos) return false;
    size_t valueStart = at + prefix.size();
    text.replace(valueStart, text.find('"', valueStart) - valueStart, value);
    WriteFileText(file, text);
  }
  return true;
}

// Runs the test `filter` of this test program again in a new process, in helper mode
// `mode` (see ChildHelperMode), for a check that needs a process that has done nothing
// before it; true when that run passed.
inline bool PassesInNewProcess(const std::string& filter, const std::string& mode) {
  std::string self = OwnExecutablePath();
  std::string filterOption = "--gtest_filter=" + filter;
  std::string modeOption = "--quorlin-child=" + mode;
  pid_t child = fork();
  if (child == 0) {
    execl(self.c_str(), self.c_str(), filterOption.c_str(), modeOption.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a shared library whose file name contains `name` is mapped into this process.
inline bool SharedLibraryMapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}
