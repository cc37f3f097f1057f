#include "core/config_lookup.h"

#include <cstring>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

// Answered by the configuration tree: "profile." names the current profile,
// "preferences." the bound preferences, anything else is a path from the root (where
// "lang_" names are redirected to the current language module), "command_line." the
// command-line options. There is no per-user
// node yet, so "user." finds nothing.
bool LookupConfigValue(ThreadStruct* ts, const char* dottedPath, sstring& value) {
  if (ts == nullptr || ts->gs == nullptr) return false;
  GlobalsStruct* gs = ts->gs;
  ConfigNode* base = gs->root;
  const char* path = dottedPath;
  if (strncmp(path, "profile.", 8) == 0) {
    base = gs->currentProfile;
    path += 8;
  } else if (strncmp(path, "preferences.", 12) == 0 && gs->preferences != nullptr) {
    base = gs->preferences;
    path += 12;
  } else if (strncmp(path, "command_line.", 13) == 0) {
    base = gs->commandLine;
    path += 13;
  } else if (strncmp(path, "user.", 5) == 0) {
    return false;
  }
  if (base == nullptr) return false;
  ConfigNode* node = base->GetSubnode(ts, path, false, false, false, true);
  if (node == nullptr) return false;
  value = node->GetStringValue(ts);
  return true;
}

bool LookupUseBaseTenForByteDisplay(ThreadStruct* ts) { return ProfileUsesBaseTenForByteDisplay(ts); }

bool LookupCurrentProfileName(ThreadStruct* ts, sstring& name) {
  if (ts == nullptr || ts->gs == nullptr || ts->gs->currentProfile == nullptr) return false;
  name = ts->gs->currentProfile->GetName();
  return true;
}
