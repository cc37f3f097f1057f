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
#include <cstdint>

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"

// Debug category f: the filters' decisions.
constexpr int kFilterDebugCategory = 6;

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

// What the filters ask of every line that follows from the profile alone: whether its
// parsing expression leaves the fields to the token scanner, whether no filter can apply
// to a line at all, and which log field holds the date_time that the database stores
// (-1: none). Taken again whenever anything in the profile may have changed since (its
// stamp is read before the look-ups, as the option caches read theirs); without a
// current profile it is never taken, and each line asks as before.
struct FilterLinePlan {
  ProfileStampMark mark;
  bool noParsingExpression = false;
  // No preprocessor, no filter in either list, and no parsing expression: each pass of a
  // line is then only the parsing expression's mark or the date check.
  bool filtersCannotApply = false;
  int64_t storedDateTime = -1;
};
extern constinit thread_local FilterLinePlan logFilterLinePlan;

// The answer of a filter pass that lets the line through (one text for every path).
inline constexpr char kLogFilterAccept[] = "accept";

// A line whose parsing expression leaves its fields to the token scanner: the expression
// counts as applied, and rejects nothing.
inline void MarkNoParsingExpressionApplied(LogEntry* entry) {
  entry->parsingExpressionApplied = true;
  entry->rejectedByParsingExpression = false;
}

// Whether the date_time value the database would store cannot be stored.
inline bool StoredDateUnusable(const LogEntry* entry, const char* value) {
  return entry->corruptDate || value[0] == '{' || value[0] == '(';
}

// One phase of the filters over the entry (which becomes the thread's current entry):
// "reject" or "accept". The full way, for every profile and line.
const char* RunLogFiltersFully(ThreadStruct* ts, LogEntry* entry, bool parsingPhase);

// The same. A profile whose filters cannot apply, unchanged since that was found, has the
// pass of an accepted line made here (two passes for every line); a rejection, the filter
// debug line of the final pass and everything else take the full way.
inline const char* RunLogFilters(ThreadStruct* ts, LogEntry* entry, bool parsingPhase) {
  const FilterLinePlan& plan = logFilterLinePlan;
  if (plan.filtersCannotApply && ProfileUnchangedSince(plan.mark, ts->gs->currentProfile)) {
    ts->currentLogEntry = entry;
    // (With no filter to run the parsing pass writes no debug line.)
    if (parsingPhase) {
      if (!entry->parsingExpressionApplied) {
        MarkNoParsingExpressionApplied(entry);
        return kLogFilterAccept;
      }
      if (!entry->rejectedByParsingExpression) return kLogFilterAccept;
    } else if (!ts->DebugCategoryKnownOff(kFilterDebugCategory)) {
      // The final pass writes the debug line of its default answer: the full way.
    } else if (plan.storedDateTime < 0 ||
               !StoredDateUnusable(entry, entry->GetFieldValue(ts, plan.storedDateTime))) {
      return kLogFilterAccept;
    }
  }
  return RunLogFiltersFully(ts, entry, parsingPhase);
}
