#include "web/language_module.h"

#include <atomic>
#include <cstring>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

// The tree whose language selection leaves the traceback tag alone, or null.
std::atomic<const GlobalsStruct*> tagLeftToRequestTree{nullptr};

// The value of a node found without creating it, or null when the node is missing or
// its value is empty.
const char* NonEmptyValue(ThreadStruct* ts, ConfigNode* base, const char* path) {
  if (base == nullptr) return nullptr;
  ConfigNode* node = base->GetSubnode(ts, path, false, false, false, false);
  if (node == nullptr) return nullptr;
  const char* value = node->GetStringValue(ts);
  return value != nullptr && *value != 0 ? value : nullptr;
}

// The direct subnode of that exact name (never read as a dotted path), or null.
ConfigNode* DirectSubnode(ThreadStruct* ts, ConfigNode* parent, const char* name) {
  if (parent == nullptr || name == nullptr || *name == 0) return nullptr;
  parent->NumNodes(ts);  // loads the node's folder or file first
  return parent->FindDirectSubnode(ts, name, strlen(name));
}

// The language of the authenticated user's record, or null.
const char* UserLanguage(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->authenticatedUsername.IsEmpty() || gs->root == nullptr) return nullptr;
  ConfigNode* users = gs->root->GetSubnode(ts, "users", false, false, false, false);
  ConfigNode* record = DirectSubnode(ts, users, gs->authenticatedUsername.text);
  return NonEmptyValue(ts, record, "language");
}

}  // namespace

void select_language(ThreadStruct* ts, const char* name) {
  GlobalsStruct* gs = ts->gs;
  // Cleared first, so that the lookups below are not redirected into the old trees.
  gs->currentLanguage = nullptr;
  gs->currentDocs = nullptr;
  sstring inEffect(name != nullptr ? name : "");
  ConfigNode* language = DirectSubnode(ts, gs->languages, inEffect.text);
  gs->currentLanguage = language != nullptr ? language : gs->englishLanguage;
  ConfigNode* docs = DirectSubnode(ts, gs->docs, inEffect.text);
  if (docs != nullptr) {
    gs->currentDocs = docs;
  } else {
    gs->currentDocs = gs->englishDocs;
    inEffect = "english";
  }
  if (gs->volatileRoot != nullptr) config_set_sstring(ts, gs->volatileRoot, "current_language", inEffect);
  if (gs == tagLeftToRequestTree.load()) return;
  if (ConfigNode* tag = CurrentLanguageNode(ts, "lang_messages.STACK_TRACE_ERROR_OCCURRED_AT"))
    set_traceback_tag(sstring(tag->GetStringValue(ts)));
}

void LeaveTracebackTagToRequestTree(const GlobalsStruct* processTree) { tagLeftToRequestTree.store(processTree); }

void select_interface_language(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr) return;
  gs->currentLanguage = nullptr;
  gs->currentDocs = nullptr;
  const char* chosen = UserLanguage(ts);
  if (chosen == nullptr) chosen = NonEmptyValue(ts, gs->currentProfile, "statistics.miscellaneous.language");
  sstring choice;
  if (chosen != nullptr) {
    choice = chosen;
  } else if (gs->preferences != nullptr) {
    // The preference as it is, possibly empty.
    ConfigNode* preference = gs->preferences->GetSubnode(ts, "miscellaneous.language", false, false, false, false);
    if (preference != nullptr) choice = preference->GetStringValue(ts);
  }
  if (const char* option = NonEmptyValue(ts, gs->commandLine, "language")) choice = option;
  if (gs->volatileRoot != nullptr) config_set_sstring(ts, gs->volatileRoot, "language", choice);
  select_language(ts, choice.text);
}

void set_language_string(ThreadStruct* ts, const char* key, const char* value) {
  ConfigNode* language = ts->gs->currentLanguage;
  if (language == nullptr) RAISE_MESSAGE(ts, "Internal: no language module is selected");
  config_set_string(ts, language, key, value);
}

sstring get_field_name_label(ThreadStruct* ts, const char* fieldName) {
  sstring key = sstring("FIELD_NAME_") + (fieldName != nullptr ? fieldName : "");
  ConfigNode* label = DirectSubnode(ts, ts->gs->currentLanguage, key.text);
  return label != nullptr ? sstring(label->GetStringValue(ts)) : sstring(fieldName != nullptr ? fieldName : "");
}
