#include "config/read_config_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/cfg_format.h"
#include "config/cfg_layout.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

bool IsCvs(const char* name) { return strcasecmp(name, "CVS") == 0; }

// Entry kinds in the order a name is looked for: a folder, a value file, a
// configuration file. When one name has several, the first kind wins.
int KindRank(uint32_t fileType) {
  switch (fileType) {
    case CONFIG_FILE_DIRECTORY: return 0;
    case CONFIG_FILE_CFV: return 1;
    default: return 2;
  }
}

ConfigNode* AddUnloadedChild(ThreadStruct* ts, ConfigNode* parent, const char* name, uint32_t fileType) {
  ConfigNode* child = new_ConfigNode_named(ts, parent, name);
  child->loaded = false;
  child->fileType = fileType;
  parent->AddSubnode(ts, child, nullptr, nullptr, false);
  return child;
}

[[noreturn]] void RaiseInvalidFileName(ThreadStruct* ts, const char* name) {
  SetErrorParameter(ts, 1, sstring(name));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
}

void LoadFolder(ThreadStruct* ts, ConfigNode* node) {
  sstring path = ConfigNodeDataPath(ts, node);
  DirectoryListing* listing = OpenDirectoryListing(ts, path.text, false);
  if (listing == nullptr) {
    sstring message = sstring("Error reading contents of directory ") + path + ": " + LastWindowsErrorText();
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }
  struct Entry {
    std::string name;
    uint32_t fileType;
  };
  std::vector<Entry> entries;
  while (const char* name = ReadDirectoryEntry(ts, listing, path.text, false)) {
    if (IsCvs(name)) continue;
    sstring full = JoinPath(path, name);
    uint32_t fileType;
    std::string childName(name);
    // The listing tells a folder from a file without a status call an entry.
    if (LastDirectoryEntryIsDirectory(ts, listing, full.text)) {
      fileType = CONFIG_FILE_DIRECTORY;
    } else if (string_ends_with(name, ".cfv")) {
      fileType = CONFIG_FILE_CFV;
      childName.resize(childName.size() - 4);
    } else if (string_ends_with(name, ".cfg")) {
      fileType = CONFIG_FILE_CFG;
      childName.resize(childName.size() - 4);
    } else {
      continue;
    }
    if (childName.empty()) continue;
    if (childName.find('.') != std::string::npos) {
      // A dotted path reads the dot as a separator, so a node of this name could never
      // be looked up, and its file's path would be taken for a deeper one. Names in the
      // data directory are plain (a profile's file is <identifier>.cfg, the name -p
      // selects): the entry is left out, and said so.
      if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('e'))) {
        *d << "WARNING: " << full.text << " is left out of the configuration: the name \"" << childName
           << "\" holds a dot, which a configuration path reads as a separator\n";
      }
      continue;
    }
    bool replaced = false;
    for (Entry& e : entries) {
      if (e.name == childName) {
        if (KindRank(fileType) < KindRank(e.fileType)) e.fileType = fileType;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(Entry{childName, fileType});
  }
  CloseDirectoryListing(ts, listing);
  // In name order, never in the order the file system lists them: the order of a
  // folder's nodes is the order in which lists such as log_formats are tried.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    if (node->FindDirectSubnode(ts, e.name.c_str(), e.name.size()) != nullptr) continue;
    AddUnloadedChild(ts, node, e.name.c_str(), e.fileType);
  }
  node->DeleteLookupMap();
}

// A file of a language module (language/<module>/<name>.cfg).
bool IsLanguageModuleFile(ThreadStruct* ts, ConfigNode* node) {
  GlobalsStruct* gs = ts->gs;
  return gs != nullptr && gs->languages != nullptr && node->parentNode != nullptr &&
         node->parentNode->parentNode == gs->languages;
}

void LoadConfigFile(ThreadStruct* ts, ConfigNode* node) {
  sstring base = ConfigNodeDataPath(ts, node);
  sstring path = base + ".cfg";
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr && gs->profiles != nullptr && node->parentNode == gs->profiles) {
    // A writer holds the exclusive lock while it replaces the file. The lock file is
    // opened once, and the shared lock taken through that descriptor.
    FileLock lock(ts, ProfileLockPath(ts, node->GetName()), false, false, false);
    if (lock.TryOpen()) {
      lock.Acquire(ts);
      ReadConfigFileAtPath(ts, node, path, path.text, CFG_MODE_FILE);
      lock.Release(ts);
      sstring overlay = base + ".cfga";
      if (FileExists(ts, overlay)) ReadConfigFileAtPath(ts, node, overlay, overlay.text, CFG_MODE_FILE);
      return;
    }
  }
  sstring overlay = base + ".cfga";
  bool hasOverlay = FileExists(ts, overlay);
  // A language module's file is read whole here, and its entries built as they are
  // asked for (a run reads a few of its messages); one with an overlay is built at once.
  if (TakeCfgDeferralAllowance(node) && !hasOverlay && IsLanguageModuleFile(ts, node)) {
    ReadConfigFileAtPath(ts, node, path, path.text, CFG_MODE_FILE, nullptr, true);
    return;
  }
  // Also a profile in a data directory that cannot be written, where no lock file can
  // be made: nobody can replace the file there, and a writer replaces it whole anyway.
  ReadConfigFileAtPath(ts, node, path, path.text, CFG_MODE_FILE);
  if (hasOverlay) ReadConfigFileAtPath(ts, node, overlay, overlay.text, CFG_MODE_FILE);
}

class DataDirectoryLoader : public ConfigTreeLoader {
 public:
  void Load(ThreadStruct* ts, ConfigNode* node) override {
    switch (node->fileType) {
      case CONFIG_FILE_DIRECTORY:
        LoadFolder(ts, node);
        break;
      case CONFIG_FILE_CFG:
        LoadConfigFile(ts, node);
        break;
      case CONFIG_FILE_CFV: {
        sstring text = ReadWholeFileToString(ts, ConfigNodeDataPath(ts, node) + ".cfv");
        node->AssignString(ts, text.text);
        break;
      }
      default:
        std::cout << "Internal: attempt to load node with fileType = none\n";
        std::cout.flush();
        break;
    }
  }

  ConfigNode* ProbeDataFolder(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    if (!IsSafeFileName(name) || IsCvs(name)) return nullptr;
    sstring base = JoinPath(ConfigNodeDataPath(ts, parent), name);
    struct stat st;
    if (stat(base.text, &st) == 0 && S_ISDIR(st.st_mode)) return AddUnloadedChild(ts, parent, name, CONFIG_FILE_DIRECTORY);
    if (stat((base + ".cfv").text, &st) == 0 && S_ISREG(st.st_mode)) return AddUnloadedChild(ts, parent, name, CONFIG_FILE_CFV);
    if (stat((base + ".cfg").text, &st) == 0 && S_ISREG(st.st_mode)) return AddUnloadedChild(ts, parent, name, CONFIG_FILE_CFG);
    return nullptr;
  }

  bool ListDataFolder(ThreadStruct* ts, ConfigNode* parent, std::unordered_set<std::string>& names) override {
    std::vector<sstring> listed;
    if (!ReadDirectoryNames(ts, ConfigNodeDataPath(ts, parent), &listed)) return false;
    for (const sstring& name : listed) names.insert(std::string(name.text, static_cast<size_t>(name.length)));
    return true;
  }

  bool RestoreDefaultFile(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    sstring dataDirectory = get_log_analysis_info_directory();
    sstring relative = sstring(name) + ".cfg";
    if (strcmp(parent->GetFullName(ts), "login_plugins") == 0) relative = JoinPath("login_plugins", relative);
    sstring source = JoinPath(JoinPath(dataDirectory, "default"), relative);
    sstring target = JoinPath(dataDirectory, relative);
    if (!FileExists(ts, source) || FileExists(ts, target)) return false;
    MakeParentDirectory(ts, target, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    const char* key = strcmp(name, "default_profile") == 0 ? "default_profile_permissions" : "default_permissions";
    CopyFileContents(ts, source.text, target.text, true, PermissionsPreference(ts, key));
    return ProbeDataFolder(ts, parent, name) != nullptr;
  }

  void DeleteProfileFiles(ThreadStruct* ts, ConfigNode* profile) override {
    const char* name = profile->GetName();
    // A name that could leave the folder never came from a file there.
    if (!IsSafeFileName(name)) return;
    sstring dataDirectory = get_log_analysis_info_directory();
    sstring file = JoinPath(JoinPath(dataDirectory, "profiles"), sstring(name) + ".cfg");
    {
      FileLock lock(ts, ProfileLockPath(ts, name), true, false, true);
      DeleteFileWithRetry(ts, file, false);
      DeleteFileWithRetry(ts, JoinPath(JoinPath(dataDirectory, "profiles"), sstring(name) + ".cfga"), false);
      lock.Release(ts);
    }
    DeletePath(ts, JoinPath(JoinPath(dataDirectory, "Databases"), name), true, false, false);
  }
};

// Text mode on the bytes read: CR before LF dropped, character 26 ends the text, and a
// leading byte-order mark skipped.
std::string TextModeContent(const sstring& raw) {
  const char* p = raw.text;
  int64_t n = raw.length;
  if (n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;
    n -= 3;
  } else if (n >= 3 && static_cast<unsigned char>(p[0]) == 0xFF && static_cast<unsigned char>(p[1]) == 0xFE &&
             p[2] != 0) {
    p += 3;
    n -= 3;
  }
  // The text ends at the first end-of-file mark (26) or NUL; a CR before an LF goes.
  // Copied a span at a time between the carriage returns: every configuration file a
  // page reads passes through here.
  size_t end = static_cast<size_t>(n);
  if (const void* mark = memchr(p, 26, end)) end = static_cast<size_t>(static_cast<const char*>(mark) - p);
  if (const void* nul = memchr(p, 0, end)) end = static_cast<size_t>(static_cast<const char*>(nul) - p);
  std::string text;
  text.reserve(end);
  size_t i = 0;
  while (i < end) {
    const void* found = memchr(p + i, '\r', end - i);
    size_t cr = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - p) : end;
    text.append(p + i, cr - i);
    if (cr == end) break;
    if (cr + 1 >= end || p[cr + 1] != '\n') text.push_back('\r');
    i = cr + 1;
  }
  return text;
}

}  // namespace

void InstallDataDirectoryLoader() {
  static DataDirectoryLoader* loader = new DataDirectoryLoader();
  if (GetConfigTreeLoader() != loader) SetConfigTreeLoader(loader);
}

bool IsSafeFileName(const char* name) {
  if (name == nullptr || name[0] == 0 || name[0] == '.') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
    if (*p == '/' || *p == '\\' || *p < 32 || *p == 127) return false;
  return true;
}

sstring sanitize_file_name(const char* text) {
  std::string out(text);
  for (char& c : out)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  return sstring(out.c_str());
}

sstring ConfigNodeDataPath(ThreadStruct* ts, ConfigNode* node) {
  std::string relative(node->GetFullName(ts));
  for (char& c : relative)
    if (c == '.') c = '/';
  return JoinPath(get_log_analysis_info_directory(), relative.c_str());
}

void ReadConfigFileAtPath(ThreadStruct* ts, ConfigNode* node, const sstring& path, const char* sourceName,
                          int32_t mode, sstring* bytes, bool mayDefer) {
  if (IsDirectory(ts, path)) {
    SetErrorParameter(ts, 1, path);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CONFIG_FILE_IS_DIRECTORY");
  }
  sstring raw;
  ReadWholeFile(ts, raw, path.text);
  std::string text = TextModeContent(raw);
  if (bytes != nullptr) *bytes = std::move(raw);
  if (mayDefer && DeferPlainCfgText(ts, node, std::move(text), sourceName, mode)) return;
  // Nearly every file is in the plain form: read straight from its bytes.
  if (TryBuildPlainCfgText(ts, node, text.data(), text.size(), mode)) return;
  ParseConfigText(ts, node, text.c_str(), sourceName, mode);
}

void ParseConfigFileBytes(ThreadStruct* ts, ConfigNode* node, const sstring& bytes, const char* sourceName,
                          int32_t mode) {
  std::string text = TextModeContent(bytes);
  ParseConfigText(ts, node, text.c_str(), sourceName, mode);
}

void ReadConfigFile(ThreadStruct* ts, ConfigNode* node, const char* name, int32_t mode, bool nameIsPath) {
  sstring decoded(name);
  decoded.ConvertEscapes(ts);
  if (decoded.IsEmpty() || decoded == "ccstartup") return;
  sstring dataDirectory = get_log_analysis_info_directory();
  sstring path;
  if (decoded == get_default_profile_path() || (nameIsPath && decoded.ContainsChar('/'))) {
    path = decoded;
  } else {
    if (!IsSafeFileName(decoded.text)) RaiseInvalidFileName(ts, decoded.text);
    path = JoinPath(JoinPath(dataDirectory, "profiles"), decoded);
    if (!FileExists(ts, path)) path = path + ".cfg";
    if (!FileExists(ts, path)) {
      path = JoinPath(JoinPath(dataDirectory, "Bookmarks"), decoded);
      if (mode == CFG_MODE_REWRITE_RULES && !FileExists(ts, path))
        path = JoinPath(JoinPath(dataDirectory, "RewriteRules"), decoded);
    }
  }
  if (IsDirectory(ts, path)) {
    SetErrorParameter(ts, 1, path);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CONFIG_FILE_IS_DIRECTORY");
  }
  if (!FileExists(ts, path)) {
    if (mode == CFG_MODE_LANGUAGE) {
      SetErrorParameter(ts, 1, decoded);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_LANGUAGE_MODULE_DOES_NOT_EXIST");
    }
    if (path.Contains("TempConfigs")) write_temp_config_expired_page(ts, path);
    SetErrorParameter(ts, 1, sstring(CollapseDoubleBackslashes(ts, decoded)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CONFIG_FILE_DOES_NOT_EXIST");
  }
  ReadConfigFileAtPath(ts, node, path, name, mode);
}

void ConfigNode::SaveToFile(ThreadStruct* ts) { SaveConfigNodeToFile(ts, this, true); }

void SaveConfigNodeToFile(ThreadStruct* ts, ConfigNode* node, bool keepLayout) {
  sstring path = ConfigNodeDataPath(ts, node) + ".cfg";
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  sstring text = node->ToConfigString(ts, sstring(), false, false, nullptr, 0);
  text += "\r\n";
  // A file that is there keeps its comments and layout where the node did not change it,
  // and its own line ends.
  std::string kept;
  struct stat info;
  if (keepLayout && stat(path.text, &info) == 0 && S_ISREG(info.st_mode)) {
    // One that cannot be read is written anew.
    try {
      sstring raw;
      ReadWholeFile(ts, raw, path.text);
      std::string lines;
      if (RewriteConfigTextKeepingLayout(ts, TextModeContent(raw), node, lines)) {
        bool crlf = strstr(raw.text, "\r\n") != nullptr;
        for (char c : lines) {
          if (c == '\n' && crlf) kept += '\r';
          kept += c;
        }
      }
    } catch (const sstring&) {
      ts->ClearError();
      kept.clear();
    }
  }
  const char* written = kept.empty() ? text.text : kept.c_str();
  WriteFileAtomically(ts, written, static_cast<int64_t>(strlen(written)), path.text,
                      PermissionsPreference(ts, "default_permissions"), false);
}

void WriteConfigFile(ThreadStruct* ts, ConfigNode* node, const char* name, bool onlyModified, bool nameIsPath) {
  // The program's own paths are used as they are; only a name from outside is decoded
  // (once) and must stay a bare name inside profiles/, whatever the mode of the run.
  sstring decoded(name);
  if (!nameIsPath) decoded.ConvertEscapes(ts);
  if (!decoded.IsEmpty() && (decoded.EndsWithChar(' ') || decoded.EndsWithChar('\t'))) {
    SetErrorParameter(ts, 1, decoded);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CONFIG_NAME_ENDS_IN_SPACE");
  }
  sstring defaultProfile = get_default_profile_path();
  sstring path;
  if (nameIsPath || decoded == defaultProfile) {
    path = decoded;
  } else {
    if (!IsSafeFileName(decoded.text)) RaiseInvalidFileName(ts, decoded.text);
    sstring profilesFolder = JoinPath(get_log_analysis_info_directory(), "profiles");
    MakeDirectory(ts, profilesFolder, false, PermissionsPreference(ts, "profiles_directory_permissions"));
    path = JoinPath(profilesFolder, decoded);
  }
  sstring text = node->ToConfigString(ts, sstring(), onlyModified, false, nullptr, 0);
  int permissions = PermissionsPreference(ts, path == defaultProfile ? "default_profile_permissions" : "profile_permissions");
  WriteFileAtomically(ts, text.text, static_cast<int64_t>(strlen(text.text)), path.text, permissions, false);
}

sstring ProfileLockPath(ThreadStruct* ts, const char* profileName) {
  if (!IsSafeFileName(profileName)) RaiseInvalidFileName(ts, profileName);
  sstring locks = JoinPath(get_log_analysis_info_directory(), "Locks");
  MakeDirectory(ts, locks, false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  return JoinPath(locks, sstring("profile_") + profileName + ".lock");
}

sstring ProfileFilePath(ThreadStruct* ts, ConfigNode* profile) {
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr && gs->root != nullptr && profile->parentNode == gs->root &&
      strcmp(profile->GetName(), "default_profile") == 0)
    return get_default_profile_path();
  if (!IsSafeFileName(profile->GetName())) RaiseInvalidFileName(ts, profile->GetName());
  return JoinPath(JoinPath(get_log_analysis_info_directory(), "profiles"), sstring(profile->GetName()) + ".cfg");
}

void save_profile_config(ThreadStruct* ts, ConfigNode* profile) {
  sstring path = ProfileFilePath(ts, profile);
  MakeDirectory(ts, JoinPath(get_log_analysis_info_directory(), "profiles"), false,
                PermissionsPreference(ts, "profiles_directory_permissions"));
  FileLock lock(ts, ProfileLockPath(ts, profile->GetName()), true, false, true);
  WriteConfigFile(ts, profile, path.text, false, true);
  lock.Release(ts);
}

namespace {

// A top-level text of the language module (or the name itself when missing).
sstring LanguageText(ThreadStruct* ts, const char* name) {
  GlobalsStruct* gs = ts->gs;
  for (ConfigNode* module : {gs != nullptr ? gs->currentLanguage : nullptr, gs != nullptr ? gs->englishLanguage : nullptr}) {
    if (module == nullptr) continue;
    ConfigNode* node = module->GetSubnode(ts, name, false, false, false, false);
    if (node != nullptr) return sstring(node->GetStringValue(ts));
  }
  return sstring(name);
}

std::string HtmlEscape(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    switch (*p) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

void write_temp_config_expired_page(ThreadStruct* ts, const sstring& path) {
  std::string page = "Content-type: text/html\r\n\r\n";
  page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n<head>\n";
  page += std::string("<title>") + LanguageText(ts, "TEMP_CONFIG_EXPIRED_TITLE").text + "</title>\n";
  page += "</head>\n<body bgcolor=\"#ffffff\">\n<center>\n<br /><br />\n";
  page += std::string(LanguageText(ts, "TEMP_CONFIG_EXPIRED_TEXT").text) + "<p>\n";
  std::string configName;
  if (path.EndsWith("interview")) {
    page += std::string(LanguageText(ts, "TEMP_CONFIG_EXPIRED_ADMIN").text) + "<p>\n";
  } else if (path.ContainsChar('/')) {
    configName = path.text + path.FindLastChar('/') + 1;
    page += std::string(LanguageText(ts, "TEMP_CONFIG_EXPIRED_CONFIG").text) + "<p>\n";
  }
  page += "<br /><br />\n<form action=\"\" method=POST>\n";
  if (!configName.empty()) {
    page += "<input name=rfcf type=\"hidden\" value=\"" + HtmlEscape(configName.c_str()) + "\">\n";
    page += std::string("<input type=submit name=cgionly_viewstats value=\"") +
            HtmlEscape(LanguageText(ts, "VIEW_STATISTICS_FOR_BUTTON").text) + "\"><p>\n";
  }
  page += std::string("<input type=submit name=cgionly_adminmenu value=\"") +
          HtmlEscape(LanguageText(ts, "BACK_TO_ADMIN_MENU_BUTTON").text) + "\"><p>\n";
  page += "</center>\n</form>\n</body>\n</html>\n";
  std::ostream& out = (ts->gs != nullptr && ts->gs->standardOutput != nullptr) ? *ts->gs->standardOutput : std::cout;
  out << page;
  out.flush();
  RAISE_MESSAGE(ts, "No error -- exit");
}
