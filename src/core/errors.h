// Raising errors. The system reports failures by raising, never by returning codes:
// set the message parameters, write the message (a "$lang_messages.KEY" key or a
// literal text; literal texts of internal inconsistencies begin "Internal: ") to the
// context's errorStream, guard against re-entry and raise with the source file and
// line. The error travels up as a thrown sstring.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// Sets the message parameter volatile.param<n>. Every "$" of the value is escaped so
// the expansion of the message shows it as it is.
void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value);

// The parameters set since the last raise on this thread (1-based; empty when unset).
sstring GetErrorParameter(ThreadStruct* ts, int n);

// Writes message to the error stream and raises it (steps 2-4 of the protocol).
[[noreturn]] void RaiseMessage(ThreadStruct* ts, const char* message, const char* sourceFile,
                               int64_t sourceLine);

#define RAISE_MESSAGE(ts, message) RaiseMessage((ts), (message), __FILE__, __LINE__)

// Writes "\$" for every "$", so a value placed in a message is shown, not expanded.
sstring EscapeDollars(const sstring& value);

// The build's version, four numbers joined by ".", and the platform name.
sstring get_version_string();
sstring get_platform_name();
