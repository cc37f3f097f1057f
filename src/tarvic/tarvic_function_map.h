// The Tarvic built-in table of a thread: names to numbers, numbers to handlers.
// The names and numbers come from the shared table (tarvic_builtins.h); the handlers
// arrive with the interpreter.
#pragma once

#include <map>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;

struct TarvicFunctionMap {
  std::map<sstring, int> builtinNumbers;
  std::vector<void*> builtinHandlers;
};

// Fills the context's built-in table. Called as the last step of building a context.
void init_tarvic_function_map(ThreadStruct* ts);
