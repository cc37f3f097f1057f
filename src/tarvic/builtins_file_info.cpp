// The file-tree built-ins of Tarvic: a path's record, and deleting, moving and copying
// whole trees. Recursive deletion removes symbolic links as links and never follows
// them out of the tree.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

std::string PathParameter(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  std::string path = value->GetStringValue(ts);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The node named by a result parameter: a text is a dotted path from the root (created
// when missing), any other value the node it holds.
ConfigNode* ResultNode(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  if (value->nodeType == CONFIG_NODE_STRING)
    return ts->gs->root->GetSubnode(ts, value->GetStringValue(ts), false, true, true);
  return value->GetNodeValue(ts);
}

// "/" and the mount points of the machine are its drives.
bool IsMountPoint(const std::string& path) {
  if (path == "/") return true;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == path) return true;
  }
  return false;
}

ConfigNode* builtin_get_file_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard pathValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  std::string path = pathValue->GetStringValue(ts);
  ConfigNode* result = ResultNode(ts, node, 2);
  struct stat info;
  bool exists = !path.empty() && stat(path.c_str(), &info) == 0;
  config_set_bool(ts, result, "exists", exists);
  if (!exists) return new_string_value_node(ts, "");
  std::string trimmed = path;
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  bool drive = IsMountPoint(trimmed);
  const char* type = drive ? "drive" : S_ISDIR(info.st_mode) ? "directory" : "file";
  std::string filename, parent;
  size_t k = trimmed.rfind('/');
  if (k == std::string::npos) {
    filename = trimmed;
  } else if (trimmed == "/") {
    filename = trimmed;
  } else if (k == 0) {
    filename = trimmed.substr(1);
    parent = trimmed.substr(0, 1);
  } else {
    filename = trimmed.substr(k + 1);
    parent = trimmed.substr(0, k);
  }
  if (drive) parent.clear();
  config_set_string(ts, result, "type", type);
  config_set_string(ts, result, "parent", parent.c_str());
  config_set_string(ts, result, "filename", filename.c_str());
  config_set_integer(ts, result, "modification_time", static_cast<int64_t>(info.st_mtime));
  config_set_string(ts, result, "size", std::to_string(static_cast<uint64_t>(info.st_size)).c_str());
  return new_string_value_node(ts, "");
}

// Removes a file or a tree, retrying each failing removal for up to 10 seconds. A
// missing or empty path is nothing to do.
void DeleteTree(ThreadStruct* ts, std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat info;
  if (path.empty() || lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    DeleteFileRetrying(ts, path.c_str());
    return;
  }
  std::error_code ec;
  for (auto start = std::chrono::steady_clock::now(); ; ) {
    ec.clear();
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
    if (!ec) return;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RAISE_MESSAGE(ts, (std::string("Can't delete directory ") + EscapeForMessage(sstring(path.c_str())).text +
                     " (" + ec.message() + ")")
                        .c_str());
}

ConfigNode* builtin_delete_directory(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  DeleteTree(ts, PathParameter(ts, node, 1));
  return new_string_value_node(ts, "");
}

// Copies a file, or a folder with everything under it.
void CopyTree(ThreadStruct* ts, const std::string& source, const std::string& target) {
  struct stat info;
  if (stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    CopyDirectoryTree(ts, source.c_str(), target.c_str(),
                      PermissionsPreference(ts, "database_directory_permissions"), "");
  } else {
    CopyFileContents(ts, source.c_str(), target.c_str(), true);
  }
}

ConfigNode* builtin_copy_files(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string source = PathParameter(ts, node, 1);
  std::string target = PathParameter(ts, node, 2);
  CopyTree(ts, source, target);
  return new_string_value_node(ts, "");
}

// A rename that keeps failing falls back to a copy that replaces the destination only
// once it is complete, then the source is deleted: a failed copy loses neither.
ConfigNode* builtin_move_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string source = PathParameter(ts, node, 1);
  std::string target = PathParameter(ts, node, 2);
  if (source.size() > 1 && source.back() == '/') source.pop_back();
  if (target.size() > 1 && target.back() == '/') target.pop_back();
  RenameWithRetry(ts, source.c_str(), target.c_str(), true, false);
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterFileTreeBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_get_file_info] = builtin_get_file_info;
  slots[kTarvic_delete_directory] = builtin_delete_directory;
  slots[kTarvic_copy_files] = builtin_copy_files;
  slots[kTarvic_move_file] = builtin_move_file;
}
