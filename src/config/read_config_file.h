// Loading and saving the VedIvuzidarInfo tree.
//
// The configuration tree mirrors the data directory: a folder is a node whose children
// are its entries, "<name>.cfg" is a node built from CFG text (with "<name>.cfga" read
// over it when present), "<name>.cfv" is a node whose value is the file's text. Nodes
// for folders and files are created unloaded and filled on first access by the loader
// installed here (InstallDataDirectoryLoader, done by GlobalsStruct::CreateConfigRoots).
// Entries named "CVS" (any case) and names beginning with "." are not part of the tree,
// nor are entries whose node name would hold a dot ("example.com.cfg"): a dotted path
// could never reach them; the listing says so on the warnings debug line ("e").
//
// Names that come from outside (profile names, file names of a request) never leave
// their folder: a name may hold no "/", "\", control character, nor be "." or ".."
// (IsSafeFileName); only the program's own callers pass paths. Files are written whole
// to a temporary file in the same folder, flushed and renamed over the old one, with the
// permissions of the security preferences given explicitly.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Installs the data-directory loader as the configuration tree's loader (once).
void InstallDataDirectoryLoader();

// True when name can be used as one file name inside a folder: not empty, not "." or
// "..", not beginning with ".", and without "/", "\" or control characters.
bool IsSafeFileName(const char* name);

// A copy in which every character other than letters, digits, "_" and "-" becomes "_".
sstring sanitize_file_name(const char* text);

// Data directory + the node's dotted full name with "." turned into "/".
sstring ConfigNodeDataPath(ThreadStruct* ts, ConfigNode* node);

// Finds the file of a name and parses it into node (see the layout rules): the default
// profile's path, else profiles/<name>, profiles/<name>.cfg, Bookmarks/<name>, and in
// mode 19 RewriteRules/<name>. A name holding "/" is a path only when nameIsPath (the
// program's own callers); from anywhere else it raises ERROR_INVALID_FILE_NAME. An
// empty name and "ccstartup" do nothing.
void ReadConfigFile(ThreadStruct* ts, ConfigNode* node, const char* name, int32_t mode,
                    bool nameIsPath = false);
// Reads the file at path (text mode: CR before LF dropped, character 26 ends the text, a
// byte-order mark skipped) and parses it into node, sourceName naming it in errors.
// With bytes, the file's bytes as read are kept there (one read serves a caller that
// also compares the file with a text). With mayDefer, an empty node being loaded whose
// text is in the plain form keeps the text and builds its entries as they are asked for
// (config/cfg_deferred.h); any other text is built at once.
void ReadConfigFileAtPath(ThreadStruct* ts, ConfigNode* node, const sstring& path,
                          const char* sourceName, int32_t mode, sstring* bytes = nullptr,
                          bool mayDefer = false);
// Parses a file's bytes as ReadConfigFileAtPath does (text mode), for a caller that read
// them itself.
void ParseConfigFileBytes(ThreadStruct* ts, ConfigNode* node, const sstring& bytes, const char* sourceName,
                          int32_t mode);

// ConfigNode::SaveToFile with a choice: keepLayout (what SaveToFile does) keeps the
// comments and layout of a file that is there where the node did not change it; without
// it the node's own text replaces the file, which costs less for records only the
// program writes (the error list).
void SaveConfigNodeToFile(ThreadStruct* ts, ConfigNode* node, bool keepLayout);

// Writes node to a named file. With nameIsPath (the program's own callers, in every
// mode) the name is the path, used as it is; otherwise the name comes from outside: it
// is decoded once and must be a safe file name, written under profiles/. The default
// profile's path is always taken as it is. A name ending in a blank raises
// ERROR_CONFIG_NAME_ENDS_IN_SPACE before anything is written. New files get
// security.default_profile_permissions (the default profile) or
// security.profile_permissions.
void WriteConfigFile(ThreadStruct* ts, ConfigNode* node, const char* name, bool onlyModified,
                     bool nameIsPath = false);

// The file a profile node is loaded from and saved to: profiles/<name>.cfg (the default
// profile node under the root: the default profile's path). Raises
// ERROR_INVALID_FILE_NAME for a name that would leave the folder.
sstring ProfileFilePath(ThreadStruct* ts, ConfigNode* profile);
// Locks/profile_<name>.lock (the folder is made when missing).
sstring ProfileLockPath(ThreadStruct* ts, const char* profileName);
// Writes a profile back under the exclusive lock on its lock file (the lock that
// loading takes shared).
void save_profile_config(ThreadStruct* ts, ConfigNode* profile);

// Writes the "configuration expired" page for a missing file under TempConfigs and ends
// the run quietly ("No error -- exit").
[[noreturn]] void write_temp_config_expired_page(ThreadStruct* ts, const sstring& path);
