// Raising errors. The system reports failures by raising, never by returning codes:
// set the message parameters, write the message (a "$lang_messages.KEY" key or a
// literal text; literal texts of internal inconsistencies begin "Internal: ") to the
// context's errorStream, guard against re-entry and raise with the source file and
// line. The error travels up as a thrown sstring; the handler that deals with it calls
// ts->ClearError() before the thread goes on.
//
// Messages are expanded as templates later, so outside text (names and values from a
// request or a file) placed into a literal message goes through
// EscapeExpressionMarkers first; parameters are escaped by SetErrorParameter.
#pragma once

#include <cstdint>

#include "core/numbers.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Sets the message parameter volatile.param<n>. The value is escaped ("$", "{=", "=}")
// so the expansion of the message shows it as it is.
void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value);

// A parameter as stored (escaped); empty when unset. Parameters stay until they are
// set again, like the volatile node that holds them.
sstring GetErrorParameter(ThreadStruct* ts, int n);

// Writes message to the error stream and raises it (steps 2-4 of the protocol).
[[noreturn]] void RaiseMessage(ThreadStruct* ts, const char* message, const char* sourceFile,
                               int64_t sourceLine);

#define RAISE_MESSAGE(ts, message) RaiseMessage((ts), (message), __FILE__, __LINE__)

// The place a code node came from, for tracebacks: its file pathname and source line.
// By default the node's source node and line answer; a function set here answers
// instead (for both code nodes and the callers' source nodes), or null to go back.
using NodePlaceFunction = bool (*)(ConfigNode* node, sstring& filePathname, int64_t& line);
void SetNodePlaceFunction(NodePlaceFunction function);

// Turns a registered message into the shown text (the "$lang_messages.KEY" template
// with its parameters). The Tarvic interpreter installs the expansion; without it the
// raw text is kept. A failing expansion raises, and the registration then keeps the
// raw text.
using MessageExpansionFunction = sstring (*)(ThreadStruct* ts, const sstring& message);
void SetMessageExpansionFunction(MessageExpansionFunction function);

// The build's version, four numbers joined by ".", and the platform name.
sstring get_version_string();
sstring get_platform_name();
