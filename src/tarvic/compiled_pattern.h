// A compiled regular expression as the Tarvic built-ins and the expression cache keep it:
// a POSIX extended expression compiled by Boost.Regex, with the text it was compiled
// from. A compiled pattern is only read while matching, so threads that evaluate one
// code node share it without a lock.
#pragma once

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ThreadStruct;

struct CompiledPattern {
  boost::regex expression;
  std::string text;         // the expression as compiled (a wildcard's translation)
  std::string shown;        // the pattern as the caller wrote it
  int64_t openParens = 0;   // "(" characters, for the growth rule of the match array
  bool wildcard = false;
};

// The free function an ExpressionCache holding a CompiledPattern records beside it; a
// cache whose compiledRegexp is freed by it holds a CompiledPattern.
void FreeCompiledPattern(void* pattern);

// The flags of the extended syntax as the patterns are compiled with: without the locale's
// collation of ranges where it orders them as the bytes are ordered anyway.
boost::regex::flag_type ExtendedPatternFlags();

// Compiles text as an extended expression (without groups for a wildcard). A text that
// does not compile raises ERROR_COMPILING_REGEXP with errorText as param1.
std::unique_ptr<CompiledPattern> CompilePattern(ThreadStruct* ts, const std::string& text,
                                                const std::string& shown, bool wildcard,
                                                const std::string& errorText);
std::unique_ptr<CompiledPattern> CompileRegexp(ThreadStruct* ts, const char* pattern);
// errorShowsPattern: a literal wildcard compiled by the cache reports the pattern as
// written; a computed one reports its translation.
std::unique_ptr<CompiledPattern> CompileWildcard(ThreadStruct* ts, const char* pattern,
                                                 bool errorShowsPattern);

// The growth rule of the thread's match array for a pattern, without rescanning the
// pattern on every match.
void EnsureMatchRoom(ThreadStruct* ts, const CompiledPattern& pattern);

// Searches the text for the pattern. A match that Boost stops for exceeding its limits
// raises an error naming the pattern.
bool SearchPattern(ThreadStruct* ts, const CompiledPattern& pattern, const char* text, size_t length,
                   boost::cmatch* groups);
