// A profile made as profile creation makes one, for the profile database tests: the
// shipped default profile with the shipped log format apache_combined laid over it, in
// a scratch copy of the data directory, made current. Extra configuration text can be
// laid over it, and the back end changed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "database/database.h"
#include "test_support.h"

struct CombinedProfile {
  ScratchDir scratch;
  std::filesystem::path data{CopyShippedDataDirectory(scratch.path)};
  DataDirectoryContext context{data.string()};
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  ConfigNode* profile = nullptr;

  explicit CombinedProfile(const std::string& name = "combined", const std::string& overlay = "") {
    profile = MakeProfile(name, overlay);
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
  }
  ~CombinedProfile() {
    CloseDatabase();
    gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
  }
  CombinedProfile(const CombinedProfile&) = delete;
  CombinedProfile& operator=(const CombinedProfile&) = delete;

  // A new parentless profile of that name, with the overlay (configuration text of the
  // profile's own group, "name = { ... }") laid over it.
  ConfigNode* MakeProfile(const std::string& name, const std::string& overlay) {
    ConfigNode* made = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    made->parentNode = nullptr;
    made->SetName(ts, name.c_str());
    ConfigNode* format = gs->root->GetSubnode(ts, "log_formats.apache_combined");
    sstring text = format->ToConfigString(ts, sstring(), false, false, name.c_str());
    ParseConfigText(ts, made, text.text, "overlaying log format", CFG_MODE_FILE);
    if (!overlay.empty()) ParseConfigText(ts, made, overlay.c_str(), "test overlay", CFG_MODE_FILE);
    return made;
  }

  // Deletes the current database, as the end of an action does.
  void CloseDatabase() {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  }

  void Set(const char* path, const std::string& value) { config_set_string(ts, profile, path, value.c_str()); }

  std::filesystem::path Main() const { return data / "Databases" / profile->GetName() / "main"; }
};
