// Message-key expansion and rewrite rules.
//
// User-visible texts are written in the code as Tarvic template text, usually a message
// key such as "$lang_messages.ERROR_INTERNAL_MISC", and become the words of the selected
// language only when they are shown. The expansion parses the text as a template and
// evaluates it, so language keys, volatile.param1 and any other expression in the text
// are replaced. Only texts of the system's own (language keys, configuration) are
// expanded: outside text that goes into a message is escaped first (errors.h).
//
// ApplyRewriteRules rewrites a word by the first matching rule of a rule list kept in
// the configuration (the language lists lang_stats.capitalize and lang_stats.pluralize):
// each rule's value is "regular expression -> replacement", where $0 ... $9 in the
// replacement stand for the groups of the match.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The expanded text as a temporary string of the thread; "" for an empty text. Errors
// raised while the text is expanded reach the caller. The parse and evaluation are the
// Tarvic interpreter's (RuntimeServices::ExpandTemplateText, core/runtime_services.h).
char* ExpandExpressionText(ThreadStruct* ts, const char* text);
char* ExpandLangExpression(ThreadStruct* ts, const char* text);
char* ExpandLangExpression(ThreadStruct* ts, const sstring& text);

// Expands the text and writes it to the run's output.
void PrintExpandedMessage(ThreadStruct* ts, const char* text);

// Where PrintExpandedMessage writes: the current response of a web request once the web
// server installs its output here; until then (and for command-line runs) the thread's
// output stream.
using ResponseOutputFunction = void (*)(ThreadStruct* ts, const char* text);
void SetResponseOutputFunction(ResponseOutputFunction function);

// The text rewritten by the first rule of the list at rulesPath (a dotted path from the
// configuration root; "lang_" paths resolve in the selected language) whose expression
// matches it, or a copy of the text when none does. The result is a temporary string;
// the text itself is not changed. A "$" in the text is never read as a group reference.
char* ApplyRewriteRules(ThreadStruct* ts, const char* rulesPath, const char* text);
