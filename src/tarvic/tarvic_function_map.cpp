#include "tarvic/tarvic_function_map.h"

#include <string>

#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"

namespace {

// The handlers of every family, gathered once per process; each thread copies them.
struct HandlerTable {
  TarvicBuiltinHandler slots[kTarvicBuiltinCount] = {};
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
    RegisterNetworkBuiltins(slots);
    RegisterLdapBuiltins(slots);
    RegisterFileBuiltins(slots);
    RegisterFileTreeBuiltins(slots);
    RegisterDirectoryListingBuiltins(slots);
    RegisterSocketBuiltins(slots);
    RegisterProgressBuiltins(slots);
    RegisterLogFieldBuiltins(slots);
    RegisterTableBuiltins(slots);
    RegisterCollectedEntryBuiltins(slots);
    RegisterDatabaseBuiltins(slots);
    RegisterProfileCreationBuiltins(slots);
    RegisterSessionBuiltins(slots);
    RegisterDatabaseHierarchyBuiltins(slots);
    RegisterDistributedParsingBuiltins(slots);
    RegisterDatabaseFilterBuiltins(slots);
    RegisterDatabaseUpkeepBuiltins(slots);
    RegisterImageBuiltins(slots);
    RegisterReportQueryBuiltins(slots);
    RegisterReportElementBuiltins(slots);
    RegisterExpressionCacheOperandPreparers();
    RegisterPendingBuiltins(slots);
  }
};

const HandlerTable& Handlers() {
  static const HandlerTable table;
  return table;
}

}  // namespace

void init_tarvic_function_map(ThreadStruct* ts) {
  if (ts->tarvicFunctionMap == nullptr) ts->tarvicFunctionMap = new TarvicFunctionMap();
  TarvicFunctionMap* map = ts->tarvicFunctionMap;
  // The numbers are those of the shared built-in table, so a number kept by the parser or
  // an expression cache means the same built-in here.
  map->builtinNumbers.clear();
  for (int number = 0; number < kTarvicBuiltinCount; number++)
    map->builtinNumbers[sstring(GetTarvicBuiltin(number).name)] = number;
  const HandlerTable& handlers = Handlers();
  map->builtinHandlers.assign(handlers.slots, handlers.slots + kTarvicBuiltinCount);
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
