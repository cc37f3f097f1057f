#include "tarvic/compiled_pattern.h"

#include <locale>
#include <stdexcept>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

void FreeCompiledPattern(void* pattern) { delete static_cast<CompiledPattern*>(pattern); }

// The extended syntax orders a bracket range by the locale's collation, which Boost works
// out by building a sort key for each of the 256 bytes per range (about a million
// instructions for one "[0-9]"). The expression takes the global locale of the moment it
// is compiled. In the classic locale a sort key orders as the byte itself does, so the
// ranges without collation hold the same bytes, and the expression matches the same.
boost::regex::flag_type ExtendedPatternFlags() {
  if (std::locale() == std::locale::classic())
    return boost::regex::extended & ~boost::regex::collate;
  return boost::regex::extended;
}

// Compiles text as an extended expression (without groups for a wildcard). A text that
// does not compile raises ERROR_COMPILING_REGEXP with errorText as param1.
std::unique_ptr<CompiledPattern> CompilePattern(ThreadStruct* ts, const std::string& text,
                                                const std::string& shown, bool wildcard,
                                                const std::string& errorText) {
  auto compiled = std::make_unique<CompiledPattern>();
  compiled->text = text;
  compiled->shown = shown;
  compiled->wildcard = wildcard;
  for (char c : text) {
    if (c == '(') compiled->openParens++;
  }
  boost::regex::flag_type flags = ExtendedPatternFlags();
  if (wildcard) flags |= boost::regex::nosubs;
  try {
    compiled->expression.assign(text, flags);
  } catch (const std::exception& e) {
    SetErrorParameter(ts, 1, sstring(errorText.c_str()));
    SetErrorParameter(ts, 2, sstring(e.what()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  return compiled;
}

std::unique_ptr<CompiledPattern> CompileRegexp(ThreadStruct* ts, const char* pattern) {
  return CompilePattern(ts, pattern, pattern, false, pattern);
}

// errorShowsPattern: a literal wildcard compiled by the cache reports the pattern as
// written; a computed one reports its translation.
std::unique_ptr<CompiledPattern> CompileWildcard(ThreadStruct* ts, const char* pattern,
                                                 bool errorShowsPattern) {
  std::string translated = WildcardToRegexp(ts, sstring(pattern), true);
  return CompilePattern(ts, translated, pattern, true, errorShowsPattern ? pattern : translated);
}

// The growth rule of the thread's match array for a pattern, without rescanning the
// pattern on every match.
void EnsureMatchRoom(ThreadStruct* ts, const CompiledPattern& pattern) {
  if (static_cast<int64_t>(pattern.text.size()) > 2 * ts->regexMatchCapacity &&
      pattern.openParens > ts->regexMatchCapacity) {
    ts->EnsureRegexMatchCapacity(pattern.text.c_str());
  }
}

// Searches the text for the pattern. A match that Boost stops for exceeding its limits
// raises an error naming the pattern.
bool SearchPattern(ThreadStruct* ts, const CompiledPattern& pattern, const char* text, size_t length,
                   boost::cmatch* groups) {
  try {
    if (groups != nullptr) return boost::regex_search(text, text + length, *groups, pattern.expression);
    return boost::regex_search(text, text + length, pattern.expression);
  } catch (const std::runtime_error& e) {
    sstring message = sstring("Matching the regular expression '") +
                      EscapeForMessage(sstring(pattern.shown.c_str())) +
                      "' was stopped because it grew too complex: " +
                      EscapeForMessage(sstring(e.what()));
    RAISE_MESSAGE(ts, message.text);
  }
}
