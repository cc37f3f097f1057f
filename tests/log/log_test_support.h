// Contexts for the log entry tests: a profile written in configuration text (log format
// options, log fields, filters, database fields) made current in a fresh context, and a
// profile made as profile creation makes one: the shipped default profile with a shipped
// log format laid over it, in a scratch copy of the data directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "test_support.h"

// The log.format and log.processing options every profile has (the default profile's
// values, with a fixed default year).
inline const char* const kLogFormatDefaults = R"(
    format = {
      parsing_regular_expression = ""
      field_separator = ""
      ignore_newlines_after_log_line_regexp = ""
      parse_only_with_filters = "false"
      treat_brackets_as_quotes = "false"
      treat_apostrophes_as_quotes = "false"
      common_log_format = "false"
      ignore_quotes = "false"
      allow_spaces_in_listed_field_values = "false"
      allow_newlines_inside_quotes = "false"
      ignore_format_lines = "false"
      collected_entry_lifespan = "0"
      discard_expired_entries = "true"
      date_format = "auto"
      time_format = "auto"
    }
    processing = {
      default_log_date_year = "2004"
      date_offset = "0"
      look_up_location_with_geoip = "false"
      read_block_size = "1M"
      thread_data_block_size = "1M"
    }
)";

// The network options every profile has (the default profile's values).
inline const char* const kNetworkDefaults = R"(  network = {
    look_up_ip_numbers = "false"
    look_up_ip_numbers_before_filtering = "false"
    dns_timeout = "5"
  }
)";

// One log field in configuration text.
inline std::string Field(const std::string& name, const std::string& type, int index, int subindex = 0,
                         const std::string& more = "") {
  std::string text = "      " + name + " = {\n";
  if (!type.empty()) text += "        type = \"" + type + "\"\n";
  text += "        index = \"" + std::to_string(index) + "\"\n        subindex = \"" + std::to_string(subindex) + "\"\n";
  return text + more + "      }\n";
}

// A context with a configuration root (volatile included) and a current profile "p"
// made from text.
class LogProfileTest : public ::testing::Test {
 protected:
  TestContext c;
  ThreadStruct* ts = c.ts;
  GlobalsStruct* gs = c.gs;
  ConfigNode* profile = nullptr;

  LogProfileTest() {
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    // The lists the derived web fields read, empty.
    for (const char* list : {"spiders", "worms", "search_engines"}) new_ConfigNode_child(ts, gs->root, list, true, true);
  }

  // Makes the current profile (replacing the one made before): its log fields (text of Field entries), log.format
  // options changed from the defaults, and further groups of text under log (filters)
  // and under the profile (database).
  ConfigNode* UseProfile(const std::string& fields,
                         const std::vector<std::pair<std::string, std::string>>& options = {},
                         const std::string& logExtra = "", const std::string& profileExtra = "") {
    // Empty filter lists first; groups of the same name in logExtra add to them.
    std::string text = std::string("p = {\n  log = {\n") + kLogFormatDefaults + "    fields = {\n" + fields +
                       "    }\n    parsing_filters = {\n    }\n    filters = {\n    }\n" + logExtra + "  }\n" +
                       kNetworkDefaults + profileExtra + "}\n";
    // A profile made before is replaced (as when another profile is selected).
    if (profile != nullptr) {
      gs->currentProfile = nullptr;
      gs->root->DeleteNode(ts, profile);
    }
    profile = new_ConfigNode_named(ts, gs->root, "p");
    gs->root->AddSubnode(ts, profile);
    ParseConfigText(ts, profile, text.c_str(), "test profile", CFG_MODE_FILE);
    for (const auto& [key, value] : options) config_set_string(ts, profile, ("log.format." + key).c_str(), value.c_str());
    gs->currentProfile = profile;
    return profile;
  }

  // Field n's value as the entry holds it, "<unset>" when nothing set it.
  static std::string Slot(const LogEntry& entry, int64_t n) {
    const char* text = entry.FieldText(n);
    return text != nullptr ? std::string(text) : std::string("<unset>");
  }

  int64_t FieldNumber(const char* name) { return FindLogFieldIndex(ts, name); }
};

// A scratch copy of the shipped data directory, and in it a profile "combined": the
// shipped default profile with the shipped log format apache_combined laid over it, as
// profile creation lays a chosen format over a new profile.
class CombinedProfileTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  DataDirectoryContext context{CopyShippedDataDirectory(scratch.path)};
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  ConfigNode* profile = nullptr;

  void SetUp() override {
    profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, "combined");
    ConfigNode* format = gs->root->GetSubnode(ts, "log_formats.apache_combined");
    sstring text = format->ToConfigString(ts, sstring(), false, false, "combined");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
  }

  void TearDown() override {
    gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
  }

  int64_t FieldNumber(const char* name) { return FindLogFieldIndex(ts, name); }
};
