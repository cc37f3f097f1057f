/*
 * Picks the language module and documentation tree that the globals point to, then takes the
 * traceback tag from the module. Each candidate setting passes through one lookup that treats a
 * missing node and an unusable name alike, so the first usable value wins. The globals' languages
 * must be set beforehand, or nothing changes.
 */
#include "web/interface_language.h"

#include <cctype>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

namespace {

// A language name names one module: letters, digits and "_" only.
bool IsLanguageName(const char* name) {
  if (name == nullptr || *name == 0) return false;
  for (const char* p = name; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

const char* OptionValue(ThreadStruct* ts, ConfigNode* base, const char* path) {
  if (base == nullptr) return nullptr;
  ConfigNode* node = base->GetSubnode(ts, path, false, false, false, false);
  if (node == nullptr) return nullptr;
  const char* value = node->GetStringValue(ts);
  // A malformed value counts as unset: "en-us" on the command line fails on the "-", and the
  // profile is asked next. Refusing dots also keeps the name a single step in the path lookups
  // below.
  return IsLanguageName(value) ? value : nullptr;
}

}  // namespace

void select_interface_language(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->languages == nullptr) return;
  sstring name("english");
  const char* chosen = OptionValue(ts, gs->commandLine, "language");
  if (chosen == nullptr) chosen = OptionValue(ts, gs->currentProfile, "statistics.miscellaneous.language");
  if (chosen == nullptr) chosen = OptionValue(ts, gs->preferences, "miscellaneous.language");
  if (chosen != nullptr) name = chosen;

  ConfigNode* module = gs->languages->GetSubnode(ts, name, false, false, false, false);
  gs->currentLanguage = module != nullptr ? module : gs->englishLanguage;
  if (gs->docs != nullptr) {
    // Looked up by the chosen name even when the module fell back to English, so texts and
    // documentation can differ in language.
    ConfigNode* docs = gs->docs->ResolveSubnodePath(ts, name.text, static_cast<size_t>(name.length), false, false, false, false);
    gs->currentDocs = docs != nullptr ? docs : gs->englishDocs;
  }
  if (gs->currentLanguage != nullptr) {
    ConfigNode* tag = gs->currentLanguage->GetSubnode(ts, "lang_messages.STACK_TRACE_ERROR_OCCURRED_AT", false,
                                                      false, false, false);
    // Without this text the previous tag stays in force.
    if (tag != nullptr) set_traceback_tag(sstring(tag->GetStringValue(ts)));
  }
}
