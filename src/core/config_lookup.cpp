#include "core/config_lookup.h"

#include <cstring>
#include <string>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

// Answered by the configuration tree: "profile." names the current profile,
// "preferences." the bound preferences, anything else is a path from the root (where
// "lang_" names are redirected to the current language module), "command_line." the
// command-line options. There is no per-user
// node yet, so "user." finds nothing.
namespace {

ConfigNode* LookupConfigNode(ThreadStruct* ts, const char* dottedPath) {
  if (ts == nullptr || ts->gs == nullptr) return nullptr;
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
    return nullptr;
  }
  if (base == nullptr) return nullptr;
  return base->GetSubnode(ts, path, false, false, false, true);
}

}  // namespace

bool LookupConfigValue(ThreadStruct* ts, const char* dottedPath, sstring& value) {
  ConfigNode* node = LookupConfigNode(ts, dottedPath);
  if (node == nullptr) return false;
  value = node->GetStringValue(ts);
  return true;
}

bool LookupConfigValueKeepable(ThreadStruct* ts, const char* dottedPath, sstring& value, bool& keepable) {
  // These go through pointers of the globals that the mark does not hold.
  keepable = strncmp(dottedPath, "preferences.", 12) != 0 && strncmp(dottedPath, "command_line.", 13) != 0 &&
             strncmp(dottedPath, "lang_", 5) != 0;
  if (!keepable) return LookupConfigValue(ts, dottedPath, value);
  ConfigNode* node = LookupConfigNode(ts, dottedPath);
  if (node == nullptr) {
    // A name missing from the root or from a folder's node is looked for in the data
    // folder, where a file can appear without any stamp changing; a name missing below
    // any other group (the deepest one the path has) stays missing until that group
    // changes.
    GlobalsStruct* gs = ts != nullptr ? ts->gs : nullptr;
    std::string group(dottedPath);
    ConfigNode* found = nullptr;
    for (;;) {
      size_t lastDot = group.rfind('.');
      if (lastDot == std::string::npos || gs == nullptr) break;
      group.resize(lastDot);
      if (group == "profile") {
        found = gs->currentProfile;
        break;
      }
      if (group == "preferences" || group == "command_line" || group == "user") break;
      found = LookupConfigNode(ts, group.c_str());
      if (found != nullptr) break;
    }
    keepable = found != nullptr && found != gs->root && found->fileType != CONFIG_FILE_DIRECTORY;
    return false;
  }
  value = node->GetStringValue(ts);
  // Read after the value, which loads the node first.
  keepable = node->nodeType != CONFIG_NODE_NODE && node->nodeType != CONFIG_NODE_DATA &&
             node->nodeType != CONFIG_NODE_TABLE;
  return true;
}

void NoteConfigReadMark(ThreadStruct* ts, ConfigReadMark& mark) {
  mark = ConfigReadMark();
  if (ts == nullptr || ts->gs == nullptr || ts->gs->root == nullptr) return;
  GlobalsStruct* gs = ts->gs;
  mark.globals = gs;
  mark.root = gs->root;
  mark.rootIncarnation = gs->root->incarnation;
  // Loaded through NodeGeneration::load, so noted as observed: a later change renews it.
  mark.rootStamp = gs->root->generation.load(std::memory_order_acquire);
  mark.profile = gs->currentProfile;
  if (mark.profile != nullptr) {
    mark.profileIncarnation = mark.profile->incarnation;
    mark.profileStamp = mark.profile->generation.load(std::memory_order_acquire);
  }
  mark.noted = true;
}

bool ConfigUnchangedSince(ThreadStruct* ts, const ConfigReadMark& mark) {
  if (!mark.noted || ts == nullptr || ts->gs != mark.globals) return false;
  const GlobalsStruct* gs = ts->gs;
  // Pointers are compared first, so only nodes the globals still hold are read.
  if (gs->root != mark.root || gs->currentProfile != mark.profile) return false;
  const ConfigNode* root = mark.root;
  if (root->deleted || root->incarnation != mark.rootIncarnation || root->generation.Peek() != mark.rootStamp)
    return false;
  const ConfigNode* profile = mark.profile;
  return profile == nullptr || (!profile->deleted && profile->incarnation == mark.profileIncarnation &&
                                profile->generation.Peek() == mark.profileStamp);
}

bool LookupUseBaseTenForByteDisplay(ThreadStruct* ts) { return ProfileUsesBaseTenForByteDisplay(ts); }

bool LookupCurrentProfileName(ThreadStruct* ts, sstring& name) {
  if (ts == nullptr || ts->gs == nullptr || ts->gs->currentProfile == nullptr) return false;
  name = ts->gs->currentProfile->GetName();
  return true;
}
