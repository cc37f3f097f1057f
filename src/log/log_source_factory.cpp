/*
 * Turns the enabled entries of a configuration node into heap-allocated log sources and gathers
 * them under one multiple source. The type string of an entry picks the branch: local, FTP, SFTP
 * and HTTP entries pass through helpers that take a URL apart or split a pathname into folder and
 * mask, while the rest hand their key values straight to a constructor or to the installed ODBC
 * maker. Sources are only built here, not opened. The maker pointer is the one piece of state kept
 * between calls, and it must be set before an ODBC entry is built. A raised error unwinds through
 * the building loop, which deletes the sources made so far.
 */
#include "log/log_source_factory.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "log/ftp_log_source.h"
#include "log/grep_log_source.h"
#include "log/http_log_source.h"
#include "log/log_source.h"
#include "log/multiple_log_source.h"
#include "log/stream_log_sources.h"
#include "log/subprocess_log_source.h"

namespace {

ODBCLogSourceMaker odbcLogSourceMaker = nullptr;

// The password of anonymous FTP logins when the preferences name none.
const char* const kDefaultAnonymousPassword = "anonymous@example.com";

bool StartsWith(const sstring& text, const char* prefix) {
  return strncmp(text.text, prefix, strlen(prefix)) == 0;
}

// An optional key of the entry: null when it is not there.
ConfigNode* OptionalKey(ThreadStruct* ts, ConfigNode* entry, const char* key) {
  return entry->GetSubnode(ts, key, false, false);
}

// An absent key and a key with an empty value look the same to the caller.
sstring OptionalString(ThreadStruct* ts, ConfigNode* entry, const char* key) {
  ConfigNode* node = OptionalKey(ts, entry, key);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// The URL is masked before it becomes a message parameter, so a password in it does not reach the
// error text.
[[noreturn]] void RaiseInvalidURL(ThreadStruct* ts, const sstring& url) {
  SetErrorParameter(ts, 1, MaskURLUserInfo(url));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FTP_URL_FORMAT");
}

sstring AnonymousPassword(ThreadStruct* ts) {
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  ConfigNode* setting =
      preferences != nullptr ? preferences->GetSubnode(ts, "network.anonymous_ftp_password", false, false) : nullptr;
  // An empty preference counts as not set and falls through to the built-in default.
  if (setting != nullptr && setting->GetStringValue(ts)[0] != 0) return sstring(setting->GetStringValue(ts));
  return sstring(kDefaultAnonymousPassword);
}

LogSource* CreateLocalSource(ThreadStruct* ts, ConfigNode* entry, bool skipSeenData, bool fromConfiguration) {
  sstring pathname(config_get_string(ts, entry, "pathname"));
  // Expansion comes before the split below, so slashes and mask characters produced by the
  // expression take part in it.
  if (fromConfiguration && pathname.Contains("{=") && pathname.Contains("=}"))
    pathname = sstring(ExpandLangExpression(ts, pathname));
  bool subdirectories = config_get_bool(ts, entry, "process_subdirectories");
  bool regular = config_get_bool(ts, entry, "pattern_is_regular_expression");
  sstring directory;
  sstring pattern;
  // The file mask may be missing; the resulting empty text tells the split to take the mask from
  // the pathname itself.
  SplitLocalLogPathname(ts, pathname, OptionalString(ts, entry, "file_mask"), regular, &directory, &pattern);
  return new GrepLogSource(ts, directory, pattern, regular, subdirectories, skipSeenData);
}

LogSource* CreateRemoteFileSource(ThreadStruct* ts, ConfigNode* entry, const sstring& type, bool skipSeenData) {
  sstring hostname(config_get_string(ts, entry, "hostname"));
  LogSourceURLParts parts;
  parts.type = type;
  parts.hostname = hostname;
  bool fromURL = StartsWith(hostname, "ftp://") || StartsWith(hostname, "sftp://");
  // The parsed parts replace the whole structure, including values the entry supplies for whatever
  // the URL leaves out.
  if (fromURL) parts = ParseLogSourceURL(ts, entry, hostname);
  // The type of the entry decides between FTP and SFTP, whatever the URL's scheme.
  parts.type = type;
  // These keys are required only here; with a URL in hostname, username and password may be
  // missing from the entry.
  if (!fromURL) {
    parts.username = sstring(config_get_string(ts, entry, "username"));
    parts.password = sstring(config_get_string(ts, entry, "password"));
    parts.pathname = sstring(config_get_string(ts, entry, "pathname"));
  }
  bool regular = config_get_bool(ts, entry, "pattern_is_regular_expression");
  ConfigNode* passive = OptionalKey(ts, entry, "use_passive");
  ConfigNode* subdirectories = OptionalKey(ts, entry, "process_subdirectories");
  sstring directory;
  sstring pattern;
  SplitRemoteLogPathname(parts.pathname, OptionalString(ts, entry, "file_mask"), &directory, &pattern);
  // The password stays in its stored form until the session logs in.
  return new FTPFileLogSource(ts, type == "sftp", parts.hostname, parts.username, parts.password, directory, pattern,
                              regular, passive != nullptr && passive->GetBoolValue(ts),
                              subdirectories != nullptr && subdirectories->GetBoolValue(ts), skipSeenData);
}

LogSource* CreateHTTPSource(ThreadStruct* ts, ConfigNode* entry, bool skipSeenData) {
  sstring hostname(config_get_string(ts, entry, "hostname"));
  sstring pathname;
  // A plain host name is passed on with the entry's pathname unchanged; only the URL form goes
  // through the parser, which puts a "/" in front of a path given in the URL.
  if (StartsWith(hostname, "http://")) {
    LogSourceURLParts parts = ParseLogSourceURL(ts, entry, hostname);
    hostname = parts.hostname;
    pathname = parts.pathname;
  } else {
    pathname = sstring(config_get_string(ts, entry, "pathname"));
  }
  return new HTTPLogSource(ts, hostname, pathname, skipSeenData);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pathnames

void SplitLocalLogPathname(ThreadStruct* ts, const sstring& pathname, const sstring& fileMask,
                           bool patternIsRegularExpression, sstring* directory, sstring* pattern) {
  std::string path(pathname.text);
  // With a mask of its own the pathname is purely a folder, so each backslash can become "/" even
  // when the mask is a regular expression. An existing folder "C:\logs" gives "C:/logs/".
  if (!fileMask.IsEmpty()) {
    for (char& c : path)
      if (c == '\\') c = '/';
    if (!path.empty() && path.back() != '/' && IsDirectory(ts, path.c_str())) path.push_back('/');
    *directory = sstring(path.c_str());
    *pattern = fileMask;
    return;
  }
  size_t lastSlash = std::string::npos;
  // A regular expression keeps its backslashes until the folder part has been cut off, since
  // "access\.log" would otherwise turn into "access/.log" and be split in the wrong place.
  if (!patternIsRegularExpression) {
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  // This must come before the split. For an existing folder "/var/log" the added "/" gives folder
  // "/var/log/" and an empty mask, which becomes "*"; without it the result would be folder
  // "/var/" and mask "log".
  if (!path.empty() && path.back() != '/' && IsDirectory(ts, path.c_str())) path.push_back('/');
  lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos) {
    *directory = sstring(".");
    *pattern = sstring(path.c_str());
  } else {
    // The folder keeps its final "/", unlike the remote split. The regular expression
    // "C:\logs/access\.log" gives folder "C:/logs/" and mask "access\.log".
    std::string folder = path.substr(0, lastSlash + 1);
    // In a regular expression a backslash escapes; only the folder part is a path.
    for (char& c : folder)
      if (c == '\\') c = '/';
    *directory = sstring(folder.c_str());
    *pattern = sstring(path.substr(lastSlash + 1).c_str());
  }
  // Reached when the pathname ends in "/" or is empty.
  if (pattern->IsEmpty()) *pattern = sstring("*");
}

void SplitRemoteLogPathname(const sstring& pathname, const sstring& fileMask, sstring* directory, sstring* pattern) {
  if (!fileMask.IsEmpty()) {
    *directory = pathname;
    *pattern = fileMask;
  } else {
    std::string path(pathname.text);
    // The last name is taken as the mask even when a "/" follows it: "/data/logs/" gives folder
    // "/data" and mask "logs". No check is made whether the name is a folder on the server.
    if (!path.empty() && path.back() == '/') path.pop_back();
    size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string::npos) {
      *directory = sstring(".");
      *pattern = sstring(path.c_str());
    } else {
      *directory = sstring(path.substr(0, lastSlash).c_str());
      *pattern = sstring(path.substr(lastSlash + 1).c_str());
    }
  }
  // A name directly under the root ends up here: "/access.log" splits at position 0, leaving an
  // empty folder. An empty pathname given together with a file mask does too.
  if (directory->IsEmpty()) *directory = sstring("/");
}

// ---------------------------------------------------------------------------------------
// URLs

sstring MaskURLUserInfo(const sstring& url) {
  std::string text(url.text);
  size_t scheme = text.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) return url;
  text.replace(start, at - start, "****");
  return sstring(text.c_str());
}

LogSourceURLParts ParseLogSourceURL(ThreadStruct* ts, ConfigNode* entry, const sstring& url) {
  LogSourceURLParts parts;
  // The entry's values are filled in first, and the steps below overwrite just what the URL
  // provides.
  parts.hostname = sstring(config_get_string(ts, entry, "hostname"));
  parts.pathname = sstring(config_get_string(ts, entry, "pathname"));
  parts.username = OptionalString(ts, entry, "username");
  parts.password = OptionalString(ts, entry, "password");
  parts.type = OptionalString(ts, entry, "type");

  std::string rest;
  if (StartsWith(url, "ftp://")) {
    parts.type = sstring("ftp");
    rest = url.text + 6;
  } else if (StartsWith(url, "http://")) {
    parts.type = sstring("http");
    rest = url.text + 7;
  } else if (StartsWith(url, "sftp://")) {
    parts.type = sstring("sftp");
    rest = url.text + 7;
  } else {
    // The URL is masked to hide the password and escaped because it is placed inside message text
    // rather than passed as a parameter.
    sstring message = sstring("Unknown protocol in URL: ") + EscapeForMessage(MaskURLUserInfo(url));
    RAISE_MESSAGE(ts, message.text);
  }

  // The host part ends at the first "/" after the user part (a password may hold "/").
  size_t at = rest.rfind('@');
  // In "bob:a/b@host:21/logs/x" the "@" is at 7, so the search skips the "/" at 5 and finds the
  // one at 15. The host part is then "bob:a/b@host:21" and the path "logs/x".
  size_t hostEnd = rest.find('/', at == std::string::npos ? 0 : at);
  std::string hostPart = rest.substr(0, hostEnd);
  if (hostEnd == std::string::npos && at == std::string::npos) {
    // Only a host (and perhaps a port): the other values stay as they are.
    parts.hostname = sstring(hostPart.c_str());
    return parts;
  }
  if (hostEnd != std::string::npos) {
    std::string path = rest.substr(hostEnd + 1);
    if (parts.type == "http" && (path.empty() || path[0] != '/')) path.insert(0, "/");
    parts.pathname = sstring(path.c_str());
  }
  size_t hostAt = hostPart.rfind('@');
  std::string hostAndPort;
  if (hostAt == std::string::npos) {
    parts.username = sstring("ftp");
    parts.password = AnonymousPassword(ts);
    hostAndPort = hostPart;
  } else {
    std::string userInfo = hostPart.substr(0, hostAt);
    // The first colon separates name and password, so a password may hold colons: "bob:a:b" is
    // user "bob" with password "a:b". A user part without a colon is an error rather than a name
    // with an empty password.
    size_t colon = userInfo.find(':');
    if (colon == std::string::npos) RaiseInvalidURL(ts, url);
    parts.username = sstring(userInfo.substr(0, colon).c_str());
    parts.password = sstring(userInfo.substr(colon + 1).c_str());
    hostAndPort = hostPart.substr(hostAt + 1);
  }
  if (hostAndPort.empty()) RaiseInvalidURL(ts, url);
  parts.hostname = sstring(hostAndPort.c_str());
  return parts;
}

// ---------------------------------------------------------------------------------------
// Building sources

void SetODBCLogSourceMaker(ODBCLogSourceMaker maker) { odbcLogSourceMaker = maker; }

// Type names are matched exactly, and an unknown one raises an error instead of returning null.
// The part_number of the result keeps its default of -1; CreateLogSource sets it afterwards.
LogSource* CreateLogSourceFromNode(ThreadStruct* ts, ConfigNode* entry, bool skipSeenData, bool fromConfiguration) {
  sstring type(config_get_string(ts, entry, "type"));
  if (type == "local") return CreateLocalSource(ts, entry, skipSeenData, fromConfiguration);
  if (type == "subprocess") return new SubprocessLogSource(ts, sstring(config_get_string(ts, entry, "directory")));
  if (type == "command") return new CommandLogSource(ts, sstring(config_get_string(ts, entry, "command")), skipSeenData);
  if (type == "odbc") {
    sstring values[6];
    const char* keys[6] = {"server.dsn", "server.username", "server.password", "server.type", "server.database_name",
                           "query"};
    // The maker receives the values by position, so the order of the keys above is part of its
    // interface and must change together with it.
    for (int i = 0; i < 6; i++) values[i] = sstring(config_get_string(ts, entry, keys[i]));
    // The password stays in its stored form until the source connects.
    if (odbcLogSourceMaker == nullptr) RaiseServiceNotAvailable(ts, "the ODBC log source");
    return odbcLogSourceMaker(ts, values, skipSeenData);
  }
  if (type == "stdin") return new StdinLogSource(ts, skipSeenData);
  if (type == "ftp" || type == "sftp") return CreateRemoteFileSource(ts, entry, type, skipSeenData);
  if (type == "http") return CreateHTTPSource(ts, entry, skipSeenData);
  sstring message = sstring("Unknown log source type '") + EscapeForMessage(type) + "'";
  RAISE_MESSAGE(ts, message.text);
}

MultipleLogSource* CreateLogSource(ThreadStruct* ts, ConfigNode* logSourceNode, bool skipSeenData) {
  if (logSourceNode == nullptr) {
    SetErrorParameter(ts, 1, sstring("log_source_factory.cpp:") + DecimalText(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  logSourceNode->Load(ts);
  int64_t count = logSourceNode->NumNodes(ts);
  // Null means that there are no entries at all. When entries exist but all are disabled, the
  // caller gets a multiple source without children instead.
  if (count == 0) return nullptr;
  std::vector<LogSource*> children;
  try {
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* entry = logSourceNode->GetSubnodeByNumber(ts, i);
      ConfigNode* disabled = entry->GetSubnode(ts, "disabled", false, false);
      // The entry is skipped before its type or other keys are read, so a disabled entry with an
      // unknown type does not fail the call.
      if (disabled != nullptr && disabled->GetBoolValue(ts)) continue;
      LogSource* source = CreateLogSourceFromNode(ts, entry, skipSeenData, true);
      // Its reading step is the one a build declares for it: one for the whole source
      // when log.source has one entry, else one per entry, disabled ones counted.
      source->part_number = count >= 2 ? i : -1;
      children.push_back(source);
    }
  } catch (...) {
    // The vector holds plain pointers and would not delete the sources itself. The exception is
    // then passed on unchanged.
    for (LogSource* child : children) delete child;
    throw;
  }
  return new MultipleLogSource(ts, std::move(children), skipSeenData);
}
