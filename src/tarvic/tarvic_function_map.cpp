#include "tarvic/tarvic_function_map.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/tarvic_builtins.h"

namespace {

// The handlers every thread copies: the interpreter's own families, filled when the table
// is first used, and the families of the subsystems above it, added at start-up.
struct HandlerTable {
  std::mutex mutex;
  TarvicBuiltinHandler slots[kTarvicBuiltinCount] = {};
  std::vector<TarvicBuiltinRegistration> added;
  HandlerTable() {
    RegisterBlockBuiltins(slots);
    RegisterVariableBuiltins(slots);
    RegisterControlBuiltins(slots);
    RegisterOutputBuiltins(slots);
    RegisterStringBuiltins(slots);
    RegisterDateBuiltins(slots);
    RegisterFormatBuiltins(slots);
    RegisterExpansionBuiltins(slots);
    RegisterNodeBuiltins(slots);
    RegisterFileBuiltins(slots);
    RegisterFileTreeBuiltins(slots);
    RegisterPendingBuiltins(slots);
  }
};

HandlerTable& Handlers() {
  static HandlerTable table;
  return table;
}

}  // namespace

void RegisterTarvicBuiltinHandlers(TarvicBuiltinRegistration registration) {
  HandlerTable& handlers = Handlers();
  std::lock_guard<std::mutex> hold(handlers.mutex);
  if (std::find(handlers.added.begin(), handlers.added.end(), registration) != handlers.added.end()) return;
  handlers.added.push_back(registration);
  // A family fills its own slots, a later one taking a slot over from an earlier one.
  registration(handlers.slots);
}

void init_tarvic_function_map(ThreadStruct* ts) {
  if (ts->tarvicFunctionMap == nullptr) ts->tarvicFunctionMap = new TarvicFunctionMap();
  TarvicFunctionMap* map = ts->tarvicFunctionMap;
  // The numbers are those of the shared built-in table, so a number kept by the parser or
  // an expression cache means the same built-in here. The shared table answers every
  // registered name itself; the thread's own table starts empty and holds only the other
  // names its code met (copying the 275 registered names into it cost every thread
  // ~275 k instructions at its start, for entries no look-up reached).
  map->builtinNumbers.clear();
  HandlerTable& handlers = Handlers();
  {
    std::lock_guard<std::mutex> hold(handlers.mutex);
    map->builtinHandlers.assign(handlers.slots, handlers.slots + kTarvicBuiltinCount);
  }
  CheckTarvicFunctionMap(ts, *map);
}

void CheckTarvicFunctionMap(ThreadStruct* ts, const TarvicFunctionMap& map) {
  for (int number = 0; number < kTarvicBuiltinCount; number++) {
    if (static_cast<size_t>(number) >= map.builtinHandlers.size() ||
        map.builtinHandlers[static_cast<size_t>(number)] == nullptr) {
      RAISE_MESSAGE(ts, ("Internal Error: Tarvic function map missing entry for " +
                         std::to_string(number)).c_str());
    }
  }
}
