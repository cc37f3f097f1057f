/*
 * Keeps the connection details of a remote session and wipes its password at the end, and supplies
 * helpers that work on text and config nodes alone, without talking to a server. Splitting the
 * host changes the caller's string, while the two path helpers leave both of their input paths as
 * they were. Paths are compared and joined as plain text, so links on the server play no part.
 */
#include "log/file_transfer_session.h"

#include <cstring>
#include <string>

#include "config/config_node.h"
#include "core/thread_struct.h"

FileTransferSession::FileTransferSession(ThreadStruct* ts, const sstring& host, const sstring& username,
                                         const sstring& password)
    : owner(ts), host(host), username(username), password(password) {}

FileTransferSession::~FileTransferSession() {
  // The password does not outlive the session in freed memory.
  if (password.length > 0) memset(password.text, 0, static_cast<size_t>(password.length));
}

uint16_t SplitHostAndPort(sstring& host, uint16_t defaultPort) {
  int64_t colon = host.FindChar(':');
  if (colon < 0) return defaultPort;
  const char* p = host.text + colon + 1;
  while (*p == ' ' || *p == '\t') p++;
  uint32_t port = 0;
  // Reducing at each digit keeps the sum within 32 bits however many digits follow: 65557 passes
  // through 6555 and ends as 21.
  for (; *p >= '0' && *p <= '9'; p++) port = (port * 10 + static_cast<uint32_t>(*p - '0')) % 65536;
  // Cut only after the digits are read, because p points into the text of host.
  host = host.Substring(0, colon);
  return static_cast<uint16_t>(port);
}

void AppendDirectoryEntry(ThreadStruct* ts, ConfigNode* result, int64_t index, const sstring& label,
                          const sstring& pathname, bool isDirectory, int64_t fileSize) {
  sstring name = DecimalText(index);
  ConfigNode* entry = new_ConfigNode_child(ts, result, name.text, true, true);
  ConfigNode* node = new_ConfigNode_child(ts, entry, "label", true, true);
  node->SetStringValue(ts, label.text);
  node = new_ConfigNode_child(ts, entry, "pathname", true, true);
  node->SetStringValue(ts, pathname.text);
  node = new_ConfigNode_child(ts, entry, "is_directory", true, true);
  node->nodeType = CONFIG_NODE_BOOL;
  node->SetBoolValue(ts, isDirectory);
  node = new_ConfigNode_child(ts, entry, "type", true, true);
  node->SetStringValue(ts, isDirectory ? "directory" : "file");
  // Written for directories too, with whatever size the caller passes.
  node = new_ConfigNode_child(ts, entry, "file_size", true, true);
  node->nodeType = CONFIG_NODE_INT;
  node->SetInt64Value(ts, fileSize);
}

sstring ResolveRemoteDirectory(const sstring& current, const sstring& directory) {
  if (directory.StartsWithChar('/') || current.IsEmpty()) return directory;
  if (directory == "." || directory.IsEmpty()) return current;
  std::string path(current.text);
  if (directory == "..") {
    size_t slash = path.find_last_not_of('/');
    if (slash == std::string::npos) return sstring("/");
    path.resize(slash + 1);
    slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // A trailing ".." or "." names no directory that could be dropped, so going up from "../.."
    // must give "../../..".
    if (last == ".." || last == ".") return sstring((path + "/..").c_str());
    if (slash == std::string::npos) return sstring(".");
    // Drops the whole run of slashes before the last name: "/a//b/" gives "/a", while "/a" has
    // nothing left and gives "/".
    size_t end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return sstring("/");
    return sstring(path.substr(0, end + 1).c_str());
  }
  if (path.back() != '/') path.push_back('/');
  return sstring((path + directory.text).c_str());
}

bool IsRemotePathUnder(const sstring& pathname, const sstring& directory, sstring* rest) {
  if (!pathname.StartsWith(directory)) return false;
  // Without this test "/logs2/x" would count as inside "/logs", since the text matches up to the
  // "2".
  bool boundary = directory.IsEmpty() || directory.EndsWithChar('/') || pathname.length == directory.length ||
                  pathname.CharAt(directory.length) == '/';
  if (!boundary) return false;
  sstring remainder = pathname.SubstringFrom(directory.length);
  if (remainder.StartsWithChar('/')) remainder = remainder.SubstringFrom(1);
  *rest = remainder;
  return true;
}
