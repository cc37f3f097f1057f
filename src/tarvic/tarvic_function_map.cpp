#include "tarvic/tarvic_function_map.h"

#include "core/thread_struct.h"

void init_tarvic_function_map(ThreadStruct* ts) {
  if (ts->tarvicFunctionMap == nullptr) ts->tarvicFunctionMap = new TarvicFunctionMap();
}
