// The folder-listing built-ins of Tarvic: a local folder (or the machine's places), a
// folder of the FTP or SFTP server a log source names, and the files a log source would
// read. Each writes numbered entries below a result node that the caller names.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "log/file_transfer_session.h"
#include "log/ftp_session.h"
#include "log/log_builtins.h"
#include "log/log_source.h"
#include "log/log_source_factory.h"
#include "log/multiple_log_source.h"
#include "log/sftp_session.h"
#include "platform/mount_points.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// The node of a parameter that is a node value or the dotted path of one; anything
// else (a number, a truth value) names no node and is refused.
ConfigNode* NodeOfValue(ThreadStruct* ts, ConfigNode* value, const char* builtin) {
  ConfigNode* target = value->GetNodeValue(ts);
  if (target == nullptr) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): '" +
                       EscapeForMessage(sstring(value->GetStringValue(ts))).text + "' names no node")
                          .c_str());
  }
  return target;
}

// The result node in its path-or-node form: a text is the dotted path from the root
// (created when missing), any other value the node it holds.
ConfigNode* PathOrNodeResult(ThreadStruct* ts, ConfigNode* node, int64_t n, const char* builtin) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  if (value->nodeType == CONFIG_NODE_STRING)
    return ts->gs->root->GetSubnode(ts, value->GetStringValue(ts), false, true, true);
  return NodeOfValue(ts, value.get(), builtin);
}

// The result node in its reset-path form: the dotted path from the root, set to the
// empty text (and created when missing); its subnodes stay.
ConfigNode* ResetPathResult(ThreadStruct* ts, const std::string& path) {
  ConfigNode* result = ts->gs->root->GetSubnode(ts, path.c_str(), false, true, true);
  result->AssignString(ts, "");
  return result;
}

// A fresh entry n below result; an earlier entry of that number is replaced whole, so
// no key of it outlives the listing.
ConfigNode* FreshEntry(ThreadStruct* ts, ConfigNode* result, int64_t n) {
  std::string name = std::to_string(n);
  if (ConfigNode* old = result->FindDirectSubnode(ts, name.c_str(), name.size())) result->DeleteNode(ts, old);
  return new_ConfigNode_child(ts, result, name.c_str(), true, true);
}

// The names in a folder, in the order the system lists them, without those beginning
// with "." (so ".", ".." and hidden files are left out). False when it can't be listed.
bool ListFolder(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    names->push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

std::string WithSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// has_subdirectories and is_empty of a folder entry.
void WriteFolderFacts(ThreadStruct* ts, ConfigNode* entry, const std::string& folder) {
  std::vector<std::string> names;
  ListFolder(folder, &names);
  bool hasSubdirectories = false;
  struct stat info;
  for (const std::string& name : names) {
    if (stat((WithSlash(folder) + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      hasSubdirectories = true;
      break;
    }
  }
  entry->SetSubnodeBool(ts, "has_subdirectories", hasSubdirectories);
  entry->SetSubnodeBool(ts, "is_empty", names.empty());
}

// Writes entry n for the path; false (nothing written) when it can't be examined.
bool WriteLocalEntry(ThreadStruct* ts, ConfigNode* result, int64_t n, const std::string& label,
                     const std::string& pathname, bool withModificationTime) {
  struct stat info;
  if (stat(pathname.c_str(), &info) != 0) return false;
  ConfigNode* entry = FreshEntry(ts, result, n);
  bool isDirectory = S_ISDIR(info.st_mode);
  entry->SetSubnodeString(ts, "label", label.c_str());
  entry->SetSubnodeString(ts, "pathname", pathname.c_str());
  entry->SetSubnodeBool(ts, "is_directory", isDirectory);
  entry->SetSubnodeString(ts, "type", isDirectory ? "directory" : "file");
  if (isDirectory) {
    WriteFolderFacts(ts, entry, pathname);
  } else {
    entry->SetSubnodeInt64(ts, "file_size", static_cast<int64_t>(info.st_size));
    if (withModificationTime) entry->SetSubnodeInt64(ts, "modification_time", static_cast<int64_t>(info.st_mtime));
  }
  return true;
}

// The folder as listed: "\" written for "/", trailing blanks, tabs and line ends cut,
// and a "/" after an existing folder.
std::string NormalizeFolder(std::string folder) {
  for (char& c : folder)
    if (c == '\\') c = '/';
  while (!folder.empty() && strchr(" \t\r\n", folder.back()) != nullptr) folder.pop_back();
  struct stat info;
  if (!folder.empty() && folder.back() != '/' && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    folder += "/";
  return folder;
}

// A "$" in a label of the places listing is shown, never read as a variable.
std::string EscapeDollarSigns(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '$') out += '\\';
    out += c;
  }
  return out;
}

// The machine's places: the drives ("/" and the mount points), then the entries of the
// user's home folder.
void ListPlaces(ThreadStruct* ts, ConfigNode* result) {
  int64_t n = 0;
  for (const platform::MountPoint& mount : platform::RealFileSystemMountPoints()) {
    const std::string& point = mount.path;
    ConfigNode* entry = FreshEntry(ts, result, n++);
    entry->SetSubnodeString(ts, "label", EscapeDollarSigns(point).c_str());
    entry->SetSubnodeString(ts, "pathname", WithSlash(point).c_str());
    entry->SetSubnodeString(ts, "type", "drive");
    entry->SetSubnodeBool(ts, "is_directory", true);
    WriteFolderFacts(ts, entry, point);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == 0) return;
  std::string folder = WithSlash(home);
  std::vector<std::string> names;
  ListFolder(folder, &names);
  for (const std::string& name : names) {
    if (WriteLocalEntry(ts, result, n, EscapeDollarSigns(name), folder + name, false)) n++;
  }
}

ConfigNode* builtin_get_directory_contents(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string directory = TextParameter(ts, node, 1);
  ConfigNode* result = PathOrNodeResult(ts, node, 2, "get_directory_contents");
  if (directory.empty()) {
    ListPlaces(ts, result);
    return new_string_value_node(ts, "");
  }
  std::string folder = NormalizeFolder(directory);
  std::vector<std::string> names;
  if (!ListFolder(folder, &names)) return new_string_value_node(ts, "");
  int64_t n = 0;
  for (const std::string& name : names) {
    if (WriteLocalEntry(ts, result, n, name, folder + name, true)) n++;
  }
  return new_string_value_node(ts, "");
}

// Moves the entries listed into staging below result, each replacing an entry of the
// same number.
void MoveEntries(ThreadStruct* ts, ConfigNode* staging, ConfigNode* result) {
  while (staging->SubnodeCount() > 0) {
    ConfigNode* entry = staging->SubnodeAt(0);
    staging->RemoveSubnode(ts, entry);
    if (ConfigNode* old = result->FindDirectSubnode(ts, entry->nameText, entry->nameLength))
      result->DeleteNode(ts, old);
    result->AddSubnode(ts, entry);
  }
}

ConfigNode* builtin_get_log_source_directory_contents(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard sourceValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  std::string resultPath = TextParameter(ts, node, 2);
  ConfigNode* result = ResetPathResult(ts, resultPath);
  ConfigNode* source = NodeOfValue(ts, sourceValue.get(), "get_log_source_directory_contents");
  std::string type = config_get_string(ts, source, "type");
  if (type != "ftp" && type != "sftp") {
    RAISE_MESSAGE(ts, (std::string("Unsupported type '") + EscapeForMessage(sstring(type.c_str())).text +
                       "' in get_log_source_directory_contents()")
                          .c_str());
  }
  sstring hostname(config_get_string(ts, source, "hostname"));
  sstring username(config_get_string(ts, source, "username"));
  sstring pathname(config_get_string(ts, source, "pathname"));
  sstring password = DecodeStoredSecret(ts, config_get_string(ts, source, "password"));
  std::unique_ptr<FileTransferSession> session;
  try {
    if (type == "sftp") {
      session = std::make_unique<SFTPSession>(ts, hostname, username, password);
    } else {
      bool passive = config_get_bool(ts, source, "use_passive");
      session = std::make_unique<FTPSession>(ts, hostname, username, password, passive);
    }
  } catch (...) {
    if (password.length > 0) memset(password.text, 0, static_cast<size_t>(password.length));
    throw;
  }
  if (password.length > 0) memset(password.text, 0, static_cast<size_t>(password.length));
  session->ChangeDirectory(pathname);
  // Listed apart first, so that a listing that fails half-way leaves result as it was.
  NodeGuard staging(ts, new_ConfigNode_named(ts, nullptr, "listing"));
  session->ListDirectory(staging.get());
  session->Close();
  MoveEntries(ts, staging.get(), result);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_get_files_matching_log_source(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string sourcePath = TextParameter(ts, node, 1);
  std::string resultPath = TextParameter(ts, node, 2);
  ConfigNode* result = ResetPathResult(ts, resultPath);
  ConfigNode* sourceNode = ts->gs->root->GetSubnode(ts, sourcePath.c_str(), false, true, false);
  std::unique_ptr<MultipleLogSource> source(CreateLogSource(ts, sourceNode, false));
  if (source == nullptr) return new_string_value_node(ts, "");
  source->ShowMatches();
  int64_t n = 0;
  for (const sstring& match : source->matches) {
    std::string name = std::to_string(n++);
    if (ConfigNode* old = result->FindDirectSubnode(ts, name.c_str(), name.size())) result->DeleteNode(ts, old);
    result->SetSubnodeString(ts, name.c_str(), match.text);
  }
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterDirectoryListingBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_get_directory_contents] = builtin_get_directory_contents;
  slots[kTarvic_get_log_source_directory_contents] = builtin_get_log_source_directory_contents;
  slots[kTarvic_get_files_matching_log_source] = builtin_get_files_matching_log_source;
}
