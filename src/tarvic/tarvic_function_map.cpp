#include "tarvic/tarvic_function_map.h"

#include "core/thread_struct.h"
#include "tarvic/tarvic_builtins.h"

void init_tarvic_function_map(ThreadStruct* ts) {
  if (ts->tarvicFunctionMap == nullptr) ts->tarvicFunctionMap = new TarvicFunctionMap();
  TarvicFunctionMap* map = ts->tarvicFunctionMap;
  // The numbers are those of the shared built-in table, so a number kept by the parser or
  // an expression cache means the same built-in here.
  for (int number = 0; number < kTarvicBuiltinCount; number++)
    map->builtinNumbers[sstring(GetTarvicBuiltin(number).name)] = number;
  map->builtinHandlers.assign(kTarvicBuiltinCount, nullptr);
}
