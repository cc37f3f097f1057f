// The Tarvic built-in table of a thread: numbers to handlers, and the names met in code
// that are not registered. The names and numbers come from the shared table
// (tarvic_builtins.h); every number has
// a handler, which the table checks when it is built. The interpreter fills the handlers
// of the built-ins that need nothing above it; the subsystems above it add theirs at
// start-up (RegisterTarvicBuiltinHandlers).
#pragma once

#include <map>
#include <vector>

#include "core/sstring.h"
#include "tarvic/config_node_evaluate.h"

class ThreadStruct;

struct TarvicFunctionMap {
  // Names that are not registered -> number: such a name met in code is entered with the
  // number of do_all when first compiled. Registered names are answered by the shared
  // table (FindTarvicBuiltin) and never entered here.
  std::map<sstring, int> builtinNumbers;
  // Number -> handler, one slot per built-in.
  std::vector<TarvicBuiltinHandler> builtinHandlers;
};

// A family of handlers: fills the slots of the built-ins it evaluates (and may install
// their expression-cache preparers).
using TarvicBuiltinRegistration = void (*)(TarvicBuiltinHandler* slots);

// Adds a family of a subsystem above the interpreter to the table every context copies;
// a family added later takes over a slot an earlier one filled. The subsystems' install
// function calls it at start-up, before the first context is built: a context built
// before a family is added lacks its handlers and fails the check below. Adding the same
// family again changes nothing.
void RegisterTarvicBuiltinHandlers(TarvicBuiltinRegistration registration);

// Fills the context's built-in table and checks that every number has a handler (else
// "Internal Error: Tarvic function map missing entry for <number>"). Called as the last
// step of building a context.
void init_tarvic_function_map(ThreadStruct* ts);

// The completeness check alone, over any table (raises as above).
void CheckTarvicFunctionMap(ThreadStruct* ts, const TarvicFunctionMap& map);

// Frees what the interpreter keeps per thread, the tables its code left open included (the
// thread's teardown calls it).
void ReleaseTarvicThreadState(ThreadStruct* ts);
