// Raising a literal message (a text built by the code, which may carry names and values
// from outside) or an internal error; each records the calling source file and line.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// Raises the text as it is written: whatever came from outside in it is escaped by the
// caller already.
[[noreturn]] void RaiseMessageText(ThreadStruct* ts, const sstring& text, const char* sourceFile, int64_t sourceLine);
[[noreturn]] inline void RaiseMessageText(ThreadStruct* ts, const char* text, const char* sourceFile,
                                          int64_t sourceLine) {
  RaiseMessageText(ts, sstring(text), sourceFile, sourceLine);
}
[[noreturn]] inline void RaiseMessageText(ThreadStruct* ts, const std::string& text, const char* sourceFile,
                                          int64_t sourceLine) {
  RaiseMessageText(ts, sstring(text.c_str()), sourceFile, sourceLine);
}
#define RAISE_MESSAGE_TEXT(ts, text) RaiseMessageText((ts), (text), __FILE__, __LINE__)

// Raises the text with all of it escaped for an error message (EscapeForMessage), so that
// names and values from outside in it are shown exactly as they came, never run.
[[noreturn]] void RaiseEscapedMessage(ThreadStruct* ts, const sstring& text, const char* sourceFile,
                                      int64_t sourceLine);
[[noreturn]] inline void RaiseEscapedMessage(ThreadStruct* ts, const char* text, const char* sourceFile,
                                             int64_t sourceLine) {
  RaiseEscapedMessage(ts, sstring(text), sourceFile, sourceLine);
}
[[noreturn]] inline void RaiseEscapedMessage(ThreadStruct* ts, const std::string& text, const char* sourceFile,
                                             int64_t sourceLine) {
  RaiseEscapedMessage(ts, sstring(text.c_str()), sourceFile, sourceLine);
}
#define RAISE_ESCAPED_MESSAGE(ts, text) RaiseEscapedMessage((ts), (text), __FILE__, __LINE__)

// Raises ERROR_INTERNAL_MISC, whose parameter names the place: "<source file>:<line>".
[[noreturn]] void RaiseInternalMisc(ThreadStruct* ts, const char* sourceFile, int64_t sourceLine);
#define RAISE_INTERNAL_MISC(ts) RaiseInternalMisc((ts), __FILE__, __LINE__)
