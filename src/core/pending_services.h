// Services that dates and value formatting need from the subsystems above the runtime:
// the Tarvic interpreter (the duration template and "{=" format expressions) and the
// stored-secret transforms of the web interface. Each is reached through exactly one
// function here. A service whose owner has landed is called through the installed
// RuntimeServices (core/runtime_services.h); until its owner lands, the function raises
// "Internal: <service> is not available yet" through the normal raise protocol, so a
// caller gets a clear error rather than a wrong text. Callers do not change either way.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Raises "Internal: " + service + " is not available yet".
[[noreturn]] void RaiseServiceNotAvailable(ThreadStruct* ts, const char* service);

// The text of the Tarvic expression evaluated in the thread's current context with a
// string variable v holding value. The value is passed as a variable, never spliced
// into the code text.
sstring EvaluateExpressionWithValue(ThreadStruct* ts, const char* expression, const char* value);

// Parses templateText as template text once (kept in *code for the thread's life; a
// parse error names sourceName, line 1) and evaluates it with variable expansion on.
// Returns the new result node, which the caller frees.
ConfigNode* EvaluateCachedTemplate(ThreadStruct* ts, ConfigNode** code, const char* templateText,
                                   const char* sourceName);

// The stored-secret transform of the named algorithm ("SEA1" is the system's own).
sstring TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                              bool encode);
// A stored value with the SEA1 mark decoded; any other value unchanged.
sstring DecodeStoredSecret(ThreadStruct* ts, const char* text);
// The usable secret of a preference holding a stored password (for example
// "security.ssql_query_secret"); empty when the preference is missing or empty.
std::string PreferenceSecret(ThreadStruct* ts, const char* path);
