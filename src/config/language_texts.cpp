#include "config/language_texts.h"

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

ConfigNode* CurrentLanguageNode(ThreadStruct* ts, const char* key) {
  ConfigNode* language = ts->gs->currentLanguage;
  if (language == nullptr || key == nullptr || *key == 0) return nullptr;
  return language->GetSubnode(ts, key, false, false, false, false);
}

sstring translate_string(ThreadStruct* ts, const char* key) {
  ConfigNode* node = CurrentLanguageNode(ts, key);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring(key != nullptr ? key : "");
}

bool language_string_exists(ThreadStruct* ts, const char* key) { return CurrentLanguageNode(ts, key) != nullptr; }
