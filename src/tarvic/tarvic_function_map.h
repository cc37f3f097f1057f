// The Tarvic built-in table of a thread: names to numbers, numbers to handlers.
// Minimal until the interpreter lands: the context builds an empty table.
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
