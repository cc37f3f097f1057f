// Single texts of the current language tree (the globals' currentLanguage), read by every
// subsystem that shows a text to a user. The web interface's language module chooses the
// tree.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The key in the current language tree, looked up without creating it or redirecting;
// null when there is no current tree or it lacks the key.
ConfigNode* CurrentLanguageNode(ThreadStruct* ts, const char* key);
// The key's text in the current language tree, or the key itself when the tree lacks it.
sstring translate_string(ThreadStruct* ts, const char* key);
// Whether the current language tree has the key (nothing is created by asking).
bool language_string_exists(ThreadStruct* ts, const char* key);
