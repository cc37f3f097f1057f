// Errors carried from one thread to another (implemented with the raising in errors.cpp).
#pragma once

#include <cstdint>
#include <map>

#include "core/sstring.h"

class ThreadStruct;

// An error raised on one thread and raised again on another: a helper thread's failure
// reported by the thread it works for. A helper's context may have no language tree to
// expand the message with, so the message travels as raised, with its parameters, and is
// expanded where it is raised again, as if that thread had raised it.
struct CarriedError {
  sstring message;                    // as raised: a message key or a literal text
  std::map<int, sstring> parameters;  // as stored (escaped)
};
// The error being handled on ts's thread, as it was raised, called in the handler that
// caught it (before or after ClearError): the raise that threw thrown, the text that
// reached the handler, while as many exceptions were unwinding as at the handler, so that
// errors raised and caught by destructors meanwhile are not taken for it. Carried as a
// literal when no raise of the thread matches.
CarriedError CarryRaisedError(ThreadStruct* ts, const sstring& thrown);
// A literal text carried as an error (shown as it is).
CarriedError CarryText(const sstring& text);
// Sets the carried parameters on ts's thread and raises the message there.
[[noreturn]] void RaiseCarriedError(ThreadStruct* ts, const CarriedError& error, const char* sourceFile,
                                    int64_t sourceLine);
