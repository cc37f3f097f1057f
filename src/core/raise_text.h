// Raising a literal message (a text built by the code, which may carry names and values
// from outside) or an internal error; each records the calling source file and line.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// A message text as an sstring, whether the caller built it as one, as a std::string or
// as a C text.
inline const sstring& AsMessageText(const sstring& text) { return text; }
inline sstring AsMessageText(const std::string& text) { return sstring(text.c_str()); }
inline sstring AsMessageText(const char* text) { return sstring(text); }

// Raises the text as it is written: whatever came from outside in it is escaped by the
// caller already.
[[noreturn]] void RaiseMessageText(ThreadStruct* ts, const sstring& text, const char* sourceFile, int64_t sourceLine);
#define RAISE_MESSAGE_TEXT(ts, text) RaiseMessageText((ts), AsMessageText(text), __FILE__, __LINE__)

// Raises the text with all of it escaped for an error message (EscapeForMessage), so that
// names and values from outside in it are shown exactly as they came, never run.
[[noreturn]] void RaiseEscapedMessage(ThreadStruct* ts, const sstring& text, const char* sourceFile,
                                      int64_t sourceLine);
#define RAISE_ESCAPED_MESSAGE(ts, text) RaiseEscapedMessage((ts), AsMessageText(text), __FILE__, __LINE__)

// Raises ERROR_INTERNAL_MISC, whose parameter names the place: "<source file>:<line>".
[[noreturn]] void RaiseInternalMisc(ThreadStruct* ts, const char* sourceFile, int64_t sourceLine);
#define RAISE_INTERNAL_MISC(ts) RaiseInternalMisc((ts), __FILE__, __LINE__)
