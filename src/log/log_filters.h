// The per-line decisions between reading a log line and storing it: the log format's
// parsing regular expression (LogEntry::ApplyParsingExpression) and the log filters,
// Tarvic code of the profile that may change fields, reject the entry or stop filtering.
//
// Filters run in two phases: the parsing phase, right after the line is read (the filter
// preprocessor log.filter_preprocessor, the parsing expression, then the filters of
// log.parsing_filters), and the final phase, before the entry is accepted (a check for
// unusable dates, then log.filters). A filter's node value is its code; a subnode
// `disabled` that is true switches it off. A filter whose result is "reject" rejects the
// entry; "done" stops the remaining filters. In the code of a filter a log field's name
// reads the field of the entry, and an assignment to it sets the field.
//
// Each filter is parsed once per change of its node (the parsed tree is kept in the
// node's ExpressionCache); the lists and their disabled flags are read once per thread
// and read again only when the profile or a list has changed.
#pragma once

#include <cstddef>

class ThreadStruct;
class LogEntry;

// Compiled parsing expressions the globals keep for the threads to share (the most
// recently used ones): profiles read in turn compile each expression once. More than the
// shipped formats have between them (a few dozen), so profiles of every format read in
// turn never push each other's out.
constexpr size_t kKeptParsingExpressions = 64;

// The number of capture groups of a parsing expression, compiled and kept with the shared
// ones, so that the first line read with it compiles nothing again; raises
// ERROR_COMPILING_REGEXP when the text is no expression.
size_t CountParsingExpressionGroups(ThreadStruct* ts, const char* text);

// The preprocessor's answer: "reject" or "goto_next_filter" (also when the profile has
// no preprocessor).
const char* RunFilterPreprocessor(ThreadStruct* ts, LogEntry* entry);

// One phase of the filters over the entry (which becomes the thread's current entry):
// "reject" or "accept".
const char* RunLogFilters(ThreadStruct* ts, LogEntry* entry, bool parsingPhase);
