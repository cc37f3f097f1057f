// The language module: every text shown to a user is a key into a language tree under
// the root node "language" (language.english, one tree per further language), and the
// documentation is a tree under "docs". Names beginning with "lang_" resolve in the
// current language tree first and then in English; documentation lookups resolve in the
// current documentation tree. This file chooses the current trees and reads and sets
// single texts of the current language.
#pragma once

#include "config/language_texts.h"
#include "core/sstring.h"

class GlobalsStruct;
class ThreadStruct;

// Makes a language current: language.<name> (English when there is no such tree) for
// texts, docs.<name> for the documentation (docs.english when there is none, and then
// the name in effect is "english"). volatile.current_language becomes the name in
// effect. The traceback tag of the error path follows the language's text.
void select_language(ThreadStruct* ts, const char* name);

// For the tree of a process that serves one request from a file (-handleHTTPRequest):
// the request's own tree selects the language the page is served in, and with it the
// tag of error traces, so selecting a language in this tree leaves the tag alone. The
// tree then reads its language's message file only when it uses one of its texts,
// instead of a second time for every request.
void LeaveTracebackTagToRequestTree(const GlobalsStruct* processTree);

// Chooses the interface language, the last non-empty of: the preference
// miscellaneous.language, the current profile's statistics.miscellaneous.language, the
// authenticated user's language, the option "language" of the command line or request.
// volatile.language becomes the choice, which select_language then makes current.
void select_interface_language(ThreadStruct* ts);

// Sets the key's text in the current language tree, creating the node when missing.
void set_language_string(ThreadStruct* ts, const char* key, const char* value);
// The label of a field: the current language's FIELD_NAME_<field> text when there is
// one, else the field name itself.
sstring get_field_name_label(ThreadStruct* ts, const char* fieldName);
