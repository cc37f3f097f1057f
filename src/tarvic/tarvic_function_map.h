// The Tarvic built-in table of a thread: names to numbers, numbers to handlers.
// The names and numbers come from the shared table (tarvic_builtins.h); every number has
// a handler, which the table checks when it is built.
#pragma once

#include <map>
#include <vector>

#include "core/sstring.h"
#include "tarvic/config_node_evaluate.h"

class ThreadStruct;

struct TarvicFunctionMap {
  // Registered name -> number. A name met in code that is not registered is entered
  // with the number of do_all when first compiled.
  std::map<sstring, int> builtinNumbers;
  // Number -> handler, one slot per built-in.
  std::vector<TarvicBuiltinHandler> builtinHandlers;
};

// Fills the context's built-in table and checks that every number has a handler (else
// "Internal Error: Tarvic function map missing entry for <number>"). Called as the last
// step of building a context.
void init_tarvic_function_map(ThreadStruct* ts);

// The completeness check alone, over any table (raises as above).
void CheckTarvicFunctionMap(ThreadStruct* ts, const TarvicFunctionMap& map);

// Frees what the interpreter keeps per thread, the tables its code left open included (the
// thread's teardown calls it).
void ReleaseTarvicThreadState(ThreadStruct* ts);
