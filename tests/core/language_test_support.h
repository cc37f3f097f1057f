// A test context with a configuration root, an internal node and a selected English
// language module whose lang_stats hold the weekday names (with the text of a corrupt
// date) and the duration template, as the date and format tests need them.
#pragma once

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "test_support.h"

// Context is TestContext or a context derived from it.
template <class Context>
struct LanguageContextOf : Context {
  ConfigNode* root;
  ConfigNode* stats;
  ConfigNode* weekdays;
  LanguageContextOf() {
    GlobalsStruct* gs = this->gs;
    root = new_ConfigNode_named(this->ts, nullptr, "root");
    gs->root = root;
    gs->internal = Add(root, "internal");
    ConfigNode* languages = Add(root, "language");
    ConfigNode* english = Add(languages, "english");
    gs->languages = languages;
    gs->englishLanguage = english;
    gs->currentLanguage = english;
    stats = Add(english, "lang_stats");
    weekdays = Add(stats, "weekdays");
    const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    for (int i = 0; i < 7; i++) Add(weekdays, std::to_string(i + 1).c_str(), days[i]);
    Add(weekdays, "corrupt_date_time", "(corrupt)");
    Add(Add(stats, "duration"), "calculation", "{= internal.duration.days =} days");
  }
  ConfigNode* Add(ConfigNode* parent, const char* name, const char* value = "") {
    return new_ConfigNode_child_with_value(this->ts, parent, name, true, true, value);
  }
};
